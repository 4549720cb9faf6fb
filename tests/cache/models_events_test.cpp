// worker:models_event: the difference between two inventory builds, as it
// leaves on the outbound channel.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cache/cache_inventory.hpp"
#include "cache/inventory_events.hpp"
#include "cache/storage_status.hpp"
#include "cache_link_support.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "link/session/controller_connection_startup.hpp"
#include "util/digest.hpp"

namespace tlvn::cache {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// Checks which inventory differences leave on the outbound channel and in what JSON shape, then
// that a connection start stays silent and how the digest of a status report is formed. EventsNode
// puts a hub in a temporary folder, opens a link over it and takes the baseline first. Each
// event() call then rebuilds the inventory and hands back what was sent since the last one, so an
// expectation depends on the calls before it in the same test. The tests change the hub on disk
// between those calls.
struct EventsNode {
  testing::TempDir dir;
  // Members are initialised in the order they are declared: primary needs dir and hub needs
  // primary, so neither may move above what it uses.
  fs::path primary = dir / "cache";
  testing::HubFixture hub{primary};
  std::unique_ptr<testing::CacheLink> link;

  EventsNode() {
    fs::create_directories(primary / "hub");
    link = std::make_unique<testing::CacheLink>(testing::write_cache_manifest(dir.path(), primary));
    link->run(connection_inventory_baseline(link->ctx));
    EXPECT_TRUE(link->take().empty()) << "the baseline sends nothing";
  }
  // The models events one rebuild sends.
  std::vector<Json> event(const std::string& reason) {
    link->run(send_models_event(link->ctx, reason));
    std::vector<Json> out;
    for (auto& m : link->take()) {
      EXPECT_EQ(m.type, "worker:models_event");
      EXPECT_FALSE(m.request_id);
      out.push_back(std::move(m.payload));
    }
    return out;
  }
};

std::string rev_a() { return std::string(testing::kRevisionA); }

TEST(ModelsEvent, OnlyADifferenceIsSentAndRemovalsCarryTheirIdentity) {
  EventsNode node;
  EXPECT_TRUE(node.event("removed").empty()) << "no change, nothing sent";

  node.hub.add_repo("org/a", testing::kRevisionA, {{"w.bin", "1"}});
  auto sent = node.event("external");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["nodeId"], "node-1");
  EXPECT_EQ(sent[0]["reason"], "external");
  ASSERT_EQ(sent[0]["added"].size(), 1u);
  // The expected entry is built from the same link's state, so the whole entry is compared and not
  // just a few chosen fields.
  EXPECT_EQ(sent[0]["added"][0], build_cache_inventory_snapshot(*node.link->ctx->state).entries[0]) << "added entries are whole";
  EXPECT_FALSE(sent[0].contains("removed"));
  EXPECT_EQ(sent[0]["truncated"], false);
  // ordered_json keeps insertion order, so this list pins the order of the members as well as the
  // absence of any other.
  std::vector<std::string> keys;
  for (const auto& [k, v] : sent[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"nodeId", "added", "reason", "truncated"}));

  fs::remove_all(node.hub.repo_dir("org/a"));
  sent = node.event("external");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["reason"], "removed") << "an external change that only lost models";
  EXPECT_EQ(sent[0]["removed"].dump(), R"([{"hfRepo":"org/a","revision":")" + rev_a() + R"(","disk":"primary"}])");
  EXPECT_FALSE(sent[0].contains("added"));
}

TEST(ModelsEvent, AChangedSelectionIsOneRemovalAndOneAddition) {
  EventsNode node;
  node.hub.add_repo("org/g", testing::kRevisionA, {{"m-Q4_0.gguf", "w"}});
  ASSERT_EQ(node.event("imported").size(), 1u);
  // The second file joins the first at the same revision. The entry's quants grow from one to two,
  // and an altered entry travels as the old one removed and the new one added.
  node.hub.add_repo("org/g", testing::kRevisionA, {{"m-Q8_0.gguf", "ww"}});
  const auto sent = node.event("external");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["reason"], "external") << "it added an entry";
  ASSERT_EQ(sent[0]["removed"].size(), 1u);
  EXPECT_EQ(sent[0]["removed"][0]["hfRepo"], "org/g");
  ASSERT_EQ(sent[0]["added"].size(), 1u);
  EXPECT_EQ(sent[0]["added"][0]["quants"], Json::parse(R"(["Q4_0","Q8_0"])"));
}

TEST(ModelsEvent, AChangeOfTheCutAloneIsSentWithoutEntries) {
  EventsNode node;
  // The bound is inclusive, so this makes 513 repositories, m000 to m512, one more than an event
  // carries. The padding to three digits makes name order equal number order.
  for (int i = 0; i <= 512; ++i) {
    const fs::path repo = node.primary / "hub" / fmt::format("models--org--m{:03}", i);
    fs::create_directories(repo / "snapshots" / rev_a());
    testing::write_file(repo / "refs/main", rev_a());
  }
  auto sent = node.event("external");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["added"].size(), 512u);
  EXPECT_EQ(sent[0]["truncated"], true);
  // m512 sorts last and is the entry that was cut. Without it the same 512 entries remain, so only
  // truncated flips and neither added nor removed appears.
  fs::remove_all(node.primary / "hub/models--org--m512");
  sent = node.event("external");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].dump(), R"({"nodeId":"node-1","reason":"removed","truncated":false})");
}

TEST(InventoryBaseline, EachConnectionStartRebuildsTheInventoryWithoutSendingIt) {
  testing::TempDir dir;
  testing::HubFixture hub(dir / "cache");
  hub.add_repo("org/a", testing::kRevisionA, {{"w.bin", "1"}});
  testing::CacheLink link(testing::write_cache_manifest(dir.path(), dir / "cache"));
  (void)link.run(link::reconcile_connection_startup(link.ctx, &connection_inventory_baseline));
  const auto snapshot = build_cache_inventory_snapshot(*link.ctx->state);
  ASSERT_EQ(snapshot.entries.size(), 1u);
  EXPECT_EQ(snapshot.entries[0]["hfRepo"], "org/a");
  EXPECT_TRUE(link.take().empty());
}

TEST(CacheReportSlot, EqualReportsShareADigestAndTheDigestFollowsTheCompactText) {
  const Json status = Json::parse(R"([{"id":0,"path":"/c"}])");
  const Json ready = Json::parse(R"({"local_ok":true})");
  CommandState state;
  publish_cache_status_report(state, status, ready);
  const auto first = cache_report_snapshot(state);
  publish_cache_status_report(state, status, ready);
  const auto second = cache_report_snapshot(state);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->digest, second->digest);
  EXPECT_EQ(first->digest, util::fnv1a64_hex(R"({"status":[{"id":0,"path":"/c"}],"ready":{"local_ok":true}})"));
  // The same two members in the other order give a different compact text, and the digest is taken
  // over that text.
  publish_cache_status_report(state, Json::parse(R"([{"path":"/c","id":0}])"), ready);
  EXPECT_NE(cache_report_snapshot(state)->digest, first->digest) << "member order counts";
}

}  // namespace
}  // namespace tlvn::cache
