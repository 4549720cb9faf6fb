// Installing a verified executable over a temporary copy of a real one, the
// update marker, and the crash-loop check with its probation on virtual time.
#include "handover/self_update.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <nlohmann/json.hpp>

#include "handover/self_update_install.hpp"
#include "handover/update_marker.hpp"
#include "support/isolated_node.hpp"
#include "support/test_support.hpp"
#include "util/atomic_file.hpp"
#include "util/digest.hpp"

namespace tlvn::handover {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

constexpr const char* kSignedBuild = "20260102030405-0123456789abcdef0123456789abcdef01234567";

mode_t file_mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

ino_t inode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

// A folder with a copy of /bin/true as the "running" executable, a link that
// names it as /proc/self/exe would, and a marker folder.
struct InstallBed {
  TempDir tmp;
  fs::path exe;
  fs::path link = tmp / "exe-link";
  fs::path markers = tmp / "state";
  std::string old_bytes = read_text("/bin/true");
  std::string new_bytes = read_text("/bin/echo");

  explicit InstallBed(const fs::path& exe_path = {}, std::string_view link_suffix = "")
      : exe(exe_path.empty() ? tmp / "w.bin" : exe_path) {
    write_text(exe, old_bytes);
    fs::permissions(exe, fs::perms(0750));
    fs::create_symlink(exe.string() + std::string(link_suffix), link);
  }
  [[nodiscard]] SelfUpdateSite site() const { return {link, markers}; }
};

TEST(SelfUpdateInstall, PutsTheNewBytesInPlaceKeepsABackupAndWritesAFreshMarker) {
  InstallBed bed;
  const auto installed = bed.site().install_signed_executable(bed.new_bytes, kSignedBuild);
  ASSERT_TRUE(installed) << installed.error();

  EXPECT_EQ(installed->executable, bed.exe);
  EXPECT_EQ(installed->sha256_hex, util::sha256_hex(bed.new_bytes));
  EXPECT_EQ(read_text(bed.exe), bed.new_bytes);
  EXPECT_EQ(file_mode(bed.exe), 0755);
  const auto ran = testing::run_process({bed.exe.string(), "installed"});
  EXPECT_EQ(ran.out, "installed\n");
  // Until nothing can take the install back, the build before it waits at
  // the ready name; the next start makes it the backup.
  const fs::path ready = bed.tmp / ".tlvn.w.bak.ready";
  EXPECT_EQ(read_text(ready), bed.old_bytes);
  EXPECT_EQ(testing::names_in(bed.tmp.path()),
            (std::vector<std::string>{".tlvn.w.bak.ready", "exe-link", "state", "w.bin"}));
  EXPECT_EQ(testing::names_in(bed.markers),
            (std::vector<std::string>{".workerd-update.json.previous", "workerd-update.json"}));
  bed.site().settle_at_start();
  EXPECT_EQ(read_text(bed.tmp / "w.bak"), bed.old_bytes);
  EXPECT_EQ(file_mode(bed.tmp / "w.bak"), 0750);
  EXPECT_EQ(testing::names_in(bed.tmp.path()), (std::vector<std::string>{"exe-link", "state", "w.bak", "w.bin"}));
  EXPECT_EQ(testing::names_in(bed.markers), std::vector<std::string>{"workerd-update.json"});

  EXPECT_EQ(installed->marker, bed.markers / "workerd-update.json");
  EXPECT_EQ(file_mode(installed->marker), 0600);
  const auto text = read_text(installed->marker);
  const auto marker = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [key, value] : marker.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"state", "version", "updated_at_ms", "boots", "rolled_back", "rollback_reason"}));
  EXPECT_EQ(text, marker.dump(2));
  EXPECT_EQ(marker["state"], "fresh");
  EXPECT_EQ(marker["version"], kSignedBuild);
  EXPECT_GT(marker["updated_at_ms"].get<std::int64_t>(), 1'700'000'000'000);
  EXPECT_EQ(marker["boots"], nlohmann::ordered_json::array());
  EXPECT_EQ(marker["rolled_back"], false);
  EXPECT_TRUE(marker["rollback_reason"].is_null());
}

TEST(SelfUpdateInstall, DerivesStagedAndBackupNamesByReplacingTheExtension) {
  struct Case {
    const char* exe;
    const char* staged;
    const char* backup;
  };
  for (const auto& c : {Case{"/opt/t/w.bin", "/opt/t/w.new", "/opt/t/w.bak"},
                        Case{"/opt/t/tolvane-worker", "/opt/t/tolvane-worker.new", "/opt/t/tolvane-worker.bak"},
                        Case{"/opt/t/w.1.2", "/opt/t/w.1.new", "/opt/t/w.1.bak"}}) {
    EXPECT_EQ(executable_sibling(c.exe, "new"), c.staged);
    EXPECT_EQ(executable_sibling(c.exe, "bak"), c.backup);
  }
}

TEST(SelfUpdateInstall, InstallsAtThePathWithoutTheKernelsDeletedMark) {
  InstallBed bed({}, " (deleted)");
  const auto located = bed.site().locate_running_executable();
  ASSERT_TRUE(located);
  EXPECT_EQ(*located, bed.exe);
  ASSERT_TRUE(bed.site().install_signed_executable(bed.new_bytes, kSignedBuild));
  EXPECT_EQ(read_text(bed.exe), bed.new_bytes);
}

// A leftover at the staged name, a plain file or a link planted there, is
// replaced by a file created new: the link's target is never written.
TEST(SelfUpdateInstall, NeverWritesThroughWhatLiesAtTheStagedName) {
  for (const bool as_link : {false, true}) {
    InstallBed bed;
    const auto victim = bed.tmp / "victim";
    write_text(victim, "keep me");
    if (as_link)
      fs::create_symlink(victim, bed.tmp / "w.new");
    else
      write_text(bed.tmp / "w.new", "half-written leftover");
    ASSERT_TRUE(bed.site().install_signed_executable(bed.new_bytes, kSignedBuild));
    EXPECT_EQ(read_text(victim), "keep me");
    EXPECT_EQ(read_text(bed.exe), bed.new_bytes);
    EXPECT_FALSE(fs::exists(fs::symlink_status(bed.tmp / "w.new")));
  }
}

