// The node lock of the built tolvane-worker, each test in a private mount
// namespace so the fixed lock path stays fixed and tests run in parallel.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>

#include "support/isolated_node.hpp"
#include "support/test_support.hpp"
#include "util/digest.hpp"
#include "util/text.hpp"

namespace tlvn {
namespace {

namespace fs = std::filesystem;
using testing::IsolatedNode;
using testing::ProcessOptions;
using testing::ProcessResult;

// Path as seen inside the node. Commands started in the node get it as it stands, while the test's
// own file calls must go through host_path to reach the same file.
constexpr const char* kLock = "/run/lock/tolvane-worker.lock";
// Shared start of the lock errors. Tests append the exact reason plus a newline and compare the
// whole of stderr, so one extra line of worker output would fail them.
const std::string kLockFailure = std::string("[worker] cannot acquire the tolvane-worker node lock at ") + kLock + ": ";

ProcessOptions quiet_env(std::map<std::string, std::optional<std::string>> extra = {}) {
  ProcessOptions opts;
  for (auto name : {"RUST_LOG", "TLVN_LOG_FORMAT", "NOTIFY_SOCKET", "INVOCATION_ID", "TLVN_HANDOVER_GENERATION",
                    "TLVN_HANDOVER_TOKEN", "TLVN_HANDOVER_GATEWAY_PORT", "TLVN_HANDOVER_OLD_PID"}) {
    opts.env[name] = std::nullopt;
  }
  // Past the lock, an unenrolled node with discovery off and no controller
  // address stops at once (status 1), so these runs end by themselves; the
  // health endpoint takes an ephemeral port so parallel runs do not meet.
  for (auto name : {"TLVN_CONTROLLER_URLS", "TLVN_SELF_ENROLL_FILE", "TLVN_IDENTITY_DIR"}) opts.env[name] = std::nullopt;
  opts.env["DISCOVERY_ENABLED"] = "false";
  opts.env["TLVN_WORKER_HEALTH_PORT"] = "0";
  // Applied last so a test can put back a variable cleared above, as the handover tests do with
  // the TLVN_HANDOVER_ names.
  for (auto& [k, v] : extra) opts.env[k] = v;
  opts.timeout = std::chrono::seconds(30);
  return opts;
}

// Probes by trying to take the lock itself without blocking. A read-only descriptor is enough for
// flock, and a file that cannot be opened, such as one not yet created, counts as free.
bool lock_is_free(const IsolatedNode& node) {
  const int fd = ::open(node.host_path(kLock).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  // A successful probe really holds the lock for a moment. It belongs to this open file
  // description, so the close below gives it up again.
  const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// Whether run ended on the node lock rather than getting past it.
bool lock_refused(const ProcessResult& r) {
  // Status 75 covers a lock held by another process, whose message has different wording; the text
  // covers the other lock failures, which exit with 1. Status 1 alone proves nothing, because a
  // run that gets past the lock ends with it too under quiet_env.
  return r.exit_code == 75 || r.err.find("[worker] cannot acquire the tolvane-worker node lock") != std::string::npos;
}

mode_t mode_of(const fs::path& p) {
  // lstat reports on a symbolic link itself instead of its target. The mask drops the file type
  // bits: a regular file's 0100644 becomes 0644.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(NodeLockE2e, RunExits75WhileAnotherProcessHoldsTheLock) {
  IsolatedNode node;
  node.start({"flock", "-n", kLock, "sleep", "600"});
  // The holder takes the lock in its own time; without this wait the worker could get there first
  // and the test would fail by chance.
  ASSERT_TRUE(node.wait_until_locked(kLock));
  // Starting with no arguments must meet the lock just as an explicit "run" does.
  for (const auto& args : std::vector<std::vector<std::string>>{{"run"}, {}}) {
    const auto r = node.run_worker(args, quiet_env());
    EXPECT_EQ(r.exit_code, 75);
    EXPECT_EQ(r.err,
              "[worker] another tolvane-worker process is already running (node lock: "
              "/run/lock/tolvane-worker.lock)\n");
  }
}

// One starting state of the lock file: make prepares it before the worker runs, and refusal is the
// complete expected stderr, not a fragment.
struct LockFileShape {
  const char* name;
  std::function<void(const IsolatedNode&)> make;
  std::string refusal;  // empty: the lock is taken
};

// GoogleTest finds this by overload and prints the short name; otherwise a failure would show the
// parameter as raw bytes.
void PrintTo(const LockFileShape& shape, std::ostream* os) { *os << shape.name; }

class NodeLockFileShape : public ::testing::TestWithParam<LockFileShape> {};

TEST_P(NodeLockFileShape, RunTakesOrRefusesTheLockAndNeverKeepsIt) {
  const auto& c = GetParam();
  IsolatedNode node;
  c.make(node);
  const auto r = node.run_worker({"run"}, quiet_env());
  if (c.refusal.empty()) {
    EXPECT_FALSE(lock_refused(r)) << r.err;
    // Holds for the Mode0600 shape as well, so a lock file that already exists with narrower
    // permissions ends up at 0644.
    EXPECT_EQ(mode_of(node.host_path(kLock)), 0644);
    // regex_match must cover the whole content: one decimal number without a leading zero, then a
    // newline. The record stays in the file after the worker has exited.
    EXPECT_TRUE(std::regex_match(testing::read_text(node.host_path(kLock)), std::regex("[1-9][0-9]*\n")));
  } else {
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.refusal);
  }
  EXPECT_TRUE(lock_is_free(node)) << "the lock must not outlive run";
  // Present just in the SymbolicLink shape, where unchanged content shows that the worker did not
  // write through the link.
  if (fs::exists(node.host_path("/run/lock/target"))) {
    EXPECT_EQ(testing::read_text(node.host_path("/run/lock/target")), "untouched");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, NodeLockFileShape,
    ::testing::Values(LockFileShape{"Missing", [](const IsolatedNode&) {}, ""},
                      LockFileShape{"Mode0600",
                                    [](const IsolatedNode& n) {
                                      testing::write_text(n.host_path(kLock), "1\n");
                                      ASSERT_EQ(::chmod(n.host_path(kLock).c_str(), 0600), 0);
                                    },
                                    ""},
                      LockFileShape{"SymbolicLink",
                                    [](const IsolatedNode& n) {
                                      // Error 40 is ELOOP on Linux, which open with O_NOFOLLOW
                                      // returns when the last path component is a symbolic link.
                                      testing::write_text(n.host_path("/run/lock/target"), "untouched");
                                      fs::create_symlink("/run/lock/target", n.host_path(kLock));
                                    },
                                    kLockFailure + "Too many levels of symbolic links (os error 40)\n"},
                      LockFileShape{"SecondHardLink",
                                    [](const IsolatedNode& n) {
                                      testing::write_text(n.host_path(kLock), "1\n");
                                      // The second name raises the inode's link count to 2, while
                                      // the lock file's content and type stay ordinary.
                                      fs::create_hard_link(n.host_path(kLock), n.host_path("/run/lock/other"));
                                    },
                                    kLockFailure + "lock inode must have exactly one filesystem link\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A user who may not write the root-owned lock file still takes the lock
// read-only and leaves the holder record alone.
TEST(NodeLockE2e, UnwritableLockFileIsStillLocked) {
  IsolatedNode node;
  testing::write_text(node.host_path(kLock), "1\n");
  // Set explicitly so the umask has no say: the user with id 65534 may read the file but not write
  // it.
  ASSERT_EQ(::chmod(node.host_path(kLock).c_str(), 0644), 0);
  std::vector<std::string> argv{
      "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", testing::worker_binary().string(), "run"};
  const auto r = node.run(argv, quiet_env());
  EXPECT_FALSE(lock_refused(r)) << r.err;
  EXPECT_EQ(testing::read_text(node.host_path(kLock)), "1\n");
}

TEST(NodeLockE2e, ReplacementWithoutALiveHolderIsRefused) {
  IsolatedNode node;
  testing::TempDir runtime;
  // Complete handover variables, but nothing holds the lock: the run must fail with status 1
  // instead of taking the free lock as an ordinary start would.
  const auto r = node.run_worker({"run"}, quiet_env({{"TLVN_RUNTIME_DIR", runtime.path().string()},
                                                     {"TLVN_HANDOVER_GENERATION", std::string(32, 'a')},
                                                     {"TLVN_HANDOVER_TOKEN", std::string(64, 'b')},
                                                     {"TLVN_HANDOVER_GATEWAY_PORT", "9102"},
                                                     {"TLVN_HANDOVER_OLD_PID", "4242"}}));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, kLockFailure + "handover replacement started without a live lock holder\n");
  EXPECT_TRUE(lock_is_free(node));
}

// Reads the process start time, field 22 of /proc/<pid>/stat, in clock ticks since boot. A pid
// together with its start time tells a process from a later one that reuses the number.
std::uint64_t start_ticks(pid_t pid) {
  const auto stat = testing::read_text("/proc/" + std::to_string(pid) + "/stat");
  // The command name in field 2 may itself contain spaces and parentheses, so the cut is made
  // after the last ") ". What remains begins at field 3.
  std::istringstream rest(stat.substr(stat.rfind(") ") + 2));
  std::string field;
  // Twenty reads: i = 0 gives field 3 and i = 19 gives field 22, which is left in field.
  for (int i = 0; i <= 19; ++i) rest >> field;
  return std::stoull(field);
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A replacement started beside a live lock holder, with a prepared record
// in a private runtime folder.
class ReplacementE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    old_pid_ = node_.start({"flock", "-n", kLock, "sleep", "600"});
    ASSERT_TRUE(node_.wait_until_locked(kLock));
    // Hashed at run time from the built worker, so the record keeps matching after a rebuild.
    const auto digest = util::sha256_file(testing::worker_binary());
    ASSERT_TRUE(digest);
    // Generation, token, gateway port and old pid repeat what run_replacement passes in the
    // environment; change both places together. The replacement fields stay null until a claim
    // fills them in.
    record_ = {
        {"generation", std::string(32, 'a')},
        {"token", std::string(64, 'b')},
        {"expectedArtifactSha256", util::to_hex(*digest)},
        {"oldPid", old_pid_},
        {"oldStartTicks", start_ticks(old_pid_)},
        {"replacementPid", nullptr},
        {"replacementStartTicks", nullptr},
        {"gatewayPort", 9102},
        {"oldGatewayPort", 9101},
        {"activeStreams", 0},
        {"systemdBarrierFailures", 0},
        {"createdAtMs", now_ms()},
        {"expiresAtMs", now_ms() + 600'000},
        {"state", "prepared"},
    };
    write_record(record_);
  }

  void write_record(const nlohmann::ordered_json& j) {
    testing::write_text(record_path(), j.dump());
    // Sets the mode after writing, so the record is private whatever the umask was.
    ASSERT_EQ(::chmod(record_path().c_str(), 0600), 0);
  }
  ProcessResult run_replacement(const std::string& token) {
    return node_.run_worker({"run"}, quiet_env({{"TLVN_RUNTIME_DIR", runtime_.path().string()},
                                                {"TLVN_HANDOVER_GENERATION", std::string(32, 'a')},
                                                {"TLVN_HANDOVER_TOKEN", token},
                                                {"TLVN_HANDOVER_GATEWAY_PORT", "9102"},
                                                {"TLVN_HANDOVER_OLD_PID", std::to_string(old_pid_)}}));
  }
  [[nodiscard]] fs::path record_path() const { return runtime_ / "worker-handover.json"; }
  [[nodiscard]] fs::path claim_path() const { return runtime_ / "worker-handover.claim"; }

  // One text serves several causes: a wrong token, an expired record and an already claimed one
  // all yield it, so it does not tell which check failed.
  const std::string refused_ =
      kLockFailure + "handover authorization does not match the live lock holder and replacement\n";
  const std::string token_ = std::string(64, 'b');
  IsolatedNode node_;
  testing::TempDir runtime_;
  pid_t old_pid_ = -1;
  nlohmann::ordered_json record_;
};

TEST_F(ReplacementE2e, WrongTokenOrExpiredRecordIsRefused) {
  const auto wrong_token = run_replacement(std::string(64, 'f'));
  EXPECT_EQ(wrong_token.exit_code, 1);
  EXPECT_EQ(wrong_token.err, refused_);

  // Works on a copy, since record_ must stay the valid prepared record.
  auto expired = record_;
  // One millisecond in the past is enough, as the clock has moved further by the time the worker
  // reads it.
  expired["expiresAtMs"] = now_ms() - 1;
  write_record(expired);
  const auto late = run_replacement(token_);
  EXPECT_EQ(late.exit_code, 1);
  EXPECT_EQ(late.err, refused_);
  // Covers both runs above: a refused replacement must not leave a claim behind, or it would block
  // the rightful one.
  EXPECT_FALSE(fs::exists(claim_path()));
}

TEST_F(ReplacementE2e, ClaimsOnceThenRefusesFurtherClaims) {
  const auto claimed = run_replacement(token_);
  EXPECT_FALSE(lock_refused(claimed)) << claimed.err;
  const auto after = nlohmann::json::parse(testing::read_text(record_path()));
  EXPECT_EQ(after["state"], "claimed");
  ASSERT_TRUE(after["replacementPid"].is_number_unsigned());
  // The claim file and the record must name the same replacement process.
  EXPECT_EQ(testing::read_text(claim_path()), std::to_string(after["replacementPid"].get<std::uint32_t>()) + "\n");
  EXPECT_EQ(mode_of(claim_path()), 0600);
  EXPECT_FALSE(lock_is_free(node_)) << "the old holder keeps the lock";

  // The record now says "claimed" instead of "prepared", so even the right token is turned away.
  EXPECT_EQ(run_replacement(token_).err, refused_);

  write_record(record_);  // prepared again, but the earlier claim file is still there
  // With the record valid again, the run gets as far as the claim file, and error 17 (EEXIST)
  // stops it there. A claim therefore stays single even if the record is put back.
  EXPECT_EQ(run_replacement(token_).err,
            kLockFailure + "handover authorization was already claimed: File exists (os error 17)\n");
}

}  // namespace
}  // namespace tlvn
