#include "engine_launch/launch_custody.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/engine_runtime.hpp"
#include "core/handover_flags.hpp"
#include "core/log.hpp"
#include "core/race.hpp"
#include "core/settings.hpp"
#include "core/wake_signal.hpp"
#include "docker/docker_client.hpp"
#include "handover/handover_store.hpp"
#include "link/commands/task_handle.hpp"
#include "util/atomic_file.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::engine {

namespace fs = std::filesystem;

// A wait on the bell is owned by the waiting frame: a launch frame destroyed
// with its loop leaves nothing that a later ring could reach.
struct LaunchCustody::State {
  WakeSignal ended;
  std::atomic<bool> settled{false};
  std::optional<CustodyNote> note;
};

namespace {

constexpr log::Logger kCustodyLog{"tolvane_worker::engine::custody"};

constexpr std::string_view kWriterKey = "writer_instance_token";
constexpr std::string_view kLabelsKey = "container_labels";
constexpr std::string_view kGivenUpKey = "create_given_up";

// Docker's ids are hexadecimal and its names letters, digits, "_", "." and
// "-" after a letter or digit; anything else could name no container we
// made, nor be trusted as a file name (no "..", no "/", no ".tlvn." temporary).
bool notable_container(std::string_view name) {
  const auto plain = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '.' || c == '-';
  };
  return !name.empty() && name.size() <= 255 && std::isalnum(static_cast<unsigned char>(name.front())) != 0 &&
         std::all_of(name.begin(), name.end(), plain);
}

void drop_note(const std::optional<CustodyNote>& note) {
  if (note && note->notes) note->notes->clear(note->container_id);
}

boost::asio::awaitable<void> keep_custody(std::shared_ptr<LaunchCustody::State> state,
                                          LaunchCustody::Abandon abandon) {
  auto wait = state->ended.wait();
  co_await std::move(wait);
  if (state->settled.load()) co_return;
  // A create cut short may still be carried out by Docker after this:
  // removing by the name now could come before the container exists, or hit
  // another's. The note, given up, leaves the removal to the task that
  // checks the container's labels and waits for it to appear.
  if (state->note && state->note->notes && state->note->create_labels && state->note->notes->folder()) {
    state->note->notes->give_up_create(state->note->container_id, *state->note->create_labels);
    co_return;
  }
  auto clean_up = abandon();
  co_await std::move(clean_up);
  drop_note(state->note);
}

// A note makes root's Docker remove a container, so only notes the worker
// wrote count: its own regular files, each its only link, in a private folder
// of its own within a runtime folder that nobody else may change (where
// another user could rename the notes folder, any check of it would be moot).
bool own_note(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid() && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

// The writer of a note runs still: its token names a process alive now with
// the same start time. A token of another shape (a worker that could not
// read its own start time) tells nothing.
std::optional<bool> writer_running(const std::string& token) {
  const auto colon = token.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::int32_t pid = 0;
  std::uint64_t ticks = 0;
  const auto number = [](std::string_view text, auto& out) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size();
  };
  if (!number(std::string_view(token).substr(0, colon), pid) || !number(std::string_view(token).substr(colon + 1), ticks) ||
      pid <= 0)
    return std::nullopt;
  return handover::process_start_ticks(pid) == ticks;
}

// Whether this worker may remove the container of a note now. Its own notes
// are its custodians'. Another writer's are acted on once that writer has
// ended; a handover replacement's also once its handover is complete (the
// old process then has given up every engine it did not settle). A note
// whose writer is unknown is taken for an ended worker's, unless this worker
// is a replacement whose handover may still be under way.
//
// A note by name whose create is not given up is acted on only once its
// writer has ended: until then the create may still be on its way to Docker,
// whatever the handover, and a removal ahead of it would find nothing and
// let the container appear unnoted.
bool note_is_orphaned(const LaunchNote& note, bool handover_replacement) {
  const auto& writer = note.writer;
  if (note.create_labels) {
    if (note.create_given_up) return true;
    if (!writer || *writer == process_start_time()) return false;
    const auto running = writer_running(*writer);
    return running && !*running;
  }
  if (writer && *writer == process_start_time()) return false;
  if (handover_replacement && handover_completed()) return true;
  const auto running = writer ? writer_running(*writer) : std::nullopt;
  if (running) return !*running;
  return !handover_replacement;
}

}  // namespace

