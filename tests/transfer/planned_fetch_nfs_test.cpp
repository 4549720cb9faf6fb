// The planned fetch's NFS origin attempt against the real server: hub-layout
// repositories written into the export and fetched into a staging folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "../nfs/nfs_fixture.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "nfs/nfs_stripe.hpp"
#include "transfer/fetch/planned_fetch.hpp"
#include "util/digest.hpp"

namespace tlvn::transfer {
namespace {

namespace fs = std::filesystem;
using tlvn::testing::HubFixture;
using tlvn::testing::kRevisionA;
using tlvn::testing::read_text;
using tlvn::testing::write_file;
using Outcome = std::expected<FetchedFile, PeerFetchError>;

// A pattern that differs at every offset modulo 251, so a misplaced piece shows.
std::string pattern(std::size_t size, char salt = 0) {
  std::string out(size, '\0');
  // The salt shifts the whole cycle and the sum wraps at 256 through the cast. Since 251 is prime,
  // power-of-two block boundaries do not line up with the cycle: offset 256 holds 5 and offset
  // 1048576 holds 149, where offset 0 holds 0.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i % 251) + static_cast<unsigned char>(salt));
  return out;
}

// Pairs an export folder with a staging folder of the same name and plans files whose one source
// is the origin, so a failed origin attempt has nothing to fall back on and its error reaches the
// test.
class PlannedFetchNfsTest : public tlvn::testing::NfsServerTest {
 protected:
  struct Case {
    fs::path export_dir;
    // Held by pointer, so copies of a Case share one context, and a change made through the Case
    // before the fetch is what the fetch sees.
    std::shared_ptr<PlannedFetchContext> ctx = std::make_shared<PlannedFetchContext>();
    fs::path destination(const std::string& rel) const { return ctx->staging_dir / rel; }
  };
  // The name picks both folders, so two cases must not share one. The parameterised suites put
  // "partial-" or "fault-" before their case names for that reason.
  Case origin_case(const std::string& name) {
    Case c;
    c.export_dir = case_dir(name);
    // This sets the path without creating the folder. A test that needs bytes there beforehand
    // writes them itself.
    c.ctx->staging_dir = scratch_.path() / name;
    c.ctx->repo_id = "org/model";
    c.ctx->revision = std::string(kRevisionA);
    c.ctx->nfs_origin = origin_at(name);
    return c;
  }
  // The digest is taken from the expected bytes of the finished file, which need not be the
  // origin's bytes. A continued file that starts with marked local bytes passes verification only
  // because the plan is made this way.
  static staging::ModelSourcePlanFile plan(const std::string& rel, std::uint64_t size, std::string_view expected) {
    staging::ModelSourcePlanFile f;
    f.rel_path = rel;
    f.size_bytes = size;
    f.integrity.digest = util::sha256_hex(expected);
    f.sources = {staging::OriginSource{}};
    return f;
  }
  Outcome fetch(const Case& c, staging::ModelSourcePlanFile f) {
    std::shared_ptr<const PlannedFetchContext> shared = c.ctx;
    return run(fetch_planned_file(shared, std::move(f)));
  }

  tlvn::testing::TempDir scratch_;
};

TEST_F(PlannedFetchNfsTest, FreshFileIsCopiedFromTheOrigin) {
  auto c = origin_case("fresh");
  const std::string content = pattern(300000);
  // The planned file sits in a subfolder next to an unplanned config.json, so the relative path
  // has to be resolved inside the snapshot and recreated under staging.
  HubFixture(c.export_dir).add_repo("org/model", kRevisionA, {{"q4/w.bin", content}, {"config.json", "{}"}});
  auto got = fetch(c, plan("q4/w.bin", content.size(), content));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->kind, SourceKind::Origin);
  EXPECT_EQ(read_text(c.destination("q4/w.bin")), content);
}

// What the staging folder already holds, and which reader the rest takes.
struct PartialCase {
  std::string name;
  std::uint64_t size;
  std::optional<std::string> partial;  // bytes at the destination before the fetch
  std::string expected;                // the file after the fetch
  // How many striped reads the fetch must start: 1 when the remainder is large enough, 0 when it
  // is read plainly or there is nothing to read.
  int striped_reads;
};

// gtest picks this overload up for its reports. Its fallback for a type it cannot print is a dump
// of the object's raw bytes.
void PrintTo(const PartialCase& c, std::ostream* os) { *os << c.name; }

class PlannedFetchNfsPartials : public PlannedFetchNfsTest, public ::testing::WithParamInterface<PartialCase> {};

TEST_P(PlannedFetchNfsPartials, PartialFileRules) {
  const auto& p = GetParam();
  // A folder of its own per case: the server keeps what it has read of a
  // folder, so cases sharing one (in one test process) would see stale sizes.
  auto c = origin_case("partial-" + p.name);
  // The origin holds the plain pattern in each case, so any other byte in the result must have
  // come from the local partial file.
  const std::string origin = pattern(p.size);
  HubFixture(c.export_dir).add_repo("org/model", kRevisionA, {{"w.bin", origin}});
  if (p.partial) write_file(c.destination("w.bin"), *p.partial);
  // The counter runs on across fetches, so the test compares the difference and not the value
  // itself.
  const auto before = nfs::striped_reads_started();
  auto got = fetch(c, plan("w.bin", p.size, p.expected));
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(nfs::striped_reads_started() - before, static_cast<std::uint64_t>(p.striped_reads));
  // This matters most for the empty file: there are no bytes to copy, yet a regular file must be
  // there afterwards.
  ASSERT_TRUE(fs::is_regular_file(c.destination("w.bin")));
  // The comparison is wrapped in EXPECT_TRUE so that a mismatch does not print megabytes of binary
  // content.
  EXPECT_TRUE(read_text(c.destination("w.bin")) == p.expected);
}

// The threshold applies to what is left to read, not to the file size. A file of kStriped + 2
// bytes with 2 local bytes leaves exactly kStriped and is striped; with 3 local bytes it leaves
// kStriped - 1 and is read plainly.
constexpr std::uint64_t kStriped = nfs::kStripedReadThreshold;
// The local bytes are marked so that a continued file differs from a copied one.
const std::string kMarked = "ZZ";

// In the exact-size case the local bytes are all 'k' and the digest is of those, while the origin
// holds the pattern, so success proves that nothing was copied over them. In the oversized case
// 6000 bytes exceed the planned 5000, so none of them are kept.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlannedFetchNfsPartials,
    ::testing::Values(PartialCase{"ContinuedFromItsLength", 100000, kMarked, kMarked + pattern(100000).substr(2), 0},
                      PartialCase{"OversizedRemovedAndCopiedFromZero", 5000, std::string(6000, 'x'), pattern(5000), 0},
                      PartialCase{"ExactSizeGoesStraightToVerification", 5000, std::string(5000, 'k'),
                                  std::string(5000, 'k'), 0},
                      PartialCase{"RemainderOfEightMebibytesIsStriped", kStriped + 2, kMarked,
                                  kMarked + pattern(kStriped + 2).substr(2), 1},
                      PartialCase{"RemainderOneByteShorterIsReadPlainly", kStriped + 2, kMarked + "Z",
                                  kMarked + "Z" + pattern(kStriped + 2).substr(3), 0},
                      PartialCase{"StripedFromZero", kStriped, std::nullopt, pattern(kStriped), 1},
                      PartialCase{"EmptyFileIsCreated", 0, std::nullopt, "", 0}),
    [](const auto& info) { return info.param.name; });

