// One controller connection against the fake controller: what goes out first,
// the exact opening request, keepalive and silence, Close codes, and the
// failures that happen before anything is sent. Periods are scaled down.
#include <gtest/gtest.h>

#include "connection_harness.hpp"
#include "core/build_constants.hpp"
#include "core/runtime.hpp"
#include "engine/inference_traffic_gate.hpp"
#include "fake_docker/fake_docker_server.hpp"
#include "link/trust/pem.hpp"
#include "link/trust/pinned_tls.hpp"
#include "link/trust/spki_pin.hpp"
#include "link/trust/tls_asio.hpp"

namespace tlvn::link {
namespace {

using namespace std::chrono_literals;
using testing::FakeControllerOptions;
using testing::ReceivedFrame;
using testkit::ConnectionHarness;
using testkit::LogCapture;

constexpr ConnectionTimings kSlow{.connect_timeout = 5s, .keepalive = 10s};

std::vector<std::string> keys_of(const nlohmann::ordered_json& obj) {
  std::vector<std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) out.push_back(it.key());
  return out;
}

const ConnectionEnd& end_of(const std::optional<WorkerResult<ConnectionEnd>>& result) {
  EXPECT_TRUE(result.has_value()) << "the connection did not end";
  EXPECT_TRUE(result->has_value()) << result->error().display();
  return **result;
}

// A bare controller socket to the harness's controller, opened on `io`, for
// tests that drive the writer by hand.
WorkerResult<ControllerSocket> open_socket(const ConnectionHarness& h, boost::asio::io_context& io) {
  auto tls = build_pinned_tls_client_config(
      *pem_first_cert_spki_pin(h.identity.ca_pem),
      ClientIdentity{parse_pem_certificates(h.identity.cert_pem), *parse_pem_private_key(h.identity.key_pem)});
  if (!tls) return std::unexpected(tls.error());
  auto connected = boost::asio::co_spawn(
      io, connect_controller_websocket(h.controller.url(), "127.0.0.1", h.controller.port(), *tls),
      boost::asio::use_future);
  io.run();
  return connected.get();
}

TEST(ControllerConnection, RegistersWithThreeEventsInOrderBeforeAnythingElse) {
  ConnectionHarness h;
  testing::FakeDockerServer docker(h.dir / "docker.sock");
  docker.set_images({{"sha256:aaa", {"engine:1", "engine:latest"}, {"engine@sha256:def"}, 42}});
  h.env.set("HOST_HOSTNAME", std::string(300, 'h'));
  for (int i = 0; i < 40; ++i) h.settings.node_labels["k" + std::to_string(100 + i)] = std::string(300, 'v');
  h.settings.node_labels[std::string(64, 'x')] = "dropped";
  h.start(kSlow);

  ASSERT_TRUE(h.controller.wait_for_texts(3));
  const auto texts = h.controller.texts();
  ASSERT_GE(texts.size(), 3u);
  std::vector<std::string> kinds;
  for (const auto& t : texts) {
    const auto j = t.json();
    kinds.push_back(j.value("type", ""));
    EXPECT_EQ(keys_of(j), (std::vector<std::string>{"type", "payload", "timestamp"})) << t.text;  // no requestId
  }
  EXPECT_EQ(std::vector<std::string>(kinds.begin(), kinds.begin() + 3),
            (std::vector<std::string>{"worker:register", "worker:gpu_inventory", "worker:images_event"}));

  const auto reg = texts[0].json()["payload"];
  EXPECT_EQ(keys_of(reg),
            (std::vector<std::string>{"nodeId", "installationId", "hostname", "displayName", "version", "buildInfo",
                                      "capabilities", "serverInfo", "labels", "controllerHost", "controllerPort"}));
  EXPECT_EQ(reg["nodeId"], "worker-7");
  EXPECT_EQ(reg["hostname"].get<std::string>().size(), 253u);
  EXPECT_EQ(reg["displayName"], reg["hostname"]);
  EXPECT_EQ(reg["serverInfo"]["hostname"].get<std::string>().size(), 300u);
  EXPECT_EQ(reg["labels"].size(), 32u);
  EXPECT_EQ(reg["labels"].begin().key(), "k100");
  EXPECT_EQ(reg["labels"]["k100"].get<std::string>().size(), 253u);
  EXPECT_EQ(reg["controllerHost"], "127.0.0.1");
  EXPECT_EQ(reg["controllerPort"], h.controller.port());
  EXPECT_EQ(keys_of(reg["capabilities"]),
            (std::vector<std::string>{"docker", "engineRuntime", "gpuCount", "modelTransferPort"}));
  EXPECT_EQ(reg["capabilities"]["docker"], true);
  EXPECT_EQ(reg["capabilities"]["gpuCount"], 1);

  const auto inventory = texts[1].json()["payload"];
  EXPECT_EQ(inventory["nodeId"], "worker-7");
  ASSERT_EQ(inventory["gpus"].size(), 1u);
  EXPECT_EQ(inventory["gpus"][0]["name"], "Stub GPU");

  const auto images = texts[2].json()["payload"];
  EXPECT_EQ(keys_of(images), (std::vector<std::string>{"nodeId", "images"}));
  ASSERT_EQ(images["images"].size(), 2u);
  EXPECT_EQ(images["images"][0]["manifestDigest"], "sha256:def");

  // The opening request, exactly, and the node's client certificate.
  const auto upgrade = h.controller.upgrade_request();
  ASSERT_TRUE(upgrade);
  EXPECT_EQ(upgrade->method, "GET");
  EXPECT_EQ(upgrade->target, "/ws/worker");
  ASSERT_EQ(upgrade->headers.size(), 5u);
  const std::vector<std::string> names = {"Host", "Connection", "Upgrade", "Sec-WebSocket-Version",
                                          "Sec-WebSocket-Key"};
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(upgrade->headers[i].first, names[i]);
  EXPECT_EQ(upgrade->headers[0].second, "127.0.0.1:" + std::to_string(h.controller.port()));
  EXPECT_EQ(upgrade->headers[1].second, "Upgrade");
  EXPECT_EQ(upgrade->headers[2].second, "websocket");
  EXPECT_EQ(upgrade->headers[3].second, "13");
  EXPECT_EQ(upgrade->headers[4].second.size(), 24u);
  EXPECT_EQ(h.controller.client_subject(), "node-under-test");

  h.controller.send_close(1000);
  EXPECT_TRUE(std::holds_alternative<connection_end::Ended>(end_of(h.wait())));
}

TEST(ControllerConnection, WithoutDockerNoImagesEventIsSent) {
  ConnectionHarness h;
  h.start(kSlow);
  ASSERT_TRUE(h.controller.wait_for_texts(2));
  h.controller.send_close(1000);
  (void)end_of(h.wait());
  const auto texts = h.controller.texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1].json()["type"], "worker:gpu_inventory");
  EXPECT_EQ(texts[0].json()["payload"]["capabilities"]["docker"], false);
}

