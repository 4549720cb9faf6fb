#pragma once
// Digests over OpenSSL's EVP (which uses the CPU's SHA extensions).
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "util/io_error.hpp"

namespace tlvn::util {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }
  [[nodiscard]] Sha256Digest finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

[[nodiscard]] Sha256Digest sha256(std::string_view data);
[[nodiscard]] std::string sha256_hex(std::string_view data);
// Reads the file through one 64 KiB buffer.
[[nodiscard]] std::expected<Sha256Digest, IoError> sha256_file(const std::filesystem::path& path);

[[nodiscard]] std::array<std::uint8_t, 20> sha1(std::string_view data);
[[nodiscard]] Sha256Digest hmac_sha256(std::string_view key, std::string_view data);
// 64-bit FNV-1a with the published offset basis and prime, as 16 lower-case
// hex digits: the short digests the controller compares (cache inventory,
// cache status report).
[[nodiscard]] std::string fnv1a64_hex(std::string_view bytes);
// Constant-time comparison for secrets.
[[nodiscard]] bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace tlvn::util
