#include "cache/publication.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <system_error>
#include <utility>

#include "cache/ownership_marker.hpp"
#include "cache/relative_path.hpp"
#include "cache/repo_copy.hpp"
#include "core/runtime.hpp"
#include "util/atomic_file.hpp"
#include "util/io_error.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::cache {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kPublishPathLabel = "published model file path";
constexpr std::string_view kNextRefName = ".main.tlvn-publish";

std::string errno_text() { return util::IoError::last().display(); }

// The destination already holds the planned file (a regular file of its size,
// links not followed).
bool already_published(const fs::path& destination, std::uint64_t size) {
  struct stat st {};
  return ::lstat(destination.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::uint64_t>(st.st_size) == size;
}

std::expected<void, std::string> check_planned_file(const PlannedFile& file, const fs::path& staging_dir,
                                                    const fs::path& snapshot_dir, bool& in_place) {
  in_place = false;
  if (auto ok = validate_canonical_relative_path(file.rel_path, kPublishPathLabel); !ok) {
    return std::unexpected(ok.error());
  }
  const fs::path destination = snapshot_dir / file.rel_path;
  struct stat st {};
  if (::lstat(destination.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      return std::unexpected("publish conflict: destination file " + file.rel_path + " is not a regular file");
    }
    if (static_cast<std::uint64_t>(st.st_size) != file.size) {
      return std::unexpected("publish conflict: destination file " + file.rel_path + " is " +
                             std::to_string(st.st_size) + " bytes, expected " + std::to_string(file.size));
    }
    in_place = true;
    return {};
  }
  if (errno != ENOENT) {
    return std::unexpected("inspect destination file " + file.rel_path + " before publication: " + errno_text());
  }
  const fs::path source = staging_dir / file.rel_path;
  if (::lstat(source.c_str(), &st) != 0) {
    return std::unexpected("inspect publish source " + file.rel_path + " before publication: " + errno_text());
  }
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != file.size) {
    return std::unexpected("publish source " + file.rel_path + " is not an exact regular file");
  }
  return {};
}

struct PublishJob {
  fs::path repo_dir;
  std::string revision;
  std::vector<PublishMove> moves;
  std::expected<void, std::string> operator()() const { return publish_revision_ref(repo_dir, revision, moves); }
};

}  // namespace

std::expected<void, std::string> publish_revision_ref(const fs::path& repo_dir, const std::string& revision,
                                                      const std::vector<PublishMove>& moves) {
  for (const auto& move : moves) {
    if (auto ok = sync_path(move.source, false); !ok) {
      return std::unexpected("flush staged file " + move.rel_path + ": " + ok.error().display());
    }
  }
  std::set<fs::path> directories;
  for (const auto& move : moves) {
    if (::rename(move.source.c_str(), move.destination.c_str()) != 0) {
      return std::unexpected("publish staged file " + move.rel_path + ": " + errno_text());
    }
    for (fs::path dir = move.destination.parent_path(); !dir.empty(); dir = dir.parent_path()) {
      directories.insert(dir);
      if (dir == repo_dir || dir == dir.parent_path()) break;
    }
  }
  const fs::path refs = repo_dir / "refs";
  std::error_code ec;
  fs::create_directories(refs, ec);
  if (ec) return std::unexpected("create refs directory: " + util::IoError(ec).display());
  directories.insert(repo_dir);
  if (!repo_dir.parent_path().empty()) directories.insert(repo_dir.parent_path());
  for (const auto& dir : directories) {
    if (auto ok = sync_path(dir, true); !ok) {
      return std::unexpected("flush directory " + dir.string() + ": " + ok.error().display());
    }
  }
  const fs::path next = refs / kNextRefName;
  {
    util::UniqueFd fd(::open(next.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return std::unexpected("write next refs/main: " + errno_text());
    if (auto ok = util::write_all(fd.get(), revision); !ok) {
      return std::unexpected("write next refs/main: " + ok.error().display());
    }
    if (::fsync(fd.get()) != 0) return std::unexpected("flush next refs/main: " + errno_text());
  }
  if (::rename(next.c_str(), (refs / "main").c_str()) != 0) {
    return std::unexpected("publish refs/main: " + errno_text());
  }
  if (auto ok = sync_path(refs, true); !ok) return std::unexpected("flush refs directory: " + ok.error().display());
  return {};
}

asio::awaitable<std::expected<void, std::string>> publish_planned_files(std::vector<PlannedFile> files,
                                                                        fs::path staging_dir, fs::path repo_dir,
                                                                        std::string revision) {
  std::error_code ec;
  if (fs::exists(repo_dir, ec) && !has_cache_lock_marker(repo_dir)) {
    co_return std::unexpected(std::string("refusing to write into a model cache not owned by Tolvane"));
  }
  const fs::path snapshot_dir = repo_dir / "snapshots" / revision;
  for (const auto& file : files) {
    bool in_place = false;
    if (auto ok = check_planned_file(file, staging_dir, snapshot_dir, in_place); !ok)
      co_return std::unexpected(ok.error());
  }
  fs::create_directories(snapshot_dir, ec);
  if (ec) co_return std::unexpected("create destination snapshot: " + util::IoError(ec).display());
  std::vector<PublishMove> moves;
  for (const auto& file : files) {
    const fs::path destination = snapshot_dir / file.rel_path;
    if (already_published(destination, file.size)) continue;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) co_return std::unexpected("create snapshot subdirectory: " + util::IoError(ec).display());
    moves.push_back({file.rel_path, staging_dir / file.rel_path, destination});
  }
  PublishJob job{repo_dir, revision, std::move(moves)};
  std::expected<void, std::string> published;
  std::string job_failure;
  bool job_failed = false;
  try {
    published = co_await spawn_blocking(std::move(job));
  } catch (const std::exception& e) {
    job_failed = true;
    job_failure = e.what();
  }
  if (job_failed) co_return std::unexpected("publish task failed: " + job_failure);
  if (!published) co_return published;
  fs::remove_all(staging_dir, ec);
  co_return std::expected<void, std::string>{};
}

}  // namespace tlvn::cache
