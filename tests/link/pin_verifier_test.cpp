#include <gtest/gtest.h>

#include "cert_factory.hpp"
#include "link/trust/pinned_tls.hpp"

namespace tlvn::link {
namespace {

using testcerts::mint;
using testcerts::mint_ca;
using testcerts::mint_leaf;
using testcerts::Minted;
using testcerts::Spec;

class PinVerifierChain : public ::testing::Test {
 protected:
  Minted ca = mint_ca("controller CA");
  Minted inter = mint_ca("controller intermediate", 86400 * 30, &ca);
  Minted leaf = mint_leaf("controller", ca);
  Minted deep_leaf = mint_leaf("controller", inter);
  PinVerifier verifier{*spki_pin_of_cert(ca.der())};

  std::string refusal(const DerBytes& l, const std::vector<DerBytes>& rest, std::optional<std::time_t> at = {}) {
    auto r = verifier.check_server_chain(l, rest, at);
    return r ? std::string("accepted") : r.error();
  }
};

TEST_F(PinVerifierChain, AcceptsWhenThePinnedCaIsPresented) {
  EXPECT_EQ(refusal(leaf.der(), {ca.der()}), "accepted");
  EXPECT_EQ(refusal(deep_leaf.der(), {inter.der(), ca.der()}), "accepted");
}

TEST_F(PinVerifierChain, LeafAloneIsRefusedEvenWhenIssuedByThePinnedCa) {
  EXPECT_EQ(refusal(leaf.der(), {}), "SPKI pin not found in server chain");
}

TEST_F(PinVerifierChain, HostNameIsNeverCompared) {
  const auto other_name = mint(Spec{.cn = "elsewhere", .issuer = &ca, .san = "DNS:not-the-controller.example"});
  EXPECT_EQ(refusal(other_name.der(), {ca.der()}), "accepted");
  const auto ip_only = mint(Spec{.cn = "ip", .issuer = &ca, .san = "IP:192.0.2.7"});
  EXPECT_EQ(refusal(ip_only.der(), {ca.der()}), "accepted");
}

TEST_F(PinVerifierChain, PinnedCaTwiceIsLeftOutOfTheIntermediates) {
  EXPECT_EQ(refusal(deep_leaf.der(), {ca.der(), inter.der(), ca.der()}), "accepted");
}

TEST_F(PinVerifierChain, UnparseableCertificateBeforeThePinDoesNotPreventTheMatch) {
  EXPECT_EQ(refusal(leaf.der(), {DerBytes{0x30, 0x00, 0x01}, ca.der()}), "accepted");
  EXPECT_EQ(refusal(DerBytes{0x30, 0x00}, {DerBytes{0x01}}), "SPKI pin not found in server chain");
}

TEST_F(PinVerifierChain, LeafIssuedByAnotherCaIsRefused) {
  const auto stranger = mint_ca("stranger");
  const auto foreign_leaf = mint_leaf("controller", stranger);
  EXPECT_NE(refusal(foreign_leaf.der(), {ca.der()}), "accepted");
  // Same issuer name, wrong key: the signature does not verify.
  const auto impostor = mint(Spec{.cn = "controller", .issuer = &stranger, .issuer_cn = "controller CA"});
  EXPECT_NE(refusal(impostor.der(), {ca.der()}), "accepted");
}

TEST_F(PinVerifierChain, ExpiredOrNotServerAuthLeafIsRefused) {
  const auto expired = mint(Spec{.cn = "old", .issuer = &ca, .not_before = -7200, .not_after = -3600});
  EXPECT_EQ(refusal(expired.der(), {ca.der()}), "certificate has expired");
  const auto client_only = mint_leaf("client", ca, "clientAuth");
  EXPECT_EQ(refusal(client_only.der(), {ca.der()}), "unsuitable certificate purpose");
  const auto no_eku = mint_leaf("any", ca, std::nullopt);
  EXPECT_EQ(refusal(no_eku.der(), {ca.der()}), "accepted");
  // Time is the verifier's "now": the same chain a year later has expired.
  EXPECT_EQ(refusal(leaf.der(), {ca.der()}, std::time(nullptr) + 365L * 86400), "certificate has expired");
}

TEST_F(PinVerifierChain, AnchorStandsForItsKeyNotItsValidityPeriod) {
  const auto old_ca = mint(Spec{.cn = "old CA", .ca = true, .not_before = -86400 * 10, .not_after = -86400});
  const auto fresh = mint_leaf("controller", old_ca);
  PinVerifier v{*spki_pin_of_cert(old_ca.der())};
  EXPECT_TRUE(v.check_server_chain(fresh.der(), {old_ca.der()}));
}

TEST_F(PinVerifierChain, PinnedIntermediateIsEnoughOfAnAnchor) {
  PinVerifier v{*spki_pin_of_cert(inter.der())};
  EXPECT_TRUE(v.check_server_chain(deep_leaf.der(), {inter.der()}));
}

TEST_F(PinVerifierChain, PinnedLeafMustBeIssuedBySelf) {
  // A self-signed server certificate that is itself pinned: both leaf and anchor.
  const auto self = mint(Spec{.cn = "self"});
  PinVerifier self_pin{*spki_pin_of_cert(self.der())};
  EXPECT_TRUE(self_pin.check_server_chain(self.der(), {}));

  // Pinned leaf whose issuer is not itself: partial-chain trust would take it
  // without any signature check; it is refused.
  PinVerifier leaf_pin{*spki_pin_of_cert(leaf.der())};
  auto r = leaf_pin.check_server_chain(leaf.der(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "pinned end-entity certificate is not issued by itself");

  // Names itself as issuer but is signed by another key.
  const auto forged = mint(Spec{.cn = "forged", .issuer = &ca, .issuer_cn = "forged"});
  PinVerifier forged_pin{*spki_pin_of_cert(forged.der())};
  EXPECT_FALSE(forged_pin.check_server_chain(forged.der(), {}));
}

}  // namespace
}  // namespace tlvn::link
