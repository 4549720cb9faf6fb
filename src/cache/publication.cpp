#include "cache/publication.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "cache/cache_names.hpp"
#include "cache/hub_layout.hpp"
#include "cache/ownership_marker.hpp"
#include "cache/relative_path.hpp"
#include "cache/repo_copy.hpp"
#include "cache/repo_state.hpp"
#include "core/runtime.hpp"
#include "util/atomic_file.hpp"
#include "util/confined_dir.hpp"
#include "util/io_error.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::cache {

namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kPublishPathLabel = "published model file path";
constexpr std::string_view kUnownedText = "refusing to write into a model cache not owned by Tolvane";

std::string errno_text() { return util::IoError::last().display(); }

// A repository, its hub and the root above it: the root as configured is
// trusted (links the operator set up are followed), everything below it is
// reached without following a link.
struct OpenedRepository {
  util::DirFd hub;
  std::string name;
};

std::expected<OpenedRepository, std::string> open_repository_hub(const fs::path& repo_dir) {
  const fs::path hub_path = repo_dir.parent_path();
  const std::string hub_name = hub_path.filename().string();
  const std::string name = repo_dir.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected("repository directory " + repo_dir.string() + " has no name");
  }
  auto root = util::DirFd::open_trusted(hub_path.parent_path());
  if (!root) return std::unexpected("open cache root " + hub_path.parent_path().string() + ": " + root.error().display());
  auto hub = hub_name.empty() || hub_name == "." ? root->open_dir("") : root->open_dir(hub_name);
  if (!hub) {
    return std::unexpected("open hub directory " + hub_path.string() + " without following links: " +
                           hub.error().display());
  }
  return OpenedRepository{std::move(*hub), name};
}

// The staging directory the caller holds and the entry of its parent that
// names it: what is left of it goes by name only while the name still holds
// the held folder.
struct OpenedStaging {
  util::DirFd parent;
  util::DirFd dir;
  std::string name;
};

// Whether the planned file is already in the snapshot (a regular file of its
// size, links not followed), or may be moved there from the staging
// directory.
std::expected<void, std::string> check_planned_file(const PlannedFile& file, const util::DirFd& staging,
                                                    const util::DirFd* snapshot, bool& in_place) {
  in_place = false;
  if (auto ok = validate_canonical_relative_path(file.rel_path, kPublishPathLabel); !ok) {
    return std::unexpected(ok.error());
  }
  if (snapshot != nullptr) {
    auto st = snapshot->stat_at(file.rel_path);
    if (st) {
      if (!S_ISREG(st->st_mode)) {
        return std::unexpected("publish conflict: destination file " + file.rel_path + " is not a regular file");
      }
      if (static_cast<std::uint64_t>(st->st_size) != file.size) {
        return std::unexpected("publish conflict: destination file " + file.rel_path + " is " +
                               std::to_string(st->st_size) + " bytes, expected " + std::to_string(file.size));
      }
      in_place = true;
      return {};
    }
    // A link on the way to the file is no place to publish into.
    if (st.error().raw_os_error() == ELOOP || st.error().raw_os_error() == ENOTDIR) {
      return std::unexpected("publish conflict: a folder on the way to destination file " + file.rel_path +
                             " is not a directory");
    }
    if (st.error().raw_os_error() != ENOENT) {
      return std::unexpected("inspect destination file " + file.rel_path +
                             " before publication: " + st.error().display());
    }
  }
  auto st = staging.stat_at(file.rel_path);
  if (!st) {
    return std::unexpected("inspect publish source " + file.rel_path + " before publication: " + st.error().display());
  }
  if (!S_ISREG(st->st_mode) || static_cast<std::uint64_t>(st->st_size) != file.size) {
    return std::unexpected("publish source " + file.rel_path + " is not an exact regular file");
  }
  return {};
}

// One move between two opened directories: the staged file's folder and the
// snapshot folder it goes to.
struct DirMove {
  std::string rel_path;
  std::shared_ptr<util::DirFd> from;
  std::string from_name;
  std::shared_ptr<util::DirFd> to;
  std::string to_name;
};

