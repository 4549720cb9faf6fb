/*
 * Checks how handover state is kept on disk and which process may change it: file privacy, the
 * state lock, replacing a record, process start ticks, the replacement's steps and the settings
 * read from the environment. Tests that need files work in a temporary directory of their own,
 * usually by writing a record, calling one store operation and reading the record back. The test
 * process itself plays the old worker or the replacement, so its real pid and start ticks serve as
 * a valid identity.
 */
#include "handover/handover_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "handover_test_util.hpp"
#include "support/test_support.hpp"

namespace tlvn::handover {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using namespace test;

// Mode, link count and owner share this one message, so a case must break just one of them to show
// which rule refused the file.
constexpr const char* kPrivacyText =
    "handover record must be a private, singly-linked regular file owned by root or the effective user";

// The mask drops the file type but keeps the set-id and sticky bits, so a stray special bit would
// also fail a comparison with 0600.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(HandoverStore, RecordPrivacyCheck) {
  struct Case {
    const char* name;
    // Receives a file that is already acceptable and spoils at most one property of it.
    std::function<void(const fs::path&)> make;
    std::string error;  // empty: accepted
  };
  // The case with another owner gives the file to uid 65534, which needs the privilege to change
  // owners; without it the assertion inside the lambda fails the test.
  const std::vector<Case> cases = {
      {"private", [](const fs::path& p) { ASSERT_EQ(::chmod(p.c_str(), 0600), 0); }, ""},
      {"group readable", [](const fs::path& p) { ASSERT_EQ(::chmod(p.c_str(), 0640), 0); }, kPrivacyText},
      {"second hard link", [](const fs::path& p) { fs::create_hard_link(p, p.string() + ".link"); }, kPrivacyText},
      {"other user", [](const fs::path& p) { ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0); }, kPrivacyText},
      {"symbolic link",
       [](const fs::path& p) {
         // The real file keeps its mode, owner and single link, so only the symbolic link can be
         // the reason for refusal. The open itself fails, hence a different message from the other
         // cases.
         fs::rename(p, p.string() + ".real");
         fs::create_symlink(p.string() + ".real", p);
       },
       "open handover record: Too many levels of symbolic links (os error 40)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / kRecordFileName;
    testing::write_text(path, "{}");
    // Set explicitly so that the starting mode does not depend on the umask.
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    c.make(path);
    auto checked = open_handover_record_file(path);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << checked.error().display();
    } else {
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().display(), c.error);
    }
  }
}

TEST(HandoverStore, StateLockRefusesASymbolicLink) {
  TempDir dir;
  // The target exists, so the refusal cannot come from a dangling link.
  testing::write_text(dir / "elsewhere", "");
  fs::create_symlink(dir / "elsewhere", dir / kStateLockFileName);
  auto lock = lock_handover_state(dir.path());
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().display(), "open handover state lock: Too many levels of symbolic links (os error 40)");
}

TEST(HandoverStore, StateLockIsCreatedPrivate) {
  TempDir dir;
  auto lock = lock_handover_state(dir.path());
  ASSERT_TRUE(lock) << lock.error().display();
  EXPECT_EQ(mode_of(dir / kStateLockFileName), 0600);
}

TEST(HandoverStore, WriteIsPrivateEvenOverAStaleTemporaryFile) {
  TempDir dir;
  const auto path = dir / "sub" / kRecordFileName;
  fs::create_directories(path.parent_path());
  // The name carries this process's pid, so it is the very temporary file that the write below
  // will use. If the two names ever differ, the stale file survives and the check for its absence
  // fails.
  const auto stale = path.parent_path() / (".worker-handover.json." + std::to_string(::getpid()) + ".tmp");
  testing::write_text(stale, "stale stale stale stale stale stale stale stale stale stale");
  // A write that reused this file with its old mode would leave the record readable by others.
  ASSERT_EQ(::chmod(stale.c_str(), 0644), 0);

  const auto record = test::prepared_record(1, 2);
  ASSERT_TRUE(write_handover_record(path, record));
  EXPECT_EQ(mode_of(path), 0600);
  EXPECT_FALSE(fs::exists(stale));
  auto back = read_handover_record(path);
  ASSERT_TRUE(back) << back.error().display();
  EXPECT_EQ(*back, record);
}

TEST(HandoverStore, ReadFailuresNameTheirStep) {
  TempDir dir;
  auto missing = read_handover_record(dir / kRecordFileName);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "read handover record: No such file or directory (os error 2)");
  // Valid JSON without the required keys, so the read succeeds and the failure belongs to the
  // parsing step.
  testing::write_text(dir / kRecordFileName, "{}");
  auto bad = read_handover_record(dir / kRecordFileName);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), HandoverError::Kind::RecordEncoding);
  EXPECT_TRUE(bad.error().display().starts_with("parse handover record: ")) << bad.error().display();
}

TEST(HandoverStore, StartTicksUseTheLastClosingParenthesis) {
  // The process name here is "evil) name", so stopping at the first closing parenthesis would
  // shift every later field. After the last one, S is field 3, the loop adds fields 4 to 21, and
  // 424242 lands in field 22, where Linux puts the start time.
  std::string stat = "123 (evil) name) S";
  for (int i = 4; i <= 21; ++i) stat += " " + std::to_string(i);
  stat += " 424242 23 24\n";
  EXPECT_EQ(parse_start_ticks(stat), 424242u);
  // Too few fields gives no value instead of a wrong one.
  EXPECT_EQ(parse_start_ticks("123 (short) S 1 2"), std::nullopt);

  const auto own = process_start_ticks(::getpid());
  ASSERT_TRUE(own);
  EXPECT_EQ(current_process_identity().value(), *own);
  EXPECT_TRUE(pid_start_ticks_match(::getpid(), *own));
  EXPECT_FALSE(pid_start_ticks_match(::getpid(), *own + 1));
  // Zero is not a wildcard for unknown ticks.
  EXPECT_FALSE(pid_start_ticks_match(::getpid(), 0));
}

