/*
 * Runs argument lists through flag_value for one flag and compares the optional results, showing
 * the joined arguments as a trace when a row fails.
 */
#include <gtest/gtest.h>

#include "app/cli.hpp"

namespace tlvn::app {
namespace {

TEST(FlagValue, JoinedAndSeparateFormsAgree) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::optional<std::string> value;
  };
  // The first occurrence wins, --controller= gives an empty string and not nullopt, and a separate
  // value is taken even when it looks like a flag.
  for (const auto& c : std::vector<Case>{
           {{"enroll", "--controller", "wss://h:1"}, "wss://h:1"},
           {{"enroll", "--controller=wss://h:1"}, "wss://h:1"},
           {{"enroll", "--controller=a=b"}, "a=b"},
           {{"enroll", "--controller="}, ""},
           {{"enroll", "--controller"}, std::nullopt},
           {{"enroll", "--controllers", "x"}, std::nullopt},
           {{"enroll", "--controller=first", "--controller", "second"}, "first"},
           {{"enroll", "--controller", "--token"}, "--token"},
           {{}, std::nullopt},
       }) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    EXPECT_EQ(flag_value(c.args, "--controller"), c.value);
  }
}

}  // namespace
}  // namespace tlvn::app
