#include "engine_launch/process_state.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <sstream>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/settings.hpp"
#include "engine_launch/engine_process.hpp"
#include "handover/handover_store.hpp"
#include "telemetry/gpu_reservations.hpp"
#include "util/atomic_file.hpp"
#include "util/strict_json.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::engine {

namespace {

namespace fs = std::filesystem;
using util::JsonReader;
using util::JsonResult;

constexpr util::JsonField kPersistedProcessFields[] = {{"workload_id", true}, {"pgid", true},   {"host", true},
                                                       {"port", true},        {"engine", true}, {"engine_image", true},
                                                       {"gpu_ids"},           {"start_ticks"},
                                                       {"sid"},               {"group_token"}};
constexpr util::JsonRecord kPersistedProcessRecord{"struct PersistedProcess", kPersistedProcessFields,
                                                   util::UnknownKeys::Skip};
constexpr util::JsonField kPersistedStateFields[] = {
    {"supervisor_pid", true}, {"supervisor_instance_token"}, {"workloads", true}};
constexpr util::JsonRecord kPersistedStateRecord{"struct PersistedProcessState", kPersistedStateFields,
                                                 util::UnknownKeys::Skip};

constexpr std::chrono::milliseconds kReclaimGrace{500};

constexpr log::Logger kProcessStateLog{"tolvane_worker::staging::process"};

// The reclaim's read: none when there is no file.
struct StateFileRead {
  std::optional<std::string> text;
  std::optional<std::string> error;
};

StateFileRead read_state_file(const fs::path& path) {
  auto read = util::read_file(path);
  if (read) return {std::move(*read), std::nullopt};
  if (read.error().raw_os_error() == ENOENT) return {};
  return {std::nullopt, read.error().display()};
}

std::optional<std::string> token_of_state_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto parsed = parse_process_state(*text);
  if (!parsed) return std::nullopt;
  return parsed->supervisor_instance_token;
}

// The reclaim's final write, unless this worker has written the file itself
// meanwhile (a concurrent reclaim, then a persist of a new engine): an empty
// state over that would forget a running engine.
std::expected<void, ProcessRuntimeError> clear_state_unless_ours(const fs::path& path) {
  const std::lock_guard lock(process_state_write_mutex());
  if (token_of_state_text(read_state_file(path).text) == worker_instance_token()) return {};
  auto written = write_process_state(path, {});
  if (!written) {
    // The cleared state takes the same road as every write; its failure keeps the reclaim's own wording.
    std::string text = written.error().display();
    if (text.starts_with("write process state: "))
      text = "clear process state: " + text.substr(std::string_view("write process state: ").size());
    return std::unexpected(ProcessRuntimeError::state(std::move(text)));
  }
  return {};
}

// One process of a group as /proc/PID/stat tells it, with its /proc
// directory held open: what is read through it later is of this process, or
// fails once it has ended, never of a successor with its pid.
struct GroupMember {
  std::int32_t session = 0;
  std::uint64_t start_ticks = 0;
  util::UniqueFd proc_dir;
};

// At most this much of a process's environment is read; the engine's token
// comes first in it, and the processes it starts keep the order they inherit.
constexpr std::size_t kEnvironReadLimit = 1 << 20;