// Root writes through permission bits, so read-only means a read-only mount:
// a tmpfs remounted read-only inside a private mount namespace, reached from
// here through the namespace's /proc/<pid>/root.
struct ReadOnlyFolder {
  testing::IsolatedNode node;
  fs::path path = node.host_path("/var/lib/tolvane/ro");

  explicit ReadOnlyFolder(const std::function<void(const fs::path&)>& fill) {
    node.run({"mkdir", "-p", "/var/lib/tolvane/ro"});
    node.run({"mount", "-t", "tmpfs", "-o", "size=16m", "tlvn-ro", "/var/lib/tolvane/ro"});
    fill(path);
    const auto r = node.run({"mount", "-o", "remount,ro", "/var/lib/tolvane/ro"});
    if (r.exit_code != 0) throw std::runtime_error("remount read-only failed: " + r.err);
  }
};

TEST(SelfUpdateInstall, ReadOnlyExecutableFolderFailsAtStagingAndLeavesNothing) {
  const std::string old_bytes = read_text("/bin/true");
  ReadOnlyFolder ro([&](const fs::path& dir) { write_text(dir / "w.bin", old_bytes); });
  TempDir tmp;
  fs::create_symlink(ro.path / "w.bin", tmp / "exe-link");
  const SelfUpdateSite site(tmp / "exe-link", tmp / "state");

  const auto installed = site.install_signed_executable(read_text("/bin/echo"), kSignedBuild);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "cannot stage new binary: Read-only file system (os error 30)");
  EXPECT_EQ(testing::names_in(ro.path), std::vector<std::string>{"w.bin"});
  EXPECT_EQ(read_text(ro.path / "w.bin"), old_bytes);
  EXPECT_FALSE(fs::exists(tmp / "state"));
}

// The fresh marker is written before the swap (a death right after the swap
// must find the new build watched): when it cannot be written, the
// executable was never replaced, the very same file is still in place.
TEST(SelfUpdateInstall, MarkerThatCannotBeWrittenStopsTheInstallBeforeTheSwap) {
  ReadOnlyFolder ro([](const fs::path&) {});
  InstallBed bed;
  const ino_t inode_before = inode_of(bed.exe);
  const SelfUpdateSite site(bed.link, ro.path);

  const auto installed = site.install_signed_executable(bed.new_bytes, kSignedBuild);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), "cannot persist update probation marker: Read-only file system (os error 30)");
  EXPECT_EQ(read_text(bed.exe), bed.old_bytes);
  EXPECT_EQ(file_mode(bed.exe), 0750);
  EXPECT_EQ(inode_of(bed.exe), inode_before);
  // Nor was a backup made that the refused install would have left behind.
  EXPECT_EQ(testing::names_in(bed.tmp.path()), (std::vector<std::string>{"exe-link", "w.bin"}));
}

// A swap that fails after the fresh marker was written puts the previous
// marker back: here a stable one of an earlier update, and none at all.
TEST(SelfUpdateInstall, FailedSwapPutsThePreviousMarkerBack) {
  for (const bool had_marker : {true, false}) {
    InstallBed bed;
    const fs::path marker = bed.markers / "workerd-update.json";
    const UpdateMarker stable{"stable", "20250101000000-0123456789abcdef0123456789abcdef01234567", 5};
    if (had_marker) {
      ASSERT_TRUE(write_update_marker(marker, stable));
    }
    // An immutable file cannot be renamed over.
    const auto pinned = testing::run_process({"chattr", "+i", bed.exe.string()});
    ASSERT_EQ(pinned.exit_code, 0) << pinned.err;
    const auto installed = bed.site().install_signed_executable(bed.new_bytes, kSignedBuild);
    (void)testing::run_process({"chattr", "-i", bed.exe.string()});
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error(), "cannot swap binary: Operation not permitted (os error 1)");
    EXPECT_EQ(read_update_marker(marker), had_marker ? std::optional(stable) : std::nullopt);
    EXPECT_EQ(read_text(bed.exe), bed.old_bytes);
  }
}

// A backup that does not fit leaves the one before it whole: a crash-loop
// rollback of the build now running, which its marker still promises, must
// find a complete executable. On a small tmpfs holding the running build, a
// smaller backup of the build before it and the staged bytes, the copy runs
// out of room; the backup and the marker stay as they were and nothing of
// the failed copy is left.
TEST(SelfUpdateInstall, BackupThatDoesNotFitLeavesThePreviousBackupWhole) {
  testing::IsolatedNode node;
  node.run({"mkdir", "-p", "/var/lib/tolvane/small"});
  const auto mounted = node.run({"mount", "-t", "tmpfs", "-o", "size=2560k", "tlvn-small", "/var/lib/tolvane/small"});
  ASSERT_EQ(mounted.exit_code, 0) << mounted.err;
  const fs::path dir = node.host_path("/var/lib/tolvane/small");
  const std::string running(1 << 20, 'B');
  const std::string previous(128 << 10, 'A');
  write_text(dir / "w.bin", running);
  fs::permissions(dir / "w.bin", fs::perms(0755));
  write_text(dir / "w.bak", previous);
  fs::permissions(dir / "w.bak", fs::perms(0755));
  TempDir tmp;
  fs::create_symlink(dir / "w.bin", tmp / "exe-link");
  const SelfUpdateSite site(tmp / "exe-link", tmp / "state");
  const UpdateMarker probation{"fresh", "20250101000000-0123456789abcdef0123456789abcdef01234567", 5};
  ASSERT_TRUE(write_update_marker(site.marker_path(), probation));

  const auto installed = site.install_signed_executable(std::string(1 << 20, 'C'), kSignedBuild);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(),
            "cannot create rollback backup " + (dir / "w.bak").string() + ": No space left on device (os error 28)");
  EXPECT_EQ(testing::names_in(dir), (std::vector<std::string>{"w.bak", "w.bin"}));
  EXPECT_EQ(read_text(dir / "w.bin"), running);
  EXPECT_EQ(read_update_marker(site.marker_path()), probation);
  const std::string backup = read_text(dir / "w.bak");
  EXPECT_TRUE(backup == previous) << "the backup now holds " << backup.size() << " bytes starting with '"
                                  << backup.substr(0, 1) << "'";
  ASSERT_TRUE(restore_rollback_backup(dir / "w.bin"));
  EXPECT_TRUE(read_text(dir / "w.bin") == previous);
}

