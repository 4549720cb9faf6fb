#include "engine_launch/launch_custody.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/engine_runtime.hpp"
#include "core/handover_flags.hpp"
#include "core/log.hpp"
#include "core/wake_signal.hpp"
#include "docker/docker_client.hpp"
#include "link/commands/task_handle.hpp"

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

// Docker's ids are hexadecimal; anything else could name no container we
// made, nor be trusted as a file name.
bool notable_id(std::string_view id) {
  return !id.empty() && id.size() <= 128 &&
         std::all_of(id.begin(), id.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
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

boost::asio::awaitable<void> remove_noted(docker::DockerClient client, fs::path folder, std::vector<std::string> ids) {
  for (const auto& id : ids) {
    // Settled meanwhile by the process that noted it (a handover's old side).
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(folder / id, ec))) continue;
    docker::RemoveContainerOptions options;
    options.force = true;
    auto remove = client.remove_container(id, options);
    auto removed = co_await std::move(remove);
    if (!removed && removed.error().status_code() != 404) {
      kCustodyLog.warn("cannot remove the engine container of an unreported launch",
                       {{"container_id", id}, {"error", removed.error().display()}});
      continue;
    }
    fs::remove(folder / id, ec);
    kCustodyLog.info("removed the engine container of an unreported launch", {{"container_id", id}});
  }
}

boost::asio::awaitable<void> remove_after_handover(docker::DockerClient client, fs::path folder,
                                                   std::vector<std::string> ids) {
  auto completed = wait_until_flag([] { return handover_completed(); });
  co_await std::move(completed);
  auto remove = remove_noted(std::move(client), std::move(folder), std::move(ids));
  co_await std::move(remove);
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

void LaunchCustodyNotes::note(const std::string& container_id) {
  const auto where = folder();
  if (!where || !notable_id(container_id)) return;
  std::error_code ec;
  fs::create_directories(*where, ec);
  const fs::path path = *where / container_id;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    kCustodyLog.warn("cannot note an engine launch in custody",
                     {{"container_id", container_id}, {"error", std::error_code(errno, std::system_category()).message()}});
    return;
  }
  (void)::close(fd);
}

void LaunchCustodyNotes::clear(const std::string& container_id) {
  const auto where = folder();
  if (!where || !notable_id(container_id)) return;
  std::error_code ec;
  fs::remove(*where / container_id, ec);
}

fs::path launch_custody_folder(const fs::path& runtime_dir) { return runtime_dir / "engine-launches"; }

std::vector<std::string> noted_launches(const fs::path& folder) {
  std::vector<std::string> ids;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (notable_id(name) && it->is_regular_file(type_ec) && !it->is_symlink(type_ec)) ids.push_back(name);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

boost::asio::awaitable<void> reclaim_unreported_launches(fs::path folder, bool handover_replacement) {
  if (is_process_runtime()) co_return;
  auto ids = noted_launches(folder);
  if (ids.empty()) co_return;
  auto client = docker::connect_docker();
  if (!client) {
    kCustodyLog.warn("cannot remove the engine containers of unreported launches",
                     {{"count", ids.size()}, {"error", client.error()}});
    co_return;
  }
  if (!handover_replacement) {
    auto remove = remove_noted(std::move(*client), std::move(folder), std::move(ids));
    co_await std::move(remove);
    co_return;
  }
  boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                        remove_after_handover(std::move(*client), std::move(folder), std::move(ids)),
                        boost::asio::detached);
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
