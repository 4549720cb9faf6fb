// The gpu_reintegration module as the router calls it (kind, JSON payload,
// module context), with its runs on their real threads against a scripted
// host: time is virtual and advances with each burst or pass, so a torture of
// an hour ends in moments; a frozen clock keeps a run going until cancelled,
// and a hung burst stands for a synchronize that never returns.
#include "modules/gpu_reintegration/gpu_reintegration_module.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"
#include <pthread.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gpu/reintegration_host.hpp"
#include "link/commands/module_context.hpp"
#include "link/session/outbound_channel.hpp"
#include "recording_gpu_backend.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using tlvn::gpu::EccCounts;
using tlvn::gpu::ReintegrationHost;
using tlvn::gpu::TestSession;
using tlvn::gpu::ThermalSample;
using tlvn::link::Json;
using tlvn::link::ModuleResult;
using tlvn::link::WsMessage;
using tlvn::modules::GpuReintegrationModule;

// The pid the scripted host gives as its own and, by default, the one compute process it lists.
// Starts succeed with it in the list, so the module has to leave its own process out when it looks
// for others on the GPU.
constexpr std::uint32_t kOwnPid = 4242;

// Polls until the condition holds; the bound only keeps a broken build from hanging.
using tlvn::testing::eventually;

// Asks for the name of the calling thread, so it has to run on the thread in question;
// open_test_session calls it on whichever thread opens the session. Linux names hold at most 15
// characters and a terminator, so 32 bytes are enough.
std::string thread_name() {
  char name[32] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// The session keeps a reference to the host and the host creates sessions, so one of the two must
// be declared ahead. Session methods that use the host are defined after the host class is
// complete.
class ScriptedHost;

// A session that does no work of its own: passes and bursts move the host's virtual clock, and the
// destructor tells the host that the session is gone. The tests count open sessions through that
// pairing of open_test_session and closed.
class ScriptedSession final : public TestSession {
 public:
  ScriptedSession(ScriptedHost& host, std::string uuid, bool burn_in)
      : host_(host), uuid_(std::move(uuid)), burn_in_(burn_in) {}
  ~ScriptedSession() override;
  // A torture session reports 2ull << 30 = 2147483648 bytes (2 GiB) to test, a burn-in session
  // none.
  std::uint64_t total_bytes() const override { return burn_in_ ? 0 : 2ull << 30; }
  std::expected<std::uint64_t, std::string> memory_pass(std::uint32_t, std::uint32_t) override;
  std::expected<void, std::string> burn_for(std::chrono::nanoseconds d) override;

 private:
  // Not owned: the host must outlive its sessions. The module under test gets the host as a shared
  // pointer, and the fixture holds another.
  ScriptedHost& host_;
  std::string uuid_;
  bool burn_in_;
};

// Stands in for the GPU, the driver and the clock at once. The test thread writes the script and
// reads the records while run threads call the overrides, so plain members are guarded by `mutex`;
// the flags, the clock and the blocked count are atomic because they are also read without it.
class ScriptedHost final : public ReintegrationHost {
 public:
  // --- the script ---
  std::vector<std::uint32_t> pids = {kOwnPid};
  // When set, listing the processes fails with this text and `pids` is not looked at.
  std::optional<std::string> pid_error;
  bool workload = false;
  std::atomic<bool> frozen{false};  // virtual time stands still: runs go on until cancelled
  std::atomic<bool> hung{false};    // every burst blocks, as a synchronize stuck in the driver

  // The flag changes under the mutex although it is atomic: a thread in advance() that has just
  // found it true but is not yet waiting would otherwise miss the notification and sleep on.
  void set_hung(bool value) {
    {
      std::lock_guard lock(mutex);
      hung = value;
    }
    cv.notify_all();
  }

  // --- what happened ---
  struct Opened {
    std::string uuid;
    bool burn_in;
    std::string thread;
    int open_burn_ins_then;  // burn-in sessions open when this one opened
  };
  // In the order of opening, over all threads of the host. Entries stay after a session closes, so
  // the size also tells how often a run reopened a GPU.
  std::vector<Opened> opened;
  std::vector<std::string> reservations;  // label + ":held" / ":released"
  // A multiset, so that two burn-ins open on one GPU would show as a count of 2 instead of melting
  // into one entry. The keys keep the spelling the session was opened with.
  std::multiset<std::string> open_burn_ins;
  int open_tortures = 0;

  // Compares the spelling exactly: a session opened as "GPU-a" is not counted for "GPU-A". Takes
  // the mutex, which is not recursive, so a caller must not hold it already.
  [[nodiscard]] int open_burn_ins_of(const std::string& uuid) {
    std::lock_guard lock(mutex);
    return static_cast<int>(open_burn_ins.count(uuid));
  }
  // Burn-in and torture sessions together, read under one lock so the sum belongs to a single
  // moment. The caller must not hold the mutex.
  [[nodiscard]] int sessions_open() {
    std::lock_guard lock(mutex);
    return static_cast<int>(open_burn_ins.size()) + open_tortures;
  }

  // --- ReintegrationHost ---
  std::expected<std::vector<std::uint32_t>, std::string> compute_process_pids(const std::string&) override {
    // The tests change the script between starts under this same mutex, so a caller sees either
    // the old list or the new one, not a half-written vector.
    std::lock_guard lock(mutex);
    if (pid_error) return std::unexpected(*pid_error);
    return pids;
  }
  // The same reading on each call, as with the ECC counts and the empty Xid list below, so a run
  // sees no change in the GPU's health and its outcome depends on time and cancellation.
  std::expected<ThermalSample, std::string> thermal_sample(const std::string&) override {
    return ThermalSample{std::nullopt, 60, 200, 0};
  }
  EccCounts ecc_counts(const std::string&) override { return {0, 0, false}; }
  std::optional<std::string> driver_version() override { return "550.54.14"; }
  std::optional<std::string> boot_id() override { return "boot-1"; }
  std::vector<std::uint64_t> xid_codes_between(const std::string&, std::int64_t, std::int64_t) override { return {}; }
  bool workload_holds_gpu(const std::string&) override {
    std::lock_guard lock(mutex);
    return workload;
  }
  // Records the order of holds and releases as text, for example
  // "tlvn-reintegration-torture-GPU-a-0:held" and later the same label with ":released".
  void reserve_gpu(const std::string&, const std::string& label, bool held) override {
    std::lock_guard lock(mutex);
    reservations.push_back(label + (held ? ":held" : ":released"));
  }
  std::expected<std::unique_ptr<TestSession>, std::string> open_test_session(const std::string& uuid,
                                                                             bool burn_in) override {
    std::lock_guard lock(mutex);
    // The count is taken before the new session is added, so a burn-in does not count itself. For
    // a torture, 0 here proves that the burn-in had already closed its session rather than being
    // about to.
    opened.push_back({uuid, burn_in, thread_name(), static_cast<int>(open_burn_ins.size())});
    if (burn_in) {
      open_burn_ins.insert(uuid);
    } else {
      ++open_tortures;
    }
    // Created with the mutex held, which works because the session's constructor does not call
    // back into the host. Its destructor does.
    return std::make_unique<ScriptedSession>(*this, uuid, burn_in);
  }
  std::uint32_t process_id() override { return kOwnPid; }
  // Wall time is derived from the virtual clock, so the two agree: after 7 s of virtual time this
  // returns 1'700'000'007'000. That lets a test compare a result's start and end stamps exactly.
  std::int64_t now_ms() override { return 1'700'000'000'000 + monotonic_now().count() / 1'000'000; }
  std::chrono::nanoseconds monotonic_now() override { return now.load(); }
  // A sleep counts as a burst: it costs 50 microseconds of real time, moves the virtual clock by
  // the full duration, and blocks while the host is hung.
  void sleep(std::chrono::nanoseconds d) override { advance(d); }

  // One burst or pass: blocks while hung, then moves virtual time on.
  void advance(std::chrono::nanoseconds d) {
    {
      std::unique_lock lock(mutex);
      // The count goes up under the mutex before the wait releases it, so a test that sees
      // `blocked` reach its number knows those threads are really stuck here. The predicate guards
      // against spurious wake-ups.
      if (hung) {
        ++blocked;
        cv.wait(lock, [&] { return !hung.load(); });
        --blocked;
      }
    }
    // A short real pause, so a run on a frozen clock does not spin a core while it waits to be
    // cancelled.
    std::this_thread::sleep_for(50us);
    // One clock serves all sessions of the host, so a burst on one GPU also moves time for a run
    // on another.
    if (!frozen) now = now.load() + d;
  }

  void closed(const std::string& uuid, bool burn_in) {
    std::lock_guard lock(mutex);
    if (burn_in) {
      // Erases one entry through its iterator; erasing by key would drop all equal ones and hide a
      // second session on the same GPU. The entry must exist, which holds because the session
      // passes back the very string it was opened with.
      open_burn_ins.erase(open_burn_ins.find(uuid));
    } else {
      --open_tortures;
    }
  }

  std::mutex mutex;
  std::condition_variable cv;
  std::atomic<int> blocked{0};  // threads held inside a hung burst
  std::atomic<std::chrono::nanoseconds> now{std::chrono::nanoseconds{0}};
};

// Takes the host's mutex through closed(), so a session must not be destroyed by a thread that
// holds it.
ScriptedSession::~ScriptedSession() { host_.closed(uuid_, burn_in_); }

// A pass costs 7 s of virtual time whatever its arguments, and returns 0, with which the tortures
// in these tests pass.
std::expected<std::uint64_t, std::string> ScriptedSession::memory_pass(std::uint32_t, std::uint32_t) {
  host_.advance(7s);
  return 0;
}

// Moves the clock by exactly the time asked for, without overshoot, which is what lets a run end
// on its duration to the millisecond.
std::expected<void, std::string> ScriptedSession::burn_for(std::chrono::nanoseconds d) {
  host_.advance(d);
  return {};
}

// Drives the module from the test thread through its coroutine interface, while the module's own
// threads work against the shared scripted host. Tests that need short limits replace the module
// before they start a run.
class GpuReintegration : public ::testing::Test {
 protected:
  GpuReintegration() { make_module({}); }

  // Replaces any module made before and keeps the caller's limits, but puts in its own make_host.
  // The factory ignores the backend and hands out the one host of the fixture, so script and
  // records stay the same across modules.
  void make_module(GpuReintegrationModule::Options options) {
    options.make_host = [host = host_](std::shared_ptr<tlvn::gpu::GpuBackend>) { return host; };
    module_ = std::make_unique<GpuReintegrationModule>(std::move(options));
  }

  void TearDown() override {
    // Time must move and bursts must return before the disconnect, or a test that left the host
    // frozen or hung would have threads that cannot end.
    host_->frozen = false;
    host_->set_hung(false);
    disconnect();
    // Checked before the module goes away: the disconnect alone has to close the sessions.
    EXPECT_EQ(host_->sessions_open(), 0);
    // A run that outlived the disconnect's bound still holds the context,
    // and with it the outbound channel of `io_`: the channel must go before
    // the context it belongs to.
    module_.reset();
    // One is the fixture's own pointer; a run that still holds the context keeps the count higher.
    EXPECT_TRUE(eventually([&] { return ctx_.use_count() == 1; }));
  }

  // Runs one command to its reply on the test thread. The restart is needed because an io_context
  // that ran out of work stays stopped, and the next run() would return at once without touching
  // the coroutine.
  ModuleResult call(const std::string& kind, Json payload) {
    auto fut = asio::co_spawn(io_, module_->handle(kind, std::move(payload), ctx_), asio::use_future);
    io_.restart();
    io_.run();
    return fut.get();
  }

  // The duration is a Json value so that it goes into the payload as given. The default of 60 is
  // the shortest the module accepts.
  ModuleResult start(const std::string& uuid, Json duration = 60) {
    return call("cmd:gpu_torture_start", {{"gpuUuid", uuid}, {"durationSec", std::move(duration)}});
  }
  ModuleResult cancel(const std::string& uuid) { return call("cmd:gpu_torture_cancel", {{"gpuUuid", uuid}}); }
  ModuleResult burn_in(std::vector<std::string> uuids) {
    return call("cmd:gpu_burn_in", {{"gpuUuids", std::move(uuids)}});
  }

  // Returns whether the disconnect hook ended (it must, within its bound).
  bool disconnect() {
    auto fut = asio::co_spawn(io_, module_->on_disconnect(), asio::use_future);
    io_.restart();
    // Bounded, unlike call(): a hook that never ends must show up as a failed expectation and not
    // as a test that hangs. The check below asks the future without waiting any longer.
    io_.run_for(60s);
    return fut.wait_for(0s) == std::future_status::ready;
  }

  // The next event of `kind` (others of the connection are kept in `seen_`).
  std::optional<WsMessage> next_event(std::string_view kind, std::string_view uuid) {
    // Stays empty when nothing matches before the polling gives up, so callers assert on it before
    // they read the payload. The UUID is compared as spelled in the event, which is the spelling
    // of the start command.
    std::optional<WsMessage> found;
    eventually([&] {
      while (auto m = receiver_.try_receive()) seen_.push_back(std::move(*m));
      // Searches from the oldest message, so repeated events of one kind come out in the order
      // they were sent.
      for (auto it = seen_.begin(); it != seen_.end(); ++it) {
        if (it->type == kind && it->payload["gpuUuid"] == uuid) {
          found = std::move(*it);
          // Erasing ends the validity of the iterator, so the loop must be left at once, as the
          // return does.
          seen_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::shared_ptr<ScriptedHost> host_ = std::make_shared<ScriptedHost>();
  // Declared ahead of the channel and the context, so it is destroyed after them: the channel is
  // bound to this executor.
  asio::io_context io_;
  std::pair<tlvn::link::OutboundSender, tlvn::link::OutboundReceiver> channel_ =
      tlvn::link::make_outbound_channel(io_.get_executor());
  tlvn::link::OutboundReceiver receiver_ = channel_.second;
  // Has a node id, so that a test can show events go out without one, and no GPU backend, as the
  // scripted host takes its place.
  std::shared_ptr<tlvn::link::ModuleContext> ctx_ = [&] {
    auto ctx = std::make_shared<tlvn::link::ModuleContext>();
    ctx->node_id = "node-1";
    ctx->outbound = channel_.first;
    return ctx;
  }();
  std::unique_ptr<GpuReintegrationModule> module_;
  // Messages already taken off the channel that no test has asked for yet, for example progress
  // events passed over while looking for a result.
  std::vector<WsMessage> seen_;
};

// Turns a success into a text that no error has, so an unexpected success shows up as a plain
// string difference.
std::string error_of(const ModuleResult& r) { return r ? std::string("<success>") : r.error().display(); }

TEST_F(GpuReintegration, RefusesBadPayloadsWithTheirTexts) {
  const std::string uuid_text = "bad payload: gpuUuid must be a GPU UUID of 1..=128 characters";
  const std::string duration_text = "bad payload: durationSec must be an integer in 60..=3600";
  const std::string element_text = "bad payload: gpuUuids[] must be a GPU UUID of 1..=128 characters";
  struct Case {
    std::string kind;
    Json payload;
    std::string error;
  };
  // The numbers sit just outside the limits: 129 characters against 128, 59 and 3601 seconds
  // against 60..=3600, 65 entries against 64. The 65 entries all name the same GPU, so the limit
  // applies to the list as sent, before repeats are merged. One bad element refuses the whole
  // list, even after a good one.
  const std::vector<Case> cases = {
      {"cmd:gpu_torture_start", Json::array(), "bad payload: payload must be an object"},
      {"cmd:gpu_torture_start",
       {{"gpuUuid", "GPU-a"}, {"durationSec", 60}, {"extra", 1}},
       "bad payload: unexpected field extra"},
      {"cmd:gpu_torture_start", {{"durationSec", 60}}, uuid_text},
      {"cmd:gpu_torture_start", {{"gpuUuid", ""}, {"durationSec", 60}}, uuid_text},
      {"cmd:gpu_torture_start", {{"gpuUuid", std::string(129, 'a')}, {"durationSec", 60}}, uuid_text},
      {"cmd:gpu_torture_start", {{"gpuUuid", 7}, {"durationSec", 60}}, uuid_text},
      {"cmd:gpu_torture_start", {{"gpuUuid", "GPU-a"}, {"durationSec", 59}}, duration_text},
      {"cmd:gpu_torture_start", {{"gpuUuid", "GPU-a"}, {"durationSec", 3601}}, duration_text},
      {"cmd:gpu_torture_start", {{"gpuUuid", "GPU-a"}, {"durationSec", 120.5}}, duration_text},
      {"cmd:gpu_torture_start", {{"gpuUuid", "GPU-a"}, {"durationSec", "120"}}, duration_text},
      {"cmd:gpu_torture_start", {{"gpuUuid", "GPU-a"}, {"durationSec", -60}}, duration_text},
      {"cmd:gpu_torture_start", {{"gpuUuid", "GPU-a"}}, duration_text},
      {"cmd:gpu_torture_cancel", "GPU-a", "bad payload: payload must be an object"},
      {"cmd:gpu_torture_cancel",
       {{"gpuUuid", "GPU-a"}, {"durationSec", 60}},
       "bad payload: unexpected field durationSec"},
      {"cmd:gpu_torture_cancel", {{"gpuUuid", ""}}, uuid_text},
      {"cmd:gpu_burn_in", Json::object(), "bad payload: gpuUuids must be an array"},
      {"cmd:gpu_burn_in", {{"gpuUuids", "GPU-a"}}, "bad payload: gpuUuids must be an array"},
      {"cmd:gpu_burn_in",
       {{"gpuUuids", std::vector<std::string>(65, "GPU-a")}},
       "bad payload: gpuUuids holds at most 64 entries"},
      {"cmd:gpu_burn_in", {{"gpuUuids", {"GPU-a", ""}}}, element_text},
      {"cmd:gpu_burn_in", {{"gpuUuids", {"GPU-a", 3}}}, element_text},
      {"cmd:gpu_burn_in", {{"gpuUuid", {"GPU-a"}}}, "bad payload: unexpected field gpuUuid"},
      {"cmd:gpu_nope", Json::object(), "capability unavailable: gpu_reintegration owns no command cmd:gpu_nope"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(call(c.kind, c.payload)), c.error) << c.kind << " " << c.payload.dump();
  }
  // A refused command must not get as far as opening a session on any GPU.
  std::lock_guard lock(host_->mutex);
  EXPECT_TRUE(host_->opened.empty());
}

// Both ends of each range at once: the shortest duration, then the longest with a UUID of the full
// 128 characters. Each run's result is awaited before the next start, which keeps the order of the
// records fixed.
TEST_F(GpuReintegration, DurationTableAndUuidLengthsThatAreAccepted) {
  const std::string longest(128, 'b');
  for (const auto& [uuid, duration] : std::vector<std::pair<std::string, int>>{{"GPU-a", 60}, {longest, 3600}}) {
    const auto started = start(uuid, duration);
    ASSERT_TRUE(started) << started.error().display();
    EXPECT_EQ(*started, (Json{{"started", true}}));
    const auto first = next_event("worker:gpu_torture_progress", uuid);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload["phase"], "memory");
    const auto result = next_event("worker:gpu_torture_result", uuid);
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->request_id);
    EXPECT_FALSE(result->payload.contains("nodeId"));
    EXPECT_EQ(result->payload["passed"], true) << result->payload.dump();
    // The stamps come from virtual time, so the length is exact: 60 s gives 60000 ms and 3600 s
    // gives 3600000 ms.
    EXPECT_EQ(result->payload["endedAt"].get<std::int64_t>() - result->payload["startedAt"].get<std::int64_t>(),
              duration * 1000);
  }
  std::lock_guard lock(host_->mutex);
  ASSERT_EQ(host_->opened.size(), 2u);
  EXPECT_EQ(host_->opened[0].thread, "gpu-torture");
  // Read right after the last result arrived, so the check relies on a run releasing its
  // reservation before it sends its result. The number at the end of a label goes up from one run
  // to the next: 0, then 1.
  EXPECT_EQ(host_->reservations, (std::vector<std::string>{"tlvn-reintegration-torture-GPU-a-0:held",
                                                           "tlvn-reintegration-torture-GPU-a-0:released",
                                                           "tlvn-reintegration-torture-" + longest + "-1:held",
                                                           "tlvn-reintegration-torture-" + longest + "-1:released"}));
}

TEST_F(GpuReintegration, SecondStartOnOneGpuIsRefusedWhateverTheSpelling) {
  // Without this the first torture could finish in moments, and the second start would find the
  // GPU free.
  host_->frozen = true;
  ASSERT_TRUE(start("GPU-aaaa"));
  const std::string busy = "gpu_busy: a torture test already runs on this GPU";
  EXPECT_EQ(error_of(start("GPU-aaaa")), busy);
  EXPECT_EQ(error_of(start("gpu-AAAA", 120)), busy);
  ASSERT_TRUE(start("GPU-bbbb"));

  // Cancelling a GPU with no test is a normal reply that says false, not an error.
  EXPECT_EQ(*cancel("GPU-cccc"), (Json{{"cancelled", false}}));
  // The refused starts left the running test alone: it is still there to cancel.
  EXPECT_EQ(*cancel("GPU-AAAA"), (Json{{"cancelled", true}}));
  // The event keeps the spelling of the start, although the cancel used upper case.
  const auto result = next_event("worker:gpu_torture_result", "GPU-aaaa");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->payload["failure"], "cancelled");
  EXPECT_EQ(result->payload["detail"], "cancelled");
  // The result may arrive shortly before the run leaves the module's set, so the test asks until
  // the cancel finds nothing. Only then is the GPU certain to be free for the start further down.
  EXPECT_TRUE(eventually([&] { return *cancel("GPU-aaaa") == Json{{"cancelled", false}}; }));
  EXPECT_EQ(*cancel("GPU-bbbb"), (Json{{"cancelled", true}}));
  ASSERT_TRUE(next_event("worker:gpu_torture_result", "GPU-bbbb"));

  // The GPU is free again once its run has ended.
  host_->frozen = false;
  ASSERT_TRUE(start("gpu-AAAA"));
  const auto again = next_event("worker:gpu_torture_result", "gpu-AAAA");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->payload["passed"], true);
}

// Three separate reasons to refuse: a workload in this system, foreign compute processes, and a
// process list that cannot be read. The last shows that not knowing counts as a refusal.
TEST_F(GpuReintegration, StartIsRefusedWhileAnythingElseHoldsTheGpu) {
  struct Case {
    std::function<void(ScriptedHost&)> script;
    std::string error;
  };
  const std::vector<Case> cases = {
      {[](ScriptedHost& h) { h.workload = true; }, "gpu_busy: a Tolvane workload holds this GPU"},
      {[](ScriptedHost& h) {
         // The module's own pid stands between two foreign ones; the message must name 777 and 778
         // and leave out 4242.
         h.pids = {777, kOwnPid, 778};
       },
       "gpu_busy: compute process(es) PID 777, 778 on this GPU"},
      {[](ScriptedHost& h) { h.pid_error = "Not Found"; }, "cannot list the compute processes of GPU-a: Not Found"},
  };
  for (const auto& c : cases) {
    {
      // The lock must end with this block: the start below reaches host methods that take the same
      // mutex.
      std::lock_guard lock(host_->mutex);
      c.script(*host_);
    }
    EXPECT_EQ(error_of(start("GPU-a")), c.error);
    {
      // Back to a free GPU, so the next case is refused for its own reason alone.
      std::lock_guard lock(host_->mutex);
      host_->workload = false;
      host_->pids = {kOwnPid};
      host_->pid_error.reset();
    }
  }
  // Each refusal left the GPU free.
  ASSERT_TRUE(start("GPU-a"));
  ASSERT_TRUE(next_event("worker:gpu_torture_result", "GPU-a"));
  std::lock_guard lock(host_->mutex);
  // One session for four starts: the refused ones opened none. The label's number is still 0, so
  // they did not use one up either.
  EXPECT_EQ(host_->opened.size(), 1u);
  EXPECT_EQ(host_->reservations.front(), "tlvn-reintegration-torture-GPU-a-0:held");
}

TEST_F(GpuReintegration, BurnInSetsReplaceEachOther) {
  // Four entries name two GPUs. The reply keeps the first spelling and the order of the request,
  // so "GPU-a" stays and both the repeat and "gpu-A" drop out.
  const auto reply = burn_in({"GPU-a", "GPU-b", "GPU-a", "gpu-A"});
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, (Json{{"gpuUuids", {"GPU-a", "GPU-b"}}}));
  ASSERT_TRUE(
      eventually([&] { return host_->open_burn_ins_of("GPU-a") == 1 && host_->open_burn_ins_of("GPU-b") == 1; }));

  // The same set again, in another spelling, changes nothing.
  EXPECT_EQ(*burn_in({"GPU-B", "GPU-A"}), (Json{{"gpuUuids", {"GPU-B", "GPU-A"}}}));
  EXPECT_EQ(*burn_in({"GPU-b"}), (Json{{"gpuUuids", {"GPU-b"}}}));
  // Leaving a GPU out of the new set is what stops its burn-in; the one on GPU-b must go on
  // undisturbed.
  ASSERT_TRUE(eventually([&] { return host_->open_burn_ins_of("GPU-a") == 0; }));
  EXPECT_EQ(host_->open_burn_ins_of("GPU-b"), 1);

  EXPECT_EQ(*burn_in({}), (Json{{"gpuUuids", Json::array()}}));
  // Closing the session and releasing the reservation are two calls to the host, so waiting for
  // the sessions alone could read the list too early. Four entries are one hold and one release
  // for each of the two GPUs.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(host_->mutex);
    return host_->open_burn_ins.empty() && host_->reservations.size() == 4;
  }));

  std::lock_guard lock(host_->mutex);
  ASSERT_EQ(host_->opened.size(), 2u);  // one thread per GPU, never restarted
  for (const auto& o : host_->opened) {
    EXPECT_TRUE(o.burn_in);
    EXPECT_EQ(o.thread, "gpu-burn-in");
  }
  // Compared without order, because the two burn-in threads record their holds independently.
  const std::multiset<std::string> reservations(host_->reservations.begin(), host_->reservations.end());
  EXPECT_EQ(reservations,
            (std::multiset<std::string>{
                "tlvn-reintegration-burn-in-GPU-a-0:held", "tlvn-reintegration-burn-in-GPU-a-0:released",
                "tlvn-reintegration-burn-in-GPU-b-1:held", "tlvn-reintegration-burn-in-GPU-b-1:released"}));
}

