// What a real server will not show, against the scripted fault server:
// replies without handles, failing statuses, unusual write answers, held and
// unanswered READs and WRITEs, a refused mount, hostile entry names.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/log.hpp"
#include "fake_clock/manual_clock.hpp"
#include "fake_clock/pause_skipping_clock.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "nfs/nfs_read.hpp"
#include "nfs/nfs_repo_tree.hpp"
#include "nfs/nfs_seed.hpp"
#include "nfs/nfs_stripe.hpp"
#include "nfs/nfs_walk.hpp"
#include "nfs/nfs_write.hpp"
#include "nfs_fault_server/nfs_fault_server.hpp"
#include "nfs_fixture.hpp"
#include "staging/origin_whole_fetch.hpp"
#include "support/test_support.hpp"

namespace tlvn::nfs {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::NfsFaultServer;
using Reply = NfsFaultServer::Reply;
using Call = NfsFaultServer::Call;
using SessionPtr = std::unique_ptr<NfsOriginSession>;
// 1 MiB, or 1,048,576 bytes. The striped read tests use it as the length of one stripe, and the
// upload tests as the largest piece sent in one WRITE.
constexpr std::uint64_t kFaultMiB = 1u << 20;

// Each test talks to a fault server of its own. Tests script its replies, drive the client through
// run(), and then judge the client by the calls that the server recorded.
class NfsFaultTest : public ::testing::Test {
 protected:
  // The table tests call this again for each row. That replaces the server, so no node, script or
  // recorded call of one row reaches the next.
  void SetUp() override {
    auto started = NfsFaultServer::start();
    ASSERT_TRUE(started) << started.error();
    server_ = std::move(*started);
  }

  // Runs `task` on the test's loop; while `gate` (when given) is set, moves
  // `clock` on by `step` whenever something sleeps on it, never beyond `cap`
  // in all (past it the task must end on what the clock already shows).
  template <class T>
  T run(asio::awaitable<T> task, testing::ManualClock* clock = nullptr, const std::atomic<bool>* gate = nullptr,
        std::chrono::milliseconds step = 1s, std::chrono::milliseconds* advanced = nullptr,
        std::chrono::milliseconds cap = std::chrono::milliseconds::max()) {
    std::optional<T> result;
    std::exception_ptr failure;
    // Set last in the completion handler. The test thread polls only this flag while the loop
    // runs, and reads result and failure after the join.
    std::atomic<bool> done{false};
    // The previous run left the context stopped, and without a restart io_.run() would return at
    // once.
    io_.restart();
    asio::co_spawn(io_, std::move(task), [&](std::exception_ptr e, T value) {
      failure = e;
      if (!e) result.emplace(std::move(value));
      done = true;
    });
    std::thread loop([this] { io_.run(); });
    // Real time, whatever the manual clock shows, so a client that hangs ends the test instead of
    // blocking it.
    const auto limit = std::chrono::steady_clock::now() + 120s;
    std::chrono::milliseconds moved{0};
    while (!done && std::chrono::steady_clock::now() < limit) {
      // The clock moves only while something sleeps on it, so no time passes before a timer is
      // set. With a cap of 30 s and a step of 1 s the last move starts at 29 s and ends at exactly
      // 30 s.
      if (clock != nullptr && (gate == nullptr || *gate) && clock->sleeping() > 0 && moved <= cap - step) {
        clock->advance(step);
        moved += step;
        if (advanced != nullptr) *advanced += step;
      }
      std::this_thread::sleep_for(1ms);
    }
    // Only a stopped loop lets the join return when the task never finished; the missing result
    // then becomes the exception below.
    if (!done) io_.stop();
    loop.join();
    if (failure) std::rethrow_exception(failure);
    if (!result) throw std::runtime_error("the client did not finish within 120 s");
    return std::move(*result);
  }
  // Throws on failure because a function that returns a value cannot use ASSERT. GoogleTest
  // reports the exception as a failure of the test.
  SessionPtr open(ClockPtr clock = real_clock()) {
    auto session = run(NfsOriginSession::open(server_->origin(), std::move(clock)));
    if (!session) throw std::runtime_error(session.error());
    return std::move(*session);
  }
  // Starts at the given node with an empty path and depth 0, so the paths in the tree are relative
  // to that node.
  std::expected<void, std::string> list(NfsOriginSession& session, std::uint64_t top, OriginRepoTree* tree) {
    return run(list_origin_repo_tree(session, server_->handle_of(top), "", tree, 0));
  }

  asio::io_context io_;
  std::unique_ptr<NfsFaultServer> server_;
};

TEST_F(NfsFaultTest, CreateSendsUncheckedMode0644AndLooksTheNameUpOnceWhenTheReplyHasNoHandle) {
  // The CREATE succeeds on the server and only its reply lacks the handle, which is what forces
  // the client to ask by name.
  server_->set_script([](const Call& call, std::size_t) {
    return call.procedure == "CREATE" ? Reply::without_handle() : Reply{};
  });
  auto session = open();
  auto created = run(nfs_create_file(*session, session->root(), "weights.bin"));
  ASSERT_TRUE(created) << created.error().display();

  const auto creates = server_->calls_of("CREATE");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].create_mode, 0u) << "UNCHECKED";
  EXPECT_EQ(creates[0].mode, 0644u);
  // Owner, group and size are left unset in the request, so the server applies its own choice to
  // them.
  EXPECT_FALSE(creates[0].uid || creates[0].gid || creates[0].size);
  EXPECT_EQ(creates[0].atime_how, 0u) << "DONT_CHANGE";
  EXPECT_EQ(creates[0].mtime_how, 0u);
  const auto lookups = server_->calls_of("LOOKUP");
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].name, "weights.bin");
  EXPECT_EQ(lookups[0].handle, session->root());
  EXPECT_FALSE(created->empty());

  // Now the LOOKUP fails as well. The error must speak of the missing handle, not of the status of
  // the LOOKUP.
  server_->set_script([](const Call& call, std::size_t) {
    if (call.procedure == "CREATE") return Reply::without_handle();
    if (call.procedure == "LOOKUP") return Reply::failing(2);
    return Reply{};
  });
  auto lost = run(nfs_create_file(*session, session->root(), "gone.bin"));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().display(), "nfs origin create gone.bin: no handle returned");
  // One LOOKUP for each of the two creates: the failing one was not repeated.
  EXPECT_EQ(server_->calls_of("LOOKUP").size(), 2u);
}

