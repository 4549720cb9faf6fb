// The LED jobs on three simulated boards: fixture sysfs for discovery, chip
// models on the simulated bus, the worker state file in a temporary folder.
#include "rgb/led_jobs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <fmt/format.h>

#include "core/log.hpp"
#include "core/worker_state.hpp"
#include "sim_i2c/chip_models.hpp"
#include "sim_i2c/sim_i2c.hpp"
#include "support/test_support.hpp"
#include "sysfs_fixture/sysfs_fixture.hpp"

namespace tlvn::rgb {
namespace {

using testing::AuraChip;
using testing::EneChip;
using testing::SimEvent;
using testing::SimI2c;

// Tells whether a file was replaced: a save that puts a new file in place changes the inode, and
// an unchanged inode means nothing was written. A missing file gives 0.
ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

// GPUs 0 and 2 carry ENE chips, GPU 1 an Aura chip; bus N belongs to GPU N.
struct Rig {
  // Declaration order matters here: `fx`, `state` and the two paths are built from `dir`, and
  // `state` also needs `sim` for its opener.
  testing::TempDir dir;
  testing::SysfsFixture fx{dir / "sys"};
  std::shared_ptr<SimI2c> sim = SimI2c::create();
  std::shared_ptr<EneChip> ene0 = std::make_shared<EneChip>("X", 4);
  std::shared_ptr<AuraChip> aura1 = std::make_shared<AuraChip>();
  std::shared_ptr<EneChip> ene2 = std::make_shared<EneChip>("AUMA0-E6K5-0104", 3);
  LedState state{RgbPlatform{dir / "sys", sim->opener()}};
  std::filesystem::path manifest = dir / "manifest.json";
  // The jobs are given the manifest path alone. The state file is the one they keep beside it, so
  // this name has to match theirs.
  std::filesystem::path state_file = dir / "worker-state.json";
  std::vector<LedTarget> targets;

