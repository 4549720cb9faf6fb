#pragma once
// Proof that the files of a model revision are exactly those of its weights
// manifest: the streamed SHA-256 of each file, and the verification marker
// that remembers a successful verification so that unchanged files are not
// hashed again.
//
// Marker file, beside the repository directory (models--a--b.tlvn.manifest.ok),
// compact JSON with the keys in this order:
//   {"version":2,"manifest":{<weights manifest>},"verified_at":<unix seconds>,
//    "node_id":"...","files":[{"path":"a/b","size":5,"mtime_ns":<ns>,"dev":<d>,"ino":<i>,
//    "ctime_ns":<ns>}],"repo_dev":<device>,"repo_ino":<inode>}
// Read with every field required but the binding ("dev", "ino", "ctime_ns",
// "repo_dev", "repo_ino": absent in an older build's marker), unknown keys
// ignored, each record also in array form. It holds no digest of its own: it
// vouches for files by size, modification time, change time and identity,
// against the digests of its embedded manifest.
//
// What it binds of each file: its size, its modification time, its device and
// inode, and its change time (seconds and nanoseconds). The owner of a file
// can put its modification time back after rewriting it in place, but only
// the kernel sets the change time, and every write, chmod or chown moves it:
// a marker without it (an older build's) is not honoured, and the files are
// hashed once more. It vouches only for files of the node's uid that no group
// or other user may write: another user's file, or one others may write,
// can change after the hash without the node knowing, so no marker is ever
// written for it nor honoured on it.
//
// Anyone who can write the hub can plant a file at the marker's name, so it
// is read only when it proves itself (repo_state.hpp): a regular file of the
// node's uid, opened without following a link or blocking, bound to the
// repository folder standing at the name (an older build's marker: a folder
// of the node's uid), and each file it vouches for still the very file
// (device and inode, change time) that was hashed.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cache/cache_names.hpp"
#include "cache/repo_state.hpp"
#include "cache/weights_manifest.hpp"
#include "util/confined_dir.hpp"
#include "util/strict_json.hpp"

