/*
 * Starts an engine as the leader of its own process group, gathers its output and observes its
 * end. spawn_engine_process builds the environment, opens two pipes, spawns the child, takes a
 * process file descriptor for it and starts two pumps that feed one mutex-guarded ring. The exit
 * can be peeked at or waited for repeatedly while the ended child stays a zombie; reap then
 * collects it and sets reaped_, after which the other exit calls no longer ask the kernel. Signals
 * to the group belong before reap.
 */
#include "engine_launch/engine_process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>
#include <limits>

#include "core/group_spawn.hpp"
#include "core/use_tuple.hpp"
#include "handover/handover_store.hpp"
#include "link/commands/task_handle.hpp"
#include "util/random.hpp"
#include "util/text.hpp"

extern char** environ;

namespace tlvn::engine {

namespace {

namespace asio = boost::asio;

// waitid's id type for a process file descriptor (Linux 5.4); glibc 2.36 does not name it.
constexpr int kEngineIdTypePidfd = 3;

constexpr std::array<std::string_view, 3> kEngineEnvNames = {"PATH", "HOME", "LD_LIBRARY_PATH"};
constexpr std::array<std::string_view, 5> kEngineEnvPrefixes = {"CUDA_", "NVIDIA_", "NCCL_", "HF_", "TRANSFORMERS_"};

std::string engine_os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Filters the worker's own variables only. Names must match in full, prefixes only at the start:
// CUDA_HOME passes by prefix, while PATHS does not pass for PATH.
bool passes_to_engine(std::string_view name) {
  if (std::find(kEngineEnvNames.begin(), kEngineEnvNames.end(), name) != kEngineEnvNames.end()) return true;
  return std::any_of(kEngineEnvPrefixes.begin(), kEngineEnvPrefixes.end(),
                     [&](std::string_view prefix) { return name.starts_with(prefix); });
}

void set_engine_var(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::string entry = fmt::format("{}={}", name, value);
  for (auto& existing : env) {
    // The '=' must follow the name directly, so setting PATH leaves an entry such as PATH_EXTRA=1
    // alone. The size test comes first to keep the index in range.
    if (existing.size() > name.size() && existing.starts_with(name) && existing[name.size()] == '=') {
      existing = std::move(entry);
      return;
    }
  }
  env.push_back(std::move(entry));
}

// si_status holds the exit code after a normal exit and the signal number otherwise, so si_code
// must be looked at first.
EngineExit exit_from_siginfo(const siginfo_t& info) {
  EngineExit exit;
  if (info.si_code == CLD_EXITED) {
    exit.exited_normally = true;
    exit.code = info.si_status & 0xff;
  } else {
    exit.signal = info.si_status;
    exit.core_dumped = info.si_code == CLD_DUMPED;
  }
  return exit;
}

// Copies one pipe into the ring until the pipe closes or fails.
asio::awaitable<void> pump_engine_output(std::shared_ptr<asio::posix::stream_descriptor> pipe,
                                         std::shared_ptr<EngineOutputRing> ring) {
  std::array<char, kEngineOutputReadBytes> chunk{};
  for (;;) {
    auto [ec, n] = co_await pipe->async_read_some(asio::buffer(chunk), use_tuple);
    // Bytes are stored before the error is looked at, so any that arrive together with one are
    // kept.
    if (n > 0) ring->append(std::string_view(chunk.data(), n));
    if (ec) co_return;
  }
}

}  // namespace

std::vector<std::string> split_command_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && util::is_ascii_space(text[at])) ++at;
    const std::size_t start = at;
    while (at < text.size() && !util::is_ascii_space(text[at])) ++at;
    // Trailing blanks leave start at the end of the text; without this test they would add an
    // empty word.
    if (at > start) words.emplace_back(text.substr(start, at - start));
  }
  return words;
}

std::vector<std::string> engine_environment(const std::vector<std::string>& worker_env, const EngineCommand& command,
                                            std::string_view group_token) {
  std::vector<std::string> env;
  // Set while the list is empty, so it becomes the first entry; later replacements happen in place
  // and cannot move it.
  if (!group_token.empty()) set_engine_var(env, kEngineGroupTokenVar, group_token);
  for (const auto& entry : worker_env) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos || !util::is_valid_utf8(entry)) continue;
    const std::string_view name(entry.data(), eq);
    if (passes_to_engine(name)) set_engine_var(env, name, std::string_view(entry).substr(eq + 1));
  }
  // A command pair with the token's name would replace the value the group is recognised by, so it
  // is skipped along with the TLVN_ names.
  for (const auto& [key, value] : command.env)
    if (!key.starts_with("TLVN_") && key != kEngineGroupTokenVar) set_engine_var(env, key, value);
  // Set last so that it wins over a value from the worker or the command, and set even when empty
  // so that no inherited value survives.
  set_engine_var(env, "CUDA_VISIBLE_DEVICES", command.cuda_visible_devices);
  return env;
}

