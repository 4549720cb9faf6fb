// Snapshot listings over hub-layout repositories built by the fixture.
#include "cache/snapshot_listing.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "cache/hub_layout.hpp"
#include "cache/weights_verification.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "support/test_support.hpp"

namespace tlvn::cache {
namespace {

namespace fs = std::filesystem;
using tlvn::testing::HubFixture;
using tlvn::testing::kRevisionA;
using tlvn::testing::run_process;
using tlvn::testing::TempDir;

// The expected digest comes from the external sha256sum tool rather than from the code under test.
// Its output line starts with 64 hex digits followed by the file name, so the first 64 characters
// are the digest.
std::string sha256sum(const fs::path& p) {
  const auto r = run_process({"sha256sum", p.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out.substr(0, 64);
}

using Files = std::vector<tlvn::testing::HubFile>;

// The order of the members matters: hub is built from dir.path(), so dir has to come first, and it
// is also destroyed last.
struct Hub {
  TempDir dir;
  HubFixture hub{dir.path()};
  fs::path repo;
  fs::path snapshot;
  explicit Hub(const Files& files) {
    repo = hub.add_repo("org/name", kRevisionA, files);
    snapshot = repo / "snapshots" / std::string(kRevisionA);
    // Tests that pass an empty file list plant their own files here, so the folder has to exist by
    // then. The call is no error when it already does.
    fs::create_directories(snapshot);
  }
  // Each call lists the tree as it stands at that moment, which lets a test change files between
  // two calls and compare the outcomes.
  auto list() const { return list_snapshot_for_transfer(repo, snapshot, "node-1"); }
};

void expect_error(const std::expected<WeightsManifest, WeightsError>& r, WeightsError::Kind kind,
                  const std::string& text, const std::string& what) {
  // A fatal assertion only leaves this helper, and the calling test goes on. It has to come first
  // because error() may not be read from a result that holds a value.
  ASSERT_FALSE(r) << what;
  EXPECT_EQ(r.error().kind(), kind) << what;
  // For Io errors only text() is compared, such as "resolve model snapshot file x.bin"; the other
  // kinds compare the whole display() string.
  EXPECT_EQ(r.error().kind() == WeightsError::Kind::Io ? r.error().text() : r.error().display(), text) << what;
}

// The reserved names begin with ".tlvn" and are skipped both as a file and as a folder with its
// content. "weights.tlvn.bin" has the same letters in the middle of its name and stays listed.
TEST(SnapshotListing, HubLinksAreListedUnderSnapshotNamesWithBlobSizes) {
  Hub h(Files{{"config.json", "{}"},
              {"q4/model.gguf", std::string(5000, 'g')},
              {"weights.tlvn.bin", "kept"},
              {".tlvn.lock", "skipped"},
              {".tlvn.tmp/inner.bin", "skipped too"}});
  auto listed = h.list();
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->files.size(), 3u);
  EXPECT_EQ(listed->files[0].path, "config.json");
  EXPECT_EQ(listed->files[1].path, "q4/model.gguf");
  EXPECT_EQ(listed->files[1].size, 5000u);
  EXPECT_EQ(listed->files[1].sha256, sha256sum(h.snapshot / "q4/model.gguf"));
  EXPECT_EQ(listed->files[2].path, "weights.tlvn.bin");
  // 5000 bytes of model, 2 for "{}" and 4 for "kept" make 5006. The two skipped files add nothing.
  EXPECT_EQ(listed->total_size, 5000u + 2u + 4u);
  EXPECT_TRUE(weights_manifest_is_consistent(*listed));
  // The listing leaves a marker that vouches for it.
  EXPECT_TRUE(weights_marker_matches(h.repo, h.snapshot, *listed));
}

// Each case gets a fresh hub holding one valid file, so a refusal can only come from the planted
// entry, and one bad entry fails the whole listing.
TEST(SnapshotListing, LinksMustEndInsideTheRepositoryAtARegularFile) {
  struct Case {
    std::string name;
    std::function<void(const Hub&)> plant;
    WeightsError::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"outside", [](const Hub& h) { fs::create_symlink(h.dir.path() / "outside.bin", h.snapshot / "x.bin"); },
       WeightsError::Kind::Unusable, "model snapshot file \"x.bin\" resolves outside its repository"},
      {"dangling", [](const Hub& h) { fs::create_symlink(h.repo / "blobs" / "nothing", h.snapshot / "x.bin"); },
       WeightsError::Kind::Io, "resolve model snapshot file x.bin"},
      {"directory", [](const Hub& h) { fs::create_directory_symlink(h.repo / "blobs", h.snapshot / "x.bin"); },
       WeightsError::Kind::Unusable, "unsupported non-file model snapshot entry \"x.bin\""},
      {"backslash", [](const Hub& h) { tlvn::testing::write_file(h.snapshot / "a\\b", "x"); },
       WeightsError::Kind::InvalidManifest, "invalid model snapshot file path: expected a canonical relative path"},
  };
  for (const auto& c : cases) {
    Hub h(Files{{"config.json", "{}"}});
    // The target exists in every case, so the "outside" link does resolve and is refused for where
    // it ends, not for being dangling.
    tlvn::testing::write_file(h.dir.path() / "outside.bin", "secret");
    c.plant(h);
    expect_error(h.list(), c.kind, c.text, c.name);
  }
  // A snapshot folder that is itself a link out of the repository.
  Hub h(Files{{"config.json", "{}"}});
  fs::create_directories(h.dir.path() / "elsewhere");
  // The linked folder holds an ordinary file, so the refusal cannot be the one for a snapshot with
  // nothing to list.
  tlvn::testing::write_file(h.dir.path() / "elsewhere" / "f", "x");
  fs::create_directory_symlink(h.dir.path() / "elsewhere", h.repo / "snapshots" / "linked");
  expect_error(list_snapshot_for_transfer(h.repo, h.repo / "snapshots" / "linked", "n"), WeightsError::Kind::Unusable,
               "model snapshot resolves outside its repository", "linked snapshot");
  // Only reserved names, or only empty folders: nothing to list.
  Hub empty(Files{{".tlvn.lock", "x"}});
  fs::create_directories(empty.snapshot / "a" / "b");
  expect_error(empty.list(), WeightsError::Kind::Unusable, "model snapshot contains no transferable files", "empty");
}

TEST(SnapshotListing, DepthSixtyFourIsWalkedAndOneMoreIsRefused) {
  Hub h(Files{{"config.json", "{}"}});
  fs::path deep = h.snapshot;
  // The loop appends 64 components, so the deepest folder is at level 64 below the snapshot, and a
  // file directly in it is still accepted.
  for (int i = 0; i < 64; ++i) deep /= "d";
  fs::create_directories(deep);
  tlvn::testing::write_file(deep / "leaf.bin", "leaf");
  auto listed = h.list();
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(listed->files.size(), 2u);
  fs::create_directory(deep / "d");  // empty, one level too deep
  expect_error(h.list(), WeightsError::Kind::Unusable, "model snapshot exceeds the maximum depth of 64", "depth 65");
}

TEST(SnapshotListing, AHundredThousandFilesAreListedAndOneMoreIsRefused) {
  Hub h(Files{});
  const auto flat = h.snapshot / "many";
  fs::create_directories(flat);
  // The files are empty and each descriptor is closed at once, so neither disk space nor the open
  // file limit gets in the way of 100000 entries.
  for (std::size_t i = 0; i < kSnapshotMaxFiles; ++i) {
    const auto p = flat / std::to_string(i);
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  auto entries = resolve_model_snapshot(h.repo, h.snapshot);
  ASSERT_TRUE(entries) << entries.error().display();
  // The limit is inclusive: exactly kSnapshotMaxFiles entries resolve without error.
  EXPECT_EQ(entries->size(), kSnapshotMaxFiles);
  // The extra file lies in the snapshot's root and not in "many", so the refusal shows that the
  // limit covers the whole tree and not one folder.
  tlvn::testing::write_file(h.snapshot / "one-more", "");
  expect_error(h.list(), WeightsError::Kind::Unusable, "model snapshot exceeds the limit of 100000 files", "100001");
}

TEST(SnapshotListing, ATotalOfTwoToTheFiftyThirdIsRefusedBeforeHashing) {
  Hub h(Files{});
  // Sparse files: 1024 of 2^43 bytes each make 2^53.
  for (int i = 0; i < 1024; ++i) {
    const auto p = h.snapshot / ("s" + std::to_string(i));
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate extends the file without writing data, so 8 TiB per file needs no such space on
    // disk. The shift is done on a 64-bit value because 2^43 does not fit in an int. The
    // filesystem must allow files of this size or the assertion fails.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(std::uint64_t{1} << 43)), 0);
    ::close(fd);
  }
  expect_error(h.list(), WeightsError::Kind::Unusable, "model snapshot size exceeds the protocol limit", "2^53");
  // A listing that succeeds leaves a marker, so its absence shows that the refused one recorded
  // nothing.
  EXPECT_FALSE(fs::exists(manifest_ok_marker_path(h.repo)));
}

TEST(SnapshotListing, AFileAppendedToWhileHashedFailsAndTheNextListingSucceeds) {
  Hub h(Files{{"config.json", "{}"}});
  const auto big = h.snapshot / "zz-big.bin";
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{2} << 30), 0);  // 2 GiB of holes: long enough to hash
    ::close(fd);
  }
  // The links in /proc/self/fd show resolved paths. Without canonical() a temporary folder reached
  // through a symlink would never match.
  const auto big_canonical = fs::canonical(big);
  std::atomic<bool> stop{false};
  std::thread appender([&] {
    // Append once the listing has begun to read the big file: an open
    // descriptor of it whose offset has moved.
    while (!stop) {
      for (const auto& fd : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // A descriptor may be closed between the directory read and this call. The error then
        // gives an empty path, which matches nothing, instead of an exception.
        if (fs::read_symlink(fd.path(), ec) != big_canonical) continue;
        std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
        std::string key;
        long long pos = 0;
        // fdinfo starts with a line such as "pos: 131072". Only reads that advance the
        // descriptor's offset are seen here; a hash made through pread or a mapping would leave it
        // at 0 and the byte would never be appended.
        if (info >> key >> pos && key == "pos:" && pos > 0) {
          // The temporary stream is flushed and closed at the end of the statement, and the return
          // keeps the append to a single byte.
          std::ofstream(big, std::ios::app | std::ios::binary) << "x";
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto listed = h.list();
  // The flag ends the appender even when it never saw the file being read. The join comes before
  // the checks, since destroying a thread that is still joinable terminates the process.
  stop = true;
  appender.join();
  expect_error(listed, WeightsError::Kind::Unusable, "model file \"zz-big.bin\" changed while it was hashed",
               "appended");
  // Shrinking the file to 16 bytes makes the second listing quick, and nothing writes to the file
  // any more.
  fs::resize_file(big, 16);
  auto again = h.list();
  ASSERT_TRUE(again) << again.error().display();
}

// The description's listing with the hub entry swapped, on purpose, for a
// link to another tree between the repository's open and its walk (the
// window a racing writer aims at): the repository as opened is listed and
// hashed, and nothing of the other tree is listed or read.
TEST(SnapshotListing, ARepositorySwappedForALinkAfterItsOpenIsListedAsOpened) {
  TempDir dir;
  const fs::path repo = HubFixture(dir / "root").add_repo("org/swap", kRevisionA, {{"w.bin", "weights"}});
  const fs::path victim =
      HubFixture(dir / "victim").add_repo("org/swap", kRevisionA, {{"w.bin", "VICTIM"}, {"key.bin", "PRIVATE"}});
  const fs::path link = repo.parent_path() / ".swap-link";
  fs::create_directory_symlink(victim, link);
  // The walk reads the folders and may update their access times, so the paths are collected
  // before the times are set back.
  std::vector<fs::path> all{victim};
  for (const auto& e : fs::recursive_directory_iterator(victim)) all.push_back(e.path());
  // Access times are set far into the past while UTIME_OMIT leaves the modification times alone.
  // Under the usual relatime mount option a read would then move them to the present.
  const struct timespec old[2] = {{1000000000, 0}, {0, UTIME_OMIT}};
  for (const auto& p : all) ::utimensat(AT_FDCWD, p.c_str(), old, AT_SYMLINK_NOFOLLOW);
  // lstat reads only the metadata, so taking this record does not change the access times it
  // compares.
  const auto atimes = [&] {
    std::string out;
    for (const auto& p : all) {
      struct stat st {};
      ::lstat(p.c_str(), &st);
      out += p.string() + " " + std::to_string(st.st_atim.tv_sec) + "\n";
    }
    return out;
  };
  const std::string before = atimes();

  const auto opened = open_repo_dir(repo);
  ASSERT_TRUE(opened);
  // The exchange is atomic: the repository's name now holds the link to the victim, and the real
  // folder stands at .swap-link. The descriptor in opened still refers to the real folder.
  ASSERT_EQ(::renameat2(AT_FDCWD, repo.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE), 0);
  const auto listed = list_snapshot_for_transfer_at(*opened, std::string(kRevisionA), repo, "node-1");
  ASSERT_TRUE(listed) << listed.error().display();
  ASSERT_EQ(listed->files.size(), 1u);
  EXPECT_EQ(listed->files[0].path, "w.bin");
  // The repository that was opened is now reached through the name in link, so the expected digest
  // is taken there.
  EXPECT_EQ(listed->files[0].sha256, sha256sum(link / "snapshots" / std::string(kRevisionA) / "w.bin"));
  EXPECT_EQ(atimes(), before) << "the other tree was read through the swapped link";
}

TEST(SnapshotListing, StoredManifestAnswersInTheControllersOrderUntilAFileIsAdded) {
  Hub h(Files{{"a.bin", "aaaa"}, {"b.bin", "bbbbbb"}, {"c/d.bin", "dd"}});
  // The controller's manifest, in its own order, verified into a marker.
  WeightsManifest controller;
  // This order is deliberately not the sorted one, so the order of a later listing tells whether
  // it came from the stored manifest.
  for (const auto* rel : {"c/d.bin", "b.bin", "a.bin"}) {
    const auto p = h.snapshot / rel;
    controller.files.push_back({rel, sha256sum(p), fs::file_size(p)});
    controller.total_size += fs::file_size(p);
  }
  controller.root_sha256 = compute_weights_root_sha256(controller.files);
  ASSERT_TRUE(
      run_weights_verification({h.repo, h.snapshot, controller, "node-1", false},
                               [](std::optional<std::uint64_t>) -> std::expected<void, WeightsError> { return {}; }));

  // Unchanged: the stored digests come back, in the controller's order.
  auto listed = h.list();
  ASSERT_TRUE(listed) << listed.error().display();
  EXPECT_EQ(*listed, controller);

  // Content replaced in place keeping size and modification time: the
  // change time tells, so the file is hashed again and its new digest listed.
  const auto blob = fs::canonical(h.snapshot / "b.bin");
  // The stamp file lies outside the repository, so it is not listed. It carries the blob's times
  // across the rewrite; touch can restore the modification time but not the change time.
  const auto kept = h.dir.path() / "stamp";
  ASSERT_EQ(run_process({"touch", "-r", blob.string(), kept.string()}).exit_code, 0);
  tlvn::testing::write_file(blob, "BBBBBB");
  ASSERT_EQ(run_process({"touch", "-r", kept.string(), blob.string()}).exit_code, 0);
  auto replaced = h.list();
  ASSERT_TRUE(replaced) << replaced.error().display();
  ASSERT_EQ(replaced->files.size(), 3u);
  // Index 1 is b.bin in the controller's order (c/d.bin, b.bin, a.bin) and in the sorted one
  // alike, so this check holds for either.
  EXPECT_EQ(replaced->files[1].path, "b.bin");
  EXPECT_EQ(replaced->files[1].sha256, sha256sum(blob));

  // An added file: everything is hashed again and the new file is included.
  tlvn::testing::write_file(h.snapshot / "e.bin", "eee");
  auto full = h.list();
  ASSERT_TRUE(full) << full.error().display();
  ASSERT_EQ(full->files.size(), 4u);
  // a.bin in front shows that the controller's order is gone: the new listing is sorted as a.bin,
  // b.bin, c/d.bin, e.bin.
  EXPECT_EQ(full->files[0].path, "a.bin");
  EXPECT_EQ(full->files[1].sha256, sha256sum(blob));  // the replaced content, hashed
  EXPECT_EQ(full->files[3].path, "e.bin");
  EXPECT_TRUE(weights_marker_matches(h.repo, h.snapshot, *full));
}

}  // namespace
}  // namespace tlvn::cache
