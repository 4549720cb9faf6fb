#pragma once
// An identity folder as an enrolled node with data-gateway credentials has
// it: identity.json, key.pem, cert.pem, ca.pem (the test CA), and the
// gateway's key, certificate and tokens, each written atomically (a rename
// over the old file) so a running gateway never reads half a file.
#include <filesystem>
#include <optional>
#include <string>

#include "fake_controller/test_pki.hpp"
#include "support/test_support.hpp"

namespace tlvn::testing {

class GatewayIdentityFolder {
 public:
  // A folder under `root` ("identity") for worker `worker_id`, with a gateway
  // leaf issued by `pki` and the given data token. Nothing of the gateway is
  // written when `with_gateway_files` is false.
  GatewayIdentityFolder(const std::filesystem::path& root, const TestPki& pki, std::string worker_id = "worker-1",
                        std::string data_token = "data-token-1", bool with_gateway_files = true);

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  [[nodiscard]] const CertAndKey& gateway_leaf() const { return leaf_; }

  void write(const std::string& name, const std::string& text) const;
  void remove(const std::string& name) const;
  // A new gateway leaf from `pki` (a new key too) written as cert and key.
  CertAndKey rotate_leaf(const TestPki& pki);
  void write_gateway_files(const std::string& data_token, const std::optional<std::string>& scrape_token) const;

 private:
  std::filesystem::path dir_;
  CertAndKey leaf_;
};

}  // namespace tlvn::testing