TEST(SelfUpdateInstall, RestoreNamesAMissingBackup) {
  TempDir tmp;
  const auto restored = restore_rollback_backup(tmp / "w.bin");
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error(), "rollback backup " + (tmp / "w.bak").string() + " is missing");
}

TEST(UpdateMarkerFile, ReadsWithDefaultsIgnoresExtraKeysAndRefusesWhatItCannotRead) {
  struct Case {
    const char* text;
    std::optional<UpdateMarker> want;
  };
  const Case cases[] = {
      {R"({"state":"fresh","version":"v","updated_at_ms":5,"extra":{"a":1}})", UpdateMarker{"fresh", "v", 5}},
      {R"({"state":"rolled_back","version":"v","updated_at_ms":-1,"boots":[1,2],"rolled_back":true,
           "rollback_reason":"why"})",
       UpdateMarker{"rolled_back", "v", -1, {1, 2}, true, "why"}},
      {R"({"state":"fresh","version":"v"})", std::nullopt},
      {R"({"state":"fresh","version":"v","updated_at_ms":"5"})", std::nullopt},
      {R"({"state":"fresh","version":"v","updated_at_ms":5,"boots":"x"})", std::nullopt},
      {"not json", std::nullopt},
  };
  TempDir tmp;
  for (const auto& c : cases) {
    write_text(tmp / "workerd-update.json", c.text);
    EXPECT_EQ(read_update_marker(tmp / "workerd-update.json"), c.want) << c.text;
  }
  EXPECT_EQ(read_update_marker(tmp / "absent.json"), std::nullopt);
}

TEST(UpdateMarkerFile, WritesAtomicallyAndRemoves) {
  TempDir tmp;
  const auto path = tmp / "deeper" / "workerd-update.json";
  const UpdateMarker fresh{"fresh", "v1", 10, {11}};
  ASSERT_TRUE(write_update_marker(path, fresh));
  EXPECT_EQ(read_update_marker(path), fresh);
  EXPECT_EQ(testing::names_in(path.parent_path()), std::vector<std::string>{"workerd-update.json"});

  remove_update_marker(path);
  EXPECT_FALSE(fs::exists(path));

  const auto no_parent = write_update_marker("workerd-update.json", fresh);
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().display(), "update marker has no parent");
}

// ---- crash loop and probation on virtual time ----

struct VirtualTime {
  std::int64_t now_ms = 1'767'225'600'000;
  std::vector<std::chrono::milliseconds> sleeps;
  std::function<void()> during_sleep;
};

boost::asio::awaitable<void> virtual_sleep(std::shared_ptr<VirtualTime> time, std::chrono::milliseconds d) {
  time->sleeps.push_back(d);
  time->now_ms += d.count();
  if (time->during_sleep) time->during_sleep();
  co_return;
}

class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(std::shared_ptr<VirtualTime> time) : time_(std::move(time)) {}
  [[nodiscard]] std::int64_t unix_millis() const override { return time_->now_ms; }
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds d) override { return virtual_sleep(time_, d); }

 private:
  std::shared_ptr<VirtualTime> time_;
};

ClockPtr virtual_clock(const std::shared_ptr<VirtualTime>& time) { return std::make_shared<VirtualClock>(time); }

// An installed update: the new executable in place, the old one as backup,
// and a fresh marker.
struct UpdatedNode {
  InstallBed bed;
  std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
  fs::path marker = bed.markers / "workerd-update.json";

  explicit UpdatedNode(std::string version = kSignedBuild) {
    write_text(bed.exe, bed.new_bytes);
    write_text(bed.tmp / "w.bak", bed.old_bytes);
    EXPECT_TRUE(write_update_marker(marker, {"fresh", std::move(version), time->now_ms}));
  }
};

