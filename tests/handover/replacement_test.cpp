/*
 * Exercises the new process's half of a handover: claiming a prepared record at start, then
 * closing that record once the node lock has passed. The fixture writes a record naming a live
 * helper process as the old side, and the test process itself plays the replacement. Each test
 * derives start hints and a context from the fixture's copy of the record, makes a claim, then
 * checks the returned result, the record on disk or the claim file. Completion comes after a
 * successful claim and uses the same hints.
 */
#include "handover/replacement.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/handover_flags.hpp"
#include "handover/handover_store.hpp"
#include "handover_test_util.hpp"
#include "support/test_support.hpp"

namespace tlvn::handover {
namespace {

namespace fs = std::filesystem;
using namespace test;

// One text covers every mismatch, so a refused start doesn't tell which check failed; the table of
// cases below relies on this.
constexpr const char* kAuthText = "handover authorization does not match the live lock holder and replacement";

class ReplacementClaim : public ::testing::Test {
 protected:
  void SetUp() override {
    // Pid and start ticks together identify the old process, so a reused pid with other ticks
    // doesn't match.
    record_ = prepared_record(old_.pid(), process_start_ticks(old_.pid()).value());
    ASSERT_TRUE(write_handover_record(record_path(), record_));
  }

  [[nodiscard]] fs::path record_path() const { return dir_ / kRecordFileName; }
  [[nodiscard]] fs::path claim_path() const { return dir_ / kClaimFileName; }
  [[nodiscard]] ClaimContext context(std::int64_t now_ms) const {
    return {dir_.path(), record_.expected_artifact_sha256, now_ms};
  }
  // One second after the record's creation, counted from the record and not from the real clock,
  // so slow test runs can't expire it.
  [[nodiscard]] std::int64_t in_time() const { return record_.created_at_ms + 1000; }

  testing::TempDir dir_;
  LiveProcess old_;
  HandoverRecord record_;
};

TEST_F(ReplacementClaim, WritesPrivateClaimWithOwnPidAndMarksRecordClaimed) {
  auto claimed = claim_handover_at_start(hints_for(record_), context(in_time()));
  ASSERT_TRUE(claimed) << claimed.error().display();

  struct stat st {};
  ASSERT_EQ(::stat(claim_path().c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode must be
  // exactly 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600);
  EXPECT_EQ(testing::read_text(claim_path()), std::to_string(::getpid()) + "\n");

  auto after = read_handover_record(record_path()).value();
  EXPECT_EQ(after.state, HandoverState::Claimed);
  EXPECT_EQ(after.replacement_pid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(after.replacement_start_ticks, process_start_ticks(::getpid()));
  EXPECT_EQ(after.token, record_.token);
}

// A claim at exactly expires_at_ms still succeeds; the "expired" case below shows that one
// millisecond later is refused.
TEST_F(ReplacementClaim, DeadlineIsInclusive) {
  EXPECT_TRUE(claim_handover_at_start(hints_for(record_), context(record_.expires_at_ms)));
}

TEST_F(ReplacementClaim, AuthorizationFailuresLeaveNoClaim) {
  struct Case {
    const char* name;
    // Changes one of the three inputs: the hints, the context or the record on disk.
    std::function<void(HandoverStart&, ClaimContext&, HandoverRecord&)> change;
  };
  const std::vector<Case> cases = {
      {"wrong token", [](auto& s, auto&, auto&) { s.token = std::string(64, 'f'); }},
      {"wrong generation", [](auto& s, auto&, auto&) { s.generation = std::string(32, 'f'); }},
      {"expired", [](auto&, auto& c, auto& r) { c.now_ms = r.expires_at_ms + 1; }},
      {"other executable", [](auto&, auto& c, auto&) { c.artifact_sha256 = std::string(64, 'd'); }},
      {"other gateway port", [](auto& s, auto&, auto&) { s.gateway_port = 9103; }},
      {"other old pid", [](auto& s, auto&, auto&) { s.old_pid += 1; }},
      {"old process restarted", [](auto&, auto&, auto& r) { r.old_start_ticks += 1; }},
      {"already claimed", [](auto&, auto&, auto& r) { r.state = HandoverState::Claimed; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies for each case keep a change from leaking into the next one. The hints come from
    // the unchanged record, so a change to the record makes the two disagree.
    auto start = hints_for(record_);
    auto ctx = context(in_time());
    auto record = record_;
    c.change(start, ctx, record);
    ASSERT_TRUE(write_handover_record(record_path(), record));
    auto claimed = claim_handover_at_start(start, ctx);
    ASSERT_FALSE(claimed);
    EXPECT_EQ(claimed.error().display(), kAuthText);
    EXPECT_FALSE(fs::exists(claim_path()));
    // A refused claim must leave the record as it was written, token and state included.
    EXPECT_EQ(read_handover_record(record_path()).value(), record);
  }
}

TEST_F(ReplacementClaim, OldProcessGoneFailsAuthorization) {
  // The record still matches the hints; only the process it names is gone.
  old_.end();
  EXPECT_EQ(claim_handover_at_start(hints_for(record_), context(in_time())).error().display(), kAuthText);
}

TEST_F(ReplacementClaim, SecondClaimFails) {
  ASSERT_TRUE(claim_handover_at_start(hints_for(record_), context(in_time())));
  // The record has moved on from "prepared".
  EXPECT_EQ(claim_handover_at_start(hints_for(record_), context(in_time())).error().display(), kAuthText);

  // An earlier attempt left its claim file behind while the record stayed prepared.
  ASSERT_TRUE(write_handover_record(record_path(), record_));
  // With the record prepared again, authorization passes and the first claim's file is what stops
  // this one, hence the different error.
  EXPECT_EQ(claim_handover_at_start(hints_for(record_), context(in_time())).error().display(),
            "handover authorization was already claimed: File exists (os error 17)");
}

TEST_F(ReplacementClaim, RecordMustBePrivate) {
  // Only the mode changes: the contents would still authorize the claim.
  ASSERT_EQ(::chmod(record_path().c_str(), 0644), 0);
  EXPECT_EQ(claim_handover_at_start(hints_for(record_), context(in_time())).error().display(),
            "handover record must be a private, singly-linked regular file owned by root or the effective user");
  EXPECT_FALSE(fs::exists(claim_path()));
}

TEST_F(ReplacementClaim, CompletionAfterTheLockPassesClosesTheRecord) {
  // systemd can set both variables in a unit's environment, so the test overrides them to keep its
  // result independent of where it runs.
  ScopedEnv notify("NOTIFY_SOCKET", std::nullopt);
  ScopedEnv invocation("INVOCATION_ID", std::nullopt);
  ASSERT_TRUE(claim_handover_at_start(hints_for(record_), context(in_time())));
  EXPECT_FALSE(handover_completed());

  EXPECT_TRUE(complete_handover_after_node_lock(hints_for(record_), dir_.path()));
  EXPECT_TRUE(handover_completed());
  auto after = read_handover_record(record_path()).value();
  EXPECT_EQ(after.state, HandoverState::Complete);
  // The claim kept the token; completion blanks it and zeroes the expiry.
  EXPECT_EQ(after.token, "");
  EXPECT_EQ(after.expires_at_ms, 0);
  EXPECT_FALSE(fs::exists(claim_path()));
}

}  // namespace
}  // namespace tlvn::handover
