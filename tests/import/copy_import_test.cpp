#include "import/engine/copy_import.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <functional>

#include "cache/import_staging_sweep.hpp"
#include "cache/repo_state.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "import/import_engine_routines.hpp"
#include "import_engine_fixtures.hpp"
#include "link/session/outbound_channel.hpp"
#include "support/private_tmpfs.hpp"
#include "support/test_support.hpp"

namespace tlvn::import {
namespace {

namespace fs = std::filesystem;
using engine_fixtures::inode_of;
using engine_fixtures::snapshot_file;
using engine_fixtures::SteppingClock;

template <class T>
std::string result_text(const ImportResult<T>& r) {
  return r ? "ok" : r.error().display();
}

// The identity file beside a staging folder as the node writes it: `tag`,
// bound to the folder.
void write_bound_identity(const fs::path& staging, std::string_view tag) {
  struct stat st {};
  ASSERT_EQ(::lstat(staging.c_str(), &st), 0);
  testing::write_file(staging_identity_path(staging), cache::bound_mark_text(tag, cache::identity_of(st)));
}

// A source folder of a few files and a staging directory in one test folder.
struct CopyFixture {
  testing::TempDir tmp;
  fs::path source = fs::canonical(tmp.path()) / "source";
  fs::path staging = fs::canonical(tmp.path()) / "hub" / ".models--org--x.tlvn-import-r";
  std::shared_ptr<SteppingClock> clock = std::make_shared<SteppingClock>();
  ModelImportOperationPtr operation = new_import_operation({});
  std::vector<SnapshotFile> files;

  CopyFixture() { fs::create_directories(staging.parent_path()); }
  void add(const std::string& rel, const std::string& content) {
    testing::write_file(source / rel, content);
    files.push_back(snapshot_file(rel, source / rel));
  }
  ImportResult<util::DirFd> run(ImportMode mode) {
    return run_copy_import(CopyImportTask{files, staging, engine_fixtures::test_activity(clock), operation, mode});
  }
};

std::string big_content(std::size_t size, char seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + (i * 7) % 251);
  return s;
}

// In a hub where others may move entries (0777) neither a copy nor a link
// makes its staging folder or any file in it; uid 1001's private repository
// stays as it was.
TEST(CopyImport, AHubOthersMayMoveEntriesInGetsNoWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a repository to another user";
  for (const auto mode : {ImportMode::Copy, ImportMode::Link}) {
    SCOPED_TRACE(static_cast<int>(mode));
    CopyFixture f;
    f.add("config.json", "{}");
    f.add("sub/w.bin", "weights");
    const fs::path hub = f.staging.parent_path();
    engine_fixtures::open_hub_with_users_repository(hub);
    const auto before = testing::owned_tree_entries(hub);
    const std::string done = result_text(f.run(mode));
    EXPECT_NE(done.find(engine_fixtures::kUnsafeRootRefusal), std::string::npos) << done;
    EXPECT_EQ(testing::owned_tree_entries(hub), before);
  }
}

TEST(CopyImport, CopiesResumesAndAcceptsWhatIsStaged) {
  CopyFixture f;
  f.add("config.json", "{\"a\":1}");
  f.add("q4/part-1.gguf", big_content((2 << 20) + 123, 'a'));
  f.add("q4/part-2.gguf", "second");
  f.add("tokenizer.json", "tok");
  ASSERT_EQ(result_text(f.run(ImportMode::Copy)), "ok");
  for (const auto& file : f.files) {
    EXPECT_EQ(testing::read_text(f.staging / file.relative_path), testing::read_text(file.path)) << file.relative_path;
    EXPECT_NE(inode_of(f.staging / file.relative_path), inode_of(file.path));
  }
  // The identity names the tag and the staging folder it is bound to.
  struct stat staged {};
  ASSERT_EQ(::lstat(f.staging.c_str(), &staged), 0);
  EXPECT_EQ(testing::read_text(staging_identity_path(f.staging)),
            std::string(kSelectedFilesTag) + "\nbound " + std::to_string(staged.st_dev) + " " +
                std::to_string(staged.st_ino) + "\n");

  // The next attempt: a partial file keeps its staged prefix (the source's
  // first bytes changed since, size and inode alike), a complete one whose
  // source is gone is taken as it stands, a longer one and a folder in a
  // file's place are replaced.
  const std::string part1 = testing::read_text(f.files[1].path);
  ASSERT_EQ(::truncate((f.staging / "q4/part-1.gguf").c_str(), 1 << 20), 0);
  {
    const int fd = ::open(f.files[1].path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "ZZZZ", 4, 0), 4);
    ::close(fd);
  }
  fs::remove(f.files[2].path);
  testing::write_file(f.staging / "config.json", "{\"a\":1}-and-more");
  fs::remove(f.staging / "tokenizer.json");
  testing::write_file(f.staging / "tokenizer.json" / "inner", "x");
  write_bound_identity(f.staging, "  selected-files-v1");
  ASSERT_EQ(result_text(f.run(ImportMode::Copy)), "ok");
  EXPECT_EQ(testing::read_text(f.staging / "q4/part-1.gguf"), part1);
  EXPECT_EQ(testing::read_text(f.staging / "q4/part-2.gguf"), "second");
  EXPECT_EQ(testing::read_text(f.staging / "config.json"), "{\"a\":1}");
  EXPECT_EQ(testing::read_text(f.staging / "tokenizer.json"), "tok");

