/*
 * Checks how an LED effect request is parsed and then matched against what a device offers. Colour
 * text is turned into Rgb by parse_hex_color, and parse_led_effect builds a LedEffectRequest from
 * JSON, stopping at the first fault. check_effect_parameters then compares the request with a
 * table of RgbMode rows and yields a validated effect tagged with an EffectParamForm, which says
 * which of speed, brightness and direction are present. Error texts are compared exactly, so a
 * change of wording or of check order shows up here.
 */
#include "rgb/effect.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "rgb/rgb_controller.hpp"
#include "util/text.hpp"

namespace tlvn::rgb {
namespace {

using nlohmann::json;

TEST(LedEffects, ColourTextReadsBothCasesAndWritesLowerCase) {
  for (const char* text : {"FF8000", "ff8000", "Ff8000"}) {
    auto c = parse_hex_color(text);
    ASSERT_TRUE(c) << text;
    EXPECT_EQ(*c, (Rgb{255, 128, 0}));
    EXPECT_EQ(format_hex_color(*c), "ff8000");
    // Packed form keeps red in the lowest byte: 255, 128, 0 becomes 0x0080FF, the reverse of the
    // text order.
    EXPECT_EQ(c->packed(), 0x0080FFu);
  }
  // Each channel is padded to two digits; without that, 1, 2, 3 would give "123".
  EXPECT_EQ(format_hex_color({1, 2, 3}), "010203");
}

TEST(LedEffects, MalformedColourTextsQuoteWhatArrived) {
  // "ff800\n" is six characters long, so a length check alone would let it through; the digits
  // have to be checked too.
  for (const std::string text : {"#ff8000", "fff", "ff80001", "gg0000", "", "ff800\n"}) {
    auto c = parse_hex_color(text);
    ASSERT_FALSE(c) << text;
    EXPECT_EQ(c.error().kind, RgbError::Kind::InvalidColor);
    EXPECT_EQ(rgb_error_to_string(c.error()),
              "invalid color: expected 6 hex digits without '#', got " + util::debug_quoted(text));
  }
  // These two spell the quoted text out in full, since the loop builds its expectation with
  // util::debug_quoted and would not notice a change in that helper. The newline must appear
  // escaped.
  EXPECT_EQ(rgb_error_to_string(parse_hex_color("#ff8000").error()),
            "invalid color: expected 6 hex digits without '#', got \"#ff8000\"");
  EXPECT_EQ(rgb_error_to_string(parse_hex_color("ff800\n").error()),
            "invalid color: expected 6 hex digits without '#', got \"ff800\\n\"");
}

// The order is effect, colours, direction, speed, brightness. Cases with two faults pin it:
// brightness 101 with speed 500 reports speed, and direction "up" with speed 500 reports
// direction. The number's JSON type counts as well as its value, so 50.0 and 1e2 are refused as
// floating point although 50 and 100 are in range.
TEST(LedEffects, RequestChecksRunInOrderAndStopAtTheFirstFault) {
  struct Case {
    const char* payload;
    const char* message;
  };
  const Case cases[] = {
      {R"({"speed":500})", "missing or invalid effect"},
      {R"({"effect":""})", "missing or invalid effect"},
      {R"({"effect":5})", "missing or invalid effect"},
      {R"({"effect":null})", "missing or invalid effect"},
      {R"({"effect":"static","colors":[255]})", "effect colors must be hex strings"},
      {R"({"effect":"static","colors":["ff0000","#00ff00"],"speed":500})",
       "invalid color: expected 6 hex digits without '#', got \"#00ff00\""},
      {R"({"effect":"rainbow","direction":"Left"})", "direction must be \"left\" or \"right\", got \"Left\""},
      {R"({"effect":"rainbow","direction":"up","speed":500})", "direction must be \"left\" or \"right\", got \"up\""},
      {R"({"effect":"breathing","speed":101})", "speed must be an integer from 0 to 100"},
      {R"({"effect":"breathing","speed":-1})", "speed must be an integer from 0 to 100"},
      {R"({"effect":"breathing","speed":50.0})", "speed must be an integer from 0 to 100"},
      {R"({"effect":"breathing","speed":"50"})", "speed must be an integer from 0 to 100"},
      {R"({"effect":"breathing","speed":null})", "speed must be an integer from 0 to 100"},
      {R"({"effect":"breathing","speed":1e2})", "speed must be an integer from 0 to 100"},
      {R"({"effect":"breathing","speed":18446744073709551615})", "speed must be an integer from 0 to 100"},
      {R"({"effect":"breathing","brightness":101,"speed":500})", "speed must be an integer from 0 to 100"},
      {R"({"effect":"breathing","brightness":101})", "brightness must be an integer from 0 to 100"},
  };
  for (const auto& c : cases) {
    auto r = parse_led_effect(json::parse(c.payload));
    ASSERT_FALSE(r) << c.payload;
    EXPECT_EQ(r.error(), c.message) << c.payload;
  }
}

// The parser is lenient where a value has the wrong type but can be ignored: colours given as a
// plain string, or a direction of 1 or null, count as absent, and unknown keys are skipped. A null
// speed, by contrast, is an error in the table above. The effect name keeps its trailing space,
// and 0 and 100 are both valid limits.
TEST(LedEffects, AcceptedRequestsKeepWhatWasSent) {
  struct Case {
    const char* payload;
    LedEffectRequest want;
  };
  const Case cases[] = {
      {R"({"effect":"static ","colors":"ff0000"})", {"static ", {}, {}, {}, {}}},
      {R"({"effect":"static","colors":[]})", {"static", {}, {}, {}, {}}},
      {R"({"effect":"rainbow","direction":1,"speed":100,"brightness":0,"other":true})", {"rainbow", {}, 100, 0, {}}},
      {R"({"effect":"rainbow","direction":null})", {"rainbow", {}, {}, {}, {}}},
      {R"({"effect":"chase","colors":["FF8000","000000"],"direction":"right","speed":0})",
       {"chase", {{255, 128, 0}, {0, 0, 0}}, 0, {}, Direction::Right}},
      {R"({"effect":"chase","direction":"left"})", {"chase", {}, {}, {}, Direction::Left}},
  };
  for (const auto& c : cases) {
    auto r = parse_led_effect(json::parse(c.payload));
    ASSERT_TRUE(r) << c.payload << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.payload;
  }
}

TEST(LedEffects, ColourAtRepeatsTheLastAndDefaultsToBlack) {
  const std::vector<Rgb> two = {{1, 2, 3}, {4, 5, 6}};
  EXPECT_EQ(color_at(two, 0), 0x030201u);
  EXPECT_EQ(color_at(two, 1), 0x060504u);
  // An index past the end takes the last colour, so a short list still covers a longer row of
  // LEDs.
  EXPECT_EQ(color_at(two, 7), 0x060504u);
  EXPECT_EQ(color_at({}, 0), 0u);
}

TEST(LedEffects, ParameterFormsAreNamedByWhatTheyCarry) {
  struct Case {
    bool s, b, d;
    const char* name;
  };
  // The eight rows are the full set of combinations of three flags. Names join their parts in the
  // fixed order speed, brightness, direction.
  for (const auto& c :
       {Case{false, false, false, "none"}, Case{true, false, false, "speed"}, Case{false, true, false, "brightness"},
        Case{false, false, true, "direction"}, Case{true, true, false, "speed+brightness"},
        Case{true, false, true, "speed+direction"}, Case{false, true, true, "brightness+direction"},
        Case{true, true, true, "speed+brightness+direction"}}) {
    EXPECT_EQ(param_form_name(param_form_of(c.s, c.b, c.d)), c.name);
  }
  EXPECT_EQ(rgb_error_to_string(unexpected_param_form("static", EffectParamForm::SpeedDirection)),
            "unsupported: effect static has unexpected validated parameter form speed+direction");
}

TEST(LedEffects, RequestsAreCheckedAgainstTheModeTableInOrder) {
  // After the two names come the smallest and largest colour count, then whether speed, brightness
  // and direction are taken. Omitted flags are false, so "static" takes no parameter and "wave"
  // takes no direction.
  constexpr RgbMode kModes[] = {
      {"static", "Static", 1, 1},
      {"wave", "Wave", 1, 7, true, true},
      {"rainbow", "Rainbow", 0, 0, true, false, false},
  };
  const auto req = [](std::string name, std::size_t colors, bool speed, bool brightness, bool direction) {
    // The colours are fillers; the cases vary just their number.
    LedEffectRequest r{std::move(name), std::vector<Rgb>(colors), {}, {}, {}};
    if (speed) r.speed = 10;
    if (brightness) r.brightness = 20;
    if (direction) r.direction = Direction::Left;
    return r;
  };
  struct Case {
    LedEffectRequest request;
    const char* text;
  };
  // The key must match exactly: neither the display name "Static" nor a trailing space is
  // accepted. The colour count is checked before the parameters, and those go in the order speed,
  // brightness, direction, so "wave" without brightness reports that before the unwanted
  // direction. A count of 300 is reported as 255, the largest u8, and is still refused.
  const Case cases[] = {
      {req("Static", 1, false, false, false), "unsupported: unknown RGB effect Static"},
      {req("static ", 1, false, false, false), "unsupported: unknown RGB effect static "},
      {req("static", 300, false, false, false), "unsupported: effect static expects 1..=1 colors, got 255"},
      {req("wave", 300, false, false, true), "unsupported: effect wave expects 1..=7 colors, got 255"},
      {req("static", 0, true, false, false), "unsupported: effect static expects 1..=1 colors, got 0"},
      {req("wave", 2, false, false, true), "unsupported: effect wave requires parameter speed"},
      {req("wave", 2, true, false, true), "unsupported: effect wave requires parameter brightness"},
      {req("wave", 2, true, true, true), "unsupported: effect wave does not accept parameter direction"},
      {req("rainbow", 0, true, true, true), "unsupported: effect rainbow does not accept parameter brightness"},
  };
  for (const auto& c : cases) {
    auto r = check_effect_parameters(c.request, kModes);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(rgb_error_to_string(r.error()), c.text);
  }
  // Seven colours is the upper limit of "wave" and is included in the range.
  auto ok = check_effect_parameters(req("wave", 7, true, true, false), kModes);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->form, EffectParamForm::SpeedBrightness);
  EXPECT_EQ(ok->speed(), 10);
  EXPECT_EQ(check_effect_parameters(req("static", 1, false, false, false), kModes)->form, EffectParamForm::None);
}

}  // namespace
}  // namespace tlvn::rgb