struct CloseCase {
  std::optional<std::uint16_t> code;
  std::string reason;
  ConnectionEnd expected;
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << (c.code ? *c.code : 0) << " \"" << c.reason << "\""; }

class CloseCodes : public ::testing::TestWithParam<CloseCase> {};

TEST_P(CloseCodes, DecideHowTheConnectionEnds) {
  const auto& c = GetParam();
  ConnectionHarness h;
  h.start(kSlow);
  ASSERT_TRUE(h.controller.wait_for_texts(2));
  if (c.code)
    h.controller.send_close(*c.code, c.reason);
  else
    h.controller.send_close_without_code();
  EXPECT_EQ(end_of(h.wait()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CloseCodes,
    ::testing::Values(CloseCase{4401, "", connection_end::Refused{"client certificate refused"}},
                      CloseCase{4401, "certificate revoked", connection_end::Refused{"certificate revoked"}},
                      CloseCase{4412, "", connection_end::ProtocolMismatch{"unknown", build::kProtocolRevision}},
                      CloseCase{1000, "", connection_end::Ended{}}, CloseCase{4000, "", connection_end::Ended{}},
                      CloseCase{4999, "", connection_end::Ended{}},
                      CloseCase{std::nullopt, "", connection_end::Ended{}}),
    [](const auto& info) {
      const auto& c = info.param;
      return (c.code ? "code" + std::to_string(*c.code) : std::string("nocode")) + (c.reason.empty() ? "" : "reason");
    });

TEST(ControllerConnection, DroppedTransportEndsTheConnection) {
  ConnectionHarness h;
  h.start(kSlow);
  ASSERT_TRUE(h.controller.wait_for_texts(2));
  h.controller.drop_connection();
  EXPECT_TRUE(std::holds_alternative<connection_end::Ended>(end_of(h.wait())));
}

// A writer that ends on its own closes the outbound side at once: a reply
// sent while the connection drains then fails (and its sender warns) rather
// than being queued for nobody.
TEST(ControllerConnection, AWriterThatFailsClosesTheOutboundChannel) {
  ConnectionHarness h;
  boost::asio::io_context io;
  auto socket = open_socket(h, io);
  ASSERT_TRUE(socket) << socket.error().display();
  auto [sender, receiver] = make_outbound_channel(io.get_executor());
  auto writer =
      boost::asio::co_spawn(socket->executor(), controller_ws_writer(*socket, 10s, receiver), boost::asio::use_future);
  h.controller.drop_connection();
  // Messages until a write meets the dropped link.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (writer.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < until) {
    (void)sender.emit_event(outbound_message("worker:test", Json{{"blob", std::string(16 * 1024, 'x')}}));
    io.restart();
    io.run_for(5ms);
  }
  ASSERT_EQ(writer.wait_for(0s), std::future_status::ready) << "the writer never failed";
  EXPECT_TRUE(sender.is_closed());
  auto reply = boost::asio::co_spawn(io, sender.send_terminal_message(outbound_message("worker:reply", Json{})),
                                     boost::asio::use_future);
  io.restart();
  io.run();
  EXPECT_FALSE(reply.get());
}

// Frames that go out at once do not use up the write limit of a later one,
// and a write that the controller stops taking ends the writer once its own
// limit (three keepalives) has passed.
TEST(ControllerConnection, AStalledWriteEndsTheWriterAfterItsOwnLimit) {
  LogCapture logs;
  ConnectionHarness h;
  h.controller.set_read_limit(0);  // the controller never reads: the link's buffers fill
  boost::asio::io_context io;
  auto socket = open_socket(h, io);
  ASSERT_TRUE(socket) << socket.error().display();
  auto [sender, receiver] = make_outbound_channel(io.get_executor());
  auto writer = boost::asio::co_spawn(socket->executor(), controller_ws_writer(*socket, 100ms, receiver),
                                      boost::asio::use_future);
  // Events well past one write limit: the first ones go out at once.
  std::size_t queued = 0;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (writer.wait_for(0s) != std::future_status::ready && std::chrono::steady_clock::now() < until) {
    if (sender.emit_event(outbound_message("worker:test", Json{{"blob", std::string(64 * 1024, 'x')}}))) ++queued;
    io.restart();
    io.run_for(10ms);
  }
  ASSERT_EQ(writer.wait_for(0s), std::future_status::ready) << "the stalled write never timed out";
  EXPECT_GT(queued, 3u);
  EXPECT_TRUE(sender.is_closed());
  EXPECT_EQ(logs.count("controller WebSocket write failed or timed out; reconnecting"), 1u) << logs.all();
  socket->close_transport();
  io.restart();
  io.run_for(100ms);
}

// Messages queued faster than they are written leave together (several to a
// TLS record): each still arrives whole, as a frame of its own, in order, and
// a message someone waits on is reported written once it is on the wire.
TEST(ControllerConnection, ABurstOfQueuedMessagesArrivesWholeAndInOrder) {
  ConnectionHarness h;
  boost::asio::io_context io;
  auto socket = open_socket(h, io);
  ASSERT_TRUE(socket) << socket.error().display();
  auto [sender, receiver] = make_outbound_channel(io.get_executor());
  // Sizes around the points where held bytes are sent on: small, one masked
  // piece, over the held limit, several pieces.
  const std::vector<std::size_t> sizes{10, 3000, 8200, 17000, 70000, 1, 16300, 500};
  std::vector<std::string> expected;
  std::shared_ptr<WakeSignal> written;
  for (std::size_t i = 0; i < 400; ++i) {
    auto message = outbound_message("worker:test", Json{{"i", i}, {"blob", std::string(sizes[i % sizes.size()], 'x')}});
    if (i == 200) {
      written = std::make_shared<WakeSignal>();
      message.written = written;
    }
    expected.push_back(ws_message_text(message));
    ASSERT_TRUE(sender.emit_event(std::move(message)));
  }
  auto seen = boost::asio::co_spawn(io, written->wait(), boost::asio::use_future);
  auto writer =
      boost::asio::co_spawn(socket->executor(), controller_ws_writer(*socket, 60s, receiver), boost::asio::use_future);
  // A bound for a hung writer only: a loaded machine takes minutes for this.
  const auto until = std::chrono::steady_clock::now() + 180s;
  while (h.controller.texts().size() < expected.size() && std::chrono::steady_clock::now() < until) {
    io.restart();
    io.run_for(10ms);
  }
  EXPECT_EQ(seen.wait_for(0s), std::future_status::ready);
  std::vector<std::string> texts;
  for (const auto& frame : h.controller.texts()) texts.push_back(frame.text);
  ASSERT_EQ(texts.size(), expected.size());
  for (std::size_t i = 0; i < texts.size(); ++i) ASSERT_EQ(texts[i], expected[i]) << "message " << i;
  receiver.close();
  socket->close_transport();
  io.restart();
  io.run_for(1s);
  EXPECT_EQ(writer.wait_for(0s), std::future_status::ready);
}

TEST(ControllerConnection, FirstPingComesOneKeepalivePeriodAfterStart) {
  ConnectionHarness h;
  h.start({.connect_timeout = 5s, .keepalive = 1s});
  ASSERT_TRUE(h.controller.wait_until([](const auto& frames) {
    for (const auto& f : frames)
      if (f.kind == ReceivedFrame::Kind::Ping) return true;
    return false;
  }));
  const auto frames = h.controller.frames();
  const auto ping =
      std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.kind == ReceivedFrame::Kind::Ping; });
  // The writer's first frame (the queued registration) marks its start.
  const auto first_text =
      std::find_if(frames.begin(), frames.end(), [](const auto& f) { return f.kind == ReceivedFrame::Kind::Text; });
  ASSERT_NE(first_text, frames.end());
  EXPECT_LT(first_text - frames.begin(), ping - frames.begin());
  // Not at once, and not a period late (the first text may itself have left
  // late on a loaded machine, hence the margin below the period).
  const auto after = ping->at - first_text->at;
  EXPECT_GE(after, 500ms);
  EXPECT_LT(after, 10s);
  EXPECT_TRUE(ping->text.empty());
  h.controller.send_close(1000);
  (void)end_of(h.wait());
}

