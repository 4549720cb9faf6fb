// Seeding uploads into a real NFS server (ganesha), checked against the
// export's backing folder: the mirrored tree, resumed uploads, the depth
// limit, odd names and special files, and the small calls beside them; then
// the whole-repository fetch of what was uploaded into another hub.
#include "nfs/nfs_seed.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "cache/repo_state.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "nfs/nfs_stripe.hpp"
#include "nfs/nfs_walk.hpp"
#include "fake_clock/pause_skipping_clock.hpp"
#include "nfs_fixture.hpp"
#include "staging/origin_whole_fetch.hpp"

namespace tlvn::nfs {
namespace {

namespace fs = std::filesystem;
using SeedSessionPtr = std::unique_ptr<NfsOriginSession>;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, the same
// as an empty file, so a check for emptiness needs fs::file_size or fs::is_regular_file beside it.
std::string seed_read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Nothing differs, links compared by their target text.
bool trees_equal(const fs::path& a, const fs::path& b, std::string* report) {
  // The paths go to a shell inside single quotes, so they must hold no single quote themselves.
  // Sending stderr into the pipe puts diff's own errors, such as a missing folder, in the report
  // too.
  const std::string command = "diff -r --no-dereference '" + a.string() + "' '" + b.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return false;
  char buffer[4096];
  // The pipe is drained to its end before pclose, so diff can write its whole report and leave
  // with its real exit status.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) report->append(buffer, n);
  // diff exits 0 for no difference, 1 for a difference and 2 for trouble; only 0 counts as equal,
  // so a tree that could not be read fails the check.
  return ::pclose(pipe) == 0;
}

// Blocking wrappers around the asynchronous calls: each hands its task to run() and returns the
// finished result. A test names its case once, using case_dir(name) for the folder on the server's
// disk and origin_at(name) for the same folder seen over NFS.
class NfsSeedTest : public testing::NfsServerTest {
 protected:
  // Throws on failure because a gtest ASSERT works only in a function returning void, and this one
  // must return the session.
  SeedSessionPtr open(NfsOrigin origin) {
    auto session = run(NfsOriginSession::open(std::move(origin), real_clock()));
    if (!session) throw std::runtime_error(session.error());
    return std::move(*session);
  }
  std::expected<void, OriginTransferError> upload(NfsOriginSession& session, const fs::path& local,
                                                  const FileHandle& remote) {
    return run(seed_upload_tree(session, seed_source(local), remote, nullptr, 0));
  }
  // The repository uploaded into EXPORT/NAME/hub/models--org--name.
  void publish(const std::string& name, const fs::path& repo) {
    // Makes the backing folder first, since the session opened next takes that folder as its root.
    // An ASSERT that fails in here leaves only this helper: the failure is recorded, but the
    // calling test runs on.
    case_dir(name);
    auto session = open(origin_at(name));
    auto hub = run(nfs_mkdir(*session, session->root(), "hub"));
    ASSERT_TRUE(hub) << hub.error().display();
    auto dir = run(nfs_mkdir(*session, *hub, "models--org--name"));
    ASSERT_TRUE(dir) << dir.error().display();
    auto uploaded = upload(*session, repo, *dir);
    ASSERT_TRUE(uploaded) << uploaded.error().display();
  }
  std::expected<void, OriginTransferError> fetch_whole(const std::string& name, const fs::path& repo_dir,
                                                       std::shared_ptr<Clock> clock = nullptr) {
    staging::WholeFetchRequest request;
    request.origin = origin_at(name);
    request.repo_id = "org/name";
    request.repo_dir = repo_dir;
    // Without a clock the request keeps the one it starts with; a test passes its own to count or
    // skip the pauses between attempts.
    if (clock) request.clock = std::move(clock);
    return run(staging::fetch_origin_repo_whole(std::move(request)));
  }
};

// A snapshot entry is a link into the blobs folder, so the last part of its text is the blob's
// name. That holds for nested files as well, whatever number of ".." steps the text starts with.
// Throws if the entry is not a link.
std::string seed_blob_name(const fs::path& repo, std::string_view revision, const std::string& file) {
  return fs::read_symlink(repo / "snapshots" / std::string(revision) / file).filename().string();
}

// Uploads one repository with two revisions as root and again as uid 1000, then compares the
// server's disk with the source: content and link texts by diff, owners and modes by a walk of its
// own.
TEST_F(NfsSeedTest, AnUploadedHubRepositoryMirrorsTheLocalTreeWithLinkTextsModesAndOwners) {
  testing::TempDir local;
  testing::HubFixture hub(local.path());
  // The files cover an empty one, a nested one and one of 3 MiB. The second add_repo adds revision
  // B to the same repository, with other content for config.json, so both snapshots are in the
  // uploaded tree.
  hub.add_repo("org/name", testing::kRevisionA,
               {{"config.json", "{}"}, {"q4/m.gguf", std::string(3u << 20, 'w')}, {"empty.txt", ""}});
  const fs::path repo =
      hub.add_repo("org/name", testing::kRevisionB, {{"config.json", "{\"b\":1}"}, {"nested/deep/x.bin", "xx"}});

  struct Case {
    std::string name;
    std::optional<std::uint32_t> id;  // uid and gid of the settings; none: root
  };
  for (const Case& c : {Case{"seed-root", std::nullopt}, Case{"seed-1000", 1000u}}) {
    SCOPED_TRACE(c.name);
    const fs::path backing = case_dir(c.name);
    NfsOrigin origin = origin_at(c.name);
    if (c.id) {
      // The test made this folder under its own user, so it is handed to uid 1000 before a session
      // acting as that user creates entries in it. Giving files away needs the test to run as
      // root.
      ASSERT_EQ(::chown(backing.c_str(), *c.id, *c.id), 0);
      origin.uid = c.id;
      origin.gid = c.id;
    }
    auto session = open(origin);
    auto staging = run(nfs_mkdir(*session, session->root(), "models--org--name.staging-tmp"));
    ASSERT_TRUE(staging) << staging.error().display();
    auto uploaded = upload(*session, repo, *staging);
    ASSERT_TRUE(uploaded) << uploaded.error().display();

    const fs::path remote = backing / "models--org--name.staging-tmp";
    std::string report;
    EXPECT_TRUE(trees_equal(repo, remote, &report)) << report;
    const std::uint32_t owner = c.id.value_or(0);
    std::size_t links = 0;
    // diff does not compare owners or modes, so they are checked here entry by entry. The iterator
    // does not step into linked folders, so the walk stays inside the uploaded tree.
    for (const auto& entry : fs::recursive_directory_iterator(remote)) {
      struct stat st {};
      // lstat looks at a link itself, not at its target, so the links' own owners are checked as
      // well.
      ASSERT_EQ(::lstat(entry.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, owner) << entry.path();
      EXPECT_EQ(st.st_gid, owner) << entry.path();
      if (S_ISDIR(st.st_mode)) {
        // The mask 07777 takes in the setuid, setgid and sticky bits, so a stray one of these
        // fails the check too.
        EXPECT_EQ(st.st_mode & 07777, 0755u) << entry.path();
      }
      if (S_ISREG(st.st_mode)) {
        EXPECT_EQ(st.st_mode & 07777, 0644u) << entry.path();
      }
      if (S_ISLNK(st.st_mode)) {
        ++links;
        const auto rel = entry.path().lexically_relative(remote);
        EXPECT_EQ(fs::read_symlink(entry.path()), fs::read_symlink(repo / rel));
        EXPECT_TRUE(fs::read_symlink(entry.path()).is_relative());
      }
    }
    // Three files in revision A and two in revision B make five snapshot links. The count also
    // shows that the link checks above did run.
    EXPECT_EQ(links, 5u);
  }
}

// Prepares the remote folder as an earlier, interrupted upload might have left it, with one entry
// for each decision the upload takes, then uploads once and checks what each entry became.
TEST_F(NfsSeedTest, AResumedUploadKeepsSameSizeFilesContinuesShorterOnesAndRemakesLongerOnesAndLinks) {
  testing::TempDir local;
  const std::string shorter(100, 's');
  testing::write_file(local.path() / "same.bin", "abcdef");
  testing::write_file(local.path() / "short.bin", shorter);
  testing::write_file(local.path() / "long.bin", "0123456789");
  testing::write_file(local.path() / "empty.txt", "");
  fs::create_symlink("same.bin", local.path() / "lnk");
  fs::create_symlink("same.bin", local.path() / "kept-lnk");
  fs::create_symlink("same.bin", local.path() / "moved-lnk");

  const fs::path backing = case_dir("resume");
  // Six bytes like the local "abcdef" but different ones, so the result shows that size alone
  // decides whether a file is skipped.
  testing::write_file(backing / "same.bin", "XXXXXX");
  // 6 + 34 = 40 bytes against 100 locally, so the upload sends bytes 40 to 99. The foreign
  // "PREFIX" survives at the start, which proves that the first 40 were left alone.
  testing::write_file(backing / "short.bin", "PREFIX" + std::string(34, 's'));
  testing::write_file(backing / "long.bin", std::string(50, 'L'));
  // A folder with content stands where a link belongs; it has to be removed as a tree before the
  // link can be made.
  testing::write_file(backing / "lnk" / "a" / "b.txt", "a tree under the link's name");
  testing::write_file(backing / "extra.txt", "kept");
  fs::create_symlink("same.bin", backing / "kept-lnk");
  fs::create_symlink("long.bin", backing / "moved-lnk");
  struct stat before {};
  // Remembers the inode of the link that is already right; the same number after the upload shows
  // that the link was left in place.
  ASSERT_EQ(::lstat((backing / "kept-lnk").c_str(), &before), 0);

  auto session = open(origin_at("resume"));
  auto uploaded = upload(*session, local.path(), session->root());
  ASSERT_TRUE(uploaded) << uploaded.error().display();
  EXPECT_EQ(seed_read(backing / "same.bin"), "XXXXXX") << "a same-size file is not written";
  EXPECT_EQ(seed_read(backing / "short.bin"), "PREFIX" + shorter.substr(6)) << "only the tail is sent";
  EXPECT_EQ(seed_read(backing / "long.bin"), "0123456789");
  ASSERT_TRUE(fs::is_regular_file(backing / "empty.txt"));
  EXPECT_EQ(fs::file_size(backing / "empty.txt"), 0u);
  ASSERT_TRUE(fs::is_symlink(backing / "lnk"));
  EXPECT_EQ(fs::read_symlink(backing / "lnk"), "same.bin");
  // A link already right is not remade: a second writer of a shared staging
  // directory would otherwise take links out of the published repository.
  struct stat after {};
  ASSERT_EQ(::lstat((backing / "kept-lnk").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(fs::read_symlink(backing / "moved-lnk"), "same.bin");
  // An upload adds and replaces the names it has locally; a remote file with no local counterpart
  // stays.
  EXPECT_EQ(seed_read(backing / "extra.txt"), "kept");

  // A remote file under a local directory's name is not removed.
  testing::TempDir with_dir;
  testing::write_file(with_dir.path() / "sub" / "f", "f");
  testing::write_file(backing / "sub", "a file");
  auto refused = upload(*session, with_dir.path(), session->root());
  ASSERT_FALSE(refused);
  // The server's answer to mkdir comes through with the folder's name, and the kind Origin puts
  // the trouble on the remote side.
  EXPECT_EQ(refused.error().display(), "nfs origin mkdir sub: NFS3ERR_EXIST");
  EXPECT_EQ(refused.error().kind(), OriginTransferError::Kind::Origin);
  EXPECT_EQ(seed_read(backing / "sub"), "a file");
}

// Tests both sides of the depth limit: a file under d1/d2/.../d16 arrives, and one under d17 below
// it does not.
TEST_F(NfsSeedTest, SixteenLevelsAreCopiedAndTheSeventeenthIsMadeBeforeTheUploadRefusesIt) {
  testing::TempDir local;
  fs::path deepest = local.path();
  for (int level = 1; level <= 16; ++level) deepest /= "d" + std::to_string(level);
  testing::write_file(deepest / "f.txt", "deep");
  const fs::path backing = case_dir("depth");
  auto session = open(origin_at("depth"));
  auto uploaded = upload(*session, local.path(), session->root());
  ASSERT_TRUE(uploaded) << uploaded.error().display();
  const fs::path mirrored = backing / fs::relative(deepest, local.path());
  EXPECT_EQ(seed_read(mirrored / "f.txt"), "deep");

  // Added only after the first upload succeeded. The second one has to pass through d1 to d16
  // already on the server, so an existing remote directory is accepted where a file of that name
  // is refused.
  testing::write_file(deepest / "d17" / "g.txt", "too deep");
  auto refused = upload(*session, local.path(), session->root());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "nfs origin: local tree too deep");
  // Local, not Origin: the reason lies in the source tree.
  EXPECT_EQ(refused.error().kind(), OriginTransferError::Kind::Local);
  // The directory is made before the depth check on entering it, so a refused upload leaves an
  // empty d17 behind. Moving the check ahead of the mkdir would change this result.
  EXPECT_TRUE(fs::is_directory(mirrored / "d17"));
  EXPECT_FALSE(fs::exists(mirrored / "d17" / "g.txt"));
}

TEST_F(NfsSeedTest, ANonUtf8NameArrivesWithAReplacementAndAFifoIsPassedOver) {
  testing::TempDir local;
  // The byte FF can occur nowhere in valid UTF-8, so the name is certain to need a replacement.
  testing::write_file(local.path() / "bad\xff.txt", "odd name");
  // Opening a fifo to read normally waits for a writer, and there is none here, so an upload that
  // treated it as a file could hang.
  ASSERT_EQ(::mkfifo((local.path() / "pipe").c_str(), 0644), 0);
  testing::write_file(local.path() / "after.txt", "after");
  const fs::path backing = case_dir("names");
  auto session = open(origin_at("names"));
  auto uploaded = upload(*session, local.path(), session->root());
  ASSERT_TRUE(uploaded) << uploaded.error().display();
  // EF BF BD is the UTF-8 form of U+FFFD, the replacement character: one bad byte became these
  // three, and the content came over unchanged.
  EXPECT_EQ(seed_read(backing / "bad\xEF\xBF\xBD.txt"), "odd name");
  // symlink_status does not follow links, so this rules out any entry of that name, even a
  // dangling link.
  EXPECT_FALSE(fs::exists(fs::symlink_status(backing / "pipe")));
  EXPECT_EQ(seed_read(backing / "after.txt"), "after");
}

TEST_F(NfsSeedTest, MkdirWriteRemoveAndTheRemoteRevisionOnARealServer) {
  const fs::path backing = case_dir("calls");
  auto session = open(origin_at("calls"));

  auto made = run(nfs_mkdir(*session, session->root(), "made"));
  ASSERT_TRUE(made) << made.error().display();
  EXPECT_TRUE(fs::is_directory(backing / "made"));
  // nfs_mkdir is strict: a second call for the same name is an error. A caller that accepts an
  // existing directory has to handle NFS3ERR_EXIST itself.
  auto again = run(nfs_mkdir(*session, session->root(), "made"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "nfs origin mkdir made: NFS3ERR_EXIST");

  // CREATE keeps an existing file: the data overwrite its start, its tail stays.
  testing::write_file(backing / "marker", "0123456789");
  // Two bytes over ten leave "ab23456789". A caller that needs the file to hold just the new data
  // must remove the old one first.
  auto written = run(nfs_write_file_chunks(*session, session->root(), "marker", "ab"));
  ASSERT_TRUE(written) << written.error().display();
  EXPECT_EQ(seed_read(backing / "marker"), "ab23456789");
  // With no data there is nothing to write, yet the file must still be created.
  auto empty = run(nfs_write_file_chunks(*session, session->root(), "empty", ""));
  ASSERT_TRUE(empty) << empty.error().display();
  EXPECT_EQ(fs::file_size(backing / "empty"), 0u);

  // A tree with nested folders and links: the links go, their targets stay.
  testing::write_file(backing / "outside" / "keep.txt", "kept");
  testing::write_file(backing / "tree" / "a" / "b" / "c.txt", "c");
  // From tree/a the text "../../outside" leads to the folder "outside" next to "tree". A removal
  // that followed it, or the link to "/" below, would delete files beyond the tree.
  fs::create_symlink("../../outside", backing / "tree" / "a" / "to-outside");
  fs::create_symlink("/", backing / "tree" / "root-link");
  auto removed = run(nfs_remove_tree(*session, session->root(), "tree"));
  ASSERT_TRUE(removed) << removed.error().display();
  EXPECT_FALSE(fs::exists(fs::symlink_status(backing / "tree")));
  EXPECT_EQ(seed_read(backing / "outside" / "keep.txt"), "kept");
  // Removing what is not there counts as success, for a tree and for a file, so a cleanup can be
  // repeated.
  auto nothing = run(nfs_remove_tree(*session, session->root(), "tree"));
  EXPECT_TRUE(nothing) << nothing.error().display();
  auto no_file = run(nfs_remove_file(*session, session->root(), "never-there"));
  EXPECT_TRUE(no_file) << no_file.error().display();

  testing::HubFixture hub(backing);
  hub.add_repo("org/name", testing::kRevisionA, {{"config.json", "{}"}});
  auto hub_dir = run(nfs_lookup_optional(*session, session->root(), "hub"));
  // Two layers of result: the outer one tells whether the call worked, the inner one whether the
  // name exists. Both must hold before the handle is used.
  ASSERT_TRUE(hub_dir && *hub_dir);
  auto present = run(seed_read_remote_revision(*session, **hub_dir, "models--org--name"));
  ASSERT_TRUE(present) << present.error().display();
  EXPECT_EQ(*present, std::string(testing::kRevisionA));
  // A repository that is not there is a successful answer without a value, so a caller can tell
  // "not uploaded yet" from a failed call.
  auto absent = run(seed_read_remote_revision(*session, **hub_dir, "models--org--other"));
  ASSERT_TRUE(absent) << absent.error().display();
  EXPECT_FALSE(*absent);
}

TEST_F(NfsSeedTest, AnUploadedRepositoryFetchedWholeIntoAnotherHubHasNoDifference) {
  testing::TempDir local;
  testing::HubFixture hub(local.path());
  // The two large files sit on either side of the striping limit: 8 x 1024 x 1024 = 8,388,608
  // bytes, and one byte less.
  const fs::path repo = hub.add_repo("org/name", testing::kRevisionA,
                                     {{"striped.bin", std::string(8'388'608, 'S')},
                                      {"sequential.bin", std::string(8'388'607, 'q')},
                                      {"config.json", "{}"},
                                      {"q4/m.gguf", "weights"},
                                      {"empty.txt", ""}});
  publish("whole", repo);

  testing::TempDir second;
  const fs::path target = second.path() / "hub" / "models--org--name";
  // Only the parent is created; the target itself must be absent, as the fetch puts it in place.
  fs::create_directories(target.parent_path());
  // The counter keeps running across fetches, so the test compares its value before and after.
  const auto striped_before = striped_reads_started();
  auto fetched = fetch_whole("whole", target);
  ASSERT_TRUE(fetched) << fetched.error().display();
  std::string report;
  EXPECT_TRUE(trees_equal(repo, target, &report)) << report;
  EXPECT_EQ(striped_reads_started() - striped_before, 1u) << "exactly 8 MiB striped, one byte less sequential";
  // The staging folder stands beside the target and must be gone once the fetch has succeeded.
  EXPECT_FALSE(fs::exists(second.path() / "hub" / "models--org--name.staging-tmp"));
}

// The identity file the node writes in a staging folder it makes, bound to
// it: what a fetch cut short leaves (the folder private, as the node makes it).
void write_staging_mark(const fs::path& staging, std::string_view revision) {
  // The folder has to exist before the mark is written, because the mark's text includes the
  // folder's identity taken from lstat. The same text in another folder would not be bound to it.
  fs::create_directories(staging);
  fs::permissions(staging, fs::perms::owner_all);
  struct stat st {};
  ASSERT_EQ(::lstat(staging.c_str(), &st), 0);
  testing::write_file(staging / ".tlvn-staging-revision", cache::bound_mark_text(revision, cache::identity_of(st)));
}

// Two fetches of the same repository, each starting from a prepared staging folder: first one
// marked with revision B, then one marked with the revision being fetched.
TEST_F(NfsSeedTest, AFetchResetsAnotherRevisionsStagingAndContinuesItsOwnWithoutWritingThroughLinks) {
  testing::TempDir local;
  testing::HubFixture hub(local.path());
  const std::string content(100'000, 'c');
  const fs::path repo =
      hub.add_repo("org/name", testing::kRevisionA, {{"partial.bin", content}, {"planted.bin", "planted content"}});
  publish("whole-resume", repo);
  const std::string partial_blob = seed_blob_name(repo, testing::kRevisionA, "partial.bin");
  const std::string planted_blob = seed_blob_name(repo, testing::kRevisionA, "planted.bin");

  testing::TempDir second;
  const fs::path target = second.path() / "hub" / "models--org--name";
  const fs::path staging = second.path() / "hub" / "models--org--name.staging-tmp";

  // Another revision's staging directory goes whole.
  write_staging_mark(staging, testing::kRevisionB);
  // The junk file has no counterpart in the repository, so if the old staging were kept, the tree
  // comparison after the fetch would report it.
  testing::write_file(staging / "junk.txt", "from another revision");
  auto reset = fetch_whole("whole-resume", target);
  ASSERT_TRUE(reset) << reset.error().display();
  std::string report;
  EXPECT_TRUE(trees_equal(repo, target, &report)) << report;

  // The same revision: a partial is continued after its own bytes (here
  // altered, to show they are not read again), and a link planted in a
  // partial's place is removed, never written through.
  fs::remove_all(target);
  write_staging_mark(staging, testing::kRevisionA);
  // The partial is 2 + 998 = 1,000 bytes of 100,000. The fetch continues at offset 1,000, so the
  // finished blob still starts with "XX".
  testing::write_file(staging / "blobs" / partial_blob, "XX" + content.substr(2, 998));
  testing::write_file(second.path() / "victim", "victim");
  // Opening this name for writing in the ordinary way would follow the link and change "victim",
  // which lies outside the staging folder.
  fs::create_symlink(second.path() / "victim", staging / "blobs" / planted_blob);
  auto resumed = fetch_whole("whole-resume", target);
  ASSERT_TRUE(resumed) << resumed.error().display();
  EXPECT_EQ(seed_read(target / "blobs" / partial_blob), "XX" + content.substr(2));
  EXPECT_EQ(seed_read(second.path() / "victim"), "victim");
  EXPECT_FALSE(fs::is_symlink(target / "blobs" / planted_blob));
  EXPECT_EQ(seed_read(target / "blobs" / planted_blob), "planted content");
}

TEST_F(NfsSeedTest, AListingWithAnEscapingLinkStopsTheFetchBeforeAnythingIsRenamed) {
  testing::TempDir local;
  testing::HubFixture hub(local.path());
  const fs::path repo = hub.add_repo("org/name", testing::kRevisionA, {{"config.json", "{}"}});
  // Read from snapshots/REVISION, two ".." steps reach the repository's own folder and the third
  // leaves it. The upload copies the text as it is, so publish succeeds and the refusal has to
  // come from the fetch.
  fs::create_symlink("../../../../../etc/passwd", repo / "snapshots" / std::string(testing::kRevisionA) / "escape");
  publish("whole-escape", repo);

  testing::TempDir second;
  const fs::path target = second.path() / "hub" / "models--org--name";
  // Skips the pauses between attempts and counts them, so the test need not wait.
  auto clock = std::make_shared<testing::PauseSkippingClock>(staging::kWholeFetchPause);
  auto refused = fetch_whole("whole-escape", target, clock);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("nfs origin: whole-repo fetch failed after 3 attempts: "),
            std::string::npos);
  EXPECT_NE(refused.error().display().find("escape"), std::string::npos) << refused.error().display();
  // Three attempts have two pauses between them; there is none after the last.
  EXPECT_EQ(clock->pauses, 2);
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
}

// A hub writer (another uid) swaps a folder of its repository's snapshot
// with a link to a folder only root may read, over and over, while the node
// seeds that repository: an upload may fail or copy the writer's own tree,
// but nothing of the root-only folder ever reaches the origin.
TEST_F(NfsSeedTest, AFolderSwappedForALinkWhileTheSeedRunsNeverUploadsWhatTheLinkLeadsTo) {
  testing::TempDir local;
  const std::string secret = "PRIVATE KEY of root, never to leave";
  // The folder lies outside the repository, so its content can reach the origin only by way of the
  // link.
  const fs::path hidden = local.path() / "root-only";
  testing::write_file(hidden / "id_ed25519", secret);
  ASSERT_EQ(::chmod(hidden.c_str(), 0700), 0);
  ASSERT_EQ(::chmod((hidden / "id_ed25519").c_str(), 0600), 0);
  const fs::path repo = testing::HubFixture(local.path() / "cache")
                            .add_repo("org/name", testing::kRevisionA, {{"config.json", "{}"}, {"extra/a.txt", "a"}});
  const fs::path snapshot = repo / "snapshots" / std::string(testing::kRevisionA);
  fs::create_directory_symlink(hidden, snapshot / ".extra-link");
  // lchown changes a link itself and not its target, and the iterator does not enter linked
  // folders, so the root-only folder keeps its owner.
  for (const auto& e : fs::recursive_directory_iterator(repo))
    ASSERT_EQ(::lchown(e.path().c_str(), 2000, 2000), 0) << e.path();
  // The iterator yields what is below the repository but not the repository folder itself, hence
  // this extra call.
  ASSERT_EQ(::chown(repo.c_str(), 2000, 2000), 0);

  // The writer, a child as uid 2000, swaps the two names until it is killed.
  const int at = ::open(snapshot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Opened before the fork, while still root: the child then renames relative to this descriptor
  // and needs no access to the folders above.
  ASSERT_GE(at, 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The group goes first, since a process that has given up uid 0 may no longer change its
    // group. _exit leaves the child without running the test program's own cleanup.
    if (::setresgid(2000, 2000, 2000) != 0 || ::setresuid(2000, 2000, 2000) != 0) ::_exit(2);
    // RENAME_EXCHANGE swaps both names in one step, so "extra" exists at every moment, as either
    // the real folder or the link. The upload can meet the change between any two of its own
    // calls.
    for (;;) ::renameat2(at, "extra", at, ".extra-link", RENAME_EXCHANGE);
  }
  ::close(at);

  const fs::path backing = case_dir("swapped");
  auto session = open(origin_at("swapped"));
  // The outcome depends on timing, so the upload is repeated, each time into a new remote folder.
  constexpr int kTrials = 60;
  int uploaded = 0;
  for (int trial = 0; trial < kTrials; ++trial) {
    const std::string name = "try-" + std::to_string(trial);
    auto remote = run(nfs_mkdir(*session, session->root(), name));
    ASSERT_TRUE(remote) << remote.error().display();
    // A failed upload is allowed here; only the successful ones are counted.
    if (upload(*session, repo, *remote)) ++uploaded;
  }
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);

  std::vector<std::string> leaked;
  for (const auto& e : fs::recursive_directory_iterator(backing)) {
    // is_regular_file follows links, so links are sorted out first. A copied link is harmless
    // text, but reading through it here could reach the secret on the local disk and be counted as
    // a leak.
    if (e.is_symlink() || !e.is_regular_file()) continue;
    // The name is checked as well as the content, so a copy that arrived empty or cut short is
    // found too.
    if (e.path().filename() == "id_ed25519" || seed_read(e.path()).find(secret) != std::string::npos)
      leaked.push_back(e.path().lexically_relative(backing).string());
  }
  // gtest evaluates the message only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(leaked.empty()) << leaked.size() << " of " << kTrials << " uploads carried the root-only file, first "
                              << leaked.front();
  // Records how many uploads went through, so a run in which few or none succeeded can be told
  // apart in the test report.
  RecordProperty("uploads_through", uploaded);
}

}  // namespace
}  // namespace tlvn::nfs
