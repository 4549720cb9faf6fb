#pragma once
// The old side's first steps of a self-update handover: whether one may start
// now, the record "prepared" that the replacement then claims, and the
// replacement process itself.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "handover/handover_error.hpp"
#include "handover/handover_record.hpp"
#include "handover/old_side.hpp"
#include "handover/systemd_notify.hpp"

namespace tlvn::handover {

// The handover's spare data-gateway port when TLVN_HANDOVER_DATA_PORT is
// unset, not a number or 0.
inline constexpr std::uint16_t kDefaultHandoverDataPort = 8302;
// How long a replacement has to claim a prepared record.
inline constexpr std::int64_t kHandoverClaimWindowMs = 600'000;

// TLVN_HANDOVER_DATA_PORT, or kDefaultHandoverDataPort.
[[nodiscard]] std::uint16_t handover_data_port();

// Why a self-update may not start now, in the order they are checked: a live
// handover record, a process that does not own the node lock, and (only when
// `data_gateway_on` says the update will be a handover) a MainPID transfer
// that systemd would not allow. Blocking.
[[nodiscard]] std::optional<std::string> self_update_refusal(const std::filesystem::path& runtime_dir,
                                                             const std::function<bool()>& data_gateway_on);

struct HandoverPreparation {
  std::filesystem::path runtime_dir;
  std::string artifact_sha256;       // of the new executable the replacement must run
  std::uint16_t old_gateway_port;    // where this process's data gateway listens
  std::uint16_t data_port;           // the configured data-gateway port
  std::uint16_t spare_port;          // handover_data_port()
};

// The record "prepared", written under the state lock in one atomic replacement (a stale
// record is replaced, a live one refused). The two generations alternate
// between the data port and the spare port. Blocking.
[[nodiscard]] HandoverResult<HandoverRecord> prepare_handover_record(const HandoverPreparation& preparation);

// The replacement: `executable` with "run", the worker's environment with the
// four handover variables of `record`. Watched through a pidfd.
[[nodiscard]] std::expected<std::shared_ptr<ReplacementChild>, std::string> spawn_replacement_worker(
    const std::filesystem::path& executable, const HandoverRecord& record);

// What cmd:handover_status reports: the record as it is (none when it cannot
// be read), whether systemd would take the MainPID transfer, this process's
// open gateway streams and whether it owns the node lock. Blocking.
struct HandoverStatus {
  std::optional<HandoverRecord> record;
  SystemdHandoverCheck systemd;
  std::size_t local_active_streams = 0;
  bool owns_kernel_lock = false;
};
[[nodiscard]] HandoverStatus read_handover_status(const std::filesystem::path& runtime_dir,
                                                  const std::filesystem::path& cgroup_file);

}  // namespace tlvn::handover
