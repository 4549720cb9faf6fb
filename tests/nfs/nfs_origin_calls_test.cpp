// The write-side calls and the repository tree listing on a real NFS server
// (ganesha), checked against the export's backing folder.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "hub_fixture/hub_fixture.hpp"
#include "nfs/nfs_repo_tree.hpp"
#include "nfs/nfs_walk.hpp"
#include "nfs/nfs_write.hpp"
#include "nfs/origin_transfer_error.hpp"
#include "nfs_fixture.hpp"

namespace tlvn::nfs {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SessionPtr = std::unique_ptr<NfsOriginSession>;

// Reads raw bytes without newline translation. A file that cannot be opened gives an empty string,
// so a missing file shows up as a failed comparison and not as an exception.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The cases prepare files straight in the export's backing folder and then act on them through a
// session, so each side can be checked against the other. The helpers throw when the set-up itself
// goes wrong; GoogleTest reports that as a failure of the running test, apart from the errors a
// case expects.
class NfsOriginCallsTest : public testing::NfsServerTest {
 protected:
  // Runs the asynchronous open to its end and hands the session to the caller, who owns it. Real
  // time is the default; a case about deadlines passes a clock that it moves itself.
  SessionPtr open(NfsOrigin origin, ClockPtr clock = real_clock()) {
    auto session = run(NfsOriginSession::open(std::move(origin), std::move(clock)));
    if (!session) throw std::runtime_error(session.error());
    return std::move(*session);
  }
  // Takes one name per step, looking each up from the handle the step before returned. With
  // {"hub", "x"} it finds "hub" under the root, then "x" under "hub"; an empty list gives the
  // root's own handle.
  FileHandle handle_of(NfsOriginSession& session, const std::vector<std::string>& names) {
    FileHandle at = session.root();
    for (const auto& name : names) {
      auto found = run(nfs_lookup_path(session, at, name));
      // The outer result tells whether the lookup worked, the inner one whether the name exists.
      // Both failures end the set-up here, so a handle that is returned belongs to an entry that
      // was found.
      if (!found || !*found) throw std::runtime_error("no origin entry " + name);
      at = (*found)->handle;
    }
    return at;
  }
  // A folder that the origin's uid 1000 may write into.
  NfsOrigin writable_origin(const std::string& name) {
    const auto dir = case_dir(name);
    // Mode 0777 lets the uid set below create entries whoever owns the folder. Without it the
    // result would depend on the account the test runs under.
    fs::permissions(dir, fs::perms::all);
    NfsOrigin origin = origin_at(name);
    origin.uid = 1000;
    origin.gid = 1000;
    return origin;
  }
  // Lists everything below `top`, with paths relative to it. A caller that expects a failure
  // passes `partial` to see what had been collected by then, since the error result carries only
  // the text.
  std::expected<OriginRepoTree, std::string> list_tree(NfsOriginSession& session, const FileHandle& top,
                                                        OriginRepoTree* partial = nullptr) {
    OriginRepoTree tree;
    auto listed = run(list_origin_repo_tree(session, top, "", &tree, 0));
    // Copied before the error check, because a listing that fails still leaves its entries in
    // `tree`.
    if (partial != nullptr) *partial = tree;
    if (!listed) return std::unexpected(listed.error());
    return tree;
  }
};

// Create, write and commit depend on each other in this order: the handle from the create goes
// into both later calls, and the verifier from the write's reply goes into the commit.
TEST_F(NfsOriginCallsTest, CreateWriteAndCommitStoreAFileWithTheSettingsOwnerAndMode0644) {
  const NfsOrigin origin = writable_origin("create");
  const fs::path backing = server().export_dir() / "create";
  auto session = open(origin);

  auto created = run(nfs_create_file(*session, session->root(), "new.bin"));
  ASSERT_TRUE(created) << created.error().display();
  EXPECT_FALSE(created->empty());
  struct stat st {};
  ASSERT_EQ(::stat((backing / "new.bin").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permission, setuid, setgid and sticky bits, so
  // the comparison also shows that none of the special bits is set.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, 1000u);
  EXPECT_EQ(st.st_gid, 1000u);

  const std::string data = "hello origin";
  // An unstable WRITE may be answered before the data is on stable storage, which is why a COMMIT
  // has to follow and why its verifier matters.
  auto written =
      run(nfs_write_call(*session, *created, 0, std::span<const char>(data.data(), data.size()), NfsStableHow::unstable));
  ASSERT_TRUE(written) << written.error();
  ASSERT_EQ(written->status, kNfs3Ok);
  // NFS lets a server take fewer bytes than it was sent, so the count is checked apart from the
  // status; here all 12 bytes must go in one call.
  EXPECT_EQ(written->count, data.size());
  auto committed = run(nfs_commit_file(*session, *created, written->verifier));
  ASSERT_TRUE(committed) << committed.error().display();
  EXPECT_EQ(read_text(backing / "new.bin"), data);

  // UNCHECKED over an existing file keeps its content.
  auto again = run(nfs_create_file(*session, session->root(), "new.bin"));
  ASSERT_TRUE(again) << again.error().display();
  EXPECT_EQ(read_text(backing / "new.bin"), data);

  auto space = run(nfs_fsstat_call(*session, session->root()));
  ASSERT_TRUE(space) << space.error();
  EXPECT_EQ(space->status, kNfs3Ok);
  EXPECT_GT(space->total_bytes, 0u);
  EXPECT_LE(space->available_bytes, space->total_bytes);
}

TEST_F(NfsOriginCallsTest, ACommitWhoseVerifierDiffersFromItsWritesFailsAsAServerRestart) {
  const NfsOrigin origin = writable_origin("verifier");
  auto session = open(origin);
  auto created = run(nfs_create_file(*session, session->root(), "f"));
  ASSERT_TRUE(created) << created.error().display();
  const std::string data(4096, 'v');
  auto written =
      run(nfs_write_call(*session, *created, 0, std::span<const char>(data.data(), data.size()), NfsStableHow::unstable));
  ASSERT_TRUE(written && written->status == kNfs3Ok);
  NfsWriteVerifier other = written->verifier;
  // XOR with a non-zero constant changes the byte whatever its value was, so the verifier is sure
  // to differ from the one the server gave.
  other[0] = static_cast<char>(other[0] ^ 0x5a);
  // The server is the same one throughout and its COMMIT has no reason to fail. The error comes
  // from comparing the verifier in its answer with the altered one passed in.
  auto committed = run(nfs_commit_file(*session, *created, other));
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().display(), kCommitVerifierChangedText);
  EXPECT_EQ(committed.error().kind(), OriginTransferError::Kind::Origin);
}

// A refused WRITE or FSSTAT still counts as an answered call, and the caller must look at
// `status`. Create and commit turn a refusal into an error whose text names the operation and the
// NFS status.
TEST_F(NfsOriginCallsTest, FailingStatusesAreRepliesForFsstatAndWriteAndTextsForCreateAndCommit) {
  const NfsOrigin origin = writable_origin("statuses");
  fs::create_directories(server().export_dir() / "statuses" / "sub");
  testing::write_file(server().export_dir() / "statuses" / "plain", "x");
  auto session = open(origin);
  const FileHandle sub = handle_of(*session, {"sub"});
  const FileHandle plain = handle_of(*session, {"plain"});
  FileHandle stale = plain;
  // Reversing keeps the handle's length but not its byte order, so the server receives a
  // well-sized handle that stands for no file it knows.
  std::reverse(stale.begin(), stale.end());

  const std::string data = "abc";
  auto written = run(nfs_write_call(*session, sub, 0, std::span<const char>(data.data(), data.size()),
                                    NfsStableHow::file_sync));
  ASSERT_TRUE(written) << written.error();
  EXPECT_NE(written->status, kNfs3Ok) << "a WRITE to a directory is refused in its reply";

  auto space = run(nfs_fsstat_call(*session, stale));
  ASSERT_TRUE(space) << space.error();
  EXPECT_NE(space->status, kNfs3Ok);

  auto created = run(nfs_create_file(*session, plain, "inside-a-file"));
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().display(), "nfs origin create inside-a-file: NFS3ERR_NOTDIR");

  auto committed = run(nfs_commit_file(*session, stale, NfsWriteVerifier{}));
  ASSERT_FALSE(committed);
  // Only the beginning is fixed, because servers may answer an unknown handle with different
  // statuses.
  EXPECT_TRUE(committed.error().display().starts_with("nfs origin commit: NFS3ERR_")) << committed.error().display();
}

TEST_F(NfsOriginCallsTest, ACreateThatIsNeverAnsweredFailsAfter20Seconds) {
  const NfsOrigin origin = writable_origin("silent-create");
  auto clock = std::make_shared<testing::ManualClock>();
  auto session = open(origin, clock);
  // The pause comes after the session is open, so that only the CREATE goes unanswered and not the
  // calls that opening needs.
  server().pause_ganesha();
  std::chrono::milliseconds advanced{0};
  auto created =
      run_advancing(nfs_create_file(*session, session->root(), "f"), clock.get(), 1s, &advanced);
  // Resumed before the first assertion: a failing ASSERT leaves the test at once and would keep
  // the server paused.
  server().resume_ganesha();
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().display(), "nfs origin create: no answer after 20s");
  // The clock moves in steps of 1s, so equality shows that the call failed at the twentieth step,
  // neither earlier nor later.
  EXPECT_EQ(advanced, 20s);
}