TEST_F(NfsFaultTest, WriteAndFsstatRepliesComeBackWhateverTheirStatusAndCommitComparesVerifiers) {
  const auto file = server_->add(server_->root(), "f", NfsFaultServer::kFile);
  const std::array<char, 8> verifier{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  // nth counts the calls of one procedure from 0, so the third COMMIT is nth 2 no matter how many
  // WRITEs came before. COMMIT 0 returns the verifier of the writes, COMMIT 1 a different one
  // padded with zero bytes, and COMMIT 2 a failure.
  server_->set_script([&](const Call& call, std::size_t nth) {
    if (call.procedure == "WRITE" && nth == 0) return Reply{.write_count = 3, .write_committed = 0, .verifier = verifier};
    if (call.procedure == "WRITE" && nth == 1) return Reply{.write_committed = 1, .verifier = verifier};
    if (call.procedure == "WRITE" && nth == 2) return Reply::failing(28);
    if (call.procedure == "FSSTAT") return Reply::failing(5);
    if (call.procedure == "COMMIT" && nth == 1) return Reply{.verifier = std::array<char, 8>{'o', 't', 'h', 'e', 'r'}};
    if (call.procedure == "COMMIT" && nth == 2) return Reply::failing(5);
    return Reply{.verifier = verifier};
  });
  auto session = open();
  const FileHandle handle = server_->handle_of(file);
  const std::string data = "abcdefgh";
  const std::span<const char> bytes(data.data(), data.size());

  // The server takes 3 of the 8 bytes. The call reports that count as it is and does not continue
  // by itself; going on from there is the caller's work, done here by the next call at offset 3.
  auto fewer = run(nfs_write_call(*session, handle, 0, bytes, NfsStableHow::unstable));
  ASSERT_TRUE(fewer) << fewer.error();
  EXPECT_EQ(fewer->status, kNfs3Ok);
  EXPECT_EQ(fewer->count, 3u);
  EXPECT_EQ(fewer->committed, NfsStableHow::unstable);
  EXPECT_EQ(fewer->verifier, verifier);
  auto synced = run(nfs_write_call(*session, handle, 3, bytes.subspan(3), NfsStableHow::unstable));
  ASSERT_TRUE(synced) << synced.error();
  EXPECT_EQ(synced->committed, NfsStableHow::data_sync);
  // A refused WRITE still gives a result, because an answer did arrive. Callers must look at the
  // status as well, since a result alone does not mean that data was written.
  auto refused = run(nfs_write_call(*session, handle, 0, bytes, NfsStableHow::file_sync));
  ASSERT_TRUE(refused) << refused.error();
  EXPECT_EQ(refused->status, 28);
  auto space = run(nfs_fsstat_call(*session, session->root()));
  ASSERT_TRUE(space) << space.error();
  EXPECT_EQ(space->status, 5);
  EXPECT_EQ(server_->content(file), data);

  EXPECT_TRUE(run(nfs_commit_file(*session, handle, verifier)));
  // A changed verifier means the server may have lost data it had not yet put on stable storage,
  // so the commit fails even though its status was good.
  auto restarted = run(nfs_commit_file(*session, handle, verifier));
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().display(), kCommitVerifierChangedText);
  auto failed = run(nfs_commit_file(*session, handle, verifier));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "nfs origin commit: NFS3ERR_IO");
  // Offset 0 with count 0 asks for the whole file to be committed, by the rules of NFSv3.
  for (const auto& commit : server_->calls_of("COMMIT")) {
    EXPECT_EQ(commit.offset, 0u);
    EXPECT_EQ(commit.count, 0u);
  }
  const auto writes = server_->calls_of("WRITE");
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[1].offset, 3u);
  EXPECT_EQ(writes[1].data, "defgh");
  // 2 is FILE_SYNC on the wire, the mode asked for in the third call.
  EXPECT_EQ(writes[2].stable, 2u);
}

TEST_F(NfsFaultTest, EntryNamesThatAreNotOneComponentAndEntriesWithoutHandlesFailTheListing) {
  struct Case {
    const char* name;
    // Adds the faulty entry to the folder "sub", while the good entries are the same in all rows.
    std::function<void(NfsFaultServer&, std::uint64_t top)> build;
    std::function<Reply(const Call&, std::size_t)> script;
    std::string error;
  };
  const auto plain = [](const Call&, std::size_t) { return Reply{}; };
  // The false at the end of an add() makes the server list the entry without its handle. A file, a
  // folder and a link each have a text of their own for that, and a folder needs its handle even
  // when it is empty.
  const std::vector<Case> cases = {
      {"a name holding a slash",
       [](NfsFaultServer& s, std::uint64_t top) { s.add(top, "a/b", NfsFaultServer::kFile, "x"); }, plain,
       "nfs origin: the server listed an entry named \"a/b\" in \"sub\", which is not a single file name"},
      {"an empty name", [](NfsFaultServer& s, std::uint64_t top) { s.add(top, "", NfsFaultServer::kDir); }, plain,
       "nfs origin: the server listed an entry named \"\" in \"sub\", which is not a single file name"},
      {"a file without a handle",
       [](NfsFaultServer& s, std::uint64_t top) { s.add(top, "f", NfsFaultServer::kFile, "x", false); }, plain,
       "nfs origin: server returned no file handle"},
      {"an empty directory without a handle",
       [](NfsFaultServer& s, std::uint64_t top) { s.add(top, "d", NfsFaultServer::kDir, "", false); }, plain,
       "nfs origin: server returned no dir handle"},
      {"a link without a handle",
       [](NfsFaultServer& s, std::uint64_t top) { s.add(top, "l", NfsFaultServer::kLink, "f", false); }, plain,
       "nfs origin: server returned no link handle"},
      {"a failing READLINK",
       [](NfsFaultServer& s, std::uint64_t top) { s.add(top, "l", NfsFaultServer::kLink, "f"); },
       [](const Call& call, std::size_t) { return call.procedure == "READLINK" ? Reply::failing(5) : Reply{}; },
       "nfs origin readlink: NFS3ERR_IO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh server for the row, with node numbers and recorded calls starting over.
    SetUp();
    const auto top = server_->add(server_->root(), "top", NfsFaultServer::kDir);
    // Added before "sub", so it is already in the tree when the listing fails inside that folder.
    server_->add(top, "first.bin", NfsFaultServer::kFile, "1234");
    // A fifo is neither file, folder nor link. It is passed over without an error, which is why
    // one file is expected below and not two.
    server_->add(top, "fifo", NfsFaultServer::kFifo);
    const auto sub = server_->add(top, "sub", NfsFaultServer::kDir);
    c.build(*server_, sub);
    server_->set_script(c.script);
    auto session = open();
    OriginRepoTree tree;
    auto listed = list(*session, top, &tree);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error(), c.error);
    // What was met before the failure stays listed.
    EXPECT_EQ(tree.dirs, std::vector<std::string>{"sub"});
    ASSERT_EQ(tree.files.size(), 1u);
    EXPECT_EQ(tree.files[0].path, "first.bin");
    EXPECT_EQ(tree.files[0].size, 4u);
  }
}

