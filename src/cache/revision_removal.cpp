#include "cache/revision_removal.hpp"

#include <set>
#include <string>
#include <system_error>

#include "cache/hub_layout.hpp"
#include "cache/repo_copy.hpp"

namespace tlvn::cache {

namespace fs = std::filesystem;

namespace {

using Names = std::set<std::string>;

// The blob a link of the repository names: read as written when it leads
// into blobs/, else as resolved; a link whose target is gone names none.
std::expected<std::optional<std::string>, util::IoError> linked_blob(const fs::path& repo, const fs::path& link,
                                                                     const std::optional<fs::path>& real_blobs) {
  std::error_code ec;
  const fs::path target = fs::read_symlink(link, ec);
  if (ec) return std::unexpected(util::IoError(ec));
  if (auto name = RevisionFilter::blob_of_link(link.lexically_relative(repo), target)) return name;
  if (!real_blobs) return std::nullopt;
  const fs::path resolved = fs::canonical(link, ec);
  if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
  if (ec) return std::unexpected(util::IoError(ec));
  if (resolved.parent_path() != *real_blobs) return std::nullopt;
  return resolved.filename().string();
}

// The blobs the links below `dir` name; any failure of the walk is an error.
std::expected<void, util::IoError> collect_linked_blobs(const fs::path& repo, const fs::path& dir,
                                                        const std::optional<fs::path>& real_blobs, Names& out) {
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    const bool link = it->is_symlink(entry_ec);
    if (entry_ec) return std::unexpected(util::IoError(entry_ec));
    if (!link) continue;
    auto blob = linked_blob(repo, it->path(), real_blobs);
    if (!blob) return std::unexpected(blob.error());
    if (*blob) out.insert(std::move(**blob));
  }
  if (ec) return std::unexpected(util::IoError(ec));
  return {};
}

}  // namespace

std::expected<void, util::IoError> remove_repo_revision(const fs::path& repo_dir, std::string_view revision) {
  if (!is_revision(revision)) return {};  // never a path of its own making
  const fs::path snapshots = repo_dir / "snapshots";
  std::error_code ec;
  std::optional<fs::path> real_blobs = fs::canonical(repo_dir / "blobs", ec);
  if (ec == std::errc::no_such_file_or_directory) {
    real_blobs.reset();
  } else if (ec) {
    return std::unexpected(util::IoError(ec));
  }

  Names kept;
  bool others = false;
  fs::directory_iterator listing(snapshots, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(util::IoError(ec));
  for (; !ec && listing != fs::directory_iterator(); listing.increment(ec)) {
    if (listing->path().filename() == revision) continue;
    others = true;
    if (auto walked = collect_linked_blobs(repo_dir, listing->path(), real_blobs, kept); !walked) return walked;
  }
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(util::IoError(ec));
  if (!others) {
    fs::remove_all(repo_dir, ec);
    if (ec) return std::unexpected(util::IoError(ec));
    return {};
  }

  const fs::path snapshot = snapshots / std::string(revision);
  Names doomed;
  if (fs::exists(fs::symlink_status(snapshot, ec))) {
    if (auto walked = collect_linked_blobs(repo_dir, snapshot, real_blobs, doomed); !walked) return walked;
  }
  if (ec) return std::unexpected(util::IoError(ec));
  fs::remove_all(snapshot, ec);
  if (ec) return std::unexpected(util::IoError(ec));
  for (const auto& name : doomed) {
    if (kept.contains(name)) continue;
    fs::remove(repo_dir / "blobs" / name, ec);
    if (ec) return std::unexpected(util::IoError(ec));
  }
  return {};
}

}  // namespace tlvn::cache
