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
// A record is a few hundred bytes; anything much longer is none of the node's.
constexpr std::size_t kMaxOwnershipRecordBytes = 64 * 1024;

std::uint64_t unix_now_secs() {
  const auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

std::string marker_name(std::string_view name) { return std::string(name) + std::string(kOwnershipMarkerSuffix); }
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

std::optional<OwnershipMarker> read_ownership_marker_at(const util::DirFd& hub, std::string_view name) {
  const auto text = read_node_marker_text(hub, marker_name(name), kMaxOwnershipRecordBytes);
  if (!text) return std::nullopt;
  const auto record = nlohmann::json::parse(*text, nullptr, false);
  if (record.is_discarded() || !record.is_object()) return std::nullopt;
  const auto repo = record.find("repo");
  if (repo == record.end() || !repo->is_string()) return std::nullopt;
  OwnershipMarker out{repo->get<std::string>(), std::nullopt};
  const auto dev = record.find("repo_dev");
  const auto ino = record.find("repo_ino");
  if (dev != record.end() || ino != record.end()) {
    // A binding half there, or of another type, binds to no folder at all.
    if (dev == record.end() || ino == record.end() || !dev->is_number_unsigned() || !ino->is_number_unsigned())
      out.bound = FolderIdentity{~std::uint64_t{0}, ~std::uint64_t{0}};
    else
      out.bound = FolderIdentity{dev->get<std::uint64_t>(), ino->get<std::uint64_t>()};
  }
  return out;
}

bool has_cache_lock_marker(const fs::path& dir) { return inspect_repository(dir).owned; }

bool has_cache_lock_marker_at(const util::DirFd& parent, std::string_view name) {
  return inspect_repository(parent, name).owned;
}

std::expected<void, util::IoError> write_ownership_marker_at(const util::DirFd& parent, std::string_view name,
                                                             std::string_view record,
                                                             std::optional<FolderIdentity> folder) {
  if (!folder) return util::write_file_atomic_at(parent, marker_name(name), record);
  // The binding is appended to the record as built, every key before it kept
  // in its place.
  auto bound = nlohmann::ordered_json::parse(record, nullptr, false);
  if (bound.is_discarded() || !bound.is_object())
    return std::unexpected(util::IoError(std::make_error_code(std::errc::invalid_argument)));
  bound["repo_dev"] = folder->dev;
  bound["repo_ino"] = folder->ino;
  return util::write_file_atomic_at(parent, marker_name(name),
                                    bound.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void remove_ownership_marker_at(const util::DirFd& parent, std::string_view name) {
  (void)parent.unlink_file(marker_name(name));
}

}  // namespace tlvn::cache
