#pragma once
// A node's self-update by handover, end to end: the keyed worker copied into
// a node of its own (so an update can replace it), the fake controller, a
// file server for the next build, and helpers to sign builds with the keyed
// worker's secret key (UpdatingNode and friends, for any self-update test).
//
// On top of it, HandoverRig: the handover under load. Two built workers on
// loopback in one private mount namespace, the controller's script of a
// handover (below), the service manager's notification socket answering
// every barrier, the stand-in engine (tlvn-engine-stand-in) on the host's
// loopback that the node's Docker listing names as a running managed engine
// (so every worker process learns its route when its controller connection
// starts), and a front standing in for the controller's inference proxy.
// `wrk` loads the front through WrkRun.
//
// The controller's script, per connection: every worker:register is logged
// and answered with the gateway credentials (data token kHandoverDataToken);
// the front is routed to that registration's data gateway port; once a newer
// connection of the node has registered, the older ones are closed ("replaced
// by a newer worker process"). authorise_drain() is the controller's course
// after cmd:host_update: it waits for the replacement's registration, polls
// cmd:handover_status on it until the record is `replacement_ready`, checks
// that both gateways answer through the engine's route, and then sends
// cmd:handover_drain.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "enrolled_worker/enrolled_worker.hpp"
#include "fake_docker/fake_docker_server.hpp"
#include "gateway_fixture/nginx_server.hpp"
#include "handover_harness/inference_front.hpp"
#include "support/notify_listener.hpp"

namespace tlvn::testing {

using HandoverJson = nlohmann::ordered_json;

// The build id the keyed worker at `exe` reports.
[[nodiscard]] std::string own_build_id(const std::filesystem::path& exe);
// The signature text minisign writes for the file at `path` with the keyed
// worker's secret key, its trusted comment naming `build`.
[[nodiscard]] std::string sign_worker_file(const std::filesystem::path& path, const std::string& build);
[[nodiscard]] std::string sign_worker_build(const std::string& bytes, const std::string& build);
// A file's SHA-256 in hex (the sanitized worker is too big to compare whole).
[[nodiscard]] std::string file_sha256(const std::filesystem::path& path);
// The handover record in `runtime`.
[[nodiscard]] HandoverJson record_at(const std::filesystem::path& runtime);

// Plain HTTP over loopback from a folder (nginx): the next builds to update to.
class BuildServer {
 public:
  BuildServer();
  void put(const std::string& name, const std::string& bytes) const;
  // Serves the file as it stands (a build of hundreds of megabytes is linked
  // in, not read and written again).
  void put_file(const std::string& name, const std::filesystem::path& file) const;
  [[nodiscard]] std::string url(const std::string& name) const;

 private:
  TempDir root_;
  NginxServer nginx_{root_.path()};
};

// A process of the node that the test did not start (the replacement):
// ended by pid when this goes.
class AdoptedProcess {
 public:
  AdoptedProcess() = default;
  AdoptedProcess(const AdoptedProcess&) = delete;
  AdoptedProcess& operator=(const AdoptedProcess&) = delete;
  ~AdoptedProcess() { end(); }
  void adopt(pid_t pid) { pid_ = pid; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  [[nodiscard]] bool alive() const;
  void end();

 private:
  pid_t pid_ = -1;
};

// Whether `pid` runs (not gone, not a zombie).
[[nodiscard]] bool process_alive(pid_t pid);
// The pids that /proc/locks shows holding an flock on the file's inode
// (waiters left out).
[[nodiscard]] std::vector<pid_t> flock_holders(const std::filesystem::path& file);

// A node running a private copy of the keyed worker.
struct UpdatingNode {
  EnrolledWorker node;
  std::filesystem::path exe = node.dir() / "bin" / "tolvane-worker";
  std::filesystem::path runtime = node.dir() / "run";
  std::string old_digest;
  std::string own_build;

  UpdatingNode();
  // The next build: the same program plus a few bytes, at `path`.
  void write_next_build(const std::filesystem::path& path) const;
  // A build id of this build's time stamp (so never a downgrade) and its own commit.
  [[nodiscard]] std::string build(char commit) const;
  bool start(std::vector<std::string> env);
  HandoverJson update(const HandoverJson& payload);
};

// The controller's part common to every handover test: gateway credentials
// for every registration and, with `close_older`, the older connections
// closed once a newer one registered.
void script_handover_controller(EnrolledWorker& node, bool close_older = true);

// Serves the next build (signed as build(commit)) and sends cmd:host_update
// with its URL to the newest connection. The reply's payload.
HandoverJson update_to_next_build(UpdatingNode& n, const BuildServer& files, char commit = 'a');

inline constexpr const char* kHandoverDataToken = "handover-data-token";

struct ControllerLogEntry {
  std::chrono::steady_clock::time_point at;
  int session = 0;
  // "register", "reply", "closed" (by the controller's script) or "ended" (seen gone).
  std::string what;
  std::string detail;  // the request id of a reply, the gateway port of a registration
};

class HandoverRig {
 public:
  HandoverRig();
  ~HandoverRig();
  HandoverRig(const HandoverRig&) = delete;
  HandoverRig& operator=(const HandoverRig&) = delete;

