/*
 * Builds signed grants in two steps that tests can also use apart: fields become JSON text, and
 * text becomes an encoded payload, a dot and its signature. Because signing takes any text, a test
 * can also sign a payload that is not valid JSON.
 */
#include "transfer_fixture/grant_maker.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <nlohmann/json.hpp>

namespace tlvn::testing {

std::string base64url_nopad(std::string_view bytes) {
  // EVP_EncodeBlock writes four characters per started group of three bytes plus a NUL: a 32-byte
  // MAC needs 11 * 4 + 1 = 45.
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (auto& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

std::string grant_signature(std::string_view payload_part, std::string_view key) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(payload_part.data()), payload_part.size(), mac, &len);
  return base64url_nopad(std::string_view(reinterpret_cast<const char*>(mac), len));
}

std::string make_grant(std::string_view payload_text, std::string_view key) {
  const auto payload_part = base64url_nopad(payload_text);
  return payload_part + "." + grant_signature(payload_part, key);
}

std::string grant_payload(const GrantFields& f) {
  // ordered_json keeps insertion order, so these assignments fix the exact bytes that get signed.
  nlohmann::ordered_json j;
  j["sourceNodeId"] = f.source_node_id;
  j["destNodeId"] = f.dest_node_id;
  j["kind"] = f.kind;
  if (f.hf_repo) j["hfRepo"] = *f.hf_repo;
  if (f.revision) j["revision"] = *f.revision;
  j["expiresAt"] = f.expires_at;
  return j.dump();
}

}  // namespace tlvn::testing
