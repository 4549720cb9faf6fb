#pragma once
// An enrolled worker whose primary model cache lies in its own test folder
// (TLVN_CACHE_HOST_PATH), for the end-to-end tests of staging and import.
//
//   CacheNode node({"TLVN_ENGINE_RUNTIME=process"});
//   EXPECT_EQ(node.stage(payload), R"(ok: {"staged":true})") << node.log();
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "enrolled_worker/enrolled_worker.hpp"

namespace tlvn::testing {

// A command reply as one line: "ok: DATA" for a success, else its error text
// ("no reply" when none came).
std::string outcome(const nlohmann::ordered_json& reply);

class CacheNode {
 public:
  using Json = nlohmann::ordered_json;
  // What of the primary cache is on disk before the worker starts.
  enum class Primary { HubFolder, BareFolder, Absent };

  // Starts the worker with `env` and the primary cache after it. `prepare`
  // runs first, once the primary folder is made: what it lays down there (or
  // in the node) is in place before the worker takes its inventory baseline.
  explicit CacheNode(std::vector<std::string> env = {}, const std::function<void(CacheNode&)>& prepare = {},
                     Primary primary = Primary::HubFolder);

  // The test folder, canonical.
  [[nodiscard]] std::filesystem::path base() const;
  [[nodiscard]] std::filesystem::path primary() const;
  // A repository's folder in the primary cache's hub.
  [[nodiscard]] std::filesystem::path repo(std::string_view repo_id) const;
  [[nodiscard]] std::string log() const { return worker_.log(); }
  EnrolledWorker& worker() { return worker_; }
  FakeController& controller() { return worker_.controller(); }

  Json command(const std::string& kind, const Json& payload,
               std::chrono::milliseconds limit = std::chrono::seconds(60));
  // The outcome of cmd:stage_resources with `payload`.
  std::string stage(const Json& payload);
  // Sends a command whose reply is awaited later with reply(); its request id.
  std::string send(const std::string& kind, const Json& payload);
  // The outcome of the command sent under `request_id`.
  std::string reply(const std::string& request_id, std::chrono::milliseconds limit = std::chrono::seconds(120));

 private:
  EnrolledWorker worker_;
  int sent_ = 0;
};

}  // namespace tlvn::testing
