// The registration record: which values go out, under which keys, with which
// limits, and the data gateway's key that it creates once and then reuses.
#include "link/session/registration.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "connection_harness.hpp"
#include "handover/handover_start.hpp"
#include "handover/replacement.hpp"

namespace tlvn::link {
namespace {

using testkit::EnvGuard;
using testkit::LogCapture;
using testkit::StubGpu;

// Each test changes environment variables, settings or the stub GPU and then calls payload()
// again. Values set between two calls show up in the second one, so the record is built from the
// environment as it is at that moment and not from a snapshot taken in SetUp.
class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("TLVN_IDENTITY_DIR", (dir / "identity").string());
    env.set("TLVN_MACHINE_ID_FILE", (dir / "machine-id").string());
    env.set("TLVN_RUNTIME_DIR", (dir / "run").string());
    // Off by default, so a test that is not about the gateway makes no key. The gateway tests
    // switch it on themselves.
    env.set("TLVN_DATA_GATEWAY", "off");
    env.set("HOST_HOSTNAME", "node-a");
    // Cleared so that values in the shell that runs the tests cannot reach the record. Several
    // tests check that a key is absent, and a leftover variable would make them fail.
    for (const char* name :
         {"TLVN_HANDOVER_GENERATION", "TLVN_HANDOVER_TOKEN", "TLVN_HANDOVER_GATEWAY_PORT", "TLVN_HANDOVER_OLD_PID",
          "TLVN_DATA_HOST", "TLVN_FAT_IMAGE_DIGEST", "TLVN_ENGINE_IMAGE_DIGEST", "TLVN_ENGINE_RUNTIME",
          "TLVN_PROCESS_ENGINE_COMMAND", "TLVN_DATA_PORT", "TLVN_MODEL_TRANSFER_PORT"})
      env.set(name, std::nullopt);
  }

  Json payload(bool has_docker = false, bool containerd = false) {
    auto info =
        build_registration_info("node-1", settings, gpu, "wss://ctl.example:9443/ws/worker", has_docker, containerd);
    // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
    // function that returns Json. A failed build is reported here and the caller gets a null Json.
    EXPECT_TRUE(info) << info.error().display();
    return info ? registration_payload(*info) : Json();
  }

  // Declared before env and therefore destroyed after it, so the folder outlasts the variables
  // that point into it.
  testing::TempDir dir;
  EnvGuard env;
  WorkerSettings settings;
  StubGpu gpu;
};

TEST_F(Registration, DisplayNameFallsBackToTheHostNameAndTextsAreCut) {
  // 200 characters outside the Basic Multilingual Plane count 400 units.
  std::string wide;
  // Each round appends one character of four UTF-8 bytes, which takes two UTF-16 units. The name
  // ends up 800 bytes long.
  for (int i = 0; i < 200; ++i) wide += "\xF0\x9F\x98\x80";
  settings.display_name = wide;
  auto j = payload();
  // The cut leaves 126 whole characters, which are 504 bytes or 252 UTF-16 units. It falls between
  // characters, so no four-byte sequence is split.
  EXPECT_EQ(j["displayName"].get<std::string>(), wide.substr(0, 126 * 4));
  settings.display_name.clear();
  j = payload();
  EXPECT_EQ(j["displayName"], "node-a");
  // Host and port are taken out of the wss URL that payload() passes in, without scheme and path.
  EXPECT_EQ(j["controllerHost"], "ctl.example");
  EXPECT_EQ(j["controllerPort"], 9443);
  EXPECT_EQ(j["serverInfo"]["gpu_vendor"], "nvidia");
  EXPECT_EQ(j["serverInfo"]["gpu_driver"], "550.54.15");
}

TEST_F(Registration, NoGpuMeansNoVendorButTheDriverStays) {
  // The vendor depends on the GPU count, while the driver version is reported even when the count
  // is zero.
  gpu.count = 0;
  const auto j = payload();
  EXPECT_EQ(j["capabilities"]["gpuCount"], 0);
  EXPECT_FALSE(j["serverInfo"].contains("gpu_vendor"));
  EXPECT_EQ(j["serverInfo"]["gpu_driver"], "550.54.15");
}

