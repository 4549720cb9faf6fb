#pragma once
// A worker enrolled with the fake controller in a node of its own: the test
// PKI, the controller with its enrollment endpoints, a scratch folder holding
// the enrollment token, and the commands a test sends over the link.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "enrolled_worker/background_worker.hpp"
#include "fake_controller/enrollment_endpoints.hpp"
#include "fake_controller/fake_controller.hpp"
#include "fake_controller/test_pki.hpp"
#include "support/isolated_node.hpp"
#include "support/test_support.hpp"

namespace tlvn::testing {

class EnrolledWorker {
 public:
  using Json = nlohmann::ordered_json;

  // Everything up but the worker: a test may script the controller, write
  // files into dir() or prepare the node before start().
  EnrolledWorker();
  ~EnrolledWorker();
  EnrolledWorker(const EnrolledWorker&) = delete;
  EnrolledWorker& operator=(const EnrolledWorker&) = delete;

  // Starts the worker with the environment that enrolls it here (identity in
  // dir()/identity, HOME at dir(), a free health port, no discovery) and
  // `extra_env` after it; true once it has sent worker:register within
  // `register_limit` (a sanitized worker on a loaded machine starts slowly).
  // With a zero limit it returns at once.
  bool start(const std::vector<std::string>& extra_env = {}, const std::filesystem::path& binary = worker_binary(),
             std::chrono::milliseconds register_limit = std::chrono::seconds(60));
  // SIGTERM and the exit status; -2 when no worker runs.
  int stop();
  // SIGKILL: the worker ends at once, as in a crash; start() may follow.
  void kill();
  // The worker's exit status once it ended by itself within `limit`.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);

  // Sends one cmd: frame and waits for the worker:command_response carrying
  // its request id; the response's payload, or null (and a test failure
  // naming the command, with the worker's log) when none came in time.
  Json command(const std::string& kind, const Json& payload,
               std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The same on one of several open sessions (a handover's two processes).
  Json command_to(int session, const std::string& kind, const Json& payload,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The payload of the worker:command_response carrying `request_id`, or
  // null when none came within `limit`.
  [[nodiscard]] Json response_to(const std::string& request_id, std::chrono::milliseconds limit);
  // The payloads of every received frame of a type, in order.
  [[nodiscard]] std::vector<Json> payloads(const std::string& type) const;
  bool wait_for_frames(const std::string& type, std::size_t count,
                       std::chrono::milliseconds limit = std::chrono::seconds(90));

  [[nodiscard]] std::string log() const;
  [[nodiscard]] const TempDir& dir() const { return dir_; }
  [[nodiscard]] IsolatedNode& node() { return node_; }
  [[nodiscard]] FakeController& controller() { return controller_; }
  [[nodiscard]] const TestPki& pki() const { return pki_; }
  [[nodiscard]] std::uint16_t health_port() const { return health_port_; }
  // The worker id the enrollment gave it (empty before it is written).
  [[nodiscard]] std::string worker_id() const;

 private:
  TestPki pki_;
  FakeController controller_;
  FakeEnrollment enrollment_;
  IsolatedNode node_;
  TempDir dir_;
  std::uint16_t health_port_ = 0;
  std::optional<BackgroundWorker> worker_;
  int sent_ = 0;

  Json send_command(std::optional<int> session, const std::string& kind, const Json& payload,
                    std::chrono::milliseconds limit);
};

}  // namespace tlvn::testing