  // Another identity: the staging directory is rebuilt, so the missing source now fails.
  write_bound_identity(f.staging, "something-else");
  testing::write_file(f.staging / "stray", "s");
  EXPECT_EQ(result_text(f.run(ImportMode::Copy)), std::string(import::kSourceChangedText));
  EXPECT_FALSE(fs::exists(f.staging / "stray"));
}

// A copy is the node's own whatever umask the node was started with: no
// staged file or folder lets group or others write it.
TEST(CopyImport, ACopyIsNeverWritableByOthersWhateverTheUmask) {
  CopyFixture f;
  f.add("config.json", "{}");
  f.add("q4/part-1.gguf", "weights");
  const mode_t before = ::umask(0);
  const std::string done = result_text(f.run(ImportMode::Copy));
  ::umask(before);
  ASSERT_EQ(done, "ok");
  for (const auto* rel : {"", "config.json", "q4", "q4/part-1.gguf"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((f.staging / rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << rel << " mode " << std::oct << (st.st_mode & 07777);
  }
}

TEST(CopyImport, LinkModeSharesTheSourceInodes) {
  CopyFixture f;
  f.add("a/b/model.safetensors", "weights");
  f.add("config.json", "{}");
  // An earlier attempt's staging directory, made and marked as the node
  // makes one, with what that attempt left in it.
  ASSERT_EQ(result_text(make_import_staging_dir(f.staging)), "ok");
  testing::write_file(f.staging / "stale", "left by an earlier attempt");
  ASSERT_EQ(result_text(f.run(ImportMode::Link)), "ok");
  for (const auto& file : f.files) EXPECT_EQ(inode_of(f.staging / file.relative_path), inode_of(file.path));
  EXPECT_FALSE(fs::exists(f.staging / "stale"));
}

// A link takes only an inode nobody but the node can change, as the source
// was found before: one that another uid owns, or group or others may write,
// by the time the link takes it (a user who may write the source folder put
// its own file on the inode number the node's file freed) is not linked.
TEST(CopyImport, LinkModeTakesOnlyInodesNobodyElseCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  struct Case {
    const char* name;
    uid_t uid;
    mode_t mode;
  };
  for (const Case& c : {Case{"uid 1001's file", 1001, 0644}, Case{"the node's group-writable file", ::geteuid(), 0664},
                        Case{"the node's file others may write", ::geteuid(), 0646}}) {
    SCOPED_TRACE(c.name);
    CopyFixture f;
    f.add("config.json", "{}");
    f.add("model.safetensors", "weights");
    ASSERT_EQ(::chown(f.files[1].path.c_str(), c.uid, c.uid), 0);
    ASSERT_EQ(::chmod(f.files[1].path.c_str(), c.mode), 0);
    EXPECT_EQ(result_text(f.run(ImportMode::Link)), std::string(import::kSourceChangedText));
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.staging / "model.safetensors")));
    struct stat st {};
    ASSERT_EQ(::stat(f.files[1].path.c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 1u) << "the source's inode is linked nowhere else";
  }
}

TEST(CopyImport, RefusalsBeforeAnyByteIsWritten) {
  struct Case {
    const char* name;
    std::function<void(CopyFixture&)> change;
    std::string outcome;
  };
  const Case cases[] = {
      {"path that climbs", [](CopyFixture& f) { f.files[0].relative_path = "a/../../escape"; },
       "private import path is no longer canonical"},
      {"source shorter than planned", [](CopyFixture& f) { f.files[0].size_bytes += 10; },
       std::string(import::kSourceChangedText)},
      {"source replaced by another file",
       [](CopyFixture& f) {
         // Written beside it first, so it cannot take over the freed inode.
         testing::write_file(f.source / "replacement", "content");
         fs::rename(f.source / "replacement", f.files[0].path);
       },
       std::string(import::kSourceChangedText)},
      {"source replaced by a link to it",
       [](CopyFixture& f) {
         fs::rename(f.files[0].path, f.source / "moved-aside");
         fs::create_symlink(f.source / "moved-aside", f.files[0].path);
       },
       std::string(import::kSourceChangedText)},
      {"sizes that overflow", [](CopyFixture& f) { f.files[0].size_bytes = ~std::uint64_t{0}; },
       "selected import size overflow"},
  };
  for (const auto mode : {ImportMode::Copy, ImportMode::Link}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (mode == ImportMode::Link ? ", link" : ", copy"));
      CopyFixture f;
      f.add("a/content", "content");
      f.add("b", "b");
      c.change(f);
      EXPECT_EQ(result_text(f.run(mode)), c.outcome);
      EXPECT_FALSE(fs::exists(fs::symlink_status(f.staging / "a" / "content")));
      EXPECT_FALSE(fs::exists(f.staging / "b"));
    }
  }
}

