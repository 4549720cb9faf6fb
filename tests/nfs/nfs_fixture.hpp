#pragma once
// One real NFS server per test process (rpcbind and ganesha in namespaces of
// the process's own), shared by its test cases, and an event loop that runs
// the client's coroutines, optionally moving a manual clock whenever the
// client waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "fake_clock/manual_clock.hpp"
#include "nfs_server/nfs_server.hpp"
#include "support/test_support.hpp"
#include "util/confined_dir.hpp"

namespace tlvn::testing {

class NfsServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto inside = enter_nfs_namespaces(); !inside) {
      skip_ = new std::string(inside.error());
      return;
    }
    dir_ = new TempDir();
    auto started = NfsServer::start(dir_->path());
    if (!started) {
      skip_ = new std::string("the NFS server could not start here: " + started.error());
      return;
    }
    server_ = started->release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (skip_ != nullptr) GTEST_SKIP() << *skip_;
    auto running = server_->ensure_running();
    ASSERT_TRUE(running) << running.error();
  }

  static NfsServer& server() { return *server_; }
  // A fresh folder of the export for one test, and the origin rooted there.
  std::filesystem::path case_dir(const std::string& name) {
    const auto dir = server_->export_dir() / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
  }
  NfsOrigin origin_at(const std::string& subpath) const {
    NfsOrigin origin = server_->origin();
    origin.subpath = subpath;
    return origin;
  }

  // Runs one coroutine to its end on the test's loop (a session must stay on
  // the loop that opened it).
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return run_advancing(std::move(task), nullptr, std::chrono::milliseconds(0));
  }
  // The same, moving `clock` on by `step` whenever the client sleeps; the
  // virtual time passed is added to `advanced`.
  template <class T>
  T run_advancing(boost::asio::awaitable<T> task, ManualClock* clock, std::chrono::milliseconds step,
                  std::chrono::milliseconds* advanced = nullptr) {
    std::optional<T> result;
    std::exception_ptr failure;
    std::atomic<bool> done{false};
    io_.restart();
    boost::asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) result.emplace(std::move(value));
      done = true;
    });
    std::thread loop([this] { io_.run(); });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!done && std::chrono::steady_clock::now() < limit) {
      if (clock != nullptr && clock->sleeping() > 0) {
        clock->advance(step);
        if (advanced != nullptr) *advanced += step;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!done) io_.stop();
    loop.join();
    if (failure) std::rethrow_exception(failure);
    if (!result) throw std::runtime_error("the client did not finish within 120 s");
    return std::move(*result);
  }

  boost::asio::io_context io_;

 private:
  static inline std::string* skip_ = nullptr;
  static inline TempDir* dir_ = nullptr;
  static inline NfsServer* server_ = nullptr;
};

}  // namespace tlvn::testing

namespace tlvn::nfs {

// A local tree for seed_upload_tree, opened as the operator's own folder.
inline util::DirFd seed_source(const std::filesystem::path& dir) {
  auto opened = util::DirFd::open_trusted(dir);
  if (!opened) throw std::runtime_error("cannot open " + dir.string());
  return std::move(*opened);
}

// Test file content whose every 8-byte word holds its own offset, so bytes
// written to the wrong place show.
inline std::string offset_pattern(std::uint64_t size) {
  std::string out(size, '\0');
  for (std::uint64_t at = 0; at < size; at += 8) {
    const std::uint64_t word = at * 0x9e3779b97f4a7c15ull;
    std::memcpy(out.data() + at, &word, std::min<std::uint64_t>(8, size - at));
  }
  return out;
}

}  // namespace tlvn::nfs