// The whole of a small file under a process's /proc directory, no link
// followed; at most `limit` bytes. None when it cannot be read (the process
// ended, or hides it).
std::optional<std::string> read_proc_file(const util::UniqueFd& proc_dir, const char* name, std::size_t limit) {
  const util::UniqueFd fd(::openat(proc_dir.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string text;
  std::array<char, 16384> chunk{};
  while (text.size() < limit) {
    const ssize_t n = ::read(fd.get(), chunk.data(), std::min(chunk.size(), limit - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return text;
}

// One process as /proc/PID/stat tells it, its directory held open.
struct ProcessSeen {
  std::int32_t group = 0;
  GroupMember member;
};

// Every process whose stat can be read, handed to `visit`. The fields after
// the command name (which may hold anything, so the last ")" ends it):
// state, ppid, pgrp, session, ..., starttime as the 20th.
template <class Visit>
void for_each_process(Visit visit) {
  const util::UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    util::UniqueFd dir(::openat(proc.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) continue;  // ended meanwhile
    auto stat = read_proc_file(dir, "stat", 4096);
    if (!stat) continue;
    const auto close = stat->rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat->substr(close + 1));
    std::vector<std::string> words;
    for (std::string word; words.size() < 20 && fields >> word;) words.push_back(std::move(word));
    if (words.size() < 20) continue;
    std::int64_t group = 0;
    std::int64_t session = 0;
    std::uint64_t started = 0;
    const auto number = [](const std::string& text, auto& out) {
      const auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), out);
      return err == std::errc() && end == text.data() + text.size();
    };
    if (!number(words[2], group) || !number(words[3], session) || !number(words[19], started)) continue;
    visit(ProcessSeen{static_cast<std::int32_t>(group), {static_cast<std::int32_t>(session), started, std::move(dir)}});
  }
}

// The processes whose process group is `pgid`.
std::vector<GroupMember> process_group_members(std::int32_t pgid) {
  std::vector<GroupMember> members;
  for_each_process([&](ProcessSeen seen) {
    if (seen.group == pgid) members.push_back(std::move(seen.member));
  });
  return members;
}

// The member's environment holds the entry `wanted` ("NAME=value") exactly.
bool carries_environment_entry(const GroupMember& member, std::string_view wanted) {
  const auto environ = read_proc_file(member.proc_dir, "environ", kEnvironReadLimit);
  if (!environ) return false;
  std::string_view rest(*environ);
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    // An entry cut by the read limit is not taken for a whole one.
    if (end == std::string_view::npos) return false;
    if (rest.substr(0, end) == wanted) return true;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// The member's environment holds some engine group token: a process of an
// engine's group, this worker's or another's.
bool carries_some_group_token(const GroupMember& member) {
  const auto environ = read_proc_file(member.proc_dir, "environ", kEnvironReadLimit);
  if (!environ) return false;
  const std::string prefix = fmt::format("{}=", kEngineGroupTokenVar);
  std::string_view rest(*environ);
  while (!rest.empty()) {
    const auto end = rest.find('\0');
    if (end == std::string_view::npos) return false;
    if (rest.substr(0, end).starts_with(prefix)) return true;
    rest.remove_prefix(end + 1);
  }
  return false;
}

// The groups (those that may be signalled) of the processes that carry the
// group token `token`: a record written before its engine's spawn names no
// group, and the engine, had the spawn happened, made one of its own.
std::vector<std::int32_t> token_carrier_groups(const std::string& token) {
  const std::string wanted = fmt::format("{}={}", kEngineGroupTokenVar, token);
  std::vector<std::int32_t> groups;
  for_each_process([&](ProcessSeen seen) {
    if (!may_signal_process_group(seen.group) || std::find(groups.begin(), groups.end(), seen.group) != groups.end())
      return;
    if (carries_environment_entry(seen.member, wanted)) groups.push_back(seen.group);
  });
  return groups;
}

// A record written before its engine's spawn, which has no group.
bool spawn_pending(const PersistedProcess& record) {
  return record.pgid == 0 && record.group_token && !record.group_token->empty();
}

// What the reclaim may do with a recorded group.
enum class GroupIdentity : std::uint8_t {
  Recorded,    // the engine's own: signalled
  Stranger,    // gone, or another's: left alone
  Unprovable,  // leaderless with members, but the record holds nothing to tell them by: left alone, warned about
};

// The group still carries the recorded identity: its leader is the recorded
// engine, or, with the leader gone (reaped, so nobody holds its pid but as
// the group's id), a process of the group no earlier than the leader was
// made in the recorded session or carries the recorded group token. A group
// a stranger made on the pid since then has a leader of another start time
// or, its leader gone too, members of the stranger's session, without the
// token: only a descendant of the old worker's own session could pass for
// the engine's, and only the engine's processes inherited the token.
GroupIdentity recorded_group_identity(const PersistedProcess& record) {
  if (!record.start_ticks || record.pgid <= 0) return GroupIdentity::Stranger;
  if (const auto leader = handover::process_start_ticks(record.pgid))
    return *leader == *record.start_ticks ? GroupIdentity::Recorded : GroupIdentity::Stranger;
  const bool has_token = record.group_token && !record.group_token->empty();
  const std::string token_entry = has_token ? fmt::format("{}={}", kEngineGroupTokenVar, *record.group_token) : "";
  bool unprovable = false;
  for (const auto& m : process_group_members(record.pgid)) {
    if (m.start_ticks < *record.start_ticks) continue;
    if (record.sid && m.session == *record.sid) return GroupIdentity::Recorded;
    if (has_token && carries_environment_entry(m, token_entry)) return GroupIdentity::Recorded;
    // With no session to go by, a member without any group token may be a
    // stranger's, or the engine's own that dropped its environment (a
    // launcher's `env -i`): an operator must tell; so must one of a record
    // without a token. Another engine's token tells a stranger's group.
    if (!record.sid && (!has_token || !carries_some_group_token(m))) unprovable = true;
  }
  return unprovable ? GroupIdentity::Unprovable : GroupIdentity::Stranger;
}

// After the grace: a leader that ended on SIGTERM may have left processes in
// its group, which keep the group's id from being given to anyone else; a
// pid that names another start time is a stranger's.
bool leader_gone_or_recorded_engine(const PersistedProcess& record) {
  const auto now = handover::process_start_ticks(record.pgid);
  return !now || now == record.start_ticks;
}

}  // namespace

static JsonResult<void> read_json(JsonReader& r, PersistedProcess& p) {
  return r.record(kPersistedProcessRecord, [&](std::size_t f, JsonReader& r) -> JsonResult<void> {
    switch (f) {
      case 0:
        return r.read(p.workload_id);
      case 1:
        return r.read(p.pgid);
      case 2:
        return r.read(p.host);
      case 3:
        return r.read(p.port);
      case 4:
        return r.read(p.engine);
      case 5:
        return r.read(p.engine_image);
      case 6: {
        std::optional<std::vector<std::uint32_t>> ids;
        TLVN_JSON_TRY(r.read(ids));
        p.gpu_ids = ids.value_or(std::vector<std::uint32_t>{});
        return {};
      }
      case 7:
        return r.read(p.start_ticks);
      case 8:
        return r.read(p.sid);
      default:
        return r.read(p.group_token);
    }
  });
}

static JsonResult<void> read_json(JsonReader& r, PersistedProcessState& s) {
  return r.record(kPersistedStateRecord, [&](std::size_t f, JsonReader& r) -> JsonResult<void> {
    switch (f) {
      case 0:
        return r.read(s.supervisor_pid);
      case 1:
        return r.read(s.supervisor_instance_token);
      default:
        return r.read(s.workloads);
    }
  });
}

std::string ProcessRuntimeError::display() const {
  return kind_ == Kind::Spawn ? "spawn engine process: " + text_ : text_;
}

std::string worker_instance_token() { return process_start_time(); }

fs::path process_state_file_name(const fs::path& runtime_dir) { return runtime_dir / kProcessStateFileName; }

std::string encode_process_state(const PersistedProcessState& state) {
  nlohmann::ordered_json workloads = nlohmann::ordered_json::array();
  for (const auto& w : state.workloads) {
    nlohmann::ordered_json record{{"workload_id", w.workload_id},
                                  {"pgid", w.pgid},
                                  {"host", w.host},
                                  {"port", w.port},
                                  {"engine", w.engine},
                                  {"engine_image", w.engine_image},
                                  {"gpu_ids", w.gpu_ids}};
    if (w.start_ticks) record["start_ticks"] = *w.start_ticks;
    if (w.sid) record["sid"] = *w.sid;
    if (w.group_token && !w.group_token->empty()) record["group_token"] = *w.group_token;
    workloads.push_back(std::move(record));
  }
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["supervisor_pid"] = state.supervisor_pid;
  if (state.supervisor_instance_token) out["supervisor_instance_token"] = *state.supervisor_instance_token;
  out["workloads"] = std::move(workloads);
  // Names the node got from a controller may hold invalid UTF-8: replaced, never refused.
  return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::expected<PersistedProcessState, std::string> parse_process_state(std::string_view text) {
  auto state = util::read_json_text<PersistedProcessState>(text);
  if (!state) return std::unexpected(state.error().display());
  return std::move(*state);
}

std::mutex& process_state_write_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::expected<void, ProcessRuntimeError> write_process_state(const fs::path& state_path,
                                                             const std::vector<PersistedProcess>& records) {
  PersistedProcessState state;
  state.supervisor_pid = static_cast<std::uint32_t>(::getpid());
  state.supervisor_instance_token = worker_instance_token();
  state.workloads = records;
  std::error_code ec;
  if (state_path.has_parent_path()) fs::create_directories(state_path.parent_path(), ec);
  if (ec) return std::unexpected(ProcessRuntimeError::state("create process state directory: " + ec.message()));
  const std::string encoded = encode_process_state(state);
  util::AtomicWriteOptions options;
  options.temp_name = fs::path(state_path.filename()).replace_extension(fmt::format("tmp-{}", ::getpid())).string();
  // Only this process uses the name, and its writes are serialised: one left
  // by a crash of an earlier worker with the same pid is stale.
  fs::remove(state_path.parent_path() / options.temp_name, ec);
  auto written = util::write_file_atomic(state_path, encoded, options);
  if (!written) return std::unexpected(ProcessRuntimeError::state("write process state: " + written.error().display()));
  return {};
}

boost::asio::awaitable<std::expected<void, ProcessRuntimeError>> reclaim_previous_workloads(
    fs::path runtime_dir, ClockPtr clock, std::shared_ptr<telemetry::GpuReservationRegistry> reservations) {
  const fs::path path = process_state_file_name(runtime_dir);
  auto read_job = [path] { return read_state_file(path); };
  auto reading = spawn_blocking(std::move(read_job));
  const StateFileRead read = co_await std::move(reading);
  if (read.error) co_return std::unexpected(ProcessRuntimeError::state("read process state: " + *read.error));
  if (!read.text) co_return std::expected<void, ProcessRuntimeError>{};
  auto parsed = parse_process_state(*read.text);
  if (!parsed) co_return std::unexpected(ProcessRuntimeError::state("parse process state: " + parsed.error()));
  if (parsed->supervisor_instance_token == worker_instance_token())
    co_return std::expected<void, ProcessRuntimeError>{};

  // The groups that still carry the recorded identity; only they are signalled.
  auto term_job = [records = parsed->workloads] {
    std::vector<bool> owned;
    for (const auto& record : records) {
      if (spawn_pending(record)) {
        // Spawned after all if some process carries its token; otherwise the
        // spawn never happened and the record just goes.
        const auto groups = token_carrier_groups(*record.group_token);
        for (const auto group : groups) signal_process_group(group, SIGTERM);
        owned.push_back(!groups.empty());
        continue;
      }
      const GroupIdentity identity = recorded_group_identity(record);
      owned.push_back(identity == GroupIdentity::Recorded);
      if (owned.back()) signal_process_group(record.pgid, SIGTERM);
      // A stranger's group must never be signalled; this one may be an engine
      // left on its GPUs, which only an operator can tell. The record goes
      // with this reclaim, so the warning is given once.
      if (identity == GroupIdentity::Unprovable)
        kProcessStateLog.warn("leaderless process group left running: its record cannot prove it is an engine's",
                              {{"workload_id", record.workload_id}, {"pgid", record.pgid}});
    }
    return owned;
  };
  auto terming = spawn_blocking(std::move(term_job));
  const std::vector<bool> owned = co_await std::move(terming);
  if (!clock) clock = real_clock();
  co_await clock->sleep(kReclaimGrace);
  for (std::size_t i = 0; i < parsed->workloads.size(); ++i) {
    const auto& record = parsed->workloads[i];
    if (spawn_pending(record)) {
      if (!owned[i]) continue;
      // Whatever still carries the token after the grace.
      auto kill_job = [token = *record.group_token] {
        for (const auto group : token_carrier_groups(token)) signal_process_group(group, SIGKILL);
      };
      auto killing = spawn_blocking(std::move(kill_job));
      co_await std::move(killing);
    } else if (owned[i] && leader_gone_or_recorded_engine(record)) {
      signal_process_group(record.pgid, SIGKILL);
    }
    // A spawn that never happened held no GPUs.
    if ((spawn_pending(record) && !owned[i]) || record.gpu_ids.empty()) continue;
    // Held for the grace period while the killed engines free their memory.
    reservations->put(record.workload_id, record.gpu_ids, true);
    reservations->stamp(record.workload_id);
  }
  auto clear_job = [path] { return clear_state_unless_ours(path); };
  auto clearing = spawn_blocking(std::move(clear_job));
  co_return co_await std::move(clearing);
}

}  // namespace tlvn::engine