// The notes this worker tries to act on, across the passes.
struct UnreportedLaunches {
  struct Retry {
    std::chrono::seconds pause = kNotedRemovalRetryFirst;
    std::chrono::steady_clock::time_point due;
  };
  // None until Docker could be reached: each pass tries again, paused as a
  // refused removal is (dockerd may start after the worker).
  std::optional<docker::DockerClient> client;
  std::chrono::seconds connect_pause = kNotedRemovalRetryFirst;
  fs::path folder;
  bool handover_replacement = false;
  ClockPtr clock;
  std::map<std::string, Retry> retries;    // by container, while a removal failed
  // By name noted for an unanswered create: when Docker first did not know it.
  std::map<std::string, std::chrono::steady_clock::time_point> unknown_since;
  std::chrono::milliseconds next_pass{0};  // after the last pass
  RemovedContainer removed;
  // The start's first pass, told of every note a later pass settles: a note
  // by name is settled by the id Docker gives the name, which `removed`
  // names and the first pass does not know.
  std::shared_ptr<EarlierEngines> first_pass;
};

namespace {

// What Docker made of one note's container.
struct NoteOutcome {
  enum class Kind : std::uint8_t { Removed, Failed, Unknown, NotOurs };
  Kind kind = Kind::Failed;
  std::string target;  // Removed: the id removed; NotOurs: the id Docker gave the name
  std::string error;   // Failed: Docker's text
  bool answered = true;  // false: cut at the first pass's deadline
  bool seen = false;     // Docker knew the noted name
};

// What Docker answers for one note: the labels of a note by name checked,
// then its container removed. In the start's first pass, cut at its
// deadline.
boost::asio::awaitable<NoteOutcome> act_on_note(docker::DockerClient client, std::string container, LaunchNote note,
                                                std::shared_ptr<EarlierEngines> first_pass) {
  const auto unanswered = [] {
    return NoteOutcome{NoteOutcome::Kind::Failed, {}, "Docker did not answer within the start's limit", false};
  };
  std::string target = container;
  if (note.create_labels) {
    auto inspect = within_first_pass(first_pass, client.inspect_container(container));
    auto seen = co_await std::move(inspect);
    if (!seen) co_return unanswered();
    if (!*seen && seen->error().status_code() == 404) co_return NoteOutcome{NoteOutcome::Kind::Unknown};
    if (!*seen) co_return NoteOutcome{NoteOutcome::Kind::Failed, {}, seen->error().display()};
    const auto& found = **seen;
    const bool ours = found.name == "/" + container && !note.create_labels->empty() &&
                      std::all_of(note.create_labels->begin(), note.create_labels->end(), [&](const auto& label) {
                        const auto carried = found.labels.find(label.first);
                        return carried != found.labels.end() && carried->second == label.second;
                      });
    if (!ours || found.id.empty()) co_return NoteOutcome{NoteOutcome::Kind::NotOurs, found.id, {}, true, true};
    target = found.id;
  }
  docker::RemoveContainerOptions options;
  options.force = true;
  const bool seen = note.create_labels.has_value();
  auto remove = within_first_pass(first_pass, client.remove_container(target, options));
  auto removed = co_await std::move(remove);
  if (!removed) {
    auto cut = unanswered();
    cut.seen = seen;
    co_return cut;
  }
  if (!*removed && removed->error().status_code() != 404)
    co_return NoteOutcome{NoteOutcome::Kind::Failed, {}, removed->error().display(), true, seen};
  co_return NoteOutcome{NoteOutcome::Kind::Removed, std::move(target), {}, true, seen};
}

// One pass over the notes: every orphaned one that is due is acted on, all
// at once (a Docker slow with one keeps no other waiting); then the time
// until the next pass is due. The start's first pass (`first_pass`) is told
// what it removes and each answer.
boost::asio::awaitable<void> reclaim_pass(UnreportedLaunches& w, std::shared_ptr<EarlierEngines> first_pass = nullptr) {
  const auto now = w.clock->steady_now();
  const auto noted = noted_launches(w.folder);
  if (!w.client) {
    auto client = docker::connect_docker();
    if (!client) {
      kCustodyLog.warn("cannot remove the engine containers of unreported launches",
                       {{"count", noted.size()},
                        {"error", client.error()},
                        {"retry_in_s", static_cast<std::int64_t>(w.connect_pause.count())}});
      w.next_pass = w.connect_pause;
      w.connect_pause = std::min(w.connect_pause * 2, kNotedRemovalRetryMost);
      if (first_pass) first_pass->noted({});
      co_return;
    }
    w.client = std::move(*client);
  }
  const auto gone = [&](const auto& entry) { return !std::binary_search(noted.begin(), noted.end(), entry.first); };
  std::erase_if(w.retries, gone);
  std::erase_if(w.unknown_since, gone);
  std::vector<std::pair<std::string, LaunchNote>> due;
  for (const auto& container : noted) {
    LaunchNote note = read_launch_note(w.folder, container);
    // A note no longer orphaned (rewritten by a writer that runs) waits for
    // nothing: a pause kept for it would fall due and be waited on again
    // and again without a removal to show for it.
    if (!note_is_orphaned(note, w.handover_replacement)) {
      w.retries.erase(container);
      continue;
    }
    const auto retry = w.retries.find(container);
    if (retry != w.retries.end() && retry->second.due > now) continue;
    // Settled meanwhile by the process that noted it (a handover's old side).
    if (!own_note(w.folder / container)) {
      w.retries.erase(container);
      continue;
    }
    due.emplace_back(container, std::move(note));
  }
  if (first_pass) {
    std::vector<std::string> removing;
    for (const auto& entry : due) removing.push_back(entry.first);
    first_pass->noted(removing);
  }

  std::vector<NoteOutcome> outcomes;
  if (!due.empty()) {
    const auto executor = co_await boost::asio::this_coro::executor;
    using Op = decltype(boost::asio::co_spawn(executor, act_on_note(*w.client, {}, {}, first_pass),
                                              boost::asio::deferred));
    std::vector<Op> acts;
    acts.reserve(due.size());
    for (const auto& [container, note] : due)
      acts.push_back(boost::asio::co_spawn(executor, act_on_note(*w.client, container, note, first_pass),
                                           boost::asio::deferred));
    auto all = boost::asio::experimental::make_parallel_group(std::move(acts))
                   .async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
    auto [order, errors, results] = co_await std::move(all);
    outcomes = std::move(results);
    for (std::size_t i = 0; i < outcomes.size(); ++i)
      if (errors[i]) outcomes[i] = NoteOutcome{NoteOutcome::Kind::Failed, {}, "the removal ended with an exception"};
  }

  for (std::size_t i = 0; i < due.size(); ++i) {
    const std::string& container = due[i].first;
    NoteOutcome& outcome = outcomes[i];
    const auto try_again = [&](const std::string& error) {
      const bool again = w.retries.contains(container);
      UnreportedLaunches::Retry& next = w.retries[container];
      if (again) next.pause = std::min(next.pause * 2, kNotedRemovalRetryMost);
      next.due = w.clock->steady_now() + next.pause;
      if (!error.empty())
        kCustodyLog.warn("cannot remove the engine container of an unreported launch",
                         {{"container_id", container},
                          {"error", error},
                          {"retry_in_s", static_cast<std::int64_t>(next.pause.count())}});
    };
    const auto forget = [&] {
      w.retries.erase(container);
      w.unknown_since.erase(container);
      std::error_code ec;
      fs::remove(w.folder / container, ec);
      // Settled by a retry, it holds no launch back any more.
      if (w.first_pass) w.first_pass->answered(container);
    };
    switch (outcome.kind) {
      case NoteOutcome::Kind::Unknown: {
        const auto since = w.unknown_since.try_emplace(container, now).first->second;
        if (now - since >= kUnansweredCreateWait) {
          forget();
          kCustodyLog.info("the container of an unanswered engine create never appeared", {{"container_name", container}});
        } else {
          try_again({});
        }
        break;
      }
      case NoteOutcome::Kind::Failed:
        try_again(outcome.error);
        break;
      case NoteOutcome::Kind::NotOurs:
        forget();
        kCustodyLog.warn("left a container of an unreported launch's name that lacks the launch's labels",
                         {{"container_name", container}, {"container_id", outcome.target}});
        break;
      case NoteOutcome::Kind::Removed:
        forget();
        kCustodyLog.info("removed the engine container of an unreported launch", {{"container_id", outcome.target}});
        if (w.removed) w.removed(outcome.target);
        break;
    }
    if (outcome.seen) w.unknown_since.erase(container);
    // A container whose removal (or look) Docker refused may still stand.
    if (first_pass && outcome.answered && outcome.kind == NoteOutcome::Kind::Failed) first_pass->refused(container);
    else if (first_pass && outcome.answered) first_pass->answered(container);
  }
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(kNoteRescan));
  const auto after = w.clock->steady_now();
  for (const auto& [container, retry] : w.retries)
    wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(retry.due - after));
  // Every pause is one of the back-off's: none shorter, whatever is due.
  w.next_pass = std::max(wait, std::chrono::duration_cast<std::chrono::milliseconds>(kNotedRemovalRetryFirst));
}

}  // namespace

