// Locating, verifying and staging the bench program: the stand-in program
// signed at test time with the build tree's throwaway key, served by a
// loopback nginx where the download is tested.
#include "benchmark/bench_program.hpp"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "bench_test_support.hpp"
#include "fake_clock/fake_clock.hpp"
#include "gateway_fixture/nginx_server.hpp"
#include "support/private_tmpfs.hpp"

namespace tlvn::benchmark {
namespace {

namespace fs = std::filesystem;
using testing::BenchEnv;

// Drives the lookup, signature check and staging of the bench program inside temporary folders,
// then compares the resulting path, mode, bytes or error text. Most tests build a bed that points
// environment variables at its own folders, put a signed or unsigned program there and run
// prepare_bench_program to its end; the staging and removal tests call those steps directly. The
// clock's milliseconds become the suffix of the staged file's name, so a fixed time makes that
// name predictable. The variables belong to the whole process, so each bed has to be gone before
// the next one is made.
constexpr std::int64_t kProgramMillis = 1'767'225'600'123;

struct ProgramBed {
  testing::TempDir dir;
  // Members are built in this order: `dir` has to come first because the folders and the variables
  // below take their paths from it.
  fs::path bin_dir = dir / "lib";
  fs::path exec_dir = dir / "exec";
  // Both are cleared so that a value from the caller's environment cannot pick another program or
  // signature. Their destructors also undo the plain setenv calls that some cases make on the same
  // names.
  BenchEnv bin{"TLVN_BENCH_BIN", std::nullopt};
  BenchEnv sig{"TLVN_BENCH_SIG", std::nullopt};
  BenchEnv bench_dir{"TLVN_BENCH_DIR", (dir / "lib").string()};
  BenchEnv exec{"TLVN_BENCH_EXEC_DIR", (dir / "exec").string()};
  std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>(kProgramMillis);

