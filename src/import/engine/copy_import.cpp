#include "import/engine/copy_import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <span>
#include <system_error>

#include "cache/cache_names.hpp"
#include "cache/import_staging_sweep.hpp"
#include "cache/repo_state.hpp"
#include "import/engine/source_custody.hpp"
#include "import/import_engine_routines.hpp"
#include "util/atomic_file.hpp"
#include "util/confined_dir.hpp"
#include "util/digest.hpp"
#include "util/file_copy.hpp"
#include "util/safe_root.hpp"
#include "util/text.hpp"

namespace tlvn::import {

namespace fs = std::filesystem;

namespace {

// A new import staging folder in the hub (the hub made too when missing),
// made by this call at a name cleared before: 0700 and the node's own, so
// that nobody else who can write the hub can plant or swap anything inside
// it while the import writes there. Whatever took the name meanwhile is
// never taken for it (EEXIST), nor opened up or closed down.
std::expected<util::DirFd, util::IoError> make_new_staging_dir(const fs::path& path) {
  const fs::path parent = path.parent_path();
  auto root = util::DirFd::open_trusted(parent.parent_path());
  if (!root) return std::unexpected(root.error());
  auto hub = root->make_dirs(parent.filename().string());
  if (!hub) return std::unexpected(hub.error());
  return hub->make_new_private_dir(path.filename().string());
}

// How the name of an import staging folder is cleared: the folder is the
// node's own only when its identity file beside it, the node's, is bound to
// it. Anyone who may write the hub may rename another user's folder to the
// staging name; that one is never resumed nor removed.
cache::LeftoverRule staging_rule(const std::string& name) {
  return {.mark_name = name + std::string(cache::kImportStagingIdentitySuffix), .beside = true};
}

// The identity of a staging folder made for a link or a move, before (for
// a move) the moved folder's own.
constexpr std::string_view kMadeStagingTag = "staging-v1";

ModelImportError copy_message(std::string text) { return ModelImportError::message(std::move(text)); }

// Unlinks the staging's identity file when it is the node's (or a link);
// anything else at its name is another's and stays.
ImportResult<void> remove_identity_file(const util::DirFd& hub, const std::string& name) {
  auto st = hub.stat_at(name);
  if (!st) {
    if (st.error().raw_os_error() == ENOENT) return {};
    return std::unexpected(copy_message("inspect stale import entry: " + st.error().display()));
  }
  if (!S_ISLNK(st->st_mode) && !(S_ISREG(st->st_mode) && st->st_uid == ::geteuid()))
    return std::unexpected(copy_message(cache::foreign_entry_error(hub, name, st->st_uid).display()));
  if (auto removed = hub.unlink_file(name); !removed && removed.error().raw_os_error() != ENOENT)
    return std::unexpected(copy_message("remove stale file: " + removed.error().display()));
  return {};
}

std::string hex_of(const util::Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (const auto byte : digest) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0xf]);
  }
  return out;
}

// The staged file's folder, opened below the staging directory without
// following a link, and the file's own name.
struct StagedPlace {
  util::UniqueFd dir;
  std::string name;
};

std::expected<StagedPlace, int> open_staged_place(const util::DirFd& staging, const std::string& relative_path) {
  const auto [parent, name] = util::split_rel(relative_path);
  util::UniqueFd dir(::fcntl(staging.get(), F_DUPFD_CLOEXEC, 0));
  if (!dir) return std::unexpected(errno);
  StagedPlace place{std::move(dir), std::string(name)};
  if (!parent.empty()) {
    auto opened = import::open_without_links(place.dir.get(), fs::path(parent), O_RDONLY | O_DIRECTORY, 0, true);
    if (!opened) return std::unexpected(opened.error());
    place.dir = std::move(*opened);
  }
  return place;
}

std::expected<std::size_t, int> read_some(int fd, char* buffer, std::size_t count) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer, count);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

// Sizes each copy step to the pace of the disks. The progress record, the
// cancellation point and the free-space recheck come once per step, so a
// step must be short in time (a quarter of a second, whatever the source
// delivers) yet long enough in bytes that the checks cost nothing beside
// the copy: steps double while they take under half the slice, up to 8 MiB,
// and halve when one takes longer than the slice, down to 1 MiB.
class StepPacer {
 public:
  static constexpr std::uint64_t kMinStep = kImportCopyBufferBytes;
  static constexpr std::uint64_t kMaxStep = 8 * kImportCopyBufferBytes;
  static constexpr std::chrono::milliseconds kSlice{250};

