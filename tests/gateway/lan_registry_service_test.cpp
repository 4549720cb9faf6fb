// The LAN image registry through a running gateway, served from a real
// containerd: its checks in order, its routes as one curl table, a real pull
// by a second containerd with ctr, and a rotated data token.
#include <gtest/gtest.h>

#include <cstdlib>

#include "containerd/containerd_server.hpp"
#include "containerd/oci_image.hpp"
#include "fake_clock/manual_clock.hpp"
#include "gateway/registry_v2/lan_registry_switch.hpp"
#include "gateway_harness.hpp"
#include "link/session/inbound_handler.hpp"
#include "transfer_fixture/grant_maker.hpp"
#include "util/text.hpp"

namespace tlvn::gateway {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a gateway in front of a real containerd and checks what its registry routes answer to curl
// and to a second containerd. RegistryRig builds and imports the images, issues the client
// certificate and turns the registry on; each test then adds a grant as the Basic password and
// sends its requests. Requests may start only once containerd runs and the gateway is bound. The
// registry switch lives outside the rig, so the rig's destructor turns it off again. The last two
// tests look at how a blob body is sent: its pacing, and a client that reads slowly.
std::string lan_name(std::string_view repository) { return "tlvn/" + util::to_hex(repository); }

// The defaults, with worker-2 as the destination, give a grant the gateway accepts. A refusal case
// changes one argument and leaves the rest valid, so the answer can only come from that one.
std::string registry_grant(const std::string& dest, const std::string& kind = "registry",
                           std::uint64_t expires_at = 4'102'444'800'000, const std::string& key = "data-token-1") {
  testing::GrantFields fields;
  fields.source_node_id = "worker-1";
  fields.dest_node_id = dest;
  fields.kind = kind;
  fields.expires_at = expires_at;
  return testing::make_grant(testing::grant_payload(fields), key);
}

// Returns the whole header line, ready for curl's -H. The lower-case scheme case cuts it by
// position, so the length of the text before the base64 must stay 21 characters.
std::string basic(const std::string& user_password) {
  return "Authorization: Basic " + util::base64_encode(std::span(
                                       reinterpret_cast<const std::uint8_t*>(user_password.data()), user_password.size()));
}

// The gateway of worker-1 over containerd A, with images imported into it,
// and a client certificate for worker-2.
struct RegistryRig {
  // The gateway is built from the options before the body runs, so anything it should find at
  // construction must be set before the rig is made.
  explicit RegistryRig(DataGatewayOptions options = {}, std::optional<testing::OciImageOptions> large = std::nullopt)
      : gw(std::move(options)) {
    setup(large);
  }
  testing::GatewayHarness gw;
  testing::ContainerdServer containerd;
  testing::TempDir work;
  testing::OciImage tiny, plain, at_cap, over_cap;
  std::vector<std::string> cert_args;

  // Stays empty unless the constructor was given options for it.
  testing::OciImage large_image;

  void setup(const std::optional<testing::OciImageOptions>& large) {
    // Each image gets a directory of its own, so one build does not overwrite the files another
    // left for later comparison. EXPECT is used because gtest's ASSERT macros cannot stand in a
    // function that returns a value.
    auto image = [&](const std::string& dir, testing::OciImageOptions options) {
      fs::create_directories(work / dir);
      auto built = testing::build_oci_image(work / dir, options);
      EXPECT_TRUE(containerd.import_image(built.tarball)) << dir;
      return built;
    };
    tiny = image("tiny", {});
    testing::OciImageOptions o;
    o.name = "docker.io/local/plain:1";
    // The table still expects the OCI manifest content type for this image.
    o.manifest_media_type = false;
    plain = image("plain", o);
    // Resets the options, so the two large manifests do not inherit the missing media type from
    // the plain image.
    o = {};
    o.name = "docker.io/local/big:1";
    // 4 * 1024 * 1024 bytes, the largest manifest the table expects to be served; the next image
    // is one byte larger and must give 404.
    o.manifest_size = 4194304;
    at_cap = image("big", o);
    o.name = "docker.io/local/bigger:1";
    o.manifest_size = 4194305;
    over_cap = image("bigger", o);
    if (large) large_image = image("large", *large);
    ::setenv("TLVN_CONTAINERD_SOCKET", containerd.socket().c_str(), 1);
    cert_args = client_cert("worker-2");
    set_lan_registry_enabled(true);
  }
  // Also runs after a failed ASSERT has left the test early, so the next test does not start with
  // the registry on.
  ~RegistryRig() { set_lan_registry_enabled(false); }

