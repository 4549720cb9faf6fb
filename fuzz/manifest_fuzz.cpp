// fuzz-sources: core/manifest.cpp
// The manifest reader on arbitrary bytes: it must refuse or accept without a
// fault, and whatever it accepts must write back to text and to a JSON value
// that both read back as the same manifest.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = tlvn::parse_manifest(text);
  if (!m) {
    (void)m.error().display();
    return 0;
  }
  (void)tlvn::manifest_summary(*m);
  (void)tlvn::validate_manifest(*m);
  auto written = tlvn::manifest_text(*m);
  if (!written) __builtin_trap();
  auto reread = tlvn::parse_manifest(*written);
  if (!reread || !(*reread == *m)) __builtin_trap();
  auto from_value = tlvn::manifest_from_value(tlvn::manifest_to_value(*m));
  if (!from_value || !(*from_value == *m)) __builtin_trap();
  return 0;
}