TEST_F(GpuReintegration, BurnInYieldsToATortureAndTakesTheGpuBack) {
  ASSERT_TRUE(burn_in({"GPU-a"}));
  ASSERT_TRUE(eventually([&] { return host_->open_burn_ins_of("GPU-a") == 1; }));

  // Another spelling of the same GPU: the burn-in must still let go first.
  const auto started = start("GPU-A", 120);
  ASSERT_TRUE(started) << started.error().display();
  const auto result = next_event("worker:gpu_torture_result", "GPU-A");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->payload["passed"], true) << result->payload.dump();
  ASSERT_TRUE(eventually([&] { return host_->open_burn_ins_of("GPU-a") == 1; }));

  std::lock_guard lock(host_->mutex);
  // Burn-in, torture, burn-in again: the third entry shows that the GPU went back without a new
  // burn-in command.
  ASSERT_EQ(host_->opened.size(), 3u);
  EXPECT_TRUE(host_->opened[0].burn_in);
  EXPECT_FALSE(host_->opened[1].burn_in);
  EXPECT_EQ(host_->opened[1].open_burn_ins_then, 0);  // never two tests on one GPU
  EXPECT_TRUE(host_->opened[2].burn_in);
  // The release has to come before the torture's hold. The torture's label ends in 1 because
  // burn-ins and tortures draw their numbers from one sequence.
  EXPECT_EQ(host_->reservations[0], "tlvn-reintegration-burn-in-GPU-a-0:held");
  EXPECT_EQ(host_->reservations[1], "tlvn-reintegration-burn-in-GPU-a-0:released");
  EXPECT_EQ(host_->reservations[2], "tlvn-reintegration-torture-GPU-A-1:held");
}