TEST(CopyImport, LinkAcrossFilesystemsFailsWithoutFallback) {
  const fs::path shm = fs::path("/dev/shm") / ("tlvn-link-" + std::to_string(::getpid()));
  testing::write_file(shm / "model.bin", "weights");
  CopyFixture f;
  f.files.push_back(snapshot_file("model.bin", shm / "model.bin"));
  EXPECT_EQ(result_text(f.run(ImportMode::Link)),
            "hardlink " + (shm / "model.bin").string() + " without fallback: Invalid cross-device link (os error 18)");
  EXPECT_FALSE(fs::exists(f.staging / "model.bin"));
  fs::remove_all(shm);
}

TEST(CopyImport, CancellingStopsWithinOneChunkAndTheNextRunCompletes) {
  CopyFixture f;
  const fs::path big = f.source / "big.bin";
  testing::write_file(big, "head");
  ASSERT_EQ(::truncate(big.c_str(), 256 << 20), 0);
  {
    const int fd = ::open(big.c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, "tail", 4, (256 << 20) - 4), 4);
    ::close(fd);
  }
  f.files.push_back(snapshot_file("big.bin", big));
  const fs::path staged = f.staging / "big.bin";
  f.clock->hook = [&] {
    std::error_code ec;
    const auto size = fs::file_size(staged, ec);
    if (!ec && size >= (3u << 20)) cancel_import_operation(*f.operation);
  };
  EXPECT_EQ(result_text(f.run(ImportMode::Copy)), std::string(kImportCancelledText));
  EXPECT_EQ(fs::file_size(f.staging / "big.bin"), 3u << 20);

  f.clock->hook = nullptr;
  f.operation = new_import_operation({});
  ASSERT_EQ(result_text(f.run(ImportMode::Copy)), "ok");
  const auto cmp = testing::run_process({"cmp", big.string(), (f.staging / "big.bin").string()});
  EXPECT_EQ(cmp.exit_code, 0) << cmp.out;
}