// An install taken back (its handover could not start, failed or was
// aborted) leaves the executable, its backup and the marker exactly as they
// were before it, whatever watched the running build N: its probation (a
// boot stamped), a stable marker, or none. A kill in the folder flush after
// each step of the undo leaves what the next start settles to the same. Then
// a crash loop of N under its probation restores N-1; otherwise N stays.
TEST(SelfUpdateInstall, AnInstallTakenBackLeavesWhatWasBeforeItEvenWhenKilledOnTheWay) {
  enum class Before : std::uint8_t { Probation, Stable, Unwatched };
  enum class Kill : std::uint8_t { None, AfterTheBuildIsBack, AfterTheMarkerIsBack };
  for (const Before before : {Before::Probation, Before::Stable, Before::Unwatched}) {
    for (const Kill kill : {Kill::None, Kill::AfterTheBuildIsBack, Kill::AfterTheMarkerIsBack}) {
      const std::string name = std::string(before == Before::Probation ? "N on probation"
                                           : before == Before::Stable  ? "N stable"
                                                                       : "N unwatched") +
                               (kill == Kill::None                  ? ", undone"
                                : kill == Kill::AfterTheBuildIsBack ? ", killed once the build is back"
                                                                    : ", killed once the marker is back");
      TempDir tmp;
      const fs::path exe = tmp / "w.bin";
      const fs::path state = tmp / "state";
      write_text(exe, "build N");
      fs::permissions(exe, fs::perms(0750));
      write_text(tmp / "w.bak", "build N-1");
      fs::create_symlink(exe, tmp / "exe-link");
      const auto time = std::make_shared<VirtualTime>();
      const std::int64_t t0 = time->now_ms;
      std::optional<UpdateMarker> previous;
      if (before == Before::Probation) previous = UpdateMarker{"fresh", "N", t0, {t0}};
      if (before == Before::Stable) previous = UpdateMarker{"stable", "N", t0 - 600'000};
      if (previous) {
        ASSERT_TRUE(write_update_marker(update_marker_path(state), *previous));
      }
      const SelfUpdateSite site(tmp / "exe-link", state);
      const auto installed = site.install_signed_executable("build N+1", kSignedBuild);
      ASSERT_TRUE(installed) << installed.error();
      {
        // The replacement's start stamps its boot on the new build's marker.
        boost::asio::io_context io;
        ASSERT_TRUE(recover_from_crash_loop(io.get_executor(), site, virtual_clock(time))) << name;
      }

      const auto killing_flush = [&](const fs::path& dir) -> std::expected<void, util::IoError> {
        const bool kill_here = (kill == Kill::AfterTheBuildIsBack && dir == tmp.path()) ||
                               (kill == Kill::AfterTheMarkerIsBack && dir == state);
        if (kill_here) ::kill(::getpid(), SIGKILL);
        return util::sync_dir(dir);
      };
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        const auto undone = undo_install(installed->executable, installed->marker, killing_flush);
        ::_exit(undone ? 1 : 0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid) << name;
      if (kill == Kill::None) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name;
      } else {
        EXPECT_TRUE(WIFSIGNALED(status)) << name << ": the undo ended without that flush";
      }

      site.settle_at_start();
      EXPECT_EQ(read_text(exe), "build N") << name;
      EXPECT_EQ(file_mode(exe), 0750) << name;
      EXPECT_EQ(read_text(tmp / "w.bak"), "build N-1") << name;
      EXPECT_EQ(testing::names_in(tmp.path()), (std::vector<std::string>{"exe-link", "state", "w.bak", "w.bin"}))
          << name;
      EXPECT_EQ(read_update_marker(update_marker_path(state)), previous) << name;
      EXPECT_EQ(testing::names_in(state),
                previous ? std::vector<std::string>{"workerd-update.json"} : std::vector<std::string>{})
          << name;

      std::vector<bool> went_on;
      for (const int at_s : {1, 2}) {
        time->now_ms = t0 + at_s * 1000;
        boost::asio::io_context io;
        went_on.push_back(recover_from_crash_loop(io.get_executor(), site, virtual_clock(time)));
      }
      const bool probation = before == Before::Probation;
      EXPECT_EQ(went_on, (std::vector<bool>{true, !probation})) << name;
      EXPECT_EQ(read_text(exe), probation ? "build N-1" : "build N") << name;
    }
  }
}

// An install stopped once the marker before it is kept, before the fresh
// marker replaces it (killed in the folder flush that follows, or refused
// there), leaves the marker as it was and nothing kept beside it: a kept
// copy left behind would come back over whatever the marker says later, here
// the stable marker that the probation of the running build writes.
TEST(SelfUpdateInstall, AnInstallStoppedOnceTheMarkerIsKeptKeepsNothingThatComesBackLater) {
  for (const bool killed : {true, false}) {
    const std::string name = killed ? "killed" : "refused";
    TempDir tmp;
    const fs::path exe = tmp / "w.bin";
    const fs::path state = tmp / "state";
    write_text(exe, "build N");
    fs::permissions(exe, fs::perms(0750));
    write_text(tmp / "w.bak", "build N-1");
    fs::create_symlink(exe, tmp / "exe-link");
    const auto time = std::make_shared<VirtualTime>();
    const std::int64_t t0 = time->now_ms;
    const UpdateMarker probation{"fresh", "N", t0, {t0}};
    ASSERT_TRUE(write_update_marker(update_marker_path(state), probation));
    const auto stopping_flush = [&](const fs::path& dir) -> std::expected<void, util::IoError> {
      if (dir == state && fs::exists(previous_update_marker_path(update_marker_path(state)))) {
        if (killed) ::kill(::getpid(), SIGKILL);
        return std::unexpected(util::IoError::from_errno(EIO));
      }
      return util::sync_dir(dir);
    };
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const auto installed =
          SelfUpdateSite(tmp / "exe-link", state, stopping_flush).install_signed_executable("build N+1", "N+1");
      ::_exit(installed ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid) << name;
    if (killed) {
      EXPECT_TRUE(WIFSIGNALED(status)) << name << ": the install ended without that flush";
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << name << ": the install was not refused";
    }
    const SelfUpdateSite site(tmp / "exe-link", state);
    site.settle_at_start();
    EXPECT_EQ(read_update_marker(update_marker_path(state)), probation) << name;
    EXPECT_EQ(testing::names_in(state), std::vector<std::string>{"workerd-update.json"}) << name;

    // The running build outlives its probation, then the node restarts.
    const UpdateMarker stable{"stable", "N", t0};
    ASSERT_TRUE(write_update_marker(update_marker_path(state), stable));
    site.settle_at_start();
    EXPECT_EQ(read_update_marker(update_marker_path(state)), stable) << name;
    EXPECT_EQ(read_text(exe), "build N") << name;
    EXPECT_EQ(read_text(tmp / "w.bak"), "build N-1") << name;
    EXPECT_EQ(testing::names_in(tmp.path()), (std::vector<std::string>{"exe-link", "state", "w.bak", "w.bin"})) << name;
  }
}

// An undo that cannot put the build before back changes nothing: the new
// build stays in place under its probation, and the error names what is
// missing.
TEST(SelfUpdateInstall, AnUndoWithoutTheBuildBeforeKeepsTheNewBuildWatched) {
  InstallBed bed;
  const auto site = bed.site();
  const auto installed = site.install_signed_executable(bed.new_bytes, kSignedBuild);
  ASSERT_TRUE(installed) << installed.error();
  const fs::path ready = bed.tmp / ".tlvn.w.bak.ready";
  fs::rename(ready, bed.tmp / "aside");
  EXPECT_EQ(undo_install(installed->executable, installed->marker), "rollback backup " + ready.string() + " is missing");
  EXPECT_EQ(read_text(bed.exe), bed.new_bytes);
  const auto kept = read_update_marker(installed->marker);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->state, "fresh");
  EXPECT_EQ(kept->version, kSignedBuild);
}

