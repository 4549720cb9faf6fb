// An engine image pulled from a peer's LAN registry by the built worker: the
// real engine (in the worker's mount namespace, whose /etc/docker is a
// tmpfs, so the certs.d the worker writes is what the engine reads) pulls
// from Debian's docker-registry over TLS with the node's client certificate,
// after one grant refresh through the fake controller. The peer is named by
// a host name that resolves to ::1 in the node alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>

#include "docker_engine/real_docker_engine.hpp"
#include "enrolled_worker/enrolled_worker.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "lan_registry/lan_registry.hpp"

namespace tlvn {
namespace {

namespace fs = std::filesystem;
using OJson = nlohmann::ordered_json;
using namespace std::chrono_literals;

std::string lan_hex_repository(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string without_trailing_space(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

TEST(LanRegistryE2e, ImageComesFromThePeersRegistryUnderItsHexNameAfterOneGrantRefresh) {
  testing::EnrolledWorker worker;
  testing::TempDir scratch;
  auto& node = worker.node();
  ASSERT_EQ(node.run({"mount", "-t", "tmpfs", "tmpfs", "/etc/docker"}).exit_code, 0);
  ASSERT_EQ(node.run({"mkdir", "-p", "/etc/docker/certs.d"}).exit_code, 0);
  const fs::path hosts = scratch.path() / "hosts";
  testing::write_file(hosts, "127.0.0.1 localhost\n::1 localhost " + std::string(testing::LanRegistry::kHostName) + "\n");
  ASSERT_EQ(node.run({"mount", "--bind", hosts.string(), "/etc/hosts"}).exit_code, 0);
  const fs::path node_proc = node.host_path("/etc").parent_path().parent_path();
  fs::create_directories(scratch.path() / "engine");
  auto engine = testing::RealDockerEngine::start(
      scratch.path() / "engine", {}, {"/usr/bin/nsenter", "--mount=" + (node_proc / "ns" / "mnt").string(), "--"});
  if (!engine) GTEST_SKIP() << engine.error();
  auto& docker = **engine;
  ASSERT_TRUE(docker.import_busybox_image());
  auto registry = testing::LanRegistry::start(scratch.path() / "registry", worker.pki().ca_pem(),
                                              worker.pki().ca_key_pem(), "grant-fresh");
  ASSERT_TRUE(registry) << registry.error();

  // The peer's registry holds the image under "tlvn/" + the hexadecimal
  // repository; pushed with a client certificate of the test's own.
  const std::string lan_name = (*registry)->authority() + "/tlvn/" + lan_hex_repository("docker.io/library/tlvn-lan");
  const fs::path certs = node.host_path("/etc/docker/certs.d/" + (*registry)->authority());
  const auto pusher = worker.pki().issue_client("pusher");
  testing::write_file(certs / "ca.crt", worker.pki().ca_pem());
  testing::write_file(certs / "client.cert", pusher.cert_pem);
  testing::write_file(certs / "client.key", pusher.key_pem);
  for (const std::vector<std::string>& step :
       {std::vector<std::string>{"tag", std::string(testing::RealDockerEngine::kBusyboxImage), lan_name + ":1"},
        std::vector<std::string>{"login", "-u", "registry", "-p", "grant-fresh", (*registry)->authority()},
        std::vector<std::string>{"push", lan_name + ":1"}, std::vector<std::string>{"rmi", lan_name + ":1"},
        std::vector<std::string>{"logout", (*registry)->authority()}}) {
    const auto r = docker.docker(step);
    ASSERT_EQ(r.exit_code, 0) << step[0] << ": " << r.err << r.out << "\n" << (*registry)->log();
  }
  fs::remove_all(certs);

  // The fake controller renews the stale grant.
  std::atomic<int> refreshes{0};
  OJson refresh_request;
  worker.controller().on_text([&](testing::FakeController& c, const std::string& text) {
    const auto j = OJson::parse(text, nullptr, false);
    if (!j.is_object() || j.value("type", "") != "worker:transfer_grant_refresh_request") return;
    refresh_request = j["payload"];
    ++refreshes;
    c.send_json({{"type", "cmd:transfer_grant_refresh_response"},
                 {"payload", {{"requestId", j["payload"]["requestId"]}, {"grant", "grant-fresh"}}},
                 {"timestamp", 0}});
  });
  const fs::path primary = worker.dir() / "primary";
  testing::HubFixture(primary).add_repo("org/model", testing::kRevisionA, {{"config.json", "{}"}});
  const fs::path runtime = scratch.path() / "runtime";
  ASSERT_TRUE(worker.start({"TLVN_CACHE_HOST_PATH=" + primary.string(), "TLVN_RUNTIME_DIR=" + runtime.string(),
                            "DOCKER_HOST=unix://" + docker.proxy_socket()}))
      << worker.log();

  const OJson payload = {
      {"model", {{"hfRepo", "org/model"}, {"source", "hf"}, {"downloadable", true}}},
      {"engine",
       {{"dockerImage", "tlvn-lan:1"},
        {"source",
         {{"host", std::string(testing::LanRegistry::kHostName)}, {"port", (*registry)->port()}, {"grant", "grant-stale"}, {"servingNodeId", "node-2"}}}}},
      {"targetStorage", "primary"},
      {"operationId", "op-lan"}};
  const auto reply = worker.command("cmd:stage_resources", payload, 180s);
  ASSERT_EQ(reply.value("success", false), true) << reply.dump() << "\n" << worker.log() << (*registry)->log();

  EXPECT_EQ(refreshes.load(), 1);
  EXPECT_EQ(refresh_request.value("kind", ""), "registry");
  EXPECT_EQ(refresh_request.value("sourceNodeId", ""), "node-2");
  // Present under the canonical name only; the LAN name is gone.
  const auto id = docker.docker({"image", "inspect", "--format", "{{.Id}}", "tlvn-lan:1"});
  ASSERT_EQ(id.exit_code, 0) << id.err;
  const auto names = docker.docker({"images", "--format", "{{.Repository}}:{{.Tag}}"});
  EXPECT_EQ(names.out.find("tlvn/"), std::string::npos) << names.out;
  // The alias remembers the pulled image by id.
  const std::string alias_name = [] {
    const auto r = testing::run_process({"sh", "-c", "printf %s tlvn-lan:1 | sha256sum"});
    return r.out.substr(0, 64);
  }();
  const auto alias = OJson::parse(testing::read_text(runtime / "image-aliases" / (alias_name + ".json")));
  EXPECT_EQ(alias, (OJson{{"canonical", "tlvn-lan:1"}, {"image_id", without_trailing_space(id.out)}}));
  // The node's TLS files for the registry, the key readable by root alone.
  EXPECT_EQ(testing::read_text(certs / "ca.crt"), worker.pki().ca_pem());
  struct stat st {};
  ASSERT_EQ(::stat((certs / "client.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace
}  // namespace tlvn
