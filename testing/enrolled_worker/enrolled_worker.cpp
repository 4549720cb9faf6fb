/*
 * Runs a background worker against a controller and an enrollment service that live in the test
 * itself. The constructor writes the enrollment token to a file, start() passes its path and the
 * controller's address through the environment, and the worker's messages are then read back from
 * the frames the controller has received. Commands are matched to their replies by request id.
 * After start(), call stop() or kill() before starting again, because replacing the held worker
 * does not end its process.
 */
#include "enrolled_worker/enrolled_worker.hpp"

#include <gtest/gtest.h>

namespace tlvn::testing {

namespace {

// Leaves the decoded frame in `parsed`, so callers can read its payload right after a true result.
// The object check comes first because value() throws on other JSON kinds.
bool is_of_type(const ReceivedFrame& frame, std::string_view type, nlohmann::ordered_json& parsed) {
  parsed = frame.json();
  return parsed.is_object() && parsed.value("type", "") == type;
}

}  // namespace

EnrolledWorker::EnrolledWorker()
    : controller_(pki_, {.require_client_cert = false, .accept_client_cert = true}), enrollment_(controller_, pki_) {
  const std::string token = make_enrollment_token(enrollment_.pin());
  enrollment_.expect_token(token);
  write_text(dir_ / "token", token + "\n");
}

EnrolledWorker::~EnrolledWorker() { (void)stop(); }

bool EnrolledWorker::start(const std::vector<std::string>& extra_env, const std::filesystem::path& binary,
                           std::chrono::milliseconds register_limit) {
  health_port_ = free_tcp_port();
  // Identity folder and token file stay the same across restarts of one object, so a restarted
  // worker finds what the earlier one stored; the health port is picked anew each time.
  std::vector<std::string> env = {"TLVN_IDENTITY_DIR=" + (dir_ / "identity").string(),
                                  "TLVN_WORKER_HEALTH_PORT=" + std::to_string(health_port_),
                                  "TLVN_DISCOVERY_PORT=1",
                                  "HOME=" + dir_.path().string(),
                                  "TLVN_CONTROLLER_URLS=https://127.0.0.1:" + std::to_string(controller_.port()),
                                  "TLVN_SELF_ENROLL_FILE=" + (dir_ / "token").string()};
  // Added last so that a caller can override a default: these become arguments of env, where the
  // later of two assignments to the same name wins.
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  worker_.emplace(node_, dir_ / "log", std::move(env), binary);
  // A zero limit skips the wait, so true then says nothing about whether the worker registered.
  if (register_limit == std::chrono::milliseconds::zero()) return true;
  return wait_for_frames("worker:register", 1, register_limit);
}

int EnrolledWorker::stop() {
  if (!worker_) return -2;
  const int status = worker_->terminate();
  worker_.reset();
  return status;
}

void EnrolledWorker::kill() {
  if (!worker_) return;
  worker_->kill_now();
  worker_.reset();
}

// The worker stays held after it has ended; a later stop() then returns -2, as there is no process
// left to signal.
std::optional<int> EnrolledWorker::wait_exit(std::chrono::milliseconds limit) {
  if (!worker_) return std::nullopt;
  return worker_->wait_exit(limit);
}

EnrolledWorker::Json EnrolledWorker::command(const std::string& kind, const Json& payload,
                                             std::chrono::milliseconds limit) {
  return send_command(std::nullopt, kind, payload, limit);
}

EnrolledWorker::Json EnrolledWorker::command_to(int session, const std::string& kind, const Json& payload,
                                                std::chrono::milliseconds limit) {
  return send_command(session, kind, payload, limit);
}

EnrolledWorker::Json EnrolledWorker::send_command(std::optional<int> session, const std::string& kind,
                                                  const Json& payload, std::chrono::milliseconds limit) {
  const std::string id = "r-" + std::to_string(++sent_);
  std::string frame = Json{{"type", kind}, {"requestId", id}, {"payload", payload}, {"timestamp", 0}}.dump();
  if (session) {
    controller_.send_text_to(*session, std::move(frame));
  } else {
    controller_.send_text(std::move(frame));
  }
  Json reply = response_to(id, limit);
  // A missing reply fails the test here but does not end it: the caller gets a null value.
  // response_to() itself returns null without recording a failure.
  if (reply.is_null()) ADD_FAILURE() << "no reply to " << kind << " (" << id << ") came in time\n" << log();
  return reply;
}

EnrolledWorker::Json EnrolledWorker::response_to(const std::string& request_id, std::chrono::milliseconds limit) {
  Json reply;
  controller_.wait_until(
      [&](const std::vector<ReceivedFrame>& frames) {
        Json j;
        for (const auto& f : frames) {
          // Frames of other types and replies to other requests are passed over, so replies may
          // come in any order.
          if (is_of_type(f, "worker:command_response", j) && j["payload"].value("requestId", "") == request_id) {
            reply = j["payload"];
            return true;
          }
        }
        return false;
      },
      limit);
  return reply;
}

std::vector<EnrolledWorker::Json> EnrolledWorker::payloads(const std::string& type) const {
  std::vector<Json> out;
  Json j;
  for (const auto& f : controller_.frames()) {
    if (is_of_type(f, type, j)) out.push_back(j["payload"]);
  }
  return out;
}

bool EnrolledWorker::wait_for_frames(const std::string& type, std::size_t count, std::chrono::milliseconds limit) {
  return controller_.wait_until(
      [&](const std::vector<ReceivedFrame>& frames) {
        std::size_t seen = 0;
        Json j;
        // Counts afresh on each call of the predicate, so a frame is not counted twice when the
        // list is looked at again.
        for (const auto& f : frames) seen += is_of_type(f, type, j) ? 1 : 0;
        return seen >= count;
      },
      limit);
}

std::string EnrolledWorker::log() const { return read_text(dir_ / "log"); }

std::string EnrolledWorker::worker_id() const {
  const auto identity = dir_ / "identity" / "identity.json";
  if (!std::filesystem::exists(identity)) return {};
  // With exceptions turned off, an incomplete or invalid file parses to a value that is no object,
  // and the id comes back empty, just as when the file does not exist yet.
  const auto j = nlohmann::json::parse(read_text(identity), nullptr, false);
  return j.is_object() ? j.value("worker_id", "") : std::string();
}

}  // namespace tlvn::testing