void LaunchCustodyNotes::set_folder(fs::path folder) {
  const std::lock_guard hold(mu_);
  folder_ = std::move(folder);
}

std::optional<fs::path> LaunchCustodyNotes::folder() const {
  const std::lock_guard hold(mu_);
  return folder_;
}

namespace {

// Only root or the worker may rename or replace entries of the folder: its
// owner is one of them, and others may not write it unless it is sticky (a
// group that may write it is root's own).
bool closed_to_others(const struct stat& st) {
  const bool owner = st.st_uid == 0 || st.st_uid == ::geteuid();
  const bool others_write = (st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0);
  return owner && (!others_write || (st.st_mode & S_ISVTX) != 0);
}

bool own_notes_folder(const fs::path& folder) {
  struct stat parent {};
  if (::stat(folder.parent_path().c_str(), &parent) != 0 || !closed_to_others(parent)) return false;
  const util::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_uid != ::geteuid() || !closed_to_others(st)) return false;
  // An older build made the folder as a umask such as 002 allowed: make it as
  // private as this one makes it, so its notes (the worker's own files) count.
  return (st.st_mode & 077) == 0 || ::fchmod(fd.get(), 0700) == 0;
}

// Whether the note is on disk now. A note that cannot be written leaves the
// one before it (if any) as it was: the write replaces it whole or not at all.
bool write_note(const fs::path& where, const std::string& container,
                const std::optional<docker::DockerLabels>& create_labels, bool given_up) {
  std::error_code ec;
  fs::create_directories(where.parent_path(), ec);
  // Private from the start: a folder others may write is not read at all.
  (void)::mkdir(where.c_str(), 0700);
  // A note where the worker would not read it back protects nothing.
  if (!own_notes_folder(where)) {
    kCustodyLog.warn(
        "cannot note an engine launch in custody: its folder is not the worker's own or others may change it",
        {{"container_id", container}, {"folder", where.string()}});
    return false;
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body[std::string(kWriterKey)] = process_start_time();
  if (create_labels) {
    nlohmann::ordered_json labels = nlohmann::ordered_json::object();
    for (const auto& [key, value] : *create_labels) labels[key] = value;
    body[std::string(kLabelsKey)] = std::move(labels);
    if (given_up) body[std::string(kGivenUpKey)] = true;
  }
  util::AtomicWriteOptions options;
  options.mode = 0600;
  // A kill of the worker loses nothing the kernel holds; only a crash of the
  // machine could lose the note, and with it every engine it names.
  options.sync_dir = false;
  if (auto written = util::write_file_atomic(where / container, body.dump(), options); !written) {
    kCustodyLog.warn("cannot note an engine launch in custody",
                     {{"container_id", container}, {"error", written.error().display()}});
    return false;
  }
  return true;
}

}  // namespace

