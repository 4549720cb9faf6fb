// Requests through a running gateway with curl: the router's refusals, the
// relay to a stand-in engine (headers, streaming, failures) and the drain.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "engine/inference_traffic_gate.hpp"
#include "core/settings.hpp"
#include "gateway/relay/gateway_error.hpp"
#include "gateway/relay/gateway_http.hpp"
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
  gw.traffic_gate().register_engine_endpoint(engine.port(), "wl-1", "127.0.0.1");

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
      {"/engine/" + e + "/metrics?name=x", scrape, 200, ""},
      // The scrape token opens the metrics endpoint only, not every path ending like it.
      {"/engine/" + e + "/v1/metrics", scrape, 401, kUnauthorized},
      {"/engine/" + e + "/v1/models%23/metrics", scrape, 401, kUnauthorized},
      {"/engine/" + e + "/metrics/../v1/models/metrics", scrape, 401, kUnauthorized},
      {"/metrics", scrape, 401, kUnauthorized},
      {"/engine/" + e + "/v1/models/metrics", data, 200, ""},
      // A fragment in the target is refused, whatever the token.
      {"/engine/" + e + "/v1/models#/metrics", scrape, 404, kNoRoute},
      {"/engine/" + e + "/v1/models#x", data, 404, kNoRoute},
      {"/v2/#", {}, 404, kNoRoute},
      {"/engine/0/x", data, 404, kNoRoute},
      {"/engine/70000/x", data, 404, kNoRoute},
      {"/engine/abc/x", data, 404, kNoRoute},
      {"/engine/" + e, data, 404, kNoRoute},
      {"/engine/+0" + e + "/v1/models", data, 200, ""},
      {"/engine/1/x", data, 404, kNoRoute},  // no engine there
      {"/other", data, 404, kNoRoute},
  };
  for (const auto& c : cases) {
    // Sent as written: curl would drop a fragment and fold dot segments.
    const auto a = gw.curl(c.path, with(c.args, {"--path-as-is", "--request-target", c.path}));
    EXPECT_EQ(a.status, c.status) << c.path << " " << (c.args.empty() ? "" : c.args.back()) << "\n" << a.err;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.path;
      EXPECT_NE(a.headers.find("content-type: application/json"), std::string::npos) << a.headers;
    }
  }
  gw.traffic_gate().forget_workload("wl-1");
}

