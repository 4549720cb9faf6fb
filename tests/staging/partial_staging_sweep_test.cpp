// The owner of partial stagings: the per-plan staging folders a killed or
// failed stage left behind stay for a week after the last stage that used
// them (so a resume finds them), then the worker's periodic sweep removes
// them; a folder a live stage holds, and whatever the node cannot prove its
// own, stay whatever their age.
#include "staging/partial_staging_sweep.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "cache/import_staging_sweep.hpp"
#include "cache/own_copies.hpp"
#include "cache/plan_staging_sweep.hpp"
#include "cache/repo_copy.hpp"
#include "cache/repo_state.hpp"
#include "fake_clock/manual_clock.hpp"
#include "hub_fixture/hub_fixture.hpp"
#include "staging/model_sources.hpp"
#include "support/test_support.hpp"
#include "util/random.hpp"
#include "util/unique_fd.hpp"

namespace tlvn::staging::partial_staging_sweep_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::chrono::seconds kWeek = 7 * 24h;
constexpr std::int64_t kDayMs = 86'400'000;
const std::string kRevA(testing::kRevisionA);
const std::string kRevB(testing::kRevisionB);

std::int64_t real_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

fs::path staging_folder(const fs::path& root, const std::string& repo_dir, const std::string& rev) {
  return root / "hub" / ".staging-tmp" / repo_dir / rev;
}