  explicit StepPacer(const Clock& clock) : clock_(clock), last_(clock.steady_now()) {}
  [[nodiscard]] std::uint64_t step_bytes() const { return step_; }
  // One step ended: the next is sized by how long this one took.
  void stepped() {
    const auto now = clock_.steady_now();
    const auto took = now - last_;
    last_ = now;
    if (took < kSlice / 2) {
      step_ = std::min(step_ * 2, kMaxStep);
    } else if (took > kSlice) {
      step_ = std::max(step_ / 2, kMinStep);
    }
  }

 private:
  const Clock& clock_;
  std::chrono::steady_clock::time_point last_;
  std::uint64_t step_ = kMinStep;
};

ImportResult<std::uint64_t> selected_total(const std::vector<SnapshotFile>& files) {
  std::uint64_t total = 0;
  for (const auto& f : files) {
    if (total + f.size_bytes < total) return std::unexpected(copy_message("selected import size overflow"));
    total += f.size_bytes;
  }
  return total;
}

ImportResult<util::DirFd> run_copy_mode(const CopyImportTask& task, std::uint64_t total) {
  activity_begin_phase(task.activity, kCopyPhaseLabel);
  auto staging = prepare_import_staging(task.staging, kSelectedFilesTag);
  if (!staging) return staging;
  std::uint64_t present = 0;
  for (const auto& f : task.files) {
    const std::uint64_t have = std::min(present_bytes(*staging, f.relative_path).value_or(0), f.size_bytes);
    if (present + have < present) return std::unexpected(copy_message("selected copy progress overflow"));
    present += have;
  }
  const std::uint64_t remaining = total > present ? total - present : 0;
  auto reservation = reserve_disk_space(task.reservations, task.staging, remaining);
  if (!reservation) return std::unexpected(copy_message(reservation.error().message()));
  for (const auto& f : task.files) {
    if (auto ok = check_operation_cancelled(*task.operation); !ok) return std::unexpected(ok.error());
    if (auto ok = ensure_safe_parent_dirs(*staging, f.relative_path); !ok) return std::unexpected(ok.error());
    if (auto ok = copy_file_with_progress(copy_source_of(f), *staging, f.relative_path, f.size_bytes, *task.operation,
                                          task.activity, kCopyPhaseLabel, remaining, *reservation, std::nullopt);
        !ok) {
      return std::unexpected(ok.error());
    }
  }
  return staging;
}

ImportResult<util::DirFd> run_link_mode(const CopyImportTask& task, std::uint64_t total) {
  activity_begin_phase(task.activity, kLinkPhaseLabel);
  auto made = make_import_staging_dir(task.staging);
  if (!made) return made;
  auto reservation = reserve_disk_space(task.reservations, task.staging, 0);
  if (!reservation) return std::unexpected(copy_message(reservation.error().message()));
  // The files come sorted by relative path, so the files of one folder
  // follow each other: the folder is made safe and opened once for them.
  // Their sources mostly share a folder too (the blobs of a Hugging Face
  // cache, or one folder of a repository), opened once without links while
  // it stays the same; each link then costs a linkat and an fstatat of what
  // was linked, relative to the two folders.
  fs::path open_parent;
  std::optional<util::DirFd> folder;
  fs::path open_source_parent;
  util::UniqueFd source_folder;
  for (const auto& f : task.files) {
    if (auto ok = check_operation_cancelled(*task.operation); !ok) return std::unexpected(ok.error());
    auto failed = [&f](const std::string& error) {
      return std::unexpected(copy_message("hardlink " + display_path(f.path) + " without fallback: " + error));
    };
    const fs::path rel(f.relative_path);
    const fs::path name = rel.filename();
    if (!folder || rel.parent_path() != open_parent || name.empty() || name == "." || name == "..") {
      folder.reset();
      auto dir = ensure_safe_parent_dirs(*made, f.relative_path);
      if (!dir) return std::unexpected(dir.error());
      folder = std::move(*dir);
      open_parent = rel.parent_path();
    }
    const fs::path source_name = f.path.filename();
    const fs::path source_parent = f.path.has_parent_path() ? f.path.parent_path() : fs::path(".");
    if (!source_folder || source_parent != open_source_parent) {
      source_folder.reset();
      auto opened = import::open_source_folder(source_parent);
      if (!opened) {
        if (opened.error().is_changed()) return std::unexpected(copy_message(std::string(import::kSourceChangedText)));
        return failed(opened.error().display());
      }
      source_folder = std::move(*opened);
      open_source_parent = source_parent;
    }
    const import::SourceIdentity identity = copy_source_of(f).identity;
    auto link = [&] {
      return import::link_source_entry(source_folder.get(), source_name.native(), identity, folder->get(),
                                       name.native());
    };
    auto linked = link();
    if (!linked && !linked.error().is_changed() && linked.error().os_error() == EEXIST) {
      // The staging folder was made afresh above: only an entry put there
      // since is in the way, and it goes as a stale one would.
      if (auto ok = remove_stale_entry_at(*folder, name.native()); !ok) return std::unexpected(ok.error());
      linked = link();
    }
    if (!linked) {
      if (linked.error().is_changed()) return std::unexpected(copy_message(std::string(import::kSourceChangedText)));
      return failed(linked.error().display());
    }
    // Links publish only inodes nobody but the node can change, as the
    // source was found before; judged at the new name, where nobody else can
    // swap it. A user who may write the source folder can remove the node's
    // file there and make one of its own that takes over the freed inode
    // number, which the walk's device, inode and size do not tell apart.
    if (struct stat held {};
        ::fstatat(folder->get(), name.c_str(), &held, AT_SYMLINK_NOFOLLOW) != 0 || !kept_by_node_alone(held)) {
      (void)::unlinkat(folder->get(), name.c_str(), 0);
      return std::unexpected(copy_message(std::string(import::kSourceChangedText)));
    }
    staging::activity_add_progress(task.activity, kLinkPhaseLabel, f.size_bytes, total);
  }
  return made;
}

}  // namespace

