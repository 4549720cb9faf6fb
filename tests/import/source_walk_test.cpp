/*
 * Builds small real folder trees in a temporary directory and compares what the walks report with
 * exact text. The summary walk gives totals and flags. The snapshot walk fills a state with files,
 * link flags and referenced blobs, and that blob set is then the input of the search for
 * unreferenced blobs. Both walks call a cancel check as they go, and the tests use that call as a
 * hook to stop a walk or to change the tree under it.
 */
#include "import/source_walk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/test_support.hpp"

namespace tlvn::import {
namespace {

namespace fs = std::filesystem;

// An empty WalkResult means success, so the walk goes on after each check.
const CancelCheck kNeverCancelled = [] { return WalkResult{}; };

dev_t device_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_dev;
}

void file(const fs::path& p, std::size_t size) {
  fs::create_directories(p.parent_path());
  testing::write_text(p, std::string(size, 'w'));
}

// Flattens a result to one line. The flags add text only when they differ from the usual case, so
// an expected "bytes=3 files=1" also asserts that no unsafe link was seen and that everything lay
// on the same filesystem.
std::string outcome(const std::expected<SourceWalkSummary, ImportError>& r) {
  if (!r) return r.error().display();
  return "bytes=" + std::to_string(r->total_bytes) + " files=" + std::to_string(r->file_count) +
         (r->unsafe_symlink ? " unsafe" : "") + (r->same_filesystem ? "" : " elsewhere");
}

TEST(SourceWalk, SummaryOfRealTrees) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& src, const fs::path& outside)> build;
    bool count_targets;
    std::string outcome;  // "{src}" stands for the source folder
  };
  // Creates a chain of folders and returns the deepest. Sixteen levels with a file at the bottom
  // pass, while a seventeenth fails even when empty, so the limit applies to folders and not only
  // to files.
  auto nested = [](const fs::path& src, int levels) {
    fs::path p = src;
    for (int i = 0; i < levels; ++i) p /= "d";
    fs::create_directories(p);
    return p;
  };
  const Case cases[] = {
      {"sixteen levels", [&](auto& src, auto&) { file(nested(src, 16) / "f", 3); }, false, "bytes=3 files=1"},
      {"seventeen levels, the deepest empty", [&](auto& src, auto&) { nested(src, 17); }, false,
       "source tree exceeds the maximum depth of 16"},
      {"two links to one file, targets counted",
       [](auto& src, auto&) {
         // One real file and two links make three files in either mode. With targets counted the
         // bytes are 10 + 10 + 10 = 30; without, only the real file's 10 count.
         file(src / "w.bin", 10);
         fs::create_symlink("w.bin", src / "l1");
         fs::create_symlink("w.bin", src / "l2");
       },
       true, "bytes=30 files=3"},
      {"two links to one file, targets not counted",
       [](auto& src, auto&) {
         file(src / "w.bin", 10);
         fs::create_symlink("w.bin", src / "l1");
         fs::create_symlink("w.bin", src / "l2");
       },
       false, "bytes=10 files=3"},
      {"relative link climbing but staying inside",
       [](auto& src, auto&) {
         file(src / "a" / "w.bin", 4);
         fs::create_directories(src / "b");
         // The target is relative to the link's own folder, so from src/b it climbs to src and
         // comes down to src/a/w.bin.
         fs::create_symlink("../a/w.bin", src / "b" / "l");
       },
       false, "bytes=4 files=2"},
      {"absolute link inside",
       [](auto& src, auto&) {
         file(src / "w.bin", 4);
         // The target lies inside the source, so the walk accepts it, but an absolute target sets
         // the unsafe flag where a relative one does not.
         fs::create_symlink(src / "w.bin", src / "l");
       },
       false, "bytes=4 files=2 unsafe"},
      {"link to a file outside",
       [](auto& src, auto& outside) {
         file(outside / "w.bin", 4);
         fs::create_symlink(outside / "w.bin", src / "l");
       },
       false, "symlink {src}/l escapes the selected source folder"},
      {"dangling link", [](auto& src, auto&) { fs::create_symlink("gone", src / "l"); }, false,
       "cannot resolve symlink {src}/l: No such file or directory (os error 2)"},
      {"link to a directory",
       [](auto& src, auto&) {
         fs::create_directories(src / "d");
         fs::create_symlink("d", src / "l");
       },
       false, "symlink {src}/l does not target a regular file"},
      {"named pipe", [](auto& src, auto&) { ASSERT_EQ(::mkfifo((src / "p").c_str(), 0600), 0); }, false,
       "unsupported source entry {src}/p"},
      {"backslash in a name", [](auto& src, auto&) { file(src / "a\\b", 1); }, false,
       "invalid source path: expected a canonical relative path"},
      {"name not UTF-8", [](auto& src, auto&) { file(src / "bad\xff", 1); }, false, "source contains a non-UTF-8 path"},
  };
  for (const auto& c : cases) {
    testing::TempDir tmp;
    // Error texts contain full paths, so the base is resolved first; a temporary directory reached
    // through a symlink could otherwise give a different spelling.
    const fs::path base = fs::canonical(tmp.path());
    const fs::path src = base / "src";
    const fs::path outside = base / "outside";
    fs::create_directories(src);
    fs::create_directories(outside);
    c.build(src, outside);
    std::string want = c.outcome;
    // Puts the real source path in place of each "{src}" marker, since the temporary directory is
    // new for each case.
    for (auto at = want.find("{src}"); at != std::string::npos; at = want.find("{src}")) {
      want.replace(at, 5, src.native());
    }
    EXPECT_EQ(outcome(walk_source_summary(src, src, device_of(src), c.count_targets, kNeverCancelled)), want) << c.name;
  }
}