// A stage of `repo_id` at `rev`: it holds its staging folder as the stage
// does, at the clock's time, and writes `bytes` more of its partial file.
util::DirFd stage_into(const fs::path& root, const std::string& repo_id, const std::string& rev, std::int64_t now_ms,
                       std::size_t bytes) {
  auto parent = open_plan_staging_parent(root, repo_id);
  EXPECT_TRUE(parent) << parent.error().display();
  if (!parent) return {};
  auto held = cache::hold_plan_staging(*parent, rev, now_ms);
  EXPECT_TRUE(held) << held.error().display();
  if (!held) return {};
  util::UniqueFd file(::openat(held->get(), "model.safetensors", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  EXPECT_TRUE(file);
  EXPECT_EQ(::write(file.get(), std::string(bytes, 'w').data(), bytes), static_cast<ssize_t>(bytes));
  return std::move(*held);
}

std::uintmax_t partial_size(const fs::path& folder) {
  std::error_code ec;
  const auto size = fs::file_size(folder / "model.safetensors", ec);
  return ec ? 0 : size;
}

// The sweep task over a primary cache in the test's folder, on a clock the
// test moves.
struct SweepBed {
  testing::TempDir dir;
  fs::path primary = dir / "primary";
  testing::ScopedEnv cache_path{"TLVN_CACHE_HOST_PATH", primary.string()};
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>(real_now_ms());
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  boost::asio::cancellation_signal stop;
  std::thread runner;

  // OpenSSL's random source is first drawn here, on the main thread, as the
  // worker's start does: first drawn on the sweep's pool thread, its
  // per-thread state is reported as leaked.
  SweepBed() {
    fs::create_directories(primary / "hub");
    (void)util::random_hex(4);
  }
  // The task is cancelled and runs to its end on its own context, so its
  // sleep leaves the clock before the context that its timer belongs to goes.
  ~SweepBed() {
    if (!runner.joinable()) return;
    boost::asio::post(io, [this] { stop.emit(boost::asio::cancellation_type::terminal); });
    work.reset();
    runner.join();
  }
  void start() {
    boost::asio::co_spawn(io, partial_staging_sweep_task(dir / "no-manifest.json", clock, kWeek),
                          boost::asio::bind_cancellation_slot(stop.slot(), boost::asio::detached));
    runner = std::thread([this] { io.run(); });
  }
  // Moves the clock on and waits until the pass it woke has ended.
  void pass_after(std::chrono::milliseconds by) {
    const auto begun = clock->sleeps_begun();
    clock->advance(by);
    ASSERT_TRUE(testing::eventually([&] { return clock->sleeps_begun() > begun; }, 30s));
  }
};

TEST(PartialStagingSweep, APartialStaysForAWeekAfterItsLastStageAndThenGoesWhileAHeldOneStays) {
  SweepBed bed;
  const auto left = staging_folder(bed.primary, "models--org--model", kRevA);
  const auto live = staging_folder(bed.primary, "models--org--live", kRevB);
  // A stage killed after 1,500,000 bytes, and one still running.
  (void)stage_into(bed.primary, "org/model", kRevA, bed.clock->unix_millis(), 1'500'000);
  std::optional<util::DirFd> running = stage_into(bed.primary, "org/live", kRevB, bed.clock->unix_millis(), 4096);

  bed.start();
  ASSERT_TRUE(testing::eventually([&] { return bed.clock->sleeps_begun() == 1; }, 30s));
  EXPECT_EQ(partial_size(left), 1'500'000u);

  // Six days on it is still there, and the next stage resumes from it (and
  // is killed again, 500,000 bytes later).
  bed.pass_after(std::chrono::milliseconds(6 * kDayMs));
  ASSERT_EQ(partial_size(left), 1'500'000u);
  (void)stage_into(bed.primary, "org/model", kRevA, bed.clock->unix_millis(), 500'000);
  EXPECT_EQ(partial_size(left), 2'000'000u);

  // A week after its first stage but not after its last: it stays.
  bed.pass_after(std::chrono::milliseconds(2 * kDayMs));
  EXPECT_EQ(partial_size(left), 2'000'000u);

  // A week after its last stage, the periodic pass takes it; the folder the
  // running stage holds stays, however old.
  bed.pass_after(std::chrono::milliseconds(5 * kDayMs) + 1h);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_EQ(partial_size(live), 4096u);

  // Once that stage is gone too, the next pass takes its folder.
  running.reset();
  bed.pass_after(1h);
  EXPECT_FALSE(fs::exists(live));
}

// What is not the node's own stays whatever its age: a staging folder or a
// repository folder that someone else owns, one others may write, a link in
// place of any of them, a name that is no revision. What an earlier sweep
// renamed for removal and was cut from removing goes.
TEST(PartialStagingSweep, OnlyTheNodesOwnStagingTreeIsSwept) {
  struct Case {
    std::string name;
    std::function<fs::path(const fs::path& root, const fs::path& outside)> plant;  // what must stay
  };
  // A partial as the node makes it, in the repository folder of org/model.
  const auto node_partial = [](const fs::path& root, const std::string& rev) {
    auto parent = open_plan_staging_parent(root, "org/model");
    EXPECT_TRUE(parent);
    EXPECT_TRUE(parent->make_private_dirs(rev));
    const auto file = staging_folder(root, "models--org--model", rev) / "model.safetensors";
    testing::write_text(file, "partial");
    return file;
  };
  const auto owned_by_another = [](const fs::path& p) { EXPECT_EQ(::chown(p.c_str(), 4242, 4242), 0) << p; };
  const std::vector<Case> cases = {
      {"the staging tree is a link",
       [&](const fs::path& root, const fs::path& outside) {
         const auto kept = node_partial(outside, kRevA);
         fs::create_directory_symlink(outside / "hub" / ".staging-tmp", root / "hub" / ".staging-tmp");
         return kept;
       }},
      {"the staging tree is someone else's",
       [&](const fs::path& root, const fs::path&) {
         const auto kept = node_partial(root, kRevA);
         owned_by_another(root / "hub" / ".staging-tmp");
         return kept;
       }},
      {"a repository folder is someone else's",
       [&](const fs::path& root, const fs::path&) {
         const auto kept = node_partial(root, kRevA);
         owned_by_another(kept.parent_path().parent_path());
         return kept;
       }},
      {"a staging folder is someone else's",
       [&](const fs::path& root, const fs::path&) {
         const auto kept = node_partial(root, kRevA);
         owned_by_another(kept.parent_path());
         return kept;
       }},
      {"a staging folder others may write",
       [&](const fs::path& root, const fs::path&) {
         const auto kept = node_partial(root, kRevA);
         fs::permissions(kept.parent_path(), fs::perms::all);
         return kept;
       }},
      {"a staging folder is a link",
       [&](const fs::path& root, const fs::path& outside) {
         const auto kept = node_partial(outside, kRevA);
         (void)node_partial(root, kRevB);
         fs::create_directory_symlink(kept.parent_path(), staging_folder(root, "models--org--model", kRevA));
         return kept;
       }},
      {"a name that is no revision",
       [&](const fs::path& root, const fs::path&) { return node_partial(root, "notes"); }},
  };
  const std::int64_t month_later = real_now_ms() + 30 * kDayMs;
  for (const auto& c : cases) {
    testing::TempDir dir;
    const fs::path root = dir / "root";
    const fs::path outside = dir / "outside";
    fs::create_directories(root / "hub");
    fs::create_directories(outside);
    const fs::path kept = c.plant(root, outside);
    const auto swept = cache::sweep_stale_plan_stagings(root, month_later, kWeek);
    for (const auto& removed : swept.removed) EXPECT_NE(removed, "models--org--model/" + kRevA) << c.name;
    EXPECT_EQ(testing::read_text(kept), "partial") << c.name;
  }

  testing::TempDir dir;
  const fs::path root = dir / "root";
  const auto repo = root / "hub" / ".staging-tmp" / "models--org--model";
  fs::create_directories(root / "hub");
  (void)stage_into(root, "org/model", kRevA, real_now_ms(), 10);
  fs::create_directories(repo / ".tlvn-removing-0011223344556677" / "weights");
  fs::permissions(repo / ".tlvn-removing-0011223344556677", fs::perms::owner_all);
  testing::write_text(repo / ".tlvn-removing-0011223344556677" / "weights" / "a.bin", "half removed");
  const auto swept = cache::sweep_stale_plan_stagings(root, real_now_ms(), kWeek);
  EXPECT_EQ(swept.removed, std::vector<std::string>{"models--org--model/.tlvn-removing-0011223344556677"});
  EXPECT_EQ(partial_size(repo / kRevA), 10u) << "the fresh partial stays";
}

// An import staging folder as a killed import leaves it in the hub: the
// node's own, private, with its identity file beside it bound to it, naming
// `tag`. `bound_to` binds the identity to another folder instead.
fs::path leave_import_staging(const fs::path& root, const std::string& repo_dir, const std::string& tag,
                              const std::optional<fs::path>& bound_to = std::nullopt) {
  const fs::path folder = root / "hub" / ("." + repo_dir + ".tlvn-import-" + kRevA);
  fs::create_directories(folder / "snapshots");
  fs::permissions(folder, fs::perms::owner_all);
  testing::write_text(folder / "snapshots" / "model.safetensors", std::string(4096, 'i'));
  struct stat st {};
  EXPECT_EQ(::lstat(bound_to.value_or(folder).c_str(), &st), 0);
  testing::write_text(fs::path(folder.string() + ".identity"), cache::bound_mark_text(tag, cache::identity_of(st)));
  return folder;
}

bool entry_exists(const fs::path& p) { return fs::symlink_status(p).type() != fs::file_type::not_found; }

// The staging folder of an import that was killed stays for the partial
// staging age after the last import that used it, for that import to be
// run again, and then goes with its identity file, at the periodic pass; a
// folder that a running import holds stays, as do the only copy of a folder
// a move import brought in and whatever the node cannot prove its own.
TEST(PartialStagingSweep, AKilledImportsStagingStaysForTheAgeAndThenGoesWhileAHeldOneStays) {
  SweepBed bed;
  const auto killed = leave_import_staging(bed.primary, "models--org--killed", "selected-files-v1");
  const auto running = leave_import_staging(bed.primary, "models--org--running", "selected-files-v1");
  auto running_dir = util::DirFd::open_trusted(running);
  ASSERT_TRUE(running_dir);
  auto held = cache::hold_import_staging(*running_dir);
  ASSERT_TRUE(held) << held.error().display();
  std::optional<util::UniqueFd> hold = std::move(*held);
  const auto moved =
      leave_import_staging(bed.primary, "models--org--moved", std::string(cache::kImportMovedRepositoryTag));
  // A folder renamed onto a staging name: the identity beside it names another.
  const auto renamed = leave_import_staging(bed.primary, "models--org--renamed", "selected-files-v1", bed.primary);
  const auto identity = [](const fs::path& folder) { return fs::path(folder.string() + ".identity"); };

  bed.start();
  ASSERT_TRUE(testing::eventually([&] { return bed.clock->sleeps_begun() == 1; }, 30s));
  bed.pass_after(std::chrono::milliseconds(6 * kDayMs));
  EXPECT_TRUE(fs::exists(killed / "snapshots" / "model.safetensors")) << "six days on, it is kept for the resume";

  bed.pass_after(std::chrono::milliseconds(kDayMs) + 1h);
  EXPECT_FALSE(entry_exists(killed));
  EXPECT_FALSE(entry_exists(identity(killed)));
  for (const auto& kept : {running, moved, renamed}) {
    EXPECT_TRUE(fs::exists(kept / "snapshots" / "model.safetensors")) << kept;
    EXPECT_TRUE(fs::exists(identity(kept))) << kept;
  }

  // Once the running import lets go, the next pass takes its folder.
  hold.reset();
  bed.pass_after(1h);
  EXPECT_FALSE(entry_exists(running));
  EXPECT_TRUE(fs::exists(moved / "snapshots" / "model.safetensors"));
  EXPECT_TRUE(fs::exists(renamed / "snapshots" / "model.safetensors"));
}

// In a hub where others may move entries (0777, no sticky bit) the node
// writes nothing, its sweeps included: even its own stale import staging stays
// until the hub is made safe.
TEST(PartialStagingSweep, AStaleImportStagingInAHubOthersMayMoveEntriesInStaysUntilTheHubIsSafe) {
  const testing::TempDir dir;
  const fs::path root = dir / "root";
  fs::create_directories(root / "hub");
  const auto killed = leave_import_staging(root, "models--org--killed", "selected-files-v1");
  const std::int64_t month_later = real_now_ms() + 30 * kDayMs;
  fs::permissions(root / "hub", fs::perms::all, fs::perm_options::replace);
  EXPECT_TRUE(cache::sweep_stale_import_stagings(root, month_later, kWeek).removed.empty());
  EXPECT_TRUE(fs::exists(killed / "snapshots" / "model.safetensors"));
  fs::permissions(root / "hub", fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
  EXPECT_EQ(cache::sweep_stale_import_stagings(root, month_later, kWeek).removed.size(), 1U);
  EXPECT_FALSE(entry_exists(killed));
}

// A copy into the node's own copies' hub starts afresh each time, so what a
// stopped one left (cancelled here, killed in the field) is of no use: the
// sweep removes it at once, whatever its age, but never the staging folder
// of a copy at work, nor a folder there the node cannot prove its own.
TEST(OwnCopyStagings, WhatAStoppedCopyLeftGoesAtOnceAndACopyAtWorkKeepsItsFolder) {
  testing::TempDir dir;
  const fs::path primary = dir / "primary";
  const fs::path own_hub = primary / "hub" / ".tlvn-own-copies" / "hub";
  fs::create_directories(own_hub);
  testing::HubFixture theirs(dir / "theirs");
  theirs.add_repo("org/m", kRevA, {{"a.bin", std::string(1000, 'a')}, {"b.bin", std::string(1000, 'b')}});
  CacheRoots roots;
  roots.primary.host_path = primary.string();
  const fs::path staging = own_hub / "models--org--m.staging-tmp";
  const fs::path unproven = own_hub / "models--org--x.staging-tmp";
  fs::create_directories(unproven);

  std::optional<std::size_t> swept_during_copy;
  bool staged_during_copy = false;
  cache::CopyContext stop;
  stop.cancelled = [&] {
    if (!swept_during_copy) {
      swept_during_copy = sweep_partial_stagings(roots, real_now_ms(), kWeek);
      staged_during_copy = fs::exists(staging);
    }
    return true;
  };
  ASSERT_FALSE(cache::copy_into_cache(theirs.repo_dir("org/m"), own_hub / "models--org--m", stop));
  ASSERT_TRUE(swept_during_copy);
  EXPECT_EQ(*swept_during_copy, 0u);
  EXPECT_TRUE(staged_during_copy);
  ASSERT_TRUE(fs::exists(staging));

  EXPECT_EQ(sweep_partial_stagings(roots, real_now_ms(), kWeek), 1u);
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_TRUE(fs::exists(unproven));
}

// The sweep holds a stopped copy's folder, then removes it: a new copy of
// the same repository that cleared the name and began meanwhile (its own
// folder at the name, marked and held) keeps its folder and publishes.
std::function<void(const util::DirFd&, std::string_view)> g_on_held;
TEST(OwnCopyStagings, ANewCopyThatTookTheNameWhileTheSweepHeldTheOldFolderKeepsIt) {
  testing::TempDir dir;
  const fs::path primary = dir / "primary";
  const fs::path own_hub = primary / "hub" / ".tlvn-own-copies" / "hub";
  fs::create_directories(own_hub);
  testing::HubFixture theirs(dir / "theirs");
  theirs.add_repo("org/m", kRevA, {{"a.bin", std::string(1000, 'a')}, {"b.bin", std::string(1000, 'b')}});
  CacheRoots roots;
  roots.primary.host_path = primary.string();
  const fs::path staging = own_hub / "models--org--m.staging-tmp";
  cache::CopyContext stop;
  stop.cancelled = [] { return true; };
  ASSERT_FALSE(cache::copy_into_cache(theirs.repo_dir("org/m"), own_hub / "models--org--m", stop));
  ASSERT_TRUE(fs::exists(staging));

  std::promise<void> at_work;
  std::promise<void> go;
  std::shared_future<void> go_seen = go.get_future().share();
  std::future<std::expected<void, cache::OriginCopyError>> copied;
  g_on_held = [&](const util::DirFd&, std::string_view) {
    cache::CopyContext work;
    auto first = std::make_shared<bool>(true);
    work.cancelled = [&at_work, go_seen, first] {
      if (std::exchange(*first, false)) {
        at_work.set_value();
        go_seen.wait();
      }
      return false;
    };
    copied = std::async(std::launch::async, [&theirs, &at_work, own_hub, work, first] {
      auto result = cache::copy_into_cache(theirs.repo_dir("org/m"), own_hub / "models--org--m", work);
      // A copy that failed before its first file still lets the sweep go on.
      if (std::exchange(*first, false)) at_work.set_value();
      return result;
    });
    at_work.get_future().wait();
  };
  cache::g_after_own_copy_staging_held = [](const util::DirFd& hub, std::string_view name) { g_on_held(hub, name); };
  const std::size_t swept = sweep_partial_stagings(roots, real_now_ms(), kWeek);
  cache::g_after_own_copy_staging_held = nullptr;
  const bool staged_after_sweep = fs::exists(staging);
  go.set_value();
  ASSERT_TRUE(copied.valid());
  const auto result = copied.get();
  g_on_held = nullptr;

  EXPECT_EQ(swept, 0u);
  EXPECT_TRUE(staged_after_sweep);
  EXPECT_TRUE(result) << result.error().display();
  EXPECT_TRUE(fs::exists(own_hub / "models--org--m" / "refs" / "main"));
}

}  // namespace
}  // namespace tlvn::staging::partial_staging_sweep_test
