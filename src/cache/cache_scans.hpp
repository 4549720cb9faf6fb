#pragma once
// Listings of Hugging Face cache folders shared by staging, engine launch, the
// shared origin and model import. None of them fails: an unreadable entry is
// skipped.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace tlvn::cache {

// The GGUF weight files of the revision `revision` of the repository folder
// `repo_dir`, as the one snapshot walk lists them: names ending ".gguf" in
// any case, except vision projectors ("mmproj..."), paths relative to the
// snapshot with "/" between components, in byte order. A link counts only as
// a file inside the repository and an odd entry is passed over, so nothing
// outside the repository is ever named. Empty when the repository or the
// snapshot cannot be opened or walked.
[[nodiscard]] std::vector<std::string> list_snapshot_gguf_files(const std::filesystem::path& repo_dir,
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