TEST(ControllerConnection, PongsAloneKeepTheLinkAlive) {
  ConnectionHarness h;
  // Periods long enough that a loaded machine never stalls the fake's Pong
  // for three of them.
  h.start({.connect_timeout = 5s, .keepalive = 1s});
  ASSERT_TRUE(h.controller.wait_for_texts(2));
  // Past three periods; the fake answers every ping with a Pong.
  EXPECT_FALSE(h.wait(4s)) << "ended although the controller answered every ping";
  h.controller.send_close(1000);
  (void)end_of(h.wait());
}

TEST(ControllerConnection, SilenceForThreeKeepalivesEndsTheLink) {
  LogCapture logs;
  ConnectionHarness h;
  h.controller.set_read_limit(2);  // then deaf: pings go unanswered
  const auto started = std::chrono::steady_clock::now();
  h.start({.connect_timeout = 5s, .keepalive = 100ms});
  const auto result = h.wait(30s);
  EXPECT_TRUE(std::holds_alternative<connection_end::Ended>(end_of(result)));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(logs.count("controller WebSocket silent for three keepalives; reconnecting"), 1u) << logs.all();
}

TEST(ControllerConnection, ATextFrameEveryPeriodKeepsTheLinkAlive) {
  ConnectionHarness h;
  h.controller.set_read_limit(2);  // no Pongs: only our frames count
  h.start({.connect_timeout = 5s, .keepalive = 1s});
  ASSERT_TRUE(h.controller.wait_for_texts(2));
  // Four seconds of texts half a period apart: past three periods, with room
  // for a loaded machine to delay one.
  for (int i = 0; i < 8; ++i) {
    h.controller.send_text(R"({"type":"controller:hello","payload":{},"timestamp":0})");
    EXPECT_FALSE(h.wait(500ms));
  }
  h.controller.drop_connection();
  (void)end_of(h.wait());
}