EngineOutputRing::EngineOutputRing() : buffer_(kEngineOutputRingBytes) {}

void EngineOutputRing::append(std::string_view chunk) {
  const std::lock_guard lock(mutex_);
  const std::size_t cap = buffer_.size();
  // A chunk that fills the whole buffer replaces everything; only its last cap bytes are kept, and
  // the ring starts again at offset 0.
  if (chunk.size() >= cap) {
    chunk = chunk.substr(chunk.size() - cap);
    std::memcpy(buffer_.data(), chunk.data(), cap);
    start_ = 0;
    size_ = cap;
    return;
  }
  // What no longer fits pushes the oldest bytes out.
  const std::size_t overflow = size_ + chunk.size() > cap ? size_ + chunk.size() - cap : 0;
  // With cap 262144, start_ 0, size_ 262000 and a chunk of 4096, overflow is 3952: start_ becomes
  // 3952 and size_ 258048. The write then begins at 262000, puts 144 bytes before the buffer's end
  // and the other 3952 at its front, leaving size_ at cap.
  start_ = (start_ + overflow) % cap;
  size_ -= overflow;
  std::size_t end = (start_ + size_) % cap;
  const std::size_t first = std::min(chunk.size(), cap - end);
  std::memcpy(buffer_.data() + end, chunk.data(), first);
  std::memcpy(buffer_.data(), chunk.data() + first, chunk.size() - first);
  size_ += chunk.size();
}

std::string EngineOutputRing::bytes() const {
  const std::lock_guard lock(mutex_);
  std::string out;
  out.reserve(size_);
  // The content may wrap: the first piece runs from start_ to at most the buffer's end, the second
  // from the front. The second is empty when nothing wraps.
  const std::size_t first = std::min(size_, buffer_.size() - start_);
  out.append(buffer_.data() + start_, first);
  out.append(buffer_.data(), size_ - first);
  return out;
}

std::string tail_engine_log_ring(const EngineOutputRing& ring) { return util::lossy_utf8(ring.bytes()); }

std::string EngineExit::text() const {
  if (exited_normally) return fmt::format("exit status: {}", code);
  // Gives null for a number it has no name for; the text then shows the number alone.
  const char* abbrev = ::sigabbrev_np(signal);
  std::string out = abbrev ? fmt::format("signal: {} (SIG{})", signal, abbrev) : fmt::format("signal: {}", signal);
  if (core_dumped) out += " (core dumped)";
  return out;
}

// WNOWAIT leaves the zombie in place, so this can be called again and the process id stays taken.
// After reap it reports ECHILD without asking the kernel.
std::expected<std::optional<EngineExit>, int> EngineProcess::peek_exit() const {
  if (reaped_) return std::unexpected(ECHILD);
  siginfo_t info{};
  for (;;) {
    const int rc = ::waitid(static_cast<idtype_t>(kEngineIdTypePidfd), static_cast<id_t>(pidfd_.get()), &info,
                            WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0) break;
    if (errno != EINTR) return std::unexpected(errno);
  }
  // WNOHANG leaves si_pid zero while the process runs.
  if (info.si_pid == 0) return std::optional<EngineExit>{};
  return std::optional<EngineExit>(exit_from_siginfo(info));
}

// Without WNOWAIT this wait releases the process id, which the system may then give to another
// process. None means already reaped, still running or a failed check; in the latter two cases
// reaped_ stays false and the call can be repeated.
std::optional<EngineExit> EngineProcess::reap() {
  if (reaped_) return std::nullopt;
  siginfo_t info{};
  for (;;) {
    // Never blocks: a process that has not ended yet is left unreaped.
    const int rc =
        ::waitid(static_cast<idtype_t>(kEngineIdTypePidfd), static_cast<id_t>(pidfd_.get()), &info, WEXITED | WNOHANG);
    if (rc == 0) break;
    if (errno != EINTR) return std::nullopt;
  }
  if (info.si_pid == 0) return std::nullopt;
  reaped_ = true;
  return exit_from_siginfo(info);
}

