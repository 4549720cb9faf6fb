#include "cache/snapshot_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "cache/cache_names.hpp"
#include "cache/hub_layout.hpp"
#include "cache/relative_path.hpp"
#include "util/dir_names.hpp"
#include "util/text.hpp"

namespace tlvn::cache {

// Named apart: the area is built as unity files, where every file's
// anonymous namespace is one.
namespace snapshot_walk_detail {

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

util::IoError coded(std::errc code, std::string text) {
  return util::IoError(std::make_error_code(code), std::move(text));
}

bool has_reserved_piece(std::string_view rel) {
  std::size_t start = 0;
  for (;;) {
    const auto end = rel.find('/', start);
    if (rel.substr(start, end - start).starts_with(kAtomicTempPrefix)) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// The regular file an entry is, open for reading.
struct ResolvedFile {
  util::UniqueFd fd;
  struct stat st {};
  std::string in_repo;
};

// The entry `name` of `dir` (`dir_in_repo` below `repo`), whose own lstat is
// `own`: a regular file itself, or a link whose text names a regular file
// inside the repository. Nothing but a regular file is ever opened (a device
// opened for a look could act on the open), and what counts is what the
// descriptor holds. ELOOP: a link out or on the way; EINVAL: no regular file.
std::expected<ResolvedFile, util::IoError> resolve_entry(const util::DirFd& repo, const util::DirFd& dir,
                                                         std::string_view dir_in_repo, const std::string& name,
                                                         const struct stat& own) {
  ResolvedFile out;
  out.in_repo = join_relative_path(dir_in_repo, name);
  if (S_ISLNK(own.st_mode)) {
    auto inside = repo_link_target(repo, dir, dir_in_repo, name);
    if (!inside) return std::unexpected(coded(std::errc::too_many_symbolic_link_levels, "link leaves the repository"));
    auto target = repo.stat_at(*inside);
    if (!target) return std::unexpected(target.error());
    if (S_ISLNK(target->st_mode))
      return std::unexpected(coded(std::errc::too_many_symbolic_link_levels, "link leads to a link"));
    if (!S_ISREG(target->st_mode)) return std::unexpected(coded(std::errc::invalid_argument, "not a regular file"));
    out.in_repo = std::move(*inside);
  } else if (!S_ISREG(own.st_mode)) {
    return std::unexpected(coded(std::errc::invalid_argument, "not a regular file"));
  }
  auto file = repo.open_file(out.in_repo, kReadFlags);
  if (!file) return std::unexpected(file.error());
  if (::fstat(file->get(), &out.st) != 0) return std::unexpected(util::IoError::last());
  if (!S_ISREG(out.st.st_mode)) return std::unexpected(coded(std::errc::invalid_argument, "not a regular file"));
  out.fd = std::move(*file);
  return out;
}

class Walker {
 public:
  Walker(const util::DirFd& repo, SnapshotOddities oddities) : repo_(repo), oddities_(oddities) {}

  // One folder: `dir` is `dir_in_repo` below the repository, `prefix` its
  // path inside the snapshot.
  std::expected<void, WeightsError> folder(const util::DirFd& dir, const std::string& dir_in_repo,
                                           const std::string& prefix, std::size_t depth) {
    if (depth > kSnapshotMaxDepth)
      return std::unexpected(
          WeightsError::unusable("model snapshot exceeds the maximum depth of " + std::to_string(kSnapshotMaxDepth)));
    auto names = util::dir_names_at(dir.get());
    if (!names)
      return std::unexpected(WeightsError::io("read model snapshot", util::IoError::from_errno(names.error())));
    std::sort(names->begin(), names->end());  // std::string orders by unsigned bytes
    for (const auto& name : *names) {
      const std::string rel = join_relative_path(prefix, name);
      if (!util::is_valid_utf8(rel))
        return std::unexpected(WeightsError::unusable("model snapshot path is not valid UTF-8"));
      if (!validate_canonical_relative_path(rel, kSnapshotPathWhat))
        return std::unexpected(
            WeightsError::invalid_manifest("invalid model snapshot file path: expected a canonical relative path"));
      if (has_reserved_piece(rel)) continue;
      if (auto done = entry(dir, dir_in_repo, name, rel, depth); !done) return done;
    }
    return {};
  }

  std::vector<SnapshotEntry> take() { return std::move(out_); }

 private:
  std::expected<void, WeightsError> odd(WeightsError error) {
    if (oddities_ == SnapshotOddities::skip) return {};
    return std::unexpected(std::move(error));
  }

  std::expected<void, WeightsError> entry(const util::DirFd& dir, const std::string& dir_in_repo,
                                          const std::string& name, const std::string& rel, std::size_t depth) {
    auto own = dir.stat_at(name);
    if (!own) {
      // Gone since the listing: nothing to list.
      auto error = WeightsError::io("inspect model snapshot entry", own.error());
      if (own.error().code() == std::errc::no_such_file_or_directory) return odd(std::move(error));
      return std::unexpected(std::move(error));
    }
    if (S_ISDIR(own->st_mode)) {
      // Opened without a link: one swapped in since the look is refused.
      auto sub = dir.open_dir(name);
      if (!sub) return odd(WeightsError::io("open model snapshot folder " + rel, sub.error()));
      return folder(*sub, join_relative_path(dir_in_repo, name), rel, depth + 1);
    }
    auto file = resolve_entry(repo_, dir, dir_in_repo, name, *own);
    if (!file) {
      const auto& code = file.error().code();
      if (code == std::errc::too_many_symbolic_link_levels)
        return odd(WeightsError::unusable("model snapshot file " + util::debug_quoted(rel) +
                                          " resolves outside its repository"));
      if (code == std::errc::invalid_argument)
        return odd(WeightsError::unusable("unsupported non-file model snapshot entry " + util::debug_quoted(rel)));
      if (code == std::errc::no_such_file_or_directory)
        return odd(WeightsError::io("resolve model snapshot file " + rel, file.error()));
      return std::unexpected(WeightsError::io("resolve model snapshot file " + rel, file.error()));
    }
    if (out_.size() >= kSnapshotMaxFiles)
      return std::unexpected(WeightsError::unusable("model snapshot exceeds the limit of " +
                                                    std::to_string(kSnapshotMaxFiles) + " files"));
    out_.push_back({rel, std::move(file->in_repo), static_cast<std::uint64_t>(file->st.st_size), file->st.st_dev,
                    file->st.st_ino});
    return {};
  }

  const util::DirFd& repo_;
  SnapshotOddities oddities_;
  std::vector<SnapshotEntry> out_;
};

}  // namespace snapshot_walk_detail

std::expected<util::DirFd, WeightsError> open_snapshot_dir(const util::DirFd& repo,
                                                           const std::string& snapshot_in_repo) {
  auto snapshot = open_repo_snapshot(repo, snapshot_in_repo);
  if (!snapshot && snapshot.error().code() == std::errc::too_many_symbolic_link_levels)
    return std::unexpected(WeightsError::unusable("model snapshot resolves outside its repository"));
  if (!snapshot) return std::unexpected(WeightsError::io("resolve model snapshot", snapshot.error()));
  return std::move(*snapshot);
}

std::expected<std::vector<SnapshotEntry>, WeightsError> walk_snapshot(const util::DirFd& repo,
                                                                      const util::DirFd& snapshot,
                                                                      const std::string& snapshot_in_repo,
                                                                      SnapshotOddities oddities) {
  snapshot_walk_detail::Walker walker(repo, oddities);
  if (auto walked = walker.folder(snapshot, snapshot_in_repo, "", 0); !walked)
    return std::unexpected(std::move(walked).error());
  return walker.take();
}

std::expected<util::UniqueFd, util::IoError> open_listed_file(const util::DirFd& repo, const SnapshotEntry& entry) {
  auto file = repo.open_file(entry.path_in_repo, snapshot_walk_detail::kReadFlags);
  if (!file) return std::unexpected(file.error());
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return std::unexpected(util::IoError::last());
  if (!S_ISREG(st.st_mode) || st.st_dev != entry.device || st.st_ino != entry.inode)
    return std::unexpected(snapshot_walk_detail::coded(
        std::errc::cross_device_link,
        "model file " + util::debug_quoted(entry.relative_path) + " changed since it was listed"));
  return file;
}

std::expected<OpenedSnapshotFile, util::IoError> open_snapshot_file(const util::DirFd& repo,
                                                                    const std::string& snapshot_in_repo,
                                                                    std::string_view relative_path) {
  auto snapshot = open_repo_snapshot(repo, snapshot_in_repo);
  if (!snapshot) return std::unexpected(snapshot.error());
  const auto [parent_rel, name] = util::split_rel(relative_path);
  if (name.empty() || name == "." || name == "..")
    return std::unexpected(snapshot_walk_detail::coded(std::errc::invalid_argument, "not a plain entry name"));
  util::DirFd parent;
  if (parent_rel.empty()) {
    parent = std::move(*snapshot);
  } else {
    auto opened = snapshot->open_dir(parent_rel);
    if (!opened) return std::unexpected(opened.error());
    parent = std::move(*opened);
  }
  const std::string name_text(name);
  auto own = parent.stat_at(name_text);
  if (!own) return std::unexpected(own.error());
  auto file = snapshot_walk_detail::resolve_entry(repo, parent, join_relative_path(snapshot_in_repo, parent_rel),
                                                  name_text, *own);
  if (!file) return std::unexpected(file.error());
  return OpenedSnapshotFile{std::move(file->fd), static_cast<std::uint64_t>(file->st.st_size)};
}

}  // namespace tlvn::cache