TEST(OriginTransferErrorTest, EachKindHasItsTextAndClass) {
  using Kind = OriginTransferError::Kind;
  struct Case {
    OriginTransferError error;
    Kind kind;
    std::string text;
    std::optional<std::uint8_t> klass;
  };
  // An exhausted seed takes its class from the error it wraps: 9 around an origin error, none
  // around a publish conflict. A copy error carries whatever class it was given, including none.
  const std::vector<Case> cases = {
      {OriginTransferError::origin("nfs origin commit: NFS3ERR_IO"), Kind::Origin, "nfs origin commit: NFS3ERR_IO", 9},
      {OriginTransferError::local("nfs origin: local tree too deep"), Kind::Local, "nfs origin: local tree too deep",
       10},
      {OriginTransferError::plan_mismatch("size differs"), Kind::PlanMismatch, "size differs", 8},
      {OriginTransferError::copy("copy failed: disk full", 10), Kind::Copy, "copy failed: disk full", 10},
      {OriginTransferError::copy("publish conflict: x", std::nullopt), Kind::Copy, "publish conflict: x", std::nullopt},
      {OriginTransferError::publish_conflict("taken"), Kind::PublishConflict, "taken", std::nullopt},
      {OriginTransferError::attempts_exhausted(3, OriginTransferError::origin("nfs origin write: NFS3ERR_NOSPC")),
       Kind::AttemptsExhausted, "nfs origin: seed failed after 3 attempts: nfs origin write: NFS3ERR_NOSPC", 9},
      {OriginTransferError::attempts_exhausted(3, OriginTransferError::publish_conflict("taken")),
       Kind::AttemptsExhausted, "nfs origin: seed failed after 3 attempts: taken", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_EQ(c.error.failure_class(), c.klass);
  }
}

TEST_F(NfsOriginCallsTest, TheTreeListsDirsFilesAndLinksInPreOrderAndPassesOverOtherTypes) {
  const auto dir = case_dir("tree");
  testing::HubFixture hub(dir);
  const std::string rev_a(testing::kRevisionA);
  const std::string rev_b(testing::kRevisionB);
  hub.add_repo("org/m", rev_a, {{"config.json", "{}"}, {"q4/m.gguf", std::string(3000, 'w')}});
  hub.add_snapshot("org/m", rev_b, {{"config.json", "{\"b\":1}"}, {"q4/m.gguf", std::string(3000, 'w')}});
  const fs::path repo = hub.repo_dir("org/m");
  fs::create_directories(repo / "empty");
  // A FIFO is neither directory, regular file nor link, so it must be missing from all three
  // lists. The link made next has a byte that is not valid UTF-8 in its target.
  ASSERT_EQ(::mkfifo((repo / "pipe").c_str(), 0644), 0);
  fs::create_symlink(std::string("bad-\xff-target"), repo / "odd");

  auto session = open(origin_at("tree"));
  const FileHandle top = handle_of(*session, {"hub", repo.filename().string()});
  auto tree = list_tree(*session, top);
  ASSERT_TRUE(tree) << tree.error();

  // What the backing folder holds, by a local walk.
  std::vector<std::string> dirs;
  std::vector<std::pair<std::string, std::uint64_t>> files;
  std::vector<std::pair<std::string, std::string>> links;
  for (auto it = fs::recursive_directory_iterator(repo); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(repo).string();
    // Links are tested first because the other two checks follow a link to its target; in another
    // order, a snapshot link to a blob would be counted as a regular file.
    if (it->is_symlink()) {
      links.emplace_back(rel, fs::read_symlink(it->path()).string());
    } else if (it->is_directory()) {
      dirs.push_back(rel);
    } else if (it->is_regular_file()) {
      files.emplace_back(rel, it->file_size());
    }
  }
  for (auto& link : links) {
    // The listing replaces the invalid byte 0xff with U+FFFD, which is these three bytes in UTF-8,
    // while the local walk returns the raw target.
    if (link.first == "odd") link.second = "bad-\xef\xbf\xbd-target";
  }
  // A copy, so that sorting for the comparison leaves `tree->dirs` in listing order for the
  // pre-order check further down.
  auto listed_dirs = tree->dirs;
  std::vector<std::pair<std::string, std::uint64_t>> listed_files;
  for (const auto& f : tree->files) listed_files.emplace_back(f.path, f.size);
  std::vector<std::pair<std::string, std::string>> listed_links;
  for (const auto& l : tree->links) listed_links.emplace_back(l.path, l.target);
  std::sort(dirs.begin(), dirs.end());
  std::sort(files.begin(), files.end());
  std::sort(links.begin(), links.end());
  std::sort(listed_dirs.begin(), listed_dirs.end());
  std::sort(listed_files.begin(), listed_files.end());
  std::sort(listed_links.begin(), listed_links.end());
  EXPECT_EQ(listed_dirs, dirs);
  EXPECT_EQ(listed_files, files);
  EXPECT_EQ(listed_links, links);
  EXPECT_TRUE(std::find(listed_dirs.begin(), listed_dirs.end(), "empty") != listed_dirs.end());
  for (const auto& f : tree->files) {
    EXPECT_NE(f.path, "pipe");
    EXPECT_FALSE(f.handle.empty());
  }
  // Pre-order: every path's parent directory was listed before it.
  std::vector<std::string> seen;
  // For "snapshots/r/q4" the part before the last slash, "snapshots/r", must already be in `seen`.
  // A name without a slash lies directly in the listed directory and has no listed parent.
  for (const auto& d : tree->dirs) {
    const auto slash = d.rfind('/');
    if (slash != std::string::npos) {
      EXPECT_TRUE(std::find(seen.begin(), seen.end(), d.substr(0, slash)) != seen.end()) << d;
    }
    seen.push_back(d);
  }
  // The snapshot links climb into blobs from a nested directory and stay valid.
  EXPECT_TRUE(std::any_of(tree->links.begin(), tree->links.end(), [](const OriginTreeLink& l) {
    // The link's directory, snapshots/<revision>/q4, is three levels down, so three ".." lead
    // exactly to the repository, where blobs lies.
    return l.path.starts_with("snapshots/") && l.path.ends_with("/q4/m.gguf") && l.target.starts_with("../../../blobs/");
  }));

  auto empty = list_tree(*session, handle_of(*session, {"hub", repo.filename().string(), "empty"}));
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_TRUE(empty->dirs.empty() && empty->files.empty() && empty->links.empty());
}

TEST_F(NfsOriginCallsTest, SixteenLevelsAreListedAndTheSeventeenthFailsWithItsPathAlreadyListed) {
  const auto dir = case_dir("deep");
  fs::path at = dir / "top";
  std::string rel;
  for (int level = 1; level <= 17; ++level) {
    at /= "d" + std::to_string(level);
    // Builds the same path as text, "d1", then "d1/d2" and so on, to compare with the listing's
    // relative paths.
    rel += (rel.empty() ? "" : "/") + ("d" + std::to_string(level));
  }
  fs::create_directories(at);
  // Dropping the last component gives d1 to d16 under a separate top, which is the deepest tree
  // that still lists.
  fs::create_directories(dir / "top16" / at.parent_path().lexically_relative(dir / "top"));
  auto session = open(origin_at("deep"));

  OriginRepoTree partial;
  auto too_deep = list_tree(*session, handle_of(*session, {"top"}), &partial);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error(), "nfs origin: repo tree too deep");
  // The seventeenth directory is recorded before the listing refuses to go into it, so the partial
  // tree holds 17 entries and ends with the deepest path.
  ASSERT_EQ(partial.dirs.size(), 17u);
  EXPECT_EQ(partial.dirs.back(), rel);

  auto sixteen = list_tree(*session, handle_of(*session, {"top16"}));
  ASSERT_TRUE(sixteen) << sixteen.error();
  EXPECT_EQ(sixteen->dirs.size(), 16u);
}

