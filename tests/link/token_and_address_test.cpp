#include <gtest/gtest.h>

#include "link/session/controller_url.hpp"
#include "link/enroll/enrollment_token.hpp"

namespace tlvn::link {
namespace {

const std::string kSecret(43, 'S');
const std::string kPin = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123-_x";  // 43 base64url

// With sep a row can change the separator alone and keep the length right, so that the length
// check does not answer first.
std::string token(const std::string& secret, const std::string& pin, char sep = '_') {
  return "tv_enroll_" + secret + sep + pin;
}

struct TokenCase {
  const char* name;
  std::string text;
  const char* error;  // null: accepted
};

// The rows also fix which fault is named first. A leading blank makes the token one byte too long,
// yet the prefix is reported; a two-byte character that adds a byte is reported as a wrong length,
// not as bad content. The secret may itself contain an underscore, so the separator is known by
// its position: in separator_elsewhere the length is right and an underscore stands at index 52,
// but index 53 holds x.
const TokenCase kTokenTableCases[] = {
    TokenCase{"valid", token(kSecret, kPin), nullptr},
    TokenCase{"secret_with_underscore_and_dash", token("a_b-" + std::string(39, 'c'), kPin), nullptr},
    TokenCase{"trailing_newline", token(kSecret, kPin) + "\n", "wrong length"},
    TokenCase{"trailing_blank", token(kSecret, kPin) + " ", "wrong length"},
    TokenCase{"leading_blank", " " + token(kSecret, kPin), "missing tv_enroll_ prefix"},
    TokenCase{"upper_case_prefix", "TV_ENROLL_" + kSecret + "_" + kPin, "missing tv_enroll_ prefix"},
    TokenCase{"empty", "", "missing tv_enroll_ prefix"},
    TokenCase{"short", token(kSecret, kPin.substr(1)), "wrong length"},
    TokenCase{"separator_elsewhere", "tv_enroll_" + std::string(42, 'S') + "_x" + kPin, "missing separator"},
    TokenCase{"dash_as_separator", token(kSecret, kPin, '-'), "missing separator"},
    TokenCase{"padding", token(std::string(42, 'S') + "=", kPin), "non-base64url content"},
    TokenCase{"plus_in_pin", token(kSecret, std::string(42, 'P') + "+"), "non-base64url content"},
    TokenCase{"slash_in_secret", token("/" + std::string(42, 'S'), kPin), "non-base64url content"},
    // "é" is two bytes: replacing two ASCII characters keeps the byte length.
    TokenCase{"non_ascii_right_length", token("\xc3\xa9" + std::string(41, 'S'), kPin), "non-base64url content"},
    TokenCase{"non_ascii_wrong_length", token("\xc3\xa9" + std::string(42, 'S'), kPin), "wrong length"}};

TEST(TokenTable, ParsesOrNamesTheFault) {
  for (const auto& c : kTokenTableCases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_enrollment_token(c.text);
    if (c.error == nullptr) {
      // ASSERT leaves the whole test on failure, so the lines below do not read a value that is
      // absent; later rows are then not run.
      ASSERT_TRUE(parsed) << parsed.error().display();
      // The prefix fills indexes 0 to 9, the secret 10 to 52 and the separator 53, so the pin
      // starts at 54 and a whole token is 97 bytes.
      EXPECT_EQ(parsed->secret, c.text.substr(10, 43));
      EXPECT_EQ(parsed->pin, c.text.substr(54));
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error().kind(), WorkerError::Kind::EnrollmentToken);
      EXPECT_EQ(parsed.error().display(), std::string("enrollment token malformed: ") + c.error);
      // The token is a secret: the error never quotes it.
      EXPECT_EQ(parsed.error().display().find(kSecret.substr(0, 10)), std::string::npos);
    }
  }
}

TEST(Base64UrlText, AcceptsOnlyTheAlphabet) {
  // Empty text passes, so a caller that needs content has to check the length itself.
  EXPECT_TRUE(is_base64url_text(""));
  EXPECT_TRUE(is_base64url_text("AZaz09-_"));
  EXPECT_FALSE(is_base64url_text("a+b"));
  EXPECT_FALSE(is_base64url_text("a=b"));
  EXPECT_FALSE(is_base64url_text("a b"));
}

// The blank after \x94 also ends the hex escape; without it the e of "expected" would be read as
// another hex digit.
constexpr const char* kAuthorityOnly =
    " \xE2\x80\x94 expected authority only (scheme://host:port; the worker adds /ws/worker itself)";

struct AuthorityCase {
  const char* name;
  std::string address;
  std::string error;  // empty: accepted
};

const AuthorityCase kAuthorityTableCases[] = {
    AuthorityCase{"scheme_host_port", "wss://10.0.0.5:8443", ""},
    AuthorityCase{"trailing_slash", "wss://10.0.0.5:8443/", ""},
    AuthorityCase{"ws_worker_path", "wss://10.0.0.5:8443/ws/worker", ""},
    AuthorityCase{"no_scheme", "ctl.example:8443", ""},
    AuthorityCase{"blanks_ignored", "  https://ctl:9443  ", ""},
    AuthorityCase{"ws_worker_slash", "wss://h:1/ws/worker/",
                  "controller URL wss://h:1/ws/worker/ carries a path (/ws/worker/)" + std::string(kAuthorityOnly)},
    AuthorityCase{"other_path", "https://h:1/api",
                  "controller URL https://h:1/api carries a path (/api)" + std::string(kAuthorityOnly)},
    AuthorityCase{"query_first", "wss://h:1/api?x=1",
                  "controller URL wss://h:1/api?x=1 carries a query/fragment" + std::string(kAuthorityOnly)},
    AuthorityCase{"fragment", "wss://h:1#f",
                  "controller URL wss://h:1#f carries a query/fragment" + std::string(kAuthorityOnly)},
    AuthorityCase{"other_scheme", "ftp://h:1",
                  "controller URL ftp://h:1 carries a path (//h:1)" + std::string(kAuthorityOnly)},
    AuthorityCase{"blanks_kept_in_message", " wss://h:1/x ",
                  "controller URL  wss://h:1/x  carries a path (/x)" + std::string(kAuthorityOnly)},
    AuthorityCase{"no_scheme_with_path", "h:1/x",
                  "controller URL h:1/x carries a path (/x)" + std::string(kAuthorityOnly)}};

TEST(AuthorityTable, AcceptsOnlySchemeHostAndPort) {
  for (const auto& c : kAuthorityTableCases) {
    SCOPED_TRACE(c.name);
    auto r = validate_controller_authority(c.address);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().display();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), WorkerError::Kind::Config);
      EXPECT_EQ(r.error().display(), "config: " + c.error);
    }
  }
}

