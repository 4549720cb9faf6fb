#pragma once
// Running the built tolvane-worker in a private mount namespace, where the
// node's fixed folders (/run/lock, /run/tolvane, /etc/tolvane, /var/lib/tolvane) are fresh
// empty tmpfs mounts (testing/ns/ns-run). Fixed paths stay fixed in the code
// under test and tests still run in parallel. Needs root.
//
// One-shot:
//   auto r = run_worker_isolated({"run"}, {.env = {{"TLVN_RUNTIME_DIR", dir}}});
//
// Several processes sharing one node (a lock holder and the worker, files
// seeded before the start):
//   IsolatedNode node;
//   write_text(node.host_path("/etc/tolvane/manifest.json"), "{...}");
//   pid_t holder = node.start({"flock", "-n", "/run/lock/tolvane-worker.lock", "sleep", "30"});
//   node.wait_until_locked("/run/lock/tolvane-worker.lock");
//   auto r = node.run_worker({"run"});
//   node.stop(holder);   // or leave it: the destructor stops everything it started
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace tlvn::testing {

// Runs `tolvane-worker args...` in a namespace of its own and waits for it.
ProcessResult run_worker_isolated(const std::vector<std::string>& args, const ProcessOptions& options = {});

class IsolatedNode {
 public:
  // Starts the namespace's keeper process; throws std::runtime_error when the
  // namespace cannot be made.
  IsolatedNode();
  // Kills (SIGKILL, by process group) what start() began, then the keeper.
  ~IsolatedNode();
  IsolatedNode(const IsolatedNode&) = delete;
  IsolatedNode& operator=(const IsolatedNode&) = delete;

  // The path through which this test process reaches `inside` (an absolute
  // path as the node sees it): /proc/<keeper>/root + inside.
  [[nodiscard]] std::filesystem::path host_path(const std::filesystem::path& inside) const;

  // Runs a command inside the node and waits for it.
  ProcessResult run(const std::vector<std::string>& argv, const ProcessOptions& options = {}) const;
  ProcessResult run_worker(const std::vector<std::string>& args, const ProcessOptions& options = {}) const;

  // Starts a command inside the node in a process group of its own, output
  // discarded; the returned pid is the command's own (no wrapper process).
  pid_t start(const std::vector<std::string>& argv);
  // Kills the process group of a pid from start() and reaps it.
  void stop(pid_t pid);

  // Waits (up to 5 s) until some process holds an flock on `inside`; false on timeout.
  [[nodiscard]] bool wait_until_locked(const std::filesystem::path& inside) const;

 private:
  pid_t keeper_ = -1;
  std::vector<pid_t> started_;
};

// testing/ns/ns-run in the source tree.
std::filesystem::path ns_run_script();

}  // namespace tlvn::testing
