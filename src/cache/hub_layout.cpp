/*
 * Maps repository ids to the folder names of a hub and back, and reads refs, snapshots and sizes
 * from those folders. Work on a repository starts with open_repo_dir, and the functions ending in
 * `_at` continue from the descriptor it returns, so a rename of the path cannot swap the folder
 * under them. Links in a snapshot are resolved as text by repo_link_target and reopened from the
 * repository's descriptor, which keeps reads inside the repository. The process-wide state is the
 * set of entries already warned of, guarded by a mutex.
 */
#include "cache/hub_layout.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "cache/cache_names.hpp"
#include "cache/relative_path.hpp"
#include "core/log.hpp"
#include "util/dir_names.hpp"
#include "util/text.hpp"

namespace tlvn::cache {

namespace fs = std::filesystem;

// `+=` appends to the last name without a separator, so the marker sits beside the folder and not
// in it. `dir` must not end in a slash, or the marker's path would point inside.
fs::path ownership_marker_path(const fs::path& dir) {
  fs::path out = dir;
  out += kOwnershipMarkerSuffix;
  return out;
}

namespace {
// A ref holds one revision and a little white space; anything longer is no ref.
constexpr std::size_t kMaxRefBytes = 64 * 1024;
// Folders at depth 0 to 6 are read; one at depth 7 counts 0.
constexpr unsigned kSizeDepthLimit = 7;
constexpr std::size_t kShardSuffixLength = 15;  // "-00001-of-00002"

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Asks for one byte more than a ref may have, which tells a file of exactly the limit from a
// longer one. A short file sets eof and fail but not bad, so bad() here means a real read error,
// and gcount() gives the true length.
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

// For "-00001-of-00002" the digits stand at 1 to 5 and 10 to 14, with "-of-" at 6 to 9. The length
// is tested first because the fixed positions rely on it.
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

// Gives the repository folder that a marker or staging name belongs to, or none for any other
// name. For a staging name with a revision the last prefix counts, and what follows must be a full
// revision, so a repository whose name merely contains that prefix is not mistaken for one.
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

// Reads left to right and turns each separator into a slash, so "models--org--name" gives
// "org/name". Three dashes are taken as a separator and one dash: "a---b" becomes "a/-b". The
// result can hold several slashes or none; is_safe_repo_id is the stricter test.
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
  // "a-/b" becomes "models--a---b", which reads back as "a/-b" and so fails. An id whose folder
  // name looks like a marker or staging name gives no id at all, and that compares unequal too.
  return hf_cache_dir_to_repo_id(hf_repo_dir_name(repo_id)) == repo_id;
}
}  // namespace

// The specific refusals come before maps_back, whose message speaks only of a shared directory and
// would mislead for a reserved suffix. Marker suffixes are refused at the end of the id, the
// staging suffix anywhere in it.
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

// Demands exactly one slash: the split is at the first, and a second would fall into the name
// part, whose character set has none. Thus "org/name" passes, while "name", "org/" and "../name"
// do not.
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

// Digits of either case pass and the text is not normalised, so two spellings of one revision stay
// different strings.
bool is_revision(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) && std::all_of(text.begin(), text.end(), is_hex);
}

