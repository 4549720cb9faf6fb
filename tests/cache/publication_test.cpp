// Publication of a planned revision from a staging directory.
#include "cache/publication.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cache/hub_layout.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "support/test_support.hpp"

namespace tlvn::cache {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using tlvn::testing::kRevisionA;
using tlvn::testing::read_text;
using tlvn::testing::TempDir;
using tlvn::testing::write_file;

// Builds small model hubs in temporary directories, runs the publication coroutine to its end and
// checks what it left on disk. A test starts from Plan's two staged files, arranges the repository
// or spoils the plan, then calls publish() and looks at the snapshot, refs/main and the staging
// folder. All arranging has to come first, because publish() opens the staging folder and runs in
// one call. The refusal cases share one parameterised body, and the tests that hand folders to
// other users need root and skip without it.
struct Plan {
  TempDir tmp;
  // Each path is built from members declared above it, and members initialise in declaration
  // order, so tmp and hub must stay ahead of the paths that use them.
  fs::path hub = tmp.path() / "hub";
  fs::path repo = hub / "models--org--model";
  fs::path staging = hub / ".staging-tmp" / "models--org--model" / std::string(kRevisionA);
  fs::path snapshot = repo / "snapshots" / std::string(kRevisionA);
  // The sizes are the byte counts of what the constructor writes: "{}" is 2 and "wwwww" is 5.
  // Changing only one side makes a size mismatch.
  std::vector<PlannedFile> files{{"config.json", 2}, {"q4/w.gguf", 5}};
  Plan() {
    write_file(staging / "config.json", "{}");
    write_file(staging / "q4/w.gguf", "wwwww");
  }
  // The node's ownership marker, as staging writes it.
  void own() const {
    // Needed whenever the repository exists before publishing, since a bare repository directory
    // is refused. Where none exists yet, publication succeeds without it, as the first test shows.
    write_file(testing::ownership_marker_of(repo),
               testing::ownership_record("org/model", std::nullopt, "node-1", "test"));
  }
  // Opens fresh handles on each call, so a test can publish again after a failure and carry on
  // with whatever the staging folder still holds. That folder must exist, even if nothing in it
  // has to be moved.
  std::expected<void, std::string> publish() {
    asio::io_context io;
    // The staging folder as its maker holds it: its parent and itself, open.
    auto parent = util::DirFd::open_trusted(staging.parent_path());
    // A failed parent open is passed on as this result's error, so the one check below covers both
    // opens.
    auto held = parent ? parent->open_dir(staging.filename().string()) : std::unexpected(parent.error());
    if (!held) return std::unexpected("open staging: " + held.error().display());
    auto f = asio::co_spawn(io,
                            publish_planned_files(files, std::move(*parent), staging.filename().string(),
                                                  std::move(*held), repo, std::string(kRevisionA)),
                            asio::use_future);
    // The coroutine runs only inside run(), on this thread. Calling get() before it would wait
    // forever.
    io.run();
    auto done = f.get();
    if (!done) return std::unexpected(done.error());
    return {};
  }
};

TEST(Publication, MovesFilesThenWritesRefsMainExactly) {
  Plan p;
  auto done = p.publish();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_text(p.snapshot / "q4/w.gguf"), "wwwww");
  // Compared whole, so even a trailing newline after the revision would fail.
  EXPECT_EQ(read_text(p.repo / "refs" / "main"), std::string(kRevisionA));
  EXPECT_FALSE(fs::exists(p.repo / "refs" / ".main.tlvn-publish"));
  EXPECT_FALSE(fs::exists(p.staging));
  EXPECT_TRUE(repo_snapshot_complete(p.repo));
}