TEST(GatewayRelay, ForwardsTheRequestWithoutHopByHopHeadersAndStreamsTheAnswer) {
  testing::StandInEngine engine;
  const auto e = std::to_string(engine.port());
  testing::GatewayHarness gw;
  ASSERT_TRUE(gw.wait_bound());
  gw.traffic_gate().register_engine_endpoint(engine.port(), "wl-1", "127.0.0.1");

  const auto a =
      gw.curl("/engine/" + e + "/v1/models?x=1",
              {"-H", "Authorization: Bearer data-token-1", "-H", "Connection: keep-alive, X-Debug", "-H", "X-Debug: 1",
               // More names than are kept apart: the last
               // one is looked up in the header itself.
               "-H", "Connection: a1, a2, a3, a4, a5, a6, a7, a8, X-Many-Last", "-H", "X-Many-Last: 1", "-H",
               "X-Keep: yes", "-H", "X-Keep: twice", "-H", "Accept-Encoding: gzip", "-H", "TE: trailers", "-H",
               "Expect: 100-continue", "-H", "Proxy-Connection: x", "--data-binary", "hello"});
  ASSERT_EQ(a.status, 200) << a.err;
  const auto seen = engine.requests().back();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/models?x=1");
  EXPECT_EQ(seen.body, "hello");
  for (const char* gone : {"x-debug", "x-many-last", "authorization", "accept-encoding", "expect", "connection", "te",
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
  EXPECT_EQ(gw.traffic_gate().relays_in_flight(), 0u);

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
  EXPECT_EQ(gw.traffic_gate().relays_in_flight(), 0u);
  gw.traffic_gate().forget_workload("wl-1");
}

// One kept connection carries requests whose heads differ, one of them
// larger than a head's usual room, with a body between: each reaches the
// engine with its own fields and none of another's.
TEST(GatewayRelay, RequestsOnOneKeptConnectionEachReachTheEngineWithTheirOwnFields) {
  testing::StandInEngine engine;
  const auto e = std::to_string(engine.port());
  testing::GatewayHarness gw;
  ASSERT_TRUE(gw.wait_bound());
  gw.traffic_gate().register_engine_endpoint(engine.port(), "wl-1", "127.0.0.1");

  const std::string big(6000, 'b');
  const std::string ca = (gw.dir() / "ca.pem").string();
  const std::string auth = "Authorization: Bearer data-token-1";
  // curl reuses its connection from one transfer to the next; each says
  // whether it made a new one.
  const std::string connects = "[%{num_connects}]";
  std::vector<std::string> args{"-H", auth, "-H", "X-Big: " + big, "-H", "X-First: 1", "-w", connects};
  // Ends the transfer to `path`; the next one's options start afresh, with
  // `own` its own.
  const auto ends_at = [&](const std::string& path, std::vector<std::string> own) {
    args.push_back(gw.url(path));
    for (auto next : {"--next", "--cacert", ca.c_str(), "-o", "/dev/null", "-H", auth.c_str(), "-w", connects.c_str()})
      args.emplace_back(next);
    args.insert(args.end(), own.begin(), own.end());
  };
  ends_at("/engine/" + e + "/first",
          {"-H", "Connection: keep-alive, X-Drop", "-H", "X-Drop: 1", "-H", "X-Second: 2", "--data-binary", "body-2"});
  ends_at("/engine/" + e + "/second", {"-H", "X-Third: 3"});
  const auto a = gw.curl("/engine/" + e + "/third", args);
  ASSERT_EQ(a.exit_code, 0) << a.err;
  EXPECT_NE(a.body.find("[1][0][0]"), std::string::npos) << a.body;
  const auto seen = engine.requests();
  ASSERT_EQ(seen.size(), 3u);
  const auto fields = [](const testing::EngineRequest& r) {
    std::vector<std::pair<std::string, std::string>> own;
    for (const auto& field : r.headers) {
      if (field.first.starts_with("x-")) own.push_back(field);
    }
    return own;
  };
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(seen[0].target, "/first");
  EXPECT_EQ(fields(seen[0]), (Fields{{"x-big", big}, {"x-first", "1"}}));
  EXPECT_EQ(seen[1].target, "/second");
  EXPECT_EQ(seen[1].body, "body-2");
  EXPECT_EQ(fields(seen[1]), (Fields{{"x-second", "2"}}));
  EXPECT_EQ(seen[2].target, "/third");
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(fields(seen[2]), (Fields{{"x-third", "3"}}));
  for (const auto& r : seen) {
    EXPECT_FALSE(r.has_header("authorization")) << r.target;
    EXPECT_FALSE(r.has_header("connection")) << r.target;
  }
  gw.traffic_gate().forget_workload("wl-1");
}

// A caller that hangs up while the engine thinks ends the relay at once:
// its counts go without the engine ever answering. Both on a new connection
// to the engine and on one kept from the caller's earlier request (whose
// watch starts only once the answer is seen to keep the engine waiting);
// and whether the caller closes, resets or shuts its sending side right
// behind its request, before the gateway has read it, or once the engine
// holds it.
TEST(GatewayRelay, ACallerThatHangsUpWhileTheEngineThinksEndsTheRelay) {
  testing::StandInEngine engine;
  testing::GatewayHarness gw;
  ASSERT_TRUE(gw.wait_bound());
  gw.traffic_gate().register_engine_endpoint(engine.port(), "wl-1", "127.0.0.1");
  const auto request_for = [&](const std::string& path) {
    return "GET /engine/" + std::to_string(engine.port()) + path +
           " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer data-token-1\r\n\r\n";
  };
  enum class End { close_when_held, shut_right_behind, reset_right_behind };
  for (const auto end : {End::close_when_held, End::shut_right_behind, End::reset_right_behind})
    for (const bool kept : {false, true}) {
      SCOPED_TRACE(kept ? "kept engine connection" : "new engine connection");
      SCOPED_TRACE(static_cast<int>(end));
      const auto connections_before = engine.connections();
      boost::asio::io_context io;
      boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_client);
      boost::asio::ssl::stream<boost::asio::ip::tcp::socket> client(io, ctx);
      client.lowest_layer().connect({boost::asio::ip::make_address("127.0.0.1"), gw.port()});
      client.handshake(boost::asio::ssl::stream_base::client);
      if (kept) {
        // The earlier request leaves its engine connection kept, on this
        // caller's loop, for the next one.
        boost::asio::write(client, boost::asio::buffer(request_for("/v1/models")));
        boost::beast::flat_buffer buffer;
        boost::beast::http::response<boost::beast::http::string_body> answer;
        boost::beast::http::read(client, buffer, answer);
        ASSERT_EQ(answer.result_int(), 200);
        ASSERT_TRUE(testing::eventually([] { return gateway_active_stream_count() == 0; }, 30s));
      }
      // The engine keeps holding the requests of callers gone before.
      const auto holding = engine.held() + 1;
      boost::asio::write(client, boost::asio::buffer(request_for("/hold")));
      if (end == End::shut_right_behind) {
        client.lowest_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_send);
      } else if (end == End::reset_right_behind) {
        client.lowest_layer().set_option(boost::asio::socket_base::linger(true, 0));
        client.lowest_layer().close();
      } else {
        ASSERT_TRUE(testing::eventually([&] { return engine.held() == holding; }, 30s));
        if (kept) {
          EXPECT_EQ(engine.connections(), connections_before + 1);
        }
        EXPECT_EQ(gateway_active_stream_count(), 1u);
        client.lowest_layer().close();
      }
      EXPECT_TRUE(testing::eventually([] { return gateway_active_stream_count() == 0; }, 30s));
      EXPECT_EQ(gw.traffic_gate().relays_in_flight(), 0u);
    }
  engine.release_holds();
  gw.traffic_gate().forget_workload("wl-1");
}

