#pragma once
// What a node has seen of the entries of the shared origins' hubs it sweeps
// (origin_sweep.hpp): per hub and entry name, the entry's stamp (its
// identity, its times, those of its staging marker) and since when the node
// has seen that very stamp. An entry is its writer's leftover once seen
// unchanged for the age limit; a new or changed stamp starts the count again.
//
// The book may be kept in a state file of the node, so that a node that
// restarts every few minutes still counts from the first time it saw an
// entry, hours ago. Time is counted on the node's monotonic clock, which runs
// on across a process restart; a sighting made before the machine booted
// again is counted on the node's wall clock from the time it was made (never
// backwards: a wall clock that went back starts the count afresh).
//
// The file ("origin-sightings", beside the node manifest, 0600) is text:
//   tlvn-origin-sightings 1
//   boot BOOT_ID
//   HUB_HEX NAME_HEX STAMP_HEX SINCE_STEADY_MS SINCE_UNIX_MS     (one a sighting)
// Names on an origin are bytes, hence the hex. It is replaced atomically;
// a missing, unreadable or corrupt file is an empty book (a line that does not
// parse is dropped), and it holds at most kMaxKeptSightings sightings. It is
// opened without following a link and without blocking, and read only when
// a regular file of at most kMaxSightingsFileBytes: anything else at its name
// (a link, a FIFO, a device, a larger file) gives an empty book with a
// warning; what is not a regular file is moved aside first, to
// "origin-sightings.set-aside.<unix ms>" beside it (the warning names it), so
// that the next save puts a book in its place.
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "core/clock.hpp"
#include "util/io_error.hpp"

namespace tlvn::cache {

inline constexpr std::string_view kOriginSightingsFileName = "origin-sightings";
// Bounds of the kept book: a sighting the node no longer has room for is
// counted afresh when next seen.
inline constexpr std::size_t kMaxKeptSightings = 4096;
inline constexpr std::size_t kMaxSightingsFileBytes = 4 * 1024 * 1024;

class OriginSightings {
 public:
  // The book of this process, which every sweep of the node shares.
  [[nodiscard]] static std::shared_ptr<OriginSightings> process();

  // True when `entry` of `hub` showed `stamp` at every look since a look at
  // least `age` before `now`; a new or changed stamp starts the count again.
  [[nodiscard]] bool unchanged_for(const std::string& hub, const std::string& entry, const std::string& stamp,
                                   std::chrono::steady_clock::time_point now, std::chrono::milliseconds age);
  // Forgets what was seen of the entries of `hub` that are not in `present`.
  void keep_only(const std::string& hub, const std::set<std::string>& present);
  void forget(const std::string& hub, const std::string& entry);

  // Keeps the book in `file` from now on: what the file holds joins the book
  // (a sighting of this process's own wins), its times taken over on `clock`
  // (the clock the sweeps judge by) as made on the boot `boot_id`. Nothing
  // is written until save().
  void keep_in(std::filesystem::path file, ClockPtr clock, std::string boot_id);
  // Writes the book to its file when it changed since the last write; nothing
  // without a file.
  [[nodiscard]] std::expected<void, util::IoError> save();

  // How many sightings the book holds.
  [[nodiscard]] std::size_t size() const;

 private:
  struct Sighting {
    std::string stamp;
    std::chrono::steady_clock::time_point since;
  };
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Sighting> seen_;
  std::optional<std::filesystem::path> file_;
  ClockPtr clock_;
  std::string boot_id_;
  bool changed_ = false;
};
using OriginSightingsPtr = std::shared_ptr<OriginSightings>;

// The id of the running boot of the machine (the kernel's boot_id); empty
// when it cannot be read.
[[nodiscard]] std::string current_boot_id();

// "origin-sightings" beside the node manifest.
[[nodiscard]] std::filesystem::path origin_sightings_path(const std::filesystem::path& manifest_path);

}  // namespace tlvn::cache