TEST_F(NfsOriginCallsTest, LinksPointingOutsideTheListedDirectoryFailTheListingNamingTheLink) {
  struct Case {
    const char* link_path;
    const char* target;
    // A link beside it that stays inside, and through which it climbs out.
    const char* companion_path = nullptr;
    const char* companion_target = nullptr;
  };
  int n = 0;
  // Counting leading ".." is not enough for the last two. From a, "b/../../../x" goes to a/b, a,
  // top and then above it. In a/b, A leads to top, so the ".." after it in B already leave, though
  // B's text alone would end at top.
  for (const Case& c : {Case{"abs", "/etc/passwd"}, Case{"a/b/out", "../../../x"}, Case{"up", "../sibling"},
                        Case{"a/sneaky", "b/../../../x"}, Case{"a/b/B", "A/../../..", "a/b/A", "../.."}}) {
    SCOPED_TRACE(c.link_path);
    // A folder of its own per case: the server caches what it listed.
    const std::string name = "escape" + std::to_string(n++);
    const auto dir = case_dir(name);
    fs::create_directories(dir / "top" / "a" / "b");
    if (c.companion_path != nullptr) fs::create_symlink(c.companion_target, dir / "top" / c.companion_path);
    // A symlink stores its target as text, so none of these targets has to exist.
    fs::create_symlink(c.target, dir / "top" / c.link_path);
    auto session = open(origin_at(name));
    auto listed = list_tree(*session, handle_of(*session, {"top"}));
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), std::string("nfs origin: the link \"") + c.link_path +
                                  "\" points outside the listed directory (target \"" + c.target + "\")");
  }
}