// The running build as the kernel names it: a copy of a real program that a
// child runs from the folder, and its /proc/<pid>/exe, which keeps naming
// the file that runs once an install replaces it.
struct RunningBuild {
  TempDir tmp;
  fs::path exe = tmp / "w.bin";
  std::string bytes = read_text("/bin/sleep");
  pid_t pid = -1;

  RunningBuild() {
    write_text(exe, bytes);
    fs::permissions(exe, fs::perms(0755));
    const std::string path = exe.string();
    char arg[] = "600";
    char* const argv[] = {const_cast<char*>(path.c_str()), arg, nullptr};
    // posix_spawn returns once the child has run the file.
    EXPECT_EQ(::posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv, environ), 0);
  }
  ~RunningBuild() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  RunningBuild(const RunningBuild&) = delete;
  RunningBuild& operator=(const RunningBuild&) = delete;
  [[nodiscard]] SelfUpdateSite site() const {
    return {fs::path("/proc") / std::to_string(pid) / "exe", tmp / "state"};
  }
};

// A second install before a restart (the first one's build never ran) keeps
// the build that runs as the one to roll back to, never the build that did
// not: a crash loop of the newest build restores the running one, and so
// does the backup once the newest build has started. Taken back, it leaves
// the running build in place with its marker and its backup as they were.
TEST(SelfUpdateInstall, ASecondInstallBeforeARestartKeepsTheBuildThatRunsForTheRollback) {
  for (const bool undone : {false, true}) {
    const std::string name = undone ? "taken back" : "started";
    RunningBuild running;
    write_text(running.tmp / "w.bak", "build N-1");
    const auto site = running.site();
    const fs::path marker = site.marker_path();
    const UpdateMarker watched{"fresh", "N", 1'767'225'600'000, {1'767'225'601'000}};
    ASSERT_TRUE(write_update_marker(marker, watched));

    const auto first = site.install_signed_executable("build N+1", "N+1");
    ASSERT_TRUE(first) << first.error();
    const auto second = site.install_signed_executable("build N+2", "N+2");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(read_text(running.exe), "build N+2") << name;
    // (Compared as flags: the running build is a program's bytes.)
    EXPECT_TRUE(read_text(rollback_source(running.exe)) == running.bytes)
        << name << ": a crash loop of N+2 must restore the build that runs, not " << rollback_source(running.exe);

    if (undone) {
      EXPECT_EQ(undo_install(second->executable, second->marker), std::nullopt) << name;
      EXPECT_TRUE(read_text(running.exe) == running.bytes) << name << ": the running build is back in place";
      EXPECT_EQ(read_text(running.tmp / "w.bak"), "build N-1") << name;
      EXPECT_EQ(read_update_marker(marker), watched) << name;
      EXPECT_EQ(testing::names_in(site.marker_path().parent_path()), std::vector<std::string>{"workerd-update.json"})
          << name;
    } else {
      site.settle_at_start();
      EXPECT_TRUE(read_text(running.tmp / "w.bak") == running.bytes) << name << ": the backup is the build that ran";
      EXPECT_EQ(read_update_marker(marker)->version, "N+2") << name;
    }
    EXPECT_EQ(testing::names_in(running.tmp.path()), (std::vector<std::string>{"state", "w.bak", "w.bin"})) << name;
  }
}

// N's probation (its process up 120 s) ends while an update to N+1 can still
// be taken back, or after it was: either way the undo leaves N stable, as
// the probation left it, and later starts of N count no boots.
TEST(SelfUpdateInstall, AProbationThatEndsBeforeTheUndoStaysEnded) {
  for (const bool ends_first : {true, false}) {
    const std::string name = ends_first ? "probation ends during the update" : "probation ends after the undo";
    InstallBed bed;
    write_text(bed.exe, "build N");
    write_text(bed.tmp / "w.bak", "build N-1");
    const auto site = bed.site();
    const fs::path marker = site.marker_path();
    const auto time = std::make_shared<VirtualTime>();
    const std::int64_t installed_at = time->now_ms - 1000;
    ASSERT_TRUE(write_update_marker(marker, {"fresh", "N", installed_at}));
    boost::asio::io_context io;
    // N starts: its boot is stamped and its probation waits.
    ASSERT_TRUE(recover_from_crash_loop(io.get_executor(), site, virtual_clock(time))) << name;

    const auto installed = site.install_signed_executable("build N+1", kSignedBuild);
    ASSERT_TRUE(installed) << installed.error();
    if (ends_first) io.run();
    EXPECT_EQ(undo_install(installed->executable, installed->marker), std::nullopt) << name;
    if (!ends_first) io.run();
    EXPECT_EQ(time->sleeps, std::vector<std::chrono::milliseconds>{std::chrono::seconds(120)}) << name;
    EXPECT_EQ(read_update_marker(marker), (UpdateMarker{"stable", "N", installed_at})) << name;

    for (int start = 0; start < 3; ++start) {
      time->now_ms += 1000;
      boost::asio::io_context later;
      EXPECT_TRUE(recover_from_crash_loop(later.get_executor(), site, virtual_clock(time))) << name;
    }
    EXPECT_EQ(read_text(bed.exe), "build N") << name;
    EXPECT_EQ(read_update_marker(marker), (UpdateMarker{"stable", "N", installed_at})) << name;
  }
}

