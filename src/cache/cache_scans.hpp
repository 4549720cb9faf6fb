#pragma once
// Listings of Hugging Face cache folders shared by staging, engine launch, the
// shared origin and model import. None of them fails: an unreadable entry is
// skipped.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace tlvn::cache {

// Appends the path (relative to `folder`, "/" between components, prefixed by
// `prefix` + "/" when given) of every GGUF weight file under the folder:
// names ending ".gguf" in any case, except vision projectors ("mmproj...").
// Directory links are followed; a directory already scanned is not entered
// again, so a link cycle ends.
void scan_hf_cache_tree(const std::filesystem::path& folder, const std::optional<std::string>& prefix,
                        std::vector<std::string>& out);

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

struct Subdirectory {
  std::string name;
  std::filesystem::path path;
  bool operator==(const Subdirectory&) const = default;
};

// One listing of a folder: each next() is the next entry that is a directory
// (links followed) and whose name is valid UTF-8.
class SubdirectoryListing {
 public:
  explicit SubdirectoryListing(const std::filesystem::path& dir);
  [[nodiscard]] std::optional<Subdirectory> next();

 private:
  std::filesystem::directory_iterator it_;
};
[[nodiscard]] inline SubdirectoryListing list_subdirectories(const std::filesystem::path& dir) {
  return SubdirectoryListing(dir);
}

// The quantisation tag of a GGUF file name (Q4_K_M, IQ2_XS, bf16, mxfp4, ...)
// as its one capturing group; the tag starts the name or follows "-", "_" or
// ".", and ends it or is followed by one of them. Case-insensitive.
[[nodiscard]] const re2::RE2& gguf_quant_regex();

}  // namespace tlvn::cache
