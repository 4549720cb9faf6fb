// The model_transfer module: the listener status reply, and the probe of
// another node's listener against scripted TCP peers, its budget on the
// time seam.
#include "modules/model_transfer/model_transfer_module.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "fake_clock/fake_clock.hpp"
#include "fake_gpu_backend/recording_gpu_backend.hpp"
#include "link/commands/module_context.hpp"
#include "link/session/outbound_channel.hpp"
#include "support/test_support.hpp"
#include "transfer/serve/model_transfer_status.hpp"

namespace tlvn::modules {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using link::Json;

// Answers each connection's request head with `reply` and closes; with
// `silent`, reads the request and never answers.
class ScriptedPeer {
 public:
  ScriptedPeer(std::string reply, bool silent = false, const std::string& address = "127.0.0.1")
      : acceptor_(io_, {asio::ip::make_address(address), 0}), reply_(std::move(reply)), silent_(silent) {
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ScriptedPeer() {
    io_.stop();
    thread_.join();
  }
  [[nodiscard]] std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  [[nodiscard]] std::string request() const {
    std::lock_guard lock(mu_);
    return request_;
  }

 private:
  struct Conn {
    explicit Conn(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    std::string in;
  };
  void accept() {
    auto conn = std::make_shared<Conn>(io_);
    acceptor_.async_accept(conn->socket, [this, conn](boost::system::error_code ec) {
      if (ec) return;
      asio::async_read_until(conn->socket, asio::dynamic_buffer(conn->in), "\r\n\r\n",
                             [this, conn](boost::system::error_code rec, std::size_t) {
                               {
                                 std::lock_guard lock(mu_);
                                 request_ = conn->in;
                               }
                               if (rec || silent_) {
                                 held_.push_back(conn);
                                 return;
                               }
                               asio::async_write(conn->socket, asio::buffer(reply_),
                                                 [conn](boost::system::error_code, std::size_t) {
                                                   boost::system::error_code ignored;
                                                   conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
                                                   conn->socket.close(ignored);
                                                 });
                             });
      accept();
    });
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::string reply_;
  bool silent_;
  std::vector<std::shared_ptr<Conn>> held_;
  mutable std::mutex mu_;
  std::string request_;
  std::thread thread_;
};

link::ModuleResult run_transfer_command(const std::string& kind, Json payload, ClockPtr clock = nullptr) {
  asio::io_context io;
  auto gpu = std::make_shared<testing::RecordingGpuBackend>();
  auto [sender, receiver] = link::make_outbound_channel(io.get_executor());
  auto ctx = link::make_module_context(io.get_executor(), "node-1", WorkerSettings{}, gpu, sender);
  if (clock) std::const_pointer_cast<link::ModuleContext>(ctx)->clock = std::move(clock);
  ModelTransferModule module;
  auto fut = asio::co_spawn(io, module.handle(kind, std::move(payload), ctx), asio::use_future);
  io.run();
  return fut.get();
}

Json probe(const std::string& host, std::uint16_t port, std::uint64_t timeout_ms = 10'000,
           ClockPtr clock = nullptr) {
  auto r = run_transfer_command("cmd:probe_model_transfer",
                                Json{{"host", host}, {"port", port}, {"timeoutMs", timeout_ms}}, std::move(clock));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().display());
  return r ? *r : Json();
}

TEST(ModelTransferModule, StatusReplyHasItsMembersInOrder) {
  ::setenv("TLVN_MODEL_TRANSFER_PORT", "8555", 1);
  transfer::set_model_transfer_listener_status("bind_failed", 8555, std::nullopt, "bind 0.0.0.0:8555: in use");
  const auto reply = run_transfer_command("cmd:model_transfer_status", Json());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->dump(),
            R"({"state":"bind_failed","configuredPort":8555,"boundPort":null,"detail":"bind 0.0.0.0:8555: in use",)"
            R"("activeConnections":0,"rejectedConnections":0,"maxConnections":64})");
  transfer::set_model_transfer_listener_status("ready", 8555, 8555, std::nullopt);
  const auto ready = run_transfer_command("cmd:model_transfer_status", Json::array());
  EXPECT_EQ((*ready)["boundPort"], 8555);
  EXPECT_EQ((*ready)["detail"], nullptr);
}

TEST(ModelTransferModule, BadPayloadsFailTheCommand) {
  const std::vector<Json> payloads{
      Json{{"host", "a"}, {"port", 1}, {"timeoutMs", 1}, {"extra", 1}},
      Json{{"host", "a"}, {"port", 1}},
      Json{{"host", "a"}, {"port", 70000}, {"timeoutMs", 1}},
      Json{{"host", 5}, {"port", 1}, {"timeoutMs", 1}},
      Json("x"),
  };
  for (const auto& p : payloads) {
    const auto r = run_transfer_command("cmd:probe_model_transfer", p);
    ASSERT_FALSE(r.has_value()) << p.dump();
    EXPECT_TRUE(r.error().display().starts_with("bad payload: ")) << r.error().display();
  }
}

TEST(ModelTransferModule, HostsThatAreNoBareAddressAreRefusedWithoutNetworkActivity) {
  for (const std::string& host :
       {std::string("http://10.0.0.1"), std::string("10.0.0.1/x"), std::string("a b"), std::string(""),
        std::string("   "), std::string(254, 'a'), std::string("a?b"), std::string("a#b"),
        std::string("a\xc2\xa0"
                    "b")}) {
    const auto r = probe(host, 1);
    EXPECT_EQ(r["code"], "invalid_address") << host;
    EXPECT_EQ(r["detail"], "host must be a bare IP address or DNS name");
    EXPECT_EQ(r["httpStatus"], nullptr);
  }
  EXPECT_NE(probe(std::string(253, 'a'), 1)["code"], "invalid_address");
}

TEST(ModelTransferModule, EveryPeerAnswerIsAnOutcome) {
  ScriptedPeer ok("HTTP/1.1 204 No Content\r\n\r\n");
  const auto target = "127.0.0.1:" + std::to_string(ok.port());
  const auto available = probe(" 127.0.0.1 ", ok.port());
  EXPECT_EQ(available["code"], "available");
  EXPECT_EQ(available["detail"], target + " returned the model-transfer probe response");
  EXPECT_EQ(available["httpStatus"], 204);
  EXPECT_EQ(ok.request(),
            "GET /__tlvn_model_transfer_probe__ HTTP/1.1\r\nHost: " + target + "\r\nConnection: close\r\n\r\n");
  std::vector<std::string> keys;
  for (const auto& [k, v] : available.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"code", "detail", "latencyMs", "httpStatus"}));

