#pragma once
// Listings of Hugging Face cache folders shared by staging, engine launch, the
// shared origin and model import. None of them fails: an unreadable entry is
// skipped.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/snapshot_walk.hpp"
#include "util/confined_dir.hpp"

namespace re2 {
class RE2;
}

namespace tlvn::cache {

// The GGUF scan: the GGUF weight files below the snapshot folder
// `snapshot_in_repo` ("snapshots/REV", opened as open_snapshot_dir opens it)
// of the repository open at `repo`, as the one snapshot walk lists them, in
// its order: names ending ".gguf" in any case, except vision projectors
// ("mmproj..."), each with its path relative to the snapshot, "/" between
// components, and the size and identity of the file it is. No link is
// followed: a link counts only as a file inside the repository and an odd
// entry is passed over, so nothing outside the repository is ever named or
// sized. Empty when the snapshot cannot be opened or walked.
[[nodiscard]] std::vector<SnapshotEntry> scan_hf_cache_tree(const util::DirFd& repo,
                                                            const std::string& snapshot_in_repo);
// The same for the revision `revision` of the repository folder `repo_dir`
// (opened as open_repo_dir opens it), the paths alone in byte order.
[[nodiscard]] std::vector<std::string> scan_hf_cache_tree(const std::filesystem::path& repo_dir,
                                                          std::string_view revision);

// One listing of a hub: each next() is the next entry name beginning with
// "models--" (invalid UTF-8 replaced), whatever its kind, so the marker files
// beside repositories come too. The folder above the hub is opened as
// configured, the hub itself without following a link: a hub that is a link
// lists nothing.
class HubRepoDirNames {
 public:
  explicit HubRepoDirNames(const std::filesystem::path& hub);
  [[nodiscard]] std::optional<std::string> next();

 private:
  std::vector<std::string> names_;
  std::size_t next_ = 0;
};
[[nodiscard]] inline HubRepoDirNames hf_cache_repo_dir_name(const std::filesystem::path& hub) {
  return HubRepoDirNames(hub);
}

// The quantisation tag of a GGUF file name (Q4_K_M, IQ2_XS, bf16, mxfp4, ...)
// as its one capturing group; the tag starts the name or follows "-", "_" or
// ".", and ends it or is followed by one of them. Case-insensitive.
[[nodiscard]] const re2::RE2& gguf_quant_regex();

}  // namespace tlvn::cache
