#include "cache/cache_watcher.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <cstring>
#include <expected>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <variant>

#include "cache/hub_layout.hpp"
#include "cache/inventory_events.hpp"
#include "cache/watch_suppression.hpp"
#include "core/cache_roots.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "util/confined_dir.hpp"
#include "util/dir_names.hpp"
#include "util/safe_root.hpp"

namespace tlvn::cache {

namespace {

namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

constexpr log::Logger kCacheWatcherLog{"tolvane_worker::cache::watch"};
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                     IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

std::string watch_error_text(int error) {
  if (error == ENOSPC) return "OS file watch limit reached.";
  return std::error_code(error, std::generic_category()).message();
}

// The primary hub, made when missing below a primary folder that must be
// there already: through the safe-root gate, never past it. The error's text.
std::expected<void, std::string> make_primary_hub(const fs::path& hub) {
  auto root = util::DirFd::open_trusted(hub.parent_path());
  if (!root) return std::unexpected(root.error().code().message());
  auto there = root->exists(hub.filename().string());
  if (!there) return std::unexpected(there.error().code().message());
  if (*there) return {};
  if (auto safe = util::ensure_safe_root(hub); !safe) return std::unexpected(safe.error().display());
  return {};
}

}  // namespace

struct TreeWatcher::Impl {
  int inotify_fd = -1;
  int stop_fd = -1;
  std::thread reader;

  std::mutex mutex;  // the pending item, the closed flag and the watch table
  std::optional<WatchItem> pending;
  bool closed = false;
  WatchFilter counts;  // set before the thread starts, then only read by it
  std::unordered_map<int, fs::path> watched;
  // The watched root, held from before the thread starts; only the thread
  // uses it afterwards.
  std::optional<util::DirFd> root_dir;
  fs::path root_path;
  // Counts deliveries; the reader thread only writes to it, so it never
  // touches the io_context, which may be going away while the thread runs.
  int wake_fd = -1;
  boost::asio::posix::stream_descriptor wake;

  explicit Impl(const boost::asio::any_io_executor& executor) : wake(executor) {}

  ~Impl() {
    if (reader.joinable()) {
      const std::uint64_t one = 1;
      (void)::write(stop_fd, &one, sizeof one);
      reader.join();
    }
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  void signal() const {
    const std::uint64_t one = 1;
    (void)::write(wake_fd, &one, sizeof one);
  }

  // Adds the watch of one directory, reached by `reach` (its own descriptor's
  // path below the root), its events named below `dir`; the system's errno
  // on failure.
  int add_one(const fs::path& reach, const fs::path& dir) {
    const int wd = ::inotify_add_watch(inotify_fd, reach.c_str(), kWatchMask);
    if (wd < 0) return errno;
    std::lock_guard lock(mutex);
    watched[wd] = dir;
    return 0;
  }

  // The directory and every directory below it (links not followed). Only
  // the watch limit stops the walk: other directories that cannot be
  // watched are skipped. The root is the one folder reached by its path;
  // every folder below it is opened from the root's descriptor one name at a
  // time without following a link, and watched and listed through that
  // descriptor. An event names a folder by where it stood when its parent
  // was watched: that name may have been swapped for a link since, and what
  // the link leads to is never watched nor listed.
  int add_tree(const fs::path& dir, bool root) {
    if (root) {
      auto opened = util::DirFd::open_trusted(dir);
      if (!opened) return opened.error().raw_os_error() != 0 ? opened.error().raw_os_error() : ENOENT;
      if (const int error = add_one(opened->fd_path(), dir); error != 0) return error;
      root_dir = std::move(*opened);
      root_path = dir.lexically_normal();
      if (!root_path.has_filename() && root_path.has_relative_path()) root_path = root_path.parent_path();
      return add_below(*root_dir, dir);
    }
    if (!root_dir) return 0;
    const fs::path rel = dir.lexically_normal().lexically_relative(root_path);
    if (rel.empty() || rel == "." || *rel.begin() == "..") return 0;
    auto opened = root_dir->open_dir(rel.generic_string());
    if (!opened) return 0;
    if (const int error = add_one(opened->fd_path(), dir); error != 0) return error;
    return add_below(*opened, dir);
  }

  int add_below(const util::DirFd& dir, const fs::path& path) {
    auto names = util::dir_names_at(dir.get());
    if (!names) return 0;
    for (const auto& name : *names) {
      struct stat st {};
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
      auto sub = dir.open_dir(name);
      if (!sub) continue;
      if (add_one(sub->fd_path(), path / name) == ENOSPC) return ENOSPC;
      if (add_below(*sub, path / name) == ENOSPC) return ENOSPC;
    }
    return 0;
  }

  void deliver(WatchItem item) {
    {
      std::lock_guard lock(mutex);
      if (pending) {
        pending->counted = pending->counted || item.counted;
        pending->error = pending->error || item.error;
      } else {
        pending = item;
      }
    }
    signal();
  }

  void read_loop() {
    alignas(inotify_event) std::array<char, 64 * 1024> buffer{};
    std::array<pollfd, 2> fds{{{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}}};
    while (true) {
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      const ssize_t n = ::read(inotify_fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        deliver(WatchItem{false, true});
        break;
      }
      std::vector<fs::path> paths;
      bool overflow = false;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->mask & IN_Q_OVERFLOW) {
          overflow = true;
          continue;
        }
        fs::path dir;
        {
          std::lock_guard lock(mutex);
          const auto found = watched.find(event->wd);
          if (found == watched.end()) continue;
          dir = found->second;
          if (event->mask & IN_IGNORED) {
            watched.erase(found);
            continue;
          }
        }
        fs::path path = event->len > 0 ? dir / event->name : dir;
        if ((event->mask & IN_ISDIR) && (event->mask & (IN_CREATE | IN_MOVED_TO)) && add_tree(path, false) == ENOSPC)
          overflow = true;
        paths.push_back(std::move(path));
      }
      if (overflow) deliver(WatchItem{false, true});
      if (!paths.empty()) deliver(WatchItem{!counts || counts(paths), false});
    }
    {
      std::lock_guard lock(mutex);
      closed = true;
    }
    signal();
  }
};

