#include "util/text.hpp"

#include <gtest/gtest.h>

#include "util/env.hpp"

namespace tlvn::util {
namespace {

TEST(Text, TrimAndTrimOrNone) {
  EXPECT_EQ(trim_or_none(" x "), "x");
  EXPECT_EQ(trim_or_none(" "), std::nullopt);
  EXPECT_EQ(trim_or_none(std::nullopt), std::nullopt);
  EXPECT_EQ(trim("\t\n a b \r"), "a b");
  EXPECT_EQ(trim("\xc2\xa0x\xe3\x80\x80"), "x");  // no-break and ideographic space
}

TEST(Text, EnvVarNonemptyKeepsValueUntrimmed) {
  ::setenv("TLVN_TEST_ENV_A", "   ", 1);
  ::setenv("TLVN_TEST_ENV_B", " x ", 1);
  ::setenv("TLVN_TEST_ENV_C", "\xff", 1);
  EXPECT_EQ(env_var_nonempty("TLVN_TEST_ENV_A"), std::nullopt);
  EXPECT_EQ(env_var_nonempty("TLVN_TEST_ENV_B"), " x ");
  EXPECT_EQ(env_var("TLVN_TEST_ENV_C"), std::nullopt);
}

TEST(Text, Base64UrlRoundTripAndStrictness) {
  const std::string data = "\x00\xff\x10hello";
  const auto enc = base64url_encode(std::string_view(data.data(), data.size()));
  EXPECT_EQ(enc.find('='), std::string::npos);
  EXPECT_EQ(base64url_decode(enc), data);
  EXPECT_EQ(base64url_decode("AB=="), std::nullopt);  // padding refused
  EXPECT_EQ(base64url_decode("A+B/"), std::nullopt);  // standard alphabet refused
  EXPECT_EQ(base64url_decode("AB"), std::nullopt);    // non-canonical trailing bits
  EXPECT_EQ(base64_decode(base64_encode(std::span<const std::uint8_t>(
                reinterpret_cast<const std::uint8_t*>(data.data()), data.size()))),
            data);
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("héllo \xe2\x86\x94"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));  // surrogate
  // One U+FFFD per maximal ill-formed prefix, not per byte.
  const std::string r = "\xef\xbf\xbd";
  const std::pair<std::string, std::string> cases[] = {
      {"a\xffz", "a" + r + "z"},
      {"\xe2\x86", r},                      // a character cut short
      {"x\xe2\x86y", "x" + r + "y"},        // cut short inside a text
      {"\xf0\x9f\x98", r},                  // four-byte character cut after three
      {"\xc0\xaf", r + r},                  // overlong lead: never a prefix
      {"\xed\xa0\x80", r + r + r},          // surrogate: the second byte ends it
      {"\xf4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xe2\x86\x94\x80", "\xe2\x86\x94" + r},
      {"\xe2\xe2\x86\x94", r + "\xe2\x86\x94"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lossy_utf8(in), out) << to_hex(in);
}

}  // namespace
}  // namespace tlvn::util
