/*
 * Checks how an LED effect is stored per GPU and read back. A JSON entry first passes
 * read_persisted_led_effect, which enforces shape and types, then validate_led_effect, which
 * normalises the identity and applies the value rules; serialize_persisted_led_effect turns a
 * record back into JSON. same_gpu tells whether two identities mean one card, and
 * resolve_led_gpu_identity derives an identity from the GPU inventory. The persistence tests go
 * through persist_led_effect or persist_led_effects into worker-state.json beside the manifest
 * path, then inspect the file's bytes, mode, inode or entries.
 */
#include "rgb/durable_effect.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "core/worker_state.hpp"
#include "recording_gpu_backend.hpp"
#include "support/test_support.hpp"

namespace tlvn::rgb {
namespace {

using nlohmann::ordered_json;
using testing::TempDir;

// Binary mode keeps the bytes untouched, so the exact file comparisons below also cover the final
// newline. A file that cannot be opened reads as an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

unsigned mode_of(const std::filesystem::path& p) {
  // Zero-initialised so that a failed stat yields mode 0, which cannot pass for 0600.
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits.
  return st.st_mode & 07777;
}

// Both identities are already in normalised form (trimmed, lower case), because results are
// compared with them after normalisation. The cards share name and vendor and differ in address;
// kGpu1 has no UUID, which forces matching by address, name and vendor.
const LedGpuIdentity kGpu0{"0000:01:00.0", "nvidia geforce rtx 4090", "nvidia", "gpu-aaaa"};
const LedGpuIdentity kGpu1{"0000:81:00.0", "nvidia geforce rtx 4090", "nvidia", std::nullopt};
const LedEffectRequest kRed{"static", {{255, 0, 0}}, {}, {}, {}};

TEST(DurableLedEffects, EntriesAreReadStrictlyAndThenValidated) {
  // One of the two error fields is set per case, and that tells which stage must refuse the entry.
  struct Case {
    const char* entry;
    const char* read_error;      // a fragment of the reader's message
    const char* validate_error;  // exact
  };
  // The two speed cases show where the stages divide: 300 does not fit a u8, so the reader refuses
  // it, while 150 fits, is read, and then fails the 0 to 100 check. "Locate" is refused despite
  // its capital letter, and a gpuName of two spaces counts as missing.
  const Case cases[] = {
      {R"({"pciBdf":"0000:01:00.0","gpuName":"g","vendor":"v","effect":"static","extra":1})", "unknown field `extra`",
       nullptr},
      {R"({"gpuName":"g","vendor":"v","effect":"static"})", "missing field `pciBdf`", nullptr},
      {R"({"pciBdf":"0000:01:00.0","gpuName":"g","vendor":"v","effect":"static","speed":300})", "expected u8", nullptr},
      {R"({"pciBdf":"0000:01:00.0","gpuName":"g","vendor":"v","effect":"static","colors":null})", "invalid type",
       nullptr},
      {R"({"pciBdf":"0000:01:00.0","gpuName":"g","vendor":"v","effect":"x","direction":"up"})", "unknown variant",
       nullptr},
      {R"("static")", "invalid type", nullptr},
      {R"({"pciBdf":"0000:01:00.0","gpuName":"g","vendor":"v","effect":"Locate"})", nullptr,
       "Locate is transient and cannot be restored"},
      {R"({"pciBdf":"0000:01:00.0","gpuName":"g","vendor":"v","effect":"static","speed":150})", nullptr,
       "LED speed and brightness must be between 0 and 100"},
      {R"({"pciBdf":"0000:01:00.0","gpuName":"g","vendor":"v","effect":"static","brightness":101})", nullptr,
       "LED speed and brightness must be between 0 and 100"},
      {R"({"pciBdf":"0000:01:00.0","gpuName":"g","vendor":"v","effect":"static","colors":["#ff0000"]})", nullptr,
       "invalid color: expected 6 hex digits without '#', got \"#ff0000\""},
      {R"({"pciBdf":"0000:01:00.0","gpuName":"  ","vendor":"v","effect":"static"})", nullptr,
       "LED identity requires a PCI address, GPU name and vendor"},
  };
  for (const auto& c : cases) {
    auto read = read_persisted_led_effect(ordered_json::parse(c.entry));
    if (c.read_error) {
      ASSERT_FALSE(read) << c.entry;
      EXPECT_NE(read.error().find(c.read_error), std::string::npos) << read.error();
      continue;
    }
    // Reading has to succeed here; otherwise the failure below could not be credited to
    // validation.
    ASSERT_TRUE(read) << c.entry << ": " << read.error();
    auto valid = validate_led_effect(*read);
    ASSERT_FALSE(valid) << c.entry;
    EXPECT_EQ(valid.error(), c.validate_error);
  }
}

TEST(DurableLedEffects, ValidEntriesNormaliseAndRoundTrip) {
  const auto object = ordered_json::parse(
      R"({"gpuUuid":" GPU-AAAA ","pciBdf":"0000:01:00.0","gpuName":" NVIDIA GeForce RTX 4090","vendor":"NVIDIA",
          "effect":"chase","colors":["FF8000"],"speed":10,"brightness":null,"direction":"right"})");
  // The same entry in positional form. Fields follow the order of the object's keys, so the absent
  // brightness needs a null to keep direction in its place.
  const auto array = ordered_json::parse(
      R"([" GPU-AAAA ","0000:01:00.0"," NVIDIA GeForce RTX 4090","NVIDIA","chase",["FF8000"],10,null,"right"])");
  for (const auto& entry : {object, array}) {
    auto read = read_persisted_led_effect(entry);
    ASSERT_TRUE(read) << read.error();
    auto rec = validate_led_effect(*read);
    ASSERT_TRUE(rec) << rec.error();
    // Padding and capitals are gone: " GPU-AAAA " has become "gpu-aaaa".
    EXPECT_EQ(rec->identity, kGpu0);
    EXPECT_EQ(rec->effect, (LedEffectRequest{"chase", {{255, 128, 0}}, 10, {}, Direction::Right}));
    auto written = serialize_persisted_led_effect(*rec);
    ASSERT_TRUE(written);
    // ordered_json keeps insertion order, so the dump pins the key order as well. Both input forms
    // come out as an object, the colour turns lower case, and the null brightness is left out
    // instead of being written as null.
    EXPECT_EQ(written->dump(),
              R"({"gpuUuid":"gpu-aaaa","pciBdf":"0000:01:00.0","gpuName":"nvidia geforce rtx 4090","vendor":"nvidia",)"
              R"("effect":"chase","colors":["ff8000"],"speed":10,"direction":"right"})");
  }
  // A missing UUID and an empty colour list are omitted too, so the shortest entry has four keys.
  auto bare = serialize_persisted_led_effect({kGpu1, {"spectrum-cycle", {}, {}, {}, {}}});
  ASSERT_TRUE(bare);
  EXPECT_EQ(
      bare->dump(),
      R"({"pciBdf":"0000:81:00.0","gpuName":"nvidia geforce rtx 4090","vendor":"nvidia","effect":"spectrum-cycle"})");
  // The writer has its own refusal of locate, worded "persisted" where validation says "restored".
  auto locate = serialize_persisted_led_effect({kGpu0, {"locate", {}, {}, {}, {}}});
  ASSERT_FALSE(locate);
  EXPECT_EQ(locate.error(), "Locate is transient and cannot be persisted");
}

// When both sides carry a UUID it decides alone: a different one separates cards at the same
// address, and an equal one joins cards at different addresses. If one side lacks it, address,
// name and vendor must agree, so changing the address of no_uuid turns the match into a mismatch.
TEST(DurableLedEffects, SameGpuByUuidWhenBothHaveOneElseByAddressNameAndVendor) {
  LedGpuIdentity other_uuid = kGpu0;
  other_uuid.gpu_uuid = "gpu-bbbb";
  LedGpuIdentity no_uuid = kGpu0;
  no_uuid.gpu_uuid.reset();
  LedGpuIdentity moved = kGpu0;
  moved.pci_bdf = "0000:02:00.0";
  EXPECT_FALSE(same_gpu(kGpu0, other_uuid));
  EXPECT_TRUE(same_gpu(kGpu0, no_uuid));
  EXPECT_TRUE(same_gpu(kGpu0, moved));
  no_uuid.pci_bdf = "0000:02:00.0";
  EXPECT_FALSE(same_gpu(kGpu0, no_uuid));
}

TEST(DurableLedEffects, IdentityFromTheInventoryUsesTheParentUuidForMig) {
  testing::RecordingGpuBackend backend;
  gpu::GpuInventoryEntry physical{.index = 0,
                                  .name = " NVIDIA A100 ",
                                  .pci_bus_id = "00000000:3B:00.0",
                                  .gpu_uuid = "GPU-1111",
                                  .gpu_uuid_kind = "physical",
                                  .vendor = "NVIDIA"};
  // A MIG slice carries its own UUID, yet the LEDs belong to the physical card. Using the parent's
  // UUID makes index 1 resolve to the same identity as index 0.
  gpu::GpuInventoryEntry mig{.index = 1,
                             .name = "NVIDIA A100",
                             .pci_bus_id = "00000000:3B:00.0",
                             .gpu_uuid = "MIG-2222",
                             .gpu_uuid_kind = "mig",
                             .parent_gpu_uuid = "GPU-1111",
                             .vendor = "NVIDIA"};
  // pci_bus_id is left out, which makes the identity unusable whatever the other fields hold.
  gpu::GpuInventoryEntry no_bus{.index = 2, .name = "x", .gpu_uuid = " ", .gpu_uuid_kind = "physical", .vendor = "v"};
  backend.set_inventory(std::vector{physical, mig, no_bus});
  // The eight-digit PCI domain of the inventory is shortened to four digits and the hex
  // lower-cased: "00000000:3B:00.0" becomes "0000:3b:00.0".
  const LedGpuIdentity want{"0000:3b:00.0", "nvidia a100", "nvidia", "gpu-1111"};
  EXPECT_EQ(resolve_led_gpu_identity(0, backend), want);
  EXPECT_EQ(resolve_led_gpu_identity(1, backend), want);
  EXPECT_EQ(resolve_led_gpu_identity(2, backend), std::unexpected(std::string("GPU 2 has no usable PCI bus id")));
  EXPECT_EQ(resolve_led_gpu_identity(9, backend), std::unexpected(std::string("unknown GPU index 9")));
  // A failed inventory query hands its own message through unchanged.
  backend.set_inventory(std::unexpected(std::string("NVML is not loaded")));
  EXPECT_EQ(resolve_led_gpu_identity(0, backend), std::unexpected(std::string("NVML is not loaded")));
}

TEST(LedEffectPersistence, OneWriteCreatesTheFileAndTheSameEffectWritesNothing) {
  TempDir dir;
  const auto manifest = dir / "manifest.json";
  const auto state = dir / "worker-state.json";
  ASSERT_TRUE(persist_led_effect(manifest, kGpu1, kRed));
  // The layout is pinned byte for byte: version first, two-space indentation and a closing
  // newline.
  EXPECT_EQ(slurp(state),
            "{\n  \"version\": 1,\n  \"ledEffects\": [\n    {\n      \"pciBdf\": \"0000:81:00.0\",\n      \"gpuName\": "
            "\"nvidia geforce rtx 4090\",\n      \"vendor\": \"nvidia\",\n      \"effect\": \"static\",\n      "
            "\"colors\": [\n        \"ff0000\"\n      ]\n    }\n  ]\n}\n");
  EXPECT_EQ(mode_of(state), 0600u);
  // The inode number serves as the write detector: it stays the same as long as the file is not
  // replaced by a new one.
  struct stat before {};
  ::stat(state.c_str(), &before);
  ASSERT_TRUE(persist_led_effect(manifest, kGpu1, kRed));
  struct stat after {};
  ::stat(state.c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino) << "unchanged state at 0600 is not rewritten";
  ::chmod(state.c_str(), 0644);
  // The content is unchanged, but mode 0644 alone must trigger a write. The new inode shows that
  // the file was replaced, not merely given other permissions.
  ASSERT_TRUE(persist_led_effect(manifest, kGpu1, kRed));
  ::stat(state.c_str(), &after);
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_EQ(mode_of(state), 0600u);
}

TEST(LedEffectPersistence, RecordsReplaceTheirGpuInPlaceAndLeaveUnreadableEntriesAlone) {
  TempDir dir;
  const auto manifest = dir / "manifest.json";
  const auto state = dir / "worker-state.json";
  const auto entry = [](const LedGpuIdentity& id, const char* effect) {
    LedEffectRecord record;
    record.identity = id;
    record.effect.effect = effect;
    // Serialised as "off", then renamed: the writer itself refuses a locate.
    record.effect.effect = "off";
    auto json = serialize_persisted_led_effect(record).value();
    json["effect"] = effect;
    return json;
  };
  LedGpuIdentity gpu0_other_uuid = kGpu0;
  gpu0_other_uuid.gpu_uuid = "gpu-bbbb";
  LedGpuIdentity gpu1_with_uuid = kGpu1;
  gpu1_with_uuid.gpu_uuid = "gpu-cccc";
  {
    // The block ends this lock's lifetime before persist_led_effects runs and before the lock is
    // taken again below.
    auto lock = lock_worker_state();
    ASSERT_TRUE(lock);
    WorkerLocalState s;
    s.local_models_path = "/models";
    // The first two entries must survive untouched. "junk" is not an entry at all, and the Locate
    // entry fails validation, so it is passed over even though it names the same GPU as the entry
    // behind it.
    s.led_effects = {ordered_json("junk"), entry(gpu1_with_uuid, "Locate"), entry(gpu1_with_uuid, "off"),
                     entry(kGpu0, "off")};
    ASSERT_TRUE(save_worker_state(*lock, state, s));
  }
  LedGpuIdentity upper = kGpu0;
  // The UUID has to be normalised before matching. Compared as it stands, "GPU-AAAA" would differ
  // from the stored "gpu-aaaa" and the record would be appended as another card.
  upper.gpu_uuid = "GPU-AAAA";
  const LedEffectRecord records[] = {{kGpu1, kRed}, {gpu0_other_uuid, kRed}, {upper, kRed}};
  ASSERT_TRUE(persist_led_effects(manifest, records));
  auto lock = lock_worker_state();
  ASSERT_TRUE(lock);
  auto s = load_worker_state(*lock, state);
  ASSERT_TRUE(s);
  // Updating the effects must carry the unrelated fields of the state along.
  EXPECT_EQ(s->local_models_path, "/models");
  const auto red = [&](const LedGpuIdentity& id) {
    const LedEffectRecord record{id, kRed};
    auto json = serialize_persisted_led_effect(record);
    return json.value();
  };
  const std::vector<ordered_json> want = {ordered_json("junk"), entry(gpu1_with_uuid, "Locate"), red(kGpu1), red(kGpu0),
                                          red(gpu0_other_uuid)};
  // kGpu1 (no uuid) replaced the first readable entry at its address, name and
  // vendor; the upper-case uuid named GPU 0; another uuid was appended.
  EXPECT_EQ(s->led_effects.size(), want.size());
  // Bounded by both sizes, because the size check above does not stop the test when it fails.
  for (std::size_t i = 0; i < want.size() && i < s->led_effects.size(); ++i) {
    EXPECT_EQ(s->led_effects[i].dump(), want[i].dump()) << i;
  }
}

TEST(LedEffectPersistence, RefusedRecordsAndUnwritableFilesChangeNothing) {
  TempDir dir;
  const auto manifest = dir / "manifest.json";
  const auto state = dir / "worker-state.json";
  // Upper case shows that the locate check ignores case here as well. The refusal comes before the
  // state file is created.
  auto r = persist_led_effect(manifest, kGpu0, {"LOCATE", {}, {}, {}, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Locate is transient and cannot be persisted");
  EXPECT_FALSE(std::filesystem::exists(state));
  LedGpuIdentity blank = kGpu0;
  blank.vendor = " ";
  r = persist_led_effect(manifest, blank, kRed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "LED identity requires a PCI address, GPU name and vendor");
  // The temporary stream closes at the end of the statement, so the bytes are on disk before the
  // next call. A state file with version 2 makes the call fail and must keep its content.
  std::ofstream(state) << "{\"version\": 2}";
  r = persist_led_effect(manifest, kGpu0, kRed);
  ASSERT_FALSE(r);
  EXPECT_EQ(slurp(state), "{\"version\": 2}");
}

}  // namespace
}  // namespace tlvn::rgb
