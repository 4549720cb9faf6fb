/*
 * Admits writers to a filesystem by weighing its free space against the bytes already claimed
 * there. A path is resolved to its nearest existing ancestor, whose device number selects one
 * entry in the shared sums. Taking a claim raises that entry; consuming or releasing it lowers the
 * entry by exactly what the claim's own atomic counter gave up, so the two stay in step. The later
 * recheck reads the free space and the sum again.
 */
#include "core/disk_reservation.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <limits>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "util/text.hpp"

namespace tlvn {

namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// The test subtracts from the maximum so that it cannot wrap itself; a wrapped sum would be small
// and let an oversized request through.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

std::optional<fs::path> nearest_existing_ancestor(const fs::path& path) {
  // c_str() would end at the NUL, and the system calls would look at a shorter path than the one
  // named.
  if (path.native().find('\0') != std::string::npos) return std::nullopt;
  fs::path probe = path.empty() ? fs::path(".") : path;
  std::error_code ec;
  // With only /data present, /data/new/x climbs through /data/new to /data. An error from exists()
  // counts as missing, and the climb stops at the root, which has no relative part.
  while (!fs::exists(probe, ec)) {
    if (!probe.has_relative_path() || probe.parent_path() == probe) return std::nullopt;
    probe = probe.parent_path();
    if (probe.empty()) return std::nullopt;
  }
  return probe;
}

std::optional<std::uint64_t> available_at(const fs::path& existing) {
  struct statvfs st {};
  if (::statvfs(existing.c_str(), &st) != 0) return std::nullopt;
  const std::uint64_t unit = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  const std::uint64_t blocks = st.f_bavail;
  // Dividing first detects a product that would not fit in 64 bits before it is computed.
  if (unit != 0 && blocks > kU64Max / unit) return kU64Max;
  return blocks * unit;
}

std::string path_text(const fs::path& p) { return util::lossy_utf8(p.native()); }

}  // namespace

// Sum of outstanding claims per filesystem; an entry that reaches 0 is erased.
struct DiskReservationRegistry::Sums {
  std::mutex mutex;
  std::unordered_map<std::uint64_t, std::uint64_t> claimed;  // under mutex

  // Takes the mutex itself, so a caller must not already hold it. A device without an entry is
  // ignored.
  void lower(std::uint64_t device, std::uint64_t amount) {
    std::lock_guard lock(mutex);
    auto it = claimed.find(device);
    if (it == claimed.end()) return;
    // Handles an amount equal to or above the sum here, which also keeps the unsigned subtraction
    // below from wrapping.
    if (it->second <= amount) {
      claimed.erase(it);
    } else {
      it->second -= amount;
    }
  }
};

DiskReservationRegistry::DiskReservationRegistry() : sums_(std::make_shared<Sums>()) {}

std::optional<std::uint64_t> statvfs_available_bytes(const fs::path& path) {
  const auto existing = nearest_existing_ancestor(path);
  if (!existing) return std::nullopt;
  return available_at(*existing);
}

std::optional<ReservationKey> resolve_reservation_path(const fs::path& path) {
  auto existing = nearest_existing_ancestor(path);
  if (!existing) return std::nullopt;
  struct stat st {};
  if (::stat(existing->c_str(), &st) != 0) return std::nullopt;
  return ReservationKey{std::move(*existing), static_cast<std::uint64_t>(st.st_dev)};
}

// The result is a snapshot: the lock is gone on return, and other writers may change the sum at
// once.
std::uint64_t disk_reservation_lookup(const DiskReservationRegistry& registry, std::uint64_t device) {
  auto& reg = *registry.sums_;
  std::lock_guard lock(reg.mutex);
  const auto it = reg.claimed.find(device);
  return it == reg.claimed.end() ? 0 : it->second;
}