// Replies no honest server sends: each fails its call with its own text, in
// bounded time, and nothing is written past a buffer (the suite runs under
// AddressSanitizer).
TEST_F(NfsFaultTest, RepliesOfALyingServerFailTheCallWithTheirText) {
  using Outcome = std::expected<void, std::string>;
  // The script makes the server lie and call makes the one client request that meets the lie. The
  // differing result types are brought down to an error text, so the loop can compare them alike.
  struct Case {
    const char* name;
    std::function<Reply(const Call&, std::size_t)> script;
    std::function<Outcome(NfsOriginSession&, std::uint64_t dir)> call;
    std::string error;
  };
  const auto listing = [this](NfsOriginSession& s, std::uint64_t dir) -> Outcome {
    auto entries = run(nfs_readdir_all(s, server_->handle_of(dir)));
    if (!entries) return std::unexpected(entries.error());
    return {};
  };
  const auto tree_listing = [this](NfsOriginSession& s, std::uint64_t dir) -> Outcome {
    OriginRepoTree tree;
    return list(s, dir, &tree);
  };
  const std::vector<Case> cases = {
      {"a READ answering more than asked",
       [](const Call& c, std::size_t) { return c.procedure == "READ" ? Reply{.read_extra = 16} : Reply{}; },
       [this](NfsOriginSession& s, std::uint64_t dir) -> Outcome {
         // Nodes are numbered as they are made, so dir + 1 is the file "blob", added right after
         // the folder in the loop below.
         auto bytes = run(nfs_read_file_into(s, server_->handle_of(dir + 1), 0, 100));
         if (!bytes) return std::unexpected(bytes.error());
         return {};
       },
       "nfs origin read: the server returned more than the 100 bytes asked for"},
      {"a small-file READ answering more than asked",
       [](const Call& c, std::size_t) { return c.procedure == "READ" ? Reply{.read_extra = 1} : Reply{}; },
       [this](NfsOriginSession& s, std::uint64_t dir) -> Outcome {
         auto bytes = run(nfs_read_whole_small_file(s, server_->handle_of(dir + 1), 64));
         if (!bytes) return std::unexpected(bytes.error());
         return {};
       },
       "nfs origin read: the server returned more than the 64 bytes asked for"},
      {"a WRITE accepting more than was sent",
       [](const Call& c, std::size_t) { return c.procedure == "WRITE" ? Reply{.write_count = 100} : Reply{}; },
       [this](NfsOriginSession& s, std::uint64_t dir) -> Outcome {
         // Six bytes are sent and 100 reported as taken. Believing the count would move the offset
         // far past the end of the data.
         auto written = run(nfs_write_file_chunks(s, server_->handle_of(dir), "marker", "abcdef"));
         if (!written) return std::unexpected(written.error().display());
         return {};
       },
       "nfs origin write: the server accepted 100 bytes of the 6 sent"},
      {"cookies that come round again",
       [](const Call& c, std::size_t) {
         if (c.procedure != "READDIRPLUS") return Reply{};
         // The cookies go 0, 5, 9 and then 5 again. The last reply does not repeat the one just
         // before it, so comparing neighbours would miss the circle; earlier cookies have to be
         // remembered.
         return Reply{.readdir_cookie = c.offset == 0 ? 5u : c.offset == 5 ? 9u : 5u};
       },
       listing, "nfs origin readdir: the server repeated a cookie"},
      {"a listing that never ends",
       [](const Call& c, std::size_t) {
         // Each cookie is new, so the check for repeats never fires here and the limit on the
         // number of entries has to end the listing.
         return c.procedure == "READDIRPLUS" ? Reply{.readdir_cookie = c.offset + 1} : Reply{};
       },
       listing, "nfs origin readdir: the server listed more than 100000 entries in one directory"},
      {"entries without attributes whose GETATTR fails",
       [](const Call& c, std::size_t) {
         if (c.procedure == "READDIRPLUS") return Reply{.without_attributes = true};
         return c.procedure == "GETATTR" ? Reply::failing(5) : Reply{};
       },
       tree_listing, "nfs origin getattr: NFS3ERR_IO"},
      {"a directory listed inside itself, removed",
       [](const Call&, std::size_t) { return Reply{}; },
       [this](NfsOriginSession& s, std::uint64_t dir) -> Outcome {
         const auto loop = server_->add(dir, "loop", NfsFaultServer::kDir);
         // The folder now contains itself, so only the depth limit ends the descent.
         server_->add_cycle(loop);
         auto removed = run(nfs_remove_tree(s, server_->handle_of(dir), "loop"));
         if (!removed) return std::unexpected(removed.error().display());
         return {};
       },
       "nfs origin: the tree to remove goes deeper than 16 levels below it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const auto dir = server_->add(server_->root(), "dir", NfsFaultServer::kDir);
    server_->add(dir, "blob", NfsFaultServer::kFile, offset_pattern(1000));  // dir + 1
    // With the blob this makes 500 entries. They have to come after the blob, or dir + 1 would
    // name another node.
    for (int i = 0; i < 499; ++i) server_->add(dir, "f" + std::to_string(i), NfsFaultServer::kFile, "x");
    auto session = open();
    server_->set_script(c.script);
    const auto outcome = c.call(*session, dir);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), c.error);
    // No row may have removed anything. For the folder inside itself this means that the depth
    // error comes before the first removal is sent.
    EXPECT_TRUE(server_->calls_of("REMOVE").empty() && server_->calls_of("RMDIR").empty());
  }
}