std::optional<std::string> read_repo_revision(const fs::path& repo_dir) {
  const auto repo = open_repo_dir(repo_dir);
  if (!repo) return std::nullopt;
  return read_repo_revision_at(*repo);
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
  // "main" wins, otherwise the first name in byte order, which is why the list is sorted: a
  // directory's own order is not fixed. Only the chosen ref is read; if it holds no revision, no
  // other one is tried.
  const std::string chosen = std::find(names.begin(), names.end(), "main") != names.end() ? "main" : names.front();
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the fstat below
  // then refuses whatever is not a regular file.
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

namespace {

constexpr log::Logger kHubLayoutLog{"tolvane_worker::cache::hub"};

// Entries already warned of: every inventory build looks at them again.
constexpr std::size_t kMaxWarnedEntries = 1024;
std::mutex warned_mutex;
std::set<std::string> warned_entries;

void warn_linked_entry(const fs::path& path) {
  {
    std::lock_guard lock(warned_mutex);
    // The size is tested before the insert, so the set never outgrows its limit. Once it is full,
    // new entries go unreported. The lock ends with this block and is not held while logging.
    if (warned_entries.size() >= kMaxWarnedEntries || !warned_entries.insert(path.string()).second) return;
  }
  kHubLayoutLog.warn(
      "a repository entry of the cache is a symbolic link: the node treats it as no repository and reads nothing "
      "through it; replace it with the repository folder itself or remove it",
      {{"path", util::lossy_utf8(path.string())}});
}

// "a/b" joined with a link's relative target, ".." taken lexically; none
// when the result climbs above the start or is empty.
std::optional<std::string> join_within(std::string_view base, std::string_view target) {
  // With base "snapshots/abc" and target "../../blobs/x", the two ".." remove "abc" and
  // "snapshots", leaving "blobs/x". One more ".." would find the list empty and give none.
  std::vector<std::string_view> parts;
  for (const std::string_view text : {base, target}) {
    std::size_t start = 0;
    // `<=` lets an empty text or a trailing slash yield one empty piece, which is dropped; `start`
    // then passes the size and ends the loop.
    while (start <= text.size()) {
      std::size_t end = text.find('/', start);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view piece = text.substr(start, end - start);
      if (piece == "..") {
        if (parts.empty()) return std::nullopt;
        parts.pop_back();
      } else if (!piece.empty() && piece != ".") {
        parts.push_back(piece);
      }
      start = end + 1;
    }
  }
  if (parts.empty()) return std::nullopt;
  std::string out;
  for (const auto piece : parts) {
    if (!out.empty()) out += '/';
    out += piece;
  }
  return out;
}

}  // namespace

// Opens the parent first and the entry from it, so the last name is judged by open_dir and a link
// there is an error, not a way into another folder.
std::expected<util::DirFd, util::IoError> open_repo_dir(const fs::path& repo_dir) {
  // A path through one of the node's own descriptors (DirFd::fd_path) names
  // the folder that descriptor holds: the walk starts there, links below it
  // refused as everywhere.
  constexpr std::string_view kOwnDescriptors = "/proc/self/fd/";
  // Normalised before the prefix is tested, so ".." pieces are folded first. For
  // "/proc/self/fd/12/models--a--b" descriptor 12 is opened and the rest is opened below it;
  // "/proc/self/fd/12", with or without a trailing slash, gives the held folder itself.
  if (const std::string text = repo_dir.lexically_normal().string(); text.starts_with(kOwnDescriptors)) {
    const std::string_view rest = std::string_view(text).substr(kOwnDescriptors.size());
    const auto slash = rest.find('/');
    auto held = util::DirFd::open_trusted(fs::path(kOwnDescriptors) / std::string(rest.substr(0, slash)));
    if (!held || slash == std::string_view::npos || slash + 1 == rest.size()) return held;
    return held->open_dir(rest.substr(slash + 1));
  }
  auto entry = util::open_entry_parent(repo_dir);
  if (!entry) return std::unexpected(entry.error());
  auto repo = entry->parent.open_dir(entry->name);
  if (!repo) {
    // Looked at only after the open has failed, to decide on the warning; the caller still gets
    // the error of the open.
    if (const auto st = entry->parent.stat_at(entry->name); st && S_ISLNK(st->st_mode)) warn_linked_entry(repo_dir);
    return std::unexpected(repo.error());
  }
  return repo;
}

std::expected<util::DirFd, util::IoError> open_hub_dir(const fs::path& hub) {
  fs::path at = hub.lexically_normal();
  // A trailing slash leaves an empty last name after normalising: "/data/hub/" is cut to
  // "/data/hub", so that the split below yields "/data" and "hub".
  if (!at.has_filename()) at = at.parent_path();
  auto root = util::DirFd::open_trusted(at.parent_path());
  if (!root) return std::unexpected(root.error());
  return root->open_dir(at.filename().string());
}

// Turns a link into a path relative to the repository, or none when it leads outside. Nothing is
// opened here: the caller must open the result from `repo`. `dir_in_repo` has to be the place of
// `dir` within the repository, since relative targets are counted from it.
std::optional<std::string> repo_link_target(const util::DirFd& repo, const util::DirFd& dir,
                                            std::string_view dir_in_repo, std::string_view name) {
  const std::string name_text(name);
  char target[4096];
  const ssize_t n = ::readlinkat(dir.get(), name_text.c_str(), target, sizeof target);
  // A name that is no link fails in readlinkat. A result that fills the buffer may have been cut
  // short, so it is refused as well. The kernel adds no terminating NUL, hence the length taken
  // from `n`.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof target) return std::nullopt;
  std::string_view text(target, static_cast<std::size_t>(n));
  if (!text.starts_with('/')) return join_within(dir_in_repo, text);
  // An absolute target counts when it lies below the folder the descriptor
  // holds now (the kernel's name for it), component by component.
  std::error_code ec;
  const fs::path real = fs::read_symlink(repo.fd_path(), ec);
  if (ec || real.empty()) return std::nullopt;
  const std::string root = real.string();
  // The slash test keeps neighbours apart: with root "/hub/models--a", the target
  // "/hub/models--a2/x" is refused and "/hub/models--a/blobs/x" gives "blobs/x".
  if (text.size() <= root.size() || !text.starts_with(root) || text[root.size()] != '/') return std::nullopt;
  return join_within("", text.substr(root.size() + 1));
}

std::expected<util::DirFd, util::IoError> open_repo_snapshot(const util::DirFd& repo,
                                                           std::string_view snapshot_in_repo) {
  auto opened = repo.open_dir(snapshot_in_repo);
  // Only the error that a link causes leads on to the slower path; success and other errors are
  // returned as they are. The returns of `opened` below hand back this first error when the link
  // cannot be used.
  if (opened || opened.error().code() != std::errc::too_many_symbolic_link_levels) return opened;
  // Only the last step may be a link, and only into the repository.
  const auto [parent_rel, name] = util::split_rel(snapshot_in_repo);
  auto parent = repo.open_dir(parent_rel);
  if (!parent) return std::unexpected(parent.error());
  const auto st = parent->stat_at(name);
  if (!st || !S_ISLNK(st->st_mode)) return opened;
  const auto inside = repo_link_target(repo, *parent, parent_rel, name);
  if (!inside) return opened;
  // One hop only: the target is opened from the repository and is not resolved as a link again.
  return repo.open_dir(*inside);
}

// Complete means that the chosen ref names a revision whose snapshot folder opens. The files in
// the snapshot are not examined.
bool repo_snapshot_complete_at(const util::DirFd& repo) {
  const auto revision = read_repo_revision_at(repo);
  return revision && open_repo_snapshot(repo, "snapshots/" + *revision).has_value();
}

bool repo_snapshot_complete(const fs::path& repo_dir) {
  const auto repo = open_repo_dir(repo_dir);
  return repo && repo_snapshot_complete_at(*repo);
}

// Adds up file lengths. Links are neither followed nor counted, so blobs are not counted again
// through the snapshots that link to them. Entries that vanish or cannot be read add 0, which
// makes the result a lower figure and not an error.
std::uint64_t dir_size_bytes_at(const util::DirFd& dir, unsigned depth) {
  if (depth >= kSizeDepthLimit) return 0;
  auto names = util::dir_names_at(dir.get());
  if (!names) return 0;
  std::uint64_t total = 0;
  for (const auto& name : *names) {
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      total += static_cast<std::uint64_t>(st.st_size);
    } else if (S_ISDIR(st.st_mode)) {
      if (auto sub = dir.open_dir(name)) total += dir_size_bytes_at(*sub, depth + 1);
    }
  }
  return total;
}