TEST(Publication, FailureAfterTheMovesIsFinishedByASecondRun) {
  Plan p;
  // refs cannot be made: the moves are done, refs/main is not.
  fs::create_directories(p.repo);
  // A regular file under the name refs keeps the directory from being made.
  write_file(p.repo / "refs", "in the way");
  // The repository already exists, so without the marker publication would stop at the ownership
  // check and never reach the moves.
  p.own();
  auto failed = p.publish();
  ASSERT_FALSE(failed);
  // rfind from position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(failed.error().rfind("create refs directory: ", 0), 0u) << failed.error();
  EXPECT_TRUE(fs::exists(p.snapshot / "config.json"));
  EXPECT_FALSE(fs::exists(p.staging / "config.json"));
  // The second run depends on this: publish() opens the staging folder before it does anything
  // else.
  EXPECT_TRUE(fs::exists(p.staging));
  EXPECT_FALSE(repo_snapshot_complete(p.repo));

  fs::remove(p.repo / "refs");
  // Both files now lie at their destination with the planned sizes and are gone from staging, so
  // only refs/main and the removal of the staging folder remain.
  auto done = p.publish();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_text(p.repo / "refs" / "main"), std::string(kRevisionA));
  EXPECT_FALSE(fs::exists(p.staging));
}

TEST(Publication, AllPresentPlanStillRewritesRefsMain) {
  Plan p;
  write_file(p.snapshot / "config.json", "{}");
  write_file(p.snapshot / "q4/w.gguf", "wwwww");
  p.own();
  write_file(p.repo / "refs" / "main", "stale");
  fs::remove_all(p.staging / "q4");  // nothing needs moving, so no source is looked at
  auto done = p.publish();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_text(p.repo / "refs" / "main"), std::string(kRevisionA));
  // The staged config.json was never moved, so the folder goes together with a file still in it.
  EXPECT_FALSE(fs::exists(p.staging));
}

// One refused publication: arrange changes a fresh Plan before publish(), and error is the whole
// expected text, not a prefix. The name becomes part of the test's name, so it must be unique and
// hold only letters, digits and underscores.
struct Refusal {
  std::string name;
  std::function<void(Plan&)> arrange;
  std::string error;
};

class PublicationRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(PublicationRefusals, RefusesBeforeTouchingTheSnapshot) {
  Plan p;
  GetParam().arrange(p);
  // Taken after arrange, since some cases create the repository themselves. In the others a
  // refusal must not even leave an empty repository directory.
  const bool repo_existed = fs::exists(p.repo);
  auto failed = p.publish();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), GetParam().error);
  // config.json comes before q4/w.gguf in the plan, yet it must still be staged when only the
  // later file is wrong: every check comes before the first move.
  EXPECT_TRUE(fs::exists(p.staging / "config.json"));
  EXPECT_FALSE(fs::exists(p.repo / "refs" / "main"));
  if (!repo_existed) {
    EXPECT_FALSE(fs::exists(p.repo));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PublicationRefusals,
    ::testing::Values(Refusal{"RepositoryWithoutMarker", [](Plan& p) { fs::create_directories(p.repo); },
                              "refusing to write into a model cache not owned by Tolvane"},
                      Refusal{"DotDotPath",
                              [](Plan& p) {
                                p.files.push_back({"../x", 1});
                              },
                              "invalid published model file path: expected a canonical relative path"},
                      Refusal{"AbsolutePath",
                              [](Plan& p) {
                                p.files.insert(p.files.begin(), {"/x", 1});
                              },
                              "invalid published model file path: expected a canonical relative path"},
                      Refusal{"DestinationLink",
                              [](Plan& p) {
                                p.own();
                                write_file(p.tmp.path() / "two", "{}");
                                fs::create_directories(p.snapshot);
                                // The link leads to a file of exactly the planned 2 bytes, so a
                                // size check that followed it would pass. It is refused for being
                                // a link.
                                fs::create_symlink(p.tmp.path() / "two", p.snapshot / "config.json");
                              },
                              "publish conflict: destination file config.json is not a regular file"},
                      Refusal{"DestinationOfAnotherSize",
                              [](Plan& p) {
                                p.own();
                                write_file(p.snapshot / "config.json", "{ }");
                              },
                              "publish conflict: destination file config.json is 3 bytes, expected 2"},
                      Refusal{"SourceOfAnotherSize", [](Plan& p) { write_file(p.staging / "q4/w.gguf", "w"); },
                              "publish source q4/w.gguf is not an exact regular file"}),
    [](const auto& info) { return info.param.name; });