// READDIRPLUS may leave an entry's attributes out: one GETATTR each (a
// LOOKUP first for one listed without its handle too) gives the walk the
// link that an entry without them would hide as an empty file.
TEST_F(NfsFaultTest, EntriesListedWithoutAttributesAreAskedForThem) {
  const auto repo = server_->add(server_->root(), "repo", NfsFaultServer::kDir);
  const auto blobs = server_->add(repo, "blobs", NfsFaultServer::kDir);
  server_->add(blobs, "b1", NfsFaultServer::kFile, std::string(300, 'b'));
  const auto snap = server_->add(repo, "snap", NfsFaultServer::kDir);
  server_->add(snap, "w.bin", NfsFaultServer::kLink, "../blobs/b1");
  // Listed without a handle as well as without attributes, so this one takes the LOOKUP path and
  // the link beside it the GETATTR path.
  server_->add(snap, "c.json", NfsFaultServer::kFile, "{}", false);
  server_->set_script([](const Call& c, std::size_t) {
    return c.procedure == "READDIRPLUS" ? Reply{.without_attributes = true} : Reply{};
  });
  auto session = open();
  SnapshotFiles files;
  auto walked = run(walk_snapshot_tree(*session, {server_->handle_of(repo), server_->handle_of(snap)}, "", &files, 0));
  ASSERT_TRUE(walked) << walked.error();
  // The link appears with the 300 bytes of the blob it leads to, while the plain file keeps its
  // own 2 bytes.
  EXPECT_EQ(files, (SnapshotFiles{{"w.bin", 300}, {"c.json", 2}}));
  EXPECT_EQ(server_->calls_of("GETATTR").size(), 1u) << "the link, listed with its handle";

  OriginRepoTree tree;
  ASSERT_TRUE(list(*session, repo, &tree));
  EXPECT_EQ(tree.dirs, (std::vector<std::string>{"blobs", "snap"}));
  ASSERT_EQ(tree.files.size(), 2u);
  EXPECT_EQ(tree.files[0], (OriginTreeFile{"blobs/b1", server_->handle_of(blobs + 1), 300}));
  EXPECT_EQ(tree.files[1].size, 2u);
  // The tree listing keeps a link as a link with its target text, where the snapshot walk above
  // followed it.
  EXPECT_EQ(tree.links, (std::vector<OriginTreeLink>{{"snap/w.bin", "../blobs/b1"}}));
}

TEST_F(NfsFaultTest, AStripedReadOfNothingSendsNoRead) {
  // The server holds 1 MiB, but the caller asks for 0 bytes, and it is the size passed in that
  // counts.
  const auto file = server_->add(server_->root(), "f", NfsFaultServer::kFile, offset_pattern(kFaultMiB));
  testing::TempDir local;
  auto done = run(read_file_striped(local / "f", nullptr, 0, 0, std::nullopt, server_->origin(),
                                    server_->handle_of(file)));
  ASSERT_TRUE(done) << done.error();
  // The local file is still made, so a caller finds an empty file and not a missing one.
  EXPECT_TRUE(fs::exists(local / "f"));
  EXPECT_TRUE(server_->calls_of("READ").empty());
}

TEST_F(NfsFaultTest, WithTheFirstStripeHeldNoReadGoesBeyondStripe31AndTheFileCompletesInOrderOnRelease) {
  // 40 full stripes and one of 17 bytes, 41 in all. That is more than the 32 stripes that may be
  // under way, so the limit can be seen.
  const std::uint64_t size = 40 * kFaultMiB + 17;
  const std::string content = offset_pattern(size);
  const auto file = server_->add(server_->root(), "f", NfsFaultServer::kFile, content);
  // Stripe 0 has to be appended first, so holding it keeps all later stripes waiting in memory.
  server_->set_script([](const Call& call, std::size_t) {
    return call.procedure == "READ" && call.offset == 0 ? Reply::hold() : Reply{};
  });
  testing::TempDir local;
  std::atomic<bool> released{false};
  std::vector<std::uint64_t> reads_before_release;
  // A thread of its own, because run() blocks the test thread until the read is done, and the read
  // cannot finish before the release.
  std::thread releaser([&] {
    testing::eventually([&] { return server_->held() == 1; }, 30s);
    // Gives the readers time to go as far as they will; without the pause a READ sent too far
    // ahead might not have been recorded yet.
    std::this_thread::sleep_for(300ms);
    for (const auto& read : server_->calls_of("READ")) reads_before_release.push_back(read.offset);
    released = true;
    server_->release();
  });
  std::vector<std::uint64_t> appended;
  auto progress = [&](std::uint8_t, std::uint64_t bytes) { appended.push_back(bytes); };
  auto done = run(read_file_striped(local / "f", progress, 0, size, std::nullopt, server_->origin(),
                                    server_->handle_of(file)));
  // Joined before the offsets are read, since the releaser thread fills that list.
  releaser.join();
  ASSERT_TRUE(done) << done.error();
  ASSERT_TRUE(released);
  ASSERT_FALSE(reads_before_release.empty());
  // Stripes 0 to 31 may be asked for while stripe 0 is missing, so every offset lies below 32 MiB.
  for (auto offset : reads_before_release) EXPECT_LT(offset, 32 * kFaultMiB);
  // Progress came once for each stripe, and the last call was for the 17 bytes at the end of the
  // file.
  EXPECT_EQ(appended.size(), 41u);
  EXPECT_EQ(appended.back(), 17u);
  // Compared inside EXPECT_TRUE so that a mismatch does not print 40 MiB of text.
  EXPECT_TRUE(testing::read_text(local / "f") == content);
}