// An empty host marks a row that must fail; port is then not compared, and error is the text after
// "config: ".
struct UrlCase {
  const char* name;
  std::string input;
  std::string host;  // empty: an error
  std::uint16_t port;
  std::string error;
};

const UrlCase kControllerUrlTableCases[] = {
    UrlCase{"full", "  wss://10.0.0.5:9443/ws/worker  ", "10.0.0.5", 9443, ""},
    UrlCase{"bare", "10.0.0.5", "10.0.0.5", 8443, ""},
    UrlCase{"https_default_port", "https://10.0.0.6", "10.0.0.6", 8443, ""},
    UrlCase{"plus_port", "ws://h:+80", "h", 80, ""},
    UrlCase{"no_host", "wss://:8443", "", 0, "no host in wss://:8443"},
    UrlCase{"empty_port", "wss://10.0.0.5:", "", 0, "bad port in wss://10.0.0.5:"},
    UrlCase{"port_too_big", " wss://10.0.0.5:99999", "", 0, "bad port in  wss://10.0.0.5:99999"},
    UrlCase{"bracketed_v6", "wss://[fd00::5]:8443", "", 0, "bad port in wss://[fd00::5]:8443"},
    UrlCase{"unknown_scheme", "ftp://10.0.0.5", "", 0, "bad port in ftp://10.0.0.5"},
    UrlCase{"empty", "", "", 0, "no host in "}};

TEST(ControllerUrlTable, ParsesHostAndPort) {
  for (const auto& c : kControllerUrlTableCases) {
    SCOPED_TRACE(c.name);
    auto r = parse_controller_url(c.input);
    if (c.host.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), WorkerError::Kind::Config);
      EXPECT_EQ(r.error().display(), "config: " + c.error);
    } else {
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->host, c.host);
      EXPECT_EQ(r->port, c.port);
    }
  }
}

TEST(WorkerSocketUrl, IsBuiltFromHostAndPort) {
  EXPECT_EQ(worker_socket_url("10.0.0.5", 8443), "wss://10.0.0.5:8443/ws/worker");
  // The scheme is replaced by wss, port 9 is kept and the worker path is added.
  EXPECT_EQ(controller_url_or_placeholder("https://ctl:9"), "wss://ctl:9/ws/worker");
  // parse_controller_url refuses empty text; here it yields a fixed URL with port 0, so the caller
  // gets a string and no error.
  EXPECT_EQ(controller_url_or_placeholder(""), "wss://invalid.localhost:0/ws/worker");
}

}  // namespace
}  // namespace tlvn::link
