#include "cache/weights_verification.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <unordered_set>

#include <fmt/format.h>

#include "cache/hub_layout.hpp"
#include "cache/relative_path.hpp"
#include "cache/repo_state.hpp"
#include "core/log.hpp"
#include "util/atomic_file.hpp"
#include "util/confined_dir.hpp"
#include "util/digest.hpp"
#include "util/safe_root.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::cache {

namespace {

constexpr log::Logger kWeightsVerificationLog{"tolvane_worker::cache::verify"};

using util::JsonField;
using util::JsonRecord;
using util::UnknownKeys;

constexpr JsonField kMarkerFileFields[] = {{"path", true}, {"size", true}, {"mtime_ns", true},
                                           {"dev"},          {"ino"},          {"ctime_ns"}};
constexpr JsonRecord kMarkerFileRecord{"struct MarkerFile", kMarkerFileFields, UnknownKeys::Skip};
constexpr JsonField kMarkerFields[] = {{"version", true}, {"manifest", true}, {"verified_at", true}, {"node_id", true},
                                       {"files", true},   {"repo_dev"},       {"repo_ino"}};
// A marker lists at most kMaxMarkerFiles paths of a few hundred bytes.
constexpr std::size_t kMaxMarkerBytes = 256u << 20;
constexpr JsonRecord kMarkerRecord{"struct VerificationMarker", kMarkerFields, UnknownKeys::Skip};

std::uint64_t timespec_ns(const struct timespec& t) {
  const auto sec = t.tv_sec;
  const auto nsec = t.tv_nsec;
  if (sec < 0 || nsec < 0) return 0;
  constexpr std::uint64_t cap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  std::uint64_t ns = 0;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(sec), std::uint64_t{1'000'000'000}, &ns)) return cap;
  if (__builtin_add_overflow(ns, static_cast<std::uint64_t>(nsec), &ns)) return cap;
  return ns > cap ? cap : ns;
}

bool is_marker_sha256_text(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The manifest's relative path joined onto the files folder, validated again.
std::expected<std::filesystem::path, WeightsError> resolve_manifest_file(const std::filesystem::path& files_dir,
                                                                         const std::string& rel) {
  if (auto ok = validate_canonical_relative_path(rel, kManifestPathWhat); !ok)
    return std::unexpected(WeightsError::invalid_manifest(std::move(ok).error()));
  return files_dir / rel;
}

// The name the kernel gives the folder open at `dir` now.
std::optional<std::filesystem::path> kernel_path_of(const util::DirFd& dir) {
  const auto own = util::DirFd::open_trusted("/proc/self/fd");
  if (!own) return std::nullopt;
  char text[4096];
  const ssize_t n = ::readlinkat(own->get(), std::to_string(dir.get()).c_str(), text, sizeof text);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof text) return std::nullopt;
  return std::filesystem::path(std::string(text, static_cast<std::size_t>(n)));
}

// The folder the manifest's files lie in, opened as open_repo_dir opens a
// repository (no link on its last steps), and the repository above it when
// it is a snapshot folder (REPO/snapshots/REV): a snapshot's files are links
// into REPO/blobs, followed there and nowhere else. Of any other folder a
// link is followed only to a file inside the folder itself.
struct FilesRoot {
  util::DirFd files;
  std::optional<util::DirFd> repo;
  std::string files_in_repo;
};

std::expected<FilesRoot, util::IoError> open_files_root(const std::filesystem::path& files_dir) {
  // A snapshot named by its repository's path: the repository entry is
  // reached as open_repo_dir reaches it, the snapshot below it as
  // open_repo_snapshot opens it.
  const std::filesystem::path above = files_dir.parent_path();
  if (files_dir.has_filename() && above.filename() == "snapshots" && !files_dir.string().starts_with("/proc/")) {
    auto repo = open_repo_dir(above.parent_path());
    if (!repo) return std::unexpected(repo.error());
    std::string in_repo = "snapshots/" + files_dir.filename().string();
    auto snapshot = open_repo_snapshot(*repo, in_repo);
    if (!snapshot) return std::unexpected(snapshot.error());
    return FilesRoot{std::move(*snapshot), std::move(*repo), std::move(in_repo)};
  }
  auto files = open_repo_dir(files_dir);
  if (!files) return std::unexpected(files.error());
  FilesRoot out{std::move(*files), std::nullopt, {}};
  const auto real = kernel_path_of(out.files);
  if (!real || real->parent_path().filename() != "snapshots") return out;
  // ".." of an open folder is its parent as the kernel holds it: never a link.
  util::UniqueFd snapshots(::openat(out.files.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!snapshots) return out;
  util::UniqueFd repo(::openat(snapshots.get(), "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!repo) return out;
  out.repo.emplace(util::DirFd::adopt(std::move(repo), real->parent_path().parent_path()));
  out.files_in_repo = "snapshots/" + real->filename().string();
  return out;
}

// The manifest file `rel` of the files folder, opened without blocking and
// without following a link but a snapshot's link inside its repository.
std::expected<util::UniqueFd, util::IoError> open_manifest_file(const FilesRoot& root, std::string_view rel) {
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (root.repo) return open_repo_snapshot_file(*root.repo, root.files, root.files_in_repo, rel, kFlags);
  return open_repo_snapshot_file(root.files, root.files, "", rel, kFlags);
}

std::optional<FileStamp> stamp_of(const util::UniqueFd& fd) {
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileStamp{.size = static_cast<std::uint64_t>(st.st_size),
                   .mtime_ns = timespec_ns(st.st_mtim),
                   .dev = static_cast<std::uint64_t>(st.st_dev),
                   .ino = static_cast<std::uint64_t>(st.st_ino),
                   .ctime_ns = timespec_ns(st.st_ctim),
                   .uid = st.st_uid,
                   .mode = st.st_mode};
}

// Why the node vouches for none of a file's bytes, for a file that is not its own.
std::string foreign_file_text(const std::string& rel, const FileStamp& stamp) {
  if (stamp.uid != ::geteuid())
    return fmt::format("file {} belongs to uid {}, not to this node's uid {}", util::debug_quoted(rel), stamp.uid,
                       ::geteuid());
  return fmt::format("file {} is writable by its group or by others (mode {:04o})", util::debug_quoted(rel),
                     stamp.mode & 07777);
}

// The stamp of the manifest file `rel` below the files folder, from its own
// descriptor; none for anything but a regular file.
std::optional<FileStamp> manifest_file_stamp(const std::optional<FilesRoot>& root, const std::string& rel) {
  if (!root) return std::nullopt;
  const auto fd = open_manifest_file(*root, rel);
  if (!fd) return std::nullopt;
  return stamp_of(*fd);
}

// Hashes the open file, `what` naming it in errors.
std::expected<std::string, WeightsError> hash_fd_sha256(const util::UniqueFd& fd, const std::string& what,
                                                        const HashCheck& check);

std::uint64_t unix_seconds_now() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

// "4.2s", "850ms", "310us": one unit, the way an operator reads a timing.
std::string short_duration(std::chrono::steady_clock::duration d) {
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  char out[32];
  if (us >= 1'000'000)
    std::snprintf(out, sizeof out, "%.1fs", static_cast<double>(us) / 1e6);
  else if (us >= 1'000)
    std::snprintf(out, sizeof out, "%lldms", static_cast<long long>(us / 1000));
  else
    std::snprintf(out, sizeof out, "%lldus", static_cast<long long>(us));
  return out;
}

}  // namespace

bool FileStamp::nodes_own() const { return uid == ::geteuid() && (mode & (S_IWGRP | S_IWOTH)) == 0; }

std::optional<FileStamp> regular_file_stamp(const std::filesystem::path& files_dir, const std::string& rel) {
  if (!validate_canonical_relative_path(rel, kManifestPathWhat)) return std::nullopt;
  auto root = open_files_root(files_dir);
  if (!root) return std::nullopt;
  return manifest_file_stamp(std::optional<FilesRoot>(std::move(*root)), rel);
}

util::JsonResult<void> read_json(util::JsonReader& r, MarkerFile& f) {
  return util::read_record(r, kMarkerFileRecord, f.path, f.size, f.mtime_ns, f.dev, f.ino, f.ctime_ns);
}

util::JsonResult<void> read_json(util::JsonReader& r, VerificationMarker& m) {
  return util::read_record(r, kMarkerRecord, m.version, m.manifest, m.verified_at, m.node_id, m.files, m.repo_dev,
                           m.repo_ino);
}

void to_json(nlohmann::ordered_json& j, const MarkerFile& f) {
  j = nlohmann::ordered_json::object();
  j["path"] = f.path;
  j["size"] = f.size;
  j["mtime_ns"] = f.mtime_ns;
  if (f.dev && f.ino) {
    j["dev"] = *f.dev;
    j["ino"] = *f.ino;
  }
  if (f.ctime_ns) j["ctime_ns"] = *f.ctime_ns;
}

void to_json(nlohmann::ordered_json& j, const VerificationMarker& m) {
  j = nlohmann::ordered_json::object();
  j["version"] = m.version;
  j["manifest"] = m.manifest;
  j["verified_at"] = m.verified_at;
  j["node_id"] = m.node_id;
  j["files"] = m.files;
  if (m.bound()) {
    j["repo_dev"] = *m.repo_dev;
    j["repo_ino"] = *m.repo_ino;
  }
}

std::filesystem::path manifest_ok_marker_path(const std::filesystem::path& dir) {
  // A trailing separator or "." names the same folder, as the path's final
  // component would be read by the hub code.
  std::filesystem::path d = dir;
  while (!d.empty() && (!d.has_filename() || d.filename() == ".") && d.has_relative_path()) d = d.parent_path();
  const auto name = d.filename();
  if (name.empty() || name == "..") return dir / std::string(kVerificationMarkerSuffix);
  std::string marker = util::lossy_utf8(name.native());
  marker += kVerificationMarkerSuffix;
  return d.parent_path() / marker;
}

namespace {

// The file at `path` opened for hashing, without blocking (a FIFO swapped in
// after the caller's look never holds the node): a descriptor the node holds,
// named through /proc/self/fd, is opened as that very file; any other path
// from its parent folder, which is reached as open_entry_parent reaches it,
// without following a link.
std::expected<util::UniqueFd, util::IoError> open_for_hashing(const std::filesystem::path& path) {
  constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (path.parent_path() == "/proc/self/fd") {
    auto own = util::DirFd::open_trusted(path.parent_path());
    if (!own) return std::unexpected(own.error());
    util::UniqueFd fd(::openat(own->get(), path.filename().c_str(), kFlags));
    if (!fd) return std::unexpected(util::IoError::last());
    return fd;
  }
  auto place = util::open_entry_parent(path);
  if (!place) return std::unexpected(place.error());
  return place->parent.open_file(place->name, kFlags);
}

std::expected<std::string, WeightsError> hash_fd_sha256(const util::UniqueFd& fd, const std::string& what,
                                                        const HashCheck& check) {
  if (struct stat st{}; ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(WeightsError::io("open " + what, util::IoError::from_errno(EINVAL)));
  std::vector<std::uint8_t> buffer(kHashBufferBytes);
  util::Sha256 hash;
  for (;;) {
    if (auto ok = check(std::nullopt); !ok) return std::unexpected(std::move(ok).error());
    ssize_t n = 0;
    do {
      n = ::read(fd.get(), buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(WeightsError::io("read " + what, util::IoError::last()));
    if (n == 0) break;
    hash.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
    if (auto ok = check(static_cast<std::uint64_t>(n)); !ok) return std::unexpected(std::move(ok).error());
  }
  return util::to_hex(hash.finish());
}

}  // namespace

std::expected<std::string, WeightsError> hash_file_sha256(const std::filesystem::path& path, const HashCheck& check) {
  if (auto ok = check(std::nullopt); !ok) return std::unexpected(std::move(ok).error());
  auto fd = open_for_hashing(path);
  if (!fd) return std::unexpected(WeightsError::io("open " + path.string(), fd.error()));
  return hash_fd_sha256(*fd, path.string(), check);
}

std::optional<VerificationMarker> read_verification_marker(const std::filesystem::path& repo_dir) {
  const auto marker_path = manifest_ok_marker_path(repo_dir);
  auto place = util::open_entry_parent(marker_path);
  if (!place) return std::nullopt;
  const auto text = read_node_marker_text(place->parent, place->name, kMaxMarkerBytes);
  if (!text) return std::nullopt;
  auto marker = util::read_json_text<VerificationMarker>(*text);
  if (!marker) return std::nullopt;
  // The folder it speaks for: the one standing beside it now, reached from
  // the same hub descriptor without a link.
  const std::string repo_name = place->name.substr(0, place->name.size() - kVerificationMarkerSuffix.size());
  auto repo = place->parent.open_dir(repo_name);
  if (!repo) return std::nullopt;
  const auto st = repo->stat();
  if (!st) return std::nullopt;
  if (marker->bound() || marker->repo_dev || marker->repo_ino) {
    if (!marker->bound() || FolderIdentity{*marker->repo_dev, *marker->repo_ino} != identity_of(*st))
      return std::nullopt;
  } else if (st->st_uid != ::geteuid()) {
    return std::nullopt;
  }
  return std::move(*marker);
}

bool marker_accepts_manifest(const VerificationMarker& marker, const WeightsManifest& manifest,
                             const std::filesystem::path& files_dir) {
  const auto& km = marker.manifest;
  if (marker.version != kVerificationMarkerVersion) return false;
  if (km.version != manifest.version || km.total_size != manifest.total_size ||
      km.files.size() != manifest.files.size())
    return false;
  for (std::size_t i = 0; i < km.files.size(); ++i) {
    const auto& a = km.files[i];
    const auto& b = manifest.files[i];
    if (a.size != b.size || a.path != b.path || a.sha256 != b.sha256) return false;
  }
  if (km.root_sha256 != manifest.root_sha256 || manifest.version != 1) return false;
  if (manifest.files.empty() || manifest.files.size() > kMaxMarkerFiles || manifest.total_size >= kProtocolSizeLimit)
    return false;
  if (!validate_manifest_file_paths(manifest.files) || !weights_manifest_is_consistent(manifest)) return false;
  std::unordered_set<std::string_view> seen;
  for (const auto& f : manifest.files) {
    if (f.size >= kProtocolSizeLimit || !is_marker_sha256_text(f.sha256) || !seen.insert(f.path).second) return false;
  }
  if (marker.files.size() != manifest.files.size()) return false;
  std::optional<FilesRoot> root;
  if (auto opened = open_files_root(files_dir)) root.emplace(std::move(*opened));
  for (const auto& f : manifest.files) {
    const auto entry =
        std::find_if(marker.files.begin(), marker.files.end(), [&](const MarkerFile& m) { return m.path == f.path; });
    if (entry == marker.files.end() || entry->size != f.size) return false;
    if (!resolve_manifest_file(files_dir, f.path)) return false;
    const auto stamp = manifest_file_stamp(root, f.path);
    if (!stamp || stamp->size != entry->size || stamp->mtime_ns != entry->mtime_ns) return false;
    // Another file of the same size and time (a copy, a file given the time
    // by its owner) is not the file that was hashed.
    if ((entry->dev || entry->ino) && (entry->dev != stamp->dev || entry->ino != stamp->ino)) return false;
    if (marker.bound() && !entry->ino) return false;
    // Rewritten in place with its modification time put back, the file
    // still shows a change time of the kernel's; and a file someone else
    // owns or may write can change after the hash whatever the marker says.
    if (entry->ctime_ns != stamp->ctime_ns || !stamp->nodes_own()) return false;
  }
  return true;
}

bool weights_marker_matches(const std::filesystem::path& repo_dir, const std::filesystem::path& files_dir,
                            const WeightsManifest& manifest) {
  const auto marker = read_verification_marker(repo_dir);
  return marker && marker_accepts_manifest(*marker, manifest, files_dir);
}

namespace {

// The marker is a write into the hub beside the repository, so it passes the
// gate of every hub writer: a hub where others may move entries is still
// verified and read from, but the node leaves nothing of its own in it.
std::expected<void, util::IoError> marker_folder_is_safe(const std::filesystem::path& repo_dir) {
  return util::check_safe_root(manifest_ok_marker_path(repo_dir).parent_path());
}

std::expected<void, WeightsError> write_marker_file(const std::filesystem::path& repo_dir,
                                                    const WeightsManifest& manifest,
                                                    const std::filesystem::path& files_dir,
                                                    const std::string& node_id) {
  VerificationMarker marker;
  marker.files.reserve(manifest.files.size());
  std::optional<FilesRoot> root;
  if (auto opened = open_files_root(files_dir)) root.emplace(std::move(*opened));
  for (const auto& f : manifest.files) {
    auto path = resolve_manifest_file(files_dir, f.path);
    if (!path) return std::unexpected(std::move(path).error());
    const auto stamp = manifest_file_stamp(root, f.path);
    if (!stamp)
      return std::unexpected(WeightsError::mismatch("cannot stat verified file " + util::debug_quoted(f.path)));
    if (stamp->size != f.size)
      return std::unexpected(WeightsError::mismatch("verified file " + util::debug_quoted(f.path) + " has " +
                                                    std::to_string(stamp->size) + " bytes, expected " +
                                                    std::to_string(f.size)));
    if (!stamp->nodes_own())
      return std::unexpected(WeightsError::io("write manifest verification marker",
                                              util::IoError(std::make_error_code(std::errc::operation_not_permitted),
                                                            foreign_file_text(f.path, *stamp))));
    marker.files.push_back({f.path, stamp->size, stamp->mtime_ns, stamp->dev, stamp->ino, stamp->ctime_ns});
  }
  marker.manifest = manifest;
  marker.verified_at = unix_seconds_now();
  marker.node_id = node_id;

  const auto target = manifest_ok_marker_path(repo_dir);
  const std::string name = target.filename().string();
  const std::string tmp = name + ".tmp";
  // The hub may be writable by users: it is reached without a link, whatever
  // stands at the temporary name (a link to a file of someone else's, a
  // left-over) goes, and the file is created new, so no write ever lands in
  // another file or another folder.
  auto place = util::open_entry_parent(target);
  if (!place) return std::unexpected(WeightsError::io("write manifest verification marker", place.error()));
  const util::DirFd& hub = place->parent;
  // Bound to the repository folder standing beside it, reached from the same
  // descriptor: moved beside another folder, it vouches for nothing.
  // A repository still assembled elsewhere (a folder the publication will
  // rename into place) has no folder here yet: its marker is bound once it
  // stands there (bind_verification_marker_at), and until then vouches for
  // nothing but files of the recorded identities in a folder of the node's.
  if (auto repo = hub.open_dir(name.substr(0, name.size() - kVerificationMarkerSuffix.size()))) {
    const auto st = repo->stat();
    if (!st) return std::unexpected(WeightsError::io("write manifest verification marker", st.error()));
    const auto folder = identity_of(*st);
    marker.repo_dev = folder.dev;
    marker.repo_ino = folder.ino;
  } else if (repo.error().raw_os_error() != ENOENT) {
    return std::unexpected(WeightsError::io("write manifest verification marker", repo.error()));
  }
  std::string text;
  try {
    text = nlohmann::ordered_json(marker).dump();
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(WeightsError::marker_encoding(e.what()));
  }
  {
    (void)hub.unlink_file(tmp);
    auto fd = hub.open_file(tmp, O_WRONLY | O_CREAT | O_EXCL, 0644);
    if (!fd) return std::unexpected(WeightsError::io("write manifest verification marker", fd.error()));
    if (auto w = util::write_all(fd->get(), text); !w)
      return std::unexpected(WeightsError::io("write manifest verification marker", w.error()));
    // The marker vouches for the files by size and time alone: it must not
    // reach the disk ahead of its own content.
    if (::fsync(fd->get()) != 0)
      return std::unexpected(WeightsError::io("write manifest verification marker", util::IoError::last()));
  }
  if (auto renamed = hub.rename_to(tmp, hub, name); !renamed) {
    (void)hub.unlink_file(tmp);
    return std::unexpected(WeightsError::io("publish manifest verification marker", renamed.error()));
  }
  if (auto synced = hub.sync(); !synced)
    return std::unexpected(WeightsError::io("publish manifest verification marker", synced.error()));
  return {};
}

}  // namespace

std::expected<void, WeightsError> write_verification_marker(const std::filesystem::path& repo_dir,
                                                            const WeightsManifest& manifest,
                                                            const std::filesystem::path& files_dir,
                                                            const std::string& node_id) {
  if (auto safe = marker_folder_is_safe(repo_dir); !safe)
    return std::unexpected(WeightsError::io("write manifest verification marker", safe.error()));
  return write_marker_file(repo_dir, manifest, files_dir, node_id);
}

void bind_verification_marker_at(const util::DirFd& hub, std::string_view repo_name, const FolderIdentity& folder) {
  const std::string name = std::string(repo_name) + std::string(kVerificationMarkerSuffix);
  const auto text = read_node_marker_text(hub, name, kMaxMarkerBytes);
  if (!text) return;
  auto marker = util::read_json_text<VerificationMarker>(*text);
  if (!marker || marker->bound() || marker->repo_dev || marker->repo_ino) return;
  marker->repo_dev = folder.dev;
  marker->repo_ino = folder.ino;
  std::string bound;
  try {
    bound = nlohmann::ordered_json(*marker).dump();
  } catch (const nlohmann::json::exception& e) {
    kWeightsVerificationLog.warn("could not bind the manifest verification marker: " + std::string(e.what()));
    return;
  }
  if (auto written = util::write_file_atomic_at(hub, name, bound); !written)
    kWeightsVerificationLog.warn("could not bind the manifest verification marker: " + written.error().display());
}

void write_verification_marker_logged(const std::filesystem::path& repo_dir, const WeightsManifest& manifest,
                                      const std::filesystem::path& files_dir, const std::string& node_id) {
  // The refusal of such a hub is reported once, by the status of its root;
  // each verification there only goes without its record.
  if (auto safe = marker_folder_is_safe(repo_dir); !safe) {
    kWeightsVerificationLog.debug("manifest verification marker not written: " + safe.error().display());
    return;
  }
  if (auto written = write_marker_file(repo_dir, manifest, files_dir, node_id); !written) {
    // Another user's files are hashed again at every verification: a
    // debug record, as for a refused hub.
    if (written.error().kind() == WeightsError::Kind::Io && written.error().io_error().raw_os_error() == EPERM) {
      kWeightsVerificationLog.debug("manifest verification marker not written: " + written.error().display());
      return;
    }
    kWeightsVerificationLog.warn("could not write the manifest verification marker: " + written.error().display());
  }
}

std::expected<void, WeightsError> run_weights_verification(const VerificationInputs& in, const HashCheck& check) {
  const auto& manifest = in.manifest;
  if (auto ok = validate_manifest_file_paths(manifest.files); !ok) return ok;
  if (!weights_manifest_is_consistent(manifest))
    return std::unexpected(WeightsError::invalid_manifest(std::string(kInconsistentManifestText)));
  if (!in.force) {
    if (const auto marker = read_verification_marker(in.repository_dir);
        marker && marker_accepts_manifest(*marker, manifest, in.files_dir)) {
      // An older build's marker, honoured by the folder's owner alone, is
      // written again bound to the folder and the files it vouches for.
      if (!marker->bound()) write_verification_marker_logged(in.repository_dir, manifest, in.files_dir, in.node_id);
      return {};
    }
  }

  const auto started = std::chrono::steady_clock::now();
  std::optional<FilesRoot> root;
  if (auto opened = open_files_root(in.files_dir)) root.emplace(std::move(*opened));
  for (const auto& f : manifest.files) {
    auto path = resolve_manifest_file(in.files_dir, f.path);
    if (!path) return std::unexpected(std::move(path).error());
    // Stamped and hashed through one descriptor: what is hashed is the file
    // whose size was checked, whatever is renamed onto its name meanwhile.
    std::expected<util::UniqueFd, util::IoError> fd = std::unexpected(util::IoError::from_errno(ENOENT));
    if (root) fd = open_manifest_file(*root, f.path);
    const auto stamp = fd ? stamp_of(*fd) : std::nullopt;
    if (!stamp) return std::unexpected(WeightsError::mismatch("missing file " + util::debug_quoted(f.path)));
    if (stamp->size != f.size)
      return std::unexpected(WeightsError::mismatch("file " + util::debug_quoted(f.path) + " has " +
                                                    std::to_string(stamp->size) + " bytes, the manifest declares " +
                                                    std::to_string(f.size)));
    if (auto ok = check(std::nullopt); !ok) return std::unexpected(std::move(ok).error());
    auto digest = hash_fd_sha256(*fd, path->string(), check);
    if (!digest) return std::unexpected(std::move(digest).error());
    if (*digest != f.sha256)
      return std::unexpected(
          WeightsError::mismatch("file " + util::debug_quoted(f.path) + " content does not match its sha256"));
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  kWeightsVerificationLog.info("verified " + std::to_string(manifest.files.size()) + " files (" +
                               std::to_string(manifest.total_size) + " bytes) against manifest " +
                               manifest.root_sha256.substr(0, 12) + " in " + short_duration(elapsed));
  write_verification_marker_logged(in.repository_dir, manifest, in.files_dir, in.node_id);
  return {};
}

}  // namespace tlvn::cache