  Rig() {
    // GPU n gets bus n but PCI bus number n + 1, so GPU 1 is 0000:02:00.0 on i2c bus 1. All three
    // boards carry the same catalogued ids, so it is the attached chip that makes GPU 1 differ.
    for (unsigned n = 0; n < 3; ++n) {
      const std::string dev = fmt::format("pci0000:00/0000:00:0{}.0/0000:0{}:00.0", n + 1, n + 1);
      fx.add_pci_function(dev, {"0x10de\n", "0x2684\n", "0x1043\n", "0x889c\n"});
      fx.add_adapter(n, dev);
      targets.push_back(
          {n, {fmt::format("0000:0{}:00.0", n + 1), "nvidia geforce rtx 4090", "nvidia", fmt::format("gpu-{}", n)}});
    }
    sim->attach(0, 0x67, ene0);
    sim->attach(1, 0x2A, aura1);
    sim->attach(2, 0x67, ene2);
  }
  // The numbers index `targets`, which matches the GPU index because the constructor adds the
  // targets in order. Just 0 to 2 are valid.
  std::vector<LedTarget> pick(std::initializer_list<unsigned> gpus) const {
    std::vector<LedTarget> out;
    for (auto g : gpus) out.push_back(targets[g]);
    return out;
  }
  // Reads the state file back through the production loader, under the lock it requires. `value()`
  // throws when the file cannot be loaded, which fails the calling test.
  WorkerLocalState stored() const {
    auto lock = lock_worker_state();
    return load_worker_state(*lock, state_file).value();
  }
};

// The request's fourth member is left empty, so these tests do not set it through this helper.
LedEffectRequest req(std::string name, std::vector<Rgb> colors = {}, std::optional<std::uint8_t> speed = {},
                     std::optional<Direction> dir = {}) {
  return {std::move(name), std::move(colors), speed, {}, dir};
}

TEST(LedEffectBatch, EachBoardAnswersForItselfAndTheEffectsStartTogether) {
  Rig rig;
  const auto effect = req("rainbow", {}, 100, Direction::Right);
  // GPU 1's Aura board has no rainbow effect. Its entry fails alone, while the batch is still ok
  // and durable because the other two boards took the effect and it was stored.
  const Json reply = run_led_effect_batch(rig.state, rig.targets, effect, rig.manifest);
  EXPECT_EQ(
      reply.dump(),
      R"({"ok":true,"intent":"effect_batch","effect":"rainbow","results":[)"
      R"({"gpuIndex":0,"ok":true,"applied":true,"durable":true},)"
      R"({"gpuIndex":1,"ok":false,"error":"unsupported: unknown RGB effect rainbow","applied":false,"durable":false},)"
      R"({"gpuIndex":2,"ok":true,"applied":true,"durable":true}],"durable":true})");
  // Register 0x8021 holds a number for the running effect: 5 for rainbow here, and in later tests
  // 1 for static and 3 for flashing.
  EXPECT_EQ(rig.ene0->reg(0x8021), 5);
  EXPECT_EQ(rig.ene2->reg(0x8023), 1);
  // The refused board was not written: this register is still 0, whereas a static effect sets it
  // to 1.
  EXPECT_EQ(rig.aura1->reg(0x07), 0);
  EXPECT_EQ(rig.sim->open_buses(), 0);

  // Every board's identification (its last step reads configuration byte
  // 0x1C3F) ends before the first effect register (0x80xx) is selected.
  const auto log = rig.sim->log();
  // The start values mean "not found": 0 for the last identification and `log.size()` for the
  // first effect. The checks against 0 and `log.size()` after the loop keep the order check from
  // passing when one of the patterns never occurs.
  std::size_t last_identification = 0;
  std::size_t first_effect = log.size();
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i].kind != SimEvent::Kind::Transfer) continue;
    const auto& b = log[i].messages.front().bytes;
    // A register is selected by a three-byte write: 0x00, then the high and low address bytes.
    // {0x00, 0x1C, 0x3F} therefore selects 0x1C3F, and any write starting 0x00, 0x80 selects an
    // 0x80xx register.
    if (b == std::vector<std::uint8_t>{0x00, 0x1C, 0x3F}) last_identification = i;
    if (b.size() == 3 && b[0] == 0x00 && b[1] == 0x80) first_effect = std::min(first_effect, i);
  }
  EXPECT_GT(last_identification, 0u);
  EXPECT_LT(last_identification, first_effect);
  EXPECT_LT(first_effect, log.size());

  const auto s = rig.stored();
  // Just the boards that took the effect are recorded, so GPU 1 has no entry.
  ASSERT_EQ(s.led_effects.size(), 2u);
  EXPECT_EQ(s.led_effects[0]["gpuUuid"], "gpu-0");
  EXPECT_EQ(s.led_effects[1]["gpuUuid"], "gpu-2");
  const auto ino = inode_of(rig.state_file);
  (void)run_led_effect_batch(rig.state, rig.targets, effect, rig.manifest);
  EXPECT_EQ(inode_of(rig.state_file), ino) << "the same batch again writes nothing at 0600";
  ::chmod(rig.state_file.c_str(), 0644);
  (void)run_led_effect_batch(rig.state, rig.targets, effect, rig.manifest);
  // The content is the same again, but the file mode is now 0644. That alone makes the job replace
  // the file, which shows as a new inode.
  EXPECT_NE(inode_of(rig.state_file), ino);
}

TEST(LedEffectBatch, ABatchWithoutASingleSuccessIsNoSuccess) {
  Rig rig;
  LedEffectRequest many = req("static");
  // 300 colors do not fit in the count's eight bits. The error names 255, so the count is capped;
  // wrapping around would have given 300 - 256 = 44.
  many.colors.resize(300);
  const Json reply = run_led_effect_batch(rig.state, rig.pick({0, 2}), many, rig.manifest);
  EXPECT_EQ(reply["ok"], false);
  // `durable` stays true at the top because no save failed: no board took the effect, so there was
  // nothing to store. The entries still say false, and no state file is created.
  EXPECT_EQ(reply["durable"], true);
  ASSERT_EQ(reply["results"].size(), 2u);
  for (const auto& e : reply["results"]) {
    EXPECT_EQ(e["error"], "unsupported: effect static expects 1..=1 colors, got 255");
    EXPECT_EQ(e["applied"], false);
    EXPECT_EQ(e["durable"], false);
  }
  EXPECT_FALSE(std::filesystem::exists(rig.state_file));
}