TEST_F(NfsFaultTest, AReaderWhoseMountIsRefusedEndsTheReadWhileReaderZeroWorks) {
  const std::uint64_t size = 64 * kFaultMiB;
  const std::string content = offset_pattern(size);
  const auto file = server_->add(server_->root(), "f", NfsFaultServer::kFile, content);
  // Small READs keep the read going past the first measurement window.
  server_->set_read_size(8 * 1024);
  // The first mount is let through and later ones are refused, so the read begins normally and
  // fails when a further reader joins.
  server_->set_script([](const Call& call, std::size_t nth) {
    return call.procedure == "MNT" && nth >= 1 ? Reply::failing(13) : Reply{};
  });
  testing::TempDir local;
  auto failed = run(read_file_striped(local / "f", nullptr, 0, size, std::nullopt, server_->origin(),
                                      server_->handle_of(file)));
  ASSERT_FALSE(failed) << "the second reader's mount is refused";
  EXPECT_TRUE(failed.error().starts_with("nfs origin: mount nfs://127.0.0.1/fault failed: ")) << failed.error();
  EXPECT_GE(server_->calls_of("MNT").size(), 2u);
  // What is left is a whole number of stripes from the start of the file. Its length is therefore
  // a valid offset from which to resume.
  const std::uint64_t kept = fs::file_size(local / "f");
  EXPECT_LT(kept, size);
  EXPECT_EQ(kept % kFaultMiB, 0u);

  server_->set_script(nullptr);
  // The kept length is passed as the start, and the finished file must equal the original with no
  // gap or doubled stripe at the seam.
  auto resumed = run(read_file_striped(local / "f", nullptr, kept, size, std::nullopt, server_->origin(),
                                       server_->handle_of(file)));
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_TRUE(testing::read_text(local / "f") == content);
}

TEST_F(NfsFaultTest, AReadNeverAnsweredEndsTheStripedReadAfter20SecondsOnTheClock) {
  const std::uint64_t size = 12 * kFaultMiB;
  const std::string content = offset_pattern(size);
  const auto file = server_->add(server_->root(), "f", NfsFaultServer::kFile, content);
  std::atomic<bool> unanswered{false};
  // Only the READ that starts exactly at 5 MiB goes unanswered, so the stripes on both sides of it
  // arrive as usual.
  server_->set_script([&](const Call& call, std::size_t) {
    if (call.procedure == "READ" && call.offset == 5 * kFaultMiB) {
      unanswered = true;
      return Reply::never();
    }
    return Reply{};
  });
  auto clock = std::make_shared<testing::ManualClock>();
  testing::TempDir local;
  // The clock moves only once the stripes before the unanswered one are in
  // the file: moved on while one of them was still on its way, it would end
  // that READ too, as rightly as the unanswered one.
  std::atomic<bool> stripes_in{false};
  std::jthread watcher([&] {
    testing::eventually(
        [&] {
          std::error_code ec;
          // The error code has to be checked too: for a file that does not exist yet file_size
          // returns the largest possible number, which would pass the comparison.
          return unanswered && fs::file_size(local / "f", ec) >= 5 * kFaultMiB && !ec;
        },
        60s);
    // Set even when the wait above ran out, so the clock starts moving in any case and the read
    // can come to its end.
    stripes_in = true;
  });
  std::chrono::milliseconds advanced{0};
  // The clock goes on in steps of 1 s once the flag is set, up to 30 s in all, while advanced
  // records how far it came.
  auto failed = run(read_file_striped(local / "f", nullptr, 0, size, std::nullopt, server_->origin(),
                                      server_->handle_of(file), clock),
                    clock.get(), &stripes_in, 1s, &advanced, 30s);
  watcher.join();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "nfs origin read: no answer after 20s");
  // The READ's own limit ended it, well before the readers' stall limit: the
  // clock stops at 30 s, so the stall limit never comes and the read must end
  // on the READ's limit alone (a reader thread sees the clock on its own
  // time, so a clock moved on without bound would race its wind-down).
  EXPECT_GE(advanced, 20s);
  EXPECT_LT(advanced, 60s);
  // Stripes after the gap may have arrived, but they are not written. The file ends where the
  // missing data begins, so its size is a safe place to resume from.
  EXPECT_EQ(fs::file_size(local / "f"), 5 * kFaultMiB) << "the stripes before the unanswered one, in order";

  server_->set_script(nullptr);
  auto resumed = run(read_file_striped(local / "f", nullptr, 5 * kFaultMiB, size, std::nullopt, server_->origin(),
                                       server_->handle_of(file)));
  ASSERT_TRUE(resumed) << resumed.error();
  EXPECT_TRUE(testing::read_text(local / "f") == content);
}

TEST_F(NfsFaultTest, CancellingTheReadStopsEveryReaderWithNoReadAfterThoseInFlight) {
  // Fewer than 33 stripes: one reader, never retired (which would unmount).
  const std::uint64_t size = 32 * kFaultMiB;
  const auto file = server_->add(server_->root(), "f", NfsFaultServer::kFile, offset_pattern(size));
  // 32 MiB in READs of 64 KiB makes 512 of them, enough for the cancellation to land in the
  // middle.
  server_->set_read_size(64 * 1024);
  testing::TempDir local;
  asio::cancellation_signal cancel;
  std::atomic<std::uint64_t> written{0};
  // The signal is posted to the loop and not sent from here, so it is emitted on the loop's thread
  // after this callback has returned. A cancellation signal must not be used from two threads at
  // once.
  auto progress = [&](std::uint8_t, std::uint64_t bytes) {
    // Once, as the count crosses 2 MiB: progress need not land on it exactly.
    const auto before = written.fetch_add(bytes);
    if (before < 2 * kFaultMiB && before + bytes >= 2 * kFaultMiB)
      asio::post(io_, [&] { cancel.emit(asio::cancellation_type::terminal); });
  };
  std::exception_ptr failure;
  bool finished = false;
  io_.restart();
  // Spawned by hand because run() has no way to bind a cancellation slot.
  asio::co_spawn(io_,
                 read_file_striped(local / "f", progress, 0, size, std::nullopt, server_->origin(),
                                   server_->handle_of(file)),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::expected<void, std::string>) {
                   failure = e;
                   finished = true;
                 }));
  io_.run();  // returns once no reader is left
  ASSERT_TRUE(finished);
  // Cancellation comes out as an exception and not as an error text in the result.
  EXPECT_TRUE(failure);
  // A READ already on the wire may still reach the server; none follows it.
  std::this_thread::sleep_for(200ms);
  const auto reads = server_->calls_of("READ").size();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(server_->calls_of("READ").size(), reads);
  // Fewer than the 512 READs of the whole file, so the read was really cut short and had not
  // simply finished.
  EXPECT_LT(reads, size / (64 * 1024));
  EXPECT_TRUE(server_->calls_of("UMNT").empty()) << "an aborted reader drops its session without unmounting";
}