TEST_F(GpuReintegration, StartGivesUpWhenTheBurnInKeepsTheGpu) {
  // A short limit, so the refusal comes quickly; the burst stays stuck far beyond it.
  make_module({.hand_over_limit = 100ms});
  ASSERT_TRUE(burn_in({"GPU-a"}));
  ASSERT_TRUE(eventually([&] { return host_->open_burn_ins_of("GPU-a") == 1; }));
  host_->set_hung(true);  // the burn-in is stuck inside a burst
  // Waits until the burn-in really sits in a burst. Between bursts it could still notice the
  // request and let go in time, and the start would succeed.
  ASSERT_TRUE(eventually([&] { return host_->blocked == 1; }));
  EXPECT_EQ(error_of(start("GPU-a")), "gpu_busy: the burn-in did not release the GPU in time");
  host_->set_hung(false);
  // The refused start left the GPU out of the torture set: the burn-in keeps
  // it, and a later start gets it.
  ASSERT_TRUE(start("GPU-a"));
  ASSERT_TRUE(next_event("worker:gpu_torture_result", "GPU-a"));
}

TEST_F(GpuReintegration, DisconnectReturnsEvenWhenASynchronizeHangs) {
  // Keeps the wait for threads that cannot be joined short, so the disconnect ends well within the
  // 60 s that the helper allows.
  make_module({.join_limit = 200ms});
  ASSERT_TRUE(burn_in({"GPU-a"}));
  host_->frozen = true;
  ASSERT_TRUE(start("GPU-b"));
  // Both sessions must be open before the host hangs, so that there are a burn-in and a torture to
  // get stuck.
  ASSERT_TRUE(eventually([&] { return host_->sessions_open() == 2; }));
  host_->set_hung(true);
  ASSERT_TRUE(eventually([&] { return host_->blocked == 2; }));
  EXPECT_TRUE(disconnect());
  // Once the driver lets go, the threads see their cancel flags and release the GPUs.
  host_->set_hung(false);
  ASSERT_TRUE(eventually([&] { return host_->sessions_open() == 0; }));
  // The result still arrives after the disconnect has returned, because the run keeps the context
  // and its outbound channel alive.
  const auto result = next_event("worker:gpu_torture_result", "GPU-b");
  ASSERT_TRUE(result);
  EXPECT_EQ(result->payload["failure"], "cancelled");
}