TEST(LedEffectBatch, AStateFileThatCannotBeWrittenLeavesTheEffectsOnTheBoards) {
  Rig rig;
  std::filesystem::create_directory(rig.state_file);  // unreadable as a state file
  const Json reply = run_led_effect_batch(rig.state, rig.pick({0}), req("static", {{1, 2, 3}}), rig.manifest);
  // The effect reached the board, so the batch is ok. The failed save is told separately, through
  // `durable` and `persistenceError`, and does not undo the effect.
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["durable"], false);
  EXPECT_TRUE(reply.contains("persistenceError"));
  EXPECT_EQ(reply["results"][0]["applied"], true);
  EXPECT_EQ(reply["results"][0]["durable"], false);
  // The first component of the color {1, 2, 3}, showing that the chip was really written.
  EXPECT_EQ(rig.ene0->reg(0x8010), 1);
}

// The transfers on one bus since the log was cleared, in order.
std::vector<std::vector<testing::SimMessage>> bus_transfers(const SimI2c& sim, unsigned bus) {
  // Opens and closes are left out, so two runs can be compared by the messages they sent.
  std::vector<std::vector<testing::SimMessage>> out;
  for (const auto& e : sim.log()) {
    if (e.bus == bus && e.kind == SimEvent::Kind::Transfer) out.push_back(e.messages);
  }
  return out;
}

// GPU 5 is a second MIG instance on GPU 0's board (same PCI address).
TEST(LedEffectBatch, TheGpusOfOneBoardShareOneControllerAndOneSetOfTransfers) {
  const auto effect = req("static", {{1, 2, 3}});
  // A separate rig records what one GPU alone sends to its board. That list is the reference for
  // the shared board below.
  Rig alone;
  (void)run_led_effect_batch(alone.state, alone.pick({0}), effect, alone.manifest);
  const auto one_set = bus_transfers(*alone.sim, 0);

  Rig rig;
  auto targets = rig.pick({0, 2});
  // GPU 5 is placed between 0 and 2 with a copy of GPU 0's identity. The reply has to keep this
  // order even though the work is grouped by board.
  targets.insert(targets.begin() + 1, LedTarget{5, rig.targets[0].identity});
  const Json reply = run_led_effect_batch(rig.state, targets, effect, rig.manifest);
  EXPECT_EQ(reply["results"].dump(), R"([{"gpuIndex":0,"ok":true,"applied":true,"durable":true},)"
                                     R"({"gpuIndex":5,"ok":true,"applied":true,"durable":true},)"
                                     R"({"gpuIndex":2,"ok":true,"applied":true,"durable":true}])");
  EXPECT_EQ(bus_transfers(*rig.sim, 0), one_set) << "one identification and one effect, not two interleaved";
  const auto log = rig.sim->log();
  EXPECT_EQ(std::ranges::count_if(log, [](const SimEvent& e) { return e.kind == SimEvent::Kind::Open && e.bus == 0; }),
            1);
  {
    std::lock_guard lock(rig.state.session->mutex);
    // The controller is shared, but the applied effect is remembered under each GPU index, so both
    // 0 and 5 must be present.
    EXPECT_TRUE(rig.state.session->applied_effects.contains(0));
    EXPECT_TRUE(rig.state.session->applied_effects.contains(5));
  }
  // Three GPUs succeeded, yet GPUs 0 and 5 have the same identity and collapse into one stored
  // record.
  EXPECT_EQ(rig.stored().led_effects.size(), 2u) << "one record per board identity";
}

