#pragma once
// The weights manifest: every file of one model revision with its SHA-256 and
// size, their total, and one root digest over the whole list. It travels in
// controller payloads, private-model metadata and the verification marker.
//
// JSON form: {"version":1,"files":[{"path":"a/b","sha256":"<64 hex>","size":5}],
//             "total_size":5,"root_sha256":"<64 hex>"}
// written compact with the keys in that order. Read with keys in any order,
// unknown keys ignored, every field required and none repeated; each record
// may also be an array of its values in field order.
//
// Root digest: files ordered by the bytes of `path` (stable), then the SHA-256
// of the concatenated "<path>\n<sha256>\n<size>\n" lines, in lower-case hex.
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "util/io_error.hpp"
#include "util/strict_json.hpp"

namespace tlvn::cache {

struct ManifestFile {
  std::string path;    // canonical relative path inside the snapshot, "/" separators
  std::string sha256;  // compared as text: an upper-case digest never equals a computed one
  std::uint64_t size = 0;
  bool operator==(const ManifestFile&) const = default;
};

struct WeightsManifest {
  std::uint32_t version = 1;
  std::vector<ManifestFile> files;  // the producer's order
  std::uint64_t total_size = 0;
  std::string root_sha256;
  bool operator==(const WeightsManifest&) const = default;
};

[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, ManifestFile& f);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, WeightsManifest& m);
void to_json(nlohmann::ordered_json& j, const ManifestFile& f);
void to_json(nlohmann::ordered_json& j, const WeightsManifest& m);

[[nodiscard]] util::JsonResult<WeightsManifest> parse_weights_manifest(std::string_view text);
// The compact JSON text, keys in field order.
[[nodiscard]] std::string weights_manifest_text(const WeightsManifest& m);

// The error family of manifest, verification and listing code. The order of
// the kinds is fixed: staging maps each to a failure code by its ordinal.
class WeightsError {
 public:
  enum class Kind : std::uint8_t {
    InvalidManifest,
    Unusable,
    Mismatch,
    Io,
    MarkerEncoding,
    OperationClosed,
    Cancelled,
    TaskFailed,
  };

  [[nodiscard]] static WeightsError invalid_manifest(std::string message) {
    return {Kind::InvalidManifest, std::move(message)};
  }
  [[nodiscard]] static WeightsError unusable(std::string message) { return {Kind::Unusable, std::move(message)}; }
  [[nodiscard]] static WeightsError mismatch(std::string message) { return {Kind::Mismatch, std::move(message)}; }
  [[nodiscard]] static WeightsError io(std::string context, util::IoError error) {
    return {Kind::Io, std::move(context), std::move(error)};
  }
  // `writer_error`: the JSON writer's own text.
  [[nodiscard]] static WeightsError marker_encoding(std::string writer_error) {
    return {Kind::MarkerEncoding, std::move(writer_error)};
  }
  [[nodiscard]] static WeightsError operation_closed(std::string message) {
    return {Kind::OperationClosed, std::move(message)};
  }
  [[nodiscard]] static WeightsError cancelled() { return {Kind::Cancelled, {}}; }
  // `failure`: the text of the blocking job's failure.
  [[nodiscard]] static WeightsError task_failed(std::string failure) { return {Kind::TaskFailed, std::move(failure)}; }

  [[nodiscard]] Kind kind() const { return kind_; }
  // The message, the Io context, the writer's or the job's failure text.
  [[nodiscard]] const std::string& text() const { return text_; }
  [[nodiscard]] const util::IoError& io_error() const { return error_; }
  [[nodiscard]] std::string display() const;

 private:
  WeightsError(Kind kind, std::string text, util::IoError error = {})
      : kind_(kind), text_(std::move(text)), error_(std::move(error)) {}
  Kind kind_;
  std::string text_;
  util::IoError error_;
};

inline constexpr std::string_view kManifestPathWhat = "weights manifest file path";
inline constexpr std::string_view kSnapshotPathWhat = "model snapshot file path";
inline constexpr std::string_view kInconsistentManifestText =
    "the weights manifest is inconsistent (root hash mismatch) \u2014 re-import the model through Models -> Import";

// Each path against the canonical relative path rule, in list order; the first
// failure as InvalidManifest.
[[nodiscard]] std::expected<void, WeightsError> validate_manifest_file_paths(const std::vector<ManifestFile>& files);

[[nodiscard]] std::string compute_weights_root_sha256(const std::vector<ManifestFile>& files);

// Sizes add up (no u64 overflow) to total_size and the recomputed root digest
// equals root_sha256 byte for byte. Looks at nothing else.
[[nodiscard]] bool weights_manifest_is_consistent(const WeightsManifest& m);

// A deep copy for a holder of its own (verification job, marker, listing reply).
[[nodiscard]] inline WeightsManifest collect_manifest_file_entries(const WeightsManifest& m) { return m; }

}  // namespace tlvn::cache
