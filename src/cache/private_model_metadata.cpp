/*
 * Turns the metadata record of a private model into JSON and back, and decides whether a record
 * may stand for a given handle and revision. Loading runs from the outside in: the repository
 * folder is opened, the record's text read and parsed, its contents checked against the handle and
 * revision asked for, and only then is each file of the manifest looked up in the snapshot. The
 * same content check also serves a caller that holds just a listing of paths and sizes. A failed
 * check gives false or an empty result without a reason, while reading and writing JSON report an
 * error.
 */
#include "cache/private_model_metadata.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "cache/cache_names.hpp"
#include "cache/hub_layout.hpp"
#include "cache/relative_path.hpp"
#include "util/confined_dir.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::cache {

namespace fs = std::filesystem;

namespace {

using util::JsonField;
using util::JsonReader;
using util::JsonRecord;
using util::JsonResult;
using util::UnknownKeys;

// The order matters: read_json hands the struct's members to read_record in this same order, so a
// field added or moved here must be added or moved there too.
constexpr JsonField kArchitectureFields[] = {
    {"numAttentionHeads"}, {"numKeyValueHeads"}, {"maxPositionEmbeddings"}, {"hiddenSize"}, {"numHiddenLayers"}};
constexpr JsonRecord kArchitectureRecord{"struct PrivateModelArchitecture", kArchitectureFields, UnknownKeys::Deny};
constexpr JsonField kPrivateMetadataFields[] = {
    {"version", true}, {"handle", true}, {"manifest", true}, {"architecture", true}};
constexpr JsonRecord kPrivateMetadataRecord{"struct PrivateModelMetadata", kPrivateMetadataFields, UnknownKeys::Deny};

constexpr std::string_view kHandlePrefix = "tlvn/";
constexpr std::uint64_t kMaxArchitectureFigure = 2'147'483'647;

// Capital letters are refused, so a digest has one spelling and can be compared as plain text.
bool is_lower_hex_digest(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Looks at the start of every path component, not just the file name: with "a/b/c" the prefix is
// tried at offsets 0, 2 and 4. A prefix in the middle of a component does not count.
bool has_reserved_component(std::string_view path) {
  std::size_t start = 0;
  for (;;) {
    if (path.substr(start).starts_with(kAtomicTempPrefix)) return true;
    const auto slash = path.find('/', start);
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

// A missing figure passes, since the architecture may leave any of them out; one that is given
// must lie in 1 to 2147483647, so 0 is refused.
bool figure_ok(const std::optional<std::uint64_t>& figure) {
  return !figure || (*figure >= 1 && *figure <= kMaxArchitectureFigure);
}

// The record's text, read through a descriptor opened below the repository
// without a link and checked as a regular file within the limit on that same
// descriptor.
std::optional<std::string> read_metadata_file(const util::DirFd& repo) {
  return util::read_regular_file_at(repo, kPrivateMetadataFile, kPrivateMetadataMaxBytes);
}

}  // namespace

JsonResult<void> read_json(JsonReader& r, PrivateModelArchitecture& a) {
  return util::read_record(r, kArchitectureRecord, a.num_attention_heads, a.num_key_value_heads,
                           a.max_position_embeddings, a.hidden_size, a.num_hidden_layers);
}

JsonResult<void> read_json(JsonReader& r, PrivateModelMetadata& m) {
  return util::read_record(r, kPrivateMetadataRecord, m.version, m.handle, m.manifest, m.architecture);
}

void to_json(nlohmann::ordered_json& j, const PrivateModelArchitecture& a) {
  // A missing figure is written as null rather than left out, so the object has the same five keys
  // whatever is known.
  const auto figure = [](const std::optional<std::uint64_t>& f) {
    return f ? nlohmann::ordered_json(*f) : nlohmann::ordered_json(nullptr);
  };
  j = nlohmann::ordered_json::object();
  j["numAttentionHeads"] = figure(a.num_attention_heads);
  j["numKeyValueHeads"] = figure(a.num_key_value_heads);
  j["maxPositionEmbeddings"] = figure(a.max_position_embeddings);
  j["hiddenSize"] = figure(a.hidden_size);
  j["numHiddenLayers"] = figure(a.num_hidden_layers);
}

void to_json(nlohmann::ordered_json& j, const PrivateModelMetadata& m) {
  j = nlohmann::ordered_json::object();
  j["version"] = m.version;
  j["handle"] = m.handle;
  j["manifest"] = m.manifest;
  j["architecture"] = m.architecture;
}

nlohmann::ordered_json serialize_private_model_metadata(const PrivateModelMetadata& m) {
  nlohmann::ordered_json j;
  to_json(j, m);
  return j;
}

// The strict handler makes dump throw on a string that is not UTF-8. The exception is caught here
// and its text returned, so a damaged name is never silently replaced in the record.
std::expected<std::string, std::string> private_model_metadata_text(const PrivateModelMetadata& m) {
  try {
    return serialize_private_model_metadata(m).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::ordered_json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

JsonResult<PrivateModelMetadata> deserialize_private_model_metadata(std::string_view text) {
  return util::read_json_text<PrivateModelMetadata>(text);
}

// Accepts the prefix followed by a slug of 1 to 64 characters that starts and ends with a
// lowercase letter or digit. "tlvn/my-model.v2" passes; "tlvn/-a", "tlvn/a--b" and "tlvn/a..b" do
// not. A slash is not among the slug's characters, so a handle has exactly one.
bool is_private_model_handle(std::string_view handle) {
  if (!handle.starts_with(kHandlePrefix)) return false;
  const std::string_view slug = handle.substr(kHandlePrefix.size());
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (slug.empty() || slug.size() > 64 || !alnum(slug.front()) || !alnum(slug.back())) return false;
  if (!std::all_of(slug.begin(), slug.end(), [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; }))
    return false;
  return slug.find("--") == std::string_view::npos && slug.find("..") == std::string_view::npos;
}

bool private_manifest_origin_path(const PrivateModelMetadata& m, std::string_view expected_handle,
                                  std::string_view expected_revision) {
  const WeightsManifest& manifest = m.manifest;
  if (m.version != 1 || manifest.version != 1) return false;
  if (m.handle != expected_handle || !is_private_model_handle(m.handle)) return false;
  if (manifest.files.empty() || manifest.files.size() > kPrivateManifestMaxFiles) return false;
  // The set holds views into the manifest's own strings, which stay unchanged for the whole check.
  std::unordered_set<std::string_view> paths;
  paths.reserve(manifest.files.size());
  std::uint64_t total = 0;
  for (const auto& f : manifest.files) {
    if (!validate_canonical_relative_path(f.path, kManifestPathWhat) || has_reserved_component(f.path)) return false;
    // A path listed twice refuses the whole manifest, even when both entries agree.
    if (!paths.insert(f.path).second) return false;
    // The size limit has to be tested before the addition below, which relies on it not to
    // overflow.
    if (!is_lower_hex_digest(f.sha256) || f.size > kPrivateMaxBytes) return false;
    total += f.size;  // cannot wrap: at most 100,000 sizes below 2^53
  }
  // The stated total must be the exact sum: files of 10 and 20 bytes need a total of 30.
  if (total != manifest.total_size || manifest.total_size > kPrivateMaxBytes) return false;
  // Ties the record to the revision asked for: a manifest sound in itself but made for another
  // revision is refused.
  if (manifest.root_sha256 != expected_revision || !weights_manifest_is_consistent(manifest)) return false;
  const auto& a = m.architecture;
  return figure_ok(a.num_attention_heads) && figure_ok(a.num_key_value_heads) && figure_ok(a.max_position_embeddings) &&
         figure_ok(a.hidden_size) && figure_ok(a.num_hidden_layers);
}

bool read_private_metadata_origin(const PrivateModelMetadata& m, std::string_view repo_id, std::string_view revision,
                                  const std::vector<std::pair<std::string, std::uint64_t>>& listing) {
  if (!private_manifest_origin_path(m, repo_id, revision) || listing.empty()) return false;
  std::unordered_map<std::string_view, std::uint64_t> sizes;
  sizes.reserve(listing.size());
  // Should a path be listed twice, the later size counts.
  for (const auto& [path, size] : listing) sizes[path] = size;
  // Goes from the manifest to the listing, so a manifest file that is absent or of another size
  // fails, while extra files in the listing are ignored.
  return std::all_of(m.manifest.files.begin(), m.manifest.files.end(), [&](const auto& f) {
    const auto it = sizes.find(f.path);
    return it != sizes.end() && it->second == f.size;
  });
}

std::optional<PrivateModelMetadata> load_private_model_metadata(const fs::path& repo_dir,
                                                                std::string_view expected_handle,
                                                                std::string_view expected_revision) {
  // The repository entry is reached without a link: one planted at its name
  // is no repository of the cache, whatever sound record lies behind it.
  const auto repo = open_repo_dir(repo_dir);
  if (!repo) return std::nullopt;
  const auto text = read_metadata_file(*repo);
  if (!text) return std::nullopt;
  auto metadata = deserialize_private_model_metadata(*text);
  // Must come before any file is opened: the snapshot's name and the paths used below are taken
  // from the record itself.
  if (!metadata || !private_manifest_origin_path(*metadata, expected_handle, expected_revision)) return std::nullopt;

  const std::string snapshot_in_repo = "snapshots/" + metadata->manifest.root_sha256;
  const auto snapshot = open_repo_snapshot(*repo, snapshot_in_repo);
  if (!snapshot) return std::nullopt;
  for (const auto& f : metadata->manifest.files) {
    // Each file a regular file inside the repository, by its descriptor.
    const auto file = open_repo_snapshot_file(*repo, *snapshot, snapshot_in_repo, f.path, O_RDONLY | O_NONBLOCK);
    if (!file) return std::nullopt;
    struct stat st {};
    // The open above uses O_NONBLOCK so that a FIFO at the name cannot hang the load; this test
    // then turns away whatever is not a regular file.
    if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    // Only the length is compared; the sha256 in the manifest is not recomputed here.
    if (static_cast<std::uint64_t>(st.st_size) != f.size) return std::nullopt;
  }
  return std::move(*metadata);
}

}  // namespace tlvn::cache
