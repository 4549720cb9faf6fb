#include "cache/cache_scans.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include <system_error>

#include "cache/cache_names.hpp"
#include "cache/hub_layout.hpp"
#include "util/confined_dir.hpp"
#include "util/dir_names.hpp"
#include "util/text.hpp"

namespace tlvn::cache {

namespace fs = std::filesystem;

namespace {
using DirId = std::pair<dev_t, ino_t>;

void scan_dir(const fs::path& folder, const std::optional<std::string>& prefix, std::vector<std::string>& out,
              std::set<DirId>& visited) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !visited.insert({st.st_dev, st.st_ino}).second) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = util::lossy_utf8(it->path().filename().string());
    std::string rel = prefix ? *prefix + "/" + name : name;
    std::error_code entry_ec;
    const auto status = it->status(entry_ec);  // links followed
    if (entry_ec) continue;
    if (fs::is_directory(status)) {
      scan_dir(it->path(), rel, out, visited);
      continue;
    }
    const std::string lower = util::to_lower_ascii(name);
    if (lower.ends_with(".gguf") && !lower.starts_with("mmproj")) out.push_back(std::move(rel));
  }
}
}  // namespace

void scan_hf_cache_tree(const fs::path& folder, const std::optional<std::string>& prefix,
                        std::vector<std::string>& out) {
  std::set<DirId> visited;
  scan_dir(folder, prefix, out, visited);
}

HubRepoDirNames::HubRepoDirNames(const fs::path& hub) {
  const auto opened = open_hub_dir(hub);
  if (!opened) return;
  auto names = util::dir_names_at(opened->get());
  if (names) names_ = std::move(*names);
}

std::optional<std::string> HubRepoDirNames::next() {
  while (next_ < names_.size()) {
    std::string name = util::lossy_utf8(names_[next_++]);
    if (name.starts_with(kRepoDirPrefix)) return name;
  }
  return std::nullopt;
}

SubdirectoryListing::SubdirectoryListing(const fs::path& dir) {
  std::error_code ec;
  it_ = fs::directory_iterator(dir, ec);
  if (ec) it_ = {};
}

std::optional<Subdirectory> SubdirectoryListing::next() {
  while (it_ != fs::directory_iterator()) {
    const fs::path path = it_->path();
    std::error_code ec;
    const bool is_dir = it_->is_directory(ec);
    it_.increment(ec);
    if (ec) it_ = {};
    std::string name = path.filename().string();
    if (is_dir && util::is_valid_utf8(name)) return Subdirectory{std::move(name), path};
  }
  return std::nullopt;
}

const re2::RE2& gguf_quant_regex() {
  static const re2::RE2 pattern(
      R"((?i)(?:^|[-_.])((?:[it]?q\d(?:_[a-z0-9]+)*)|(?:bf|fp|f)(?:16|32)|mxfp4)(?:[-_.]|$))");
  return pattern;
}

}  // namespace tlvn::cache
