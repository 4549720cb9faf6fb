/*
 * Checks how fit_listener_caps shrinks the two listener caps until two descriptors per caller plus
 * kOpenFileReserve fit the open file limit. The table implies a reserve of 128: at limit 256, (256
 * - 128) / 2 = 64 callers remain, split 256:64 into 51 and 13.
 */
#include "core/open_file_limit.hpp"

#include <gtest/gtest.h>

namespace tlvn {
namespace {

struct FitCase {
  const char* name;
  ListenerCaps configured;
  std::uint64_t limit;
  ListenerCaps expected;
};

void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class ListenerCapsFit : public ::testing::TestWithParam<FitCase> {};

TEST_P(ListenerCapsFit, LeaveEveryAdmittedCallerItsTwoDescriptors) {
  const auto& c = GetParam();
  const auto fitted = fit_listener_caps(c.configured, c.limit);
  EXPECT_EQ(fitted.data_gateway, c.expected.data_gateway);
  EXPECT_EQ(fitted.model_transfer, c.expected.model_transfer);
  EXPECT_LE(fitted.data_gateway, c.configured.data_gateway);
  EXPECT_LE(fitted.model_transfer, c.configured.model_transfer);
  // Each cap keeps a floor of 1, which needs four descriptors beyond the reserve. At limit 100 the
  // caps are still {1, 1}, so the bound cannot hold there.
  if (c.limit > kOpenFileReserve + 4) {
    EXPECT_LE(2 * (fitted.data_gateway + fitted.model_transfer) + kOpenFileReserve, c.limit);
  }
}

INSTANTIATE_TEST_SUITE_P(
    OpenFiles, ListenerCapsFit,
    ::testing::Values(FitCase{"DefaultsAtSystemdsDefault", {256, 64}, 1024, {256, 64}},
                      FitCase{"DefaultsJustFit", {256, 64}, 768, {256, 64}},
                      FitCase{"DefaultsOneShort", {256, 64}, 767, {255, 64}},
                      FitCase{"DefaultsAt256", {256, 64}, 256, {51, 13}},
                      FitCase{"CeilingsAtTheDefault", {4096, 1024}, 1024, {358, 90}},
                      FitCase{"NothingBeyondTheReserve", {256, 64}, 100, {1, 1}},
                      FitCase{"RaisedLimit", {4096, 1024}, 524288, {4096, 1024}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tlvn