// One frame may carry at most 16 MiB, a message 64 MiB: the same 17 MiB
// text is taken in pieces and refused in one frame.
TEST(ControllerConnection, AFrameOverSixteenMebibytesIsRefused) {
  for (const bool fragmented : {true, false}) {
    SCOPED_TRACE(fragmented ? "fragmented" : "one frame");
    ConnectionHarness h(FakeControllerOptions{.fragment_messages = fragmented});
    h.start(kSlow);
    ASSERT_TRUE(h.controller.wait_for_texts(2));
    h.controller.send_text(R"({"type":"controller:hello","payload":{"pad":")" + std::string(17u << 20, 'p') +
                           R"("},"timestamp":0})");
    h.controller.send_text(R"({"type":"cmd:host_status","requestId":"after","payload":{},"timestamp":0})");
    const auto answered = [](const std::vector<ReceivedFrame>& frames) {
      for (const auto& f : frames) {
        const auto j = f.json();
        if (j.is_object() && j.value("type", "") == "worker:command_response" &&
            j["payload"].value("requestId", "") == "after")
          return true;
      }
      return false;
    };
    if (fragmented) {
      // 17 MiB through TLS under ASan on a loaded machine takes a while.
      EXPECT_TRUE(h.controller.wait_until(answered, 120s));
      h.controller.send_close(1000);
    }
    EXPECT_TRUE(std::holds_alternative<connection_end::Ended>(end_of(h.wait(120s))));
    if (!fragmented) {
      EXPECT_FALSE(answered(h.controller.frames()));
    }
  }
}