// What killed processes left of the marker's writes goes at the next start:
// the temporary files of processes that are gone and of an earlier process
// with this very id; one of a live writer stays.
TEST(SelfUpdateInstall, TheStartSweepsTheMarkerWritesOfKilledProcesses) {
  InstallBed bed;
  const pid_t gone = [] {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
  }();
  const pid_t live = ::getppid();
  const std::vector<std::string> left{".workerd-update.json." + std::to_string(gone) + ".0.tmp",
                                      ".workerd-update.json." + std::to_string(::getpid()) + ".3.tmp"};
  const std::string kept = ".workerd-update.json." + std::to_string(live) + ".1.tmp";
  fs::create_directories(bed.markers);
  for (const auto& name : left) write_text(bed.markers / name, "{\"state\":");
  write_text(bed.markers / kept, "{\"state\":");
  write_text(bed.markers / "unrelated.tmp", "x");
  bed.site().settle_at_start();
  EXPECT_EQ(testing::names_in(bed.markers), (std::vector<std::string>{kept, "unrelated.tmp"}));
}

TEST(CrashLoopRollback, ThirdStartWithinTheWindowRestoresTheBackup) {
  UpdatedNode node;
  const std::int64_t installed_at = node.time->now_ms;
  std::vector<bool> went_on;
  for (const int at_s : {0, 50, 100}) {
    node.time->now_ms = installed_at + at_s * 1000;
    boost::asio::io_context io;
    went_on.push_back(recover_from_crash_loop(io.get_executor(), node.bed.site(), virtual_clock(node.time)));
  }
  EXPECT_EQ(went_on, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(read_text(node.bed.exe), node.bed.old_bytes);
  EXPECT_FALSE(fs::exists(node.bed.tmp / "w.bak"));
  EXPECT_EQ(read_update_marker(node.marker),
            (UpdateMarker{"rolled_back",
                          kSignedBuild,
                          installed_at,
                          {installed_at, installed_at + 50'000, installed_at + 100'000},
                          true,
                          std::string("3 restarts within 120s of update to ") + kSignedBuild}));
}

TEST(CrashLoopRollback, StartsFurtherApartThanTheWindowNeverRollBack) {
  UpdatedNode node;
  const std::int64_t installed_at = node.time->now_ms;
  for (const int at_s : {0, 70, 140, 210, 280}) {
    node.time->now_ms = installed_at + at_s * 1000;
    boost::asio::io_context io;
    EXPECT_TRUE(recover_from_crash_loop(io.get_executor(), node.bed.site(), virtual_clock(node.time))) << at_s;
  }
  EXPECT_EQ(read_text(node.bed.exe), node.bed.new_bytes);
  const auto marker = read_update_marker(node.marker);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->state, "fresh");
  EXPECT_EQ(marker->boots, (std::vector<std::int64_t>{installed_at + 210'000, installed_at + 280'000}));
}

TEST(CrashLoopRollback, ReasonNamesAnUnknownVersionAndAMissingBackupOnlyLogs) {
  UpdatedNode node("");
  fs::remove(node.bed.tmp / "w.bak");
  const std::int64_t installed_at = node.time->now_ms;
  for (const int at_s : {0, 1, 2}) {
    node.time->now_ms = installed_at + at_s * 1000;
    boost::asio::io_context io;
    EXPECT_TRUE(recover_from_crash_loop(io.get_executor(), node.bed.site(), virtual_clock(node.time)));
    // No probation for a marker that rolled back.
    if (at_s == 2) {
      EXPECT_EQ(io.poll(), 0u);
    }
  }
  const auto marker = read_update_marker(node.marker);
  ASSERT_TRUE(marker);
  EXPECT_EQ(marker->state, "rolled_back");
  EXPECT_EQ(marker->rollback_reason, "3 restarts within 120s of update to (unknown)");
  EXPECT_EQ(read_text(node.bed.exe), node.bed.new_bytes);
}

// The marker says "rolled_back" only once the previous build is in place. A
// restore that fails keeps it "fresh", so the next start tries again; the
// states a kill leaves between the steps (after the boot stamp, after the
// restore) are finished by the next start.
TEST(CrashLoopRollback, RolledBackOnlyOnceTheBackupIsInPlace) {
  const std::string reason4 = std::string("4 restarts within 120s of update to ") + kSignedBuild;
  {
    UpdatedNode node;
    const std::int64_t installed_at = node.time->now_ms;
    fs::remove(node.bed.tmp / "w.bak");
    fs::create_directory(node.bed.tmp / "w.bak");  // a restore that cannot rename
    for (const int at_s : {0, 1, 2}) {
      node.time->now_ms = installed_at + at_s * 1000;
      boost::asio::io_context io;
      EXPECT_TRUE(recover_from_crash_loop(io.get_executor(), node.bed.site(), virtual_clock(node.time)));
    }
    EXPECT_EQ(read_text(node.bed.exe), node.bed.new_bytes);
    EXPECT_EQ(
        read_update_marker(node.marker),
        (UpdateMarker{"fresh", kSignedBuild, installed_at, {installed_at, installed_at + 1000, installed_at + 2000}}));

    fs::remove(node.bed.tmp / "w.bak");
    write_text(node.bed.tmp / "w.bak", node.bed.old_bytes);
    node.time->now_ms = installed_at + 3000;
    boost::asio::io_context io;
    EXPECT_FALSE(recover_from_crash_loop(io.get_executor(), node.bed.site(), virtual_clock(node.time)));
    EXPECT_EQ(read_text(node.bed.exe), node.bed.old_bytes);
    const auto marker = read_update_marker(node.marker);
    ASSERT_TRUE(marker);
    EXPECT_EQ(marker->state, "rolled_back");
    EXPECT_EQ(marker->rollback_reason, reason4);
  }
  struct Killed {
    const char* after;
    bool restored;  // the old build already back, the backup gone
  };
  for (const Killed k : {Killed{"the boot stamp", false}, Killed{"the restore", true}}) {
    UpdatedNode node;
    const std::int64_t at = node.time->now_ms;
    EXPECT_TRUE(write_update_marker(node.marker, {"fresh", kSignedBuild, at, {at, at + 1000, at + 2000}}));
    if (k.restored) fs::rename(node.bed.tmp / "w.bak", node.bed.exe);
    node.time->now_ms = at + 3000;
    boost::asio::io_context io;
    // A restore still to do ends the process for the old build; one already
    // done lets the old build go on, without a probation.
    EXPECT_EQ(recover_from_crash_loop(io.get_executor(), node.bed.site(), virtual_clock(node.time)), k.restored)
        << k.after;
    EXPECT_EQ(io.poll(), 0u) << k.after;
    EXPECT_EQ(read_text(node.bed.exe), node.bed.old_bytes) << k.after;
    const auto marker = read_update_marker(node.marker);
    ASSERT_TRUE(marker) << k.after;
    EXPECT_EQ(marker->state, "rolled_back") << k.after;
    EXPECT_EQ(marker->rollback_reason, reason4) << k.after;
  }
}