// Time as a source of a given speed makes it pass: the clock reads how much
// of the file is staged. At `cancel_at` it cancels the import, as the
// operator's command would, and notes the bytes staged by then.
class SourcePaceClock final : public Clock {
 public:
  SourcePaceClock(fs::path staged, std::uint64_t bytes_per_second, std::chrono::milliseconds cancel_at,
                  ModelImportOperationPtr operation)
      : staged_(std::move(staged)), rate_(bytes_per_second), cancel_at_(cancel_at), operation_(std::move(operation)) {}
  static constexpr std::int64_t kStart = 1'800'000'000'000;
  std::optional<std::uint64_t> staged_at_cancel;

  [[nodiscard]] std::int64_t unix_millis() const override {
    std::error_code ec;
    const std::uint64_t staged = fs::file_size(staged_, ec);
    const auto elapsed = static_cast<std::int64_t>((ec ? 0 : staged) * 1000 / rate_);
    if (elapsed >= cancel_at_.count() && !self().staged_at_cancel) {
      self().staged_at_cancel = staged;
      cancel_import_operation(*operation_);
    }
    return kStart + elapsed;
  }
  [[nodiscard]] std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(unix_millis()));
  }
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds /*duration*/) override { co_return; }

 private:
  SourcePaceClock& self() const { return const_cast<SourcePaceClock&>(*this); }
  fs::path staged_;
  std::uint64_t rate_;
  std::chrono::milliseconds cancel_at_;
  ModelImportOperationPtr operation_;
};

// However fast or slow the source, the controller hears of a long copy at
// least once a second (one step of slack: the copy checks in steps of at
// most a quarter second), and a cancellation stops it before another byte.
TEST(CopyImport, LongCopyReportsEverySecondAndStopsOnCancelWhateverTheSourcePace) {
  for (const std::uint64_t mib_per_second : {2u, 24u}) {
    SCOPED_TRACE(std::to_string(mib_per_second) + " MiB/s");
    CopyFixture f;
    const fs::path big = f.source / "big.bin";
    testing::write_file(big, "head");
    ASSERT_EQ(::truncate(big.c_str(), 40 << 20), 0);
    f.files.push_back(snapshot_file("big.bin", big));
    auto clock = std::make_shared<SourcePaceClock>(f.staging / "big.bin", mib_per_second << 20,
                                                   std::chrono::milliseconds(1600), f.operation);
    boost::asio::io_context io;
    auto [sender, receiver] = link::make_outbound_channel(io.get_executor(), 4096);
    auto activity = staging::new_activity_progress_handle("node-1", sender, clock, "op-1", "model", "org/x");
    EXPECT_EQ(result_text(run_copy_import(CopyImportTask{f.files, f.staging, activity, f.operation, ImportMode::Copy})),
              std::string(kImportCancelledText));

    ASSERT_TRUE(clock->staged_at_cancel);
    EXPECT_EQ(fs::file_size(f.staging / "big.bin"), *clock->staged_at_cancel);
    std::int64_t last = SourcePaceClock::kStart;
    std::size_t records = 0;
    while (auto m = receiver.try_receive()) {
      EXPECT_LE(m->timestamp - last, 1250) << m->payload.dump();
      last = m->timestamp;
      ++records;
    }
    EXPECT_LE(SourcePaceClock::kStart + 1600 - last, 1250);
    EXPECT_GE(records, 2u);  // the phase, then progress
  }
}

