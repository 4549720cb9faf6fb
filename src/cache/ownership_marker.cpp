#include "cache/ownership_marker.hpp"

#include "util/confined_dir.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <system_error>

#include "cache/cache_names.hpp"

namespace tlvn::cache {

namespace fs = std::filesystem;

namespace {
std::uint64_t unix_now_secs() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}
}  // namespace

std::string build_cache_lock_record(std::string_view repo_id, std::optional<std::string> revision,
                                    std::string_view node_id, std::string_view source) {
  nlohmann::ordered_json record;
  record["repo"] = repo_id;
  record["revision"] = revision ? nlohmann::ordered_json(std::move(*revision)) : nlohmann::ordered_json(nullptr);
  record["node_id"] = node_id;
  record["staged_at"] = unix_now_secs();
  record["source"] = source;
  record["by"] = "tolvane-worker";
  // Ids and node names come from outside; a byte that is not UTF-8 is written
  // replaced rather than making the record fail.
  return record.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

bool has_cache_lock_marker(const fs::path& dir) {
  const fs::path marker = ownership_marker_path(dir);
  auto parent = util::DirFd::open_trusted(marker.parent_path());
  return parent && util::is_regular_file_owned_by(*parent, marker.filename().string(), ::geteuid());
}

bool has_cache_lock_marker_at(const util::DirFd& parent, std::string_view name) {
  return util::is_regular_file_owned_by(parent, std::string(name) + std::string(kOwnershipMarkerSuffix), ::geteuid());
}

std::expected<void, util::IoError> write_ownership_marker_at(const util::DirFd& parent, std::string_view name,
                                                             std::string_view record) {
  return util::write_file_atomic_at(parent, std::string(name) + std::string(kOwnershipMarkerSuffix), record);
}

void remove_ownership_marker_at(const util::DirFd& parent, std::string_view name) {
  (void)parent.unlink_file(std::string(name) + std::string(kOwnershipMarkerSuffix));
}

void remove_ownership_marker(const fs::path& dir) {
  // unlink, not remove(): an empty directory of that name is not a marker;
  // the hub is reached without following a link.
  (void)util::unlink_entry_confined(ownership_marker_path(dir));
}

}  // namespace tlvn::cache