TEST(SourceWalk, SnapshotFilesInSortedWalkOrderWithTheirTargets) {
  testing::TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  // The layout has a repository with blobs and one snapshot, plus shared.bin beside the repository
  // but still under base. The link to shared.bin therefore leaves the repository and is accepted,
  // but noted in the state.
  const fs::path repo = base / "models--org--m";
  const fs::path snap = repo / "snapshots" / "rev";
  file(repo / "blobs" / "b1", 5);
  file(snap / "b.txt", 2);
  file(snap / "a" / "x", 1);
  fs::create_symlink("../../blobs/b1", snap / "a.json");
  file(base / "shared.bin", 3);
  fs::create_symlink(base / "shared.bin", snap / "abs");

  SnapshotWalkState state;
  ASSERT_TRUE(walk_import_snapshot(snap, snap, repo, base, device_of(repo), 0, state, kNeverCancelled));
  std::vector<std::string> order;
  for (const auto& f : state.files) order.push_back(f.relative_path + ":" + std::to_string(f.size_bytes));
  // Entries are sorted by name within their folder, and a folder is walked at its place. Folder
  // "a" comes before "a.json", hence "a/x" first; sorting whole relative paths would put "a.json"
  // first, because "." sorts before "/".
  EXPECT_EQ(order, (std::vector<std::string>{"a/x:1", "a.json:5", "abs:3", "b.txt:2"}));
  // For a link, relative_path keeps the link's name, while path and size are those of the resolved
  // target.
  EXPECT_EQ(state.files[1].path, fs::canonical(repo / "blobs" / "b1"));
  EXPECT_TRUE(state.absolute_symlink);
  EXPECT_TRUE(state.links_outside_repository);
  EXPECT_EQ(state.referenced_blobs.size(), 2u);
  EXPECT_TRUE(state.files[0].same_filesystem);

  // The blobs search: referenced, then an extra blob, then a symlink among blobs.
  const std::set<fs::path> refs = state.referenced_blobs;
  EXPECT_EQ(find_unreferenced_blobs(repo / "blobs", refs, 0, kNeverCancelled), false);
  // A missing blobs folder gives the answer false, not an error.
  EXPECT_EQ(find_unreferenced_blobs(repo / "none", refs, 0, kNeverCancelled), false);
  file(repo / "blobs" / "sub" / "b2", 1);
  EXPECT_EQ(find_unreferenced_blobs(repo / "blobs", refs, 0, kNeverCancelled), true);
  fs::remove(repo / "blobs" / "sub" / "b2");
  // The extra blob b2 is gone by now, so only this link can make the answer true. Its target is
  // relative to "sub", where no b1 exists.
  fs::create_symlink("b1", repo / "blobs" / "sub" / "l");
  EXPECT_EQ(find_unreferenced_blobs(repo / "blobs", refs, 0, kNeverCancelled), true);

  // A fresh state keeps the results of the first walk out of this one.
  SnapshotWalkState fifo_state;
  ASSERT_EQ(::mkfifo((snap / "pipe").c_str(), 0600), 0);
  auto fifo = walk_import_snapshot(snap, snap, repo, base, device_of(repo), 0, fifo_state, kNeverCancelled);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().display(), "unsupported snapshot entry " + (snap / "pipe").native());
}

