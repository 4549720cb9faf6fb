#include "cache/hub_layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <system_error>
#include <vector>

#include "cache/cache_names.hpp"
#include "util/dir_names.hpp"
#include "util/text.hpp"

namespace tlvn::cache {

namespace fs = std::filesystem;

fs::path ownership_marker_path(const fs::path& dir) {
  fs::path out = dir;
  out += kOwnershipMarkerSuffix;
  return out;
}

namespace {
// A ref holds one revision and a little white space; anything longer is no ref.
constexpr std::size_t kMaxRefBytes = 64 * 1024;
constexpr unsigned kSizeDepthLimit = 7;
constexpr std::size_t kShardSuffixLength = 15;  // "-00001-of-00002"

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::optional<std::string> read_small_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(kMaxRefBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return std::nullopt;
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > kMaxRefBytes || !util::is_valid_utf8(text)) return std::nullopt;
  return text;
}

bool is_shard_suffix(std::string_view s) {
  // "-" 5 digits "-of-" 5 digits
  if (s.size() != kShardSuffixLength || s[0] != '-' || s.substr(6, 4) != "-of-") return false;
  return std::all_of(s.begin() + 1, s.begin() + 6, is_digit) && std::all_of(s.begin() + 10, s.end(), is_digit);
}
}  // namespace

std::string hf_repo_dir_name(std::string_view repo_id) {
  std::string out(kRepoDirPrefix);
  out.reserve(out.size() + repo_id.size() * 2);
  for (char c : repo_id) {
    if (c == '/')
      out += kRepoIdSeparator;
    else
      out += c;
  }
  return out;
}

fs::path join_hub_dir(const fs::path& root) { return root / kHubDir; }

std::optional<std::string_view> repo_dir_of_node_name(std::string_view name) {
  const auto without = [&](std::size_t suffix_size) { return name.substr(0, name.size() - suffix_size); };
  for (auto suffix : kRepoMarkerSuffixes)
    if (name.ends_with(suffix)) return without(suffix.size());
  if (name.ends_with(kStagingSuffix)) return without(kStagingSuffix.size());
  if (const auto at = name.rfind(kStagingRevisionSuffixPrefix);
      at != std::string_view::npos && is_revision(name.substr(at + kStagingRevisionSuffixPrefix.size()))) {
    return name.substr(0, at);
  }
  return std::nullopt;
}

std::optional<std::string> hf_cache_dir_to_repo_id(std::string_view dir_name) {
  if (!dir_name.starts_with(kRepoDirPrefix) || dir_name.size() == kRepoDirPrefix.size()) return std::nullopt;
  // A marker or staging directory beside a repository is never one itself,
  // however complete a crashed copy left it.
  if (repo_dir_of_node_name(dir_name)) return std::nullopt;
  std::string_view rest = dir_name.substr(kRepoDirPrefix.size());
  std::string out;
  out.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size();) {
    if (rest.substr(i, kRepoIdSeparator.size()) == kRepoIdSeparator) {
      out += '/';
      i += kRepoIdSeparator.size();
    } else {
      out += rest[i++];
    }
  }
  return out;
}

namespace {
// Whether the id comes back unchanged from its directory name: "org/a--b"
// and "org--a/b" would both own models--org--a--b, under two target locks,
// listed as a third id that matches neither.
bool maps_back(std::string_view repo_id) {
  return hf_cache_dir_to_repo_id(hf_repo_dir_name(repo_id)) == repo_id;
}
}  // namespace

std::expected<void, std::string> check_repo_id(std::string_view repo_id, std::string_view field) {
  if (util::trim(repo_id).empty())
    return std::unexpected(fmt::format("`{}` is empty: give a repository id such as org/name", field));
  if (repo_id.find('\0') != std::string_view::npos)
    return std::unexpected(fmt::format("`{}` contains a NUL character, which no repository id may hold", field));
  for (auto suffix : kRepoMarkerSuffixes)
    if (repo_id.ends_with(suffix))
      return std::unexpected(
          fmt::format("`{}` ends with \"{}\", a name the node keeps for the marker files of its cache", field, suffix));
  if (repo_id.find(kStagingSuffix) != std::string_view::npos)
    return std::unexpected(fmt::format(
        "`{}` contains \"{}\", a name the node keeps for the staging directories of its cache", field, kStagingSuffix));
  if (!maps_back(repo_id))
    return std::unexpected(fmt::format(
        "`{}` \"{}\" would share its cache directory \"{}\" with another id: a repository id may hold neither \"--\" "
        "nor \"-/\"",
        field, repo_id, hf_repo_dir_name(repo_id)));
  return {};
}