TEST_F(Registration, CapabilitiesLeaveOutWhatIsNotThere) {
  env.set("TLVN_ENGINE_RUNTIME", "Process");
  // A command of nothing but blanks counts as no command, so the process runtime is not offered
  // although it was asked for.
  env.set("TLVN_PROCESS_ENGINE_COMMAND", "   ");
  auto j = payload(false, false);
  EXPECT_FALSE(j["capabilities"].contains("engineRuntime"));
  // A false flag leaves the key out of the record and is not written as false.
  EXPECT_FALSE(j["capabilities"].contains("containerdImageStore"));
  EXPECT_FALSE(j["capabilities"].contains("dataGateway"));
  EXPECT_FALSE(j.contains("dataGatewayCsr"));

  env.set("TLVN_PROCESS_ENGINE_COMMAND", "/opt/engine");
  env.set("TLVN_FAT_IMAGE_DIGEST", " sha256:fat ");
  env.set("TLVN_DATA_HOST", "10.0.0.5");
  j = payload(false, true);
  // The runtime was given as "Process" and goes out in lower case.
  EXPECT_EQ(j["capabilities"]["engineRuntime"], "process");
  // The digest keeps its surrounding blanks, unlike the handover generation, which a later test
  // shows being trimmed.
  EXPECT_EQ(j["capabilities"]["fatImageDigest"], " sha256:fat ");
  EXPECT_EQ(j["capabilities"]["containerdImageStore"], true);
  EXPECT_EQ(j["dataHost"], "10.0.0.5");

  // With no runtime named, has_docker decides: false leaves the key out and true gives "docker".
  env.set("TLVN_ENGINE_RUNTIME", std::nullopt);
  EXPECT_FALSE(payload(false)["capabilities"].contains("engineRuntime"));
  EXPECT_EQ(payload(true)["capabilities"]["engineRuntime"], "docker");
}

TEST_F(Registration, DataGatewayKeyIsMadeOnceAndItsRequestSent) {
  env.set("TLVN_DATA_GATEWAY", "on");
  env.set("TLVN_DATA_PORT", "8400");
  const auto first = payload();
  ASSERT_TRUE(first.contains("dataGatewayCsr"));
  EXPECT_NE(first["dataGatewayCsr"].get<std::string>().find("BEGIN CERTIFICATE REQUEST"), std::string::npos);
  EXPECT_EQ(first["capabilities"]["dataGateway"], true);
  EXPECT_EQ(first["capabilities"]["dataGatewayPort"], 8400);
  const auto key_path = dir / "identity" / "data_gateway_key.pem";
  const auto key = testing::read_text(key_path);
  struct stat st {};
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  // st_mode also holds the file type, so the mask keeps just the permission bits. 0600 lets the
  // owner alone read and write the key.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  (void)payload();
  EXPECT_EQ(testing::read_text(key_path), key);  // reused, not replaced
}

TEST_F(Registration, AKeyThatCannotBeStoredIsNeverOffered) {
  // Must exist before payload() runs, since the log record is written during the build.
  LogCapture logs;
  env.set("TLVN_DATA_GATEWAY", "on");
  // A file where the identity folder should be: no folder can be made (even as root).
  testing::write_text(dir / "blocker", "");
  env.set("TLVN_IDENTITY_DIR", (dir / "blocker" / "identity").string());
  const auto j = payload();
  // The build itself still succeeds, as payload() checks. Just the certificate request and the
  // port are left out, so the controller is not offered a key that would be gone after a restart.
  EXPECT_FALSE(j.contains("dataGatewayCsr"));
  EXPECT_FALSE(j["capabilities"].contains("dataGatewayPort"));
  EXPECT_EQ(logs.count("data-gateway key persist failed"), 1u) << logs.all();
}

TEST_F(Registration, DataGatewayOffInAnyCase) {
  env.set("TLVN_DATA_GATEWAY", "OFF");
  const auto j = payload();
  EXPECT_FALSE(j["capabilities"].contains("dataGateway"));
  // Switched off, the build does not even create the key file.
  EXPECT_FALSE(std::filesystem::exists(dir / "identity" / "data_gateway_key.pem"));
}

