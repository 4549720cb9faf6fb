// The readers of the Docker daemon's JSON replies on replies no engine sends:
// a number past the signed 64-bit range, read where a count, a size, a time or
// a port goes, makes the whole reply unreadable instead of an undefined
// conversion (the first row is the reply a fuzzer found).
#include "docker/docker_replies.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace tlvn::docker {
namespace {

TEST(DockerReplies, NumbersOutsideTheSignedRangeMakeTheReplyUnreadable) {
  using Read = std::function<std::optional<DockerError>(const std::string&)>;
  const auto error_of = [](auto result) -> std::optional<DockerError> {
    if (result) return std::nullopt;
    return result.error();
  };
  const Read info = [&](const std::string& b) { return error_of(read_info_reply(b)); };
  const Read containers = [&](const std::string& b) { return error_of(read_container_list_reply(b)); };
  const Read inspect = [&](const std::string& b) { return error_of(read_container_inspect_reply(b)); };
  const Read images = [&](const std::string& b) { return error_of(read_image_list_reply(b)); };
  struct Case {
    const char* name;
    Read read;
    std::string body;
    bool readable;
  };
  const std::vector<Case> cases = {
      {"NCPU far past the range (fuzzer)", info,
       R"({"ID": "FAKE:DOCK", "Contareins": 2, "ContainersRunning": 1, "Images": 3, "Driver": "overebian GNU/Linux 12 ", )"
       R"("NCPU": 8544325555555555555555000, "Name": "host", "ServerVsersion": "26.1.1"})",
       false},
      {"MemTotal 2^63", info, R"({"MemTotal": 9223372036854775808})", false},
      {"MemTotal as a float of 2^63", info, R"({"MemTotal": 9.223372036854775808e18})", false},
      {"Images below -2^63", info, R"({"Images": -1e19})", false},
      {"largest signed value", info, R"({"MemTotal": 9223372036854775807, "NCPU": -9223372036854775808})", true},
      {"a whole float in range", info, R"({"NCPU": 8.0})", true},
      {"Created past the range", containers, R"([{"Id": "c", "Created": 1e300}])", false},
      {"a port past the range", containers, R"([{"Id": "c", "Ports": [{"PrivatePort": 1e30}]}])", false},
      {"ExitCode past the range", inspect, R"({"Id": "c", "State": {"ExitCode": 18446744073709551615}})", false},
      {"a device count past the range", inspect,
       R"({"Id": "c", "HostConfig": {"DeviceRequests": [{"Count": -1e40}]}})", false},
      {"Size past the range", images, R"([{"Id": "i", "Size": 1e20}])", false},
  };
  for (const auto& c : cases) {
    const auto error = c.read(c.body);
    EXPECT_EQ(!error, c.readable) << c.name;
    if (error) {
      EXPECT_EQ(error->kind(), DockerError::Kind::Json) << c.name;
      EXPECT_TRUE(error->message().starts_with("Docker sent a reply of an unexpected shape: ")) << error->message();
    }
  }
}

}  // namespace
}  // namespace tlvn::docker