// A name that does not resolve is an I/O error of its own, not an operating
// system error read from the resolver's code (host-not-found is 1: EPERM).
TEST(ControllerConnection, AnUnknownHostIsALookupFailure) {
  ConnectionHarness h;
  h.start({.connect_timeout = 5s, .keepalive = 10s}, "wss://no-such-host.invalid:8443/ws/worker");
  const auto result = h.wait(5s);
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind(), WorkerError::Kind::Io);
  const auto text = result->error().display();
  EXPECT_TRUE(text.starts_with("io: failed to lookup address information: ")) << text;
  EXPECT_EQ(text.find("ermission"), std::string::npos) << text;
  EXPECT_EQ(text.find("os error"), std::string::npos) << text;
}

// The name indication is a DNS name or nothing: an address literal sends
// none, a malformed host is replaced by "localhost".
TEST(ControllerConnection, ServerNameIndicationTable) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"ctl.lab.internal", "ctl.lab.internal"},
      {"CTL-1.example.", "CTL-1.example."},
      {"_srv.example", "_srv.example"},
      {"127.0.0.1", std::nullopt},
      {"::1", std::nullopt},
      {"bad host", "localhost"},
      {"-lead.example", "localhost"},
      {"trail-.example", "localhost"},
      {"a..b", "localhost"},
      {std::string(64, 'a') + ".example", "localhost"},
      {"1.2.3.999", "localhost"},
      {"ctl\xc3\xa9.example", "localhost"},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(tls_server_name(host), want) << host;
}

TEST(ControllerConnection, AListenerThatNeverSpeaksTlsTimesOut) {
  ConnectionHarness h;
  testing::SilentListener silent;
  const auto started = std::chrono::steady_clock::now();
  h.start({.connect_timeout = 1s, .keepalive = 10s}, "wss://127.0.0.1:" + std::to_string(silent.port()) + "/ws/worker");
  const auto result = h.wait(30s);
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind(), WorkerError::Kind::Io);
  EXPECT_EQ(result->error().display(), "io: controller connection timed out");
  EXPECT_EQ(result->error().io_error().code(), std::make_error_code(std::errc::timed_out));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 8s);  // the connect limit, not the keepalive's
  EXPECT_EQ(silent.accepted(), 1);
}