  // The order of the result matters: curl takes it as it stands, and the pull test reads the
  // certificate path at index 1 and the key path at index 3. The files lie in the rig's work
  // directory and go with it.
  std::vector<std::string> client_cert(const std::string& worker) const {
    const auto ck = gw.pki().issue_client_with_uris(worker, {"tlvn://worker/" + worker + "?org=o"});
    const auto base = work / ("client-" + worker);
    testing::write_text(fs::path(base.string() + ".crt"), ck.cert_pem);
    testing::write_text(fs::path(base.string() + ".key"), ck.key_pem);
    return {"--cert", base.string() + ".crt", "--key", base.string() + ".key"};
  }
  // Works on a copy of the certificate arguments, so cases that need other credentials can still
  // start from the bare ones.
  [[nodiscard]] std::vector<std::string> args(const std::string& grant, std::vector<std::string> more = {}) const {
    auto out = cert_args;
    out.insert(out.end(), {"-H", basic("registry:" + grant)});
    out.insert(out.end(), more.begin(), more.end());
    return out;
  }
};

TEST(LanRegistryService, AnswersItsRoutesAndRefusalsAsATable) {
  RegistryRig rig;
  ASSERT_TRUE(rig.containerd.running()) << rig.containerd.log();
  ASSERT_TRUE(rig.gw.wait_bound());
  // The same grant goes with many requests below, so a request must not use it up.
  const auto grant = registry_grant("worker-2");
  const auto tiny = "/v2/" + lan_name("docker.io/local/tiny");
  const auto layer_bytes = testing::read_text(rig.tiny.layer_path);

  struct Case {
    std::string what;
    std::string path;
    std::vector<std::string> args;
    int status;
    std::string header;                // expected in the head when not empty
    std::optional<std::string> body;   // checked when given
  };
  // The POST case carries neither certificate nor grant and still expects 405, which pins the
  // method check before the credential checks. The digest of 63 digits is "sha256:" (7 characters)
  // plus 63, hence substr(0, 70). Split at its last /manifests/, the doubled path leaves a name
  // ending in "/manifests/x", which is not hexadecimal, so it gives 404.
  const std::vector<Case> cases{
      {"version check", "/v2/", rig.args(grant), 200, "docker-distribution-api-version: registry/2.0", ""},
      {"no credentials", "/v2/", rig.cert_args, 401, "www-authenticate: basic realm=\"tlvn\"", std::nullopt},
      {"POST before credentials", "/v2/", {"-X", "POST"}, 405, "", std::nullopt},
      {"another user", "/v2/", [&] {
         // Built by hand because args() would add a valid header for the user "registry".
         auto a = rig.cert_args;
         a.insert(a.end(), {"-H", basic("admin:" + grant)});
         return a;
       }(), 401, "", std::nullopt},
      {"empty password", "/v2/", [&] {
         auto a = rig.cert_args;
         a.insert(a.end(), {"-H", basic("registry:")});
         return a;
       }(), 401, "", std::nullopt},
      {"lower-case scheme", "/v2/", [&] {
         auto a = rig.cert_args;
         // "Authorization: Basic " is 21 characters, so the cut leaves only the base64 text, and
         // just the case of the scheme differs from a valid header.
         a.insert(a.end(), {"-H", "Authorization: basic " + basic("registry:" + grant).substr(21)});
         return a;
       }(), 401, "", std::nullopt},
      {"grant for another worker", "/v2/", rig.args(registry_grant("worker-3")), 401, "", std::nullopt},
      {"grant of kind models", "/v2/", rig.args(registry_grant("worker-2", "models")), 401, "", std::nullopt},
      {"expired grant", "/v2/", rig.args(registry_grant("worker-2", "registry", 1000)), 401, "", std::nullopt},
      {"no client certificate", "/v2/", {"-H", basic("registry:" + grant)}, 401, "", std::nullopt},
      {"manifest by tag", tiny + "/manifests/1", rig.args(grant), 200,
       "content-type: application/vnd.oci.image.manifest.v1+json", rig.tiny.manifest},
      {"manifest digest header", tiny + "/manifests/1", rig.args(grant), 200,
       "docker-content-digest: " + rig.tiny.manifest_digest, std::nullopt},
      {"HEAD of a manifest", tiny + "/manifests/1", rig.args(grant, {"-I"}), 200,
       "content-length: " + std::to_string(rig.tiny.manifest.size()), std::nullopt},
      {"manifest by digest", tiny + "/manifests/" + rig.tiny.manifest_digest, rig.args(grant), 200, "",
       rig.tiny.manifest},
      {"digest of 63 digits", tiny + "/manifests/" + rig.tiny.manifest_digest.substr(0, 70), rig.args(grant), 404, "",
       std::nullopt},
      {"unknown tag", tiny + "/manifests/2", rig.args(grant), 404, "", std::nullopt},
      {"default media type", "/v2/" + lan_name("docker.io/local/plain") + "/manifests/1", rig.args(grant), 200,
       "content-type: application/vnd.oci.image.manifest.v1+json", rig.plain.manifest},
      {"manifest of exactly 4 MiB", "/v2/" + lan_name("docker.io/local/big") + "/manifests/1", rig.args(grant), 200,
       "content-length: 4194304", std::nullopt},
      {"manifest one byte over", "/v2/" + lan_name("docker.io/local/bigger") + "/manifests/1", rig.args(grant), 404,
       "", std::nullopt},
      {"split at the last /manifests/", tiny + "/manifests/x/manifests/1", rig.args(grant), 404, "", std::nullopt},
      {"blob", tiny + "/blobs/" + rig.tiny.layer_digest, rig.args(grant), 200,
       "content-type: application/octet-stream", layer_bytes},
      {"HEAD of a blob", tiny + "/blobs/" + rig.tiny.layer_digest, rig.args(grant, {"-I"}), 200,
       "content-length: " + std::to_string(rig.tiny.layer_size), std::nullopt},
      {"unknown blob", tiny + "/blobs/sha256:" + std::string(64, 'a'), rig.args(grant), 404, "", std::nullopt},
      {"blob digest too short", tiny + "/blobs/sha256:abc", rig.args(grant), 404, "", std::nullopt},
      {"name not hexadecimal", "/v2/tlvn/zz/manifests/1", rig.args(grant), 404, "", std::nullopt},
      {"no such route", "/v2/elsewhere", rig.args(grant), 404, "", std::nullopt},
  };
  // Failures do not stop the loop, so one run reports every case that differs, each under its
  // name.
  for (const auto& c : cases) {
    const auto a = rig.gw.curl(c.path, c.args);
    EXPECT_EQ(a.status, c.status) << c.what << "\n" << a.err << a.body;
    if (!c.header.empty()) {
      // The search is case-sensitive and only the wanted text is lowered here, so the head from
      // the harness has to be in lower case too.
      auto want = c.header;
      // The cast to unsigned char is needed because tolower is undefined for negative char values.
      for (auto& ch : want) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_NE(a.headers.find(want), std::string::npos) << c.what << "\n" << a.headers;
    }
    if (c.body) {
      EXPECT_EQ(a.body.size(), c.body->size()) << c.what;
      // Compared inside EXPECT_TRUE so that a mismatch does not print a whole binary layer; the
      // size check before it tells a cut body from a changed one.
      EXPECT_TRUE(a.body == *c.body) << c.what;
    }
  }

  // Switched off: even valid credentials find nothing.
  set_lan_registry_enabled(false);
  // The same certificate and grant got 200 in the table's first case, so only the switch explains
  // the 404.
  EXPECT_EQ(rig.gw.curl("/v2/", rig.args(grant)).status, 404);
}

TEST(LanRegistryService, ASecondContainerdPullsTheImageAndARotatedTokenEndsTheGrant) {
  RegistryRig rig;
  ASSERT_TRUE(rig.containerd.running()) << rig.containerd.log();
  ASSERT_TRUE(rig.gw.wait_bound());
  // Nothing is imported into this one, so the image it lists later has to come through the
  // gateway.
  testing::ContainerdServer puller;
  ASSERT_TRUE(puller.running()) << puller.log();
  const auto grant = registry_grant("worker-2");
  const auto ca = rig.gw.dir() / "ca.pem";
  const auto authority = "127.0.0.1:" + std::to_string(rig.gw.port());
  // The repository's slashes and dots are inside the hexadecimal text, so ctr sees an ordinary
  // two-part name under the gateway's address.
  const auto reference = authority + "/" + lan_name("docker.io/local/tiny") + ":1";
  // ctr speaks plain HTTP to a loopback registry unless its hosts file says
  // otherwise; the file also names the CA and the client certificate.
  const auto hosts = rig.work / "hosts" / authority;
  fs::create_directories(hosts);
  testing::write_text(hosts / "hosts.toml", "server = \"https://" + authority + "\"\n[host.\"https://" + authority +
                                                "\"]\n  capabilities = [\"pull\", \"resolve\"]\n  ca = \"" +
                                                ca.string() + "\"\n  client = [[\"" + rig.cert_args[1] + "\", \"" +
                                                rig.cert_args[3] + "\"]]\n");
  // --hosts-dir takes the parent directory; containerd looks in it for a directory named after the
  // registry's host and port.
  const auto pulled = puller.ctr({"images", "pull", "--user", "registry:" + grant, "--hosts-dir",
                                  (rig.work / "hosts").string(), reference});
  ASSERT_EQ(pulled.exit_code, 0) << pulled.out << pulled.err;
  const auto listed = puller.ctr({"images", "ls"});
  // The digest is taken over the manifest's bytes, so finding it shows that the manifest arrived
  // unchanged.
  EXPECT_NE(listed.out.find(rig.tiny.manifest_digest), std::string::npos) << listed.out;
  const auto layer = puller.ctr({"content", "get", rig.tiny.layer_digest});
  EXPECT_TRUE(layer.out == testing::read_text(rig.tiny.layer_path)) << layer.err;

  // A rotated data token: the old grant is refused on the next request.
  EXPECT_EQ(rig.gw.curl("/v2/", rig.args(grant)).status, 200);
  // The file is written before the notification, or a reload could still read the old token.
  rig.gw.folder().write("data_token", "data-token-2");
  rig.gw.credentials_changed().notify();
  // The reload runs beside the requests, so the old grant may still pass for a few tries.
  EXPECT_TRUE(testing::eventually([&] { return rig.gw.curl("/v2/", rig.args(grant)).status == 401; }, 20s));
  const auto renewed = registry_grant("worker-2", "registry", 4'102'444'800'000, "data-token-2");
  // No waiting here: the 401 above already showed that the new token is in force.
  EXPECT_EQ(rig.gw.curl("/v2/", rig.args(renewed)).status, 200);
}

TEST(LanRegistryService, BlobBodiesShareOnePacingClock) {
  // 1 MiB/s for every blob body together: two GETs of a 2.5 MiB blob need
  // five seconds of the clock between them, not two and a half each.
  testing::TempDir setup;
  testing::write_text(setup / "manifest.json", R"({"image":"tolvane:test","dataRoot":"/data","peerServe":{"aggregateMiBps":1}})");
  ::setenv("TLVN_MANIFEST_PATH", (setup / "manifest.json").c_str(), 1);
  // 5 * 512 KiB is 2,621,440 bytes, or 2.5 MiB, so the two bodies together are 5 MiB.
  std::string bytes(5 * 512 * 1024, '\0');
  // The value follows from the position, so neighbouring bytes differ: index 1 gives 7919 >> 5 =
  // 247 and index 2 gives 238 in the low byte.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 7919) >> 5);
  testing::write_text(setup / "layer.bin", bytes);
  testing::OciImageOptions large;
  large.name = "docker.io/local/large:1";
  large.raw_layer = setup / "layer.bin";
  // Shared with the gateway through the options, so the test can move the time that the gateway
  // waits on.
  auto clock = std::make_shared<testing::ManualClock>();
  DataGatewayOptions options;
  options.clock = clock;
  RegistryRig rig(options, large);
  ASSERT_TRUE(rig.containerd.running()) << rig.containerd.log();
  ASSERT_TRUE(rig.gw.wait_bound());
  const auto path = "/v2/" + lan_name("docker.io/local/large") + "/blobs/" + rig.large_image.layer_digest;
  const auto args = rig.args(registry_grant("worker-2", "registry", 4'102'444'800'000));

  // The grant's expiry is read against the wall clock, the pacing against
  // the test's.
  // The reload task's own wait is the one sleep before any blob.
  ASSERT_TRUE(testing::eventually([&] { return clock->sleeping() >= 1; }, 10s));
  // Taken before any request, so the reload task's wait is not mistaken below for a body waiting
  // its turn.
  const auto idle_sleepers = clock->sleeping();
  std::atomic<int> done{0};
  // Sized before the threads start: each writes only its own element and the vector never
  // reallocates, so no lock is needed.
  std::vector<testing::HttpAnswer> answers(2);
  std::vector<std::thread> pullers;
  for (int i = 0; i < 2; ++i) {
    // The index is captured by value because the loop goes on changing it while the thread runs.
    pullers.emplace_back([&, i] {
      answers[i] = rig.gw.curl(path, args);
      ++done;
    });
  }
  std::chrono::milliseconds advanced{0};
  // A limit in real time, so a transfer that never waits on the manual clock ends this loop
  // instead of hanging it.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (done.load() < 2 && std::chrono::steady_clock::now() < limit) {
    // The clock moves only once every body still on its way waits for its
    // turn: moved while one of them is busy sending, it would count that
    // real time as an idle gap of the virtual clock's.
    const auto on_their_way = static_cast<std::size_t>(2 - done.load());
    // With one idle sleeper and two bodies on their way, three sleepers are needed before the
    // clock moves; once one body is done, two are enough.
    if (clock->sleeping() >= idle_sleepers + on_their_way) {
      clock->advance(100ms);
      advanced += 100ms;
    } else {
      std::this_thread::sleep_for(2ms);
    }
  }
  // The answers are read only after the joins, when no thread can still be writing them.
  for (auto& t : pullers) t.join();
  for (const auto& a : answers) {
    EXPECT_EQ(a.status, 200) << a.err;
    EXPECT_TRUE(a.body == bytes) << a.body.size();
  }
  // 5 MiB at 1 MiB/s is 5000 ms, or 50 steps of 100 ms. The lower bound allows one step less; with
  // a pacing clock for each body, about 2500 ms would do. The upper bound allows six steps more.
  EXPECT_GE(advanced, 4900ms);
  EXPECT_LE(advanced, 5600ms);
}

