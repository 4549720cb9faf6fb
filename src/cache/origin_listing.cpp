/*
 * Lists the files of one repository's current snapshot on a mounted origin, with their sizes and
 * total. read_origin_repo moves the blocking read off the coroutine, read_path_origin_repo finds
 * the revision and its snapshot folder, and walk_origin_snapshot fills the listing. A failed walk
 * discards what was gathered, so callers get a whole listing, an empty view or an error text.
 */
#include "cache/origin_listing.hpp"

#include <sys/stat.h>

#include <system_error>

#include "cache/hub_layout.hpp"
#include "cache/shared_origin.hpp"
#include "core/runtime.hpp"
#include "util/io_error.hpp"

namespace tlvn::cache {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr unsigned kOriginListingMaxDepth = 64;

std::expected<void, std::string> walk_origin_snapshot(const fs::path& dir, const std::string& prefix, unsigned depth,
                                                      OriginSnapshotListing& out) {
  // The snapshot folder itself is depth 0, so folders down to depth 64 are read and one at 65
  // fails the whole listing.
  if (depth > kOriginListingMaxDepth) return std::unexpected(std::string("snapshot tree too deep"));
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(util::IoError(ec).display());
  // A failed increment sets `ec` and turns the iterator into the end one; the check after the loop
  // tells that from a finished folder.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) return std::unexpected(util::IoError::last().display());
    if (S_ISDIR(st.st_mode)) {
      if (auto ok = walk_origin_snapshot(it->path(), rel, depth + 1, out); !ok) return ok;
      continue;
    }
    // stat replaces the link's own size with its target's. A dangling link fails the listing,
    // while a link to a folder is skipped below and never descended into.
    if (S_ISLNK(st.st_mode) && ::stat(it->path().c_str(), &st) != 0) {
      return std::unexpected(util::IoError::last().display());
    }
    if (!S_ISREG(st.st_mode)) continue;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    out.files.emplace_back(rel, size);
    out.total_bytes += size;
  }
  if (ec) return std::unexpected(util::IoError(ec).display());
  return {};
}

// Owns its path and id, so the blocking call borrows nothing from the coroutine.
struct PathOriginListingJob {
  fs::path host_path;
  std::string repo_id;
  std::expected<OriginRepoView, std::string> operator()() const { return read_path_origin_repo(host_path, repo_id); }
};

}  // namespace

std::expected<OriginRepoView, std::string> read_path_origin_repo(const fs::path& host_path, std::string_view repo_id) {
  const fs::path repo = join_hub_dir(host_path) / hf_repo_dir_name(repo_id);
  std::error_code ec;
  // A missing repository, revision or snapshot folder is an empty view, not an error; only a
  // failed walk is reported as one.
  if (!fs::is_directory(repo, ec)) return OriginRepoView{};
  auto revision = read_repo_revision(repo);
  if (!revision) return OriginRepoView{};
  const fs::path snapshot = repo / "snapshots" / *revision;
  if (!fs::is_directory(snapshot, ec)) return OriginRepoView{};
  OriginSnapshotListing listing;
  listing.revision = *revision;
  if (auto ok = walk_origin_snapshot(snapshot, "", 0, listing); !ok) {
    return std::unexpected("list origin snapshot: " + ok.error());
  }
  return OriginRepoView(std::move(listing));
}

asio::awaitable<std::expected<OriginRepoView, std::string>> read_origin_repo(SharedOrigin origin, std::string repo_id) {
  if (const auto* nfs = std::get_if<NfsOrigin>(&origin)) {
    (void)nfs;
    co_return std::unexpected(nfs_origin_unreachable_text(origin));
  }
  PathOriginListingJob job{std::get<PathOrigin>(origin).host_path, std::move(repo_id)};
  // Turns anything the job throws into the same kind of error text a failed walk gives.
  try {
    co_return co_await spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string("list origin snapshot: ") + e.what());
  }
}

}  // namespace tlvn::cache