// An origin that does not hold the planned file as planned.
struct OriginFaultCase {
  std::string name;
  // Runs before the fetch and fills the export folder with whatever the case needs to be wrong.
  std::function<void(const fs::path& export_dir)> arrange;
  // The origin's entry in the failure list, without the "origin: " label that the test adds.
  std::string text;
  std::uint8_t failure_class;
};

void PrintTo(const OriginFaultCase& c, std::ostream* os) { *os << c.name; }

class PlannedFetchNfsFaults : public PlannedFetchNfsTest, public ::testing::WithParamInterface<OriginFaultCase> {};

TEST_P(PlannedFetchNfsFaults, FailureIsTheOriginsEntryInTheList) {
  auto c = origin_case("fault-" + GetParam().name);
  GetParam().arrange(c.export_dir);
  // The plan is the same for each fault, ten bytes of digits, so the cases differ only in what the
  // export holds.
  auto got = fetch(c, plan("w.bin", 10, "0123456789"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "all assigned sources failed for w.bin (origin: " + GetParam().text + ")");
  EXPECT_EQ(got.error().failure_class(), GetParam().failure_class);
  EXPECT_FALSE(fs::exists(c.destination("w.bin")));
}

// Each arrangement gets one step further than the one before: no hub, a hub without the
// repository, a repository without the file, then a file that must be refused. Those four give
// class 9, and the size mismatch gives class 8.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlannedFetchNfsFaults,
    ::testing::Values(OriginFaultCase{"NoHub", [](const fs::path& dir) { fs::create_directories(dir / "elsewhere"); },
                                      "nfs origin: hub dir vanished", 9},
                      OriginFaultCase{"NoRepository",
                                      [](const fs::path& dir) {
                                        HubFixture(dir).add_repo("org/other", kRevisionA, {{"w.bin", "x"}});
                                      },
                                      "nfs origin: repo models--org--model vanished", 9},
                      OriginFaultCase{"NoFile",
                                      [](const fs::path& dir) {
                                        HubFixture(dir).add_repo("org/model", kRevisionA, {{"a.bin", "x"}});
                                      },
                                      "nfs origin: file w.bin not found", 9},
                      OriginFaultCase{"LinkOutOfTheRepository",
                                      [](const fs::path& dir) {
                                        HubFixture hub(dir);
                                        const auto repo = hub.add_repo("org/model", kRevisionA, {{"a.bin", "x"}});
                                        // The outside file holds exactly the planned bytes, so
                                        // size and digest would both pass and the refusal can come
                                        // only from where the link leads.
                                        write_file(dir / "outside.bin", "0123456789");
                                        // The target is resolved from the link's own folder: the
                                        // four steps up pass snapshots, the repository and the
                                        // hub, and end in the export folder, where outside.bin
                                        // lies.
                                        fs::create_symlink("../../../../outside.bin",
                                                           repo / "snapshots" / std::string(kRevisionA) / "w.bin");
                                      },
                                      "nfs origin: symlink escapes the repository", 9},
                      OriginFaultCase{"OtherSize",
                                      [](const fs::path& dir) {
                                        // Eleven bytes against the ten planned. The first ten
                                        // match the plan, so a fetch that stopped at the planned
                                        // length would not notice the difference.
                                        HubFixture(dir).add_repo("org/model", kRevisionA, {{"w.bin", "01234567890"}});
                                      },
                                      "origin file size differs from the plan", 8}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace tlvn::transfer
