#include "engine_launch/launch_custody.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <nlohmann/json.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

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

namespace tlvn::engine {

namespace fs = std::filesystem;

// The bell rings on the system executor's channel service, which outlives
// every event loop: a launch frame destroyed with its loop still rings safely.
struct LaunchCustody::State {
  WakeSignal ended;
  std::atomic<bool> settled{false};
  std::optional<CustodyNote> note;
};

namespace {

constexpr log::Logger kCustodyLog{"tolvane_worker::engine::custody"};

constexpr std::string_view kWriterKey = "writer_instance_token";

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
  auto clean_up = abandon();
  co_await std::move(clean_up);
  drop_note(state->note);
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
bool note_is_orphaned(const std::optional<std::string>& writer, bool handover_replacement) {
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
  docker::DockerClient client;
  fs::path folder;
  bool handover_replacement = false;
  ClockPtr clock;
  std::map<std::string, Retry> retries;    // by container, while a removal failed
  std::chrono::milliseconds next_pass{0};  // after the last pass
};

namespace {

// One pass over the notes: every orphaned one that is due is removed; then
// the time until the next pass is due.
boost::asio::awaitable<void> reclaim_pass(UnreportedLaunches& w) {
  const auto now = w.clock->steady_now();
  const auto noted = noted_launches(w.folder);
  std::erase_if(w.retries, [&](const auto& entry) { return !std::binary_search(noted.begin(), noted.end(), entry.first); });
  for (const auto& container : noted) {
    if (!note_is_orphaned(note_writer(w.folder, container), w.handover_replacement)) continue;
    const auto retry = w.retries.find(container);
    if (retry != w.retries.end() && retry->second.due > now) continue;
    // Settled meanwhile by the process that noted it (a handover's old side).
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(w.folder / container, ec))) continue;
    docker::RemoveContainerOptions options;
    options.force = true;
    auto remove = w.client.remove_container(container, options);
    auto removed = co_await std::move(remove);
    if (!removed && removed.error().status_code() != 404) {
      UnreportedLaunches::Retry& next = w.retries[container];
      if (retry != w.retries.end()) next.pause = std::min(next.pause * 2, kNotedRemovalRetryMost);
      next.due = w.clock->steady_now() + next.pause;
      kCustodyLog.warn("cannot remove the engine container of an unreported launch",
                       {{"container_id", container},
                        {"error", removed.error().display()},
                        {"retry_in_s", static_cast<std::int64_t>(next.pause.count())}});
      continue;
    }
    w.retries.erase(container);
    fs::remove(w.folder / container, ec);
    kCustodyLog.info("removed the engine container of an unreported launch", {{"container_id", container}});
  }
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::seconds(kNoteRescan));
  const auto after = w.clock->steady_now();
  for (const auto& [container, retry] : w.retries)
    wait = std::min(wait, std::max(std::chrono::milliseconds(0),
                                   std::chrono::duration_cast<std::chrono::milliseconds>(retry.due - after)));
  w.next_pass = wait;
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

void LaunchCustodyNotes::note(const std::string& container) {
  const auto where = folder();
  if (!where || !notable_container(container)) return;
  std::error_code ec;
  fs::create_directories(*where, ec);
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body[std::string(kWriterKey)] = process_start_time();
  util::AtomicWriteOptions options;
  options.mode = 0600;
  // A kill of the worker loses nothing the kernel holds; only a crash of the
  // machine could lose the note, and with it every engine it names.
  options.sync_dir = false;
  if (auto written = util::write_file_atomic(*where / container, body.dump(), options); !written)
    kCustodyLog.warn("cannot note an engine launch in custody",
                     {{"container_id", container}, {"error", written.error().display()}});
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
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (notable_container(name) && it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<std::string> note_writer(const fs::path& folder, const std::string& container) {
  if (!notable_container(container)) return std::nullopt;
  auto text = util::read_file(folder / container, true);
  if (!text || text->empty()) return std::nullopt;
  const auto body = nlohmann::json::parse(*text, nullptr, false);
  if (!body.is_object()) return std::nullopt;
  const auto writer = body.find(kWriterKey);
  if (writer == body.end() || !writer->is_string() || writer->get_ref<const std::string&>().empty())
    return std::nullopt;
  return writer->get<std::string>();
}

boost::asio::awaitable<std::shared_ptr<UnreportedLaunches>> reclaim_unreported_launches(fs::path folder,
                                                                                        bool handover_replacement,
                                                                                        ClockPtr clock) {
  if (is_process_runtime()) co_return nullptr;
  auto client = docker::connect_docker();
  if (!client) {
    kCustodyLog.warn("cannot remove the engine containers of unreported launches",
                     {{"count", noted_launches(folder).size()}, {"error", client.error()}});
    co_return nullptr;
  }
  auto launches = std::make_shared<UnreportedLaunches>(UnreportedLaunches{
      std::move(*client), std::move(folder), handover_replacement, clock ? clock : real_clock(), {}, {}});
  auto first = reclaim_pass(*launches);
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
  if (state_->note && state_->note->notes) state_->note->notes->note(state_->note->container_id);
  (void)link::TaskHandle::spawn(executor, keep_custody(state_, std::move(abandon)), std::move(what));
}

LaunchCustody::~LaunchCustody() { state_->ended.notify(); }

void LaunchCustody::settle() {
  if (!state_->settled.exchange(true)) drop_note(state_->note);
  state_->ended.notify();
}

}  // namespace tlvn::engine