// Relays one after the other ride one kept connection to the engine. When
// the engine drops a kept connection with a request on it, a GET goes again
// on a new connection once, a POST does not; both then answer 502.
TEST(GatewayRelay, KeptEngineConnectionsCarryLaterRelaysAndADroppedOneRetriesOnlyWhatIsSafe) {
  testing::StandInEngine engine;
  const auto e = std::to_string(engine.port());
  testing::GatewayHarness gw;
  ASSERT_TRUE(gw.wait_bound());
  gw.traffic_gate().register_engine_endpoint(engine.port(), "wl-1", "127.0.0.1");
  // The last relay has given its connection back.
  const auto given_back = [&] {
    ASSERT_TRUE(testing::eventually([] { return gateway_active_stream_count() == 0; }, 30s));
  };

  for (int i = 0; i < 3; ++i) {
    const auto a = gw.curl("/engine/" + e + "/v1/models", bearer("data-token-1"));
    ASSERT_EQ(a.status, 200) << a.err;
    given_back();
  }
  EXPECT_EQ(engine.connections(), 1u);

  const auto count = [&](const std::string& method, const std::string& target) {
    std::size_t n = 0;
    for (const auto& r : engine.requests()) n += r.method == method && r.target == target ? 1 : 0;
    return n;
  };
  const auto get = gw.curl("/engine/" + e + "/close-get", bearer("data-token-1"));
  EXPECT_EQ(get.status, 502);
  EXPECT_EQ(count("GET", "/close-get"), 2u);
  EXPECT_EQ(engine.connections(), 2u);

  ASSERT_EQ(gw.curl("/engine/" + e + "/v1/models", bearer("data-token-1")).status, 200);
  given_back();
  const auto connections = engine.connections();
  auto post_args = bearer("data-token-1");
  post_args.insert(post_args.end(), {"--data-binary", "once"});
  const auto post = gw.curl("/engine/" + e + "/close-post", post_args);
  EXPECT_EQ(post.status, 502);
  EXPECT_EQ(count("POST", "/close-post"), 1u);
  EXPECT_EQ(engine.connections(), connections);
  EXPECT_EQ(gateway_active_stream_count(), 0u);
  gw.traffic_gate().forget_workload("wl-1");
}

