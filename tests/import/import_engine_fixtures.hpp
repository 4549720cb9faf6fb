#pragma once
// What the import engine tests share: an activity whose clock jumps two
// seconds at each reading (so every progress step is sent, and a hook runs
// there: the test's progress observer), snapshot files made from real files,
// and a runner for one coroutine.
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "import/source_walk.hpp"
#include "stage_operation/activity.hpp"

namespace tlvn::import::engine_fixtures {

namespace fs = std::filesystem;

// A part of the one text every write refuses with in a hub where users other
// than root and the node may move entries.
inline constexpr std::string_view kUnsafeRootRefusal = "lets users other than root and the worker move entries in it";

// Makes `hub` one that every local user may write without the sticky bit
// (0777; the folders above it passable), with uid 1001's private repository
// (0700) in it, as a shared cache left open looks.
inline void open_hub_with_users_repository(const fs::path& hub) {
  constexpr uid_t kUserUid = 1001;
  const fs::path repo = hub / "models--user--private";
  fs::create_directories(repo / "snapshots" / "rev");
  std::FILE* file = std::fopen((repo / "snapshots" / "rev" / "model.safetensors").c_str(), "w");
  if (file != nullptr) {
    std::fputs("weights of 1001", file);
    std::fclose(file);
  }
  for (const auto& e : fs::recursive_directory_iterator(repo)) {
    (void)::lchown(e.path().c_str(), kUserUid, kUserUid);
    (void)::chmod(e.path().c_str(), e.is_directory() ? 0700 : 0600);
  }
  (void)::lchown(repo.c_str(), kUserUid, kUserUid);
  (void)::chmod(repo.c_str(), 0700);
  for (fs::path p = hub.parent_path(); p.has_relative_path() && p != fs::temp_directory_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  (void)::chmod(hub.c_str(), 0777);
}

class SteppingClock final : public Clock {
 public:
  std::function<void()> hook;
  [[nodiscard]] std::int64_t unix_millis() const override { return 1'800'000'000'000; }
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds /*duration*/) override { co_return; }
  [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override {
    if (hook) hook();
    now_ += std::chrono::seconds(2);
    return now_;
  }

 private:
  mutable std::chrono::steady_clock::time_point now_{};
};

inline staging::ActivityProgressHandle test_activity(const std::shared_ptr<SteppingClock>& clock,
                                                     std::string name = "org/x") {
  return staging::new_activity_progress_handle("node-1", link::OutboundSender{}, clock, "op-1", "model",
                                               std::move(name));
}

// The record a source walk makes of a real file.
inline SnapshotFile snapshot_file(std::string relative_path, const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return SnapshotFile{std::move(relative_path), path, static_cast<std::uint64_t>(st.st_size), true,
                      FileIdentity{st.st_dev, st.st_ino}};
}

template <class T>
T run_async(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return done.get();
}

inline ino_t inode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_ino;
}

}  // namespace tlvn::import::engine_fixtures
