#pragma once
// The probe reply: how a host folder looks to the import (its kind, canonical
// path, size, ownership, Hugging Face repositories, import units and open
// modes). The node writes it as the `data` of a probe and reads it back when
// the controller returns it as `expected` with an import or a clean-up.
//
// Format (keys in this order; the array form holds the values in this order):
//   {"kind": "hub_cache"|"hub_repository"|"raw_weights", "canonicalPath": str,
//    "repoCount": n, "totalBytes": n, "sourceOwnership": "managed"|"referenced"|"external",
//    "suggestedSlug": str|null, "repositories": [repository], "units": [unit], "modes": modes}
//   repository: {"hfRepo", "revision", "sizeBytes", "sourceRelativePath", "unitIds",
//                "rootFullyListed", "modes"}
//   unit: {"kind": "repository"|"gguf_quant"|"raw_weights", "id", "label", "size_bytes",
//          "modes", then for repository and gguf_quant "hf_repo", "revision", then for
//          gguf_quant "group_key", "weight_bytes", "shared_bytes", "shard_count"}
//   modes: {"link": mode, "move": mode, "copy": mode}; mode: {"available": bool, "reason": str|null}
// Every key is written; reading skips keys it does not know, at every level.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "link/json_dom.hpp"
#include "util/strict_json.hpp"

namespace tlvn::import {

// Byte counts travel as JSON numbers, exact only below 2^53.
inline constexpr std::uint64_t kSafeIntegerLimit = std::uint64_t{1} << 53;

enum class ProbeSourceKind : std::uint8_t { HubCache, HubRepository, RawWeights };
inline constexpr std::string_view kProbeSourceKindNames[] = {"hub_cache", "hub_repository", "raw_weights"};

enum class SourceOwnership : std::uint8_t { Managed, Referenced, External };
inline constexpr std::string_view kSourceOwnershipNames[] = {"managed", "referenced", "external"};

// How source files reach the cache; also the keys of ProbeModes.
enum class ImportMode : std::uint8_t { Link, Move, Copy };
inline constexpr std::string_view kImportModeNames[] = {"link", "move", "copy"};

[[nodiscard]] std::string_view name_of(ProbeSourceKind kind);
[[nodiscard]] std::string_view name_of(SourceOwnership ownership);
[[nodiscard]] std::string_view name_of(ImportMode mode);
// The mode as messages name it: "Link", "Move", "Copy".
[[nodiscard]] std::string_view title_of(ImportMode mode);

struct ModeAvailability {
  bool available = false;
  std::optional<std::string> reason;  // why the mode is closed; none when open
  bool operator==(const ModeAvailability&) const = default;
};
inline constexpr util::JsonField kModeAvailabilityFields[] = {{"available", true}, {"reason"}};

struct ProbeModes {
  ModeAvailability link;
  ModeAvailability move;
  ModeAvailability copy;
  [[nodiscard]] const ModeAvailability& of(ImportMode mode) const;
  bool operator==(const ProbeModes&) const = default;
};
inline constexpr util::JsonField kProbeModesFields[] = {{"link", true}, {"move", true}, {"copy", true}};

struct ProbeRepository {
  std::string hf_repo;
  std::string revision;
  std::uint64_t size_bytes = 0;
  std::string source_relative_path;  // "." when the source is the repository folder
  std::vector<std::string> unit_ids;
  bool root_fully_listed = false;
  ProbeModes modes;
  bool operator==(const ProbeRepository&) const = default;
};
inline constexpr util::JsonField kProbeRepositoryFields[] = {
    {"hfRepo", true},  {"revision", true},        {"sizeBytes", true}, {"sourceRelativePath", true},
    {"unitIds", true}, {"rootFullyListed", true}, {"modes", true}};

// The variants of an import unit (ProbeImportUnit::Repository, ::GgufQuant,
// ::RawWeights; declared outside it so that they are complete, and default
// constructible, where the variant needs them).
struct ProbeRepositoryUnit {
  std::string id;
  std::string label;
  std::uint64_t size_bytes = 0;
  ProbeModes modes;
  std::string hf_repo;
  std::string revision;
  bool operator==(const ProbeRepositoryUnit&) const = default;
};
struct ProbeGgufQuantUnit {
  std::string id;
  std::string label;
  std::uint64_t size_bytes = 0;  // weight_bytes + shared_bytes
  ProbeModes modes;
  std::string hf_repo;
  std::string revision;
  std::string group_key;
  std::uint64_t weight_bytes = 0;
  std::uint64_t shared_bytes = 0;
  std::uint64_t shard_count = 0;
  bool operator==(const ProbeGgufQuantUnit&) const = default;
};
struct ProbeRawWeightsUnit {
  std::string id;
  std::string label;
  std::uint64_t size_bytes = 0;
  ProbeModes modes;
  bool operator==(const ProbeRawWeightsUnit&) const = default;
};

// One import unit, tagged by `kind`. Its keys are snake case.
struct ProbeImportUnit {
  enum class Kind : std::uint8_t { Repository, GgufQuant, RawWeights };
  using Repository = ProbeRepositoryUnit;
  using GgufQuant = ProbeGgufQuantUnit;
  using RawWeights = ProbeRawWeightsUnit;

