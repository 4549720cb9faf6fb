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
#include <thread>

#include "cache/plan_staging_sweep.hpp"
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

}  // namespace
}  // namespace tlvn::staging::partial_staging_sweep_test