// A replacement that could not complete its handover once it held the node
// lock has given the handover up and must stop announcing its generation.
TEST_F(Registration, AGivenUpHandoverIsNoLongerAnnounced) {
  // The blanks are there to show trimming, as the record must carry "gen-7".
  env.set("TLVN_HANDOVER_GENERATION", " gen-7 ");
  env.set("TLVN_HANDOVER_TOKEN", "token");
  env.set("TLVN_HANDOVER_GATEWAY_PORT", "7001");
  env.set("TLVN_HANDOVER_OLD_PID", "4242");
  // systemd uses this variable to name the socket for readiness messages. Clearing it keeps the
  // completion attempt away from a service manager around the test run.
  env.set("NOTIFY_SOCKET", std::nullopt);
  EXPECT_EQ(payload()["handoverGeneration"], "gen-7");
  const auto start = handover::read_handover_env();
  ASSERT_TRUE(start);
  // No record in the runtime folder: the completion fails.
  EXPECT_FALSE(handover::complete_handover_after_node_lock(*start, dir / "run"));
  EXPECT_TRUE(handover::handover_given_up());
  EXPECT_FALSE(payload().contains("handoverGeneration"));
}

// A replacement that took the node lock and completed the record is an
// ordinary worker from then on: its reconnects name no handover.
TEST_F(Registration, ACompletedHandoverIsNoLongerAnnounced) {
  env.set("TLVN_HANDOVER_GENERATION", "gen-8");
  env.set("TLVN_HANDOVER_TOKEN", "token");
  env.set("TLVN_HANDOVER_GATEWAY_PORT", "7001");
  env.set("TLVN_HANDOVER_OLD_PID", "4242");
  EXPECT_EQ(payload()["handoverGeneration"], "gen-8");
  // Sets the completed state directly, so no handover record is needed in the runtime folder.
  set_handover_completed();
  EXPECT_FALSE(payload().contains("handoverGeneration"));
}

TEST(ImagesRecord, OneEntryPerTagAndAtMost256) {
  std::vector<docker::ImageSummary> images;
  images.push_back({"sha256:none", {"<none>:<none>"}, {}, 5});
  // Three tags give three entries. Each takes the digest of its own repository, so the tag must be
  // split off at the last colon: "reg.local:5000/eng:1" has an earlier one before the port. The
  // size of -1 is reported as 0.
  images.push_back({"sha256:three",
                    {"reg.local:5000/eng:1", "reg.local:5000/eng:2", "other"},
                    {"reg.local:5000/eng@sha256:d1", "other@sha256:d2"},
                    -1});
  auto record = images_record(images);
  ASSERT_EQ(record.images.size(), 3u);
  EXPECT_FALSE(record.truncated);
  EXPECT_EQ(record.images[0].ref, "reg.local:5000/eng:1");
  EXPECT_EQ(record.images[0].manifest_digest, "sha256:d1");
  EXPECT_EQ(record.images[0].size_bytes, 0u);
  EXPECT_EQ(record.images[2].ref, "other");
  EXPECT_EQ(record.images[2].manifest_digest, "sha256:d2");

  const auto many = [](int n) {
    std::vector<docker::ImageSummary> out;
    // One tag per image, so n images give n entries.
    for (int i = 0; i < n; ++i) out.push_back({"sha256:" + std::to_string(i), {"img" + std::to_string(i) + ":1"}});
    return out;
  };
  // Exactly 256 entries fit and do not count as truncated. With 300, the list stops at 256 and the
  // flag is set.
  EXPECT_EQ(images_record(many(256)).images.size(), 256u);
  EXPECT_FALSE(images_record(many(256)).truncated);
  EXPECT_EQ(images_record(many(300)).images.size(), 256u);
  EXPECT_EQ(images_record(many(300)).truncated, true);
}

TEST(GpuInventoryPayload, AFailedInventoryGivesAnEmptyList) {
  // The error text does not go into the payload. The comparison is on the dumped text, so it also
  // fixes the key order, with nodeId ahead of gpus.
  const auto j = gpu_inventory_payload("n", std::unexpected(std::string("NVML not loaded")));
  EXPECT_EQ(j.dump(), R"({"nodeId":"n","gpus":[]})");
}

}  // namespace
}  // namespace tlvn::link
