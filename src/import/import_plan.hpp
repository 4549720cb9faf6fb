#pragma once
// One Hugging Face repository folder of an import source as its plan: the
// files of its active snapshot, the import units an operator can select (the
// whole repository, or one unit per GGUF quantisation), the files of each
// unit, their stable ids and why the repository may not be moved.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "import/import_error.hpp"
#include "import/probe_reply.hpp"
#include "import/source_walk.hpp"

namespace re2 {
class RE2;
}

namespace tlvn::import {

inline constexpr std::size_t kMaxRepositoryUnits = 2048;

// The files of one unit, as indices into its repository's snapshot files.
struct PlannedUnit {
  std::string unit_id;
  std::vector<std::size_t> files;      // every file the unit imports, ascending
  std::vector<std::size_t> own_files;  // the files of this unit alone
  bool operator==(const PlannedUnit&) const = default;
};

struct RepositoryPlan {
  std::filesystem::path repository_dir;
  FileIdentity repository_identity;  // the folder as the plan found it
  ProbeRepository repository;
  std::vector<SnapshotFile> files;  // sorted by relative path
  std::vector<PlannedUnit> planned_units;
  std::vector<ProbeImportUnit> units;  // in the order of planned_units
};

struct PlanRequest {
  std::string hf_repo;
  std::string revision;
  std::filesystem::path repository_dir;  // canonical
  std::filesystem::path source_dir;      // canonical; also the allowed root of symlink targets
  dev_t primary_device = 0;
  SourceOwnership ownership = SourceOwnership::External;
  std::uint64_t walked_size = 0;     // of the whole repository folder
  bool walk_unsafe_symlink = false;  // seen by that walk
};

[[nodiscard]] std::expected<RepositoryPlan, ImportError> plan_model_import(const PlanRequest& request,
                                                                           const CancelCheck& cancel);

// SHA-256 over the tag "tolvane-model-import-unit-v1", a zero byte and the four
// fields, each after its length as a big-endian u64; 64 lowercase hex digits.
[[nodiscard]] std::string import_unit_id(std::string_view kind, std::string_view field2, std::string_view field3,
                                         std::string_view field4);

// Name tests on the part after the last "/", ASCII case ignored.
[[nodiscard]] bool is_gguf_file(std::string_view path);
[[nodiscard]] bool is_mmproj_file(std::string_view path);
[[nodiscard]] bool is_other_weights_file(std::string_view path);
// The text without a final ".gguf" (any case).
[[nodiscard]] std::string_view strip_gguf_suffix(std::string_view text);

// The quantisation token at the start of a text (Q4_K_M, IQ2_XXS, BF16, ...),
// as its one capture group; compiled once.
[[nodiscard]] const re2::RE2& gguf_quant_pattern();
// The label of a quant group from the file name of its first file.
[[nodiscard]] std::string quant_label(std::string_view file_name);

// Open when `open`; otherwise closed with `reason`.
[[nodiscard]] ModeAvailability mode_availability(bool open, std::string_view reason);

// The repository that holds a unit; none for raw weights.
[[nodiscard]] std::optional<std::string> unit_hf_repo(const ProbeImportUnit& unit);
// The first unit whose repository is `hf_repo`, copied.
[[nodiscard]] std::optional<ProbeImportUnit> find_repository_unit(std::span<const ProbeImportUnit> units,
                                                                  std::string_view hf_repo);

// Equal in every reported field (an absent reason equals only an absent one);
// what a fresh probe must match of the one the controller approved.
[[nodiscard]] bool probe_repository_eq(const ProbeRepository& a, const ProbeRepository& b);
// The same units in the same order, each of the same kind with every field equal.
[[nodiscard]] bool probe_units_eq(std::span<const ProbeImportUnit> a, std::span<const ProbeImportUnit> b);

}  // namespace tlvn::import