// The procedures of the calls made, in order, from the `from`-th call on.
std::vector<std::string> seed_procedures(const std::vector<Call>& calls, std::size_t from = 0) {
  // With from set to the number of calls made so far, the mount and other calls of opening the
  // session stay out of the comparison.
  std::vector<std::string> out;
  for (std::size_t i = from; i < calls.size(); ++i) out.push_back(calls[i].procedure);
  return out;
}

TEST_F(NfsFaultTest, AShortWriteIsContinuedAtTheAdvancedOffsetAndAZeroCountEndsTheUpload) {
  testing::TempDir local;
  const std::string data = offset_pattern(10000);
  testing::write_file(local.path() / "f", data);
  // Of 10,000 bytes the server takes 4,000, so the second WRITE must start at 4,000 and carry the
  // remaining 6,000.
  server_->set_script([](const Call& call, std::size_t nth) {
    return call.procedure == "WRITE" && nth == 0 ? Reply{.write_count = 4000} : Reply{};
  });
  auto session = open();
  auto uploaded = run(seed_upload_tree(*session, seed_source(local.path()), session->root(), nullptr, 0));
  ASSERT_TRUE(uploaded) << uploaded.error().display();
  const auto writes = server_->calls_of("WRITE");
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].offset, 0u);
  EXPECT_EQ(writes[0].count, 10000u);
  EXPECT_EQ(writes[0].stable, 2u) << "FILE_SYNC";
  EXPECT_EQ(writes[1].offset, 4000u);
  EXPECT_EQ(writes[1].data, data.substr(4000)) << "the rest, never the piece again from its start";
  // The answers were as strong as the FILE_SYNC asked for, so nothing is left to commit.
  EXPECT_TRUE(server_->calls_of("COMMIT").empty());

  testing::write_file(local.path() / "g", "more");
  server_->set_script(
      [](const Call& call, std::size_t) { return call.procedure == "WRITE" ? Reply{.write_count = 0} : Reply{}; });
  // A count of zero makes no progress, and repeating the WRITE could go on forever. The upload
  // therefore ends with an error that counts as the origin's.
  auto refused = run(seed_upload_tree(*session, seed_source(local.path()), session->root(), nullptr, 0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "nfs origin write: server accepted zero bytes");
  EXPECT_EQ(refused.error().kind(), OriginTransferError::Kind::Origin);
}

TEST_F(NfsFaultTest, AWeakerWriteAnswerIsCommittedBeforeTheNextWriteAndAChangedVerifierEndsTheUpload) {
  testing::TempDir local;
  // 2.5 MiB goes out as three WRITEs: two of 1 MiB and one of half that.
  const std::string data = offset_pattern(kFaultMiB * 5 / 2);
  testing::write_file(local.path() / "f", data);
  server_->set_script(
      [](const Call& call, std::size_t) { return call.procedure == "WRITE" ? Reply{.write_committed = 0} : Reply{}; });
  auto session = open();
  // Taken after the session is open, so the expected list begins with the upload's own LOOKUP.
  const std::size_t before = server_->calls().size();
  auto uploaded = run(seed_upload_tree(*session, seed_source(local.path()), session->root(), nullptr, 0));
  ASSERT_TRUE(uploaded) << uploaded.error().display();
  // Each piece is committed before the next one is sent. Putting one COMMIT at the end would
  // change this order and leave more data open to loss if the server restarts.
  EXPECT_EQ(seed_procedures(server_->calls(), before),
            (std::vector<std::string>{"LOOKUP", "CREATE", "WRITE", "COMMIT", "WRITE", "COMMIT", "WRITE", "COMMIT"}));

  // The same through the small-file writer; FILE_SYNC answers need no COMMIT.
  auto marker = run(nfs_write_file_chunks(*session, session->root(), "m", data));
  ASSERT_TRUE(marker) << marker.error().display();
  // Three commits from the upload and three from this writer. The count stays at 6 after the next
  // write, whose answers are FILE_SYNC.
  EXPECT_EQ(server_->calls_of("COMMIT").size(), 6u);
  server_->set_script(nullptr);
  auto synced = run(nfs_write_file_chunks(*session, session->root(), "n", data));
  ASSERT_TRUE(synced) << synced.error().display();
  EXPECT_EQ(server_->calls_of("COMMIT").size(), 6u);

  // The COMMIT succeeds but names another verifier than the WRITE did, which is how a restarted
  // server shows itself.
  server_->set_script([](const Call& call, std::size_t) {
    if (call.procedure == "WRITE") return Reply{.write_committed = 0};
    if (call.procedure == "COMMIT")
      return Reply{.verifier = std::array<char, 8>{'o', 't', 'h', 'e', 'r', 'v', 'r', 'f'}};
    return Reply{};
  });
  testing::write_file(local.path() / "g", "restarted");
  auto lost = run(seed_upload_tree(*session, seed_source(local.path()), session->root(), nullptr, 0));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().display(), kCommitVerifierChangedText);
}