  ScriptedPeer missing("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
  const auto not_found = probe("127.0.0.1", missing.port());
  EXPECT_EQ(not_found["code"], "unexpected_http");
  EXPECT_EQ(not_found["httpStatus"], 404);
  EXPECT_EQ(not_found["detail"], "127.0.0.1:" + std::to_string(missing.port()) + " returned 404 instead of HTTP 204");

  ScriptedPeer mute("");
  const auto nothing = probe("127.0.0.1", mute.port());
  EXPECT_EQ(nothing["code"], "unexpected_http");
  EXPECT_EQ(nothing["httpStatus"], nullptr);
  EXPECT_EQ(nothing["detail"],
            "127.0.0.1:" + std::to_string(mute.port()) + " returned an invalid HTTP response instead of HTTP 204");

  std::string long_head = "HTTP/1.1 204 No Content\r\n";
  while (long_head.size() < 5000) long_head += "X-Filler: 0123456789012345678901234567890123456789\r\n";
  ScriptedPeer chatty(long_head);
  const auto big = probe("127.0.0.1", chatty.port());
  EXPECT_EQ(big["code"], "unexpected_http");
  EXPECT_EQ(big["detail"],
            "HTTP response header from 127.0.0.1:" + std::to_string(chatty.port()) + " exceeds 4096 bytes");
  EXPECT_EQ(big["httpStatus"], nullptr);

  std::uint16_t closed = 0;
  {
    asio::io_context io;
    tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    closed = a.local_endpoint().port();
  }
  const auto refused = probe("127.0.0.1", closed);
  EXPECT_EQ(refused["code"], "connection_refused");
  EXPECT_EQ(refused["detail"], "cannot connect to 127.0.0.1:" + std::to_string(closed) + ": Connection refused");
}

TEST(ModelTransferModule, IPv6WithOrWithoutBracketsProbesTheSameTarget) {
  ScriptedPeer v6("HTTP/1.1 204 No Content\r\n\r\n", false, "::1");
  for (const std::string& host : std::vector<std::string>{"[::1]", "::1"}) {
    const auto r = probe(host, v6.port());
    EXPECT_EQ(r["code"], "available") << r.dump();
    EXPECT_EQ(r["detail"], "[::1]:" + std::to_string(v6.port()) + " returned the model-transfer probe response");
  }
  EXPECT_EQ(v6.request().substr(0, v6.request().find("\r\nConnection")),
            "GET /__tlvn_model_transfer_probe__ HTTP/1.1\r\nHost: [::1]:" + std::to_string(v6.port()));
}

TEST(ModelTransferModule, TheBudgetIsClampedAndSpentOnTheTimeSeam) {
  ScriptedPeer silent("", true);
  const auto target = "127.0.0.1:" + std::to_string(silent.port());
  for (const auto& [asked, clamped] :
       std::vector<std::pair<std::uint64_t, std::uint64_t>>{{5, 100}, {60'000, 10'000}, {2'500, 2'500}}) {
    auto clock = std::make_shared<testing::FakeClock>(1'700'000'000'000);
    const auto r = probe("127.0.0.1", silent.port(), asked, clock);
    EXPECT_EQ(r["code"], "timeout");
    EXPECT_EQ(r["detail"], target + " did not answer within " + std::to_string(clamped) + " ms");
    EXPECT_EQ(r["latencyMs"], clamped);
    EXPECT_EQ(r["httpStatus"], nullptr);
  }
}

}  // namespace
}  // namespace tlvn::modules