// During a build's probation, an install of the next build refused at any
// step after the running build was copied leaves the executable, its backup
// and the fresh marker exactly as they were: a crash loop of the running
// build still restores the build before it, not the running build itself.
TEST(SelfUpdateInstall, RefusedAfterTheBackupCopyKeepsTheRollbackOfTheBuildOnProbation) {
  enum class Step : std::uint8_t { Marker, ReadyFlush, Swap, Flush };
  struct Refusal {
    Step step;
    const char* name;
    std::string error;  // what follows the executable's folder in the text, for the backup's
  };
  const std::vector<Refusal> refusals{
      {Step::Marker, "marker write", "cannot persist update probation marker: Read-only file system (os error 30)"},
      {Step::ReadyFlush, "flush of the ready copy", "/w.bak: Input/output error (os error 5)"},
      {Step::Swap, "rename of the new build", "cannot swap binary: Operation not permitted (os error 1)"},
      {Step::Flush, "folder flush", "cannot flush the swapped binary's directory: Input/output error (os error 5)"},
  };
  for (const Refusal& r : refusals) {
    testing::IsolatedNode node;
    node.run({"mkdir", "-p", "/var/lib/tolvane/state"});
    ASSERT_EQ(node.run({"mount", "-t", "tmpfs", "-o", "size=1m", "tlvn-state", "/var/lib/tolvane/state"}).exit_code, 0);
    const fs::path state = node.host_path("/var/lib/tolvane/state");
    TempDir tmp;
    const fs::path exe = tmp / "w.bin";
    write_text(exe, "build N");
    fs::permissions(exe, fs::perms(0750));
    write_text(tmp / "w.bak", "build N-1");
    fs::permissions(tmp / "w.bak", fs::perms(0750));
    fs::create_symlink(exe, tmp / "exe-link");
    const auto time = std::make_shared<VirtualTime>();
    const std::int64_t installed_at = time->now_ms;
    const UpdateMarker probation{"fresh", "N", installed_at, {installed_at}};
    ASSERT_TRUE(write_update_marker(update_marker_path(state), probation));
    const auto flush = [&](const fs::path& dir) -> std::expected<void, util::IoError> {
      // The staged build is there until the swap: one flush before it, one after.
      const bool swapped = !fs::exists(tmp / "w.new");
      if (dir == tmp.path() && ((r.step == Step::Flush && swapped) || (r.step == Step::ReadyFlush && !swapped))) {
        return std::unexpected(util::IoError::from_errno(EIO));
      }
      return util::sync_dir(dir);
    };
    const SelfUpdateSite site(tmp / "exe-link", state, flush);
    const auto pinned = r.step == Step::Swap ? exe : tmp / "w.bak";
    if (r.step == Step::Marker) {
      ASSERT_EQ(node.run({"mount", "-o", "remount,ro", "/var/lib/tolvane/state"}).exit_code, 0);
    } else if (r.step != Step::Flush && r.step != Step::ReadyFlush) {
      ASSERT_EQ(testing::run_process({"chattr", "+i", pinned.string()}).exit_code, 0);
    }

    const auto installed = site.install_signed_executable("build N+1", kSignedBuild);
    (void)testing::run_process({"chattr", "-i", pinned.string()});
    (void)node.run({"mount", "-o", "remount,rw", "/var/lib/tolvane/state"});
    ASSERT_FALSE(installed) << r.name;
    EXPECT_EQ(installed.error(), r.step == Step::ReadyFlush
                                     ? "cannot create rollback backup " + tmp.path().string() + r.error
                                     : r.error)
        << r.name;
    EXPECT_EQ(testing::names_in(tmp.path()), (std::vector<std::string>{"exe-link", "w.bak", "w.bin"})) << r.name;
    EXPECT_EQ(testing::names_in(state), std::vector<std::string>{"workerd-update.json"}) << r.name;
    EXPECT_EQ(read_text(exe), "build N") << r.name;
    EXPECT_EQ(file_mode(exe), 0750) << r.name;
    EXPECT_EQ(read_text(tmp / "w.bak"), "build N-1") << r.name;
    EXPECT_EQ(read_update_marker(update_marker_path(state)), probation) << r.name;

    std::vector<bool> went_on;
    for (const int at_s : {1, 2}) {
      time->now_ms = installed_at + at_s * 1000;
      boost::asio::io_context io;
      went_on.push_back(recover_from_crash_loop(io.get_executor(), site, virtual_clock(time)));
    }
    EXPECT_EQ(went_on, (std::vector<bool>{true, false})) << r.name;
    EXPECT_EQ(read_text(exe), "build N-1") << r.name;
  }
}

