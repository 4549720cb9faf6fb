/*
 * Judges a request purely from the values it carries and returns the first refusal it meets. The
 * plan echoed by the caller is not taken at its word: counts, sums and id sets are worked out
 * again and compared with what it claims. An import runs operation id, path, NUL bytes, plan
 * shape, units and selection, then the slug rules; a clean-up shares the middle of that sequence
 * and passes no mode. The sets built on the way hold views into the request, so they live no
 * longer than one call, and nothing is kept between calls.
 */
#include "import/request_validation.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "cache/relative_path.hpp"
#include "import/source_rules.hpp"
#include "util/text.hpp"

namespace tlvn::import {

namespace {

ValidationResult refuse(std::string message) { return std::unexpected(ImportError::bad_request(std::move(message))); }

// Upper case is refused, so one digest has a single spelling and ids can be compared as plain
// text. 64 digits are the 32 bytes of a sha256.
bool is_lower_hex_digest(std::string_view s) {
  return s.size() == 64 &&
         std::ranges::all_of(s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// 40 or 64 hex digits, the lengths of a SHA-1 and a SHA-256 commit id, so a branch name such as
// "main" fails. Upper case passes here, unlike in the digest check, but the later comparison of a
// unit's revision with its repository's is exact.
bool is_revision(std::string_view s) {
  auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
  return (s.size() == 40 || s.size() == 64) && std::ranges::all_of(s, hex);
}

// Defined by exclusion: a kind added to the enum falls under the repository rules until it is
// named here.
bool is_hub_kind(ProbeSourceKind kind) { return kind != ProbeSourceKind::RawWeights; }

// The declared totals must follow from the list. Repositories of 300 and 200 bytes need a
// repo_count of 2 and a total_bytes of 500.
bool hub_plan_is_consistent(const ProbeModelFolderResponse& expected) {
  if (expected.repositories.empty() || expected.repo_count != expected.repositories.size()) return false;
  std::uint64_t sum = 0;
  for (const auto& repo : expected.repositories) {
    // The builtin returns true when the sum wraps. Without that test, sizes of 2^64-1 and 2 would
    // add up to 1 and could match a tiny total_bytes. The limit on a single size is applied only
    // further down, so this loop can meet such values.
    if (__builtin_add_overflow(sum, repo.size_bytes, &sum)) return false;
  }
  if (sum != expected.total_bytes) return false;
  // "." stands for the probed folder itself and skips the relative path rule. A repository without
  // unit ids is refused here, so each one that passes owns at least one listed id.
  return std::ranges::all_of(expected.repositories, [](const ProbeRepository& repo) {
    return !util::trim(repo.hf_repo).empty() && is_revision(repo.revision) && repo.size_bytes < kSafeIntegerLimit &&
           !repo.unit_ids.empty() &&
           (repo.source_relative_path == "." ||
            cache::validate_canonical_relative_path(repo.source_relative_path, "repository source path"));
  });
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A NUL in any text that ends up in a path or names a unit: the system's path
// calls stop at it, so the node would act on another folder or repository
// than the one the text names (a consumed move verifies its targets by the
// echoed repository ids alone).
ValidationResult validate_no_nul(const ProbeModelFolderResponse& expected, std::span<const std::string> selected) {
  if (holds_nul(expected.canonical_path)) return refuse(std::string(kNulInPathText));
  for (const auto& repo : expected.repositories) {
    if (holds_nul(repo.source_relative_path)) return refuse(std::string(kNulInPathText));
    if (holds_nul(repo.hf_repo) || holds_nul(repo.revision) || std::ranges::any_of(repo.unit_ids, holds_nul)) {
      return refuse(std::string(kNulInUnitText));
    }
  }
  for (const auto& unit : expected.units) {
    // Null means that the unit has no such field, which is no fault here; whether a unit must
    // belong to a repository is settled in validate_import_request.
    const std::string* hf_repo = unit.hf_repo();
    const std::string* revision = unit.revision();
    const auto* quant = std::get_if<ProbeGgufQuantUnit>(&unit.value);
    if (holds_nul(unit.id()) || holds_nul(unit.label()) || (hf_repo != nullptr && holds_nul(*hf_repo)) ||
        (revision != nullptr && holds_nul(*revision)) || (quant != nullptr && holds_nul(quant->group_key))) {
      return refuse(std::string(kNulInUnitText));
    }
  }
  if (std::ranges::any_of(selected, holds_nul)) return refuse(std::string(kNulInUnitText));
  return {};
}

ValidationResult validate_path_matches(std::string_view path, const ProbeModelFolderResponse& expected,
                                       std::span<const std::string> selected, std::string_view message) {
  // The path's own rules run first, so a malformed path gets their refusal rather than the
  // mismatch message. The last comparison is on the text alone: another spelling of the same
  // folder does not match.
  if (auto rules = validate_user_path(path); !rules) return rules;
  if (auto clean = validate_no_nul(expected, selected); !clean) return clean;
  if (path != expected.canonical_path) return refuse(std::string(message));
  return {};
}

}  // namespace

ValidationResult validate_operation_id(std::string_view operation_id) {
  if (operation_id.size() > kMaxOperationIdBytes || util::trim(operation_id).empty()) {
    return refuse("operationId must contain 1 to 128 characters");
  }
  return {};
}

ValidationResult validate_plan_shape(const ProbeModelFolderResponse& expected) {
  if (!is_hub_kind(expected.kind)) {
    // Raw weights count as one repository although the list stays empty, so repo_count and the
    // list length agree only for the other kinds. The size test on units stands before front(),
    // which must not be called on an empty list.
    const bool ok = expected.repo_count == 1 && expected.repositories.empty() && expected.units.size() == 1 &&
                    expected.units.front().kind() == ProbeImportUnit::Kind::RawWeights &&
                    expected.units.front().size_bytes() == expected.total_bytes;
    if (!ok) return refuse("raw weights require one anonymous expected repository");
    return {};
  }
  if (!hub_plan_is_consistent(expected)) return refuse("expected Hugging Face repository plan is inconsistent");
  return {};
}

ValidationResult validate_import_request(const ProbeModelFolderResponse& expected,
                                         std::span<const std::string> selected_unit_ids,
                                         std::optional<ImportMode> mode) {
  const auto& units = expected.units;
  // Checked before anything is reserved, so the caller's list cannot size the tables below beyond
  // the limit.
  if (units.empty() || units.size() > kMaxImportUnits) {
    return refuse("expected import units must contain 1 to 2048 entries");
  }

  // Each unit's index by id, built once; it is also the set of unit ids.
  std::unordered_map<std::string_view, std::size_t> unit_by_id;
  unit_by_id.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const auto& unit = units[i];
    // The insertion comes last in the condition, so only an id of the right form enters the map.
    // emplace reports false for an id already there, which is how duplicates are found.
    if (!is_lower_hex_digest(unit.id()) || unit.size_bytes() >= kSafeIntegerLimit ||
        !unit_by_id.emplace(unit.id(), i).second) {
      return refuse("expected import unit ids must be unique lowercase sha256 digests");
    }
  }

  std::unordered_set<std::string_view> selected;
  selected.reserve(selected_unit_ids.size());
  for (const auto& id : selected_unit_ids) {
    // With units A and B, a selection of A, C fails on the lookup of C, and A, A fails on the
    // second insertion. An empty selection skips the loop and is caught after it.
    if (!unit_by_id.contains(id) || !selected.insert(id).second) {
      return refuse("selectedUnitIds must be a non-empty unique subset of the preflight units");
    }
  }
  if (selected.empty()) return refuse("selectedUnitIds must be a non-empty unique subset of the preflight units");

  if (mode) {
    // Walks the plan's units, not the selection, so when several selected units lack the mode the
    // refusal is that of the first in plan order, whatever order the caller chose.
    for (const auto& unit : units) {
      if (!selected.contains(unit.id())) continue;
      const auto& availability = unit.modes().of(*mode);
      if (availability.available) continue;
      if (availability.reason) return refuse(*availability.reason);
      return refuse("selected import mode " + std::string(title_of(*mode)) + " is unavailable");
    }
  }

  // An empty mode compares unequal to Move, so a clean-up skips this block. For a repository with
  // units A and B, selecting both or neither passes, and selecting A alone is refused.
  if (mode == ImportMode::Move) {
    for (const auto& repo : expected.repositories) {
      auto is_selected = [&](const std::string& id) { return selected.contains(id); };
      if (std::ranges::any_of(repo.unit_ids, is_selected) && !std::ranges::all_of(repo.unit_ids, is_selected)) {
        return refuse("move requires every import unit of repository " + repo.hf_repo);
      }
    }
  }

  // A raw weights plan has no repository list, so the comparison below would count 0 listed ids
  // against 1 unit and refuse it.
  if (!is_hub_kind(expected.kind)) return {};

  // Every unit listed by exactly one repository, and by its own: the listed
  // ids, taken together, are the unit ids, and as many as the units.
  std::unordered_set<std::string_view> listed;
  listed.reserve(units.size());
  std::size_t listed_count = 0;
  for (const auto& repo : expected.repositories) {
    for (const auto& id : repo.unit_ids) {
      ++listed_count;
      const auto it = unit_by_id.find(id);
      if (it == unit_by_id.end()) return refuse("expected import units do not match their repositories");
      const auto& unit = units[it->second];
      const std::string* hf_repo = unit.hf_repo();
      const std::string* revision = unit.revision();
      if (hf_repo == nullptr || *hf_repo != repo.hf_repo || *revision != repo.revision) {
        return refuse("expected import units do not match their repositories");
      }
      listed.insert(id);
    }
  }
  // Both counts are needed. For units A and B, lists holding A, A give one distinct id and fail
  // the first test; lists holding A, B, A give two distinct ids but a count of 3 and fail the
  // second.
  if (listed.size() != unit_by_id.size() || listed_count != units.size()) {
    return refuse("expected import units do not match their repositories");
  }
  return {};
}

ValidationResult validate_import_payload(const ImportRequest& payload) {
  if (auto r = validate_operation_id(payload.operation_id); !r) return r;
  const auto& expected = payload.expected;
  if (auto r = validate_path_matches(payload.path, expected, payload.selected_unit_ids,
                                     "path must equal the canonical path returned by the preflight");
      !r) {
    return r;
  }
  if (auto r = validate_plan_shape(expected); !r) return r;
  if (auto r = validate_import_request(expected, payload.selected_unit_ids, payload.mode); !r) return r;

  if (is_hub_kind(expected.kind)) {
    // Presence alone decides: a slug that is present but empty is refused as well.
    if (payload.slug || payload.expected_root_sha256) {
      return refuse("Hugging Face imports require their probed repository plan and no slug");
    }
    return {};
  }
  if (!payload.slug) return refuse("slug is required for raw weights");
  if (holds_nul(*payload.slug)) return refuse(std::string(kNulInUnitText));
  // The slug must come out of normalisation unchanged. A differing one is refused instead of being
  // rewritten, so the caller knows the exact name in use.
  if (payload.slug->size() > 64 || normalize_model_slug(*payload.slug) != *payload.slug) {
    return refuse("slug must already be normalized by the private model rule");
  }
  if (payload.expected_root_sha256 && !is_lower_hex_digest(*payload.expected_root_sha256)) {
    return refuse("expectedRootSha256 must be a lowercase sha256 digest");
  }
  return {};
}

ValidationResult validate_cleanup_payload(const CleanupRequest& payload) {
  const auto& expected = payload.expected;
  if (auto r = validate_path_matches(payload.path, expected, payload.selected_unit_ids,
                                     "path must equal the canonical path returned by the cleanup probe");
      !r) {
    return r;
  }
  // Tested before the plan's shape, so a referenced source gets the read-only answer even when its
  // plan is inconsistent too.
  if (expected.source_ownership == SourceOwnership::Referenced) {
    return refuse("referenced cache sources are read-only");
  }
  if (auto r = validate_plan_shape(expected); !r) return r;
  // Without a mode, neither the availability of a mode nor the whole-repository rule of a move
  // applies, so part of a repository may be selected here.
  return validate_import_request(expected, payload.selected_unit_ids, std::nullopt);
}

ValidationResult validate_cancel_payload(const CancelImportRequest& payload) {
  return validate_operation_id(payload.operation_id);
}

}  // namespace tlvn::import
