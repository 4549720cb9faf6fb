// Image references as an operator, the controller or a registry client
// writes them (and the LAN registry's hex repository names, the image alias
// file beside a pulled image) on arbitrary bytes: each reader must accept,
// refuse or normalise without a fault; normalising is idempotent and an
// accepted alias written back reads as the same alias.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/engine_metrics.hpp"
#include "gateway/image_reference.hpp"
#include "staging/image_staging.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace gw = tlvn::gateway;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto ref = gw::parse_image_reference(text);
  if (gw::normalize_image_reference(ref.repository) != ref.repository) __builtin_trap();
  (void)gw::decode_lan_repository(text);
  (void)tlvn::engine::recognize_engine_version("vllm", text);
  if (auto alias = tlvn::staging::parse_image_alias(text)) {
    auto again = tlvn::staging::parse_image_alias(tlvn::staging::image_alias_text(*alias));
    if (!again || !(*again == *alias)) __builtin_trap();
  }
  return 0;
}
