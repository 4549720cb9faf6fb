#pragma once
// A throw-away PKI made in memory when a test starts: one CA that plays the
// controller's CA, a server certificate it signs for 127.0.0.1 / localhost,
// and node client certificates it signs. Everything comes out as PEM.
#include <memory>
#include <string>
#include <vector>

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
  // clientAuth leaf whose one subjectAltName extension holds these URIs, in order.
  [[nodiscard]] CertAndKey issue_client_with_uris(const std::string& cn, const std::vector<std::string>& uris) const;
  // clientAuth leaf with two subjectAltName extensions, one URI in each.
  [[nodiscard]] CertAndKey issue_client_with_two_san_extensions(const std::string& cn, const std::string& uri_a,
                                                                const std::string& uri_b) const;
  // A serverAuth certificate (DNS:localhost, IP:127.0.0.1) for the key of a
  // PEM certificate request, as the controller issues the data gateway's.
  [[nodiscard]] std::string sign_server_csr(const std::string& csr_pem, const std::string& cn = "data-gateway") const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A self-signed certificate and key no CA of a TestPki vouches for.
[[nodiscard]] CertAndKey self_signed(const std::string& cn, bool ca);

}  // namespace tlvn::testing
