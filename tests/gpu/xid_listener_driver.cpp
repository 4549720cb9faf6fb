// Runs the Xid listener in a process of its own, because NVML is found through
// the process's LD_LIBRARY_PATH and the fake library's script is read once per
// process. Prints JSON lines on standard output.
//
//   sim  JOURNAL BOOT_ID START_MS UNTIL_MS [PERIOD_MS PAUSE_MS]
//       Simulated time: each clock reading advances 1000 ms (one NVML wait),
//       each pause advances by its length and returns at once; the listener is
//       stopped at the first reading past UNTIL_MS. Prints
//       {"persist": T, "file": text} for every journal write, T being the
//       listener's last clock reading before it, then
//       {"live": [...], "memory": text} with the journal held in memory.
//   real JOURNAL BOOT_ID RUN_MS WAIT_MS PERIOD_MS PAUSE_MS
//       The real clock with scaled periods; prints {"persist": elapsed ms}
//       per journal write while it runs for RUN_MS.
//   start MANIFEST KEY...
//       The daemon's start-up call; waits for the first journal write, then
//       prints {"threads": [names], "report": [...], "file": text}.
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gpu/xid_journal.hpp"
#include "gpu/xid_listener.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tlvn::gpu;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts renames onto the journal's name in its folder.
class JournalWatch {
 public:
  explicit JournalWatch(const fs::path& journal) : name_(journal.filename().string()) {
    fs::create_directories(journal.parent_path());
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0 || ::inotify_add_watch(fd_, journal.parent_path().c_str(), IN_MOVED_TO) < 0) {
      std::perror("inotify");
      std::exit(3);
    }
  }
  ~JournalWatch() { ::close(fd_); }

  // Renames seen since the last call, waiting up to timeout_ms for the first.
  int drain(int timeout_ms = 0) {
    int seen = 0;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return 0;
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if (ev->len > 0 && name_ == ev->name) ++seen;
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
    return seen;
  }

 private:
  std::string name_;
  int fd_ = -1;
};

class SimClock final : public tlvn::Clock {
 public:
  SimClock(std::int64_t start, std::int64_t until, fs::path journal, std::stop_source stop)
      : t_(start), until_(until), journal_(std::move(journal)), watch_(journal_), stop_(std::move(stop)) {}

  // Each reading moves the simulated time on (the listener's only reader).
  std::int64_t unix_millis() const override {
    report();
    last_ = t_;
    t_ += 1000;
    if (last_ > until_) stop_.request_stop();
    return last_;
  }
  void sleep_blocking(std::chrono::milliseconds d, std::stop_token) override {
    report();
    t_ += d.count();
    if (t_ > until_) stop_.request_stop();
  }
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) override {
    sleep_blocking(d, {});
    co_return;
  }
  // Called on the listener's thread, so the file is the one just written.
  void report() const {
    for (int n = watch_.drain(); n > 0; --n) {
      std::cout << json{{"persist", last_}, {"file", slurp(journal_)}}.dump() << "\n";
    }
  }

 private:
  mutable std::int64_t t_;
  mutable std::int64_t last_ = 0;
  std::int64_t until_;
  fs::path journal_;
  mutable JournalWatch watch_;
  mutable std::stop_source stop_;
};

int run_sim(char** argv, int argc) {
  const fs::path journal_path = argv[2];
  XidJournal journal{std::string(argv[3])};
  std::stop_source stop;
  auto clock = std::make_shared<SimClock>(std::stoll(argv[4]), std::stoll(argv[5]), journal_path, stop);
  XidListenerOptions options;
  options.journal_path = journal_path;
  options.journal = &journal;
  options.clock = clock;
  if (argc > 7) {
    options.persist_period_ms = std::stoll(argv[6]);
    options.retry_pause = std::chrono::milliseconds(std::stoll(argv[7]));
  }
  run_xid_listener(options, stop.get_token());
  clock->report();
  auto memory = journal.with_state([](XidJournalState& s) {
    return json{{"live", s.live_gpus()}, {"memory", s.serialize().value_or("")}};
  });
  std::cout << memory.value_or(json{{"poisoned", true}}).dump() << "\n";
  return 0;
}

int run_real(char** argv) {
  const fs::path journal_path = argv[2];
  XidJournal journal{std::string(argv[3])};
  const auto run_for = std::chrono::milliseconds(std::stoll(argv[4]));
  JournalWatch watch(journal_path);
  XidListenerOptions options;
  options.journal_path = journal_path;
  options.journal = &journal;
  options.wait_timeout_ms = static_cast<std::uint32_t>(std::stoul(argv[5]));
  options.persist_period_ms = std::stoll(argv[6]);
  options.retry_pause = std::chrono::milliseconds(std::stoll(argv[7]));
  const auto start = std::chrono::steady_clock::now();
  std::jthread listener([&](std::stop_token stop) { run_xid_listener(options, stop); });
  for (auto now = start; now - start < run_for; now = std::chrono::steady_clock::now()) {
    for (int n = watch.drain(10); n > 0; --n) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      std::cout << json{{"persist", ms.count()}}.dump() << "\n";
    }
  }
  listener.request_stop();
  return 0;
}

int run_start(char** argv, int argc) {
  const fs::path manifest = argv[2];
  const fs::path journal_path = xid_journal_path(manifest);
  JournalWatch watch(journal_path);
  start_xid_journal(manifest);
  if (watch.drain(5000) == 0) {
    std::cerr << "no journal write within 5 s\n";
    return 4;
  }
  json threads = json::array();
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    auto name = slurp(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    threads.push_back(name);
  }
  std::vector<std::string> keys(argv + 3, argv + argc);
  json report = json::array();
  for (const auto& gpu : global_xid_journal().query(keys, 0).gpus) {
    report.push_back({{"uuid", gpu.uuid}, {"events", gpu.events.size()}, {"live", gpu.live}});
  }
  std::cout << json{{"threads", threads}, {"report", report}, {"file", slurp(journal_path)}}.dump() << std::endl;
  // The listener thread runs until the process ends: leave without running
  // static destructors under it.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "sim" && argc >= 6) return run_sim(argv, argc);
  if (mode == "real" && argc >= 8) return run_real(argv);
  if (mode == "start" && argc >= 3) return run_start(argv, argc);
  std::cerr << "usage: see the head of xid_listener_driver.cpp\n";
  return 2;
}
