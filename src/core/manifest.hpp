#pragma once
// The node manifest: the JSON file, written at installation, that describes
// the node's application container, data root, cache disks, shared model
// origin, peer-serving limits and eviction settings.
//
// Format (one JSON object, camelCase keys, written in this order with two
// spaces of indentation and no final newline; every key always written):
//   schemaVersion u32 (1) | image string (required) | containerName ("tolvane")
//   | mode ("worker") | cluster ("default") | networkMode ("host")
//   | gpus: string or [u32] ("all") | restartPolicy ("unless-stopped")
//   | dataRoot string (required) | cacheDisks [{hostPath, label, containerPath,
//   budgetGb, readOnly}] | sharedOrigin {kind:"path", hostPath} or {kind:"nfs",
//   host, export, subpath, nfsPort, mountPort, uid, gid} or null
//   | sharedOriginInventory (true) | ports {name: 0..65535} | env {name: text}
//   | secretsRef {name: text} | ledBinary text or null
//   | peerServe {enabled (true), aggregateMiBps (0; also read as aggregateMibps),
//   maxSessions (4)} | eviction {allowUnmanaged (false), freeSpaceFloorGb (null)}
//   | externalRental (false)
// Unknown top-level keys are refused; unknown keys inside the nested records
// are skipped. A repeated key inside ports, env or secretsRef keeps its last value.
//
// Every read-modify-write of the file holds a ManifestLock, which serialises
// writers inside this process (a mutex) and against the command line (flock on
// "<manifest name>.lock" beside it).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/io_error.hpp"
#include "util/strict_json.hpp"

namespace tlvn {

struct CacheDisk {
  std::string host_path;
  std::optional<std::string> label;
  std::optional<std::string> container_path;
  std::optional<double> budget_gb;
  bool read_only = false;
  bool operator==(const CacheDisk&) const = default;
};

// The two kinds of shared origin answer the few questions the core asks of
// the configuration alike, so that only the origin interface in the cache
// tells them apart.
struct PathOrigin {
  std::string host_path;
  // The folder the origin is read from on this machine.
  [[nodiscard]] std::optional<std::string> mounted_host_path() const { return host_path; }
  // Nothing of a mounted path is left to tidy.
  void normalize() {}
  bool operator==(const PathOrigin&) const = default;
};

struct NfsOrigin {
  std::string host;
  std::string export_path;  // key "export"
  std::optional<std::string> subpath;
  std::optional<std::uint16_t> nfs_port;
  std::optional<std::uint16_t> mount_port;
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  // An export is never read through a local folder.
  [[nodiscard]] std::optional<std::string> mounted_host_path() const { return std::nullopt; }
  // A blank subpath names the export's root, as no subpath does.
  void normalize();
  bool operator==(const NfsOrigin&) const = default;
};

using SharedOrigin = std::variant<PathOrigin, NfsOrigin>;

struct PeerServe {
  bool enabled = true;
  std::uint32_t aggregate_mibps = 0;
  std::uint32_t max_sessions = 4;
  bool operator==(const PeerServe&) const = default;
};

struct EvictionPolicy {
  bool allow_unmanaged = false;
  std::optional<double> free_space_floor_gb;
  bool operator==(const EvictionPolicy&) const = default;
};

// The GPUs given to the application container: a text ("all", "0,2") or a
// list of indices; written back in the form it was read in.
using Gpus = std::variant<std::string, std::vector<std::uint32_t>>;

struct Manifest {
  std::uint32_t schema_version = 1;
  std::string image;
  std::string container_name = "tolvane";
  std::string mode = "worker";
  std::string cluster = "default";
  std::string network_mode = "host";
  Gpus gpus = std::string("all");
  std::string restart_policy = "unless-stopped";
  std::string data_root;
  std::vector<CacheDisk> cache_disks;
  std::optional<SharedOrigin> shared_origin;
  bool shared_origin_inventory = true;
  std::map<std::string, std::uint16_t> ports;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> secrets_ref;
  std::optional<std::string> led_binary;
  PeerServe peer_serve;
  EvictionPolicy eviction;
  bool external_rental = false;
  bool operator==(const Manifest&) const = default;
};

// TLVN_MANIFEST_PATH when set, valid UTF-8 and not empty, else
// "/etc/tolvane/manifest.json"; read afresh on every call.
[[nodiscard]] std::filesystem::path manifest_path();

// Reads the file. A missing file is the open error as it came (ENOENT); text
// that is no valid manifest is an error carrying the reader's message with
// its line and column. Takes no lock.
[[nodiscard]] std::expected<Manifest, util::IoError> load_manifest(const std::filesystem::path& path);
// The reader on text and on an in-memory value (same rules; a value's errors carry no position).
[[nodiscard]] util::JsonResult<Manifest> parse_manifest(std::string_view text);
[[nodiscard]] util::JsonResult<Manifest> manifest_from_value(const nlohmann::ordered_json& value);

// The document as an object whose keys keep the file's order.
[[nodiscard]] nlohmann::ordered_json manifest_to_value(const Manifest& m);
// The file's text form; fails only for a text that is not valid UTF-8.
[[nodiscard]] std::expected<std::string, std::string> manifest_text(const Manifest& m);
// The manifest as status replies and the command line show it (no secret values).
[[nodiscard]] nlohmann::ordered_json manifest_summary(const Manifest& m);

// Holds the process-wide manifest mutex and an exclusive flock on the lock
// file. Destruction releases the mutex first, then closes the lock file.
class ManifestLock {
 public:
  ManifestLock(ManifestLock&& other) noexcept;
  ManifestLock& operator=(ManifestLock&&) = delete;
  ManifestLock(const ManifestLock&) = delete;
  ManifestLock& operator=(const ManifestLock&) = delete;
  ~ManifestLock();

 private:
  friend std::expected<ManifestLock, util::IoError> lock_manifest_file(const std::filesystem::path& manifest);
  ManifestLock(std::unique_lock<std::mutex> guard, int fd) : guard_(std::move(guard)), fd_(fd) {}
  std::unique_lock<std::mutex> guard_;
  int fd_ = -1;
};

// The manifest's file name, or "manifest.json" when the path has none that is
// valid UTF-8 (it names the lock, temporary and archive files beside it).
[[nodiscard]] std::string manifest_file_name(const std::filesystem::path& path);
// "<manifest file name>.lock" beside the manifest ("manifest.json.lock" when
// the path has no usable file name).
[[nodiscard]] std::filesystem::path manifest_lock_path(const std::filesystem::path& manifest);
// Blocks, without a time limit, until both the mutex and the file lock are held.
[[nodiscard]] std::expected<ManifestLock, util::IoError> lock_manifest_file(const std::filesystem::path& manifest);

// Replaces the file atomically (mode 0600) through ".<name>.<pid>.<seq>.tmp";
// the caller holds the ManifestLock.
[[nodiscard]] std::expected<void, util::IoError> write_manifest(const Manifest& m, const std::filesystem::path& path);

// Merges a JSON object from the controller into m (one level deep for nested
// objects, null removing an entry there); on any error m is unchanged.
[[nodiscard]] std::expected<void, std::string> apply_manifest_patch(Manifest& m, const nlohmann::ordered_json& patch);
[[nodiscard]] std::expected<void, std::string> validate_manifest(const Manifest& m);

}  // namespace tlvn