// An install killed at each point after the copy of the running build is
// whole (in the folder flush that follows each rename, told apart by what the
// folder holds) leaves, for a crash loop of the build in place, the build
// before it: N-1 while N is still in place, N once N+1 is. The next start
// settles what the killed install left, before it counts a boot: cut short
// before the swap, the install is taken back (N with N-1 as its backup and
// the marker of before); after it, the ready copy of N becomes the backup.
// So does the next install, and nothing else is kept.
TEST(SelfUpdateInstall, KilledAtAnyStepLeavesTheBuildBeforeTheOneInPlaceForTheRollback) {
  enum class Point : std::uint8_t { ReadyName, Swap };
  struct Kill {
    Point point;
    const char* after;
    bool had_backup;
    const char* in_place;     // after the kill
    const char* backup;       // after the next start; null: none
    const char* restored;     // by a crash loop of the build in place; null: none
  };
  const std::vector<Kill> kills{
      {Point::ReadyName, "the copy took the ready name", true, "build N", "build N-1", nullptr},
      {Point::Swap, "the swap", true, "build N+1", "build N", "build N"},
      {Point::ReadyName, "the copy took the ready name, first install", false, "build N", nullptr, nullptr},
      {Point::Swap, "the swap, first install", false, "build N+1", "build N", "build N"},
  };
  for (const bool then_install : {false, true}) {
    for (const Kill& k : kills) {
      const std::string name = std::string(k.after) + (then_install ? ", then an install" : ", then a crash loop");
      TempDir tmp;
      const fs::path exe = tmp / "w.bin";
      const fs::path state = tmp / "state";
      write_text(exe, "build N");
      fs::permissions(exe, fs::perms(0750));
      if (k.had_backup) write_text(tmp / "w.bak", "build N-1");
      fs::create_symlink(exe, tmp / "exe-link");
      const auto killing_flush = [&](const fs::path& dir) -> std::expected<void, util::IoError> {
        const bool swapped = !fs::exists(tmp / "w.new");
        const Point at = swapped ? Point::Swap : Point::ReadyName;
        if (dir == tmp.path() && at == k.point) ::kill(::getpid(), SIGKILL);
        return util::sync_dir(dir);
      };
      const pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        (void)SelfUpdateSite(tmp / "exe-link", state, killing_flush).install_signed_executable("build N+1", "N+1");
        ::_exit(0);
      }
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid) << name;
      EXPECT_TRUE(WIFSIGNALED(status)) << name << ": the install ended without that flush";
      EXPECT_EQ(read_text(exe), k.in_place) << name;
      if (k.had_backup || k.point == Point::Swap) {
        EXPECT_EQ(read_text(rollback_source(exe)), k.point == Point::Swap ? "build N" : "build N-1") << name;
      }
      const SelfUpdateSite site(tmp / "exe-link", state);

      if (then_install) {
        const std::string before = read_text(exe);
        ASSERT_TRUE(site.install_signed_executable("build N+2", "N+2")) << name;
        site.settle_at_start();
        EXPECT_EQ(testing::names_in(tmp.path()), (std::vector<std::string>{"exe-link", "state", "w.bak", "w.bin"}))
            << name;
        EXPECT_EQ(read_text(exe), "build N+2") << name;
        EXPECT_EQ(read_text(tmp / "w.bak"), before) << name;
        continue;
      }
      site.settle_at_start();
      std::vector<std::string> names{"exe-link", "state", "w.bin"};
      if (k.backup) names.insert(names.begin() + 2, "w.bak");
      EXPECT_EQ(testing::names_in(tmp.path()), names) << name;
      if (k.backup) {
        EXPECT_EQ(read_text(tmp / "w.bak"), k.backup) << name;
      }
      EXPECT_EQ(testing::names_in(state),
                k.point == Point::Swap ? std::vector<std::string>{"workerd-update.json"} : std::vector<std::string>{})
          << name;
      const auto time = std::make_shared<VirtualTime>();
      std::vector<bool> went_on;
      for (int start = 0; start < 3; ++start) {
        time->now_ms += 1000;
        boost::asio::io_context io;
        went_on.push_back(recover_from_crash_loop(io.get_executor(), site, virtual_clock(time)));
      }
      EXPECT_EQ(went_on, (std::vector<bool>{true, true, k.restored == nullptr})) << name;
      EXPECT_EQ(read_text(exe), k.restored ? k.restored : k.in_place) << name;
    }
  }
}

TEST(CrashLoopRollback, MarkersThatAreNotFreshOrNotReadableCountNoBoots) {
  for (const std::string text : {
           R"({"state":"stable","version":"v","updated_at_ms":5,"boots":[1,2,3]})",
           R"({"state":"fresh","version":"v","boots":[1,2]})",
       }) {
    UpdatedNode node;
    write_text(node.marker, text);
    const auto before = read_update_marker(node.marker);
    for (int i = 0; i < 3; ++i) {
      boost::asio::io_context io;
      EXPECT_TRUE(recover_from_crash_loop(io.get_executor(), node.bed.site(), virtual_clock(node.time)));
      io.run();
    }
    EXPECT_TRUE(node.time->sleeps.empty()) << text;
    EXPECT_EQ(read_update_marker(node.marker), before) << text;
    EXPECT_EQ(read_text(node.bed.exe), node.bed.new_bytes);
  }
}

TEST(UpdateProbation, TurnsAFreshUpdateStableAfterTwoMinutes) {
  UpdatedNode node;
  const std::int64_t installed_at = node.time->now_ms;
  boost::asio::io_context io;
  ASSERT_TRUE(recover_from_crash_loop(io.get_executor(), node.bed.site(), virtual_clock(node.time)));
  io.run();
  EXPECT_EQ(node.time->sleeps, std::vector<std::chrono::milliseconds>{std::chrono::seconds(120)});
  EXPECT_EQ(read_update_marker(node.marker), (UpdateMarker{"stable", kSignedBuild, installed_at}));
}

TEST(UpdateProbation, LeavesAMarkerOfANewerInstallAlone) {
  UpdatedNode node;
  const UpdateMarker newer{"fresh", "newer", node.time->now_ms + 60'000};
  node.time->during_sleep = [&] { ASSERT_TRUE(write_update_marker(node.marker, newer)); };
  boost::asio::io_context io;
  ASSERT_TRUE(recover_from_crash_loop(io.get_executor(), node.bed.site(), virtual_clock(node.time)));
  io.run();
  EXPECT_EQ(node.time->sleeps.size(), 1u);
  EXPECT_EQ(read_update_marker(node.marker), newer);
}

}  // namespace
}  // namespace tlvn::handover
