#pragma once
// Creating and steering stage operations. The module reads and checks the
// commands' payloads and writes their replies; these run them.
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "link/commands/module.hpp"
#include "link/commands/module_context.hpp"
#include "stage_operation/stage_operation.hpp"
#include "staging/staging_payloads.hpp"

namespace tlvn::staging {

inline constexpr std::string_view kCleanupNotRequested = "not_requested";
inline constexpr std::string_view kCleanupAbsent = "absent";
inline constexpr std::string_view kCleanupPurged = "purged";
inline constexpr std::string_view kCleanupBlocked = "blocked";

// What a cancel found: whether the operation was running, and what became of
// the target's unfinished state (one of the four texts above).
struct StageCancelOutcome {
  bool found = false;
  std::string_view cleanup;
};

// One running or abandoned operation as the registry holds it.
struct StageOperationView {
  std::string operation_id;
  std::uint64_t max_bytes_per_second = 0;  // 0: no limit
  std::uint64_t max_connections = 0;
  bool abandoned = false;
};

// One staging run: registration, the target lock raced against a cancel, the
// model, the inventory, the engine image, then the operation's end. A run
// whose task is dropped before it ends leaves through the operation's guard.
[[nodiscard]] boost::asio::awaitable<std::expected<void, link::ModuleError>> run_stage_resources(
    std::shared_ptr<const link::ModuleContext> ctx, StageResourcesPayload payload);

// Cancels the operation (waiting until it has ended) and, when asked, purges
// what a staging of the target left unfinished.
[[nodiscard]] boost::asio::awaitable<std::expected<StageCancelOutcome, link::ModuleError>> cancel_stage_resources(
    std::shared_ptr<const link::ModuleContext> ctx, StageControlCommand command);

// Ordered by id as bytes.
[[nodiscard]] std::vector<StageOperationView> list_stage_operations(const StageOperationRegistry& registry);

// The limits were checked (no zero); true when the operation was found.
[[nodiscard]] boost::asio::awaitable<bool> update_stage_limits(CommandStatePtr state, StageOperationLimits limits);

// How many of the sources the operation took on (0 when it is not running).
[[nodiscard]] std::uint64_t extend_stage_sources(const StageOperationRegistry& registry,
                                                 const ExtendStageSourcesPayload& payload);

}  // namespace tlvn::staging