namespace tlvn::cache {

inline constexpr std::uint32_t kVerificationMarkerVersion = 2;
inline constexpr std::size_t kHashBufferBytes = 1 << 20;
// The protocol's limits on a manifest a marker may vouch for.
inline constexpr std::size_t kMaxMarkerFiles = 100'000;
inline constexpr std::uint64_t kProtocolSizeLimit = (std::uint64_t{1} << 53);  // exclusive

// What the node records of a regular file (links followed).
struct FileStamp {
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;  // 0 before 1970; capped at 2^63 - 1
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t ctime_ns = 0;  // as mtime_ns
  uid_t uid = 0;
  mode_t mode = 0;
  // A file of the node's uid that neither its group nor others may write:
  // the only kind whose bytes nobody else can change.
  [[nodiscard]] bool nodes_own() const;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of the manifest file `rel` (a canonical relative path) of the
// folder `files_dir`, from the file's own descriptor: its folders reached
// without a link, a link followed only when `files_dir` is a snapshot and the
// link leads inside its repository. None for a missing file, one that cannot
// be inspected, or anything but a regular file.
[[nodiscard]] std::optional<FileStamp> regular_file_stamp(const std::filesystem::path& files_dir,
                                                          const std::string& rel);

struct MarkerFile {
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t mtime_ns = 0;
  std::optional<std::uint64_t> dev;  // none in an older build's marker
  std::optional<std::uint64_t> ino;
  std::optional<std::uint64_t> ctime_ns;  // none in an older build's marker: never honoured
  bool operator==(const MarkerFile&) const = default;
};

struct VerificationMarker {
  std::uint32_t version = kVerificationMarkerVersion;
  WeightsManifest manifest;
  std::uint64_t verified_at = 0;
  std::string node_id;
  std::vector<MarkerFile> files;
  std::optional<std::uint64_t> repo_dev;  // none in an older build's marker
  std::optional<std::uint64_t> repo_ino;
  [[nodiscard]] bool bound() const { return repo_dev && repo_ino; }
  bool operator==(const VerificationMarker&) const = default;
};

[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, MarkerFile& f);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, VerificationMarker& m);
void to_json(nlohmann::ordered_json& j, const MarkerFile& f);
void to_json(nlohmann::ordered_json& j, const VerificationMarker& m);

// D's parent / (D's final name + ".tlvn.manifest.ok"); D / ".tlvn.manifest.ok"
// when D has no final name (the root, or a path ending in "..").
[[nodiscard]] std::filesystem::path manifest_ok_marker_path(const std::filesystem::path& dir);

// The hasher's check: called with no count before the open and before each
// read, and with the byte count after each non-empty read; an error stops the
// hash with that error.
using HashCheck = std::function<std::expected<void, WeightsError>(std::optional<std::uint64_t> bytes)>;

// 64 lower-case hexadecimal digits, through one 1 MiB buffer. A read
// interrupted by a signal is retried; any other failure is Io "open <path>" /
// "read <path>".
[[nodiscard]] std::expected<std::string, WeightsError> hash_file_sha256(const std::filesystem::path& path,
                                                                        const HashCheck& check);

// The marker beside `repo_dir` when it proves itself (see the top): none for
// a file someone else planted, a link, a FIFO, a marker bound to another
// folder, or an older build's marker beside a folder of another uid.
[[nodiscard]] std::optional<VerificationMarker> read_verification_marker(const std::filesystem::path& repo_dir);
// Every file of the manifest is in the marker with its size, and the file
// under `files_dir` is a regular file of the node's own (FileStamp::nodes_own)
// with the recorded size, modification time, change time and, when the marker
// records them, device and inode.
[[nodiscard]] bool marker_accepts_manifest(const VerificationMarker& marker, const WeightsManifest& manifest,
                                           const std::filesystem::path& files_dir);
// Reads no file content: the marker, then one metadata call per file.
[[nodiscard]] bool weights_marker_matches(const std::filesystem::path& repo_dir, const std::filesystem::path& files_dir,
                                          const WeightsManifest& manifest);

// Builds the marker from the files on disk and replaces it atomically: the
// temporary file (the marker's name + ".tmp") is flushed before the rename and
// the folder after it. A hub whose root others may move entries in
// (util::check_safe_root) is refused with that rule's text, before any write;
// so is a file that is not the node's own (FileStamp::nodes_own), whose
// refusal names it and its owner.
[[nodiscard]] std::expected<void, WeightsError> write_verification_marker(const std::filesystem::path& repo_dir,
                                                                          const WeightsManifest& manifest,
                                                                          const std::filesystem::path& files_dir,
                                                                          const std::string& node_id);
// Binds the node's marker beside `repo_name` of `hub`, written while the
// repository was assembled in another folder, to the folder `folder` that now
// stands there; a marker already bound, or none of the node's, is left alone.
void bind_verification_marker_at(const util::DirFd& hub, std::string_view repo_name, const FolderIdentity& folder);
// The same as write_verification_marker; a failure becomes the warning "could not write the manifest
// verification marker: <error>", and a refused hub, or files not the node's
// own, are left without a marker (a debug record only: the root's status
// already says why it is not written, and another user's files are only ever
// hashed again).
void write_verification_marker_logged(const std::filesystem::path& repo_dir, const WeightsManifest& manifest,
                                      const std::filesystem::path& files_dir, const std::string& node_id);

// The verification itself, on the calling thread (the staging task runs it on
// the blocking pool): paths and consistency, the marker shortcut unless
// forced, each file's stamp, size and digest in manifest order, the info log,
// a new marker.
struct VerificationInputs {
  std::filesystem::path repository_dir;
  std::filesystem::path files_dir;
  WeightsManifest manifest;
  std::string node_id;
  bool force = false;
};
[[nodiscard]] std::expected<void, WeightsError> run_weights_verification(const VerificationInputs& inputs,
                                                                         const HashCheck& check);

}  // namespace tlvn::cache