// The moves, the flushes and refs/main, all relative to descriptors.
// With `owner`, refs/ must belong to that uid (open_own_folder).
std::expected<void, std::string> publish_at(const util::DirFd& hub, const util::DirFd& repo,
                                            const std::string& revision, const std::vector<DirMove>& moves,
                                            const std::vector<std::shared_ptr<util::DirFd>>& directories,
                                            std::optional<uid_t> owner = std::nullopt) {
  for (const auto& move : moves) {
    auto fd = move.from->open_file(move.from_name, O_RDONLY);
    if (!fd) return std::unexpected("flush staged file " + move.rel_path + ": " + fd.error().display());
    if (::fsync(fd->get()) != 0) return std::unexpected("flush staged file " + move.rel_path + ": " + errno_text());
  }
  for (const auto& move : moves) {
    if (auto moved = move.from->rename_to(move.from_name, *move.to, move.to_name); !moved) {
      return std::unexpected("publish staged file " + move.rel_path + ": " + moved.error().display());
    }
  }
  auto refs = owner ? open_own_folder(repo, "refs", *owner, true) : repo.make_dirs("refs");
  if (!refs) {
    if (refs.error().raw_os_error() == EPERM) return std::unexpected(refs.error().display());
    return std::unexpected("create refs directory: " + refs.error().display());
  }
  // In ascending path order: the hub, the repository, then the folders below it.
  for (const util::DirFd* dir : {&hub, &repo}) {
    if (auto ok = dir->sync(); !ok) {
      return std::unexpected("flush directory " + dir->path().string() + ": " + ok.error().display());
    }
  }
  for (const auto& dir : directories) {
    if (auto ok = dir->sync(); !ok) {
      return std::unexpected("flush directory " + dir->path().string() + ": " + ok.error().display());
    }
  }
  // Whatever stands at the temporary name (a stale one, or a link or a hard
  // link someone planted) goes first: the next ref is always a new file.
  if (auto gone = refs->unlink_file(kRefsPublishTemp); !gone && gone.error().raw_os_error() != ENOENT) {
    return std::unexpected("write next refs/main: " + gone.error().display());
  }
  {
    auto fd = refs->open_file(kRefsPublishTemp, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!fd) return std::unexpected("write next refs/main: " + fd.error().display());
    if (auto ok = util::write_all(fd->get(), revision); !ok) {
      return std::unexpected("write next refs/main: " + ok.error().display());
    }
    if (::fsync(fd->get()) != 0) return std::unexpected("flush next refs/main: " + errno_text());
  }
  if (auto renamed = refs->rename_to(kRefsPublishTemp, *refs, "main"); !renamed) {
    return std::unexpected("publish refs/main: " + renamed.error().display());
  }
  if (auto ok = refs->sync(); !ok) return std::unexpected("flush refs directory: " + ok.error().display());
  return {};
}

struct PublishJob {
  std::shared_ptr<util::DirFd> hub;
  std::shared_ptr<util::DirFd> repo;
  std::string revision;
  std::vector<DirMove> moves;
  std::vector<std::shared_ptr<util::DirFd>> directories;
  uid_t owner = 0;
  std::expected<void, std::string> operator()() const {
    return publish_at(*hub, *repo, revision, moves, directories, owner);
  }
};

}  // namespace

std::expected<void, std::string> publish_revision_ref(const fs::path& repo_dir, const std::string& revision,
                                                      const std::vector<PublishMove>& moves) {
  auto opened = open_repository_hub(repo_dir);
  if (!opened) return std::unexpected(opened.error());
  auto repo = opened->hub.open_dir(opened->name);
  if (!repo) return std::unexpected("open repository " + repo_dir.string() + ": " + repo.error().display());
  // The moves a caller names by path: each side's folder is opened as
  // configured, the names in it are never followed.
  std::vector<DirMove> dir_moves;
  std::vector<std::shared_ptr<util::DirFd>> directories;
  for (const auto& move : moves) {
    auto from = util::DirFd::open_trusted(move.source.parent_path());
    if (!from) return std::unexpected("flush staged file " + move.rel_path + ": " + from.error().display());
    auto to = util::DirFd::open_trusted(move.destination.parent_path());
    if (!to) return std::unexpected("publish staged file " + move.rel_path + ": " + to.error().display());
    auto to_shared = std::make_shared<util::DirFd>(std::move(*to));
    directories.push_back(to_shared);
    dir_moves.push_back({move.rel_path, std::make_shared<util::DirFd>(std::move(*from)),
                         move.source.filename().string(), std::move(to_shared), move.destination.filename().string()});
  }
  return publish_at(opened->hub, *repo, revision, dir_moves, directories);
}

