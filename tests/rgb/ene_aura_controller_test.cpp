// The ASUS controllers against register-level chip models on the simulated bus.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>

#include "rgb/ene_controller.hpp"
#include "sim_i2c/chip_models.hpp"
#include "sim_i2c/sim_i2c.hpp"

namespace tlvn::rgb {
namespace {

using testing::AuraChip;
using testing::EneChip;
using testing::SimEvent;
using testing::SimI2c;

constexpr std::uint8_t kEne = 0x67;
constexpr std::uint8_t kAura = 0x29;

// A simulated ENE chip on bus 3 with its controller. identify takes the bus over when it succeeds,
// so the connection outlives the constructor's local variable; when it finds no chip, ctl stays
// null. The log is cleared last so that transfer counts in the tests leave out the traffic of
// identification.
struct EneBoard {
  std::shared_ptr<SimI2c> sim = SimI2c::create();
  std::shared_ptr<EneChip> chip;
  std::unique_ptr<EneController> ctl;

  explicit EneBoard(std::string name = "OTHER-NAME", std::uint8_t count = 64, std::uint8_t count3 = 0)
      : chip(std::make_shared<EneChip>(std::move(name), count, count3)) {
    sim->attach(3, kEne, chip);
    auto bus = sim->open(3);
    ctl = EneController::identify(*bus, kEne);
    sim->clear_log();
  }
};

// Builds a validated effect without asking a mode table. That lets the tests hand a controller
// combinations which check_effect_parameters would have stopped. Brightness is never set.
ValidatedEffect effect(std::string key, std::vector<Rgb> colors = {}, std::optional<std::uint8_t> speed = {},
                       std::optional<Direction> dir = {}) {
  LedEffectRequest req{std::move(key), std::move(colors), speed, {}, dir};
  const auto form = param_form_of(speed.has_value(), false, dir.has_value());
  return {std::move(req), form};
}

// Registers written by one-byte and three-byte writes since the log was cleared.
std::map<std::uint16_t, std::vector<std::uint8_t>> ene_writes(const SimI2c& sim) {
  // Replays the log into a map keyed by register. A message {0, high, low} selects the register
  // and the next write applies to it: {0, 0x80, 0x22} followed by {1, 2} gives 0x8022 the value 2.
  // A later write to the same register replaces the earlier one, so the map shows final values and
  // not their order.
  std::map<std::uint16_t, std::vector<std::uint8_t>> out;
  std::uint16_t sel = 0;
  for (const auto& e : sim.log()) {
    // Transfers that carry more than one message are skipped, as are bus events that are not
    // transfers.
    if (e.kind != SimEvent::Kind::Transfer || e.messages.size() != 1) continue;
    const auto& b = e.messages[0].bytes;
    if (b.size() == 3 && b[0] == 0) sel = static_cast<std::uint16_t>(b[1] << 8 | b[2]);
    if (b.size() == 2 && b[0] == 1) out[sel] = {b[1]};
    // A three-byte write is filed under its first register.
    if (b.size() == 5 && b[0] == 3) out[sel] = {b[2], b[3], b[4]};
  }
  return out;
}

TEST(EneController, LayoutAndLedCountFollowTheChipName) {
  struct Case {
    const char* name;
    std::uint8_t byte2, byte3;
    std::uint16_t direct, effect;
    unsigned leds;
  };
  // Two of the listed names take the LED count from byte 3, the others from byte 2. An unlisted
  // name gets the legacy layout, and one extra byte after a listed name is enough to make it
  // unlisted. A count of 0 is raised to 1. The upper limits follow from three bytes per LED: 16
  // bytes from 0x8000 hold 5, and 96 bytes from 0x8100 hold 32.
  const Case cases[] = {
      {"AUMA0-E6K5-0107", 5, 7, 0x8100, 0x8160, 7},
      {"AUMA0-E6K5-1114", 5, 9, 0x8100, 0x8160, 9},
      {"AUMA0-E6K5-0104", 5, 7, 0x8100, 0x8160, 5},
      {"ROG STRIX ARION", 4, 7, 0x8100, 0x8160, 4},
      {"SOMETHING-ELSE", 5, 7, 0x8000, 0x8010, 5},
      {"SOMETHING-ELSE", 0, 7, 0x8000, 0x8010, 1},
      {"SOMETHING-ELSE", 200, 7, 0x8000, 0x8010, 5},
      {"AUMA0-E6K5-0107\xff", 5, 7, 0x8000, 0x8010, 5},
      // A count beyond the blocks is cut to what they hold: 5 LEDs before
      // 0x8010 in the legacy layout, 32 before 0x8160 in the other.
      {"SOMETHING-ELSE", 6, 7, 0x8000, 0x8010, 5},
      {"AUMA0-E6K5-0104", 200, 0, 0x8100, 0x8160, 32},
      {"AUMA0-E6K5-0107", 1, 33, 0x8100, 0x8160, 32},
  };
  for (const auto& c : cases) {
    EneBoard b(c.name, c.byte2, c.byte3);
    ASSERT_TRUE(b.ctl) << c.name;
    EXPECT_EQ(b.ctl->direct_base(), c.direct) << c.name;
    EXPECT_EQ(b.ctl->effect_base(), c.effect) << c.name;
    EXPECT_EQ(b.ctl->led_count(), c.leds) << c.name;
    EXPECT_EQ(b.ctl->zone_count(), c.leds);
    EXPECT_FALSE(b.ctl->direct_active());
  }
}

TEST(EneController, AWrongIdByteOrAnEmptyAddressIsNoChipAndTheBusStaysWithTheCaller) {
  auto sim = SimI2c::create();
  auto chip = std::make_shared<EneChip>("X", 4);
  // One wrong id byte must be enough for identify to reject the chip.
  chip->set_id_byte(9, 0x77);
  sim->attach(1, kEne, chip);
  auto bus = sim->open(1);
  ASSERT_TRUE(bus);
  EXPECT_FALSE(EneController::identify(*bus, kEne));
  // The handle still tests true, so a failed identify has not taken the bus and the caller can go
  // on to probe the next address or controller type.
  ASSERT_TRUE(*bus);
  EXPECT_FALSE(EneController::identify(*bus, 0x68));
  ASSERT_TRUE(*bus);
  EXPECT_FALSE(AuraController::identify(*bus, kEne)) << "id word of an ENE chip reads 0xffff";
  EXPECT_TRUE(*bus);
}

TEST(EneController, StaticColourSwitchesToDirectOnceAndWritesRedBlueGreen) {
  EneBoard b("AUMA0-E6K5-0104", 64);
  ASSERT_EQ(b.ctl->led_count(), 32u);
  ASSERT_TRUE(b.ctl->set_static_color(Rgb{0x11, 0x22, 0x33}.packed()));
  // Each register write costs two transfers, one to select and one to write. Switching to direct
  // mode sets 0x8020 and 0x80A0, which makes 4, and 32 LEDs with one three-byte write each add 64.
  EXPECT_EQ(b.sim->transfer_count(), 68u);
  EXPECT_TRUE(b.ctl->direct_active());
  const auto log = b.sim->log();
  const std::vector<std::vector<std::uint8_t>> head = {{0, 0x80, 0x20}, {1, 1}, {0, 0x80, 0xA0}, {1, 1}};
  for (std::size_t i = 0; i < head.size(); ++i) EXPECT_EQ(log.at(i).messages.at(0).bytes, head[i]) << i;
  for (unsigned i = 0; i < 32; ++i) {
    // The chip stores red, blue, green, so 0x33 sits in the middle although it is the last channel
    // of the Rgb value.
    EXPECT_EQ(b.chip->reg(0x8100 + 3 * i), 0x11);
    EXPECT_EQ(b.chip->reg(0x8100 + 3 * i + 1), 0x33);
    EXPECT_EQ(b.chip->reg(0x8100 + 3 * i + 2), 0x22);
  }
  EXPECT_EQ(b.chip->reg(0x8160), 0) << "the direct block stops where the effect block begins";
  b.sim->clear_log();
  ASSERT_TRUE(b.ctl->turn_off());
  // Direct mode is already on, so the 4 transfers of the switch do not occur again.
  EXPECT_EQ(b.sim->transfer_count(), 64u);
  EXPECT_EQ(b.chip->reg(0x8100 + 3 * 31), 0);
  b.sim->clear_log();
  auto snap = b.ctl->snapshot();
  ASSERT_TRUE(snap);
  // The record holds a tag, 4 control registers, and 6 bytes per LED for the direct and the effect
  // block: 1 + 4 + 192 = 197. Without the tag that is 196 registers at two transfers each, hence
  // 392.
  EXPECT_EQ(b.sim->transfer_count(), 392u);
  EXPECT_EQ(snap->size(), 1u + 4 + 6 * 32);
  // The tag names the controller type, and restore refuses a record that begins with another one.
  EXPECT_EQ(snap->front(), 0xE0);
}

// A legacy chip (any unlisted name) reporting 64 LEDs: locate light, effect,
// snapshot and restore stay inside the registers its map describes.
TEST(EneController, ALegacyChipReportingManyLedsIsWrittenOnlyWhereItsMapAllows) {
  for (const char* name : {"SOMETHING-ELSE", "\xff\xfe"}) {
    EneBoard b(name, 64);
    // The ranges are inclusive: 0x8000 to 0x800E is 15 registers, room for 5 LEDs. If the reported
    // 64 LEDs were believed, 192 bytes of colour would run up to 0x80BF and cross the effect block
    // and the control registers at 0x8020.
    b.chip->describe_writable({{0x8000, 0x800E}, {0x8010, 0x801E}, {0x8020, 0x8023}, {0x80A0, 0x80A0}});
    ASSERT_EQ(b.ctl->zone_count(), 5u) << name;
    auto snap = b.ctl->snapshot();
    ASSERT_TRUE(snap);
    ASSERT_TRUE(b.ctl->set_static_color(0xCCCCCC));
    for (std::uint16_t r = 0x8000; r < 0x800F; ++r) EXPECT_EQ(b.chip->reg(r), 0xCC) << std::hex << r;
    EXPECT_EQ(b.chip->reg(0x8020), 1) << "the direct flag is not overwritten by colour";
    ASSERT_TRUE(b.ctl->set_effect(effect("chase", {{9, 8, 7}}, 40, Direction::Right)));
    EXPECT_EQ(b.chip->reg(0x8021), 9);
    ASSERT_TRUE(b.ctl->restore(*snap));
    // Checked at the end so that it covers the colour, effect and restore steps together.
    EXPECT_EQ(b.chip->stray_writes(), std::vector<std::uint16_t>{}) << name;
  }
}

TEST(EneController, SnapshotEffectRestoreLeavesEveryRegisterAsItWas) {
  // This name takes its count from byte 3, so the board has 12 LEDs and the 1 is ignored.
  EneBoard b("AUMA0-E6K5-0107", 1, 12);
  // Neighbouring registers get different values, for example 3 at 0x8000 and 10 at 0x8001, so a
  // value restored to the wrong place is noticed.
  for (std::uint16_t r = 0x8000; r < 0x8200; ++r) b.chip->set_reg(r, static_cast<std::uint8_t>(r * 7 + 3));
  // Direct mode must be off in the chip, to agree with the controller's flag when the snapshot is
  // taken.
  b.chip->set_reg(0x8020, 0);
  b.chip->set_reg(0x80A0, 1);  // the apply register reads back the 1 every change leaves
  const auto before = b.chip->registers();
  auto snap = b.ctl->snapshot();
  ASSERT_TRUE(snap);
  ASSERT_TRUE(b.ctl->set_effect(effect("chase", {{9, 8, 7}}, 40, Direction::Right)));
  ASSERT_TRUE(b.ctl->set_static_color(0xABCDEF));
  // Guards against an empty proof: the registers must have changed before the restore can show
  // anything.
  ASSERT_NE(b.chip->registers(), before);
  ASSERT_TRUE(b.ctl->restore(*snap));
  EXPECT_EQ(b.chip->registers(), before);
  EXPECT_FALSE(b.ctl->direct_active());
}

TEST(EneController, SpeedMapsToFiveStepsFastestFirst) {
  // The scale is inverted, with 0 the fastest step. Speed 30 lies at (100 - 30) / 25 = 2.8 and has
  // to give 3, so cutting off the fraction on that scale would be wrong.
  for (const auto& [speed, value] : {std::pair{100, 0}, std::pair{0, 4}, std::pair{30, 3}, std::pair{50, 2}}) {
    EneBoard b("X", 2);
    ASSERT_TRUE(b.ctl->set_effect(effect("breathing", {{1, 2, 3}}, static_cast<std::uint8_t>(speed))));
    EXPECT_EQ(b.chip->reg(0x8022), value) << speed;
    EXPECT_EQ(b.chip->reg(0x8021), 2);
    // The direct flag must be 0, or the chip would go on showing the direct block. Writing 1 to
    // 0x80A0 applies the change.
    EXPECT_EQ(b.chip->reg(0x8020), 0);
    EXPECT_EQ(b.chip->reg(0x80A0), 1);
    EXPECT_EQ(b.chip->reg(0x8010), 1);
    // The effect block uses the same red, blue, green order: colour 1, 2, 3 is stored as 1, 3, 2.
    EXPECT_EQ(b.chip->reg(0x8011), 3);
    EXPECT_EQ(b.chip->reg(0x8012), 2);
  }
}

TEST(EneController, RainbowRightSetsTheDirectionAndWritesNoColours) {
  EneBoard b("X", 2);
  // Starts from direct mode, so the effect has to clear the flag itself.
  ASSERT_TRUE(b.ctl->set_static_color(0x010101));
  ASSERT_TRUE(b.ctl->direct_active());
  b.sim->clear_log();
  ASSERT_TRUE(b.ctl->set_effect(effect("rainbow", {}, 50, Direction::Right)));
  // No register from 0x8010 on appears, so the effect colours stay untouched. Speed 50 becomes
  // step 2.
  const std::map<std::uint16_t, std::vector<std::uint8_t>> want = {
      {0x8022, {2}}, {0x8023, {1}}, {0x8021, {5}}, {0x8020, {0}}, {0x80A0, {1}}};
  EXPECT_EQ(ene_writes(*b.sim), want);
  EXPECT_FALSE(b.ctl->direct_active());
  // Direct takes the first colour through the direct block, switching back once.
  b.sim->clear_log();
  ASSERT_TRUE(b.ctl->set_effect(effect("direct", {{0xAA, 0xBB, 0xCC}, {1, 1, 1}})));
  // Four transfers switch back to direct mode, then two go to each of the 2 LEDs. The second LED,
  // at 0x8003, also shows the first colour; the second colour in the list is not used.
  EXPECT_EQ(b.sim->transfer_count(), 4u + 2 * 2);
  EXPECT_EQ(b.chip->reg(0x8003), 0xAA);
  EXPECT_EQ(b.chip->reg(0x8004), 0xCC);
}

TEST(EneController, RefusedRequestsWriteNothing) {
  EneBoard b("X", 3);
  struct Case {
    std::function<std::expected<void, RgbError>(EneController&)> op;
    const char* text;
  };
  // Taken before the log is cleared, since reading a snapshot causes transfers of its own.
  const RgbSnapshot full = b.ctl->snapshot().value();
  b.sim->clear_log();
  RgbSnapshot incomplete = full;
  // With 3 LEDs a full record has 1 + 4 + 18 = 23 bytes. One byte less is already refused, so a
  // restore cannot stop halfway.
  incomplete.pop_back();
  // restore looks at the tag first: an empty record or one tagged 0xA0 belongs to a different
  // controller, whatever its length. set_effect repeats the form check on its own, so "breathing"
  // without a speed or "static" with one is stopped even when the caller claims it is validated.
  const Case cases[] = {
      {[&](EneController& c) { return c.restore(incomplete); }, "unsupported: ENE snapshot is incomplete"},
      {[](EneController& c) {
         return c.restore({0xE0, 1, 2, 3});
       },
       "unsupported: ENE snapshot too short"},
      {[](EneController& c) {
         return c.restore({0xA0, 1, 2, 3, 4});
       },
       "unsupported: restore called with a snapshot from a different controller"},
      {[](EneController& c) { return c.restore({}); },
       "unsupported: restore called with a snapshot from a different controller"},
      {[](EneController& c) {
         return c.set_effect(effect("breathing", {{1, 1, 1}}));
       },
       "unsupported: effect breathing has unexpected validated parameter form none"},
      {[](EneController& c) {
         return c.set_effect(effect("Static", {{1, 1, 1}}));
       },
       "unsupported: effect Static has unexpected validated parameter form none"},
      {[](EneController& c) {
         return c.set_effect(effect("static", {{1, 1, 1}}, 3));
       },
       "unsupported: effect static has unexpected validated parameter form speed"},
  };
  for (const auto& c : cases) {
    auto r = c.op(*b.ctl);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(rgb_error_to_string(r.error()), c.text);
    // The log is not cleared between cases; this works because the count must stay at zero
    // throughout.
    EXPECT_EQ(b.sim->transfer_count(), 0u) << c.text;
  }
}

TEST(EneController, AFailedTransferStopsTheOperationAndKeepsTheModeFlag) {
  EneBoard b("X", 3);
  b.sim->fail_address(3, kEne, ENXIO);
  auto r = b.ctl->set_static_color(0x123456);
  ASSERT_FALSE(r);
  EXPECT_EQ(rgb_error_to_string(r.error()), "i2c error: I2C_RDWR ioctl failed: No such device or address (os error 6)");
  // A single transfer was tried, so nothing follows the first failure. The mode flag stays false
  // because the switch did not complete; otherwise the next colour write would leave the switch
  // out.
  EXPECT_EQ(b.sim->transfer_count(), 1u);
  EXPECT_FALSE(b.ctl->direct_active());
  EXPECT_FALSE(b.ctl->snapshot());
}

TEST(EneController, TheBusClosesWithTheController) {
  EneBoard b("X", 3);
  EXPECT_EQ(b.sim->open_buses(), 1);
  b.ctl.reset();
  EXPECT_EQ(b.sim->open_buses(), 0);
  // The log was cleared after identification, which leaves the close as its one event.
  ASSERT_EQ(b.sim->log().size(), 1u);
  EXPECT_EQ(b.sim->log()[0].kind, SimEvent::Kind::Close);
}

// The counterpart of EneBoard for the Aura chip, on bus 5. The same rules hold: identify takes the
// bus on success, and the log is cleared afterwards.
struct AuraBoard {
  std::shared_ptr<SimI2c> sim = SimI2c::create();
  std::shared_ptr<AuraChip> chip = std::make_shared<AuraChip>();
  std::unique_ptr<AuraController> ctl;
  AuraBoard() {
    sim->attach(5, kAura, chip);
    auto bus = sim->open(5);
    ctl = AuraController::identify(*bus, kAura);
    sim->clear_log();
  }
  // Flattens the transfers into one list of messages, reads included. Comparing it with an exact
  // list therefore also shows that an operation did no reads.
  std::vector<testing::SimMessage> writes() const {
    std::vector<testing::SimMessage> out;
    for (const auto& e : sim->log()) {
      if (e.kind == SimEvent::Kind::Transfer) out.insert(out.end(), e.messages.begin(), e.messages.end());
    }
    return out;
  }
};

TEST(AuraController, IdentifiedByItsIdWord) {
  AuraBoard b;
  ASSERT_TRUE(b.ctl);
  EXPECT_EQ(b.ctl->driver_id(), "asus-aura");
  auto sim = SimI2c::create();
  auto chip = std::make_shared<AuraChip>();
  // Changing one byte of the id word must be enough for a refusal, and the bus then stays with the
  // caller.
  chip->set_reg(0x21, 0x88);
  sim->attach(1, kAura, chip);
  auto bus = sim->open(1);
  EXPECT_FALSE(AuraController::identify(*bus, kAura));
  EXPECT_TRUE(*bus);
}

TEST(AuraController, EffectsWriteTheirRegisters) {
  AuraBoard b;
  ASSERT_TRUE(b.ctl->set_effect(effect("spectrum-cycle")));
  // An effect without colours writes the mode register 0x07 and leaves the colour registers alone.
  const std::vector<testing::SimMessage> mode_only = {{kAura, 0, {0x07, 4}}};
  EXPECT_EQ(b.writes(), mode_only);

  b.sim->clear_log();
  ASSERT_TRUE(b.ctl->set_effect(effect("direct", {{1, 2, 3}})));
  const auto direct = b.writes();
  b.sim->clear_log();
  ASSERT_TRUE(b.ctl->set_effect(effect("static", {{1, 2, 3}})));
  // "direct" and "static" are the same operation on this chip, message for message.
  EXPECT_EQ(b.writes(), direct);
  // Colour goes to 0x04, 0x05 and 0x06 in plain red, green, blue order, and the mode is written
  // last.
  const std::vector<testing::SimMessage> want = {
      {kAura, 0, {0x04, 1}}, {kAura, 0, {0x05, 2}}, {kAura, 0, {0x06, 3}}, {kAura, 0, {0x07, 1}}};
  EXPECT_EQ(direct, want);

  // Here "breathing" takes no speed, whereas the ENE controller refuses it without one.
  auto r = b.ctl->set_effect(effect("breathing", {{1, 2, 3}}, 10));
  ASSERT_FALSE(r);
  EXPECT_EQ(rgb_error_to_string(r.error()),
            "unsupported: effect breathing has unexpected validated parameter form speed");
}

TEST(AuraController, SnapshotRestoresAndShortRecordsAreRefused) {
  AuraBoard b;
  ASSERT_TRUE(b.ctl->set_effect(effect("flashing", {{9, 8, 7}})));
  const auto before = b.chip->registers();
  auto snap = b.ctl->snapshot();
  ASSERT_TRUE(snap);
  // The record is the tag 0xA0, the three colour bytes and the mode, which is 3 for "flashing".
  EXPECT_EQ(*snap, (RgbSnapshot{0xA0, 9, 8, 7, 3}));
  // Changes the registers in between, so that the restore has something to undo.
  ASSERT_TRUE(b.ctl->turn_off());
  ASSERT_TRUE(b.ctl->restore(*snap));
  EXPECT_EQ(b.chip->registers(), before);
  b.sim->clear_log();
  // Four bytes lack the mode. The record is refused before the first transfer, so the colour is
  // not written without its mode.
  auto r = b.ctl->restore({0xA0, 1, 2, 3});
  ASSERT_FALSE(r);
  EXPECT_EQ(rgb_error_to_string(r.error()), "unsupported: Aura snapshot too short");
  EXPECT_EQ(b.sim->transfer_count(), 0u);
}

}  // namespace
}  // namespace tlvn::rgb