// An effect through another GPU of a located board would be wiped by the
// clear, which puts the locate's snapshot back.
TEST(LocateAndClear, AnotherGpuOfALocatedBoardIsRefused) {
  Rig rig;
  const LedTarget sibling{5, rig.targets[0].identity};
  const auto before = rig.ene0->registers();
  // GPU 0 stays located through the refusals below. `lit` is then the state that none of the
  // refused effects may change.
  ASSERT_TRUE(led_locate_task(rig.state, 0, rig.targets[0].identity, std::nullopt, rig.manifest));
  const auto lit = rig.ene0->registers();
  const std::string refusal =
      "GPU 5 shares its board with GPU 0, which is being located; clear locate before applying an effect";

  auto single = led_apply_task(rig.state, sibling, req("static", {{9, 9, 9}}), rig.manifest);
  ASSERT_FALSE(single);
  EXPECT_EQ(single.error().display(), refusal);
  // The sibling comes first and the located GPU last, so the refusal cannot depend on GPU 0 having
  // been handled earlier in the batch. GPU 2 is on another board and has to go through.
  const std::vector<LedTarget> targets{sibling, rig.targets[2], rig.targets[0]};
  const Json batch = run_led_effect_batch(rig.state, targets, req("static", {{9, 9, 9}}), rig.manifest);
  EXPECT_EQ(batch["results"][0]["error"], refusal);
  EXPECT_EQ(batch["results"][1]["ok"], true);
  // The located GPU itself gets the plain message. A sibling is told which GPU holds the board,
  // since its own index has no locate to clear.
  EXPECT_EQ(batch["results"][2]["error"], "GPU 0 is being located; clear locate before applying an effect");
  EXPECT_EQ(rig.ene0->registers(), lit);
  EXPECT_EQ(rig.stored().led_effects.size(), 1u) << "only GPU 2 is stored";

  ASSERT_TRUE(led_clear_task(rig.state, 0));
  auto after = rig.ene0->registers();
  // The apply command register is left out of the comparison, because restoring the snapshot
  // writes it.
  after[0x80A0] = before[0x80A0];
  EXPECT_EQ(after, before);
  ASSERT_TRUE(led_apply_task(rig.state, sibling, req("static", {{9, 9, 9}}), rig.manifest)) << "free again";
}

TEST(LedEffect, SingleEffectRepliesAndStores) {
  Rig rig;
  auto reply = led_apply_task(rig.state, rig.targets[1], req("static", {{1, 2, 3}}), rig.manifest);
  ASSERT_TRUE(reply) << reply.error().display();
  EXPECT_EQ(reply->dump(), R"({"ok":true,"gpuIndex":1,"intent":"effect","effect":"static","vendor":"asus-aura",)"
                           R"x("chip":"ENE/ITE (Aura direct)","applied":true,"durable":true})x");
  EXPECT_EQ(rig.stored().led_effects.size(), 1u);
  LedTarget missing = rig.targets[0];
  // No fixture function has this address, so the job ends when sysfs shows no bus for the GPU. The
  // failure is an error result, not a reply with ok set to false.
  missing.identity.pci_bdf = "0000:41:00.0";
  auto none = led_apply_task(rig.state, missing, req("static", {{1, 2, 3}}), rig.manifest);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), "capability unavailable: 0000:41:00.0: no GPU i2c bus found in sysfs");
}

