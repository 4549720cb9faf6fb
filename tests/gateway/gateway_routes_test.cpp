// Requests through a running gateway with curl: the router's refusals, the
// relay to a stand-in engine (headers, streaming, failures) and the drain.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fstream>
#include <future>
#include <thread>

#include "engine/inference_traffic_gate.hpp"
#include "gateway/relay/gateway_error.hpp"
#include "gateway/serve/drain_state.hpp"
#include "gateway_fixture/nginx_server.hpp"
#include "gateway_fixture/stand_in_engine.hpp"
#include "gateway_harness.hpp"

namespace tlvn::gateway {
namespace {

using namespace std::chrono_literals;

const std::string kNoRoute =
    R"({"error":{"message":"no such engine route","type":"gateway_error","code":"not_found"}})";
const std::string kUnauthorized =
    R"({"error":{"message":"missing or invalid data token","type":"gateway_error","code":"unauthorized"}})";

std::vector<std::string> bearer(const std::string& token) { return {"-H", "Authorization: Bearer " + token}; }

TEST(GatewayRouter, RoutesAuthenticatesAndRefusesAsATable) {
  testing::StandInEngine engine;
  const auto e = std::to_string(engine.port());
  testing::GatewayHarness gw({}, true, false);
  gw.folder().write("metrics_scrape_token", "scrape-1\n");
  gw.start();
  ASSERT_TRUE(gw.wait_bound());
  engine::register_engine_endpoint(engine.port(), "wl-1", "127.0.0.1");

  struct Case {
    std::string path;
    std::vector<std::string> args;
    int status;
    std::string body;  // empty: not checked byte for byte
  };
  const auto data = bearer("data-token-1");
  const auto scrape = bearer("scrape-1");
  auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases{
      {"/v2/", {}, 404, kNoRoute},  // the switched-off registry, not a bearer refusal
      {"/v2/x/manifests/latest", {}, 404, kNoRoute},
      {"/v2", data, 404, kNoRoute},
      {"/files/x", {}, 404, kNoRoute},
      {"/files/x", data, 404, kNoRoute},
      {"/engine/" + e + "/v1/models", {}, 401, kUnauthorized},
      {"/engine/" + e + "/v1/models", bearer("wrong"), 401, kUnauthorized},
      {"/engine/" + e + "/v1/models", {"-H", "Authorization: Token data-token-1"}, 401, kUnauthorized},
      {"/engine/" + e + "/v1/models", {"-H", "Authorization: Bearer  data-token-1 "}, 200, ""},
      {"/engine/" + e + "/v1/models", {"-H", "Authorization: bearer data-token-1"}, 200, ""},
      {"/engine/" + e + "/v1/models", scrape, 401, kUnauthorized},
      {"/engine/" + e + "/metrics", scrape, 200, ""},
      {"/engine/" + e + "/metrics", with(scrape, {"-X", "POST"}), 401, kUnauthorized},
      {"/engine/" + e + "/metrics", data, 200, ""},
      {"/engine/0/x", data, 404, kNoRoute},
      {"/engine/70000/x", data, 404, kNoRoute},
      {"/engine/abc/x", data, 404, kNoRoute},
      {"/engine/" + e, data, 404, kNoRoute},
      {"/engine/+0" + e + "/v1/models", data, 200, ""},
      {"/engine/1/x", data, 404, kNoRoute},  // no engine there
      {"/other", data, 404, kNoRoute},
  };
  for (const auto& c : cases) {
    const auto a = gw.curl(c.path, c.args);
    EXPECT_EQ(a.status, c.status) << c.path << " " << (c.args.empty() ? "" : c.args.back()) << "\n" << a.err;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.path;
      EXPECT_NE(a.headers.find("content-type: application/json"), std::string::npos) << a.headers;
    }
  }
  engine::traffic_gate_forget_workload("wl-1");
}

TEST(GatewayRelay, ForwardsTheRequestWithoutHopByHopHeadersAndStreamsTheAnswer) {
  testing::StandInEngine engine;
  const auto e = std::to_string(engine.port());
  testing::GatewayHarness gw;
  ASSERT_TRUE(gw.wait_bound());
  engine::register_engine_endpoint(engine.port(), "wl-1", "127.0.0.1");

  const auto a = gw.curl("/engine/" + e + "/v1/models?x=1", {"-H",
                                                             "Authorization: Bearer data-token-1",
                                                             "-H",
                                                             "Connection: keep-alive, X-Debug",
                                                             "-H",
                                                             "X-Debug: 1",
                                                             "-H",
                                                             "X-Keep: yes",
                                                             "-H",
                                                             "X-Keep: twice",
                                                             "-H",
                                                             "Accept-Encoding: gzip",
                                                             "-H",
                                                             "TE: trailers",
                                                             "-H",
                                                             "Expect: 100-continue",
                                                             "-H",
                                                             "Proxy-Connection: x",
                                                             "--data-binary",
                                                             "hello"});
  ASSERT_EQ(a.status, 200) << a.err;
  const auto seen = engine.requests().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/models?x=1");
  EXPECT_EQ(seen.body, "hello");
  for (const char* gone : {"x-debug", "authorization", "accept-encoding", "expect", "connection", "te",
                           "proxy-connection", "keep-alive", "transfer-encoding"}) {
    EXPECT_FALSE(seen.has_header(gone)) << gone;
  }
  std::vector<std::string> keeps;
  std::string host;
  for (const auto& [n, v] : seen.headers) {
    if (n == "x-keep") keeps.push_back(v);
    if (n == "host") host = v;
  }
  EXPECT_EQ(keeps, (std::vector<std::string>{"yes", "twice"}));
  EXPECT_EQ(host, "127.0.0.1:" + e);
  // The engine's own framing and hop-by-hop names stay behind.
  EXPECT_NE(a.headers.find("x-engine: stand-in"), std::string::npos) << a.headers;
  EXPECT_EQ(a.headers.find("x-engine-private"), std::string::npos) << a.headers;
  EXPECT_EQ(a.headers.find("keep-alive:"), std::string::npos) << a.headers;
  EXPECT_EQ(a.headers.find("content-length"), std::string::npos) << a.headers;

  // HEAD gets the head alone.
  const auto head = gw.curl("/engine/" + e + "/v1/models", {"-I", "-H", "Authorization: Bearer data-token-1"});
  EXPECT_EQ(head.status, 200) << head.err;

  // Streaming: the first chunk arrives before the second is released.
  const auto out = gw.dir() / "stream.out";
  std::thread streaming([&] {
    testing::run_process({"curl", "-sS", "-N", "--cacert", (gw.dir() / "ca.pem").string(), "-H",
                          "Authorization: Bearer data-token-1", "-o", out.string(),
                          gw.url("/engine/" + e + "/stream")});
  });
  engine.release_chunk("first;");
  const bool first_arrived =
      testing::eventually([&] { return std::filesystem::exists(out) && testing::read_text(out) == "first;"; }, 30s);
  engine.release_chunk("second;");
  engine.end_stream();
  streaming.join();
  EXPECT_TRUE(first_arrived);
  EXPECT_EQ(testing::read_text(out), "first;second;");
  EXPECT_TRUE(testing::eventually([] { return gateway_active_stream_count() == 0; }, 10s));
  EXPECT_EQ(engine::inference_traffic_gate().relays_in_flight(), 0u);

  // An engine that hangs up without answering, then one that is gone.
  const auto closed = gw.curl("/engine/" + e + "/close", bearer("data-token-1"));
  EXPECT_EQ(closed.status, 502);
  EXPECT_TRUE(closed.body.starts_with(R"({"error":{"message":"engine unreachable: )")) << closed.body;
  engine.stop();
  const auto refused = gw.curl("/engine/" + e + "/v1/models", bearer("data-token-1"));
  EXPECT_EQ(refused.status, 502);
  EXPECT_TRUE(refused.body.starts_with(R"({"error":{"message":"engine unreachable: )")) << refused.body;
  EXPECT_NE(refused.body.find(R"("code":"bad_gateway")"), std::string::npos) << refused.body;
  EXPECT_EQ(gateway_active_stream_count(), 0u);
  EXPECT_EQ(engine::inference_traffic_gate().relays_in_flight(), 0u);
  engine::traffic_gate_forget_workload("wl-1");
}

TEST(GatewayRelay, RelaysARealServersAnswersAsTheyAre) {
  testing::TempDir www;
  std::string bytes;
  for (int i = 0; i < 300000; ++i) bytes += static_cast<char>(i * 7 + 3);
  testing::write_text(www / "file.bin", bytes);
  testing::NginxServer nginx(www.path());
  ASSERT_TRUE(nginx.running());
  testing::GatewayHarness gw;
  ASSERT_TRUE(gw.wait_bound());
  engine::register_engine_endpoint(nginx.port(), "wl-nginx", "127.0.0.1");
  const auto base = "/engine/" + std::to_string(nginx.port());

  const auto file = gw.curl(base + "/file.bin?x=1", bearer("data-token-1"));
  EXPECT_EQ(file.status, 200) << file.err;
  EXPECT_TRUE(file.body == bytes) << "byte-exact body, " << file.body.size() << " bytes";
  EXPECT_NE(file.headers.find("content-type: application/octet-stream"), std::string::npos) << file.headers;
  EXPECT_NE(file.headers.find("server: nginx"), std::string::npos) << file.headers;

  // Its error answers pass through unchanged, and so do methods it refuses.
  const auto missing = gw.curl(base + "/missing", bearer("data-token-1"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("nginx"), std::string::npos) << missing.body;
  EXPECT_EQ(gw.curl(base + "/file.bin", {"-X", "DELETE", "-H", "Authorization: Bearer data-token-1"}).status, 405);

  // Keep-alive: the second relay rides the first one's connection.
  const auto reuse =
      testing::run_process({"curl", "-sS", "--cacert", (gw.dir() / "ca.pem").string(), "-H",
                            "Authorization: Bearer data-token-1", "-o", "/dev/null", "-o", "/dev/null", "-w",
                            "%{http_code}:%{num_connects} ", gw.url(base + "/file.bin"), gw.url(base + "/file.bin")});
  EXPECT_EQ(reuse.out, "200:1 200:0 ") << reuse.err;

  nginx.stop();
  const auto gone = gw.curl(base + "/file.bin", bearer("data-token-1"));
  EXPECT_EQ(gone.status, 502);
  EXPECT_TRUE(gone.body.starts_with(R"({"error":{"message":"engine unreachable: connect 127.0.0.1:)")) << gone.body;
  EXPECT_EQ(gateway_active_stream_count(), 0u);
  engine::traffic_gate_forget_workload("wl-nginx");
}

TEST(GatewayRelay, AnOversizedBodyIsRefusedAndReleasesItsCounts) {
  testing::StandInEngine engine;
  testing::GatewayHarness gw;
  ASSERT_TRUE(gw.wait_bound());
  engine::register_engine_endpoint(engine.port(), "wl-1", "127.0.0.1");
  const auto big = gw.dir() / "big";
  {
    std::ofstream f(big, std::ios::binary);
    f.seekp(static_cast<std::streamoff>(kRelayBodyCap));
    f.put('x');  // one byte over the cap
  }
  const auto a = gw.curl("/engine/" + std::to_string(engine.port()) + "/v1/x",
                         {"-H", "Authorization: Bearer data-token-1", "--data-binary", "@" + big.string()});
  EXPECT_EQ(a.status, 413) << a.err;
  EXPECT_EQ(
      a.body,
      R"({"error":{"message":"request body exceeds the 67108864-byte cap","type":"gateway_error","code":"payload_too_large"}})");
  EXPECT_TRUE(engine.requests().empty());
  EXPECT_EQ(gateway_active_stream_count(), 0u);
  EXPECT_EQ(engine::inference_traffic_gate().relays_in_flight(), 0u);
  engine::traffic_gate_forget_workload("wl-1");
}

TEST(GatewayDrainLive, ADrainWaitsForStreamingRelaysAndRefusesNewOnes) {
  testing::StandInEngine engine;
  const auto e = std::to_string(engine.port());
  testing::GatewayHarness gw;
  ASSERT_TRUE(gw.wait_bound());
  engine::register_engine_endpoint(engine.port(), "wl-1", "127.0.0.1");

  std::vector<std::thread> streams;
  for (int i = 0; i < 2; ++i) {
    streams.emplace_back([&, i] {
      testing::run_process({"curl", "-sS", "-N", "--cacert", (gw.dir() / "ca.pem").string(), "-H",
                            "Authorization: Bearer data-token-1", "-o", (gw.dir() / ("s" + std::to_string(i))).string(),
                            gw.url("/engine/" + e + "/stream")});
    });
  }
  ASSERT_TRUE(testing::eventually([] { return gateway_active_stream_count() == 2; }, 30s));

  boost::asio::io_context io;
  auto drained = boost::asio::co_spawn(io, wait_for_gateway_drain(), boost::asio::use_future);
  std::thread waiter([&] { io.run(); });
  const auto refused = gw.curl("/engine/" + e + "/v1/models", bearer("data-token-1"));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(
      refused.body,
      R"({"error":{"message":"gateway generation is draining","type":"gateway_error","code":"gateway_draining"}})");
  EXPECT_EQ(drained.wait_for(100ms), std::future_status::timeout);

  engine.release_chunk("a");
  engine.end_stream();
  EXPECT_TRUE(testing::eventually([] { return gateway_active_stream_count() == 1; }, 30s));
  EXPECT_EQ(drained.wait_for(100ms), std::future_status::timeout) << "one relay still streams";
  engine.end_stream();
  EXPECT_EQ(drained.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(gateway_active_stream_count(), 0u);
  for (auto& t : streams) t.join();
  waiter.join();

  resume_gateway_streams();
  EXPECT_EQ(gw.curl("/engine/" + e + "/v1/models", bearer("data-token-1")).status, 200);
  engine::traffic_gate_forget_workload("wl-1");
}

}  // namespace
}  // namespace tlvn::gateway
