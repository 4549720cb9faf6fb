// Walks, listings, reads and the probe of an NFS origin on a real server:
// hub-layout repositories written into the export, read back over NFS.
#include "nfs/nfs_walk.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "cache/origin/origin_listing.hpp"
#include "cache/origin/shared_origin.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "nfs/nfs_read.hpp"
#include "nfs_fixture.hpp"

namespace tlvn::nfs {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using SessionPtr = std::unique_ptr<NfsOriginSession>;
using Listing = std::expected<cache::OriginRepoView, std::string>;

// Held as std::string so the ref cases below can append to it, cut it and store it as an expected
// value.
const std::string kRevA(testing::kRevisionA);
const std::string kRevB(testing::kRevisionB);

// Each test writes into a folder of the export through the local file system and reads it back
// through the server, so the names passed to origin_at match those given to case_dir.
class NfsWalkTest : public testing::NfsServerTest {
 protected:
  SessionPtr open(NfsOrigin origin) {
    auto session = run(NfsOriginSession::open(std::move(origin), real_clock()));
    // ASSERT macros need a function that returns void, so the helpers here throw to end the test
    // with the session's own error text.
    if (!session) throw std::runtime_error(session.error());
    return std::move(*session);
  }
  // The directory at `names` below the session's root.
  FileHandle dir_at(NfsOriginSession& session, const std::vector<std::string>& names) {
    // Goes down one lookup per name. A failed call and an absent name both end in the same throw,
    // so a caller gets a handle that was found.
    FileHandle dir = session.root();
    for (const auto& name : names) {
      auto found = run(nfs_lookup_optional(session, dir, name));
      if (!found || !*found) throw std::runtime_error("no directory " + name);
      dir = **found;
    }
    return dir;
  }
  Listing list(const std::string& root, const std::string& repo_id) {
    return run(cache::read_origin_repo(origin_at(root), repo_id, real_clock()));
  }
  // Takes its argument by value and sorts that copy. Both sides of a comparison go through it,
  // which keeps the tests independent of the order in which directory entries arrive.
  static std::vector<std::pair<std::string, std::uint64_t>> sorted(
      std::vector<std::pair<std::string, std::uint64_t>> v) {
    std::sort(v.begin(), v.end());
    return v;
  }
};

TEST_F(NfsWalkTest, TheListingEqualsTheMountedPathListingOfTheSameRepository) {
  const auto dir = case_dir("same");
  testing::HubFixture hub(dir);
  hub.add_repo("org/model", kRevA,
               {{"config.json", "{}"}, {"q4/m.gguf", std::string(5000, 'w')}, {"a/b/c/deep.bin", "deep"}});
  // A snapshot entry linking two levels up into the blobs.
  const auto snapshot = hub.repo_dir("org/model") / "snapshots" / kRevA;
  // Guards the premise: if the fixture wrote plain files, the listing would match without a single
  // link being followed.
  EXPECT_TRUE(fs::is_symlink(snapshot / "config.json"));
  EXPECT_TRUE(fs::read_symlink(snapshot / "config.json").string().starts_with("../../blobs/"));

  const Listing over_nfs = list("same", "org/model");
  const auto on_disk = cache::read_path_origin_repo(dir, "org/model");
  ASSERT_TRUE(over_nfs) << over_nfs.error();
  // Two levels of result: the outer one says the read worked, the inner one that the repository is
  // there. Both must hold before the files are compared.
  ASSERT_TRUE(on_disk && *on_disk);
  ASSERT_TRUE(*over_nfs);
  EXPECT_EQ((*over_nfs)->revision, kRevA);
  EXPECT_EQ(sorted((*over_nfs)->files), sorted((*on_disk)->files));
  EXPECT_EQ(sorted((*over_nfs)->files), (std::vector<std::pair<std::string, std::uint64_t>>{
                                            {"a/b/c/deep.bin", 4}, {"config.json", 2}, {"q4/m.gguf", 5000}}));
  // 2 bytes of config.json, 5000 of m.gguf and 4 of deep.bin, so the sizes are those of the link
  // targets and not of the links.
  EXPECT_EQ((*over_nfs)->total_bytes, 5006u);
}

TEST_F(NfsWalkTest, AMissingHubRepositoryRefOrSnapshotIsAbsent) {
  const auto root = case_dir("absent");
  // Each root breaks the path from hub to snapshot at a different step, starting with a folder
  // that has no hub in it.
  fs::create_directories(root / "no-hub");
  testing::HubFixture(root / "no-repo").add_repo("org/other", kRevA, {{"f", "x"}});
  testing::HubFixture(root / "no-refs").add_snapshot("org/model", kRevA, {{"f", "x"}});
  testing::HubFixture without_snapshot(root / "no-snapshot");
  without_snapshot.add_repo("org/model", kRevA, {{"f", "x"}});
  // Points main at a revision that has no snapshot folder; the snapshot of the other revision is
  // still there and must not be taken in its place.
  without_snapshot.write_ref("org/model", "main", kRevB);
  for (const std::string name : {"no-hub", "no-repo", "no-refs", "no-snapshot"}) {
    const Listing listing = list("absent/" + name, "org/model");
    ASSERT_TRUE(listing) << name << ": " << listing.error();
    // Absence is a successful result holding nothing. An error here would make a missing
    // repository look like a failing origin.
    EXPECT_FALSE(*listing) << name;
  }
}

// A repository whose snapshot holds the entries `build` makes, listed over NFS.
struct LinkCase {
  std::string name;
  std::function<void(const fs::path& snapshot)> build;
  std::variant<std::string, std::vector<std::pair<std::string, std::uint64_t>>> outcome;  // error or files
};

TEST_F(NfsWalkTest, SnapshotLinksStayInsideTheRepositoryAndTheTreeWithinSixteenLevels) {
  // Makes l1 point to l2 and so on, the last link pointing to target. With 3 links: l1 to l2, l2
  // to l3, l3 to target, so resolving l1 takes as many hops as there are links.
  const auto chain = [](int links) {
    return [links](const fs::path& s) {
      testing::write_file(s / "target", "12345");
      for (int i = 1; i <= links; ++i) {
        fs::create_symlink(i == links ? "target" : "l" + std::to_string(i + 1), s / ("l" + std::to_string(i)));
      }
    };
  };
  // Makes only nested folders and no file, so a tree within the limit lists as present with an
  // empty file list.
  const auto nested = [](int levels) {
    return [levels](const fs::path& s) {
      fs::path d = s;
      for (int i = 1; i <= levels; ++i) d /= "d";
      fs::create_directories(d);
    };
  };
  // Each link is listed under its own name with the size of the file it ends at, which gives nine
  // entries of 5 bytes for a chain of eight.
  std::vector<std::pair<std::string, std::uint64_t>> eight{{"target", 5}};
  for (int i = 1; i <= 8; ++i) eight.emplace_back("l" + std::to_string(i), 5);
  // Limits are tested from both sides: 8 links pass and 9 fail, 16 levels pass and 17 fail. Link
  // targets resolve from the snapshot folder, so "../.." is the repository itself and the third
  // ".." in the escape case leaves it.
  const std::vector<LinkCase> cases = {
      {"escape", [](const fs::path& s) { fs::create_symlink("../../../outside", s / "x"); },
       "nfs origin: symlink escapes the repository"},
      {"absolute", [](const fs::path& s) { fs::create_symlink("/etc/hostname", s / "x"); },
       "nfs origin: absolute symlink target refused"},
      {"nine", chain(9), "nfs origin: symlink chain too deep"},
      {"loop",
       [](const fs::path& s) {
         // The two links name each other and never reach a file. The expected error is the one for
         // a long chain, so a loop ends at the same limit.
         fs::create_symlink("b", s / "a");
         fs::create_symlink("a", s / "b");
       },
       "nfs origin: symlink chain too deep"},
      {"level17", nested(17), "nfs origin: snapshot tree too deep"},
      {"eight", chain(8), eight},
      {"level16", nested(16), std::vector<std::pair<std::string, std::uint64_t>>{}},
      {"dir-and-dangling",
       [](const fs::path& s) {
         testing::write_file(s / "f", "abc");
         // This target stays inside the repository, so it is no escape. Neither this link nor the
         // dangling one is listed, and neither makes the listing fail.
         fs::create_symlink("../../blobs", s / "to-dir");
         fs::create_symlink("nothing-here", s / "dangling");
       },
       std::vector<std::pair<std::string, std::uint64_t>>{{"f", 3}}},
  };
  const auto root = case_dir("links");
  for (const auto& c : cases) {
    testing::HubFixture hub(root / c.name);
    // The repository is added without files first, because the builders create links in the
    // snapshot folder and need it to exist.
    hub.add_repo("org/model", kRevA, {});
    c.build(hub.repo_dir("org/model") / "snapshots" / kRevA);
    const Listing listing = list("links/" + c.name, "org/model");
    // The alternative held by the variant picks the check: a string means the listing must fail
    // with exactly that text.
    if (const auto* error = std::get_if<std::string>(&c.outcome)) {
      ASSERT_FALSE(listing) << c.name;
      EXPECT_EQ(listing.error(), *error) << c.name;
    } else {
      ASSERT_TRUE(listing && *listing) << c.name << ": " << (listing ? "absent" : listing.error());
      EXPECT_EQ(sorted((*listing)->files), sorted(std::get<1>(c.outcome))) << c.name;
    }
  }
}

TEST_F(NfsWalkTest, TheTreeSizeCountsSixteenLevelsAndTheSeventeenthAsZero) {
  const auto root = case_dir("size");
  fs::path d = root;
  for (int i = 1; i <= 16; ++i) d /= "d";
  // The loop leaves d sixteen folders below the root. The 17 byte file goes one folder deeper,
  // past what is counted.
  testing::write_file(d / "at16", std::string(16, 'x'));
  testing::write_file(d / "d" / "at17", std::string(17, 'x'));
  testing::write_file(root / "top", "123");
  auto session = open(origin_at("size"));
  const auto total = run(walk_step_future(*session, session->root(), 0));
  ASSERT_TRUE(total) << total.error();
  // 16 bytes at level sixteen plus 3 at the top. Counting the seventeenth level would give 36, and
  // the walk reports success although it leaves that level out.
  EXPECT_EQ(*total, 19u);
}

TEST_F(NfsWalkTest, TheRevisionComesFromMainElseTheFirstRefAndOnlyFromFortyOrSixtyFourHexDigits) {
  struct RefCase {
    std::string name;
    std::vector<std::pair<std::string, std::string>> refs;
    std::optional<std::string> revision;
  };
  // In the first case aaa sorts before main, yet main wins. Without main the first name in sorted
  // order counts: beta, although zeta is written first. The last two cases put 40 digits before
  // padding: 40 + 4056 spaces fill 4096 bytes, so "zz" is cut off, while 40 + 4055 leave room for
  // one "z", which spoils the text.
  const std::vector<RefCase> cases = {
      {"main-and-others", {{"aaa", kRevB}, {"main", kRevA}, {"zzz", kRevB}}, kRevA},
      {"no-main", {{"zeta", kRevB}, {"beta", kRevA}, {"gamma", kRevB}}, kRevA},
      {"newline", {{"main", kRevA + "\n"}}, kRevA},
      {"upper-64", {{"main", std::string(64, 'A')}}, std::string(64, 'A')},
      {"39-digits", {{"main", kRevA.substr(0, 39)}}, std::nullopt},
      {"letter-g", {{"main", "g" + kRevA.substr(1)}}, std::nullopt},
      // Past the first 4096 bytes nothing is read.
      {"4096-bytes", {{"main", kRevA + std::string(4096 - 40, ' ') + "zz"}}, kRevA},
      {"4097-bytes", {{"main", kRevA + std::string(4096 - 41, ' ') + "zz"}}, std::nullopt},
  };
  const auto root = case_dir("refs");
  for (const auto& c : cases) {
    // The case folder stands for the repository folder itself, with no hub above it, since the
    // revision is read from a directory handle.
    for (const auto& [ref, text] : c.refs) testing::write_file(root / c.name / "refs" / ref, text);
  }
  fs::create_directories(root / "no-refs");
  auto session = open(origin_at("refs"));
  for (const auto& c : cases) {
    const auto revision = run(nfs_read_repo_revision(*session, dir_at(*session, {c.name})));
    ASSERT_TRUE(revision) << c.name << ": " << revision.error();
    EXPECT_EQ(*revision, c.revision) << c.name;
  }
  const auto none = run(nfs_read_repo_revision(*session, dir_at(*session, {"no-refs"})));
  ASSERT_TRUE(none);
  // A repository without a refs folder has no revision, which is not an error.
  EXPECT_FALSE(*none);
}

TEST_F(NfsWalkTest, ANameThatIsNotUtf8IsShownWithAReplacementAndLookedUpByItsOwnBytes) {
  const auto root = case_dir("bytes");
  // The literal is split because a hex escape takes every hex digit that follows, and "b" is one.
  // The byte ff never occurs in UTF-8.
  const std::string raw =
      "a\xff"
      "b";
  testing::write_file(root / raw, "content");
  auto session = open(origin_at("bytes"));
  const auto entries = run(nfs_readdir_all(*session, session->root()));
  ASSERT_TRUE(entries) << entries.error();
  ASSERT_EQ(entries->size(), 1u);
  // The invalid byte is shown as U+FFFD, three bytes in UTF-8. That loses the original byte, so
  // the entry keeps raw_name for lookups.
  EXPECT_EQ((*entries)[0].name,
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ((*entries)[0].raw_name, raw);
  const auto found = run(nfs_lookup_path(*session, session->root(), (*entries)[0].raw_name));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->attributes->size, 7u);
  const auto by_text = run(nfs_lookup_path(*session, session->root(), (*entries)[0].name));
  ASSERT_TRUE(by_text);
  EXPECT_FALSE(*by_text) << "the displayed text names another file";
}

TEST_F(NfsWalkTest, ARangeReadDeliversExactlyTheFilesBytes) {
  const auto root = case_dir("read");
  constexpr std::size_t kSize = 256u << 20;
  std::vector<char> content(kSize);
  for (std::size_t i = 0; i < kSize; i += 8) {
    // The multiplier is odd, so each offset gives a different word modulo 2^64, and a block
    // delivered at the wrong place shows up in the comparison.
    const std::uint64_t word = i * 0x9E3779B97F4A7C15ull;
    std::memcpy(content.data() + i, &word, 8);
  }
  {
    // The inner scope closes the stream, so its buffer is written out before the server is asked
    // for the file.
    std::ofstream out(root / "big", std::ios::binary);
    out.write(content.data(), static_cast<std::streamsize>(kSize));
  }
  auto session = open(origin_at("read"));
  const auto entries = run(nfs_readdir_all(*session, session->root()));
  ASSERT_TRUE(entries && entries->size() == 1 && (*entries)[0].handle);
  const FileHandle file = *(*entries)[0].handle;

  const auto whole = run(nfs_read_file_into(*session, file, 0, kSize));
  ASSERT_TRUE(whole) << whole.error();
  ASSERT_EQ(whole->size(), kSize);
  EXPECT_TRUE(std::memcmp(whole->data(), content.data(), kSize) == 0);

  // Starts at an odd offset and ends at 3012345, so neither end of the range falls on a round
  // block boundary.
  const auto middle = run(nfs_read_file_into(*session, file, 12345, 3'000'000));
  ASSERT_TRUE(middle) << middle.error();
  EXPECT_TRUE(std::equal(middle->begin(), middle->end(), content.begin() + 12345));

  // The counter is taken after the earlier reads, so the comparison below covers the empty read
  // alone.
  const auto calls = session->calls();
  const auto nothing = run(nfs_read_file_into(*session, file, 100, 0));
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  EXPECT_EQ(session->calls(), calls) << "a count of 0 makes no call";

  // The first offset has 10 of the 20 bytes left, the second lies wholly past the end. Both must
  // fail, so a caller never gets a short buffer as success.
  for (const std::uint64_t offset : {std::uint64_t{kSize - 10}, std::uint64_t{kSize + 10}}) {
    const auto past = run(nfs_read_file_into(*session, file, offset, 20));
    ASSERT_FALSE(past) << offset;
    EXPECT_EQ(past.error(), "origin file ended before the planned size");
  }
}

TEST_F(NfsWalkTest, TheProbeReadsTheOriginRootAndReportsARefusedListing) {
  const auto root = case_dir("probe");
  fs::create_directories(root / "locked");
  // Mode 0700 with root as owner keeps uid 1000 from listing the folder.
  fs::permissions(root / "locked", fs::perms::owner_all);
  ASSERT_EQ(::chown((root / "locked").c_str(), 0, 0), 0);

  const SharedOrigin reachable = origin_at("probe");
  // An empty optional means the probe found nothing to report; otherwise it holds the error text.
  EXPECT_EQ(run(cache::resolve_shared_origin(reachable, real_clock())), std::nullopt);

  NfsOrigin other_user = origin_at("probe/locked");
  other_user.uid = 1000;
  other_user.gid = 1000;
  auto session = run(NfsOriginSession::open(other_user, real_clock()));
  // Opening a session does not list the folder, so it succeeds even here. The probe has to read
  // the directory to notice the refusal.
  ASSERT_TRUE(session) << "the mount and the lookup succeed: " << session.error();
  EXPECT_EQ(run(cache::resolve_shared_origin(SharedOrigin(other_user), real_clock())),
            "nfs origin readdir: NFS3ERR_ACCES");
}

}  // namespace
}  // namespace tlvn::nfs