  ProgramBed() {
    testing::set_up_openssl_here();
    fs::create_directories(bin_dir);
    // The mode is then set explicitly: create_directories follows the umask, and staging refuses a
    // folder that group or others may write to.
    fs::create_directories(exec_dir);
    ::chmod(exec_dir.c_str(), 0700);
  }
  // A program whose bytes name it, signed for `build` unless told otherwise.
  fs::path put(const std::string& name, const std::optional<std::string>& build = testing::bench_test_build()) {
    const auto path = bin_dir / name;
    testing::write_text(path, "#!program " + name + "\n");
    // Signing comes after the write because the signature covers the file's bytes. With nullopt no
    // .minisig file appears beside the program.
    if (build) testing::sign_bench(path, *build);
    return path;
  }
  // Returns the path alone. The rest of the staged value is destroyed on return, so callers rely
  // on the file still being there afterwards.
  std::expected<fs::path, std::string> prepare(std::optional<std::string> endpoint = std::nullopt,
                                               std::optional<std::string> key = testing::bench_test_key()) {
    // The build given here is the worker's own, the lowest one accepted. `run` is only the
    // fallback folder, which TLVN_BENCH_EXEC_DIR overrides in this bed.
    BenchProgramRequest request{std::move(key), std::move(endpoint), testing::bench_test_build(), dir / "run",
                                clock};
    auto staged = testing::run_bench_op(prepare_bench_program(std::move(request)));
    if (!staged) return std::unexpected(std::move(staged).error());
    return staged->path;
  }
};

std::string staged_text(const fs::path& p) { return testing::read_text(p); }

TEST(BenchProgram, LocatesTheLastCandidateAndStagesItPrivately) {
  // Only the second program is signed, so picking the first would end in a missing-signature error
  // rather than in a staged file.
  ProgramBed bed;
  (void)bed.put("tolvane-bench-a", std::nullopt);
  (void)bed.put("tolvane-bench-b");
  fs::create_directories(bed.bin_dir / "tolvane-bench");  // a folder of that name is passed over
  const auto staged = bed.prepare();
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(*staged, bed.exec_dir / ("tolvane-bench.verified." + std::to_string(kProgramMillis)));
  EXPECT_EQ(staged_text(*staged), "#!program tolvane-bench-b\n");
  struct stat st {};
  ASSERT_EQ(::stat(staged->c_str(), &st), 0);
  // The mask 07777 includes the setuid, setgid and sticky bits, so 0500 means exactly read and
  // execute for the owner and nothing else.
  EXPECT_EQ(st.st_mode & 07777, 0500u);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(BenchProgram, RefusesWhatCannotBeVerifiedWithTheTextThatNamesIt) {
  struct Case {
    std::string name;
    std::function<void(ProgramBed&)> setup;
    // The text is computed from the bed because its temporary paths are known only once the bed
    // exists.
    std::function<std::string(const ProgramBed&)> error;
    std::optional<std::string> key = testing::bench_test_key();
  };
  // Same commit, with a stamp one lower in its last digit than the default 20260102030405: the
  // smallest step that must count as older.
  const std::string older = testing::bench_test_build("20260102030404");
  const std::vector<Case> cases = {
      {"no key", [](ProgramBed& b) { (void)b.put("tolvane-bench"); },
       [](const ProgramBed&) { return std::string("bench execution refused: no signing key embedded (fail-closed)"); },
       std::nullopt},
      {"no signature",
       [](ProgramBed& b) { (void)b.put("tolvane-bench", std::nullopt); },
       [](const ProgramBed& b) {
         // A signature looked for beside the program is reported as missing; one named by
         // TLVN_BENCH_SIG, in the next case, is reported as unreadable.
         return "bench signature " + (b.bin_dir / "tolvane-bench").string() +
                ".minisig missing (fail-closed): No such file or directory (os error 2)";
       }},
      {"TLVN_BENCH_SIG names a missing file",
       [](ProgramBed& b) {
         (void)b.put("tolvane-bench");
         ::setenv("TLVN_BENCH_SIG", (b.dir / "nope.minisig").c_str(), 1);
       },
       [](const ProgramBed& b) {
         return "cannot read signature " + (b.dir / "nope.minisig").string() +
                ": No such file or directory (os error 2)";
       }},
      {"TLVN_BENCH_BIN names a missing file",
       [](ProgramBed& b) { ::setenv("TLVN_BENCH_BIN", (b.dir / "gone").c_str(), 1); },
       [](const ProgramBed& b) {
         // The bench folder is empty here too, yet the error names the file from the variable and
         // not the absent endpoint of the last case: a named program is not replaced by a search.
         return "cannot read " + (b.dir / "gone").string() + ": No such file or directory (os error 2)";
       }},
      {"older build",
       [&](ProgramBed& b) { (void)b.put("tolvane-bench", older); },
       [&](const ProgramBed&) {
         return "downgrade refused: the controller serves tolvane-bench build " + older +
                ", older than this worker (build " + testing::bench_test_build() +
                ") — the controller runs an older release than its workers (rolled back?). A worker never runs an "
                "older bench: reinstall this worker from the controller's release, or move the controller back up "
                "to the worker's release";
       }},
      {"signed for another program",
       [](ProgramBed& b) {
         // The signature is made with the right key over the right bytes. Only the name bound into
         // it, tolvane-worker@<build>, differs, so that binding alone has to cause the refusal.
         const auto p = b.put("tolvane-bench", std::nullopt);
         testing::sign_bench(p, testing::bench_test_build(), "tolvane-worker");
       },
       [](const ProgramBed&) {
         return std::string("bench signature verification failed: signature is for tolvane-worker, not tolvane-bench");
       }},
      {"nothing local and no endpoint", [](ProgramBed&) {},
       [](const ProgramBed&) { return std::string("no controller release endpoint to fetch tolvane-bench from"); }},
  };
  for (const auto& c : cases) {
    // A fresh bed for each case keeps one case's files and variables from reaching the next.
    ProgramBed bed;
    c.setup(bed);
    const auto staged = bed.prepare(std::nullopt, c.key);
    ASSERT_FALSE(staged) << c.name;
    EXPECT_EQ(staged.error(), c.error(bed)) << c.name;
    // Every refusal has to come before the first write to the staging folder.
    EXPECT_TRUE(fs::is_empty(bed.exec_dir)) << c.name << ": nothing is staged";
  }
}

TEST(BenchProgram, StagesTheWorkersOwnBuildOrALaterOne) {
  // With the older-build case above this pins the comparison: an equal stamp and a later one pass,
  // a lower one does not.
  for (const auto& build : {testing::bench_test_build(), testing::bench_test_build("20270101000000")}) {
    ProgramBed bed;
    (void)bed.put("tolvane-bench", build);
    const auto staged = bed.prepare();
    ASSERT_TRUE(staged) << build << ": " << staged.error();
    EXPECT_EQ(staged_text(*staged), "#!program tolvane-bench\n");
  }
}

TEST(BenchProgram, DownloadsFromTheReleaseEndpointWithinItsCaps) {
  testing::TempDir site;
  testing::NginxServer nginx(site.path());
  ASSERT_TRUE(nginx.running());
  const std::string endpoint = "http://127.0.0.1:" + std::to_string(nginx.port());
  testing::write_text(site / "tolvane-bench", "#!downloaded\n");
  testing::sign_bench(site / "tolvane-bench", testing::bench_test_build());
  {
    // The inner scope restores this bed's variables before the second bed below sets them again.
    ProgramBed bed;
    // The bench folder holds no program, so the lookup falls through to the endpoint.
    const auto staged = bed.prepare(endpoint);
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(staged_text(*staged), "#!downloaded\n");
    // Nothing but the staged copy reached the disk.
    EXPECT_EQ(std::distance(fs::directory_iterator(bed.exec_dir), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::is_empty(bed.bin_dir));
  }
  // A signature of 8193 bytes is refused by the download itself.
  testing::write_text(site / "tolvane-bench.minisig", std::string(8193, 'x'));
  ProgramBed bed;
  const auto staged = bed.prepare(endpoint);
  ASSERT_FALSE(staged);
  // The signature is one byte over the limit, and the error has to name that limit. The program on
  // the site is unchanged and would otherwise be downloadable.
  EXPECT_NE(staged.error().find("8192"), std::string::npos) << staged.error();
  EXPECT_TRUE(fs::is_empty(bed.exec_dir));
}

TEST(BenchProgram, NeverWritesThroughANameSomeoneElseTookAndRefusesAnOpenFolder) {
  ProgramBed bed;
  const auto name = [&](std::int64_t ms) { return bed.exec_dir / ("tolvane-bench.verified." + std::to_string(ms)); };
  testing::write_text(bed.dir / "victim", "victim");
  testing::write_text(name(kProgramMillis), "planted");
  // The first two names are taken, one by a file and one by a link. Staging has to move on by a
  // millisecond each time: ...123, ...124, then ...125, which is free.
  fs::create_symlink(bed.dir / "victim", name(kProgramMillis + 1));
  const auto staged = stage_verified_bench("verified bytes", bed.dir / "run", kProgramMillis);
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->path, name(kProgramMillis + 2));
  EXPECT_EQ(testing::read_text(name(kProgramMillis)), "planted");
  EXPECT_EQ(testing::read_text(bed.dir / "victim"), "victim");
  EXPECT_EQ(testing::read_text(staged->path), "verified bytes");

  ::chmod(bed.exec_dir.c_str(), 0770);
  // Ten milliseconds on, no name is taken, so only the folder's group-write bit can cause this
  // refusal. The run folder is not used instead.
  const auto refused = stage_verified_bench("verified bytes", bed.dir / "run", kProgramMillis + 10);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "cannot stage bench binary in " + bed.exec_dir.string() + ": directory is writable by group or others");
}

TEST(BenchProgram, StagesUnderVarLibTolvaneElseInTheRuntimeFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  testing::TempDir dir;
  BenchEnv exec("TLVN_BENCH_EXEC_DIR", std::nullopt);
  const fs::path run_dir = dir / "run";
  for (const bool read_only : {false, true}) {
    // The lambda reports through a string because gtest's ASSERT macros cannot be used in a
    // function that returns a value; the checks follow outside.
    const auto out = testing::run_with_private_tmpfs("/var/lib/tolvane", 16 << 20, [&]() -> std::string {
      ::chmod("/var/lib/tolvane", 0755);
      // The remount keeps the folder in place but makes writes fail, which has to send staging to
      // `run_dir`. Nothing in this test creates that folder.
      if (read_only && ::mount(nullptr, "/var/lib/tolvane", nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
        return "remount failed";
      const auto staged = stage_verified_bench("bytes", run_dir, 42);
      if (!staged) return "error: " + staged.error();
      struct stat st {};
      ::stat(staged->path.c_str(), &st);
      // The mode is printed in decimal on both sides: 0500 is 5 * 64, so the string ends in "
      // 320".
      return staged->path.string() + " " + std::to_string(st.st_mode & 07777);
    });
    ASSERT_TRUE(out) << out.error();
    const std::string expected_dir = read_only ? run_dir.string() : std::string("/var/lib/tolvane");
    EXPECT_EQ(*out, expected_dir + "/tolvane-bench.verified.42 " + std::to_string(0500)) << read_only;
  }
}

// A run cut by SIGTERM or SIGKILL never removes its copy; the kernel only
// closes the cut worker's descriptors, and with them its hold. The next start
// removes such a copy, never one still held (a handover's other process runs
// its benchmark on), nor a file someone else put there under the copies' name.
TEST(BenchProgram, CopiesNobodyHoldsAreRemovedAndAHeldOneStays) {
  ProgramBed bed;
  const auto name = [&](std::int64_t ms) { return bed.exec_dir / ("tolvane-bench.verified." + std::to_string(ms)); };
  auto left = stage_verified_bench("left by a cut run", bed.dir / "run", kProgramMillis);
  ASSERT_TRUE(left) << left.error();
  // Dropping the hold leaves the file without a holder, just as a killed worker would.
  left->hold.reset();
  auto held = stage_verified_bench("running", bed.dir / "run", kProgramMillis + 100);
  ASSERT_TRUE(held) << held.error();
  testing::write_text(bed.dir / "victim", "victim");
  fs::create_symlink(bed.dir / "victim", name(kProgramMillis + 200));
  testing::write_text(name(kProgramMillis + 300), "someone else's");
  // Changing the owner needs root or CAP_CHOWN. The id only has to differ from the one the test
  // runs as.
  ASSERT_EQ(::chown(name(kProgramMillis + 300).c_str(), 4242, 4242), 0);
  testing::write_text(bed.exec_dir / "tolvane-bench.verified.1.bak", "not a copy's name");

  // Of the five entries in the folder one is removed. The others are held, a link, another owner's
  // file, and a name with text after the number.
  EXPECT_EQ(remove_unheld_bench_programs(bed.dir / "run"), std::vector<fs::path>{left->path});
  EXPECT_FALSE(fs::exists(left->path));
  EXPECT_EQ(testing::read_text(held->path), "running");
  EXPECT_TRUE(fs::is_symlink(name(kProgramMillis + 200)));
  EXPECT_EQ(testing::read_text(bed.dir / "victim"), "victim");
  EXPECT_EQ(testing::read_text(name(kProgramMillis + 300)), "someone else's");
  EXPECT_TRUE(fs::exists(bed.exec_dir / "tolvane-bench.verified.1.bak"));

  // Its run cut too, the copy goes at the next start.
  held->hold.reset();
  EXPECT_EQ(remove_unheld_bench_programs(bed.dir / "run"), std::vector<fs::path>{held->path});
  EXPECT_FALSE(fs::exists(held->path));
}

}  // namespace
}  // namespace tlvn::benchmark