TEST(LocateAndClear, LocateLightsWhiteAndOneClearPutsEveryRegisterBack) {
  Rig rig;
  const auto before = rig.ene0->registers();
  auto first = led_locate_task(rig.state, 0, rig.targets[0].identity, std::nullopt, rig.manifest);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(
      first->dump(),
      R"({"ok":true,"gpuIndex":0,"intent":"locate","vendor":"asus-ene","chip":"ENE-6K5xx","zones":4,)"
      R"("restoreCapability":"exact","restorePresetKnown":false,"color":"cccccc","brightness":80,"animation":"static"})");
  // Four zones of three color bytes make 12 registers. White at brightness 80 is 255 * 80 / 100 =
  // 204, which is 0xCC, the "cccccc" of the reply.
  for (unsigned i = 0; i < 12; ++i) EXPECT_EQ(rig.ene0->reg(0x8000 + i), 0xCC);
  EXPECT_EQ(rig.sim->open_buses(), 1) << "a locate keeps its board open";
  // Locating the same GPU again must not take a new snapshot. If it did, the clear below would
  // restore the white locate color and the comparison with `before` would fail.
  ASSERT_TRUE(led_locate_task(rig.state, 0, rig.targets[0].identity, std::nullopt, rig.manifest));

  // Located: the effect jobs leave the board alone.
  const auto lit = rig.ene0->registers();
  const Json batch = run_led_effect_batch(rig.state, rig.pick({0, 2}), req("static", {{9, 9, 9}}), rig.manifest);
  EXPECT_EQ(batch["results"][0]["error"], "GPU 0 is being located; clear locate before applying an effect");
  EXPECT_EQ(batch["results"][1]["ok"], true);
  // The whole register map is compared, so even a partial write by the refused effect would be
  // noticed.
  EXPECT_EQ(rig.ene0->registers(), lit);

  auto cleared = led_clear_task(rig.state, 0);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->dump(), R"({"ok":true,"gpuIndex":0,"intent":"clear"})");
  auto after = rig.ene0->registers();
  EXPECT_EQ(after[0x80A0], 1);
  after[0x80A0] = before[0x80A0];  // the apply command register keeps the 1 the restore wrote
  EXPECT_EQ(after, before);
  EXPECT_EQ(rig.sim->open_buses(), 0);
  // Clearing with no locate active succeeds and says so in a note, so a caller may repeat a clear.
  auto again = led_clear_task(rig.state, 0);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["note"], "no active locate");
}

TEST(LocateAndClear, PresetsComeFromTheRestoreEffectOrTheLastAppliedOne) {
  Rig rig;
  // A restore effect GPU 1's board refuses is dropped but still stored.
  auto refused =
      led_locate_task(rig.state, 1, rig.targets[1].identity, req("rainbow", {}, 5, Direction::Left), rig.manifest);
  // The locate goes ahead without the refused preset: `restorePresetKnown` is false, so a later
  // clear has just the snapshot to put back. The stored record still holds the requested rainbow.
  ASSERT_TRUE(refused) << refused.error().display();
  EXPECT_EQ((*refused)["restorePresetKnown"], false);
  EXPECT_EQ(rig.stored().led_effects.at(0)["effect"], "rainbow");

  // Locating GPU 2 clears GPU 1 first (its snapshot comes back).
  ASSERT_TRUE(led_apply_task(rig.state, rig.targets[2], req("flashing", {{7, 8, 9}}, 50), rig.manifest));
  // No restore effect is passed, so the preset is the flashing effect applied to GPU 2 just
  // before.
  auto second = led_locate_task(rig.state, 2, rig.targets[2].identity, std::nullopt, rig.manifest);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["restorePresetKnown"], true);
  // GPU 1's locate had lit this board. The 0 shows that the new locate first restored it.
  EXPECT_EQ(rig.aura1->reg(0x07), 0);
  {
    std::lock_guard lock(rig.state.session->mutex);
    EXPECT_EQ(rig.state.session->active_locates.size(), 1u);
    EXPECT_TRUE(rig.state.session->active_locates.contains(2));
  }
  // The effect register is wiped by hand, so the 3 found after the clear must have been written by
  // the clear and cannot be left over from before.
  rig.ene2->set_reg(0x8021, 0);
  ASSERT_TRUE(led_clear_task(rig.state, 2));
  EXPECT_EQ(rig.ene2->reg(0x8021), 3) << "clear shows the effect applied before the locate";

  // A locate is not a lasting effect, so it is refused as the effect to return to. The save comes
  // before any change to the card, and its failure ends the locate.
  auto locate_named = led_locate_task(rig.state, 0, rig.targets[0].identity, req("Locate"), rig.manifest);
  ASSERT_FALSE(locate_named);
  EXPECT_EQ(locate_named.error().display(),
            "cannot save the pre-Locate LED effect before changing the card: Locate is transient and cannot be "
            "persisted");

  // Identification takes 176 transfers; the snapshot's first read fails.
  rig.sim->fail_address_after(0, 0x67, 176, ENXIO);
  auto no_snapshot = led_locate_task(rig.state, 0, rig.targets[0].identity, std::nullopt, rig.manifest);
  ASSERT_FALSE(no_snapshot);
  EXPECT_EQ(no_snapshot.error().display(), "i2c error: I2C_RDWR ioctl failed: No such device or address (os error 6)");
  // A locate that fails at the snapshot closes the adapter again and, as checked below, leaves no
  // active locate behind.
  EXPECT_EQ(rig.sim->open_buses(), 0);
  std::lock_guard lock(rig.state.session->mutex);
  EXPECT_TRUE(rig.state.session->active_locates.empty());
}

