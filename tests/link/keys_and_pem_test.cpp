#include <gtest/gtest.h>

#include "link/trust/client_key.hpp"
#include "link/trust/pem.hpp"
#include "link/trust/spki_pin.hpp"
#include "support/test_support.hpp"
#include "util/text.hpp"

namespace tlvn::link {
namespace {

using tlvn::testing::run_process;
using tlvn::testing::TempDir;

std::string sh(const std::string& script, const std::string& input = "") {
  tlvn::testing::ProcessOptions opts;
  opts.stdin_data = input;
  const auto r = run_process({"sh", "-c", script}, opts);
  EXPECT_EQ(r.exit_code, 0) << script << "\n" << r.err;
  return r.out;
}

std::string first_line(const std::string& s) { return s.substr(0, s.find('\n')); }

// Every line of a PEM text is at most 64 columns, ends with a single LF, and
// the text ends with one.
void expect_pem_layout(const std::string& pem, const std::string& label) {
  ASSERT_TRUE(pem.starts_with("-----BEGIN " + label + "-----\n")) << pem;
  ASSERT_TRUE(pem.ends_with("-----END " + label + "-----\n")) << pem;
  EXPECT_EQ(pem.find('\r'), std::string::npos);
  EXPECT_EQ(pem.find("\n\n"), std::string::npos);
  std::size_t start = pem.find('\n') + 1;
  const std::size_t body_end = pem.rfind("-----END");
  std::size_t full_lines = 0, short_lines = 0;
  while (start < body_end) {
    const auto nl = pem.find('\n', start);
    const auto len = nl - start;
    EXPECT_LE(len, 64u);
    (len == 64 ? full_lines : short_lines)++;
    start = nl + 1;
  }
  EXPECT_GT(full_lines, 0u);
  EXPECT_LE(short_lines, 1u);
}

class SpkiPinMatchesOpenssl : public ::testing::TestWithParam<const char*> {};

TEST_P(SpkiPinMatchesOpenssl, ForCertificatesOfEachKeyKind) {
  TempDir dir;
  const auto c = (dir / "c.pem").string();
  sh(std::string("openssl req -x509 -newkey ") + GetParam() + " -nodes -keyout '" + (dir / "k.pem").string() +
     "' -out '" + c + "' -subj /CN=pin-test -days 2 2>/dev/null");
  const auto expected = first_line(sh("openssl x509 -pubkey -noout -in '" + c +
                                      "' | openssl pkey -pubin -outform DER | openssl dgst -sha256 -binary | "
                                      "basenc --base64url | tr -d =\n"));
  const auto pem = tlvn::testing::read_text(c);
  const auto ders = parse_pem_certificates(pem);
  ASSERT_EQ(ders.size(), 1u);
  EXPECT_EQ(spki_pin_of_cert(ders[0]), expected);
  EXPECT_EQ(pem_first_cert_spki_pin(pem), expected);
  EXPECT_EQ(expected.size(), kSpkiPinLength);
}

INSTANTIATE_TEST_SUITE_P(Keys, SpkiPinMatchesOpenssl,
                         ::testing::Values("rsa:2048", "ec -pkeyopt ec_paramgen_curve:P-256", "ed25519"),
                         [](const auto& info) {
                           const std::string p = info.param;
                           return p.starts_with("rsa") ? std::string("Rsa") : p.starts_with("ec") ? "P256" : "Ed25519";
                         });

TEST(SpkiPin, NoneForBytesThatAreNoCertificate) {
  const DerBytes junk = {0x30, 0x03, 0x02, 0x01, 0x05};
  EXPECT_FALSE(spki_pin_of_cert(junk));
  EXPECT_FALSE(spki_pin_of_cert({}));
  EXPECT_FALSE(pem_first_cert_spki_pin("no pem"));
}

TEST(CertificateRequest, GeneratedKeyRequestVerifiesWithItsProperties) {
  auto material = enroll_key_and_csr();
  ASSERT_TRUE(material) << material.error().display();
  expect_pem_layout(material->csr_pem, "CERTIFICATE REQUEST");
  expect_pem_layout(material->key_pem, "PRIVATE KEY");

  const auto text = sh("openssl req -verify -noout -text 2>&1", material->csr_pem);
  EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
  EXPECT_NE(text.find("Version: 1 (0x0)"), std::string::npos) << text;
  EXPECT_NE(text.find("Public-Key: (2048 bit)"), std::string::npos) << text;
  EXPECT_NE(text.find("Exponent: 65537 (0x10001)"), std::string::npos) << text;
  EXPECT_NE(text.find("Signature Algorithm: sha256WithRSAEncryption"), std::string::npos) << text;
  EXPECT_NE(text.find("Attributes:\n            (none)"), std::string::npos) << text;
  // One commonName and nothing else in the subject.
  const auto subject = sh("openssl req -noout -subject -nameopt RFC2253", material->csr_pem);
  EXPECT_EQ(subject.rfind("subject=CN=", 0), 0u) << subject;
  EXPECT_EQ(subject.find(','), std::string::npos) << subject;
  // The attribute set is present and empty: [0] with no content.
  const auto asn1 = sh("openssl req -outform DER | openssl asn1parse -inform DER", material->csr_pem);
  EXPECT_NE(asn1.find("cont [ 0 ]"), std::string::npos) << asn1;

  // The key is PKCS#8 and belongs to the request.
  const auto key_pub = sh("openssl pkey -pubout", material->key_pem);
  const auto req_pub = sh("openssl req -noout -pubkey", material->csr_pem);
  EXPECT_EQ(key_pub, req_pub);
}

TEST(CertificateRequest, FromStoredKeyKeepsThePublicKey) {
  auto key = generate_rsa_key_pair();
  ASSERT_TRUE(key) << key.error();
  const auto key_pem = private_key_pem(*key);
  auto csr = csr_from_key_pem(key_pem);
  ASSERT_TRUE(csr) << csr.error().display();
  EXPECT_EQ(sh("openssl req -noout -pubkey", *csr), sh("openssl pkey -pubout", key_pem));
}

TEST(CertificateRequest, FromStoredP256KeySignsWithEcdsaSha256) {
  const auto key_pem = sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 2>/dev/null");
  ASSERT_NE(key_pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  auto csr = csr_from_key_pem(key_pem);
  ASSERT_TRUE(csr) << csr.error().display();
  expect_pem_layout(*csr, "CERTIFICATE REQUEST");
  const auto text = sh("openssl req -verify -noout -text 2>&1", *csr);
  EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
  EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos) << text;
}

TEST(CertificateRequest, FromStoredEd25519Key) {
  const auto key_pem = sh("openssl genpkey -algorithm ed25519");
  auto csr = csr_from_key_pem(key_pem);
  ASSERT_TRUE(csr) << csr.error().display();
  const auto text = sh("openssl req -verify -noout -text 2>&1", *csr);
  EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
  EXPECT_NE(text.find("ED25519"), std::string::npos) << text;
}

TEST(CertificateRequest, StoredKeyFailures) {
  auto no_begin = csr_from_key_pem("just text");
  ASSERT_FALSE(no_begin);
  EXPECT_EQ(no_begin.error().kind(), WorkerError::Kind::CertGeneration);
  EXPECT_EQ(no_begin.error().display(), "certificate/key generation: load key: no start line");

  const auto cert =
      sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null "
         "-subj /CN=x -days 1 2>/dev/null");
  auto not_a_key = csr_from_key_pem(cert);
  ASSERT_FALSE(not_a_key);
  EXPECT_EQ(not_a_key.error().display(), "certificate/key generation: load key: could not parse key pair");

