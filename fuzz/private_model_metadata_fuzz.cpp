// The private-model metadata file beside an imported repository (written by
// this node, a peer, or anyone who can write the shared origin) on arbitrary
// bytes: it must accept or refuse without a fault; an accepted record must
// write back to text that reads as the same record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cache/private_model_metadata.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = tlvn::cache::deserialize_private_model_metadata(text);
  if (!m) {
    (void)m.error().display();
    return 0;
  }
  const auto reread = tlvn::cache::deserialize_private_model_metadata(nlohmann::ordered_json(*m).dump());
  if (!reread || !(*reread == *m)) __builtin_trap();
  (void)tlvn::cache::private_manifest_origin_path(*m, m->handle, m->manifest.root_sha256);
  return 0;
}