TEST(LedReplay, StoredEffectsReturnToTheirBoardsByIdentity) {
  Rig rig;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the replay reads it. Entries count from 0: 0 and 3 are restored, 1 and 2 are rejected, and 4
  // names a GPU that is not there.
  std::ofstream(rig.state_file) << R"({"version":1,"ledEffects":[
    {"gpuUuid":"GPU-0","pciBdf":"0000:09:00.0","gpuName":"x","vendor":"y","effect":"static","colors":["010203"]},
    {"pciBdf":"0000:02:00.0","gpuName":"nvidia geforce rtx 4090","vendor":"nvidia","effect":"static","extra":1},
    {"pciBdf":"0000:02:00.0","gpuName":"nvidia geforce rtx 4090","vendor":"nvidia","effect":"Locate"},
    {"pciBdf":"0000:03:00.0","gpuName":"NVIDIA GeForce RTX 4090","vendor":"nvidia","effect":"flashing","colors":["0a0b0c"],"speed":0},
    {"gpuUuid":"gpu-gone","pciBdf":"0000:02:00.0","gpuName":"nvidia geforce rtx 4090","vendor":"nvidia","effect":"off"}
  ]})";
  std::vector<std::string> lines;
  log::init_logging_with("info", true);
  log::set_capture([&](std::string_view l) { lines.emplace_back(l); });
  std::vector<gpu::GpuInventoryEntry> inventory;
  // Today GPU 0 is a MIG instance of the stored board; index 7 sits at 0000:03:00.0.
  inventory.push_back({.index = 4,
                       .name = "NVIDIA GeForce RTX 4090",
                       .pci_bus_id = "00000000:01:00.0",
                       .gpu_uuid = "MIG-1",
                       .gpu_uuid_kind = "mig",
                       .parent_gpu_uuid = "GPU-0",
                       .vendor = "NVIDIA"});
  // This GPU sits at the address stored in entry 4, but its uuid differs from "gpu-gone". A stored
  // uuid decides the match, so the effect must not land on this board.
  inventory.push_back({.index = 5,
                       .name = "NVIDIA GeForce RTX 4090",
                       .pci_bus_id = "00000000:02:00.0",
                       .gpu_uuid = "GPU-1",
                       .gpu_uuid_kind = "physical",
                       .vendor = "NVIDIA"});
  inventory.push_back({.index = 7,
                       .name = "NVIDIA GeForce RTX 4090",
                       .pci_bus_id = "00000000:03:00.0",
                       .gpu_uuid = "GPU-2",
                       .gpu_uuid_kind = "physical",
                       .vendor = "NVIDIA"});
  auto count = replay_durable_led_state(rig.state, inventory, rig.manifest);
  log::set_capture(nullptr);
  ASSERT_TRUE(count) << count.error();
  // The two restored entries match in different ways. Entry 0 has an outdated address and is found
  // by uuid, through the parent uuid of the MIG instance. Entry 3 has no uuid and is found by
  // address and name, with letter case ignored.
  EXPECT_EQ(*count, 2u);
  EXPECT_EQ(rig.ene0->reg(0x8021), 1);
  EXPECT_EQ(rig.ene0->reg(0x8010), 1);
  EXPECT_EQ(rig.ene2->reg(0x8021), 3);
  EXPECT_EQ(rig.aura1->reg(0x07), 0) << "a stored uuid is not matched by the GPU now at its address";
  {
    std::lock_guard lock(rig.state.session->mutex);
    // The session is keyed by today's indexes, 4 and 7, although the boards are GPUs 0 and 2 of
    // the rig.
    EXPECT_EQ(rig.state.session->applied_effects.size(), 2u);
    EXPECT_EQ(rig.state.session->applied_effects.at(7).effect, "flashing");
    EXPECT_TRUE(rig.state.session->applied_effects.contains(4));
  }
  std::vector<std::string> warnings;
  for (const auto& l : lines) {
    const auto j = Json::parse(l);
    if (j["level"] == "WARN") warnings.push_back(j["fields"].value("error", std::string()));
  }
  // Each skipped entry gives one warning and does not stop the ones after it: entry 3 is restored
  // although 1 and 2 were rejected.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_TRUE(warnings[0].starts_with("LED state entry 1: ")) << warnings[0];
  EXPECT_EQ(warnings[1], "LED state entry 2: Locate is transient and cannot be restored");
  EXPECT_EQ(warnings[2], "saved GPU identity is not present (uuid=Some(\"gpu-gone\"), pciBdf=0000:02:00.0)");

  auto none = replay_durable_led_state(rig.state, {}, rig.manifest);
  ASSERT_TRUE(none);
  // With an empty inventory nothing matches, and that is a count of 0, not an error.
  EXPECT_EQ(*none, 0u);
}