CopySource copy_source_of(const SnapshotFile& f) {
  return {f.path,
          {static_cast<std::uint64_t>(f.identity.device), static_cast<std::uint64_t>(f.identity.inode), f.size_bytes}};
}

std::string moved_staging_text(const fs::path& staging) {
  return "import staging " + display_path(staging) +
         " holds a repository folder moved by an interrupted move import; retry the move import to publish it";
}

void activity_begin_phase(const staging::ActivityProgressHandle& activity, std::string_view label) {
  {
    std::lock_guard hold(*activity.mutex);
    const auto now = activity.clock->steady_now();
    activity.state->transferred_bytes = 0;
    activity.state->window_bytes = 0;
    activity.state->last_emit = now;
    activity.state->window_start = now;
  }
  staging::activity_emit_snapshot(activity, label, std::nullopt, std::nullopt);
}

ImportResult<void> import_progress_step(const staging::ActivityProgressHandle& activity, std::string_view label,
                                        std::uint64_t bytes, std::uint64_t total,
                                        const ModelImportOperation& operation) {
  staging::activity_add_progress(activity, label, bytes, total);
  return check_operation_cancelled(operation);
}

ImportResult<void> remove_stale_entry(const fs::path& path) {
  // Relative to the parent reached without links, and by unlinkat only: a
  // link planted in the staging tree is removed, never followed.
  auto place = util::open_entry_parent(path);
  if (!place) {
    if (place.error().raw_os_error() == ENOENT) return {};
    return std::unexpected(copy_message("inspect stale import entry: " + place.error().display()));
  }
  auto st = place->parent.stat_at(place->name);
  if (!st) {
    if (st.error().raw_os_error() == ENOENT) return {};
    return std::unexpected(copy_message("inspect stale import entry: " + st.error().display()));
  }
  if (auto removed = place->parent.remove_tree(place->name); !removed) {
    return std::unexpected(copy_message(std::string(S_ISDIR(st->st_mode) ? "remove stale directory: "
                                                                         : "remove stale file: ") +
                                        removed.error().display()));
  }
  return {};
}

ImportResult<void> remove_stale_entry_at(const util::DirFd& dir, const std::string& name) {
  auto st = dir.stat_at(name);
  if (!st) {
    if (st.error().raw_os_error() == ENOENT) return {};
    return std::unexpected(copy_message("inspect stale import entry: " + st.error().display()));
  }
  if (auto removed = dir.remove_tree(name); !removed) {
    return std::unexpected(
        copy_message(std::string(S_ISDIR(st->st_mode) ? "remove stale directory: " : "remove stale file: ") +
                     removed.error().display()));
  }
  return {};
}

