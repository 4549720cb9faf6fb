// The resume sidecar of a ranged download (".NAME.tlvn-parts" beside the
// partial file, left by an earlier run, an older build or whoever can write
// the cache) read by the real loader on arbitrary bytes: it must accept or
// refuse without a fault, and a sidecar it accepts fits the file's size and
// has no part done past its end.
#include <cstddef>
#include <cstdint>

#include "fuzz_files.hpp"
#include "transfer/fetch/http_download.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace fetch = tlvn::transfer;
  static const auto destination = tlvn::fuzz::scratch_dir() / "model.safetensors";
  tlvn::fuzz::write_input(fetch::chunk_sidecar_path(destination), data, size);
  for (const std::uint64_t file_size : {std::uint64_t{20}, std::uint64_t{1} << 20, ~std::uint64_t{0}}) {
    auto state = fetch::load_chunk_sidecar(destination, file_size);
    if (!state) continue;
    if (state->size != file_size || state->parts.empty()) __builtin_trap();
    for (const auto& part : state->parts) {
      if (part.end >= part.start && part.done > part.end - part.start) __builtin_trap();
    }
  }
  return 0;
}
