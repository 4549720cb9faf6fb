// The other board makers' controllers on the simulated bus: each case is a
// kind, an operation and the exact write transfers it must make.
#include "rgb/vendor_controllers.hpp"

#include <gtest/gtest.h>

#include "sim_i2c/chip_models.hpp"
#include "sim_i2c/sim_i2c.hpp"

namespace tlvn::rgb {
namespace {

using testing::PacketChip;
using testing::RegisterChip;
using testing::SimEvent;
using testing::SimI2c;
using K = ControllerKind;

// One bus number for the whole bench: the adapter is added, the chips attached, the bus opened and
// faults injected under the same value, so these uses must stay in step.
constexpr unsigned kVendorBus = 9;

// One successful plain write as the simulator logged it. The address is kept beside the bytes
// because a controller may write to a different address from the one it was identified at.
struct Written {
  std::uint8_t address;
  Bytes bytes;
};

// One adapter with chip models; identifies a kind on it and records what the
// controller writes afterwards.
struct VendorBench {
  std::shared_ptr<SimI2c> sim = SimI2c::create();
  // The bus has to exist before attach() or identify() use it, so it is added as soon as the bench
  // is built.
  VendorBench() { sim->add_bus(kVendorBus); }
  template <class Chip>
  std::shared_ptr<Chip> attach(std::uint8_t address, std::shared_ptr<Chip> chip) {
    // The simulator and the caller share the same chip object, so a test can preset registers
    // through the returned pointer before identification and read them back after the controller
    // has written.
    sim->attach(kVendorBus, address, chip);
    return chip;
  }
  // Picks the identify function for the kind's family and returns its controller, or null when the
  // chip is refused. Only the PNY branch uses extra and only the MSI branch uses the sleeper;
  // other kinds ignore them. The default sleeper returns at once, so cases that don't count pauses
  // don't wait for real time.
  std::unique_ptr<RgbController> identify(
      K kind, std::uint8_t address, std::uint8_t extra = 0, RgbSleeper sleeper = [](auto) {}) {
    // The result of open() is dereferenced without a check, which relies on the constructor having
    // added this bus.
    auto bus = std::move(*sim->open(kVendorBus));
    std::unique_ptr<RgbController> c;
    switch (kind) {
      case K::EvgaGp102:
      case K::EvgaGpuV1:
      case K::EvgaGpuV2:
      case K::EvgaGpuV3:
        c = identify_evga(kind, bus, address);
        break;
      case K::MsiGpu:
      case K::MsiGpuV2:
        c = identify_msi(kind, bus, address, std::move(sleeper));
        break;
      case K::GigabyteFusionGpu:
      case K::GigabyteFusion2Gpu:
      case K::GigabyteFusion2Blackwell:
        c = identify_gigabyte(kind, bus, address);
        break;
      case K::PnyGpu:
      case K::PnyLovelace:
      case K::PnyArgbEpicX:
        c = identify_pny(kind, bus, address, extra);
        break;
      case K::GalaxV1:
      case K::GalaxV2:
        c = identify_galax(kind, bus, address);
        break;
      case K::Colorful:
        c = identify_colorful(bus, address);
        break;
      // A kind with no branch above leaves the controller null, which the tests see as a failed
      // identification.
      default:
        break;
    }
    // Identification has its own bus traffic. Clearing the log here means that writes() reports
    // only what the controller does after this call, and the expected lists depend on that.
    sim->clear_log();
    return c;
  }
  // Rebuilds the list from the simulator's log on each call, in log order, so it can be called
  // again after further operations and will include the earlier ones.
  std::vector<Written> writes() const {
    std::vector<Written> out;
    for (const auto& e : sim->log()) {
      // Keeps only transfers made of a single message with no flags and no error. Reads carry a
      // read flag, combined write-then-read transfers have more than one message, and failed
      // writes have an error set, so none of them count as written.
      if (e.kind == SimEvent::Kind::Transfer && e.messages.size() == 1 && e.messages[0].flags == 0 && e.error == 0) {
        out.push_back({static_cast<std::uint8_t>(e.messages[0].address), e.messages[0].bytes});
      }
    }
    return out;
  }
  // Drops the addresses so that a case can compare plain byte lists; the address is checked
  // separately through written_to.
  std::vector<Bytes> bytes_written() const {
    std::vector<Bytes> out;
    for (auto& w : writes()) out.push_back(w.bytes);
    return out;
  }
};

// Speed, brightness and direction left out stay empty, which is not the same as zero: {} means the
// request carries no value, while 0 is a real value at the bottom of the range.
LedEffectRequest effect_request(std::string key, std::vector<Rgb> colors, std::optional<std::uint8_t> speed = {},
                                std::optional<std::uint8_t> brightness = {}, std::optional<Direction> dir = {}) {
  return {std::move(key), std::move(colors), speed, brightness, dir};
}

// Takes the request through the same two steps a caller needs: check it against the modes this
// controller offers, then apply the validated result. A request that fails the check returns its
// error and set_effect is not reached.
std::expected<void, RgbError> run_effect(RgbController& c, const LedEffectRequest& r) {
  auto checked = check_effect_parameters(r, c.modes());
  if (!checked) return std::unexpected(checked.error());
  return c.set_effect(*checked);
}

constexpr Rgb kRed{0xFF, 0, 0};
// The nine channel bytes of A, B and C all differ, so a swapped channel, a swapped colour or a
// colour sent in the wrong slot shows up in the comparison.
constexpr Rgb kA{0x11, 0x22, 0x33};
constexpr Rgb kB{0x44, 0x55, 0x66};
constexpr Rgb kC{0x77, 0x88, 0x99};

using Action = std::function<std::expected<void, RgbError>(RgbController&)>;
// The request is captured by value because the action is built when the suite is instantiated and
// runs later, inside the test body.
Action fx(LedEffectRequest r) {
  return [r](RgbController& c) { return run_effect(c, r); };
}
// The packed colour holds red in its low byte: 0x030201 is red 1, green 2, blue 3, as the expected
// lists for static_color show.
Action static_color(std::uint32_t packed) {
  return [packed](RgbController& c) { return c.set_static_color(packed); };
}

// One row of the table. The chips and the action are stored as functions, so each run builds its
// own chip models and nothing carries over from one case to the next.
struct VendorCase {
  std::string name;
  K kind;
  std::uint8_t address;
  // The chip models to attach, by address.
  std::function<void(VendorBench&)> chips;
  Action action;
  // The complete list in bus order. A missing, extra or reordered transfer fails the case just as
  // a wrong byte does.
  std::vector<Bytes> expected;
  std::optional<std::uint8_t> written_to;  // every write goes to this address
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in its messages
// instead of a raw dump of the struct.
void PrintTo(const VendorCase& c, std::ostream* os) { *os << c.name; }

// Returns a function that attaches a new register chip and presets register 0, the value on which
// the two Galax kinds are told apart. Cases for other kinds leave it at 0.
std::function<void(VendorBench&)> register_chip_at(std::uint8_t address, std::uint8_t reg0 = 0) {
  return [=](VendorBench& b) { b.attach(address, std::make_shared<RegisterChip>())->set_reg(0, reg0); };
}
// The replies are what the chip model answers when it is read; the cases use them to supply the
// greeting that identification expects.
std::function<void(VendorBench&)> packet_chip_at(std::uint8_t address, std::vector<Bytes> replies) {
  return [=](VendorBench& b) { b.attach(address, std::make_shared<PacketChip>(replies)); };
}

class VendorTransfers : public ::testing::TestWithParam<VendorCase> {};

TEST_P(VendorTransfers, WriteExactlyTheseBytes) {
  const auto& c = GetParam();
  VendorBench bench;
  // Chips go on the bus before identify(), since identification talks to them.
  c.chips(bench);
  auto ctl = bench.identify(c.kind, c.address, 0);
  ASSERT_TRUE(ctl) << "identification failed";
  const auto done = c.action(*ctl);
  ASSERT_TRUE(done) << rgb_error_to_string(done.error());
  EXPECT_EQ(bench.bytes_written(), c.expected);
  // Most rows leave written_to empty and skip this check; it matters where the controller writes
  // to another address than the one it was identified at.
  if (c.written_to) {
    for (const auto& w : bench.writes()) EXPECT_EQ(w.address, *c.written_to);
  }
}

std::vector<Bytes> seq(std::initializer_list<Bytes> parts) { return parts; }
std::vector<Bytes> concat(std::initializer_list<std::vector<Bytes>> parts) {
  std::vector<Bytes> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// The Turing cases open with these four writes to 0x0E and close with kTuringLock. Both are part
// of the expected bytes, so a write that left the chip unlocked would fail.
const std::vector<Bytes> kTuringUnlock = {{0x0E, 0xE5}, {0x0E, 0xE9}, {0x0E, 0xF5}, {0x0E, 0xF9}};
const std::vector<Bytes> kTuringLock = {{0x08, 0x01}, {0x0E, 0xF0}, {0x0E, 0xE0}};
// In these Ampere blocks the second byte is the number of bytes that follow it: 4 here, 9 in the
// commit and 0x1E, or 30, in the 32-byte colour block.
const Bytes kAmpereBegin = {0xB2, 0x04, 0xC6, 0xEB, 0xEA, 0x15};
// The last transfer of an Ampere effect, where m selects the effect: 1 for static, 4 for
// color-cycle and 8 for color-stack in the cases below.
Bytes ampere_commit(std::uint8_t m) { return {0xC0, 0x09, m, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}; }
// Spreads two 16-bit times over five register pairs, low byte first: t goes to 0x74, 0x68 and
// 0x66, t2 to 0x64 and 0x62. For example 1250 is 0x04E2, sent as 0xE2 and then 0x04. The order is
// not ascending and must be kept, because the comparison is by position.
std::vector<Bytes> turing_timing(unsigned t, unsigned t2) {
  const auto lo = [](unsigned x) { return static_cast<std::uint8_t>(x & 0xFF); };
  const auto hi = [](unsigned x) { return static_cast<std::uint8_t>(x >> 8); };
  return {{0x74, lo(t)}, {0x75, hi(t)},  {0x64, lo(t2)}, {0x65, hi(t2)}, {0x68, lo(t)},
          {0x69, hi(t)}, {0x62, lo(t2)}, {0x63, hi(t2)}, {0x66, lo(t)},  {0x67, hi(t)}};
}
// Colours A and B at brightness v, as every Turing write sends them.
std::vector<Bytes> turing_colors(Rgb a, Rgb b, std::uint8_t v) {
  // Effects given a single colour send it in both places, so those cases pass kA twice.
  return {{0x6C, a.r}, {0x6D, a.g}, {0x6E, a.b}, {0x6F, v}, {0x70, b.r}, {0x71, b.g}, {0x72, b.b}, {0x73, v}};
}
// Builds the 32-byte Ampere colour block: two header bytes, then four bytes per colour
// (brightness, red, green, blue), then the speed in the last two bytes, low byte first. There is
// room for seven colours, with the seventh ending at byte 29, and callers must not pass more.
Bytes color_block(std::uint8_t reg, std::uint8_t bright, std::initializer_list<Rgb> colors, unsigned speed) {
  // Starting from 0xFF leaves the unused colour slots in the state the controller is expected to
  // send. With two colours, bytes 10 to 29 stay 0xFF.
  Bytes b(32, 0xFF);
  b[0] = reg;
  b[1] = 0x1E;
  std::size_t i = 0;
  for (const auto& c : colors) {
    b[2 + 4 * i] = bright;
    b[3 + 4 * i] = c.r;
    b[4 + 4 * i] = c.g;
    b[5 + 4 * i] = c.b;
    ++i;
  }
  // A speed of 10500 is 0x2904, so byte 30 is 0x04 and byte 31 is 0x29.
  b[30] = static_cast<std::uint8_t>(speed & 0xFF);
  b[31] = static_cast<std::uint8_t>(speed >> 8);
  return b;
}
// A packet is always 64 bytes long: ten bytes of content, with the zone in byte 9, and zeros to
// the end.
Bytes blackwell(std::uint8_t command, std::uint8_t mode, std::uint8_t speed, std::uint8_t bright, Rgb c,
                std::uint8_t zone) {
  Bytes p(64, 0);
  const std::uint8_t head[] = {command, 0x01, mode, speed, bright, c.r, c.g, c.b, 0x00, zone};
  std::copy(std::begin(head), std::end(head), p.begin());
  return p;
}
std::vector<Bytes> blackwell_all(std::uint8_t command, std::uint8_t mode, std::uint8_t speed, std::uint8_t bright,
                                 Rgb c) {
  std::vector<Bytes> out;
  // The same effect is repeated for zones 0 to 5, so one operation gives six transfers.
  for (std::uint8_t z = 0; z < 6; ++z) out.push_back(blackwell(command, mode, speed, bright, c, z));
  return out;
}
// Builds the 25 transfers of a Fusion 2 multi-colour effect: for each index n from 1 to 5, one
// 0x88 packet with the mode settings and then four packets with two colours each. Needs at least
// one colour, because the clamping below uses size() - 1.
std::vector<Bytes> fusion2(std::uint8_t mode, std::uint8_t speed, std::uint8_t bright, std::uint8_t extra,
                           std::initializer_list<Rgb> colors) {
  std::vector<Rgb> cs(colors);
  std::vector<Bytes> out;
  for (std::uint8_t n = 1; n <= 5; ++n) {
    out.push_back({0x88, mode, speed, bright, extra, n, 0x00, 0x00});
    // Each index owns four consecutive registers: n = 1 uses 0xB0 to 0xB3 and n = 5 uses 0xC0 to
    // 0xC3.
    const auto base = static_cast<std::uint8_t>(0xB0 + 4 * (n - 1));
    for (std::uint8_t k = 0; k < 4; ++k) {
      // Packet k carries colours 2k and 2k + 1, and past the end of the list the last colour
      // repeats. With A, B, C the four packets hold A B, C C, C C, C C; with A, B, C, A, B they
      // hold A B, C A, B B, B B.
      const Rgb a = cs[std::min<std::size_t>(2 * k, cs.size() - 1)];
      const Rgb b = cs[std::min<std::size_t>(2 * k + 1, cs.size() - 1)];
      out.push_back({static_cast<std::uint8_t>(base + k), mode, a.r, a.g, a.b, b.r, b.g, b.b});
    }
  }
  return out;
}
// This chip takes a frame one byte per transfer, so four frame bytes become four transfers. With
// padding, four single zero bytes follow, making eight; the cases expect that at address 0x62 and
// not at 0x47.
std::vector<Bytes> frame_bytes(std::initializer_list<std::uint8_t> frame, bool padded) {
  std::vector<Bytes> out;
  for (const auto b : frame) out.push_back({b});
  if (padded) out.insert(out.end(), 4, Bytes{0x00});
  return out;
}

const Bytes kFusion2Hello = {0xAB, 0, 0, 0};
const Bytes kBlackwellHello = {0x01, 0x01, 0x01, 0x00};

// Turing sends brightness unchanged, and its breathing time falls from 1250 at speed 0 to 250 at
// speed 100. Ampere scales brightness to 255, so 50 becomes 127.5 and is sent as 128. Its
// color-stack direction is 1 for left and 0 for right. The last case restores a record with the
// right tag but only three bytes: the controller switches the lighting off instead of returning an
// error.
INSTANTIATE_TEST_SUITE_P(
    Evga, VendorTransfers,
    ::testing::Values(
        VendorCase{"gp102_writes_to_0x4a", K::EvgaGp102, 0x49,
                   [](VendorBench& b) {
                     // The GP102 is identified at 0x49 but takes its colours at 0x4A, so this case
                     // needs two chips on the bus and sets written_to.
                     b.attach(0x49, std::make_shared<RegisterChip>())->set_reg(0x04, 0x91);
                     b.attach(0x4A, std::make_shared<RegisterChip>());
                   },
                   static_color(0x030201),
                   seq({{0x0C, 0x01}, {0x0E, 0xE5}, {0x0E, 0xE9}, {0x09, 1}, {0x0A, 2}, {0x0B, 3}, {0x0E, 0xE0}}),
                   0x4A},
        VendorCase{
            "turing_breathing_one_color_speed_0", K::EvgaGpuV2, 0x49, register_chip_at(0x49),
            fx(effect_request("breathing", {kA}, 0, 100)),
            concat({kTuringUnlock, turing_colors(kA, kA, 100), turing_timing(1250, 1250), {{0x60, 34}}, kTuringLock})},
        VendorCase{
            "turing_breathing_speed_100", K::EvgaGpuV2, 0x49, register_chip_at(0x49),
            fx(effect_request("breathing", {kA, kB}, 100, 5)),
            concat({kTuringUnlock, turing_colors(kA, kB, 5), turing_timing(250, 250), {{0x60, 34}}, kTuringLock})},
        VendorCase{
            "turing_flashing_zeroes_two_pairs", K::EvgaGpuV2, 0x49, register_chip_at(0x49),
            fx(effect_request("flashing", {kA}, 0, 100)),
            concat({kTuringUnlock, turing_colors(kA, kA, 100), turing_timing(2500, 0), {{0x60, 51}}, kTuringLock})},
        VendorCase{"ampere_color_stack_left", K::EvgaGpuV3, 0x2D, register_chip_at(0x2D),
                   fx(effect_request("color-stack", {kA, kB}, 50, 100, Direction::Left)),
                   seq({kAmpereBegin,
                        {0xE6, 0x04, 0x02, 0xFF, 0xFF, 0xFF},
                        {0xEB, 0x04, 0x01, 0xFF, 0xFF, 0xFF},
                        color_block(0xDD, 255, {kA, kB}, 10500),
                        ampere_commit(8)})},
        VendorCase{"ampere_color_stack_right", K::EvgaGpuV3, 0x2D, register_chip_at(0x2D),
                   fx(effect_request("color-stack", {kA, kB}, 50, 100, Direction::Right)),
                   seq({kAmpereBegin,
                        {0xE6, 0x04, 0x02, 0xFF, 0xFF, 0xFF},
                        {0xEB, 0x04, 0x00, 0xFF, 0xFF, 0xFF},
                        color_block(0xDD, 255, {kA, kB}, 10500),
                        ampere_commit(8)})},
        VendorCase{"ampere_color_cycle_two_colors", K::EvgaGpuV3, 0x2D, register_chip_at(0x2D),
                   fx(effect_request("color-cycle", {kA, kB}, 50, 50)),
                   seq({kAmpereBegin,
                        {0xE5, 0x04, 0x02, 0xFF, 0xFF, 0xFF},
                        color_block(0xCD, 128, {kA, kB}, 10500),
                        ampere_commit(4)})},
        VendorCase{"ampere_static_100", K::EvgaGpuV3, 0x2D, register_chip_at(0x2D),
                   fx(effect_request("static", {kA}, {}, 100)),
                   seq({kAmpereBegin, {0xC1, 0x04, 255, 0x11, 0x22, 0x33}, ampere_commit(1)})},
        VendorCase{"ampere_static_50", K::EvgaGpuV3, 0x2D, register_chip_at(0x2D),
                   fx(effect_request("static", {kA}, {}, 50)),
                   seq({kAmpereBegin, {0xC1, 0x04, 128, 0x11, 0x22, 0x33}, ampere_commit(1)})},
        VendorCase{"pascal_short_record_switches_off", K::EvgaGpuV1, 0x49, register_chip_at(0x49),
                   [](RgbController& c) { return c.restore(snapshot_with_tag(0xE1, std::array<std::uint8_t, 3>{})); },
                   seq({{0x0C, 0x00}})}),
    [](const auto& info) { return info.param.name; });

// Speed falls into bands where a lower register value goes with a higher speed: 24 gives 4, 25
// gives 2 and 75 gives 1, so 24 and 25 pin one edge. v1 sends brightness as it is, while v2 maps
// 0, 50 and 100 to 20, 60 and 100. v1 writes one register per channel; v2 sends wave and breathing
// colours as one block in blue, green, red order. The effect number goes to 0x22 last in both.
INSTANTIATE_TEST_SUITE_P(
    Msi, VendorTransfers,
    ::testing::Values(
        VendorCase{"v1_static_one_color_in_three_slots", K::MsiGpu, 0x68, register_chip_at(0x68),
                   fx(effect_request("static", {kA}, {}, 50)),
                   seq({{0x26, 0},
                        {0x30, 0x11},
                        {0x31, 0x22},
                        {0x32, 0x33},
                        {0x27, 0x11},
                        {0x28, 0x22},
                        {0x29, 0x33},
                        {0x2A, 0x11},
                        {0x2B, 0x22},
                        {0x2C, 0x33},
                        {0x36, 50},
                        {0x22, 0x13}})},
        VendorCase{"v1_speed_24", K::MsiGpu, 0x68, register_chip_at(0x68), fx(effect_request("rainbow", {}, 24, 0)),
                   seq({{0x26, 0}, {0x36, 0}, {0x38, 0x04}, {0x22, 0x08}})},
        VendorCase{"v1_speed_25", K::MsiGpu, 0x68, register_chip_at(0x68), fx(effect_request("rainbow", {}, 25, 0)),
                   seq({{0x26, 0}, {0x36, 0}, {0x38, 0x02}, {0x22, 0x08}})},
        VendorCase{"v1_speed_75", K::MsiGpu, 0x68, register_chip_at(0x68), fx(effect_request("rainbow", {}, 75, 0)),
                   seq({{0x26, 0}, {0x36, 0}, {0x38, 0x01}, {0x22, 0x08}})},
        VendorCase{"v2_brightness_50", K::MsiGpuV2, 0x68, register_chip_at(0x68),
                   fx(effect_request("static", {kA}, {}, 50)),
                   seq({{0x2E, 0}, {0x22, 0x1C}, {0x30, 0x11}, {0x31, 0x22}, {0x32, 0x33}, {0x36, 60}, {0x22, 0x13}})},
        VendorCase{"v2_wave_left", K::MsiGpuV2, 0x68, register_chip_at(0x68),
                   fx(effect_request("wave", {kA}, 100, 100, Direction::Left)),
                   seq({{0x2E, 0},
                        {0x22, 0x1C},
                        {0x46, 0x03},
                        {0x27, 0x33, 0x22, 0x11},
                        {0x28, 0x33, 0x22, 0x11},
                        {0x29, 0x33, 0x22, 0x11},
                        {0x36, 100},
                        {0x38, 0x01},
                        {0x22, 0x08}})},
        VendorCase{"v2_wave_right", K::MsiGpuV2, 0x68, register_chip_at(0x68),
                   fx(effect_request("wave", {kA, kB, kC}, 0, 0, Direction::Right)),
                   seq({{0x2E, 0},
                        {0x22, 0x1C},
                        {0x46, 0x01},
                        {0x27, 0x33, 0x22, 0x11},
                        {0x28, 0x66, 0x55, 0x44},
                        {0x29, 0x99, 0x88, 0x77},
                        {0x36, 20},
                        {0x38, 0x04},
                        {0x22, 0x08}})},
        VendorCase{"v2_rainbow_wave_left", K::MsiGpuV2, 0x68, register_chip_at(0x68),
                   fx(effect_request("rainbow-wave", {}, 50, 100, Direction::Left)),
                   seq({{0x2E, 0}, {0x22, 0x1C}, {0x46, 0x02}, {0x36, 100}, {0x38, 0x02}, {0x22, 0x08}})},
        VendorCase{"v2_breathing_one_color_twice_bgr", K::MsiGpuV2, 0x68, register_chip_at(0x68),
                   fx(effect_request("breathing", {kA}, 50, 100)),
                   seq({{0x2E, 0},
                        {0x22, 0x1C},
                        {0x27, 0x33, 0x22, 0x11},
                        {0x28, 0x33, 0x22, 0x11},
                        {0x36, 100},
                        {0x38, 0x02},
                        {0x22, 0x04}})}),
    [](const auto& info) { return info.param.name; });

// Fusion 2 maps brightness 100 to 99 and speeds 0, 50 and 100 to 0, 3 and 5. An effect without a
// colour leaves out the 0x40 frame. Gradient is written out by hand because its layout changes
// with the index: 1 and 2 use 0xB0, 3 uses 0xB1 with an empty second colour, and 4 and 5 use 0x40
// with the index in byte 4. Blackwell brightness 0 is sent as 1, and off still goes to the six
// zones.
INSTANTIATE_TEST_SUITE_P(
    Gigabyte, VendorTransfers,
    ::testing::Values(
        VendorCase{"fusion_at_0x62_pads_each_frame", K::GigabyteFusionGpu, 0x62, packet_chip_at(0x62, {{0xAB}, {0x14}}),
                   fx(effect_request("static", {kA}, {}, 100)),
                   concat({frame_bytes({0x40, 0x11, 0x22, 0x33}, true), frame_bytes({0x88, 0x01, 0x05, 0x63}, true)})},
        VendorCase{"fusion_elsewhere_color_cycle_without_color", K::GigabyteFusionGpu, 0x47,
                   packet_chip_at(0x47, {{0xAB}, {0x10}}), fx(effect_request("color-cycle", {}, 100, 0)),
                   frame_bytes({0x88, 0x10, 0x09, 0x00}, false)},
        VendorCase{"fusion2_tricolor", K::GigabyteFusion2Gpu, 0x50, packet_chip_at(0x50, {kFusion2Hello}),
                   fx(effect_request("tricolor", {kA, kB, kC}, 100, 100)), fusion2(11, 5, 99, 3, {kA, kB, kC})},
        VendorCase{"fusion2_color_shift_five", K::GigabyteFusion2Gpu, 0x50, packet_chip_at(0x50, {kFusion2Hello}),
                   fx(effect_request("color-shift", {kA, kB, kC, kA, kB}, 0, 0)),
                   fusion2(6, 0, 0, 5, {kA, kB, kC, kA, kB})},
        VendorCase{"fusion2_gradient_extra_8", K::GigabyteFusion2Gpu, 0x50, packet_chip_at(0x50, {kFusion2Hello}),
                   fx(effect_request("gradient", {kA}, 50, 50)),
                   seq({{0x88, 5, 3, 50, 8, 1, 0, 0},
                        {0xB0, 5, 0x11, 0x22, 0x33, 0x11, 0x22, 0x33},
                        {0x88, 5, 3, 50, 8, 2, 0, 0},
                        {0xB0, 5, 0x11, 0x22, 0x33, 0x11, 0x22, 0x33},
                        {0x88, 5, 3, 50, 8, 3, 0, 0},
                        {0xB1, 5, 0x11, 0x22, 0x33, 0, 0, 0},
                        {0x88, 5, 3, 50, 8, 4, 0, 0},
                        {0x40, 0x11, 0x22, 0x33, 4, 0, 0, 0},
                        {0x88, 5, 3, 50, 8, 5, 0, 0},
                        {0x40, 0x11, 0x22, 0x33, 5, 0, 0, 0}})},
        VendorCase{"blackwell_off_six_times", K::GigabyteFusion2Blackwell, 0x75,
                   packet_chip_at(0x75, {kBlackwellHello}), fx(effect_request("off", {})),
                   blackwell_all(0x12, 0, 4, 10, {0, 0, 0})},
        VendorCase{"blackwell_bounds", K::GigabyteFusion2Blackwell, 0x75, packet_chip_at(0x75, {kBlackwellHello}),
                   fx(effect_request("breathing", {kA}, 100, 0)), blackwell_all(0x12, 2, 6, 1, kA)}),
    [](const auto& info) { return info.param.name; });

// Expected transfers for the static colour 0x030201 only, since the bytes 1, 2, 3 are fixed here.
// Each area gets a seven-byte header and then one packet per LED, with the LED index starting
// again at 0. Without the extra byte that is 2 headers and 24 + 17 LEDs, 43 transfers; with it, 3
// headers and 24 + 19 + 1 LEDs, 47 transfers.
std::vector<Bytes> epic_x(std::uint8_t extra) {
  std::vector<Bytes> out;
  const std::vector<std::pair<std::uint8_t, unsigned>> areas =
      extra ? std::vector<std::pair<std::uint8_t, unsigned>>{{0x04, 24}, {0x02, 19}, {0x0F, 1}}
            : std::vector<std::pair<std::uint8_t, unsigned>>{{0x04, 24}, {0x02, 17}};
  for (const auto& [area, count] : areas) {
    out.push_back({area, 0x09, 0xFF, 0, 0, 0, 0});
    for (unsigned i = 0; i < count; ++i) out.push_back({area, 0x09, 0xFF, static_cast<std::uint8_t>(i), 0, 1, 2, 3});
  }
  return out;
}

// The first case fixes the order red, blue, green (0x6C, 0x6E, 0x6D), which is easy to tidy up by
// mistake. On Lovelace the fourth byte has two uses: it carries the timing for breathing (25 at
// speed 0) and flashing (0 at speed 100), but counts 0, 1, 2 across the three packets of static.
// Off is a single packet with zeros after the register.
INSTANTIATE_TEST_SUITE_P(
    Pny, VendorTransfers,
    ::testing::Values(
        VendorCase{"turing_ada_blue_before_green", K::PnyGpu, 0x49, register_chip_at(0x49), static_color(0x030201),
                   seq({{0xE0, 0}, {0x60, 1}, {0x6C, 1}, {0x6E, 3}, {0x6D, 2}, {0x6F, 0x64}})},
        VendorCase{"turing_ada_color_cycle_40", K::PnyGpu, 0x49, register_chip_at(0x49),
                   fx(effect_request("color-cycle", {}, 40)),
                   seq({{0xE0, 0x01}, {0xE1, 0x00}, {0xE2, 0x28}, {0xE3, 0x1F}})},
        VendorCase{"lovelace_breathing_speed_0", K::PnyLovelace, 0x60, register_chip_at(0x60),
                   fx(effect_request("breathing", {kA}, 0)), seq({{0x02, 0x02, 0xFF, 25, 0, 0x11, 0x22, 0x33}})},
        VendorCase{"lovelace_flashing_speed_100", K::PnyLovelace, 0x60, register_chip_at(0x60),
                   fx(effect_request("flashing", {kA}, 100, 100)), seq({{0x02, 0x05, 0xFF, 0, 0, 0x11, 0x22, 0x33}})},
        VendorCase{"lovelace_static_three_packets", K::PnyLovelace, 0x60, register_chip_at(0x60),
                   fx(effect_request("static", {kA})),
                   seq({{0x02, 0x06, 0xFF, 0, 0, 0x11, 0x22, 0x33},
                        {0x02, 0x06, 0xFF, 1, 0, 0x11, 0x22, 0x33},
                        {0x02, 0x06, 0xFF, 2, 0, 0x11, 0x22, 0x33}})},
        VendorCase{"lovelace_off_one_packet", K::PnyLovelace, 0x60, register_chip_at(0x60),
                   fx(effect_request("off", {})), seq({{0x02, 0, 0, 0, 0, 0, 0, 0}})},
        VendorCase{"epic_x_without_extra", K::PnyArgbEpicX, 0x60, register_chip_at(0x60), static_color(0x030201),
                   epic_x(0)}),
    [](const auto& info) { return info.param.name; });

// Galax writes colours before the effect registers, and effects without colours skip them. On v2 a
// static colour ends with 0x64 in 0x2D, while the effects put a level there: 3 for brightness 100,
// 1 for brightness 0. A Colorful packet ends with the 16-bit sum of the bytes before it, low byte
// first: for red the sum is 941, or 0x03AD, sent as 0xAD 0x03; black lacks one 0xFF, giving
// 0x02AE.
INSTANTIATE_TEST_SUITE_P(
    GalaxAndColorful, VendorTransfers,
    ::testing::Values(
        VendorCase{"galax_v1_static_colors_first", K::GalaxV1, 0x23, register_chip_at(0x23, 0x30),
                   fx(effect_request("static", {kA})),
                   seq({{0x02, 0x11}, {0x03, 0x22}, {0x04, 0x33}, {0x05, 0}, {0x06, 1}})},
        VendorCase{"galax_v1_rainbow_no_colors", K::GalaxV1, 0x23, register_chip_at(0x23, 0x27),
                   fx(effect_request("rainbow", {})), seq({{0x05, 0x84}, {0x06, 0x02}})},
        VendorCase{"galax_v2_static_color_full_brightness", K::GalaxV2, 0x51, register_chip_at(0x51, 0x80),
                   static_color(0x030201), seq({{0x02, 1}, {0x03, 2}, {0x04, 3}, {0x27, 0}, {0x30, 1}, {0x2D, 0x64}})},
        VendorCase{
            "galax_v2_static_effect_brightness_3", K::GalaxV2, 0x51, register_chip_at(0x51, 0x80),
            fx(effect_request("static", {kA}, 0, 100)),
            seq({{0x02, 0x11}, {0x03, 0x22}, {0x04, 0x33}, {0x21, 0}, {0x22, 0}, {0x2D, 3}, {0x27, 0}, {0x30, 1}})},
        VendorCase{
            "galax_v2_breathing_speed_100", K::GalaxV2, 0x51, register_chip_at(0x51, 0x80),
            fx(effect_request("breathing", {kA}, 100, 0)),
            seq({{0x02, 0x11}, {0x03, 0x22}, {0x04, 0x33}, {0x21, 9}, {0x22, 9}, {0x2D, 1}, {0x27, 0}, {0x30, 2}})},
        VendorCase{"galax_v2_external_sync", K::GalaxV2, 0x51, register_chip_at(0x51, 0x80),
                   fx(effect_request("external-sync", {})), seq({{0x27, 1}, {0x30, 1}})},
        VendorCase{"galax_v2_short_record_switches_off", K::GalaxV2, 0x51, register_chip_at(0x51, 0x80),
                   [](RgbController& c) { return c.restore(snapshot_with_tag(0x51, std::array<std::uint8_t, 7>{})); },
                   seq({{0x02, 0}, {0x03, 0}, {0x04, 0}, {0x27, 0}, {0x30, 1}, {0x2D, 0x64}})},
        VendorCase{"colorful_red", K::Colorful, 0x61, packet_chip_at(0x61, {{0xAA, 0xEF, 0x81, 0x00}}),
                   fx(effect_request("direct", {kRed})),
                   seq({{0xAA, 0xEF, 0x12, 0x03, 0x01, 0xFF, 0xFF, 0x00, 0x00, 0xAD, 0x03}})},
        VendorCase{"colorful_black", K::Colorful, 0x61, packet_chip_at(0x61, {{0xAA, 0xEF, 0x81, 0x00}}),
                   [](RgbController& c) { return c.turn_off(); },
                   seq({{0xAA, 0xEF, 0x12, 0x03, 0x01, 0xFF, 0x00, 0x00, 0x00, 0xAE, 0x02}})}),
    [](const auto& info) { return info.param.name; });

TEST(VendorControllers, EpicXWithTheExtraByteDrivesTwoMoreLedsAndAFourthZone) {
  VendorBench bench;
  bench.attach(0x60, std::make_shared<RegisterChip>());
  // The extra byte of 1 selects the larger layout; the table cases always pass 0.
  auto ctl = bench.identify(K::PnyArgbEpicX, 0x60, 1);
  ASSERT_TRUE(ctl);
  // The zone count is not the number of areas written: epic_x(1) covers three areas while the
  // controller reports four zones.
  EXPECT_EQ(ctl->zone_count(), 4u);
  ASSERT_TRUE(ctl->set_static_color(0x030201));
  EXPECT_EQ(bench.bytes_written(), epic_x(1));
}

TEST(VendorControllers, IdentificationAcceptsOnlyItsSignature) {
  struct Case {
    K kind;
    std::uint8_t reg0;
    bool accepted;
  };
  // Both Galax kinds are tried at the same address, so only the value in register 0 can decide: v1
  // takes 0x30 and 0x27, v2 takes 0x80, and each refuses a value that belongs to the other.
  for (const auto& c : {Case{K::GalaxV1, 0x30, true}, Case{K::GalaxV1, 0x27, true}, Case{K::GalaxV1, 0x80, false},
                        Case{K::GalaxV2, 0x80, true}, Case{K::GalaxV2, 0x30, false}}) {
    // A new bench for each case keeps the previous chip and its register value off the bus.
    VendorBench bench;
    bench.attach(0x23, std::make_shared<RegisterChip>())->set_reg(0, c.reg0);
    // The unary plus prints the register value as a number; a std::uint8_t would otherwise be
    // streamed as a character.
    EXPECT_EQ(bench.identify(c.kind, 0x23) != nullptr, c.accepted) << controller_kind_name(c.kind) << " " << +c.reg0;
  }
  // Colorful: the reply must start AA EF 81.
  VendorBench wrong;
  // Only the third byte differs from the accepted reply, so a check of the first two bytes alone
  // would let this chip through.
  wrong.attach(0x61, std::make_shared<PacketChip>(std::vector<Bytes>{{0xAA, 0xEF, 0x82, 0x00}}));
  EXPECT_FALSE(wrong.identify(K::Colorful, 0x61));

  // A bus whose reads come back short (two bytes) identifies no Colorful chip.
  class ShortReads final : public I2cBus {
   public:
    // Writes succeed here, so a refusal can only come from what is read back.
    std::expected<void, RgbError> write(std::uint8_t, std::span<const std::uint8_t>) override { return {}; }
    // The two bytes match the start of the signature but the third is absent, so the reply's
    // length has to be checked before its bytes are compared.
    std::expected<Bytes, RgbError> read(std::uint8_t, std::size_t) override { return Bytes{0xAA, 0xEF}; }
    std::expected<Bytes, RgbError> write_read(std::uint8_t, std::span<const std::uint8_t>, std::size_t) override {
      return Bytes{};
    }
  };
  std::unique_ptr<I2cBus> short_bus = std::make_unique<ShortReads>();
  EXPECT_FALSE(identify_colorful(short_bus, 0x61));
  // The identify functions take the caller's pointer by reference and move from it only on
  // success. After a refusal it must still be set, so that the caller can try another kind on the
  // same bus.
  EXPECT_TRUE(short_bus) << "a refused bus stays with the caller";
}

TEST(VendorControllers, MsiV2RefusesRhythmAndPausesAfterEachWriteThatWentThrough) {
  VendorBench bench;
  bench.attach(0x68, std::make_shared<RegisterChip>());
  int pauses = 0;
  // The callback holds references to locals of this test. The counter is declared before the
  // controller, so it outlives the controller that keeps the callback.
  auto ctl = bench.identify(K::MsiGpuV2, 0x68, 0, [&](std::chrono::milliseconds d) {
    EXPECT_EQ(d, std::chrono::milliseconds(20));
    ++pauses;
  });
  ASSERT_TRUE(ctl);
  // Built directly, without check_effect_parameters, so that the refusal tested here is the one
  // made by set_effect itself.
  const ValidatedEffect rhythm{effect_request("rhythm", {kA}, 50, 50), EffectParamForm::SpeedBrightness};
  const auto refused = ctl->set_effect(rhythm);
  ASSERT_FALSE(refused);
  EXPECT_EQ(rgb_error_to_string(refused.error()), "unsupported: effect rhythm is not available on MSI GPU");
  // The refusal has to come before the opening writes of an effect; otherwise the chip would be
  // left half configured.
  EXPECT_TRUE(bench.writes().empty());

  ASSERT_TRUE(run_effect(*ctl, effect_request("color-cycle", {kA, kB, kC}, 50, 50)));
  EXPECT_EQ(bench.writes().size(), 9u);
  // The counter has not been reset since identification, so exactly nine also shows that neither
  // identification nor the refused effect paused.
  EXPECT_EQ(pauses, 9);

  pauses = 0;
  // Lets two transfers to this address through and fails the following one with EIO. The operation
  // must report the error, and the pause belongs to completed writes only, hence two.
  bench.sim->fail_address_after(kVendorBus, 0x68, 2, EIO);
  EXPECT_FALSE(ctl->set_static_color(0));
  EXPECT_EQ(pauses, 2) << "none after the failed write";
}

TEST(VendorControllers, SnapshotsRestoreOrSwitchOff) {
  VendorBench bench;
  // The true argument gives a chip model that tracks the lock, which the unlocked() check below
  // reads.
  auto chip = bench.attach(0x49, std::make_shared<RegisterChip>(true));
  auto ctl = bench.identify(K::EvgaGpuV2, 0x49);
  ASSERT_TRUE(ctl);
  ASSERT_TRUE(run_effect(*ctl, effect_request("flashing", {kA, kB}, 30, 70)));
  EXPECT_FALSE(chip->unlocked()) << "every Turing write ends locked";
  // Taken after an effect with two colours and its own speed and brightness, so the restore has
  // distinctive values to bring back.
  const auto before = chip->registers();
  auto snap = ctl->snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->size(), 24u);
  ASSERT_TRUE(ctl->set_static_color(0xFFFFFF));
  // Makes sure that the static colour really changed the registers; without this, the comparison
  // after restore could pass with nothing restored.
  EXPECT_NE(chip->registers(), before);
  ASSERT_TRUE(ctl->restore(*snap));
  EXPECT_EQ(chip->registers(), before);

  // A record with another controller's tag is an error, unlike a record with the right tag that is
  // too short, which switches the lighting off in the table cases.
  auto foreign = ctl->restore(snapshot_with_tag(0x33, {}));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(rgb_error_to_string(foreign.error()),
            "unsupported: restore called with a snapshot from a different controller");

  // MSI v1 reads back and writes a 13-byte record; v2 keeps nothing and switches off.
  VendorBench msi;
  auto msi_chip = msi.attach(0x68, std::make_shared<RegisterChip>());
  auto v1 = msi.identify(K::MsiGpu, 0x68);
  ASSERT_TRUE(run_effect(*v1, effect_request("static", {kA, kB, kC}, {}, 40)));
  const auto msi_before = msi_chip->registers();
  auto v1_snap = v1->snapshot();
  ASSERT_TRUE(v1_snap);
  // The 13 recorded bytes plus one byte for the tag that names the controller they came from.
  EXPECT_EQ(v1_snap->size(), 14u);
  // Switching off between snapshot and restore gives the restore something to undo.
  ASSERT_TRUE(v1->turn_off());
  ASSERT_TRUE(v1->restore(*v1_snap));
  auto after = msi_chip->registers();
  // Register 0x26 is the one register allowed to differ after a restore, so its old value is
  // copied in before the full comparison.
  after[0x26] = msi_before[0x26];
  EXPECT_EQ(after, msi_before);
}

// The catalog reaches the vendors' controllers: an MSI board of the 40 series.
TEST(VendorControllers, TheCatalogIdentifiesAnMsiBoardsChip) {
  VendorBench bench;
  bench.attach(0x68, std::make_shared<RegisterChip>());
  std::unique_ptr<I2cBus> bus = std::move(*bench.sim->open(kVendorBus));
  // Goes through the catalog with the board's identifiers instead of naming a controller kind, so
  // this covers the choice of candidates as well as the identification.
  const auto found = probe_rgb_controllers(bus, catalog_candidates_for({0x10DE, 0x2684, 0x1462, 0x5110}), 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->controller->chip_name(), "MSI-ITE9 (v2)");
  // The chip model has no registers preset, so this match rests on a chip being present at the
  // catalogued address, and the result must say so and not claim a stronger proof.
  EXPECT_EQ(found->identified_by, IdentifiedBy::VendorPresence);
  EXPECT_EQ(found->matched_by, MatchedBy::VendorCatalog);
}

}  // namespace
}  // namespace tlvn::rgb
