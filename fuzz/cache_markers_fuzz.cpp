// The cache's markers beside a repository as another node, a user or an
// older build may have left them: the verification marker (read back to skip
// hashing) and the ownership (lock) record, whose content is never read but
// whose file is judged by type and owner. Arbitrary bytes must be refused or
// accepted without a fault; an accepted marker must write back to JSON that
// reads as the same marker, and the acceptance check must run on it.
#include <cstddef>
#include <cstdint>

#include "cache/ownership_marker.hpp"
#include "cache/weights_verification.hpp"
#include "fuzz_files.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace cache = tlvn::cache;
  static const auto repo = [] {
    auto dir = tlvn::fuzz::scratch_dir() / "models--org--name";
    std::filesystem::create_directories(dir);
    return dir;
  }();
  tlvn::fuzz::write_input(cache::manifest_ok_marker_path(repo), data, size);
  if (auto marker = cache::read_verification_marker(repo)) {
    auto again = tlvn::util::read_json_text<cache::VerificationMarker>(nlohmann::ordered_json(*marker).dump());
    if (!again || !(*again == *marker)) __builtin_trap();
    (void)cache::marker_accepts_manifest(*marker, marker->manifest, repo);
  }
  tlvn::fuzz::write_input(cache::ownership_marker_path(repo), data, size);
  if (!cache::has_cache_lock_marker(repo)) __builtin_trap();
  return 0;
}