TEST(ControllerConnection, DefaultsAreTenSecondsEach) {
  ConnectionTimings t;
  EXPECT_EQ(t.connect_timeout, 10s);
  EXPECT_EQ(t.keepalive, 10s);
  EXPECT_EQ(t.terminal_wait, 2000ms);
}

TEST(ControllerConnection, RefusedUpgradeIsAWebSocketError) {
  ConnectionHarness h;
  h.controller.on_http("GET", "/ws/worker", [](const auto&) { return testing::HttpReply{401, "no"}; });
  h.start(kSlow);
  const auto result = h.wait(30s);
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind(), WorkerError::Kind::WebSocket) << result->error().display();
  EXPECT_NE(result->error().display().find("401"), std::string::npos) << result->error().display();
}

TEST(ControllerConnection, AControllerOutsideThePinIsRefusedByTls) {
  ConnectionHarness h;
  testing::TestPki other;
  h.identity.ca_pem = other.ca_pem();  // pinned to a CA the controller does not use
  h.start(kSlow);
  const auto result = h.wait(30s);
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().kind(), WorkerError::Kind::Tls);
  EXPECT_NE(result->error().display().find("SPKI pin not found in server chain"), std::string::npos)
      << result->error().display();
  EXPECT_EQ(h.controller.sessions(), 0);
}

struct BadIdentity {
  std::string name;
  bool break_ca;
  std::string expected;
};

void PrintTo(const BadIdentity& c, std::ostream* os) { *os << c.name; }

class BrokenIdentity : public ::testing::TestWithParam<BadIdentity> {};

TEST_P(BrokenIdentity, FailsBeforeAnyNetworkAccess) {
  ConnectionHarness h;
  if (GetParam().break_ca)
    h.identity.ca_pem = "no certificate here";
  else
    h.identity.key_pem = "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n";
  h.start(kSlow);
  const auto result = h.wait(30s);
  ASSERT_TRUE(result);
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().display(), GetParam().expected);
  EXPECT_TRUE(h.controller.http_requests().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, BrokenIdentity,
                         ::testing::Values(BadIdentity{"ca", true, "identity store: persisted CA has no SPKI"},
                                           BadIdentity{"key", false, "identity store: persisted key not PKCS#8"}),
                         [](const auto& info) { return info.param.name; });

// A module whose start asks for a reconnect at once, twice.
class ReconnectAtStart : public Module {
 public:
  std::string_view name() const override { return "reconnect_at_start"; }
  std::span<const std::string_view> commands() const override { return {}; }
  boost::asio::awaitable<ModuleResult> handle(std::string, Json, std::shared_ptr<const ModuleContext>) override {
    co_return Json::object();
  }
  std::vector<TaskHandle> start(std::shared_ptr<const ModuleContext> ctx) override {
    ctx->reconnect->notify();
    ctx->reconnect->notify();
    return {};
  }
  ModuleStatus status(const ModuleContext&) const override { return {name(), true, "test"}; }
};

TEST(ControllerConnection, AReconnectRequestDuringSetUpEndsTheFirstPass) {
  ConnectionHarness h;
  h.registry_factory = [](DockerModuleState) {
    return std::make_shared<const ModuleRegistry>(
        std::vector<std::shared_ptr<Module>>{std::make_shared<ReconnectAtStart>()});
  };
  h.start(kSlow);
  EXPECT_TRUE(std::holds_alternative<connection_end::Ended>(end_of(h.wait(30s))));
}

// A module that notes, when the connection tears it down, whether the
// controller's pressure mark still stands.
class PressureWitness : public Module {
 public:
  std::string_view name() const override { return "pressure_witness"; }
  std::span<const std::string_view> commands() const override { return {}; }
  boost::asio::awaitable<ModuleResult> handle(std::string, Json, std::shared_ptr<const ModuleContext>) override {
    co_return Json::object();
  }
  boost::asio::awaitable<void> on_disconnect() override {
    pushed_at_disconnect->store(gate->pressure().pressure_pushed.load());
    co_return;
  }
  ModuleStatus status(const ModuleContext&) const override { return {name(), true, "test"}; }
  std::shared_ptr<std::atomic<bool>> pushed_at_disconnect = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<engine::InferenceTrafficGate> gate;
};