bool is_safe_repo_id(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  const auto safe_part = [](std::string_view part) {
    return !part.empty() && part != "." && part != ".." && std::all_of(part.begin(), part.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
             c == '_';
    });
  };
  return safe_part(text.substr(0, slash)) && safe_part(text.substr(slash + 1)) && maps_back(text);
}

bool is_revision(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) && std::all_of(text.begin(), text.end(), is_hex);
}

std::optional<std::string> read_repo_revision(const fs::path& repo_dir) {
  const fs::path refs = repo_dir / "refs";
  std::error_code ec;
  if (!fs::is_directory(refs, ec)) return std::nullopt;
  std::vector<std::string> names;
  fs::directory_iterator it(refs, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (util::is_valid_utf8(name)) names.push_back(std::move(name));
  }
  if (names.empty()) return std::nullopt;
  std::sort(names.begin(), names.end());
  const std::string chosen = std::find(names.begin(), names.end(), "main") != names.end() ? "main" : names.front();
  const auto text = read_small_text(refs / chosen);
  if (!text) return std::nullopt;
  const std::string_view trimmed = util::trim(*text);
  if (!is_revision(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> read_repo_revision_at(const util::DirFd& repo) {
  const auto refs = repo.open_dir("refs");
  if (!refs) return std::nullopt;
  auto listed = util::dir_names_at(refs->get());
  if (!listed) return std::nullopt;
  std::vector<std::string> names;
  for (auto& name : *listed)
    if (util::is_valid_utf8(name)) names.push_back(std::move(name));
  if (names.empty()) return std::nullopt;
  std::sort(names.begin(), names.end());
  const std::string chosen = std::find(names.begin(), names.end(), "main") != names.end() ? "main" : names.front();
  const auto file = refs->open_file(chosen, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (!file) return std::nullopt;
  struct stat st {};
  if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // Read through the descriptor just checked, whatever is renamed meanwhile.
  const auto text = read_small_text("/proc/self/fd/" + std::to_string(file->get()));
  if (!text) return std::nullopt;
  const std::string_view trimmed = util::trim(*text);
  if (!is_revision(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

bool repo_snapshot_complete(const fs::path& repo_dir) {
  std::error_code ec;
  if (!fs::exists(repo_dir, ec)) return false;
  const auto revision = read_repo_revision(repo_dir);
  return revision && fs::is_directory(repo_dir / "snapshots" / *revision, ec);
}

std::uint64_t dir_size_bytes(const fs::path& dir, unsigned depth) {
  if (depth >= kSizeDepthLimit) return 0;
  std::uint64_t total = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    const auto status = it->symlink_status(entry_ec);
    if (entry_ec) continue;
    if (fs::is_regular_file(status)) {
      const auto size = it->file_size(entry_ec);
      if (!entry_ec) total += size;
    } else if (fs::is_directory(status)) {
      total += dir_size_bytes(it->path(), depth + 1);
    }
  }
  return total;
}

std::string hub_snapshot_file_path(std::string_view repo_id, std::string_view revision, std::string_view file_path) {
  return fmt::format("{}/{}/snapshots/{}/{}", kHubDir, hf_repo_dir_name(repo_id), revision, file_path);
}

std::string parse_gguf_shard_name(std::string_view name) {
  const std::string lower = util::to_lower_ascii(name);
  constexpr std::string_view kExt = ".gguf";
  if (!lower.ends_with(kExt)) return std::string(name);
  const std::string_view stem = std::string_view(lower).substr(0, lower.size() - kExt.size());
  if (stem.size() < kShardSuffixLength || !is_shard_suffix(stem.substr(stem.size() - kShardSuffixLength)))
    return std::string(name);
  return std::string(stem.substr(0, stem.size() - kShardSuffixLength)) + std::string(kExt);
}

}  // namespace tlvn::cache