// Each target followed through the listed tree, listed links included: a
// pair that each climb within bounds on their own text (A to "../..", B to
// "A/../../..") ends above the listed directory once A is expanded.
TEST(NfsRepoTreeLinks, TargetsAreFollowedThroughListedLinksAndMayNotLeaveTheListedDirectory) {
  struct Case {
    std::vector<OriginTreeLink> links;
    std::string refused;  // the link named in the failure, empty when none
    std::string why = "points outside the listed directory";
  };
  // In a, d stands for a/b/c: three ".." after it end at the listed directory and pass, a fourth
  // leaves it. The two links that name each other never end and are stopped by the limit on links.
  // For that limit the first link counts too: l1 to l8 are eight and pass, l0 in front makes nine
  // and is refused.
  const std::vector<Case> cases = {
      {{{"snapshots/rev/w", "../../blobs/x"}, {"snapshots/rev/q4/w", "../../../blobs/x"}}, ""},
      {{{"snapshots/rev/w", "../../../x"}}, "snapshots/rev/w"},
      {{{"x", "./y"}, {"a/l", "b/../../x"}}, ""},
      {{{"up", "../x"}}, "up"},
      {{{"a/abs", "/a/x"}}, "a/abs"},
      {{{"a/b/A", "../.."}, {"a/b/B", "A/../../.."}}, "a/b/B"},
      {{{"a/b/A", "../.."}, {"a/b/C", "A/x/../y"}}, ""},
      {{{"a/d", "b/c"}, {"a/l", "d/../../../x"}}, ""},
      {{{"a/d", "b/c"}, {"a/l", "d/../../../../x"}}, "a/l"},
      {{{"s/A", "B"}, {"s/B", "A"}}, "s/A", "goes through more than 8 links"},
      // A link without a path stands in the listed directory (a fuzzer's tree
      // whose first such link read before the start of its path).
      {{{"", "x"}, {"a/up", "../y"}}, ""},
      {{{"", "x/.."}, {"d/l", "../../z"}}, "d/l"},
      {{{"c/l1", "l2"}, {"c/l2", "l3"}, {"c/l3", "l4"}, {"c/l4", "l5"}, {"c/l5", "l6"}, {"c/l6", "l7"}, {"c/l7", "l8"},
        {"c/l8", "f"}},
       ""},
      {{{"c/l0", "l1"}, {"c/l1", "l2"}, {"c/l2", "l3"}, {"c/l3", "l4"}, {"c/l4", "l5"}, {"c/l5", "l6"}, {"c/l6", "l7"},
        {"c/l7", "l8"}, {"c/l8", "f"}},
       "c/l0", "goes through more than 8 links"},
  };
  for (const auto& c : cases) {
    OriginRepoTree tree;
    // Only the links are filled in, so the check has to work from them alone; a component that is
    // no listed link counts as a plain name.
    tree.links = c.links;
    const auto refused = listed_link_escape(tree);
    if (c.refused.empty()) {
      EXPECT_FALSE(refused) << *refused;
      continue;
    }
    // The expected text quotes the target of the refused link, so `refused` must be the path of a
    // link in the same case.
    const auto link = std::find_if(c.links.begin(), c.links.end(), [&](const auto& l) { return l.path == c.refused; });
    // With no failure reported, the empty string makes this a readable mismatch instead of a read
    // from an empty optional.
    EXPECT_EQ(refused.value_or(""),
              "nfs origin: the link \"" + c.refused + "\" " + c.why + " (target \"" + link->target + "\")");
  }
}

}  // namespace
}  // namespace tlvn::nfs