// A chip that fails the thread driving it: its reads, or the selection of an
// effect register, end in an exception, as a panic would.
class PanickingChip final : public testing::ChipModel {
 public:
  // `Reads` fails while the board is being identified. `EffectWrites` lets identification finish
  // and fails when an 0x80xx register is selected, so the two values reach different phases of a
  // batch.
  enum class When { Reads, EffectWrites };
  PanickingChip(std::shared_ptr<ChipModel> inner, When when) : inner_(std::move(inner)), when_(when) {}
  void on_write(std::span<const std::uint8_t> bytes) override {
    // The throw comes before the inner chip sees the bytes, so its registers keep their earlier
    // values.
    if (when_ == When::EffectWrites && bytes.size() == 3 && bytes[0] == 0x00 && bytes[1] == 0x80) {
      throw std::runtime_error("chip model panic");
    }
    inner_->on_write(bytes);
  }
  Bytes on_read(std::size_t count) override {
    if (when_ == When::Reads) throw std::runtime_error("chip model panic");
    return inner_->on_read(count);
  }

 private:
  std::shared_ptr<ChipModel> inner_;
  When when_;
};

TEST(LedEffectBatch, APanickingThreadFailsOnlyItsOwnBoard) {
  Rig rig;
  // The rig's own simulator already has the plain chips attached. A new one carries the wrapped
  // chips, and its opener replaces the platform's before the first job runs.
  auto sim = SimI2c::create();
  sim->attach(0, 0x67, std::make_shared<PanickingChip>(rig.ene0, PanickingChip::When::Reads));
  sim->attach(1, 0x2A, rig.aura1);
  sim->attach(2, 0x67, std::make_shared<PanickingChip>(rig.ene2, PanickingChip::When::EffectWrites));
  rig.state.platform.open_bus = sim->opener();
  // GPU 0 fails during preparation, where its index is still known. GPU 2 fails in the effect
  // phase, and that entry carries a null index. GPU 1 succeeds, so the batch is ok.
  const Json reply = run_led_effect_batch(rig.state, rig.targets, req("static", {{1, 2, 3}}), rig.manifest);
  EXPECT_EQ(reply.dump(), R"({"ok":true,"intent":"effect_batch","effect":"static","results":[)"
                          R"({"gpuIndex":0,"ok":false,"error":"LED preparation task panicked","applied":false,)"
                          R"("durable":false},{"gpuIndex":1,"ok":true,"applied":true,"durable":true},)"
                          R"({"gpuIndex":null,"ok":false,"error":"LED effect task panicked","applied":false,)"
                          R"("durable":false}],"durable":true})");
  EXPECT_EQ(rig.aura1->reg(0x07), 1);
  const auto s = rig.stored();
  ASSERT_EQ(s.led_effects.size(), 1u);
  EXPECT_EQ(s.led_effects[0]["gpuUuid"], "gpu-1");
  // Threads that ended in an exception must still have closed their adapters.
  EXPECT_EQ(sim->open_buses(), 0);
}

