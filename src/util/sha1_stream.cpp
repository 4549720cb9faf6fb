/*
 * Owns an OpenSSL digest context behind Impl: the constructor readies it, update adds bytes in
 * call order, and finish ends it, once per object.
 */
#include "util/sha1_stream.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace tlvn::util {

struct Sha1Stream::Impl {
  EVP_MD_CTX* ctx = nullptr;
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha1Stream::Sha1Stream() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha1(), nullptr) != 1) std::abort();
}
Sha1Stream::~Sha1Stream() = default;
// A moved-from object has no Impl left, so it may only be assigned to or destroyed.
Sha1Stream::Sha1Stream(Sha1Stream&&) noexcept = default;
Sha1Stream& Sha1Stream::operator=(Sha1Stream&&) noexcept = default;

void Sha1Stream::update(std::span<const std::uint8_t> data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }

std::array<std::uint8_t, 20> Sha1Stream::finish() {
  std::array<std::uint8_t, 20> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, out.data(), &len);
  return out;
}

}  // namespace tlvn::util