std::string DiskReservationError::message() const {
  switch (kind_) {
    case Kind::UnresolvedFilesystem:
      return "cannot resolve filesystem for " + path_text(path_);
    case Kind::FreeSpaceUnreadable:
      return "cannot read free space for " + path_text(path_);
    case Kind::RegistryUnavailable:
      return "disk reservation registry is unavailable";
    case Kind::ReserveExhausted:
      return fmt::format("disk reserve exhausted on {}: Tolvane must leave 100 MiB free", path_text(path_));
    case Kind::NotEnoughSpace:
      return fmt::format(
          "not enough usable disk space on {}: the transfer needs {} bytes and Tolvane must leave 100 MiB free",
          path_text(path_), bytes_);
  }
  return {};
}

std::expected<DiskReservation, DiskReservationError> reserve_disk_space(const DiskReservationRegistry& registry,
                                                                        const fs::path& path, std::uint64_t bytes) {
  auto key = resolve_reservation_path(path);
  if (!key) return std::unexpected(DiskReservationError(DiskReservationError::Kind::UnresolvedFilesystem, path));
  const auto available = available_at(key->path);
  if (!available)
    return std::unexpected(DiskReservationError(DiskReservationError::Kind::FreeSpaceUnreadable, key->path));
  auto& reg = *registry.sums_;
  // Held from reading the sum until it is raised, so two writers cannot both be admitted against
  // the same old sum.
  std::lock_guard lock(reg.mutex);
  const auto it = reg.claimed.find(key->device);
  const std::uint64_t claimed = it == reg.claimed.end() ? 0 : it->second;
  // With 1024 MiB available and 500 MiB claimed, the 100 MiB floor leaves 424 MiB: a request for
  // exactly that passes, one byte more fails.
  if (*available < saturating_add(saturating_add(claimed, kDiskReserveFloorBytes), bytes))
    return std::unexpected(DiskReservationError(DiskReservationError::Kind::NotEnoughSpace, key->path, bytes));
  // A claim of 0 bytes leaves no entry behind.
  if (bytes != 0) reg.claimed[key->device] = saturating_add(claimed, bytes);
  return DiskReservation(registry, std::move(key->path), key->device, bytes);
}

DiskReservation& DiskReservation::operator=(DiskReservation&& other) noexcept {
  if (this != &other) {
    // Must come before the members are overwritten, since the old claim is returned through the
    // old registry and device.
    release();
    registry_ = other.registry_;
    path_ = std::move(other.path_);
    device_ = other.device_;
    // Leaves the source's pointer null, so its destructor releases nothing and the claim is not
    // returned twice.
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

DiskReservation::~DiskReservation() { release(); }

void DiskReservation::release() {
  if (!bytes_) return;
  // Taking the whole remainder in one atomic step means bytes that consume() has already
  // subtracted are not returned again.
  const std::uint64_t held = bytes_->exchange(0);
  if (held != 0) registry_.sums_->lower(device_, held);
}

void DiskReservation::consume(std::uint64_t n) {
  if (!bytes_ || n == 0) return;
  std::uint64_t before = bytes_->load();
  // A failed exchange reloads the current value and tries again. With 30 bytes left, consuming 50
  // stores 0 and keeps 30 in `before`, so the sum drops by 30 only.
  while (before != 0 && !bytes_->compare_exchange_weak(before, before > n ? before - n : 0)) {
  }
  if (before != 0) registry_.sums_->lower(device_, std::min(n, before));
}

std::expected<void, DiskReservationError> DiskReservation::check() const {
  const auto available = available_at(path_);
  if (!available) return std::unexpected(DiskReservationError(DiskReservationError::Kind::FreeSpaceUnreadable, path_));
  // This claim's remaining bytes are already in the sum, so they are not added again; free space
  // equal to the total still passes.
  if (*available < saturating_add(disk_reservation_lookup(registry_, device_), kDiskReserveFloorBytes))
    return std::unexpected(DiskReservationError(DiskReservationError::Kind::ReserveExhausted, path_));
  return {};
}

}  // namespace tlvn