asio::awaitable<std::expected<FolderIdentity, std::string>> publish_planned_files(
    std::vector<PlannedFile> files, util::DirFd staging_parent, std::string staging_name, util::DirFd staging_dir,
    fs::path repo_dir, std::string revision) {
  auto opened = open_repository_hub(repo_dir);
  if (!opened) co_return std::unexpected(opened.error());
  const util::DirFd& hub = opened->hub;
  const std::string& name = opened->name;
  auto present = hub.exists(name);
  if (!present) co_return std::unexpected("inspect repository " + repo_dir.string() + ": " + present.error().display());
  if (*present && !has_cache_lock_marker_at(hub, name)) co_return std::unexpected(std::string(kUnownedText));
  const auto staged = staging_dir.stat();
  if (!staged) {
    co_return std::unexpected("open staging directory " + (staging_parent.path() / staging_name).string() + ": " +
                              staged.error().display());
  }
  // The files go from the folder the caller holds, never from whatever
  // stands at the staging name now; what is left of it goes by this
  // identity, so a folder a writer of the hub renamed onto the name stays.
  const FolderIdentity staged_identity = identity_of(*staged);
  // The repository and the folders the files land in are the writer's own
  // (the uid its staging folder shows), never another's at those names.
  const uid_t owner = staged->st_uid;
  std::optional<OpenedStaging> staging;
  staging.emplace(OpenedStaging{std::move(staging_parent), std::move(staging_dir), staging_name});

  std::optional<util::DirFd> existing_snapshot;
  if (*present) {
    auto repo = open_own_folder(hub, name, owner);
    if (!repo) {
      if (repo.error().raw_os_error() == EPERM) co_return std::unexpected(repo.error().display());
      co_return std::unexpected("open repository " + repo_dir.string() + " without following links: " +
                                repo.error().display());
    }
    auto snapshot = repo->open_dir("snapshots/" + revision);
    if (snapshot) {
      existing_snapshot = std::move(*snapshot);
    } else if (snapshot.error().raw_os_error() != ENOENT) {
      co_return std::unexpected("open destination snapshot without following links: " + snapshot.error().display());
    }
  }
  for (const auto& file : files) {
    bool in_place = false;
    if (auto ok = check_planned_file(file, staging->dir, existing_snapshot ? &*existing_snapshot : nullptr, in_place);
        !ok)
      co_return std::unexpected(ok.error());
  }
  const auto not_own = [](const util::IoError& error) {
    return error.raw_os_error() == EPERM ? error.display() : "create destination snapshot: " + error.display();
  };
  auto repo = open_own_folder(hub, name, owner, true);
  if (!repo) co_return std::unexpected(not_own(repo.error()));
  auto snapshots = open_own_folder(*repo, "snapshots", owner, true);
  if (!snapshots) co_return std::unexpected(not_own(snapshots.error()));
  auto snapshot = open_own_folder(*snapshots, revision, owner, true);
  if (!snapshot) co_return std::unexpected(not_own(snapshot.error()));

  // Every folder a file lands in, by its path below the snapshot, opened once.
  std::map<std::string, std::shared_ptr<util::DirFd>> folders;
  folders.emplace("", std::make_shared<util::DirFd>(std::move(*snapshot)));
  std::map<std::string, std::shared_ptr<util::DirFd>> sources;
  sources.emplace("", std::make_shared<util::DirFd>(std::move(staging->dir)));
  std::vector<DirMove> moves;
  for (const auto& file : files) {
    const auto [parent_rel, file_name] = util::split_rel(file.rel_path);
    const std::string parent(parent_rel);
    auto& folder = folders[parent];
    if (!folder) {
      auto made = folders.at("")->make_dirs(parent);
      if (!made) co_return std::unexpected("create snapshot subdirectory: " + made.error().display());
      folder = std::make_shared<util::DirFd>(std::move(*made));
      // Its ancestors below the snapshot are flushed too.
      for (fs::path up = fs::path(parent).parent_path(); !up.empty(); up = up.parent_path()) {
        auto& ancestor = folders[up.string()];
        if (ancestor) continue;
        auto opened_up = folders.at("")->open_dir(up.string());
        if (!opened_up) co_return std::unexpected("create snapshot subdirectory: " + opened_up.error().display());
        ancestor = std::make_shared<util::DirFd>(std::move(*opened_up));
      }
    }
    auto st = folder->stat_at(file_name);
    if (st && S_ISREG(st->st_mode) && static_cast<std::uint64_t>(st->st_size) == file.size) continue;
    auto& source = sources[parent];
    if (!source) {
      auto opened_source = sources.at("")->open_dir(parent);
      if (!opened_source) {
        co_return std::unexpected("inspect publish source " + file.rel_path +
                                  " before publication: " + opened_source.error().display());
      }
      source = std::make_shared<util::DirFd>(std::move(*opened_source));
    }
    moves.push_back({file.rel_path, source, std::string(file_name), folder, std::string(file_name)});
  }
  const auto published_st = repo->stat();
  if (!published_st) co_return std::unexpected("create destination snapshot: " + published_st.error().display());
  std::vector<std::shared_ptr<util::DirFd>> directories;
  directories.push_back(std::make_shared<util::DirFd>(std::move(*snapshots)));
  for (const auto& [rel, folder] : folders) directories.push_back(folder);
  PublishJob job{std::make_shared<util::DirFd>(std::move(opened->hub)),
                 std::make_shared<util::DirFd>(std::move(*repo)),
                 revision,
                 std::move(moves),
                 std::move(directories),
                 owner};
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
  if (!published) co_return std::unexpected(published.error());
  (void)remove_repository_at(staging->parent, staging->name, staged_identity);
  co_return identity_of(*published_st);
}

}  // namespace tlvn::cache