TEST_F(NfsFaultTest, EmptyDataMakesOnlyTheCreateAndAnEmptyLocalFileIsNeverWritten) {
  testing::TempDir local;
  testing::write_file(local.path() / "empty", "");
  auto session = open();
  // An empty marker still has to exist on the origin, so the CREATE is sent although there is
  // nothing to write.
  auto marker = run(nfs_write_file_chunks(*session, session->root(), "marker", ""));
  ASSERT_TRUE(marker) << marker.error().display();
  auto uploaded = run(seed_upload_tree(*session, seed_source(local.path()), session->root(), nullptr, 0));
  ASSERT_TRUE(uploaded) << uploaded.error().display();
  // One for the marker and one for the empty file.
  EXPECT_EQ(server_->calls_of("CREATE").size(), 2u);
  // Again, with the remote file of size 0 there: nothing at all is sent.
  auto again = run(seed_upload_tree(*session, seed_source(local.path()), session->root(), nullptr, 0));
  ASSERT_TRUE(again) << again.error().display();
  // The size on the origin already matches, so the file is left alone and the count does not grow.
  EXPECT_EQ(server_->calls_of("CREATE").size(), 2u);
  EXPECT_TRUE(server_->calls_of("WRITE").empty());
}

TEST_F(NfsFaultTest, AnMkdirReplyWithoutHandleIsFollowedByOneLookupAndASymlinkFailureNamesTheLink) {
  server_->set_script(
      [](const Call& call, std::size_t) { return call.procedure == "MKDIR" ? Reply::without_handle() : Reply{}; });
  auto session = open();
  // The folder was made and only its handle is missing from the reply, so one LOOKUP by name is
  // enough to go on.
  auto made = run(nfs_mkdir(*session, session->root(), "d"));
  ASSERT_TRUE(made) << made.error().display();
  const auto mkdirs = server_->calls_of("MKDIR");
  ASSERT_EQ(mkdirs.size(), 1u);
  EXPECT_EQ(mkdirs[0].mode, 0755u);
  EXPECT_FALSE(mkdirs[0].uid || mkdirs[0].gid || mkdirs[0].size);
  ASSERT_EQ(server_->calls_of("LOOKUP").size(), 1u);
  EXPECT_FALSE(made->empty());

  // With the LOOKUP failing too, the error names the folder and the missing handle.
  server_->set_script([](const Call& call, std::size_t) {
    if (call.procedure == "MKDIR") return Reply::without_handle();
    if (call.procedure == "LOOKUP") return Reply::failing(2);
    return Reply{};
  });
  auto lost = run(nfs_mkdir(*session, session->root(), "e"));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().display(), "nfs origin mkdir e: no handle returned");

  testing::TempDir local;
  // The target does not exist here. A link is created from its text alone and the upload does not
  // need what it points to.
  fs::create_symlink("../blobs/abc", local.path() / "l");
  server_->set_script(
      [](const Call& call, std::size_t) { return call.procedure == "SYMLINK" ? Reply::failing(28) : Reply{}; });
  auto refused = run(seed_upload_tree(*session, seed_source(local.path()), session->root(), nullptr, 0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "nfs origin symlink l: NFS3ERR_NOSPC");
  const auto symlinks = server_->calls_of("SYMLINK");
  ASSERT_EQ(symlinks.size(), 1u);
  // The target goes to the server exactly as it is stored, neither resolved nor made absolute.
  EXPECT_EQ(symlinks[0].data, "../blobs/abc");
  EXPECT_FALSE(symlinks[0].mode);
}

