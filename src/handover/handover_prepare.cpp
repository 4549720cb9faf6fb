#include "handover/handover_prepare.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstring>
#include <vector>

#include "core/child_process.hpp"
#include "core/handover_flags.hpp"
#include "handover/handover_store.hpp"
#include "util/atomic_file.hpp"
#include "util/env.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::handover {

namespace {

namespace fs = std::filesystem;

std::int64_t prepare_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::uint16_t handover_data_port() {
  const auto text = util::env_var("TLVN_HANDOVER_DATA_PORT");
  if (!text) return kDefaultHandoverDataPort;
  std::uint16_t port = 0;
  const auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), port);
  if (ec != std::errc{} || ptr != text->data() + text->size() || port == 0) return kDefaultHandoverDataPort;
  return port;
}

std::optional<std::string> self_update_refusal(const fs::path& runtime_dir,
                                               const std::function<bool()>& data_gateway_on) {
  if (auto record = read_handover_record(runtime_dir / kRecordFileName);
      record && handover_record_is_live(*record, prepare_now_ms())) {
    return "a worker self-update handover is already active";
  }
  if (!owns_node_lock()) return "self-update is refused until this worker owns the kernel singleton lock";
  if (data_gateway_on()) {
    auto check = check_systemd_main_pid_transfer();
    if (!check.ready) return check.detail;
  }
  return std::nullopt;
}

HandoverResult<HandoverRecord> prepare_handover_record(const HandoverPreparation& p) {
  const fs::path& runtime_dir = p.runtime_dir;
  if (!owns_node_lock()) {
    return std::unexpected(HandoverError::state("self-update handover must be prepared by the kernel lock owner"));
  }
  std::error_code ec;
  fs::create_directories(runtime_dir, ec);
  if (ec) {
    return std::unexpected(
        HandoverError::record_io("create handover directory " + runtime_dir.string(), util::IoError(ec)));
  }
  if (p.data_port == p.spare_port) {
    return std::unexpected(HandoverError::state("TLVN_HANDOVER_DATA_PORT must differ from TLVN_DATA_PORT"));
  }
  // The two generations alternate between the two ports.
  const std::uint16_t replacement_port = p.old_gateway_port == p.data_port ? p.spare_port : p.data_port;

  auto generation = generate_handover_secret(16);
  if (!generation) return std::unexpected(std::move(generation).error());
  auto token = generate_handover_secret(32);
  if (!token) return std::unexpected(std::move(token).error());
  auto ticks = current_process_identity();
  if (!ticks) return std::unexpected(std::move(ticks).error());

  HandoverRecord record;
  record.generation = std::move(*generation);
  record.token = std::move(*token);
  record.expected_artifact_sha256 = p.artifact_sha256;
  record.old_pid = static_cast<std::uint32_t>(::getpid());
  record.old_start_ticks = *ticks;
  record.gateway_port = replacement_port;
  record.old_gateway_port = p.old_gateway_port;
  record.created_at_ms = prepare_now_ms();
  record.expires_at_ms = record.created_at_ms + kHandoverClaimWindowMs;
  record.state = HandoverState::Prepared;

  auto lock = lock_handover_state(runtime_dir);
  if (!lock) return std::unexpected(std::move(lock).error());
  const fs::path record_path = runtime_dir / kRecordFileName;
  struct stat st {};
  if (::lstat(record_path.c_str(), &st) == 0) {
    // Read what was checked, never a file swapped in between.
    auto checked = open_handover_record_file(record_path);
    if (!checked) return std::unexpected(std::move(checked).error());
    auto existing = read_handover_record_from(checked->get());
    if (!existing) return std::unexpected(std::move(existing).error());
    if (handover_record_is_live(*existing, prepare_now_ms())) {
      return std::unexpected(HandoverError::state(fmt::format("worker handover generation {} is still {}",
                                                              existing->generation,
                                                              handover_state_name(existing->state))));
    }
    std::error_code ignored;
    fs::remove(runtime_dir / kClaimFileName, ignored);
  }
  // The stale record is replaced in one rename, never removed and then
  // created: a kill between the two, or in the middle of the write, would
  // leave no record or half of one, which every later preparation refuses
  // to read. Under the state lock nobody else writes it meanwhile.
  if (auto written = write_handover_record(record_path, record); !written) {
    return std::unexpected(std::move(written).error());
  }
  return record;
}

// An inherited token must never reach the replacement, so the handover
// variables are set afresh; TLVN_HANDOVER_DATA_PORT, which is configuration,
// stays so that its own update alternates the same ports.
std::expected<std::shared_ptr<ReplacementChild>, std::string> spawn_replacement_worker(const fs::path& executable,
                                                                                      const HandoverRecord& record) {
  auto env = environment_without_prefix("TLVN_HANDOVER_");
  if (const auto data_port = util::env_var_raw("TLVN_HANDOVER_DATA_PORT")) {
    env.push_back("TLVN_HANDOVER_DATA_PORT=" + *data_port);
  }
  env.push_back("TLVN_HANDOVER_GENERATION=" + record.generation);
  env.push_back("TLVN_HANDOVER_TOKEN=" + record.token);
  env.push_back("TLVN_HANDOVER_GATEWAY_PORT=" + std::to_string(record.gateway_port));
  env.push_back("TLVN_HANDOVER_OLD_PID=" + std::to_string(::getpid()));
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::string program = executable.string();
  std::string run = "run";
  std::vector<char*> argv{program.data(), run.data(), nullptr};
  // Only the standard streams pass: the sockets of this process are not
  // close-on-exec, and a replacement holding the old health and gateway
  // listeners would keep those ports bound, unanswered, for its whole life.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  util::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    const std::string why = std::strerror(errno);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected("cannot watch the replacement worker: " + why);
  }
  return std::make_shared<ReplacementChild>(pid, std::move(pidfd));
}

HandoverStatus read_handover_status(const fs::path& runtime_dir, const fs::path& cgroup_file) {
  HandoverStatus status;
  if (auto record = read_handover_record(runtime_dir / kRecordFileName)) status.record = std::move(*record);
  status.systemd = check_systemd_main_pid_transfer(cgroup_file);
  status.local_active_streams = gateway_active_stream_count();
  status.owns_kernel_lock = owns_node_lock();
  return status;
}

}  // namespace tlvn::handover