TEST_F(GpuReintegration, DisconnectStopsAndJoinsEveryRun) {
  host_->frozen = true;
  ASSERT_TRUE(burn_in({"GPU-a", "GPU-b"}));
  ASSERT_TRUE(burn_in({"GPU-b"}));  // GPU-a's thread is retired, not yet joined
  ASSERT_TRUE(start("GPU-c"));
  ASSERT_TRUE(eventually([&] { return host_->open_burn_ins_of("GPU-b") == 1 && host_->sessions_open() == 2; }));
  EXPECT_TRUE(disconnect());
  // Joined: nothing runs any more, every reservation is released.
  EXPECT_EQ(host_->sessions_open(), 0);
  std::lock_guard lock(host_->mutex);
  std::multiset<std::string> held, released;
  for (const auto& r : host_->reservations) {
    // Splits at the last colon, so "tlvn-reintegration-burn-in-GPU-b-1:held" goes into `held`
    // under its bare label.
    const auto colon = r.rfind(':');
    (r.substr(colon) == ":held" ? held : released).insert(r.substr(0, colon));
  }
  // Equal multisets mean that no hold was left open and none was released twice.
  EXPECT_EQ(held, released);
}

TEST(GpuReintegrationStatus, FollowsTheBackendDeviceCount) {
  GpuReintegrationModule module;
  EXPECT_EQ(module.name(), "gpu_reintegration");
  EXPECT_EQ(std::vector<std::string_view>(module.commands().begin(), module.commands().end()),
            (std::vector<std::string_view>{"cmd:gpu_torture_start", "cmd:gpu_torture_cancel", "cmd:gpu_burn_in"}));
  auto backend = std::make_shared<tlvn::testing::RecordingGpuBackend>();
  tlvn::link::ModuleContext ctx;
  ctx.gpu = backend;
  // A count of zero still makes the module available; what matters is that the backend could
  // answer at all.
  backend->set_device_count(0u);
  auto status = module.status(ctx);
  EXPECT_TRUE(status.available);
  EXPECT_EQ(status.detail, "CUDA torture test and burn-in");
  // When the count fails, the backend's text is passed on unchanged as the reason.
  backend->set_device_count(std::unexpected(std::string("NVML library (libnvidia-ml.so.1) not available")));
  status = module.status(ctx);
  EXPECT_FALSE(status.available);
  EXPECT_EQ(status.detail, "NVML library (libnvidia-ml.so.1) not available");
}

}  // namespace