TEST(ControllerConnection, TheEndClearsOnlyThePressureMarkAfterTheModules) {
  auto witness = std::make_shared<PressureWitness>();
  ConnectionHarness h;
  witness->gate = h.state->shared_part<engine::InferenceTrafficGate>();
  h.registry_factory = [witness](DockerModuleState) {
    return std::make_shared<const ModuleRegistry>(std::vector<std::shared_ptr<Module>>{witness});
  };
  h.start(kSlow);
  ASSERT_TRUE(h.controller.wait_for_texts(2));
  witness->gate->apply_inference_pressure(true, "throttled", 5000000);
  h.controller.drop_connection();
  EXPECT_TRUE(std::holds_alternative<connection_end::Ended>(end_of(h.wait())));
  const auto& pressure = witness->gate->pressure();
  EXPECT_TRUE(witness->pushed_at_disconnect->load());
  EXPECT_FALSE(pressure.pressure_pushed.load());
  EXPECT_TRUE(pressure.pressure_active.load());
  EXPECT_EQ(pressure.floor_bytes_per_second.load(), 5000000u);
}

// A module whose started task is in a blocking job that does not return (a
// driver call that hangs) until the test lets it; then it reads what the
// module owns, which must still be there.
class HungDriverCall : public Module {
 public:
  std::string_view name() const override { return "hung_driver_call"; }
  std::span<const std::string_view> commands() const override { return {}; }
  boost::asio::awaitable<ModuleResult> handle(std::string, Json, std::shared_ptr<const ModuleContext>) override {
    co_return Json::object();
  }
  std::vector<TaskHandle> start(std::shared_ptr<const ModuleContext> ctx) override {
    return {TaskHandle::spawn(ctx->executor, poll(), "hung_driver_call")};
  }
  ModuleStatus status(const ModuleContext&) const override { return {name(), true, "test"}; }

  std::promise<void> in_job;
  std::shared_future<void> job_may_return;
  std::promise<int> after_job;

 private:
  boost::asio::awaitable<void> poll() {
    auto job = [this] {
      in_job.set_value();
      job_may_return.wait();
      return readings.size();
    };
    auto call = spawn_blocking(std::move(job));
    const auto read = co_await std::move(call);
    after_job.set_value(static_cast<int>(read + readings.size()));
  }
  std::vector<int> readings = std::vector<int>(3, 1);
};

TEST(ControllerConnection, ATaskHeldInABlockingJobKeepsNoConnectionFromEndingAndKeepsWhatItUses) {
  std::promise<void> let_return;
  auto hung = std::make_shared<HungDriverCall>();
  hung->job_may_return = let_return.get_future().share();
  auto job_started = hung->in_job.get_future();
  auto task_went_on = hung->after_job.get_future();
  ConnectionHarness h;
  // Declared after the harness: the job returns before the harness's loop goes.
  struct LetReturn {
    std::promise<void>& promise;
    bool done = false;
    void now() {
      if (!std::exchange(done, true)) promise.set_value();
    }
    ~LetReturn() { now(); }
  } release{let_return};
  h.registry_factory = [hung](DockerModuleState) {
    return std::make_shared<const ModuleRegistry>(std::vector<std::shared_ptr<Module>>{hung});
  };
  ConnectionTimings timings = kSlow;
  timings.start_task_wait = 200ms;
  h.start(timings);
  ASSERT_TRUE(h.controller.wait_for_texts(2));
  ASSERT_EQ(job_started.wait_for(30s), std::future_status::ready);
  h.controller.drop_connection();
  // The connection ends though its task is still in the job.
  EXPECT_TRUE(std::holds_alternative<connection_end::Ended>(end_of(h.wait(30s))));
  // The module is the task's still (nothing else holds it now): the task
  // ends its step over what the module owns once the job returns.
  std::weak_ptr<HungDriverCall> module = hung;
  hung.reset();
  h.registry_factory = nullptr;
  EXPECT_FALSE(module.expired()) << "the ended connection dropped what its unfinished task uses";
  release.now();
  ASSERT_EQ(task_went_on.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(task_went_on.get(), 6);
}

}  // namespace
}  // namespace tlvn::link
