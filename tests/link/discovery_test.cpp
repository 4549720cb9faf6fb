/*
 * Checks the JSON datagrams by which a node asks for a controller and a controller announces
 * itself. Announcements are built as text, changed in one spot and passed to the parser together
 * with the wanted cluster, and the parser must accept or drop them. The writers are checked by the
 * exact start of their output and by reading that output back. The last test pins the texts of the
 * enrollment modes, which the announcements carry in their wire form.
 */
#include <gtest/gtest.h>

#include "link/enroll/discovery_datagrams.hpp"

namespace tlvn::link {
namespace {

// The span does not own the characters. A temporary string may be passed directly, because it
// lives until the end of the full expression that holds the parser call.
std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

const std::string kPin(43, 'p');

// The extra members are placed right before the closing brace, so a non-empty argument must begin
// with a comma.
std::string announce(const std::string& members) {
  return R"({"v":2,"kind":"tolvane.announce","cluster":"default","host":"10.0.0.5","mtls_port":8443,"spki_pin":")" +
         kPin + R"(","enrollment_mode":"approval")" + members + "}";
}

struct AnnounceCase {
  const char* name;
  std::string datagram;
  bool accepted;
};

// Replaces the first match, and `from` must occur in the text: otherwise find gives npos and
// std::string::replace throws std::out_of_range.
std::string replace(std::string s, const std::string& from, const std::string& to) {
  s.replace(s.find(from), from.size(), to);
  return s;
}

// Every rejected row differs from the accepted minimal datagram in one point, so a failure names
// the rule that broke. The table must stay below kPin, as objects in one source file are
// initialized in order of definition. The cut datagram's 60 bytes end right after the "host" key
// and its colon.
const AnnounceCase kAnnounceTableCases[] = {
    AnnounceCase{"minimal", announce(""), true},
    AnnounceCase{"expiry_null", announce(R"(,"enrollment_expires_at":null)"), true},
    AnnounceCase{"unknown_keys_ignored",
                 announce(R"(,"managerVersion":5,"managerBuildInfo":{"x":[1]},"ts":"later","other":null)"), true},
    AnnounceCase{"surrounding_white_space", " \n" + announce("") + "\t ", true},
    AnnounceCase{"no_mode", replace(announce(""), R"(,"enrollment_mode":"approval")", ""), false},
    AnnounceCase{"capital_mode", replace(announce(""), "approval", "Approval"), false},
    AnnounceCase{"unknown_mode", replace(announce(""), "approval", "open"), false},
    AnnounceCase{"v1", replace(announce(""), R"("v":2)", R"("v":1)"), false},
    AnnounceCase{"v3", replace(announce(""), R"("v":2)", R"("v":3)"), false},
    AnnounceCase{"cluster_case", replace(announce(""), R"("default")", R"("Default")"), false},
    AnnounceCase{"kind_case", replace(announce(""), "tolvane.announce", "Tolvane.announce"), false},
    AnnounceCase{"port_zero", replace(announce(""), "8443", "0"), false},
    AnnounceCase{"port_too_big", replace(announce(""), "8443", "70000"), false},
    AnnounceCase{"empty_host", replace(announce(""), "10.0.0.5", ""), false},
    AnnounceCase{"empty_pin", replace(announce(""), kPin, ""), false},
    AnnounceCase{"host_twice", announce(R"(,"host":"10.0.0.6")"), false},
    AnnounceCase{"second_value", announce("") + "{}", false},
    AnnounceCase{"port_as_string", replace(announce(""), "8443", "\"8443\""), false},
    AnnounceCase{"cut_datagram", announce("").substr(0, 60), false}};

TEST(AnnounceTable, AcceptsOrDrops) {
  for (const auto& c : kAnnounceTableCases) {
    SCOPED_TRACE(c.name);
    // The second argument is the cluster the reader belongs to. The comparison respects case, so
    // "Default" is dropped.
    const auto got = deserialize_announce(bytes(c.datagram), "default");
    EXPECT_EQ(got.has_value(), c.accepted) << c.datagram;
  }
}

TEST(Announce, KeepsWhatTheReaderNeeds) {
  const auto got =
      deserialize_announce(bytes(announce(R"(,"enrollment_expires_at":"2030-01-01T00:00:00Z")")), "default");
  ASSERT_TRUE(got);
  // The expiry is kept as the text that came in, while the mode is turned into its enum value.
  EXPECT_EQ(*got, (DiscoveredController{"10.0.0.5", kPin, "2030-01-01T00:00:00Z", 8443, EnrollmentMode::Approval}));
}

TEST(Announce, WriterRoundTrips) {
  Announce a{"lab", "ctl.local", 9443, kPin, EnrollmentMode::Automatic, std::nullopt};
  // The expected start below ends at the "ts" key, because the time written there changes from run
  // to run.
  const auto text = serialize_announce(a);
  ASSERT_TRUE(text);
  // Nothing about the answering node's build follows the enrollment keys.
  EXPECT_TRUE(text->starts_with(
      R"({"v":2,"kind":"tolvane.announce","cluster":"lab","host":"ctl.local","mtls_port":9443,"spki_pin":")" + kPin +
      R"(","enrollment_mode":"automatic","enrollment_expires_at":null,"ts":)"))
      << *text;
  EXPECT_EQ(text->find("manager"), std::string::npos) << *text;
  // Must name the cluster that was written, since an announcement for another cluster is dropped.
  // The null expiry is accepted on the way back.
  const auto back = deserialize_announce(bytes(*text), "lab");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->enrollment_mode, EnrollmentMode::Automatic);
}

TEST(Query, DirectedToOnlyWhenGiven) {
  // Without a target the key is left out entirely, unlike the announcement's expiry, which is
  // written as null.
  auto plain = serialize_discovery_query("default", std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->starts_with(R"({"v":2,"kind":"tolvane.query","cluster":"default","ts":)")) << *plain;
  EXPECT_EQ(plain->find("directed_to"), std::string::npos);
  auto directed = serialize_discovery_query("default", "ctl:8443");
  ASSERT_TRUE(directed);
  EXPECT_TRUE(
      directed->starts_with(R"({"v":2,"kind":"tolvane.query","cluster":"default","directed_to":"ctl:8443","ts":)"));
  const auto read = deserialize_discovery_query(bytes(*directed));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->cluster, "default");
  EXPECT_EQ(read->directed_to, "ctl:8443");
  // A query that names no cluster is refused.
  EXPECT_FALSE(deserialize_discovery_query(bytes(R"({"v":2,"kind":"tolvane.query"})")));
}

TEST(EnrollmentMode, WireAndDisplayTexts) {
  EXPECT_EQ(enrollment_mode_wire(EnrollmentMode::Disabled), "disabled");
  EXPECT_EQ(enrollment_mode_display(EnrollmentMode::Approval), "Approval");
  EXPECT_EQ(enrollment_mode_from_wire("automatic"), EnrollmentMode::Automatic);
  // Reading takes the lower-case wire text, so the display form "Automatic" gives no mode.
  EXPECT_FALSE(enrollment_mode_from_wire("Automatic"));
}

}  // namespace
}  // namespace tlvn::link