TEST(LanRegistryService, ABlobReachesAClientThatReadsSlowerThanTheGatewaySendsWhole) {
  // Far more than the socket buffers hold, to a client that takes its time:
  // the gateway's sends find the socket full again and again, and every
  // record still leaves once and in order.
  testing::TempDir setup;
  // The extra 12345 bytes are less than a full 16 KiB TLS record, so the length is no multiple of
  // the record size and the end of the body is tested too.
  std::string bytes(24 * 1024 * 1024 + 12345, '\0');
  // The pattern repeats only every 2 MiB, so a single record lost, sent twice or swapped with its
  // neighbour changes the bytes.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
  testing::write_text(setup / "layer.bin", bytes);
  testing::OciImageOptions large;
  large.name = "docker.io/local/large:1";
  large.raw_layer = setup / "layer.bin";
  RegistryRig rig({}, large);
  ASSERT_TRUE(rig.containerd.running()) << rig.containerd.log();
  ASSERT_TRUE(rig.gw.wait_bound());
  const auto path = "/v2/" + lan_name("docker.io/local/large") + "/blobs/" + rig.large_image.layer_digest;
  // curl holds its reading to 16 MiB a second on average, so the 24 MiB take about a second and a
  // half.
  const auto answer = rig.gw.curl(path, rig.args(registry_grant("worker-2"), {"--limit-rate", "16M"}));
  EXPECT_EQ(answer.status, 200) << answer.err;
  EXPECT_EQ(answer.body.size(), bytes.size());
  EXPECT_TRUE(answer.body == bytes);
}

}  // namespace
}  // namespace tlvn::gateway
