#pragma once
// Shared fixtures of the handover tests.
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>
#include <chrono>
#include <optional>
#include <thread>
#include <stdexcept>
#include <string>
#include <vector>

#include "handover/handover_record.hpp"
#include "handover/handover_store.hpp"
#include "core/runtime.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace tlvn::handover::test {

// Virtual time must not run ahead of a job still out on the blocking pool
// (a record read, on a loaded machine): wait for every one of them first.
inline void settle_blocking_jobs(const boost::asio::any_io_executor& executor) {
  auto& context = boost::asio::query(executor, boost::asio::execution::context);
  while (tlvn::detail::blocking_waits_pending(context) > 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// Sets (or removes) one environment variable for the scope of a test.
using tlvn::testing::ScopedEnv;

// A live process that stands in for the old worker; killed by pid at the end.
class LiveProcess {
 public:
  // Lives until ended: a process that ends on its own becomes a zombie that
  // the code under test rightly takes for gone, however late a loaded
  // machine gets to the check.
  LiveProcess() {
    std::vector<std::string> args{"sleep", "infinity"};
    std::vector<char*> argv{args[0].data(), args[1].data(), nullptr};
    if (::posix_spawnp(&pid_, "sleep", nullptr, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start sleep");
    }
  }
  ~LiveProcess() { end(); }
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  [[nodiscard]] pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

inline HandoverRecord prepared_record(pid_t old_pid, std::uint64_t old_ticks) {
  HandoverRecord r;
  r.generation = std::string(32, 'a');
  r.token = std::string(64, 'b');
  r.expected_artifact_sha256 = std::string(64, 'c');
  r.old_pid = static_cast<std::uint32_t>(old_pid);
  r.old_start_ticks = old_ticks;
  r.gateway_port = 9102;
  r.old_gateway_port = 9101;
  r.created_at_ms = 1'700'000'000'000;
  r.expires_at_ms = 1'700'000'600'000;
  return r;
}

inline HandoverStart hints_for(const HandoverRecord& r) {
  return HandoverStart{r.generation, r.token, r.gateway_port, static_cast<std::int32_t>(r.old_pid)};
}

}  // namespace tlvn::handover::test