asio::awaitable<void> EngineProcess::wait_exit() const {
  if (reaped_) co_return;
  // Waits on a duplicate descriptor and yields no exit status; peek_exit or reap gives that
  // afterwards.
  auto wait = wait_watch(exit_watch());
  co_await std::move(wait);
}

util::UniqueFd EngineProcess::exit_watch() const {
  if (reaped_) return util::UniqueFd();
  // The duplicate is closed on exec, so engines started later do not inherit it. If duplication
  // fails, the result is invalid and wait_watch returns at once.
  return util::UniqueFd(::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0));
}

asio::awaitable<void> EngineProcess::wait_watch(util::UniqueFd watch) {
  if (!watch) co_return;
  // Ownership passes to the stream descriptor, which closes the watch when this coroutine ends or
  // is destroyed.
  asio::posix::stream_descriptor readiness(co_await asio::this_coro::executor, watch.release());
  // A process file descriptor turns readable when the process has ended.
  (void)co_await readiness.async_wait(asio::posix::descriptor_base::wait_read, use_tuple);
}

std::string new_engine_group_token() {
  // 128 random bits: nobody else's process carries them by chance.
  return util::random_hex(16);
}

std::expected<SpawnedEngine, ProcessRuntimeError> spawn_engine_process(const EngineCommand& command,
                                                                       const asio::any_io_executor& executor,
                                                                       std::string group_token) {
  std::vector<std::string> worker_env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) worker_env.emplace_back(*e);
  // Chosen before the environment is built, because the child's variable and the handle's
  // group_token must hold the same value.
  if (group_token.empty()) group_token = new_engine_group_token();
  const std::vector<std::string> env = engine_environment(worker_env, command, group_token);

  std::array<int, 2> out_fds{};
  std::array<int, 2> err_fds{};
  // O_CLOEXEC keeps these ends out of other children. An engine spawned meanwhile that inherited a
  // write end would hold the pipe open after this engine has ended.
  if (::pipe2(out_fds.data(), O_CLOEXEC) != 0)
    return std::unexpected(ProcessRuntimeError::spawn(engine_os_error(errno)));
  util::UniqueFd out_read(out_fds[0]);
  util::UniqueFd out_write(out_fds[1]);
  if (::pipe2(err_fds.data(), O_CLOEXEC) != 0)
    return std::unexpected(ProcessRuntimeError::spawn(engine_os_error(errno)));
  util::UniqueFd err_read(err_fds[0]);
  util::UniqueFd err_write(err_fds[1]);

  // Standard input stays the worker's own.
  const auto started = spawn_group_leader({command.program, command.args, env, -1, out_write.get(), err_write.get()});
  if (!started) return std::unexpected(ProcessRuntimeError::spawn(engine_os_error(started.error())));
  const pid_t pid = *started;
  // The worker's copies of the write ends must go, or the pumps would never see the pipes close.
  out_write.reset();
  err_write.reset();

  // The child is not reaped before this, so its pid still names it.
  util::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    // errno is saved first because kill and waitpid may overwrite it. The child is killed and
    // collected here, since the caller gets no handle to do so.
    const int err = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(ProcessRuntimeError::spawn(engine_os_error(err)));
  }

  const auto start_ticks = handover::process_start_ticks(pid);
  SpawnedEngine spawned{std::make_unique<EngineProcess>(pid, std::move(pidfd), start_ticks, std::move(group_token)),
                        std::make_shared<EngineOutputRing>()};
  for (auto* fd : {&out_read, &err_read}) {
    // Each pump holds shared ownership of its pipe and the ring, so both outlive a dropped
    // SpawnedEngine for as long as the pump runs.
    auto pipe = std::make_shared<asio::posix::stream_descriptor>(executor, fd->release());
    (void)link::TaskHandle::spawn(executor, pump_engine_output(std::move(pipe), spawned.output), "engine output pump");
  }
  return spawned;
}

// Takes 64 bits so that the range is checked before narrowing: 4294967297 cut to 32 bits would be
// 1, and its negation would address every process.
bool may_signal_process_group(std::int64_t pgid) {
  return pgid > 1 && pgid <= std::numeric_limits<pid_t>::max() && pgid != ::getpgrp();
}

void signal_process_group(std::int64_t pgid, int signal) {
  // A negative id addresses a group: for pgid 4321 the call is kill(-4321, signal).
  if (may_signal_process_group(pgid)) (void)::kill(static_cast<pid_t>(-pgid), signal);
}

}  // namespace tlvn::engine