TEST(SourceWalk, CancelCheckStopsBeforeTheNextEntry) {
  testing::TempDir tmp;
  file(tmp / "a", 1);
  file(tmp / "b", 1);
  int calls = 0;
  // The first call lets the walk go on and the second refuses. Two files are present, and the
  // count of exactly 2 below shows that the walk asks nothing more once a check has failed.
  const CancelCheck cancel_second = [&]() -> WalkResult {
    if (++calls == 2) return std::unexpected(ImportError::other("import cancelled"));
    return {};
  };
  auto r = walk_source_summary(tmp.path(), tmp.path(), device_of(tmp.path()), false, cancel_second);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "import cancelled");
  EXPECT_EQ(calls, 2);
}

// What another local user who can write the source folder does, as that
// user: puts a link to a folder of root's in place of a folder the walk has
// entered. Returns whether the child managed it.
bool swap_folder_for_link_as_other_user(const fs::path& folder, const fs::path& target) {
  const pid_t child = ::fork();
  if (child == 0) {
    const fs::path moved = folder.native() + ".old";
    // The group must change before the user: once the user id is no longer root's, the process may
    // not change its group. A test run without the right to switch users ends here with exit code
    // 1.
    const bool ok = ::setresgid(2000, 2000, 2000) == 0 && ::setresuid(2000, 2000, 2000) == 0 &&
                    ::rename(folder.c_str(), moved.c_str()) == 0 && ::symlink(target.c_str(), folder.c_str()) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  // Waiting for the child means that the swap is complete, or known to have failed, before the
  // walk continues.
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A walk that has listed a folder looks at its entries without following a
// link that replaced the folder since: a file of root's is never counted.
TEST(SourceWalk, AFolderSwappedForALinkMidWalkIsNotFollowed) {
  struct Case {
    const char* name;
    std::function<std::string(const fs::path& src, const CancelCheck& cancel)> walk;
  };
  const Case cases[] = {
      {"source summary",
       [](const fs::path& src, const CancelCheck& cancel) {
         return outcome(walk_source_summary(src, src, device_of(src), false, cancel));
       }},
      {"repository snapshot",
       [](const fs::path& src, const CancelCheck& cancel) {
         SnapshotWalkState state;
         auto walked = walk_import_snapshot(src, src, src, src, device_of(src), 0, state, cancel);
         if (!walked) return walked.error().display();
         std::string out;
         for (const auto& f : state.files) out += f.relative_path + ":" + std::to_string(f.size_bytes);
         return out;
       }},
  };
  for (const auto& c : cases) {
    testing::TempDir tmp;
    const fs::path base = fs::canonical(tmp.path());
    const fs::path src = base / "src";
    const fs::path secret = base / "secret";
    file(src / "a" / "x", 1);
    file(secret / "x", 4096);
    // The modes set the scene: the other user can pass through base, can rename entries in src,
    // and cannot read secret. The sizes 1 and 4096 would tell the two files named "x" apart if the
    // link were followed.
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(src.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(secret.c_str(), 0700), 0);
    int calls = 0;
    bool swapped = false;
    // The second check comes after "a" was listed, before its entry "x".
    const CancelCheck swap_at_second = [&]() -> WalkResult {
      if (++calls == 2) swapped = swap_folder_for_link_as_other_user(src / "a", secret);
      return {};
    };
    const std::string got = c.walk(src, swap_at_second);
    ASSERT_TRUE(swapped) << c.name;
    // The error is ELOOP, which Linux reports when an open that must not follow links meets one.
    // The path shown is the one the walk was using, not the link's target.
    EXPECT_EQ(got, "cannot inspect " + (src / "a" / "x").native() + ": Too many levels of symbolic links (os error 40)")
        << c.name;
  }
}

TEST(SourceWalk, SizesStayBelowTheSafeIntegerLimit) {
  // The largest accepted sum is 2^53 - 1, the top of the range in which a double holds each
  // integer exactly. A sum of 2^53 is refused, and one that would wrap 64 bits gets its own
  // message.
  const std::uint64_t k2p53 = std::uint64_t{1} << 53;
  EXPECT_EQ(add_source_size(k2p53 - 2, 1), k2p53 - 1);
  EXPECT_EQ(add_source_size(k2p53 - 1, 1).error().display(), "source size exceeds the protocol's safe integer range");
  EXPECT_EQ(add_source_size(UINT64_MAX, 1).error().display(), "source size overflow");
}

}  // namespace
}  // namespace tlvn::import