// The idle engine connections the pools keep leave every caller the
// listeners admit its two descriptors (its own and its engine connection),
// at any limit the process may have.
TEST(GatewayRelay, IdleEngineConnectionsLeaveTheAdmittedCallersTheirDescriptors) {
  const std::uint64_t callers = data_gateway_max_conns() + model_transfer_max_conns();
  EXPECT_EQ(engine_idle_budget(0), 0u);
  EXPECT_EQ(engine_idle_budget(2 * callers), 0u);
  for (const std::uint64_t limit : {1024ull, 4096ull, 20000ull, 1ull << 20}) {
    const auto budget = engine_idle_budget(limit);
    EXPECT_GT(budget, 0u) << limit;
    EXPECT_LT(2 * budget + 2 * callers, limit) << limit;
  }
  EXPECT_EQ(engine_idle_budget(RLIM_INFINITY), engine_idle_budget(1ull << 40));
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
  gw.traffic_gate().register_engine_endpoint(nginx.port(), "wl-nginx", "127.0.0.1");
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
  gw.traffic_gate().forget_workload("wl-nginx");
}

// A file of `size` bytes (sparse) to send as a body.
std::filesystem::path body_file(const testing::GatewayHarness& gw, std::uint64_t size, const std::string& name) {
  const auto path = gw.dir() / name;
  std::ofstream f(path, std::ios::binary);
  f.seekp(static_cast<std::streamoff>(size - 1));
  f.put('x');
  return path;
}

// Bodies at and past the cap, with a stated length and in chunks (whose
// total shows only as they arrive, after the engine has been reached).
struct BodyCapCase {
  std::string name;
  std::uint64_t size;
  bool chunked;
};

class GatewayRelayBodyCap : public ::testing::TestWithParam<BodyCapCase> {};

TEST_P(GatewayRelayBodyCap, BodyAtTheCapIsRelayedWholeAndOnePastItIsRefused) {
  const auto& c = GetParam();
  testing::StandInEngine engine;
  testing::GatewayHarness gw;
  ASSERT_TRUE(gw.wait_bound());
  gw.traffic_gate().register_engine_endpoint(engine.port(), "wl-1", "127.0.0.1");
  const auto body = body_file(gw, c.size, "body");
  std::vector<std::string> args{"-H", "Authorization: Bearer data-token-1", "--data-binary", "@" + body.string()};
  if (c.chunked) args.insert(args.end(), {"-H", "Transfer-Encoding: chunked"});
  const auto a = gw.curl("/engine/" + std::to_string(engine.port()) + "/v1/x", args);
  if (c.size > kRelayBodyCap) {
    EXPECT_EQ(a.status, 413) << a.err;
    EXPECT_EQ(
        a.body,
        R"({"error":{"message":"request body exceeds the 67108864-byte cap","type":"gateway_error","code":"payload_too_large"}})");
    EXPECT_TRUE(engine.requests().empty()) << "no request reached the engine whole";
  } else {
    EXPECT_EQ(a.status, 200) << a.err;
    const auto seen = engine.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body_size, c.size);
    EXPECT_TRUE(seen[0].body == std::string(c.size - 1, '\0') + "x");
  }
  EXPECT_TRUE(testing::eventually([] { return gateway_active_stream_count() == 0; }, 10s));
  EXPECT_EQ(gw.traffic_gate().relays_in_flight(), 0u);
  gw.traffic_gate().forget_workload("wl-1");
}

INSTANTIATE_TEST_SUITE_P(Cases, GatewayRelayBodyCap,
                         ::testing::Values(BodyCapCase{"StatedLengthAtTheCap", kRelayBodyCap, false},
                                           BodyCapCase{"StatedLengthPastTheCap", kRelayBodyCap + 1, false},
                                           BodyCapCase{"ChunksAtTheCap", kRelayBodyCap, true},
                                           BodyCapCase{"ChunksPastTheCap", kRelayBodyCap + 1, true}),
                         [](const auto& info) { return info.param.name; });