ImportResult<util::DirFd> ensure_safe_import_directory_at(const util::DirFd& dir, const std::string& name) {
  auto st = dir.stat_at(name);
  if (st && !S_ISDIR(st->st_mode)) {
    if (auto removed = remove_stale_entry_at(dir, name); !removed) return std::unexpected(removed.error());
  } else if (!st && st.error().raw_os_error() != ENOENT) {
    return std::unexpected(copy_message("inspect import directory: " + st.error().display()));
  }
  // Nobody else may write it, whatever umask the node was started with.
  auto made = dir.make_dirs(name, 0755);
  if (!made) return std::unexpected(copy_message("create safe import directory: " + made.error().display()));
  return std::move(*made);
}

ImportResult<util::DirFd> ensure_safe_parent_dirs(const util::DirFd& staging, const std::string& relative_path) {
  for (const auto& part : fs::path(relative_path)) {
    if (part.empty() || part == "." || part == ".." || part.has_root_name() || part.has_root_directory()) {
      return std::unexpected(copy_message("private import path is no longer canonical"));
    }
  }
  if (fs::path(relative_path).is_absolute() || relative_path.empty()) {
    return std::unexpected(copy_message("private import path is no longer canonical"));
  }
  // Each folder below the staging folder the caller holds is reached from
  // the one above it without a link; an entry that is not a directory goes
  // by unlinkat.
  auto current = staging.open_dir("");
  if (!current) return std::unexpected(copy_message("open import staging: " + current.error().display()));
  for (const auto& part : fs::path(relative_path).parent_path()) {
    auto next = ensure_safe_import_directory_at(*current, part.string());
    if (!next) return next;
    current = std::move(*next);
  }
  return std::move(*current);
}

std::optional<std::uint64_t> present_bytes(const util::DirFd& staging, const std::string& relative_path) {
  const auto st = staging.stat_at(relative_path);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st->st_size);
}

ImportResult<void> reset_import_staging(const fs::path& staging) {
  struct stat st {};
  if (read_staging_identity(staging) == std::string(kMovedRepositoryTag) && lstat_without_links(staging, &st) == 0 &&
      S_ISDIR(st.st_mode)) {
    return std::unexpected(copy_message(moved_staging_text(staging)));
  }
  auto place = util::open_entry_parent(staging);
  if (!place) {
    if (place.error().raw_os_error() == ENOENT) return {};
    return std::unexpected(copy_message("reset import staging: " + place.error().display()));
  }
  if (auto cleared = cache::clear_own_leftover(place->parent, place->name, staging_rule(place->name)); !cleared) {
    return std::unexpected(copy_message("reset import staging: " + cleared.error().display()));
  }
  if (auto ok = remove_identity_file(place->parent, staging_identity_path(staging).filename().string()); !ok) {
    return std::unexpected(copy_message("reset import staging identity: " + ok.error().display()));
  }
  return {};
}

namespace {

// Held on the descriptor the import keeps to its publication: a sweep of
// stale import stagings passes it by until then. Refused while such a sweep
// is removing it.
ImportResult<void> hold_staging(const util::DirFd& folder) {
  auto hold = cache::hold_import_staging_open(folder);
  if (!hold) return std::unexpected(copy_message("hold import staging: " + hold.error().display()));
  return {};
}

// Binds the staging folder to this node: its identity file names the folder's
// device and inode beside the run's tag.
ImportResult<void> mark_import_staging(const fs::path& staging, std::string_view tag,
                                       const cache::FolderIdentity& folder) {
  auto place = util::open_entry_parent(staging);
  if (!place) return std::unexpected(copy_message("write import staging identity: " + place.error().display()));
  if (auto written = util::write_file_atomic_at(place->parent, staging_identity_path(staging).filename().string(),
                                                cache::bound_mark_text(tag, folder));
      !written) {
    return std::unexpected(copy_message("write import staging identity: " + written.error().display()));
  }
  return {};
}

}  // namespace

ImportResult<util::DirFd> prepare_import_staging(const fs::path& staging, std::string_view tag) {
  const std::string name = staging.filename().native();
  if (name.empty() || !util::is_valid_utf8(name)) {
    return std::unexpected(copy_message("import staging name is not valid UTF-8"));
  }
  std::optional<cache::FolderIdentity> kept;
  auto place = util::open_entry_parent(staging);
  if (place) {
    const auto look = cache::look_at_leftover(place->parent, place->name, staging_rule(place->name));
    if (look && look->kind == cache::Leftover::Kind::Own && look->payload == tag) kept = look->identity;
  }
  if (!kept) {
    if (auto ok = reset_import_staging(staging); !ok) return std::unexpected(ok.error());
    auto made = make_new_staging_dir(staging);
    if (!made) return std::unexpected(copy_message("create import staging: " + made.error().display()));
    if (auto hold = hold_staging(*made); !hold) return std::unexpected(hold.error());
    kept = [&] {
      const auto held = made->stat();
      return held ? cache::identity_of(*held) : cache::FolderIdentity{};
    }();
    if (auto ok = mark_import_staging(staging, tag, *kept); !ok) return std::unexpected(ok.error());
    return std::move(*made);
  }
  // The very folder proven the node's own, held from here on.
  auto held = cache::open_repo_as(place->parent, place->name, *kept);
  if (!held) return std::unexpected(copy_message("create import staging: " + held.error().display()));
  if (auto hold = hold_staging(*held); !hold) return std::unexpected(hold.error());
  if (auto ok = mark_import_staging(staging, tag, *kept); !ok) return std::unexpected(ok.error());
  return std::move(*held);
}