// An import holds its staging folder while it uses it: however stale the
// folder looks, the sweep of stale import stagings passes it by until the
// import lets go; then the folder goes, with its identity file.
TEST(CopyImport, AnImportHoldsItsStagingFolderAgainstTheSweepUntilItLetsGo) {
  CopyFixture f;
  const fs::path root = f.staging.parent_path().parent_path();
  constexpr std::chrono::seconds kWeek = std::chrono::hours(7 * 24);
  const std::int64_t eight_days_on =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() +
      8 * 86'400'000LL;
  for (const bool prepared : {true, false}) {
    SCOPED_TRACE(prepared ? "prepared for a copy" : "made for a link or a move");
    auto prepared_dir = prepared ? prepare_import_staging(f.staging, kSelectedFilesTag) : make_import_staging_dir(f.staging);
    ASSERT_EQ(result_text(prepared_dir), "ok");
    std::optional<util::DirFd> held(std::move(*prepared_dir));
    testing::write_file(f.staging / "partial.bin", "partial");
    EXPECT_TRUE(cache::sweep_stale_import_stagings(root, eight_days_on, kWeek).removed.empty());
    EXPECT_EQ(testing::read_text(f.staging / "partial.bin"), "partial");

    held.reset();
    EXPECT_EQ(cache::sweep_stale_import_stagings(root, eight_days_on, kWeek).removed,
              std::vector<std::string>{f.staging.filename().string()});
    EXPECT_FALSE(fs::exists(f.staging));
    EXPECT_FALSE(fs::exists(staging_identity_path(f.staging)));
  }
}

TEST(CopyImport, LinksPlantedInStagingAreRemovedNotFollowed) {
  CopyFixture f;
  f.add("sub/model.bin", "model weights");
  f.add("partial.bin", "partial file content");
  const fs::path outside = fs::canonical(f.tmp.path()) / "outside";
  testing::write_file(outside / "model.bin", "outside model");
  testing::write_file(outside / "victim.bin", "victim");
  ASSERT_EQ(result_text(prepare_import_staging(f.staging, kSelectedFilesTag)), "ok");
  fs::create_symlink(outside, f.staging / "sub");
  fs::create_symlink(outside / "victim.bin", f.staging / "partial.bin");
  for (const auto mode : {ImportMode::Copy, ImportMode::Link}) {
    ASSERT_EQ(result_text(f.run(mode)), "ok");
    EXPECT_EQ(fs::symlink_status(f.staging / "sub").type(), fs::file_type::directory);
    EXPECT_EQ(testing::read_text(f.staging / "sub" / "model.bin"), "model weights");
    EXPECT_EQ(testing::read_text(f.staging / "partial.bin"), "partial file content");
    EXPECT_EQ(testing::read_text(outside / "model.bin"), "outside model");
    EXPECT_EQ(testing::read_text(outside / "victim.bin"), "victim");
    fs::remove_all(f.staging / "sub");
    fs::create_symlink(outside, f.staging / "sub");
  }
}