  // A curve outside the accepted kinds.
  const auto k1 = sh("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:secp256k1 2>/dev/null");
  EXPECT_FALSE(csr_from_key_pem(k1));
}

struct SectionCase {
  const char* name;
  std::string text;
  std::string label;
  std::vector<std::string> decoded;
};

std::string section(const std::string& label, const std::string& body) {
  return "-----BEGIN " + label + "-----\n" + body + "\n-----END " + label + "-----\n";
}

const SectionCase kPemSectionsCases[] = {
    SectionCase{"two_in_order",
                "lead\n" + section("CERTIFICATE", "b25l") + "mid\n" + section("CERTIFICATE", "dHdv"),
                "CERTIFICATE",
                {"one", "two"}},
    SectionCase{"broken_middle_skipped",
                section("CERTIFICATE", "b25l") + section("CERTIFICATE", "!!!") + section("CERTIFICATE", "dHdv"),
                "CERTIFICATE",
                {"one", "two"}},
    SectionCase{"unterminated_ends_scan",
                section("CERTIFICATE", "b25l") + "-----BEGIN CERTIFICATE-----\ndHdv\n",
                "CERTIFICATE",
                {"one"}},
    SectionCase{"white_space_of_any_kind",
                "-----BEGIN CERTIFICATE-----\r\nb2\t5l\r\n d\xC2\xA0GVu\r\n-----END CERTIFICATE-----",
                "CERTIFICATE",
                {"oneten"}},
    SectionCase{"trusted_certificate_not_found", section("TRUSTED CERTIFICATE", "b25l"), "CERTIFICATE", {}},
    SectionCase{"ec_key_not_found", section("EC PRIVATE KEY", "b25l"), "PRIVATE KEY", {}},
    SectionCase{"encrypted_key_not_found", section("ENCRYPTED PRIVATE KEY", "b25l"), "PRIVATE KEY", {}},
    SectionCase{"headers_do_not_decode", section("PRIVATE KEY", "Proc-Type: 4,ENCRYPTED\n\nb25l"), "PRIVATE KEY", {}},
    SectionCase{"padding_required",
                section("CERTIFICATE", "b25lMg") + section("CERTIFICATE", "b25lMg=="),
                "CERTIFICATE",
                {"one2"}}};

TEST(PemSections, FindsOnlyExactLabels) {
  for (const auto& c : kPemSectionsCases) {
    SCOPED_TRACE(c.name);
    const auto got = load_pem_sections(c.text, c.label);
    std::vector<std::string> texts;
    for (const auto& d : got) texts.emplace_back(d.begin(), d.end());
    EXPECT_EQ(texts, c.decoded);
  }
}

TEST(PemEncode, SixtyFourColumnsAndFinalNewline) {
  DerBytes der(100);
  for (std::size_t i = 0; i < der.size(); ++i) der[i] = static_cast<std::uint8_t>(i);
  const auto pem = pem_encode("CERTIFICATE", der);
  expect_pem_layout(pem, "CERTIFICATE");
  const auto back = load_pem_sections(pem, "CERTIFICATE");
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0], der);
  EXPECT_EQ(pem_encode("X", DerBytes(48, 1)).find("\n\n"), std::string::npos);  // exactly one full line
}

TEST(PemPrivateKey, OnlyPkcs8IsRead) {
  EXPECT_FALSE(parse_pem_private_key(section("EC PRIVATE KEY", "b25l")));
  EXPECT_EQ(parse_pem_private_key(section("PRIVATE KEY", "b25l") + section("PRIVATE KEY", "dHdv")),
            DerBytes({'o', 'n', 'e'}));
}

}  // namespace
}  // namespace tlvn::link
