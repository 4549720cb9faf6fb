// Where the release endpoint is: the operator's variable, then the base the
// controller announced, then the controller's own address.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <boost/asio/io_context.hpp>

#include "link/commands/module_context.hpp"
#include "link/session/inbound_handler.hpp"
#include "release/release_download.hpp"

namespace tlvn::release {
namespace {

// Checks how the release endpoint is chosen from three sources in order of precedence. The first
// test feeds plain values to release_endpoint_from, so each rule can be seen without any process
// state. The second goes through release_endpoint_url, where the same sources come from the
// environment, the link state and the worker settings, and changes them one at a time on a single
// context. The last carries an empty endpoint on into the blocking download to show where it
// fails.
TEST(ReleaseEndpoint, FirstConfiguredSourceWinsWithoutATrailingSlash) {
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    std::optional<std::string> announced;
    std::vector<std::string> controllers;
    std::optional<std::string> want;
  };
  // Two controllers with different hosts, so a result naming h shows that the first one is used.
  const std::vector<std::string> wss = {"wss://h:9443/ws/worker", "wss://other:1/ws/worker"};
  const Case cases[] = {
      {"variable with slashes", "https://rel.example/r///", "https://base", wss, "https://rel.example/r"},
      {"variable only slashes gives the empty endpoint", "/", "https://base", wss, ""},
      {"empty variable counts as unset", "", "https://base/rel", wss, "https://base/rel"},
      {"announced base", std::nullopt, "https://base/rel", wss, "https://base/rel"},
      {"wss controller with a /ws/ path", std::nullopt, std::nullopt, wss, "https://h:9443/api/releases"},
      {"ws controller without a path", std::nullopt, std::nullopt, {"ws://h:80"}, "http://h:80/api/releases"},
      {"controller with trailing slashes", std::nullopt, std::nullopt, {"wss://h//"}, "https://h/api/releases"},
      {"empty first controller", std::nullopt, std::nullopt, {""}, std::nullopt},
      {"nothing configured", std::nullopt, std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(release_endpoint_from(c.variable, c.announced, c.controllers), c.want) << c.name;
}

// The connection's view: the variable of the process environment, the base
// the last registration acknowledged, the run settings' controller list.
TEST(ReleaseEndpoint, ReadsTheVariableTheAcknowledgedBaseAndTheSettings) {
  boost::asio::io_context io;
  auto [sender, receiver] = link::make_outbound_channel(io.get_executor());
  WorkerSettings settings;
  settings.controller_urls = {"wss://ctl.example:9443/ws/worker"};
  const auto ctx = link::make_module_context(io.get_executor(), "node-1", settings, nullptr, sender);

  // A reference into the context's own state: each set() below is seen by the next
  // release_endpoint_url call without building a new context.
  auto& release_base = ctx->state->part<link::LinkState>().release_base;
  ::setenv("TLVN_CONTROLLER_RELEASE_URL", "", 1);
  release_base.set(std::nullopt);
  EXPECT_EQ(release_endpoint_url(*ctx), "https://ctl.example:9443/api/releases");
  release_base.set("https://acked.example/releases");
  EXPECT_EQ(release_endpoint_url(*ctx), "https://acked.example/releases");
  ::setenv("TLVN_CONTROLLER_RELEASE_URL", "http://operator.example/rel/", 1);
  // The acknowledged base is still set here, so this result shows the variable outranking it.
  EXPECT_EQ(release_endpoint_url(*ctx), "http://operator.example/rel");
  ::unsetenv("TLVN_CONTROLLER_RELEASE_URL");
  release_base.set(std::nullopt);
}

// "" + "/tolvane-worker" leaves a URL with no scheme or host, which is why the error names only
// the path.
TEST(ReleaseEndpoint, TheEmptyEndpointsArtifactFailsToDownload) {
  const auto endpoint = release_endpoint_from("/", std::nullopt, {});
  ASSERT_EQ(endpoint, "");
  const auto got = download_release_artifact_blocking(*endpoint + "/tolvane-worker", 1024);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("download /tolvane-worker: ")) << got.error();
}

}  // namespace
}  // namespace tlvn::release
