/*
 * Converts the manifest to and from JSON, checks its file paths and recomputes its root digest.
 * Parsing settles only the shape: a parsed manifest may still hold a bad path, a wrong total or a
 * wrong digest. A caller therefore runs validate_manifest_file_paths and
 * weights_manifest_is_consistent before relying on one, as run_weights_verification does.
 */
#include "cache/weights_manifest.hpp"

#include <algorithm>
#include <charconv>

#include "cache/relative_path.hpp"
#include "util/digest.hpp"
#include "util/text.hpp"

namespace tlvn::cache {

namespace {

using util::JsonField;
using util::JsonReader;
using util::JsonRecord;
using util::JsonResult;
using util::UnknownKeys;

// Kept in the order in which read_json passes the members to read_record, since names and members
// are paired by position.
constexpr JsonField kManifestFileFields[] = {{"path", true}, {"sha256", true}, {"size", true}};
constexpr JsonRecord kManifestFileRecord{"struct ManifestFile", kManifestFileFields, UnknownKeys::Skip};
constexpr JsonField kWeightsManifestFields[] = {
    {"version", true}, {"files", true}, {"total_size", true}, {"root_sha256", true}};
constexpr JsonRecord kWeightsManifestRecord{"struct WeightsManifest", kWeightsManifestFields, UnknownKeys::Skip};

}  // namespace

JsonResult<void> read_json(JsonReader& r, ManifestFile& f) {
  return util::read_record(r, kManifestFileRecord, f.path, f.sha256, f.size);
}

JsonResult<void> read_json(JsonReader& r, WeightsManifest& m) {
  return util::read_record(r, kWeightsManifestRecord, m.version, m.files, m.total_size, m.root_sha256);
}

void to_json(nlohmann::ordered_json& j, const ManifestFile& f) {
  j = nlohmann::ordered_json::object();
  j["path"] = f.path;
  j["sha256"] = f.sha256;
  j["size"] = f.size;
}

void to_json(nlohmann::ordered_json& j, const WeightsManifest& m) {
  j = nlohmann::ordered_json::object();
  j["version"] = m.version;
  j["files"] = m.files;
  j["total_size"] = m.total_size;
  j["root_sha256"] = m.root_sha256;
}

JsonResult<WeightsManifest> parse_weights_manifest(std::string_view text) {
  return util::read_json_text<WeightsManifest>(text);
}

// dump() throws when a string, such as a path, is not valid UTF-8, and the exception passes to the
// caller.
std::string weights_manifest_text(const WeightsManifest& m) { return nlohmann::ordered_json(m).dump(); }

std::string WeightsError::display() const {
  switch (kind_) {
    case Kind::Io:
      return text_ + ": " + error_.display();
    case Kind::MarkerEncoding:
      return "serialize manifest verification marker: " + text_;
    case Kind::Cancelled:
      return "Model transfer cancelled by the operator";
    case Kind::TaskFailed:
      return "verification task panicked: " + text_;
    // The remaining kinds carry their whole message in text_.
    default:
      return text_;
  }
}

std::expected<void, WeightsError> validate_manifest_file_paths(const std::vector<ManifestFile>& files) {
  for (const auto& f : files) {
    if (auto ok = validate_canonical_relative_path(f.path, kManifestPathWhat); !ok)
      return std::unexpected(WeightsError::invalid_manifest(std::move(ok).error()));
  }
  return {};
}

std::string compute_weights_root_sha256(const std::vector<ManifestFile>& files) {
  // Sorting pointers keeps the caller's list untouched; std::string's
  // comparison is by unsigned bytes (char_traits<char>::compare is memcmp).
  std::vector<const ManifestFile*> order;
  order.reserve(files.size());
  for (const auto& f : files) order.push_back(&f);
  // Stable, so entries with equal paths keep their list order and the digest then depends on that
  // order.
  std::stable_sort(order.begin(), order.end(),
                   [](const ManifestFile* a, const ManifestFile* b) { return a->path < b->path; });
  util::Sha256 hash;
  // The largest size, 18446744073709551615, has 20 digits, so to_chars always has room and its
  // error code needs no check.
  char digits[24];
  for (const ManifestFile* f : order) {
    hash.update(f->path);
    hash.update("\n");
    hash.update(f->sha256);
    hash.update("\n");
    const auto end = std::to_chars(digits, digits + sizeof digits, f->size).ptr;
    hash.update(std::string_view(digits, static_cast<std::size_t>(end - digits)));
    hash.update("\n");
  }
  const auto digest = hash.finish();
  return util::to_hex(digest);
}

bool weights_manifest_is_consistent(const WeightsManifest& m) {
  std::uint64_t sum = 0;
  for (const auto& f : m.files) {
    // Unchecked, sizes 18446744073709551615 and 2 would wrap to 1 and agree with a total_size of
    // 1.
    if (__builtin_add_overflow(sum, f.size, &sum)) return false;
  }
  // The cheap sum is compared first, so a wrong total skips the hashing. Duplicate paths are not
  // rejected here; marker_accepts_manifest looks for them itself.
  return sum == m.total_size && compute_weights_root_sha256(m.files) == m.root_sha256;
}

}  // namespace tlvn::cache
