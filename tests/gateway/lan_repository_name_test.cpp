// LAN registry names back to the repositories they stand for.
#include <gtest/gtest.h>

#include "gateway/image_reference.hpp"

namespace tlvn::gateway {
namespace {

TEST(LanRepositoryName, DecodesOnlyValidNames) {
  struct Case {
    std::string name;
    std::optional<std::string> repository;
  };
  const std::string a255 = [] {
    std::string hex;
    for (int i = 0; i < 255; ++i) hex += "61";
    return hex;
  }();
  const std::vector<Case> table{
      {"tlvn/646f636b65722e696f2f612f42", "docker.io/a/B"},
      {"tlvn/646F636B65722E696F2F612F42", "docker.io/a/B"},
      {"tlvn/c3a9", "\xc3\xa9"},
      {"tlvn/" + a255, std::string(255, 'a')},
      {"tlvn/" + a255 + "61", std::nullopt},  // 256 bytes
      {"tlvn/", std::nullopt},
      {"tlvn/616", std::nullopt},   // odd
      {"tlvn/6g", std::nullopt},    // not hexadecimal
      {"tlvn/ff", std::nullopt},    // not UTF-8
      {"tlvn/c3", std::nullopt},    // a cut sequence
      {"TLVN/61", std::nullopt},
      {"61", std::nullopt},
      {"x/tlvn/61", std::nullopt},
      {"tlvn/6+", std::nullopt},
  };
  for (const auto& c : table) EXPECT_EQ(decode_lan_repository(c.name), c.repository) << c.name;
}

}  // namespace
}  // namespace tlvn::gateway