bool LaunchCustodyNotes::note(const std::string& container, const std::optional<docker::DockerLabels>& create_labels) {
  const auto where = folder();
  if (!where || !notable_container(container)) return true;
  return write_note(*where, container, create_labels, false);
}

void LaunchCustodyNotes::give_up_create(const std::string& name, const docker::DockerLabels& create_labels) {
  const auto where = folder();
  if (!where || !notable_container(name)) return;
  // Not written, the note stays as it was: not given up, it is acted on once
  // this worker has ended, which is late but loses no container.
  (void)write_note(*where, name, create_labels, true);
}

void LaunchCustodyNotes::clear(const std::string& container) {
  const auto where = folder();
  if (!where || !notable_container(container)) return;
  std::error_code ec;
  fs::remove(*where / container, ec);
}

fs::path launch_custody_folder(const fs::path& runtime_dir) { return runtime_dir / "engine-launches"; }

std::vector<std::string> noted_launches(const fs::path& folder) {
  std::vector<std::string> names;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return names;
  if (!own_notes_folder(folder)) {
    kCustodyLog.warn("engine launch notes ignored: their folder is not the worker's own or others may change it",
                     {{"folder", folder.string()}});
    return names;
  }
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (notable_container(name) && own_note(it->path())) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

LaunchNote read_launch_note(const fs::path& folder, const std::string& container) {
  LaunchNote note;
  if (!notable_container(container)) return note;
  auto text = util::read_file(folder / container, true);
  if (!text || text->empty()) return note;
  const auto body = nlohmann::json::parse(*text, nullptr, false);
  if (!body.is_object()) return note;
  const auto writer = body.find(kWriterKey);
  if (writer != body.end() && writer->is_string() && !writer->get_ref<const std::string&>().empty())
    note.writer = writer->get<std::string>();
  // Labels that cannot be read still mark a note by name; read as none, they
  // match no container, so nothing is removed by that name.
  if (const auto labels = body.find(kLabelsKey); labels != body.end()) {
    note.create_labels.emplace();
    const bool readable = labels->is_object() && std::all_of(labels->begin(), labels->end(),
                                                             [](const auto& value) { return value.is_string(); });
    if (readable)
      for (const auto& [key, value] : labels->items()) (*note.create_labels)[key] = value.template get<std::string>();
  }
  const auto given_up = body.find(kGivenUpKey);
  note.create_given_up = given_up != body.end() && given_up->is_boolean() && given_up->get<bool>();
  return note;
}

std::optional<std::string> note_writer(const fs::path& folder, const std::string& container) {
  return read_launch_note(folder, container).writer;
}

boost::asio::awaitable<std::shared_ptr<UnreportedLaunches>> reclaim_unreported_launches(
    fs::path folder, bool handover_replacement, ClockPtr clock, RemovedContainer removed,
    std::shared_ptr<EarlierEngines> first_pass) {
  if (is_process_runtime()) co_return nullptr;
  auto launches = std::make_shared<UnreportedLaunches>();
  launches->removed = std::move(removed);
  launches->folder = std::move(folder);
  launches->handover_replacement = handover_replacement;
  launches->clock = clock ? clock : real_clock();
  if (first_pass && !first_pass->deadline()) first_pass.reset();
  launches->first_pass = first_pass;
  auto first = reclaim_pass(*launches, std::move(first_pass));
  co_await std::move(first);
  co_return launches;
}

boost::asio::awaitable<void> keep_reclaiming_unreported_launches(std::shared_ptr<UnreportedLaunches> launches) {
  if (!launches) co_return;
  auto& w = *launches;
  for (;;) {
    if (w.handover_replacement && !handover_completed()) {
      // The handover's completion frees the old process's notes at once.
      auto sleep = w.clock->sleep(w.next_pass);
      auto completed = wait_until_flag([] { return handover_completed(); });
      auto first = tlvn::race(std::move(sleep), std::move(completed));
      (void)co_await std::move(first);
    } else {
      auto sleep = w.clock->sleep(w.next_pass);
      co_await std::move(sleep);
    }
    auto pass = reclaim_pass(w);
    co_await std::move(pass);
  }
}

LaunchCustody::LaunchCustody(const boost::asio::any_io_executor& executor, Abandon abandon, std::string what,
                             std::optional<CustodyNote> note)
    : state_(std::make_shared<State>()) {
  state_->note = std::move(note);
  if (state_->note && state_->note->notes)
    noted_ = state_->note->notes->note(state_->note->container_id, state_->note->create_labels);
  // A note not written is none to keep or drop: what stands in its place is
  // the launch's to decide.
  if (!noted_) state_->note.reset();
  (void)link::TaskHandle::spawn(executor, keep_custody(state_, std::move(abandon)), std::move(what));
}

LaunchCustody::~LaunchCustody() { state_->ended.notify(); }

void LaunchCustody::give_up_create() {
  if (!state_->settled.exchange(true)) {
    const auto& note = state_->note;
    if (note && note->notes && note->create_labels) note->notes->give_up_create(note->container_id, *note->create_labels);
  }
  state_->ended.notify();
}

void LaunchCustody::settle() {
  if (!state_->settled.exchange(true)) drop_note(state_->note);
  state_->ended.notify();
}

}  // namespace tlvn::engine