  // Starts the worker (again, after a stop: on the same ports, the health
  // port's watch going on) and waits until the front relays to the engine
  // through its gateway.
  [[nodiscard]] bool start_worker();
  // cmd:host_update with the next build; the generation, empty on failure.
  [[nodiscard]] std::string start_handover();
  // The controller's course up to cmd:handover_drain (see above); its reply.
  HandoverJson authorise_drain(const std::string& generation);

  [[nodiscard]] UpdatingNode& updating() { return n_; }
  [[nodiscard]] EnrolledWorker& node() { return n_.node; }
  [[nodiscard]] InferenceFront& front() { return *front_; }
  [[nodiscard]] AdoptedProcess& replacement() { return replacement_; }
  [[nodiscard]] std::uint16_t engine_port() const { return engine_port_; }
  [[nodiscard]] std::string engine_path() const;  // the engine's models list through a gateway
  [[nodiscard]] std::uint16_t health_port() const { return health_port_; }
  [[nodiscard]] std::string worker_log() const;

  [[nodiscard]] std::vector<ControllerLogEntry> controller_log() const;
  // The log as lines "+MS session N what detail", for failure messages.
  [[nodiscard]] std::string controller_log_text() const;
  // A moment between the first registration and now at which no connection
  // of the node was registered (the log's entry there), or nothing.
  [[nodiscard]] std::optional<std::string> unregistered_moment() const;
  // Request ids of commands sent through node() that got no reply or more than one.
  [[nodiscard]] std::vector<std::string> commands_not_answered_once();
  // Whether the node's health port answers now.
  [[nodiscard]] bool health_answers() const;
  // The health port's longest time without an answer since the worker first started.
  [[nodiscard]] std::chrono::milliseconds health_longest_gap() const;
  // Times of the handover: cmd:handover_drain sent, the old process's hold
  // on the node lock gone (the kernel's lock table), the old process gone,
  // the replacement's pid in the node lock file (each once seen). The old
  // process lets the lock go as its last step, before it exits: a loaded
  // machine can see the replacement take it before the exit is complete.
  struct Marks {
    std::optional<std::chrono::steady_clock::time_point> drain_sent, old_released, old_exited, replacement_locked;
  };
  [[nodiscard]] Marks marks() const;
  // The notification datagrams received, in order.
  [[nodiscard]] std::vector<std::string> notifications() const;

 private:
  void log(int session, std::string what, std::string detail = {});
  void sample();
  void answer_notifications();
  void watch_health();

  UpdatingNode n_;
  BuildServer files_;
  std::string notify_path_;
  std::unique_ptr<NotifyListener> notify_;
  std::unique_ptr<FakeDockerServer> docker_;
  std::shared_ptr<FakeStreamFeed> events_;
  std::unique_ptr<InferenceFront> front_;
  AdoptedProcess replacement_;
  pid_t engine_pid_ = -1;
  std::uint16_t engine_port_ = 0;
  std::uint16_t data_port_ = 0;
  std::uint16_t spare_port_ = 0;
  std::uint16_t health_port_ = 0;

  mutable std::mutex mu_;
  std::vector<ControllerLogEntry> log_;  // under mu_
  std::vector<std::string> notified_;    // under mu_
  Marks marks_;                          // under mu_
  pid_t old_pid_ = -1;                   // under mu_
  std::chrono::steady_clock::time_point health_since_;  // under mu_
  std::optional<std::chrono::steady_clock::time_point> health_last_;  // under mu_
  std::chrono::milliseconds health_gap_{0};                           // under mu_
  bool health_sampling_ = false;                                      // under mu_
  std::atomic<bool> stopping_{false};
  std::thread sampler_;
  std::thread notifier_;
  std::thread health_watch_;
};

// wrk against a URL in the background, its output in a file; stop() ends it
// with SIGINT (wrk then prints its summary) and reads the figures.
class WrkRun {
 public:
  // `delay_ms` > 0: each connection pauses that long between requests (a
  // Lua script), so the load does not take every core of a small machine.
  WrkRun(const std::string& url, int connections, int delay_ms, std::chrono::seconds duration);
  ~WrkRun();
  WrkRun(const WrkRun&) = delete;
  WrkRun& operator=(const WrkRun&) = delete;
  struct Figures {
    std::uint64_t requests = 0;
    std::uint64_t non_2xx = 0;         // "Non-2xx or 3xx responses"
    std::uint64_t socket_errors = 0;   // connect + read + write + timeout
    std::string output;
  };
  Figures stop();

 private:
  TempDir dir_;
  pid_t pid_ = -1;
};

}  // namespace tlvn::testing
