// Claims on free space: the registry's sums per filesystem, the floor, the
// nearest existing ancestor, consumption and release, on a tmpfs of known size.
#include "core/disk_reservation.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/private_tmpfs.hpp"
#include "support/test_support.hpp"

namespace tlvn {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kMiB = 1ull << 20;

// Collects failed expectations inside the tmpfs child, which cannot report
// through GoogleTest.
struct ChildChecks {
  std::ostringstream failures;
  // A failed expectation only adds a line to the text, so later checks still run; code that
  // depends on an earlier one has to test for it itself.
  void expect(bool ok, const std::string& what) {
    if (!ok) failures << what << "\n";
  }
  std::string result() const { return failures.str().empty() ? "ok" : failures.str(); }
};

TEST(DiskReservations, ClaimsAreSummedPerFilesystemAgainstTheFreeSpaceAndTheFloor) {
  testing::TempDir dir;
  const fs::path mount = dir / "fs";
  const auto out = testing::run_with_private_tmpfs(mount, 512 * kMiB, [&] {
    ChildChecks c;
    DiskReservationRegistry reservations;
    const fs::path target = mount / "not/yet/there";
    const auto key = resolve_reservation_path(target);
    c.expect(key && key->path == mount, "a missing path is accounted on its nearest existing ancestor");
    // Taken while the tmpfs is still empty and nothing is claimed. The limits below are all
    // derived from this one figure, so nothing may be written to the mount before the filler.
    const std::uint64_t available = *statvfs_available_bytes(target);
    const std::uint64_t device = key->device;

    // With 512 MiB available and the 100 MiB floor, 412 MiB is the largest claim that fits; this
    // asks for one byte more.
    auto too_much = reserve_disk_space(reservations, target, available - 100 * kMiB + 1);
    c.expect(!too_much && too_much.error().kind() == DiskReservationError::Kind::NotEnoughSpace, "one byte too many");
    if (!too_much)
      c.expect(too_much.error().message() == "not enough usable disk space on " + mount.string() +
                                                 ": the transfer needs " + std::to_string(available - 100 * kMiB + 1) +
                                                 " bytes and Tolvane must leave 100 MiB free",
               "the text names the ancestor and the requested count: " + too_much.error().message());
    {
      // The inner block ends this claim's life, so its destructor has given the bytes back before
      // the lookup that follows.
      auto all = reserve_disk_space(reservations, target, available - 100 * kMiB);
      c.expect(all.has_value(), "everything above the floor can be claimed");
    }
    c.expect(disk_reservation_lookup(reservations, device) == 0, "a dropped claim no longer counts");

    // Held in an optional so that reset() can drop the claim at a chosen point further down, while
    // the registry is still being checked.
    std::optional<DiskReservation> first;
    if (auto taken = reserve_disk_space(reservations, target, 200 * kMiB)) first.emplace(std::move(*taken));
    c.expect(first.has_value() && disk_reservation_lookup(reservations, device) == 200 * kMiB,
             "the first claim is summed");
    // 200 MiB already claimed, the 100 MiB floor and this request add up to available + 1 byte.
    // The first claim was made through the missing path and this one through the mount itself, so
    // they must meet in the same sum.
    auto second = reserve_disk_space(reservations, mount, available - 300 * kMiB + 1);
    c.expect(!second, "the second sees the first's bytes");
    auto floor_only = reserve_disk_space(reservations, mount, 0);
    c.expect(floor_only.has_value(), "a zero request is a plain floor check");
    std::optional<DiskReservation> third;
    if (auto taken = reserve_disk_space(reservations, mount, 100 * kMiB)) third.emplace(std::move(*taken));
    c.expect(third.has_value() && disk_reservation_lookup(reservations, device) == 300 * kMiB, "two claims are summed");
    if (!first || !third) return c.result();

    // The claim holds 200 MiB and 250 MiB are consumed: the sum falls from 300 to 100 MiB, not to
    // 50, so the third claim's share stays whole.
    first->consume(250 * kMiB);
    c.expect(first->bytes() == 0 && disk_reservation_lookup(reservations, device) == 100 * kMiB,
             "consuming beyond a claim lowers the sum by what that claim held");
    first.reset();
    c.expect(disk_reservation_lookup(reservations, device) == 100 * kMiB, "dropping a consumed claim changes nothing");

    c.expect(third->check().has_value(), "the recheck passes while the space covers the claims");
    // Fill the disk until less than the outstanding claim plus the floor is free.
    {
      std::ofstream filler(mount / "filler", std::ios::binary);
      const std::string chunk(kMiB, 'x');
      // Leaves about 150 MiB free: more than the floor alone, but less than the 200 MiB that the
      // floor and the third claim need together. The block closes the stream, which flushes it,
      // before the recheck.
      for (std::uint64_t i = 0; i < available / kMiB - 150; ++i) filler.write(chunk.data(), chunk.size());
    }
    const auto exhausted = third->check();
    c.expect(!exhausted && exhausted.error().message() ==
                               "disk reserve exhausted on " + mount.string() + ": Tolvane must leave 100 MiB free",
             "the recheck fails once the claims and the floor are not covered");
    auto zero = reserve_disk_space(reservations, mount, 0);
    c.expect(!zero, "a zero request fails when less than the floor plus the claims is free");
    third.reset();
    // The zero claim in floor_only is still alive here and must add nothing to the sum.
    c.expect(disk_reservation_lookup(reservations, device) == 0, "the sum's entry is gone with the last claim");
    return c.result();
  });
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "ok");
}

TEST(DiskReservations, APathWithoutAnyExistingAncestorHasNoFilesystem) {
  DiskReservationRegistry reservations;
  // The path is relative and its first component does not exist; the current directory is not
  // taken as its ancestor.
  const auto missing = reserve_disk_space(reservations, "no-such-folder-tlvn/x", 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "cannot resolve filesystem for no-such-folder-tlvn/x");
  EXPECT_FALSE(statvfs_available_bytes("no-such-folder-tlvn/x"));
  // The explicit length of 8 keeps the NUL inside the string. Cut at the NUL it would read /tmp/a,
  // and a lookup could then succeed through /tmp.
  EXPECT_FALSE(statvfs_available_bytes(std::string("/tmp/a\0b", 8)));
}

}  // namespace
}  // namespace tlvn