// The staging folder lies in a hub others can write: the node stages in a
// folder of its own that only it can write, and one a hub writer made at the
// staging name (with an identity and a partial file of theirs) is neither
// resumed nor removed: the import fails and names it.
TEST(CopyImport, StagesInAFolderOnlyTheNodeCanWrite) {
  const auto expect_private = [](const fs::path& staging) {
    struct stat st {};
    ASSERT_EQ(::lstat(staging.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_mode & 07777, 0700u);
  };
  for (const auto mode : {ImportMode::Copy, ImportMode::Link}) {
    CopyFixture f;
    f.add("model.bin", "model weights");
    ASSERT_EQ(result_text(f.run(mode)), "ok");
    expect_private(f.staging);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to plant a folder as another uid";
  constexpr uid_t kWriter = 65534;
  CopyFixture f;
  f.add("model.bin", "model weights");
  testing::write_file(f.staging / "model.bin", "planted");
  testing::write_file(staging_identity_path(f.staging), std::string(kSelectedFilesTag));
  for (const auto& p : {f.staging, f.staging / "model.bin", staging_identity_path(f.staging)})
    ASSERT_EQ(::lchown(p.c_str(), kWriter, kWriter), 0);
  ASSERT_EQ(::chmod(f.staging.c_str(), 0777), 0);
  const std::string refused = result_text(f.run(ImportMode::Copy));
  EXPECT_NE(refused.find(f.staging.filename().string()), std::string::npos) << refused;
  EXPECT_NE(refused.find("move it out of the hub or remove it"), std::string::npos) << refused;
  EXPECT_EQ(testing::read_text(f.staging / "model.bin"), "planted");
  EXPECT_EQ(testing::read_text(staging_identity_path(f.staging)), std::string(kSelectedFilesTag));
}

TEST(CopyImport, MovedRepositoryInStagingIsNeverReset) {
  CopyFixture f;
  f.add("config.json", "{}");
  testing::write_file(f.staging / "snapshots" / "r" / "config.json", "moved");
  testing::write_file(staging_identity_path(f.staging), std::string(kMovedRepositoryTag));
  for (const auto mode : {ImportMode::Copy, ImportMode::Link}) {
    EXPECT_EQ(result_text(f.run(mode)), moved_staging_text(f.staging));
    EXPECT_EQ(testing::read_text(f.staging / "snapshots" / "r" / "config.json"), "moved");
  }
}

// On a tmpfs of 110 MiB: 10 MiB above the floor.
TEST(CopyImport, SpaceRulesOnASmallFilesystem) {
  testing::TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  const fs::path mount = base / "small";
  testing::write_file(base / "source" / "fits.bin", big_content(6 << 20, 'f'));
  testing::write_file(base / "source" / "too-big.bin", big_content(12 << 20, 't'));
  auto out = testing::run_with_private_tmpfs(mount, 110ull << 20, [&]() -> std::string {
    std::string report;
    auto run = [&](ImportMode mode, const std::string& name, const fs::path& path, std::function<void()> hook) {
      auto clock = std::make_shared<SteppingClock>();
      clock->hook = std::move(hook);
      const fs::path staging = mount / ("staging-" + name);
      auto r = run_copy_import(CopyImportTask{{snapshot_file("f.bin", path)},
                                              staging,
                                              engine_fixtures::test_activity(clock),
                                              new_import_operation({}),
                                              mode});
      report += name + ": " + result_text(r) + " staged " +
                std::to_string(fs::exists(staging / "f.bin") ? fs::file_size(staging / "f.bin") : 0) + "\n";
    };
    run(ImportMode::Copy, "too-big", base / "source" / "too-big.bin", nullptr);
    run(ImportMode::Copy, "fills", base / "source" / "fits.bin", [&] {
      std::error_code ec;
      const auto staged = fs::file_size(mount / "staging-fills" / "f.bin", ec);
      if (!ec && staged > 0 && !fs::exists(mount / "filler")) {
        testing::write_file(mount / "filler", std::string(8 << 20, 'x'));
      }
    });
    fs::remove(mount / "filler");
    testing::write_file(mount / "filler", std::string(20 << 20, 'x'));
    testing::write_file(mount / "same-fs.bin", "w");
    run(ImportMode::Link, "link", mount / "same-fs.bin", nullptr);
    return report;
  });
  ASSERT_TRUE(out) << out.error();
  const std::string m = mount.string();
  EXPECT_EQ(*out, "too-big: not enough usable disk space on " + m + "/staging-too-big: the transfer needs " +
                      std::to_string(12 << 20) + " bytes and Tolvane must leave 100 MiB free staged 0\n" +
                      "fills: disk reserve exhausted on " + m +
                      "/staging-fills: Tolvane must leave 100 MiB free staged " + std::to_string(1 << 20) + "\n" +
                      "link: not enough usable disk space on " + m +
                      "/staging-link: the transfer needs 0 bytes and Tolvane must leave 100 MiB free staged 0\n");
}

}  // namespace
}  // namespace tlvn::import
