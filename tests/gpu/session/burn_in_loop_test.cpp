// The burn-in loop on its own thread against a scripted host whose sleeps and
// bursts take a millisecond of real time.
#include "gpu/burn_in_loop.hpp"

#include <gtest/gtest.h>

#include "support/test_support.hpp"

#include <thread>

namespace {

using namespace std::chrono_literals;
using namespace tlvn::gpu;

// Runs the burn-in loop on a real thread, with Host standing in for the machine and QuietSession
// for the GPU. Running owns what the test and the loop share: the test steers through the torture
// set, the host's pids, fail_open and cancel, and it watches held, bursts and virtual_now. Host
// fields that are not atomic are touched by a test either under the host's mutex, or without it
// before start() and after the join.
class QuietSession final : public TestSession {
 public:
  explicit QuietSession(std::atomic<int>& bursts) : bursts_(bursts) {}
  std::uint64_t total_bytes() const override { return 0; }
  std::expected<std::uint64_t, std::string> memory_pass(std::uint32_t, std::uint32_t) override { return 0; }
  std::expected<void, std::string> burn_for(std::chrono::nanoseconds) override {
    // Counted before the sleep, so a non-zero count means that a burst has begun, not that one has
    // ended.
    ++bursts_;
    std::this_thread::sleep_for(1ms);
    return {};
  }

 private:
  // Refers to the host's counter: the count goes on across sessions, and the host must outlive
  // each session it hands out.
  std::atomic<int>& bursts_;
};

class Host final : public ReintegrationHost {
 public:
  std::expected<std::vector<std::uint32_t>, std::string> compute_process_pids(const std::string&) override {
    std::lock_guard lock(mutex);
    return pids;
  }
  std::expected<ThermalSample, std::string> thermal_sample(const std::string&) override { return ThermalSample{}; }
  EccCounts ecc_counts(const std::string&) override { return {}; }
  std::optional<std::string> driver_version() override { return std::nullopt; }
  std::optional<std::string> boot_id() override { return std::nullopt; }
  std::vector<std::uint64_t> xid_codes_between(const std::string&, std::int64_t, std::int64_t) override { return {}; }
  bool workload_holds_gpu(const std::string&) override { return false; }
  void reserve_gpu(const std::string&, const std::string&, bool held) override {
    std::lock_guard lock(mutex);
    reservations.push_back(held);
  }
  std::expected<std::unique_ptr<TestSession>, std::string> open_test_session(const std::string&,
                                                                             bool burn_in) override {
    EXPECT_TRUE(burn_in);
    std::lock_guard lock(mutex);
    // Counted before the failure check, so that refused attempts show up as well; the retry test
    // relies on it.
    ++opened;
    if (fail_open) return std::unexpected(std::string("no CUDA device matches GPU-x"));
    return std::make_unique<QuietSession>(bursts);
  }
  std::uint32_t process_id() override { return 1; }
  std::int64_t now_ms() override { return 0; }
  std::chrono::nanoseconds monotonic_now() override { return virtual_now.load(); }
  void sleep(std::chrono::nanoseconds d) override {
    // Virtual time moves by the whole requested duration while about a millisecond passes, so 30 s
    // of waiting fits well within the two seconds that eventually() allows. Bursts do not move
    // this clock.
    virtual_now = virtual_now.load() + d;
    std::this_thread::sleep_for(1ms);
  }

  std::mutex mutex;
  std::vector<std::uint32_t> pids;
  // One entry per reserve_gpu call, in call order: true for taking the GPU, false for giving it
  // back.
  std::vector<bool> reservations;
  int opened = 0;
  // Bursts run: the first comes after the loop has noted its own context.
  std::atomic<int> bursts{0};
  bool fail_open = false;
  std::atomic<std::chrono::nanoseconds> virtual_now{std::chrono::nanoseconds{0}};
};

bool eventually(const std::function<bool()>& condition) { return tlvn::testing::eventually(condition, 2s); }

struct Running {
  std::shared_ptr<Host> host = std::make_shared<Host>();
  std::shared_ptr<TortureGpuSet> tortures = std::make_shared<TortureGpuSet>();
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> held = std::make_shared<std::atomic<bool>>(false);
  std::thread thread;

  void start() {
    thread = std::thread(run_burn_in,
                         BurnInInputs{"GPU-a", "tlvn-reintegration-burn-in-GPU-a-0", tortures, host, cancel, held});
  }
  // A failed ASSERT leaves the test early with the loop still running, and destroying a joinable
  // std::thread ends the process. Tests that have joined already make joinable() false.
  ~Running() {
    cancel->store(true);
    if (thread.joinable()) thread.join();
  }
};

TEST(BurnInLoop, YieldsToATortureAndTakesTheGpuBack) {
  Running r;
  r.start();
  ASSERT_TRUE(eventually([&] { return r.held->load(); }));
  ASSERT_TRUE(r.tortures->insert("GPU-a"));
  ASSERT_TRUE(eventually([&] { return !r.held->load(); }));
  // Erased only once the loop has let go; an earlier erase could go by without the loop seeing the
  // torture.
  r.tortures->erase("GPU-a");
  ASSERT_TRUE(eventually([&] { return r.held->load(); }));
  r.cancel->store(true);
  r.thread.join();
  EXPECT_FALSE(r.held->load());
  std::lock_guard lock(r.host->mutex);
  // Take, yield to the torture, take back, and release on cancel. Only the two takes open a
  // session.
  EXPECT_EQ(r.host->reservations, (std::vector<bool>{true, false, true, false}));
  EXPECT_EQ(r.host->opened, 2);
}

TEST(BurnInLoop, ForeignProcessMakesItLetGoAndWait) {
  Running r;
  r.start();
  // A process that shows up while the session opens counts as the worker's
  // own, so the foreign one comes once the loop is burning.
  ASSERT_TRUE(eventually([&] { return r.held->load() && r.host->bursts.load() > 0; }));
  {
    std::lock_guard lock(r.host->mutex);
    // 1 is what process_id() returns for the loop itself, so 777 is the foreign process.
    r.host->pids = {1, 777};
  }
  ASSERT_TRUE(eventually([&] { return !r.held->load(); }));
  // Long enough for several one-millisecond passes; 777 stays listed, so none of them may reopen.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(r.held->load());
  std::lock_guard lock(r.host->mutex);
  EXPECT_EQ(r.host->opened, 1);
}

TEST(BurnInLoop, FailedOpenIsRetriedOnlyAfterThirtySeconds) {
  Running r;
  r.host->fail_open = true;
  r.start();
  // 250 ms of virtual time per waiting pass: 30 s is 120 passes.
  ASSERT_TRUE(eventually([&] { return r.host->virtual_now.load() >= 31s; }));
  r.cancel->store(true);
  r.thread.join();
  // One attempt at the start and one after 30 s. A third would be due near 60 s, which leaves
  // ample room for the passes made between the check at 31 s and the cancel.
  EXPECT_EQ(r.host->opened, 2);
  EXPECT_FALSE(r.held->load());
}

}  // namespace