// The node's repository with one of its folders made by another user (uid
// 1001): nothing is written into it, and the publication names it and its
// owner.
TEST(Publication, AFolderOfAnotherOwnerInTheRepositoryIsNeverWrittenInto) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  for (const std::string& folder :
       std::vector<std::string>{"snapshots", "snapshots/" + std::string(kRevisionA), "refs"}) {
    SCOPED_TRACE(folder);
    Plan p;
    p.own();
    // Missing parents are made by the node, and the chown below changes only the last folder. In
    // the second round snapshots stays the node's and only the revision folder is foreign.
    fs::create_directories(p.repo / folder);
    ASSERT_EQ(::chown((p.repo / folder).c_str(), 1001, 1001), 0);
    auto failed = p.publish();
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().find((p.repo / folder).string() + " belongs to uid 1001"), std::string::npos)
        << failed.error();
    EXPECT_TRUE(tlvn::testing::names_in(p.repo / folder).empty()) << tlvn::testing::tree_listing(p.repo / folder);
    EXPECT_FALSE(fs::exists(p.repo / "refs" / "main"));
  }
}

// The files come from, and what is left goes only from, the staging folder
// the caller holds: in a hub without the sticky bit the hub writer (uid 2000)
// renames it away and uid 1001's private folder onto its name before the
// publication, and uid 1001's folder stays whole whatever the publication
// finds to do.
TEST(Publication, WhatIsLeftGoesOnlyFromTheHeldStagingFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play the node, the user and the hub writer";
  TempDir tmp;
  const fs::path hub = tmp.path() / "hub";
  const fs::path repo = hub / "models--org--model";
  const std::string name = ".models--org--model.tlvn-import-A";
  const fs::path victim = hub / "users-private";
  // The planned file is already in place with its 2 bytes, so nothing is moved and what remains is
  // writing refs/main and clearing the staging folder.
  write_file(repo / "snapshots" / std::string(kRevisionA) / "config.json", "{}");
  write_file(testing::ownership_marker_of(repo),
             testing::ownership_record("org/model", std::nullopt, "node-1", "test"));
  fs::create_directories(hub / name);
  ASSERT_EQ(::chmod((hub / name).c_str(), 0700), 0);
  write_file(victim / "secret.bin", "uid 1001's own bytes");
  ASSERT_EQ(::chown((victim / "secret.bin").c_str(), 1001, 1001), 0);
  ASSERT_EQ(::chown(victim.c_str(), 1001, 1001), 0);
  ASSERT_EQ(::chmod(victim.c_str(), 0700), 0);
  // Lets uid 2000 reach the hub by adding search permission to it and each folder above it,
  // stopping before the system's temporary directory.
  for (fs::path p = hub; p != fs::temp_directory_path() && p.has_relative_path(); p = p.parent_path())
    fs::permissions(p, fs::perms::others_exec | fs::perms::group_exec, fs::perm_options::add);
  // Without the sticky bit, write permission on the hub is enough to rename entries that belong to
  // someone else, which the swap below relies on.
  ASSERT_EQ(::chmod(hub.c_str(), 0777), 0);
  const std::string before = tlvn::testing::tree_listing(victim);
  // Both handles must be opened before the swap. An open directory handle stays with its directory
  // when the name is given to another one.
  auto parent = util::DirFd::open_trusted(hub);
  ASSERT_TRUE(parent);
  auto held = parent->open_dir(name);
  ASSERT_TRUE(held);
  ASSERT_EQ(tlvn::testing::as_hub_writer([&] {
              const bool ok = ::rename((hub / name).c_str(), (hub / "taken-away").c_str()) == 0 &&
                              ::rename(victim.c_str(), (hub / name).c_str()) == 0;
              return ok ? std::string("swapped") : std::string(std::strerror(errno));
            }),
            "swapped");
  asio::io_context io;
  auto f = asio::co_spawn(io,
                          publish_planned_files({{"config.json", 2}}, std::move(*parent), name, std::move(*held), repo,
                                                std::string(kRevisionA)),
                          asio::use_future);
  io.run();
  const auto done = f.get();
  EXPECT_TRUE(done) << done.error();
  // The staging name now leads to the user's folder, so a removal that went by name would show up
  // here as a changed listing.
  EXPECT_EQ(tlvn::testing::tree_listing(hub / name), before);
  EXPECT_EQ(read_text(repo / "refs" / "main"), std::string(kRevisionA));
}

}  // namespace
}  // namespace tlvn::cache
