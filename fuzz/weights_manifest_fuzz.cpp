// The weights manifest (a repository's file list with sizes and digests, as
// a peer, the shared origin or an older build wrote it) on arbitrary bytes:
// it must accept or refuse without a fault; an accepted manifest must write
// back to text that reads as the same manifest, and its checks must run.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cache/weights_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = tlvn::cache::parse_weights_manifest(text);
  if (!m) {
    (void)m.error().display();
    return 0;
  }
  const auto reread = tlvn::cache::parse_weights_manifest(tlvn::cache::weights_manifest_text(*m));
  if (!reread || !(*reread == *m)) __builtin_trap();
  (void)tlvn::cache::validate_manifest_file_paths(m->files);
  (void)tlvn::cache::weights_manifest_is_consistent(*m);
  return 0;
}