TreeWatcher::TreeWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TreeWatcher::~TreeWatcher() = default;

std::expected<std::unique_ptr<TreeWatcher>, std::string> TreeWatcher::create(
    const boost::asio::any_io_executor& executor) {
  auto impl = std::make_unique<Impl>(executor);
  impl->inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (impl->inotify_fd < 0) return std::unexpected(watch_error_text(errno));
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->stop_fd < 0) return std::unexpected(watch_error_text(errno));
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake_fd < 0) return std::unexpected(watch_error_text(errno));
  boost::system::error_code ec;
  impl->wake.assign(impl->wake_fd, ec);
  if (ec) {
    ::close(impl->wake_fd);
    return std::unexpected(ec.message());
  }
  return std::unique_ptr<TreeWatcher>(new TreeWatcher(std::move(impl)));
}

std::expected<void, std::string> TreeWatcher::watch(const fs::path& root, WatchFilter counts) {
  if (const int error = impl_->add_tree(root, true); error != 0) return std::unexpected(watch_error_text(error));
  impl_->counts = std::move(counts);
  impl_->reader = std::thread([impl = impl_.get()] { impl->read_loop(); });
  return {};
}

boost::asio::awaitable<std::optional<WatchItem>> TreeWatcher::next() {
  while (true) {
    {
      std::lock_guard lock(impl_->mutex);
      if (impl_->pending) {
        const WatchItem item = *impl_->pending;
        impl_->pending.reset();
        co_return item;
      }
      if (impl_->closed) co_return std::nullopt;
    }
    co_await impl_->wake.async_wait(boost::asio::posix::stream_descriptor::wait_read, boost::asio::use_awaitable);
    std::uint64_t count = 0;
    (void)::read(impl_->wake_fd, &count, sizeof count);
  }
}

bool watch_batch_is_external(CommandState& state, const fs::path& hub, std::span<const fs::path> paths) {
  return state.part<CacheWatchSuppression>().batch_is_external(hub, paths);
}

void measure_watch_quiet_windows_on(CommandState& state, ClockPtr clock) {
  state.part<CacheWatchSuppression>().use_clock(std::move(clock));
}

boost::asio::awaitable<void> cache_watch_task(std::shared_ptr<const link::ModuleContext> ctx) {
  auto resolve = [manifest = ctx->manifest_path] { return load_cache_roots(manifest); };
  auto load = spawn_blocking(std::move(resolve));
  CacheRoots roots = co_await std::move(load);
  const fs::path hub = join_hub_dir(roots.primary.host_path);
  auto first = poll_cache_inventory(std::move(roots), ctx);
  co_await std::move(first);

  // Only the hub itself is made: a missing primary folder may be a disk that
  // is not mounted, and filling the folder beneath it is what the staging's
  // folder check refuses. The hub is made through the gate of every write,
  // so none is made where others may move entries; one already there is
  // watched wherever it lies, as it is read.
  if (auto made = make_primary_hub(hub); !made) {
    kCacheWatcherLog.warn("cannot create primary hub for model watch", {{"path", hub.string()}, {"error", made.error()}});
    co_return;
  }
  auto created = TreeWatcher::create(ctx->executor);
  if (!created) {
    kCacheWatcherLog.warn("cannot create primary model watcher", {{"path", hub.string()}, {"error", created.error()}});
    co_return;
  }
  std::unique_ptr<TreeWatcher> watcher = std::move(*created);
  // The node's own writes are told apart on the watcher's thread, as they come.
  auto external = [hub, state = ctx->state](const std::vector<fs::path>& paths) {
    return watch_batch_is_external(*state, hub, paths);
  };
  if (auto watching = watcher->watch(hub, std::move(external)); !watching) {
    kCacheWatcherLog.warn("cannot watch primary model hub", {{"path", hub.string()}, {"error", watching.error()}});
    co_return;
  }
  kCacheWatcherLog.info("watching primary model hub", {{"path", hub.string()}});

  auto reported = [](const WatchItem& item) { return item.error || item.counted; };
  while (true) {
    auto wait = watcher->next();
    auto item = co_await std::move(wait);
    if (!item) co_return;
    bool dirty = reported(*item);
    auto deadline = ctx->clock->steady_now() + kWatchSettlePeriod;
    while (true) {
      const auto remaining =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ctx->clock->steady_now());
      bool settled = remaining.count() <= 0;
      if (!settled) {
        auto race = watcher->next() || ctx->clock->sleep(remaining);
        auto outcome = co_await std::move(race);
        if (outcome.index() == 0) {
          auto& more = std::get<0>(outcome);
          if (!more) co_return;
          if (reported(*more)) dirty = true;
          deadline = ctx->clock->steady_now() + kWatchSettlePeriod;
          continue;
        }
        settled = true;
      }
      if (dirty) {
        auto event = send_models_event(ctx, std::string(kModelsExternal));
        co_await std::move(event);
      }
      break;
    }
  }
}

}  // namespace tlvn::cache
