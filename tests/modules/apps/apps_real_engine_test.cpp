// The apps module against a real dockerd of the test's own, reached through
// the version proxy that records every request the node sent.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <thread>

#include "apps_frames.hpp"
#include "docker_engine/real_docker_engine.hpp"

namespace tlvn::modules {
namespace {

using link::Json;
using testing::AppsFrames;
namespace asio = boost::asio;
using asio::ip::tcp;

std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("0.0.0.0"), 0));
  return acceptor.local_endpoint().port();
}

bool answers_on_loopback(std::uint16_t port) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(AppsOnRealEngine, LaunchNetworkRemovalPreflightAndPull) {
  testing::TempDir dir;
  auto started = testing::RealDockerEngine::start(dir.path());
  if (!started) GTEST_SKIP() << started.error();
  auto& engine = **started;
  auto imported = engine.import_busybox_image();
  ASSERT_TRUE(imported.has_value()) << imported.error();
  AppsFrames c(engine.proxy_socket());
  auto& proxy = engine.proxy();

  // Preflight: the daemon answers; its "bridge" network is off (--bridge=none).
  const auto checks = c.send("cmd:app_preflight", Json{{"dataSubdir", "apps/web"},
                                                       {"hostPort", 0},
                                                       {"minFreeBytes", 0},
                                                       {"minMemoryBytes", 0},
                                                       {"proxyBaseUrl", "http://host.docker.internal:9000"}});
  ASSERT_TRUE(checks.value("success", false)) << checks.dump();
  EXPECT_EQ(checks["data"]["checks"][0]["verdict"], "pass");
  EXPECT_EQ(checks["data"]["checks"][4].dump(),
            R"({"id":"proxy","verdict":"unknown","detail":"the address host.docker.internal resolves to on this )"
            R"(node is unknown","fix":""})");

  // A missing network is created with its body and joined; the port is
  // published on 0.0.0.0 and answers on loopback.
  const auto port = free_port();
  Json p{{"name", "tlvn-app-web"},
         {"image", "tlvn-busybox:test"},
         {"hostPort", port},
         {"containerPort", 8080},
         {"network", "tlvn-app-net"},
         {"networkAlias", "web"},
         {"dataSubdir", "apps/web"},
         {"containerDataPath", "/data"},
         {"env", Json{{"Z", "last"}, {"A", "first"}}},
         {"extraHosts", Json::array({"db:127.0.0.1"})},
         {"restartPolicy", "unless-stopped"},
         {"command", Json::array({"httpd", "-f", "-p", "8080", "-h", "/data"})}};
  const auto launched = c.send("cmd:app_launch", p);
  ASSERT_TRUE(launched.value("success", false)) << launched.dump();
  const std::string id = launched["data"]["containerId"];
  EXPECT_EQ(id.size(), 64u);
  const std::string data_dir = std::filesystem::canonical(c.data_root / "apps/web").string();
  ASSERT_EQ(proxy.requests_for("/networks/create").size(), 1u);
  EXPECT_EQ(proxy.requests_for("/networks/create")[0].body,
            R"({"Name":"tlvn-app-net","CheckDuplicate":false,"Driver":"","Internal":false,"Attachable":false,)"
            R"("Ingress":false,"IPAM":{},"EnableIPv6":false,"Options":{},"Labels":{}})");
  ASSERT_EQ(proxy.requests_for("/containers/create").size(), 1u);
  EXPECT_EQ(proxy.requests_for("/containers/create")[0].body,
            R"({"ExposedPorts":{"8080/tcp":{}},"Env":["A=first","Z=last"],"Cmd":["httpd","-f","-p","8080","-h",)"
            R"("/data"],"Image":"tlvn-busybox:test","HostConfig":{"Binds":[")" +
                data_dir +
                R"(:/data"],"LogConfig":{"Type":"json-file","Config":{"max-size":"10m","max-file":"3"}},)"
                R"("NetworkMode":"tlvn-app-net","PortBindings":{"8080/tcp":[{"HostIp":"0.0.0.0","HostPort":")" +
                std::to_string(port) +
                R"("}]},"RestartPolicy":{"Name":"unless-stopped"},"ExtraHosts":["db:127.0.0.1"]},)"
                R"("NetworkingConfig":{"EndpointsConfig":{"tlvn-app-net":{"Aliases":["web"]}}}})");
  EXPECT_TRUE(answers_on_loopback(port));
  const auto aliases = engine.docker({"inspect", "-f", "{{json .NetworkSettings.Networks}}", "tlvn-app-web"});
  EXPECT_NE(aliases.out.find(R"("Aliases":["web")"), std::string::npos) << aliases.out;

  // The same name again fails at creation and leaves the running one alone.
  EXPECT_TRUE(c.outcome("cmd:app_launch", p).starts_with("create_container: Docker responded with status code 409"));
  // Another app on the taken host port: the port text, and the new container is gone.
  p["name"] = "tlvn-app-second";
  p["dataSubdir"] = "apps/second";
  EXPECT_EQ(c.outcome("cmd:app_launch", p), "host port " + std::to_string(port) + " is already in use");
  EXPECT_NE(engine.docker({"inspect", "tlvn-app-second"}).exit_code, 0);
  EXPECT_EQ(proxy.requests_for("/networks/create").size(), 1u);  // the network existed this time

  // Network removal: in use and missing both answer removed false.
  EXPECT_EQ(c.outcome("cmd:app_network_remove", Json{{"network", "tlvn-app-net"}}), R"(ok: {"removed":false})");
  EXPECT_EQ(c.outcome("cmd:app_network_remove", Json{{"network", "tlvn-app-none"}}), R"(ok: {"removed":false})");
  ASSERT_EQ(engine.docker({"rm", "-f", "tlvn-app-web"}).exit_code, 0);
  EXPECT_EQ(c.outcome("cmd:app_network_remove", Json{{"network", "tlvn-app-net"}}), R"(ok: {"removed":true})");

  // A registry that does not answer: the daemon's refusal after "pull ".
  const auto pulled = c.outcome("cmd:app_pull", Json{{"image", "localhost:1/nothing:v1"}});
  EXPECT_TRUE(pulled.starts_with("pull localhost:1/nothing:v1: ")) << pulled;
  EXPECT_NE(pulled.find("connection refused"), std::string::npos) << pulled;
}

}  // namespace
}  // namespace tlvn::modules