TEST(GatewayRelay, ASmallChunkedBodyReachesTheEngineWithItsLength) {
  testing::StandInEngine engine;
  testing::GatewayHarness gw;
  ASSERT_TRUE(gw.wait_bound());
  gw.traffic_gate().register_engine_endpoint(engine.port(), "wl-1", "127.0.0.1");
  const auto a = gw.curl("/engine/" + std::to_string(engine.port()) + "/v1/x",
                         {"-H", "Authorization: Bearer data-token-1", "-H", "Transfer-Encoding: chunked",
                          "--data-binary", "{\"prompt\":\"hi\"}"});
  EXPECT_EQ(a.status, 200) << a.err;
  const auto seen = engine.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "{\"prompt\":\"hi\"}");
  EXPECT_FALSE(seen[0].has_header("transfer-encoding"));
  std::string length;
  for (const auto& [n, v] : seen[0].headers)
    if (n == "content-length") length = v;
  EXPECT_EQ(length, "15");
  gw.traffic_gate().forget_workload("wl-1");
}

std::uint64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Callers holding the data token send 64 bodies of 64 MiB at once to an
// engine that first reads none of them, then reads them slowly: the relays
// pass each body on as the engine takes it, so the gateway's memory stays
// flat (within 2 MiB a relay; a gateway that kept whole bodies would hold
// 4 GiB). The callers are stopped once a good share of the bytes has passed.
TEST(GatewayRelay, ManyLargeBodiesToASlowEngineKeepMemoryFlat) {
  // The address sanitizer keeps freed blocks aside (256 MiB of them by
  // default) where the resident size counts them: the measurement runs in a
  // child of this test program whose sanitizer keeps only a few.
  if (std::getenv("TLVN_RELAY_MEMORY_CHILD") == nullptr) {
    testing::ProcessOptions opts;
    opts.timeout = std::chrono::seconds(280);
    opts.env["TLVN_RELAY_MEMORY_CHILD"] = "1";
    // Room beside the 64 callers for the first relay's connection, which
    // the gateway may not have seen close yet, all within the share of one
    // source (just under half the cap).
    opts.env["TLVN_DATA_GATEWAY_MAX_CONNS"] = "160";
    const char* asan = std::getenv("ASAN_OPTIONS");
    opts.env["ASAN_OPTIONS"] = std::string(asan != nullptr ? asan : "") + ":quarantine_size_mb=4";
    const auto run = testing::run_process(
        {"/proc/self/exe", "--gtest_filter=GatewayRelay.ManyLargeBodiesToASlowEngineKeepMemoryFlat"}, opts);
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    const auto figure = run.out.find("RSS above idle");
    if (figure != std::string::npos)
      std::printf("%s\n", run.out.substr(figure, run.out.find('\n', figure) - figure).c_str());
    return;
  }
  constexpr std::size_t kCallers = 64;
  testing::StandInEngine slow;
  // 64 handshakes at once on a loaded machine may take longer than the
  // gateway's usual allowance.
  gateway::DataGatewayOptions options;
  options.tls_handshake_timeout = std::chrono::minutes(5);
  options.header_read_timeout = std::chrono::minutes(5);
  testing::GatewayHarness gw(options);
  ASSERT_TRUE(gw.wait_bound());
  gw.traffic_gate().register_engine_endpoint(slow.port(), "wl-1", "127.0.0.1");
  const auto body = body_file(gw, kRelayBodyCap, "body");
  const auto base = "/engine/" + std::to_string(slow.port());
  // One relay first, so the gateway's lasting allocations count as idle.
  ASSERT_EQ(gw.curl(base + "/v1/x", {"-H", "Authorization: Bearer data-token-1", "--data-binary", "x"}).status, 200);
  const std::uint64_t idle = resident_bytes();

  std::vector<std::string> args{"curl",
                                "-sS",
                                "--parallel",
                                "--parallel-immediate",
                                "--parallel-max",
                                std::to_string(kCallers),
                                "--cacert",
                                (gw.dir() / "ca.pem").string(),
                                "-H",
                                "Authorization: Bearer data-token-1",
                                "--data-binary",
                                "@" + body.string(),
                                "-o",
                                "/dev/null",
                                "-w",
                                "%{http_code} %{exitcode} %{errormsg}\\n"};
  for (std::size_t i = 0; i < kCallers; ++i) args.push_back(gw.url(base + "/hold"));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v(*e);
    if (!v.starts_with("http_proxy=") && !v.starts_with("https_proxy=") && !v.starts_with("HTTPS_PROXY=") &&
        !v.starts_with("ALL_PROXY=")) {
      env_text.emplace_back(v);
    }
  }
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::atomic<bool> sampling{true};
  std::atomic<std::uint64_t> peak{idle};
  std::atomic<std::uint64_t> peak_held{idle};
  std::thread sampler([&] {
    while (sampling.load()) {
      const auto now = resident_bytes();
      if (now > peak.load()) peak.store(now);
      std::this_thread::sleep_for(50ms);
    }
  });
  posix_spawn_file_actions_t quiet;
  ::posix_spawn_file_actions_init(&quiet);
  const auto outcomes = gw.dir() / "callers.out";
  const auto errors = gw.dir() / "callers.err";
  ::posix_spawn_file_actions_addopen(&quiet, 1, outcomes.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::posix_spawn_file_actions_addopen(&quiet, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t callers = -1;
  const int spawned = ::posix_spawnp(&callers, "curl", &quiet, nullptr, argv.data(), envp.data());
  ::posix_spawn_file_actions_destroy(&quiet);
  ASSERT_EQ(spawned, 0);
  // A gateway that collects whole bodies would reach many GiB: the test
  // stops waiting well before it takes the machine's memory.
  const auto swelled = [&] { return peak.load() - idle > (1ull << 30); };
  (void)testing::eventually([&] { return slow.held() == kCallers || swelled(); }, 200s);
  const std::size_t reached = slow.held();
  // The callers go on sending while the engine reads nothing: whatever the
  // gateway would keep of their bodies, it keeps now.
  std::this_thread::sleep_for(2s);
  peak_held.store(peak.load());
  slow.release_holds();
  // Four bodies' worth, spread over all relays.
  const bool flowed =
      testing::eventually([&] { return slow.held_bytes_read() >= 4 * kRelayBodyCap || swelled(); }, 90s);
  ::kill(callers, SIGKILL);
  int status = 0;
  ::waitpid(callers, &status, 0);
  sampling.store(false);
  sampler.join();

  EXPECT_EQ(reached, kCallers) << "relays that reached the engine with their bodies unread; callers:\n"
                               << testing::read_text(outcomes) << testing::read_text(errors);
  EXPECT_TRUE(flowed) << slow.held_bytes_read() << " bytes reached the engine";
  const auto mib = [&](std::uint64_t at) { return static_cast<double>(at - idle) / (1024.0 * 1024.0); };
  RecordProperty("rss_above_idle_mib", std::to_string(mib(peak.load())));
  std::printf(
      "RSS above idle with %zu relays of 64 MiB bodies: %.1f MiB while the engine reads nothing, %.1f MiB "
      "at most while it reads\n",
      kCallers, mib(peak_held.load()), mib(peak.load()));
  EXPECT_LT(peak.load() - idle, kCallers * (2ull << 20));
  // The callers' departure ends every relay.
  EXPECT_TRUE(testing::eventually([] { return gateway_active_stream_count() == 0; }, 60s));
  EXPECT_EQ(gw.traffic_gate().relays_in_flight(), 0u);
  gw.traffic_gate().forget_workload("wl-1");
}

TEST(GatewayDrainLive, ADrainWaitsForStreamingRelaysAndRefusesNewOnes) {
  testing::StandInEngine engine;
  const auto e = std::to_string(engine.port());
  testing::GatewayHarness gw;
  ASSERT_TRUE(gw.wait_bound());
  gw.traffic_gate().register_engine_endpoint(engine.port(), "wl-1", "127.0.0.1");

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
  gw.traffic_gate().forget_workload("wl-1");
}

}  // namespace
}  // namespace tlvn::gateway
