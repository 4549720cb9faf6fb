/*
 * Turns the manifest between JSON and its struct, and locks, writes and patches it. For reading, a
 * table lists the keys of each record, and the reader hands the index of a found key to a
 * read_json() callback that stores the value. manifest_to_value() goes the other way and serves
 * both the file text and apply_manifest_patch(), which merges in JSON and reads the result back
 * through the same tables. write_manifest() takes no lock itself, so a read, change and write
 * sequence must hold a ManifestLock throughout.
 */
#include "core/manifest.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "util/atomic_file.hpp"
#include "util/env.hpp"
#include "util/text.hpp"

namespace tlvn {

using util::JsonField;
using util::JsonReader;
using util::JsonRecord;
using util::JsonResult;
using util::UnknownKeys;
using Json = nlohmann::ordered_json;

namespace {

// The position of a key here is its case number in read_json() for Manifest, from 0 for
// schemaVersion to 18 for externalRental, which the default branch takes. Inserting a key in the
// middle shifts all later cases.
constexpr JsonField kManifestFields[] = {
    {"schemaVersion"}, {"image", true},     {"containerName"}, {"mode"},
    {"cluster"},       {"networkMode"},     {"gpus"},          {"restartPolicy"},
    {"dataRoot", true}, {"cacheDisks"},     {"sharedOrigin"},  {"sharedOriginInventory"},
    {"ports"},         {"env"},             {"secretsRef"},    {"ledBinary"},
    {"peerServe"},     {"eviction"},        {"externalRental"},
};
// Unknown keys are refused at this level, while the nested records skip them. A patch that adds an
// unknown top-level key therefore fails when the merged manifest is read back.
constexpr JsonRecord kManifestRecord{"struct Manifest", kManifestFields, UnknownKeys::Deny};

constexpr JsonField kCacheDiskFields[] = {{"hostPath", true}, {"label"}, {"containerPath"}, {"budgetGb"}, {"readOnly"}};
constexpr JsonRecord kCacheDiskRecord{"struct CacheDisk", kCacheDiskFields, UnknownKeys::Skip};

// The order fixes the index that read_json() for SharedOrigin tests: 0 is path, 1 is nfs. The same
// texts are written by shared_origin_value().
constexpr std::string_view kOriginKinds[] = {"path", "nfs"};
constexpr util::JsonTaggedEnum kOriginEnum{"internally tagged enum SharedOrigin", "kind", kOriginKinds};
constexpr JsonField kPathOriginFields[] = {{"hostPath", true}};
constexpr JsonRecord kPathOriginRecord{"struct variant SharedOrigin::Path", kPathOriginFields, UnknownKeys::Skip,
                                       "kind"};
constexpr JsonField kNfsOriginFields[] = {{"host", true}, {"export", true}, {"subpath"}, {"nfsPort"},
                                          {"mountPort"},  {"uid"},          {"gid"}};
constexpr JsonRecord kNfsOriginRecord{"struct variant SharedOrigin::Nfs", kNfsOriginFields, UnknownKeys::Skip, "kind"};

constexpr JsonField kPeerServeFields[] = {{"enabled"}, {"aggregateMiBps", false, "aggregateMibps"}, {"maxSessions"}};
constexpr JsonRecord kPeerServeRecord{"struct PeerServe", kPeerServeFields, UnknownKeys::Skip};

constexpr JsonField kEvictionFields[] = {{"allowUnmanaged"}, {"freeSpaceFloorGb"}};
constexpr JsonRecord kEvictionRecord{"struct EvictionPolicy", kEvictionFields, UnknownKeys::Skip};

constexpr std::string_view kDefaultManifestPath = "/etc/tolvane/manifest.json";
constexpr std::string_view kDefaultManifestName = "manifest.json";

// Gpus is untagged: a text, else a list of indices, else refused as a whole.
JsonResult<void> read_gpus(JsonReader& r, Gpus& gpus) {
  // A failed attempt may have moved the reader, so it goes back to the mark before the next one,
  // and once more before the error so that this is reported at the value itself. "all" is kept as
  // text, [0, 1] becomes a list of indices, and [-1] is refused.
  const auto start = r.mark();
  if (auto text = r.string()) {
    gpus = std::move(*text);
    return {};
  }
  r.reset(start);
  std::vector<std::uint32_t> list;
  if (r.read(list)) {
    gpus = std::move(list);
    return {};
  }
  r.reset(start);
  return std::unexpected(r.error_at_value("data did not match any variant of untagged enum Gpus"));
}

// An absent value is written as null, so its key still appears in the output.
template <class T>
Json opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json gpus_value(const Gpus& g) {
  return std::visit([](const auto& v) { return Json(v); }, g);
}

// The keys must match those in kCacheDiskFields, because a patched manifest is read back from this
// output.
Json cache_disk_value(const CacheDisk& d) {
  Json o = Json::object();
  o["hostPath"] = d.host_path;
  o["label"] = opt(d.label);
  o["containerPath"] = opt(d.container_path);
  o["budgetGb"] = opt(d.budget_gb);
  o["readOnly"] = d.read_only;
  return o;
}

Json peer_serve_value(const PeerServe& p) {
  Json o = Json::object();
  o["enabled"] = p.enabled;
  o["aggregateMiBps"] = p.aggregate_mibps;
  o["maxSessions"] = p.max_sessions;
  return o;
}

Json cache_disks_value(const std::vector<CacheDisk>& disks) {
  Json a = Json::array();
  for (const auto& d : disks) a.push_back(cache_disk_value(d));
  return a;
}

Json shared_origin_value(const PathOrigin& p) {
  Json o = Json::object();
  o["kind"] = "path";
  o["hostPath"] = p.host_path;
  return o;
}

Json shared_origin_value(const NfsOrigin& n) {
  Json o = Json::object();
  o["kind"] = "nfs";
  o["host"] = n.host;
  o["export"] = n.export_path;
  o["subpath"] = opt(n.subpath);
  o["nfsPort"] = opt(n.nfs_port);
  o["mountPort"] = opt(n.mount_port);
  o["uid"] = opt(n.uid);
  o["gid"] = opt(n.gid);
  return o;
}

// Each alternative needs its own overload above this one; a type without one would convert back to
// SharedOrigin and call this function again.
Json shared_origin_value(const SharedOrigin& origin) {
  return std::visit([](const auto& kind) { return shared_origin_value(kind); }, origin);
}

// One mutex for the whole process, whatever the manifest path. A thread that holds a ManifestLock
// must not ask for another, even for a different file.
std::mutex& manifest_mutex() {
  static std::mutex m;
  return m;
}

// Numbers the writes of this process so that their temporary files get different names.
std::atomic<std::uint64_t> g_write_sequence{0};

}  // namespace

// A subpath of blanks alone becomes absent; any other text keeps its outer spaces.
void NfsOrigin::normalize() {
  if (subpath && util::trim(*subpath).empty()) subpath.reset();
}

// Record readers, found by JsonReader::read through argument-dependent lookup.
static JsonResult<void> read_json(JsonReader& r, CacheDisk& d) {
  // The case numbers follow kCacheDiskFields, with readOnly (4) in the default branch.
  return r.record(kCacheDiskRecord, [&](std::size_t f, JsonReader& r) -> JsonResult<void> {
    switch (f) {
      case 0: return r.read(d.host_path);
      case 1: return r.read(d.label);
      case 2: return r.read(d.container_path);
      case 3: return r.read(d.budget_gb);
      default: return r.read(d.read_only);
    }
  });
}

// The kind is settled first because it selects the record table. Each variant is read into a local
// and moved into origin at the end, so a failed read leaves origin as it was.
static JsonResult<void> read_json(JsonReader& r, SharedOrigin& origin) {
  auto kind = r.variant_tag(kOriginEnum);
  if (!kind) return std::unexpected(std::move(kind).error());
  if (*kind == 0) {
    PathOrigin p;
    TLVN_JSON_TRY(r.record(kPathOriginRecord, [&](std::size_t, JsonReader& r) { return r.read(p.host_path); }));
    origin = std::move(p);
    return {};
  }
  // Any index but 0 lands here, so a third kind would need a branch of its own.
  NfsOrigin n;
  TLVN_JSON_TRY(r.record(kNfsOriginRecord, [&](std::size_t f, JsonReader& r) -> JsonResult<void> {
    switch (f) {
      case 0: return r.read(n.host);
      case 1: return r.read(n.export_path);
      case 2: return r.read(n.subpath);
      case 3: return r.read(n.nfs_port);
      case 4: return r.read(n.mount_port);
      case 5: return r.read(n.uid);
      default: return r.read(n.gid);
    }
  }));
  origin = std::move(n);
  return {};
}

static JsonResult<void> read_json(JsonReader& r, PeerServe& p) {
  return r.record(kPeerServeRecord, [&](std::size_t f, JsonReader& r) -> JsonResult<void> {
    switch (f) {
      case 0: return r.read(p.enabled);
      case 1: return r.read(p.aggregate_mibps);
      default: return r.read(p.max_sessions);
    }
  });
}

static JsonResult<void> read_json(JsonReader& r, EvictionPolicy& e) {
  // The indices follow kEvictionFields: 0 is allowUnmanaged, and the other is the free space
  // floor.
  return r.record(kEvictionRecord, [&](std::size_t f, JsonReader& r) -> JsonResult<void> {
    if (f == 0) return r.read(e.allow_unmanaged);
    return r.read(e.free_space_floor_gb);
  });
}

// Fields are stored as they are met, so an error part-way leaves m partly filled. Read into a
// fresh Manifest and take it over on success, as apply_manifest_patch() does.
static JsonResult<void> read_json(JsonReader& r, Manifest& m) {
  return r.record(kManifestRecord, [&](std::size_t f, JsonReader& r) -> JsonResult<void> {
    switch (f) {
      case 0: return r.read(m.schema_version);
      case 1: return r.read(m.image);
      case 2: return r.read(m.container_name);
      case 3: return r.read(m.mode);
      case 4: return r.read(m.cluster);
      case 5: return r.read(m.network_mode);
      // Gpus has no read_json() of its own, so its untagged form is handled by a direct call.
      case 6: return read_gpus(r, m.gpus);
      case 7: return r.read(m.restart_policy);
      case 8: return r.read(m.data_root);
      case 9: return r.read(m.cache_disks);
      case 10: return r.read(m.shared_origin);
      case 11: return r.read(m.shared_origin_inventory);
      case 12: return r.read(m.ports);
      case 13: return r.read(m.env);
      case 14: return r.read(m.secrets_ref);
      case 15: return r.read(m.led_binary);
      case 16: return r.read(m.peer_serve);
      case 17: return r.read(m.eviction);
      default: return r.read(m.external_rental);
    }
  });
}

std::filesystem::path manifest_path() {
  if (auto v = util::env_var("TLVN_MANIFEST_PATH")) return *v;
  return std::string(kDefaultManifestPath);
}

JsonResult<Manifest> parse_manifest(std::string_view text) { return util::read_json_text<Manifest>(text); }

// Uses the same record readers as parse_manifest(), so a merged patch meets the same rules as a
// file.
JsonResult<Manifest> manifest_from_value(const Json& value) { return util::read_json_value<Manifest>(value); }

// A read failure keeps its system error, while malformed content is reported as bad_message with
// the reader's text, so a caller can tell the two apart. validate_manifest() is a separate step.
std::expected<Manifest, util::IoError> load_manifest(const std::filesystem::path& path) {
  auto text = util::read_file(path);
  if (!text) return std::unexpected(std::move(text).error());
  auto m = parse_manifest(*text);
  if (!m) return std::unexpected(util::IoError(std::make_error_code(std::errc::bad_message), m.error().display()));
  return std::move(*m);
}

// The full form, including env and secretsRef; manifest_summary() gives the reduced one. A field
// added to the struct must be added here as well, or each patch would drop its value when the
// merged JSON is read back.
Json manifest_to_value(const Manifest& m) {
  Json o = Json::object();
  o["schemaVersion"] = m.schema_version;
  o["image"] = m.image;
  o["containerName"] = m.container_name;
  o["mode"] = m.mode;
  o["cluster"] = m.cluster;
  o["networkMode"] = m.network_mode;
  o["gpus"] = gpus_value(m.gpus);
  o["restartPolicy"] = m.restart_policy;
  o["dataRoot"] = m.data_root;
  o["cacheDisks"] = cache_disks_value(m.cache_disks);
  o["sharedOrigin"] = m.shared_origin ? shared_origin_value(*m.shared_origin) : Json(nullptr);
  o["sharedOriginInventory"] = m.shared_origin_inventory;
  o["ports"] = Json(m.ports);
  o["env"] = Json(m.env);
  o["secretsRef"] = Json(m.secrets_ref);
  o["ledBinary"] = opt(m.led_binary);
  o["peerServe"] = peer_serve_value(m.peer_serve);
  Json eviction = Json::object();
  eviction["allowUnmanaged"] = m.eviction.allow_unmanaged;
  eviction["freeSpaceFloorGb"] = opt(m.eviction.free_space_floor_gb);
  o["eviction"] = std::move(eviction);
  o["externalRental"] = m.external_rental;
  return o;
}

std::expected<std::string, std::string> manifest_text(const Manifest& m) {
  // dump() throws on text that is not valid UTF-8; the exception is turned into an error result
  // here.
  try {
    return manifest_to_value(m).dump(2);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Shows secretsRef as a list of its names under secretKeys, without the values, and leaves out
// env, restartPolicy, sharedOrigin, sharedOriginInventory and eviction. The result cannot be read
// back as a manifest, since secretKeys is not a known key.
Json manifest_summary(const Manifest& m) {
  Json o = Json::object();
  o["schemaVersion"] = m.schema_version;
  o["image"] = m.image;
  o["containerName"] = m.container_name;
  o["mode"] = m.mode;
  o["cluster"] = m.cluster;
  o["networkMode"] = m.network_mode;
  o["gpus"] = gpus_value(m.gpus);
  o["dataRoot"] = m.data_root;
  o["cacheDisks"] = cache_disks_value(m.cache_disks);
  o["ports"] = Json(m.ports);
  // Starting from an array makes a manifest without secrets show [] and not null.
  Json keys = Json::array();
  for (const auto& [name, value] : m.secrets_ref) keys.push_back(name);
  o["secretKeys"] = std::move(keys);
  o["ledBinary"] = opt(m.led_binary);
  o["peerServe"] = peer_serve_value(m.peer_serve);
  o["externalRental"] = m.external_rental;
  return o;
}

// ---------------------------------------------------------------------------

ManifestLock::ManifestLock(ManifestLock&& other) noexcept
    : guard_(std::move(other.guard_)), fd_(std::exchange(other.fd_, -1)) {}

// A moved-from lock has fd_ at -1 and no mutex, so destroying it does nothing.
ManifestLock::~ManifestLock() {
  // Mutex first, then the file: the next holder in this process may wait a
  // moment in flock until this descriptor is closed.
  if (guard_.owns_lock()) guard_.unlock();
  if (fd_ >= 0) ::close(fd_);
}

// The base for both the lock name and the temporary name. A path ending in a slash has an empty
// file name and falls back to "manifest.json".
std::string manifest_file_name(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == ".." || !util::is_valid_utf8(name)) {
    return std::string(kDefaultManifestName);
  }
  return name;
}

// The lock is a separate file beside the manifest, such as "manifest.json.lock", because an atomic
// write puts a new file in the manifest's place and a lock on the old one would no longer exclude
// anybody.
std::filesystem::path manifest_lock_path(const std::filesystem::path& manifest) {
  return manifest.parent_path() / (manifest_file_name(manifest) + ".lock");
}

// Threads of this process queue on the mutex, other processes on the flock. Both waits have no
// time limit. On an error return the guard releases the mutex by itself. The directory must exist,
// as open() creates only the file.
std::expected<ManifestLock, util::IoError> lock_manifest_file(const std::filesystem::path& manifest) {
  std::unique_lock guard(manifest_mutex());
  const auto lock_path = manifest_lock_path(manifest);
  // Never follow a link planted at the lock file's name.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(util::IoError::last());
  while (::flock(fd, LOCK_EX) != 0) {
    // A signal can interrupt the wait; that is no failure, so it starts again.
    if (errno == EINTR) continue;
    // Saved before close(), which may change errno.
    const auto err = util::IoError::last();
    ::close(fd);
    return std::unexpected(err);
  }
  return ManifestLock(std::move(guard), fd);
}

// The text is produced first, so a manifest that cannot be serialized fails before the file is
// touched.
std::expected<void, util::IoError> write_manifest(const Manifest& m, const std::filesystem::path& path) {
  auto text = manifest_text(m);
  if (!text) return std::unexpected(util::IoError(std::make_error_code(std::errc::bad_message), text.error()));
  // The process id separates processes and the counter separates writes within one: process 4711
  // uses ".manifest.json.4711.0.tmp" first, then ".manifest.json.4711.1.tmp".
  const std::string temp = "." + manifest_file_name(path) + "." + std::to_string(::getpid()) + "." +
                           std::to_string(g_write_sequence.fetch_add(1)) + ".tmp";
  return util::write_file_atomic(path, *text, {.mode = 0600, .temp_name = temp, .sync_dir = true});
}

// Blanks count as empty, and the first rule broken is the one reported.
std::expected<void, std::string> validate_manifest(const Manifest& m) {
  if (util::trim(m.data_root).empty()) return std::unexpected("manifest.dataRoot is empty");
  if (util::trim(m.container_name).empty()) return std::unexpected("manifest.containerName is empty");
  if (m.peer_serve.max_sessions == 0) return std::unexpected("manifest.peerServe.maxSessions must be positive");
  return {};
}

// All work is done on a JSON copy; m is assigned after the result has been read and validated, so
// a refused patch leaves it unchanged. With env {"A": "1"}, the patch {"env": {"A": null, "B":
// "2"}} gives env {"B": "2"}.
std::expected<void, std::string> apply_manifest_patch(Manifest& m, const Json& patch) {
  if (!patch.is_object()) return std::unexpected("patch must be a JSON object");
  // Refused for the mere presence of the key, whatever its value.
  if (patch.contains("secretsRef")) return std::unexpected("secretsRef cannot be modified via patch");
  Json merged = manifest_to_value(m);
  for (auto it = patch.begin(); it != patch.end(); ++it) {
    const auto& value = it.value();
    auto current = merged.find(it.key());
    // Merging needs an object on both sides. An array such as cacheDisks is replaced whole, and so
    // is a sharedOrigin that was null before.
    if (current != merged.end() && current->is_object() && value.is_object()) {
      // One level deeper: null removes an entry, anything else replaces it whole.
      for (auto inner = value.begin(); inner != value.end(); ++inner) {
        if (inner.value().is_null()) current->erase(inner.key());
        else (*current)[inner.key()] = inner.value();
      }
    } else {
      // A null at this level is stored, not treated as a removal: {"ledBinary": null} clears that
      // optional field on reading back.
      merged[it.key()] = value;
    }
  }
  auto next = manifest_from_value(merged);
  if (!next) return std::unexpected(next.error().display());
  if (auto valid = validate_manifest(*next); !valid) return valid;
  m = std::move(*next);
  return {};
}

}  // namespace tlvn