  std::variant<Repository, GgufQuant, RawWeights> value;

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(value.index()); }
  [[nodiscard]] const std::string& id() const;
  [[nodiscard]] const std::string& label() const;
  [[nodiscard]] std::uint64_t size_bytes() const;
  [[nodiscard]] const ProbeModes& modes() const;
  // The repository that holds the unit; null for raw weights.
  [[nodiscard]] const std::string* hf_repo() const;
  [[nodiscard]] const std::string* revision() const;
  bool operator==(const ProbeImportUnit&) const = default;
};
inline constexpr std::string_view kProbeImportUnitKinds[] = {"repository", "gguf_quant", "raw_weights"};
inline constexpr util::JsonField kRepositoryUnitFields[] = {{"id", true},    {"label", true},   {"size_bytes", true},
                                                            {"modes", true}, {"hf_repo", true}, {"revision", true}};
inline constexpr util::JsonField kGgufQuantUnitFields[] = {
    {"id", true},       {"label", true},     {"size_bytes", true},   {"modes", true},        {"hf_repo", true},
    {"revision", true}, {"group_key", true}, {"weight_bytes", true}, {"shared_bytes", true}, {"shard_count", true}};
inline constexpr util::JsonField kRawWeightsUnitFields[] = {
    {"id", true}, {"label", true}, {"size_bytes", true}, {"modes", true}};

struct ProbeModelFolderResponse {
  ProbeSourceKind kind = ProbeSourceKind::RawWeights;
  std::string canonical_path;
  std::uint64_t repo_count = 0;
  std::uint64_t total_bytes = 0;
  SourceOwnership source_ownership = SourceOwnership::External;
  std::optional<std::string> suggested_slug;
  std::vector<ProbeRepository> repositories;
  std::vector<ProbeImportUnit> units;
  ProbeModes modes;
  bool operator==(const ProbeModelFolderResponse&) const = default;
};
inline constexpr util::JsonField kProbeModelFolderResponseFields[] = {
    {"kind", true},    {"canonicalPath", true}, {"repoCount", true}, {"totalBytes", true}, {"sourceOwnership", true},
    {"suggestedSlug"}, {"repositories", true},  {"units", true},     {"modes", true}};

// Writers: every key, in the order above.
void to_json(link::Json& j, const ModeAvailability& m);
void to_json(link::Json& j, const ProbeModes& m);
void to_json(link::Json& j, const ProbeRepository& r);
void to_json(link::Json& j, const ProbeImportUnit& u);
void to_json(link::Json& j, const ProbeModelFolderResponse& r);

// Readers (lenient: unknown keys are skipped).
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, ProbeModelFolderResponse& out);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, ProbeRepository& out);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, ProbeImportUnit& out);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, ProbeModes& out);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, ModeAvailability& out);
// The enumerations: their name, or a map of their name to null.
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, ProbeSourceKind& out);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, SourceOwnership& out);
[[nodiscard]] util::JsonResult<void> read_json(util::JsonReader& r, ImportMode& out);

}  // namespace tlvn::import
