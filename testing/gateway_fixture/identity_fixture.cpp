/*
 * Writes a node's identity files into a folder and lets a test change them later. The constructor
 * fills the folder, and the other methods replace or remove files in it. leaf_ keeps the newest
 * gateway certificate and key, so they can be written again after they were issued.
 */
#include "gateway_fixture/identity_fixture.hpp"

#include <fstream>

namespace tlvn::testing {

namespace fs = std::filesystem;

GatewayIdentityFolder::GatewayIdentityFolder(const fs::path& root, const TestPki& pki, std::string worker_id,
                                             std::string data_token, bool with_gateway_files)
    : dir_(root / "identity") {
  fs::create_directories(dir_);
  write("identity.json", R"({"worker_id":")" + worker_id +
                             R"(","org_id":"org","role":"worker","not_after":"2030-01-01T00:00:00Z",)"
                             R"("spki_pin":"pin","controller_url":"wss://127.0.0.1:1/ws/worker"})");
  const auto client = pki.issue_client(worker_id);
  write("key.pem", client.key_pem);
  write("cert.pem", client.cert_pem);
  write("ca.pem", pki.ca_pem());
  // Issued even when its files aren't written, so write_gateway_files() has a leaf to write later.
  leaf_ = pki.issue_server("data-gateway");
  if (with_gateway_files) {
    write("data_gateway_key.pem", leaf_.key_pem);
    write("data_gateway_cert.pem", leaf_.cert_pem);
    write("data_token", data_token);
  }
}

void GatewayIdentityFolder::write(const std::string& name, const std::string& text) const {
  // The temporary file is in the same folder because a rename can't cross file systems. The inner
  // scope closes the stream, so the text is flushed before the rename.
  const auto tmp = dir_ / ("." + name + ".fixture-tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  fs::rename(tmp, dir_ / name);
}

void GatewayIdentityFolder::remove(const std::string& name) const { fs::remove(dir_ / name); }

CertAndKey GatewayIdentityFolder::rotate_leaf(const TestPki& pki) {
  leaf_ = pki.issue_server("data-gateway");
  write("data_gateway_key.pem", leaf_.key_pem);
  write("data_gateway_cert.pem", leaf_.cert_pem);
  return leaf_;
}

void GatewayIdentityFolder::write_gateway_files(const std::string& data_token,
                                                const std::optional<std::string>& scrape_token) const {
  write("data_gateway_key.pem", leaf_.key_pem);
  write("data_gateway_cert.pem", leaf_.cert_pem);
  write("data_token", data_token);
  // Without a token, an existing metrics_scrape_token stays as it is.
  if (scrape_token) write("metrics_scrape_token", *scrape_token);
}

}  // namespace tlvn::testing