TEST_F(NfsFaultTest, RemovingATreeRemovesLinksAsEntriesAndEachFolderAfterItsContents) {
  const auto tree = server_->add(server_->root(), "tree", NfsFaultServer::kDir);
  const auto sub = server_->add(tree, "sub", NfsFaultServer::kDir);
  server_->add(sub, "f", NfsFaultServer::kFile, "data");
  // Following this link would lead out of the tree to its parent, so it has to be removed as a
  // plain entry.
  server_->add(tree, "up", NfsFaultServer::kLink, "..");
  server_->add(tree, "g", NfsFaultServer::kFile, "data");
  auto session = open();
  const std::size_t before = server_->calls().size();
  auto removed = run(nfs_remove_tree(*session, session->root(), "tree"));
  ASSERT_TRUE(removed) << removed.error().display();
  std::vector<std::string> steps;
  const auto calls = server_->calls();
  for (std::size_t i = before; i < calls.size(); ++i) {
    const auto& call = calls[i];
    if (call.procedure == "REMOVE" || call.procedure == "RMDIR") steps.push_back(call.procedure + " " + call.name);
    // A READLINK would mean that the removal had looked at where a link leads.
    EXPECT_NE(call.procedure, "READLINK");
  }
  // A folder goes only after its contents, since RMDIR refuses one that is not empty. Within a
  // folder the entries go in the order in which they were listed.
  EXPECT_EQ(steps, (std::vector<std::string>{"REMOVE f", "RMDIR sub", "REMOVE up", "REMOVE g", "RMDIR tree"}));

  server_->set_script(
      [](const Call& call, std::size_t) { return call.procedure == "REMOVE" ? Reply::failing(13) : Reply{}; });
  server_->add(server_->root(), "locked", NfsFaultServer::kFile, "x");
  auto refused = run(nfs_remove_file(*session, session->root(), "locked"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "nfs origin remove locked: NFS3ERR_ACCES");
}

TEST_F(NfsFaultTest, AnUploadAbandonedMidFileKeepsWhatWasWrittenAndTheNextContinuesIt) {
  testing::TempDir local;
  const std::string data = offset_pattern(3 * kFaultMiB);
  testing::write_file(local.path() / "f", data);
  // The first WRITE of 1 MiB completes and the second is held without an answer, so the upload is
  // stopped between two pieces.
  server_->set_script([](const Call& call, std::size_t nth) {
    return call.procedure == "WRITE" && nth == 1 ? Reply::hold() : Reply{};
  });
  auto session = open();
  asio::cancellation_signal cancel;
  std::atomic<bool> finished{false};
  // Started by hand like the cancelled read above, as run() cannot pass on a cancellation.
  io_.restart();
  asio::co_spawn(
      io_, seed_upload_tree(*session, seed_source(local.path()), session->root(), nullptr, 0),
      asio::bind_cancellation_slot(
          cancel.slot(), [&](std::exception_ptr, std::expected<void, OriginTransferError>) { finished = true; }));
  std::thread loop([this] { io_.run(); });
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (server_->held() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(1ms);
  // The second WRITE has to be at the server before the cancel, because the final check counts on
  // its bytes being stored.
  ASSERT_EQ(server_->held(), 1u);
  asio::post(io_, [&] { cancel.emit(asio::cancellation_type::terminal); });
  // The join returns while the reply is still held, so the abandoned upload does not wait for an
  // answer.
  loop.join();
  EXPECT_TRUE(finished);
  // The session goes before the reply is released, so the late answer finds no client, as after a
  // real abort.
  session.reset();
  server_->release();

  // The held WRITE landed too: the origin holds 2 MiB, and the next upload
  // sends only the last one.
  server_->set_script(nullptr);
  auto again = open();
  // Counted after the release, so the difference below holds only the WRITEs of the second upload.
  const std::size_t writes_before = server_->calls_of("WRITE").size();
  auto resumed = run(seed_upload_tree(*again, seed_source(local.path()), again->root(), nullptr, 0));
  ASSERT_TRUE(resumed) << resumed.error().display();
  const auto writes = server_->calls_of("WRITE");
  ASSERT_EQ(writes.size(), writes_before + 1);
  // The 2 MiB already on the origin are skipped and one WRITE of 1 MiB completes the file.
  EXPECT_EQ(writes.back().offset, 2 * kFaultMiB);
  const std::uint64_t first_made = server_->root() + 1;  // the fault server numbers nodes as it makes them
  EXPECT_TRUE(server_->content(first_made) == data);
}

TEST_F(NfsFaultTest, AWholeFetchRetriesFailedReadsWithWarningsAndGivesUpAfterThreeAttempts) {
  const std::string revision(40, 'a');
  const auto hub = server_->add(server_->root(), "hub", NfsFaultServer::kDir);
  const auto repo = server_->add(hub, "models--org--name", NfsFaultServer::kDir);
  const auto refs = server_->add(repo, "refs", NfsFaultServer::kDir);
  server_->add(refs, "main", NfsFaultServer::kFile, revision);
  const auto blobs = server_->add(repo, "blobs", NfsFaultServer::kDir);
  const std::string data = offset_pattern(3000);
  const auto blob = server_->add(blobs, "b", NfsFaultServer::kFile, data);
  const auto snapshots = server_->add(repo, "snapshots", NfsFaultServer::kDir);
  const auto snapshot = server_->add(snapshots, revision, NfsFaultServer::kDir);
  // The snapshot holds a link into blobs, the layout of the Hugging Face hub cache, and the fetch
  // must copy the link as a link.
  server_->add(snapshot, "f", NfsFaultServer::kLink, "../../blobs/b");
  const std::string blob_handle = server_->handle_of(blob);

  struct Case {
    std::size_t failing_reads;
    bool succeeds;
  };
  // Three attempts are allowed. Two failing reads leave the third to succeed, and three use them
  // all up.
  for (const Case c : {Case{2, true}, Case{3, false}}) {
    SCOPED_TRACE(c.failing_reads);
    // The script stays with the server after this round of the loop, so it holds the counter by
    // shared ownership and copies the other values instead of referring to locals.
    auto failed = std::make_shared<std::atomic<std::size_t>>(0);
    server_->set_script([blob_handle, failed, c](const Call& call, std::size_t) {
      // Only READs of the blob fail and are counted; the small read of refs/main goes through.
      if (call.procedure == "READ" && call.handle == blob_handle && failed->load() < c.failing_reads) {
        ++*failed;
        return Reply::failing(5);
      }
      return Reply{};
    });
    std::mutex lines_mutex;
    std::vector<std::string> warnings;
    log::init_logging_with("info", true);
    // The capture keeps only the retry warnings. Lines may come from another thread than the
    // test's, hence the lock.
    log::set_capture([&](std::string_view line) {
      if (line.find("whole-repo fetch interrupted") == std::string_view::npos) return;
      std::lock_guard hold(lines_mutex);
      warnings.emplace_back(line);
    });
    testing::TempDir local;
    staging::WholeFetchRequest request;
    request.origin = server_->origin();
    request.repo_id = "org/name";
    request.repo_dir = local.path() / "hub" / "models--org--name";
    request.clock = std::make_shared<testing::PauseSkippingClock>(staging::kWholeFetchPause);
    // Only the parent is created here. The folder of the repository must come from the fetch
    // itself, so its absence after a failure means something.
    fs::create_directories(local.path() / "hub");
    auto fetched = run(staging::fetch_origin_repo_whole(request));
    // Taken off before the mutex and the list go out of scope, because the callback refers to
    // both.
    log::set_capture(nullptr);

    // Two in both cases: a warning announces attempt 2 and attempt 3, while a third failure
    // becomes the returned error and no further warning.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find(R"("attempt":2)"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find(R"("attempt":3)"), std::string::npos) << warnings[1];
    EXPECT_NE(warnings[0].find("NFS3ERR_IO"), std::string::npos) << warnings[0];
    if (c.succeeds) {
      ASSERT_TRUE(fetched) << fetched.error().display();
      EXPECT_TRUE(testing::read_text(request.repo_dir / "blobs" / "b") == data);
      EXPECT_EQ(fs::read_symlink(request.repo_dir / "snapshots" / revision / "f"), "../../blobs/b");
      EXPECT_EQ(testing::read_text(request.repo_dir / "refs" / "main"), revision);
    } else {
      ASSERT_FALSE(fetched);
      EXPECT_EQ(fetched.error().display(),
                "nfs origin: whole-repo fetch failed after 3 attempts: nfs origin read: NFS3ERR_IO");
      EXPECT_EQ(fetched.error().failure_class(), 9);
      // A fetch that gives up leaves no half-filled repository at the final path.
      EXPECT_FALSE(fs::exists(request.repo_dir));
    }
  }
}

}  // namespace
}  // namespace tlvn::nfs