ImportResult<void> drop_import_staging_identity(const fs::path& staging) {
  const fs::path identity = staging_identity_path(staging);
  auto place = util::open_entry_parent(identity);
  if (!place) {
    if (place.error().raw_os_error() == ENOENT) return {};
    return std::unexpected(copy_message("remove import staging identity: " + place.error().display()));
  }
  if (auto removed = place->parent.unlink_file(place->name); !removed && removed.error().raw_os_error() != ENOENT)
    return std::unexpected(copy_message("remove import staging identity: " + removed.error().display()));
  if (auto synced = place->parent.sync(); !synced)
    return std::unexpected(copy_message("remove import staging identity: " + synced.error().display()));
  return {};
}

ImportResult<util::DirFd> make_import_staging_dir(const fs::path& staging) {
  if (auto ok = reset_import_staging(staging); !ok) return std::unexpected(ok.error());
  auto made = make_new_staging_dir(staging);
  if (!made) return std::unexpected(copy_message("create import staging: " + made.error().display()));
  if (auto hold = hold_staging(*made); !hold) return std::unexpected(hold.error());
  // Marked as it is made: a leftover of a run cut short is then provably the
  // node's own, and the next run's reset (or the sweep of stale import
  // stagings) removes it.
  const auto held = made->stat();
  if (!held) return std::unexpected(copy_message("create import staging: " + held.error().display()));
  if (auto ok = mark_import_staging(staging, kMadeStagingTag, cache::identity_of(*held)); !ok)
    return std::unexpected(ok.error());
  return std::move(*made);
}

