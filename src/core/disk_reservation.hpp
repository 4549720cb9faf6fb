#pragma once
// Claims on the free space of a filesystem. Every long writer (model staging,
// model import, seeding into a mounted origin) claims the bytes it is about to
// write before it starts, so two writers never count on the same free space,
// and every filesystem keeps 100 MiB free on top of all claims. A claim lives
// in a registry that sums the outstanding bytes per filesystem (its device
// number); it shrinks as data lands and is released when dropped. The worker
// keeps one registry per process, in its command state, and hands it to every
// writer: claims count against each other only within one registry.
//
//   auto& reservations = ctx->state->part<DiskReservationRegistry>();
//   auto claim = reserve_disk_space(reservations, staging_dir, total_bytes);
//   if (!claim) return claim.error().message();
//   ... write a chunk ...; claim->consume(n);
//   if (auto ok = claim->check(); !ok) return ok.error().message();
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tlvn {

// What every check leaves free on top of the outstanding claims.
inline constexpr std::uint64_t kDiskReserveFloorBytes = 100ull << 20;

// f_bavail times f_frsize (f_bsize when f_frsize is 0), saturating at 2^64-1,
// of the filesystem holding the nearest existing ancestor of `path` (a folder
// about to be created counts on the space of the one it goes into). Nothing
// when the path holds a NUL byte, no ancestor exists or statvfs fails.
[[nodiscard]] std::optional<std::uint64_t> statvfs_available_bytes(const std::filesystem::path& path);

// The nearest existing ancestor of a path (the path itself when it exists)
// and the device number of its filesystem (links followed): the key of the
// registry. Nothing when no ancestor exists or stat fails.
struct ReservationKey {
  std::filesystem::path path;
  std::uint64_t device = 0;
};
[[nodiscard]] std::optional<ReservationKey> resolve_reservation_path(const std::filesystem::path& path);

class DiskReservation;
class DiskReservationError;

// The sums of outstanding claims. A copy is a handle on the same sums: a
// writer keeps one for as long as it claims, and a claim keeps its sums alive
// until it is released, even past the owner of the registry.
class DiskReservationRegistry {
 public:
  DiskReservationRegistry();
  // A moved handle is a copy, so no handle is ever left without sums.
  DiskReservationRegistry(const DiskReservationRegistry&) = default;
  DiskReservationRegistry& operator=(const DiskReservationRegistry&) = default;

 private:
  friend class DiskReservation;
  friend std::uint64_t disk_reservation_lookup(const DiskReservationRegistry&, std::uint64_t);
  friend std::expected<DiskReservation, DiskReservationError> reserve_disk_space(const DiskReservationRegistry&,
                                                                                 const std::filesystem::path&,
                                                                                 std::uint64_t);
  struct Sums;
  std::shared_ptr<Sums> sums_;
};

// The bytes currently claimed on the filesystem `device`; 0 without a claim.
[[nodiscard]] std::uint64_t disk_reservation_lookup(const DiskReservationRegistry& registry, std::uint64_t device);

class DiskReservationError {
 public:
  enum class Kind : std::uint8_t {
    UnresolvedFilesystem,
    FreeSpaceUnreadable,
    // The registry's lock cannot fail in this build; the kind keeps the text
    // callers may match.
    RegistryUnavailable,
    ReserveExhausted,
    NotEnoughSpace,
  };
  DiskReservationError(Kind kind, std::filesystem::path path, std::uint64_t bytes = 0)
      : kind_(kind), path_(std::move(path)), bytes_(bytes) {}
  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // The display text, which callers pass on unchanged.
  [[nodiscard]] std::string message() const;

 private:
  Kind kind_;
  std::filesystem::path path_;
  std::uint64_t bytes_;
};

[[nodiscard]] inline std::string disk_reservation_error_message(const DiskReservationError& e) { return e.message(); }

// One claim, owned by the writer that took it; released when destroyed.
class DiskReservation {
 public:
  DiskReservation(DiskReservation&&) noexcept = default;
  DiskReservation& operator=(DiskReservation&& other) noexcept;
  DiskReservation(const DiskReservation&) = delete;
  DiskReservation& operator=(const DiskReservation&) = delete;
  ~DiskReservation();

  // The nearest existing ancestor of the path named when the claim was taken.
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::uint64_t device() const { return device_; }
  // The bytes still claimed.
  [[nodiscard]] std::uint64_t bytes() const { return bytes_ ? bytes_->load() : 0; }

  // `n` bytes have landed: the claim and the filesystem's sum shrink by at
  // most what this claim still held, so other writers' claims stay counted.
  void consume(std::uint64_t n);
  // The recheck before a further chunk: fails with ReserveExhausted when the
  // free space no longer covers every outstanding claim plus the floor.
  [[nodiscard]] std::expected<void, DiskReservationError> check() const;

 private:
  friend std::expected<DiskReservation, DiskReservationError> reserve_disk_space(const DiskReservationRegistry&,
                                                                                 const std::filesystem::path&,
                                                                                 std::uint64_t);
  DiskReservation(DiskReservationRegistry registry, std::filesystem::path path, std::uint64_t device,
                  std::uint64_t bytes)
      : registry_(std::move(registry)),
        path_(std::move(path)),
        device_(device),
        bytes_(std::make_unique<std::atomic<std::uint64_t>>(bytes)) {}
  void release();

  DiskReservationRegistry registry_;
  std::filesystem::path path_;
  std::uint64_t device_ = 0;
  std::unique_ptr<std::atomic<std::uint64_t>> bytes_;  // null once moved from
};

// Claims `bytes` on the filesystem of `path` in `registry` when its available
// bytes cover the registry's outstanding claims, the floor and the request (a
// request of 0 is a plain floor check).
[[nodiscard]] std::expected<DiskReservation, DiskReservationError> reserve_disk_space(
    const DiskReservationRegistry& registry, const std::filesystem::path& path, std::uint64_t bytes);

}  // namespace tlvn
