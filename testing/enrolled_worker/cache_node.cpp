/*
 * Prepares the primary cache folder, starts an enrolled worker pointed at it and passes commands
 * on to that worker. command() and stage() block until the reply, whereas send() returns an id at
 * once that reply() later waits on, so several commands can be under way together.
 */
#include "enrolled_worker/cache_node.hpp"

#include <gtest/gtest.h>

namespace tlvn::testing {
namespace fs = std::filesystem;

std::string outcome(const nlohmann::ordered_json& reply) {
  if (reply.value("success", false)) return "ok: " + reply["data"].dump();
  return reply.value("error", std::string("no reply"));
}

CacheNode::CacheNode(std::vector<std::string> env, const std::function<void(CacheNode&)>& prepare, Primary primary) {
  if (primary == Primary::HubFolder) fs::create_directories(this->primary() / "hub");
  if (primary == Primary::BareFolder) fs::create_directories(this->primary());
  if (prepare) prepare(*this);
  env.push_back("TLVN_CACHE_HOST_PATH=" + this->primary().string());
  // An EXPECT, since gtest's fatal assertions cannot be used in a constructor; a test goes on even
  // if the worker failed to register.
  EXPECT_TRUE(worker_.start(env)) << log();
}

fs::path CacheNode::base() const { return fs::canonical(worker_.dir().path()); }

fs::path CacheNode::primary() const { return worker_.dir() / "primary"; }

fs::path CacheNode::repo(std::string_view repo_id) const {
  std::string dashed;
  // "org/name" becomes models--org--name, the folder naming of the Hugging Face hub cache.
  for (const char c : repo_id) dashed += c == '/' ? std::string("--") : std::string(1, c);
  return primary() / "hub" / ("models--" + dashed);
}

CacheNode::Json CacheNode::command(const std::string& kind, const Json& payload, std::chrono::milliseconds limit) {
  return worker_.command(kind, payload, limit);
}

std::string CacheNode::stage(const Json& payload) { return outcome(command("cmd:stage_resources", payload)); }

std::string CacheNode::send(const std::string& kind, const Json& payload) {
  // The prefix differs from the "r-" ids of EnrolledWorker::command(), whose separate counter also
  // starts at 1, so replies cannot be mixed up.
  const std::string id = "async-" + std::to_string(++sent_);
  worker_.controller().send_json({{"type", kind}, {"requestId", id}, {"payload", payload}, {"timestamp", 0}});
  return id;
}

std::string CacheNode::reply(const std::string& request_id, std::chrono::milliseconds limit) {
  return outcome(worker_.response_to(request_id, limit));
}

}  // namespace tlvn::testing