TEST(LocateAndClear, ARepeatedLocateDropsARestoreEffectTheBoardRefuses) {
  Rig rig;
  const auto before = rig.aura1->registers();
  ASSERT_TRUE(led_locate_task(rig.state, 1, rig.targets[1].identity, std::nullopt, rig.manifest));
  // The board is already located, and the Aura chip refuses rainbow. The repeat has to succeed
  // anyway, drop the preset, and keep the snapshot of the first locate.
  auto again =
      led_locate_task(rig.state, 1, rig.targets[1].identity, req("rainbow", {}, 5, Direction::Left), rig.manifest);
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ((*again)["restorePresetKnown"], false);
  EXPECT_EQ(rig.stored().led_effects.at(0)["effect"], "rainbow") << "stored before the board changed";
  auto cleared = led_clear_task(rig.state, 1);
  ASSERT_TRUE(cleared) << cleared.error().display();
  EXPECT_EQ(rig.aura1->registers(), before) << "the first locate's snapshot comes back";
}

// The worker state lock stays poisoned for the rest of the process, so the
// poisoning runs in a child of the test.
TEST(LedPersistence, APoisonedWorkerStateLockWritesNothing) {
  Rig rig;
  // The statement runs in a child process that reports through its exit code: `ok` gathers the
  // checks, and 0 means all held. `_Exit` ends the child without running destructors or exit
  // handlers.
  EXPECT_EXIT(
      {
        try {
          // The exception unwinds while the lock is held, and that poisons it. Afterwards the
          // effect jobs still light their boards and report `durable` false, whereas locate and
          // replay fail outright, because locate must save before it changes a card and replay has
          // to read the file.
          auto held = lock_worker_state();
          throw std::runtime_error("a holder failed");
        } catch (const std::runtime_error&) {
        }
        bool ok = true;
        auto applied = led_apply_task(rig.state, rig.targets[0], req("static", {{1, 2, 3}}), rig.manifest);
        ok = ok && applied && (*applied)["applied"] == true && (*applied)["durable"] == false &&
             (*applied)["persistenceError"] == "worker state lock poisoned";
        const Json batch = run_led_effect_batch(rig.state, rig.pick({2}), req("off"), rig.manifest);
        ok = ok && batch["persistenceError"] == "worker state lock poisoned" && batch["durable"] == false;
        auto located = led_locate_task(rig.state, 1, rig.targets[1].identity, req("off"), rig.manifest);
        ok = ok && !located &&
             located.error().display() ==
                 "cannot save the pre-Locate LED effect before changing the card: worker state lock poisoned";
        auto replayed = replay_durable_led_state(rig.state, {}, rig.manifest);
        ok = ok && !replayed && replayed.error() == "worker state lock poisoned";
        ok = ok && !std::filesystem::exists(rig.state_file);
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tlvn::rgb