std::uint64_t dir_size_bytes(const fs::path& dir) {
  const auto opened = open_repo_dir(dir);
  return opened ? dir_size_bytes_at(*opened) : 0;
}

// Opens a file of a snapshot, whether it is stored there or linked to elsewhere in the repository.
// Only the last name of `rel` is resolved as a link; its parent folders go through open_dir.
std::expected<util::UniqueFd, util::IoError> open_repo_snapshot_file(const util::DirFd& repo,
                                                                    const util::DirFd& snapshot,
                                                                    std::string_view snapshot_in_repo,
                                                                    std::string_view rel, int flags) {
  const auto [parent_rel, name] = util::split_rel(rel);
  // Owns the subfolder's descriptor for the whole call, since `dir` below may refer to it.
  std::optional<util::DirFd> below;
  if (!parent_rel.empty()) {
    auto opened = snapshot.open_dir(parent_rel);
    if (!opened) return std::unexpected(opened.error());
    below.emplace(std::move(*opened));
  }
  const util::DirFd& dir = below ? *below : snapshot;
  const auto entry = dir.stat_at(name);
  if (!entry) return std::unexpected(entry.error());
  if (!S_ISLNK(entry->st_mode)) return dir.open_file(name, flags);
  // The link's own folder is the base. For snapshot "snapshots/abc" and file "sub/w.gguf", the
  // target "../../../blobs/x" is counted from "snapshots/abc/sub" and gives "blobs/x".
  const auto inside = repo_link_target(repo, dir, join_relative_path(snapshot_in_repo, parent_rel), name);
  // A link that leads outside is reported as ELOOP, the errno open_repo_snapshot looks for when a
  // link stands in the way.
  if (!inside) return std::unexpected(util::IoError::from_errno(ELOOP));
  return repo.open_file(*inside, flags);
}

// Builds text only, relative to the folder that holds the hub. The parts are neither checked nor
// normalised, so callers must have validated them.
std::string hub_snapshot_file_path(std::string_view repo_id, std::string_view revision, std::string_view file_path) {
  return fmt::format("{}/{}/snapshots/{}/{}", kHubDir, hf_repo_dir_name(repo_id), revision, file_path);
}

// Gives the shards of one model a common key: "dir/Model-00001-of-00002.gguf" and its second shard
// both become "dir/model.gguf". The numbers themselves are not compared. A sharded name comes back
// in lower case, any other name unchanged.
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