ImportResult<void> copy_file_with_progress(const CopySource& source, const util::DirFd& staging,
                                           const std::string& relative_path, std::uint64_t planned_size,
                                           const ModelImportOperation& operation,
                                           const staging::ActivityProgressHandle& activity,
                                           std::string_view phase_label, std::uint64_t progress_total,
                                           DiskReservation& reservation,
                                           const std::optional<std::string>& expected_sha256) {
  const std::string dest_text = display_path(staging.path() / relative_path);
  const std::string source_text = display_path(source.path);
  auto step = [&](std::uint64_t bytes) {
    return import_progress_step(activity, phase_label, bytes, progress_total, operation);
  };

  std::uint64_t offset = 0;
  if (const auto st = staging.stat_at(relative_path)) {
    if (S_ISREG(st->st_mode) && static_cast<std::uint64_t>(st->st_size) <= planned_size) {
      offset = static_cast<std::uint64_t>(st->st_size);
    } else {
      auto parent = staging.open_dir(util::split_rel(relative_path).parent);
      if (!parent) return std::unexpected(copy_message("inspect copy destination: " + parent.error().display()));
      if (auto removed = remove_stale_entry_at(*parent, std::string(util::split_rel(relative_path).name)); !removed)
        return removed;
    }
  } else if (st.error().raw_os_error() != ENOENT) {
    return std::unexpected(copy_message("inspect copy destination: " + st.error().display()));
  }

  std::optional<util::Sha256> digest;
  if (expected_sha256) digest.emplace();
  // Buffers no larger than the file, left unfilled: many small files would
  // otherwise each pay for a zeroed buffer. The kernel copy needs none. The
  // buffer is smaller than a step: see util/file_copy.hpp for why.
  const auto buffer_size =
      static_cast<std::size_t>(std::clamp<std::uint64_t>(planned_size, 1, util::FileCopier::kDefaultBufferBytes));
  if (digest && offset > 0) {
    const auto buffer = std::make_unique_for_overwrite<char[]>(buffer_size);
    auto place = open_staged_place(staging, relative_path);
    std::expected<util::UniqueFd, int> resumed =
        place ? import::open_without_links(place->dir.get(), place->name, O_RDONLY | O_NOFOLLOW, 0, true)
              : std::unexpected(place.error());
    if (!resumed) {
      return std::unexpected(copy_message("open resumed copy " + dest_text + ": " + os_error_text(resumed.error())));
    }
    std::uint64_t hashed = 0;
    while (hashed < offset) {
      if (auto ok = step(0); !ok) return ok;
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_size, offset - hashed));
      auto n = read_some(resumed->get(), buffer.get(), want);
      if (!n) return std::unexpected(copy_message("read resumed copy " + dest_text + ": " + os_error_text(n.error())));
      if (*n == 0)
        return std::unexpected(copy_message("resumed copy " + dest_text + " ended before its recorded size"));
      digest->update(std::string_view(buffer.get(), *n));
      hashed += *n;
    }
  }

  if (offset < planned_size) {
    import::SourceIdentity identity = source.identity;
    identity.size = planned_size;
    auto in = import::open_source_file(source.path, identity, import::SourceOpen::Read);
    if (!in) {
      if (in.error().is_changed()) return std::unexpected(copy_message(std::string(import::kSourceChangedText)));
      return std::unexpected(copy_message("open copy source " + source_text + ": " + in.error().display()));
    }
    // Read front to back once: the kernel may read further ahead.
    (void)::posix_fadvise(in->get(), static_cast<off_t>(offset), 0, POSIX_FADV_SEQUENTIAL);
    // Open for reading too when a digest is due: the bytes the kernel copied
    // are hashed from the destination's page cache right after each step.
    auto place = open_staged_place(staging, relative_path);
    std::expected<util::UniqueFd, int> out =
        place ? import::open_without_links(place->dir.get(), place->name,
                                           (digest ? O_RDWR : O_WRONLY) | O_CREAT | O_NOFOLLOW |
                                               (offset == 0 ? O_TRUNC : 0),
                                           0666, true)
              : std::unexpected(place.error());
    if (!out) {
      return std::unexpected(copy_message("open copy destination " + dest_text + ": " + os_error_text(out.error())));
    }
    // The copy is the node's own: nobody else may write it, whatever umask
    // the node was started with.
    if (::fchmod(out->get(), 0644) != 0)
      return std::unexpected(copy_message("open copy destination " + dest_text + ": " + os_error_text(errno)));
    util::FileCopier copier(buffer_size);
    util::FileCopier::Observer hash_bytes;
    if (digest) hash_bytes = [&digest](std::span<const std::uint8_t> bytes) { digest->update(bytes); };
    StepPacer pacer(*activity.clock);
    while (offset < planned_size) {
      if (auto ok = step(0); !ok) return ok;
      if (auto room = reservation.check(); !room) return std::unexpected(copy_message(room.error().message()));
      const auto want = static_cast<std::size_t>(std::min(pacer.step_bytes(), planned_size - offset));
      auto moved = copier.copy(in->get(), out->get(), static_cast<off_t>(offset), want, hash_bytes);
      if (!moved) {
        const int err = moved.error().error;
        if (moved.error().side == util::CopySide::Read) {
          return std::unexpected(copy_message("read copy source " + source_text + ": " + os_error_text(err)));
        }
        return std::unexpected(
            copy_message("write copy destination: " + util::IoError::from_errno(err).display()));
      }
      if (*moved == 0) {
        return std::unexpected(copy_message("copy source " + source_text + " ended before its planned size"));
      }
      reservation.consume(*moved);
      pacer.stepped();
      if (auto ok = step(*moved); !ok) return ok;
      offset += *moved;
    }
    if (auto ok = step(0); !ok) return ok;
  }

  if (!expected_sha256) return {};
  if (hex_of(digest->finish()) != *expected_sha256) {
    // Relative to its own folder in the staging tree, reached without links.
    if (auto place = open_staged_place(staging, relative_path)) (void)::unlinkat(place->dir.get(), place->name.c_str(), 0);
    return std::unexpected(copy_message("copied file " + dest_text + " does not match its planned sha256"));
  }
  return {};
}

ImportResult<util::DirFd> run_copy_import(CopyImportTask task) {
  if (auto safe = util::ensure_safe_root(task.staging.parent_path()); !safe)
    return std::unexpected(copy_message(safe.error().display()));
  auto total = selected_total(task.files);
  if (!total) return std::unexpected(total.error());
  if (task.mode == ImportMode::Link) return run_link_mode(task, *total);
  return run_copy_mode(task, *total);
}

}  // namespace tlvn::import