TEST(HandoverStore, PreparedRecordPastItsDeadlineIsNotLive) {
  // Uses this process's real identity, so that only the deadline and the state vary below.
  auto r = prepared_record(::getpid(), process_start_ticks(::getpid()).value());
  // The deadline itself still counts as live; one millisecond later does not.
  EXPECT_TRUE(handover_record_is_live(r, r.expires_at_ms));
  EXPECT_FALSE(handover_record_is_live(r, r.expires_at_ms + 1));
  r.state = HandoverState::Complete;
  // A time of 0 is far before the deadline, so it is the finished state alone that ends liveness.
  EXPECT_FALSE(handover_record_is_live(r, 0));
}

TEST(HandoverStore, ReplacementCompletionEmptiesTokenAndRemovesClaim) {
  TempDir dir;
  auto r = prepared_record(::getpid(), 1);
  r.state = HandoverState::DrainAuthorized;
  ASSERT_TRUE(write_handover_record(dir / kRecordFileName, r));
  testing::write_text(dir / kClaimFileName, "1\n");

  ASSERT_TRUE(advance_handover_as_replacement(dir.path(), hints_for(r), HandoverState::Complete));
  // Completion rewrites more than the state: the token is emptied and the expiry set to 0, so the
  // finished record no longer carries the secret. The replacement's pid and ticks were absent
  // before and are filled in from the calling process.
  auto done = read_handover_record(dir / kRecordFileName).value();
  EXPECT_EQ(done.state, HandoverState::Complete);
  EXPECT_EQ(done.token, "");
  EXPECT_EQ(done.expires_at_ms, 0);
  EXPECT_EQ(done.replacement_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(done.replacement_start_ticks, process_start_ticks(::getpid()));
  EXPECT_FALSE(fs::exists(dir / kClaimFileName));
}

TEST(HandoverStore, ReplacementStepsRefuseForeignOrMissingHints) {
  TempDir dir;
  auto r = prepared_record(::getpid(), 1);
  ASSERT_TRUE(write_handover_record(dir / kRecordFileName, r));
  auto other = hints_for(r);
  // Generation, port and old pid still match, so the token alone is enough to refuse the step.
  other.token = "other";
  EXPECT_EQ(advance_handover_as_replacement(dir.path(), other, HandoverState::Claimed).error().display(),
            "handover record no longer belongs to this replacement");
  EXPECT_EQ(advance_handover_as_replacement(dir.path(), std::nullopt, HandoverState::Claimed).error().display(),
            "this worker is not a handover replacement");
  // Comparing the whole record after both refusals shows that neither of them wrote anything.
  EXPECT_EQ(read_handover_record(dir / kRecordFileName).value(), r);
}

TEST(HandoverStart, ReadFromTheEnvironment) {
  struct Case {
    const char* generation;
    const char* token;
    const char* port;
    const char* pid;
    std::optional<HandoverStart> expected;
  };
  // Generation and token are trimmed and must not end up empty. The numbers are not trimmed, so "
  // 9102" fails, but a leading plus sign is accepted. A port must lie in 1 to 65535, which makes
  // 65536 the first one too large, and pid 0 is refused.
  const std::vector<Case> cases = {
      {" gen ", "\ttok\n", "9102", "4242", HandoverStart{"gen", "tok", 9102, 4242}},
      {"gen", "tok", "+9102", "+4242", HandoverStart{"gen", "tok", 9102, 4242}},
      {"  ", "tok", "9102", "4242", std::nullopt},
      {"gen", "tok", "0", "4242", std::nullopt},
      {"gen", "tok", "65536", "4242", std::nullopt},
      {"gen", "tok", "9102", "0", std::nullopt},
      {"gen", "tok", " 9102", "4242", std::nullopt},
      {"gen", nullptr, "9102", "4242", std::nullopt},
  };
  for (const auto& c : cases) {
    // A null pointer means the variable is removed, which is a different case from an empty or
    // blank value.
    auto opt = [](const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; };
    ScopedEnv g("TLVN_HANDOVER_GENERATION", opt(c.generation));
    ScopedEnv t("TLVN_HANDOVER_TOKEN", opt(c.token));
    ScopedEnv p("TLVN_HANDOVER_GATEWAY_PORT", opt(c.port));
    ScopedEnv o("TLVN_HANDOVER_OLD_PID", opt(c.pid));
    EXPECT_EQ(read_handover_env(), c.expected) << c.generation << "|" << (c.token ? c.token : "-") << "|" << c.port;
  }
}

TEST(HandoverStore, RuntimeDirFromTheEnvironment) {
  {
    // The inner block ends this override before the next one begins.
    ScopedEnv e("TLVN_RUNTIME_DIR", "/tmp/x");
    EXPECT_EQ(runtime_dir(), "/tmp/x");
  }
  // An empty value counts as unset and gives the default directory.
  ScopedEnv e("TLVN_RUNTIME_DIR", "");
  EXPECT_EQ(runtime_dir(), "/run/tolvane");
}

}  // namespace
}  // namespace tlvn::handover
