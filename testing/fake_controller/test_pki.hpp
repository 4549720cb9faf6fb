#pragma once
// A throw-away PKI made in memory when a test starts: one CA that plays the
// controller's CA, a server certificate it signs for 127.0.0.1 / localhost,
// and node client certificates it signs. Everything comes out as PEM.
#include <memory>
#include <string>

namespace tlvn::testing {

struct CertAndKey {
  std::string cert_pem;
  std::string key_pem;  // PKCS#8 "PRIVATE KEY"
};

class TestPki {
 public:
  // A new CA ("fake controller CA") with a fresh P-256 key.
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  [[nodiscard]] const std::string& ca_pem() const;
  [[nodiscard]] std::string ca_key_pem() const;
  // serverAuth leaf with SAN DNS:localhost, IP:127.0.0.1.
  [[nodiscard]] CertAndKey issue_server(const std::string& cn = "fake-controller") const;
  // clientAuth leaf for a node.
  [[nodiscard]] CertAndKey issue_client(const std::string& cn) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A self-signed certificate and key no CA of a TestPki vouches for.
[[nodiscard]] CertAndKey self_signed(const std::string& cn, bool ca);

}  // namespace tlvn::testing
