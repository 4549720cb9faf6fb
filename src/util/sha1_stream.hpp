#pragma once
// SHA-1 fed piece by piece over OpenSSL's EVP: the git blob id of a file too
// large to hold in memory ("blob <size>\0" followed by the bytes).
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace tlvn::util {

class Sha1Stream {
 public:
  Sha1Stream();
  ~Sha1Stream();
  Sha1Stream(Sha1Stream&&) noexcept;
  Sha1Stream& operator=(Sha1Stream&&) noexcept;
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
  }
  [[nodiscard]] std::array<std::uint8_t, 20> finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tlvn::util
