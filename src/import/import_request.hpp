#pragma once
// What the controller asks of the import, as typed requests, and the typed
// results of the clean-up and the cancel, read from the command payloads and
// written back as replies by import/import_payloads.hpp.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "import/probe_reply.hpp"

namespace tlvn::import {

struct ProbeRequest {
  std::string path;
  bool operator==(const ProbeRequest&) const = default;
};

struct ImportRequest {
  std::string operation_id;  // used exactly as sent
  std::string path;
  ImportMode mode = ImportMode::Copy;
  std::optional<std::string> slug;                  // absent and null alike: not given
  std::optional<std::string> expected_root_sha256;  // absent and null alike: not given
  ProbeModelFolderResponse expected;
  std::vector<std::string> selected_unit_ids;
  bool operator==(const ImportRequest&) const = default;
};

struct CleanupRequest {
  std::string path;
  ProbeModelFolderResponse expected;
  std::vector<std::string> selected_unit_ids;
  bool operator==(const CleanupRequest&) const = default;
};

struct CancelImportRequest {
  std::string operation_id;
  bool operator==(const CancelImportRequest&) const = default;
};

struct CleanedUnits {
  std::vector<std::string> deleted_unit_ids;
  std::vector<std::string> already_absent_unit_ids;
};

struct CancelImportResult {
  std::string operation_id;
  bool stopped = false;  // an operation with this id was running and has been stopped
};

// What a move that published copies left of its source when the source's
// removal stopped partway: the published repository stands; the source
// folder still holds `files` regular files of `bytes` bytes.
struct SourceLeft {
  std::string path;    // the source folder
  std::string reason;  // "remove source after move: " and why it stopped
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool operator==(const SourceLeft&) const = default;
};

// What an import did, repository by repository.
struct ImportedRepository {
  std::string hf_repo;
  std::string revision;
  std::uint64_t size_bytes = 0;
  bool already_present = false;  // the destination held it; nothing was written
  // A link or a move of a source others can change, published as copies
  // the node made.
  bool copied = false;
  // A move published as copies whose source could not be wholly removed.
  std::optional<SourceLeft> source_left;
  bool operator==(const ImportedRepository&) const = default;
};
struct FailedRepository {
  std::string hf_repo;
  std::string reason;
  bool operator==(const FailedRepository&) const = default;
};
enum class ImportStatus : std::uint8_t { Completed, Partial, Failed };

struct ImportOutcome {
  std::string operation_id;
  ImportStatus status = ImportStatus::Completed;
  std::vector<ImportedRepository> imported;  // in processing order
  std::vector<FailedRepository> failed;      // in processing order
  std::string summary;
  bool operator==(const ImportOutcome&) const = default;
};

}  // namespace tlvn::import
