/*
 * Runs GPU tests on threads of their own and keeps the books on them. A torture start claims the
 * GPU in torture_gpus_, waits for a burn-in to let go, checks for other users and passes the claim
 * to its thread. A burn-in command makes the running set match the list it was sent. Commands and
 * threads talk through shared atomic flags: cancel goes to the thread, held and ended come back.
 * Each map has its own mutex, and where two are nested, retired_mutex_ is taken inside
 * burn_ins_mutex_.
 */
#include "modules/gpu_reintegration/gpu_reintegration_module.hpp"

#include <pthread.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <future>
#include <set>
#include <system_error>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/use_tuple.hpp"
#include "gpu/torture_run.hpp"
#include "link/commands/module_context.hpp"
#include "link/session/ws_message.hpp"
#include "modules/common/gpu_count_status.hpp"
#include "modules/common/payload_member.hpp"
#include "modules/gpu_reintegration/backend_reintegration_host.hpp"
#include "telemetry/gpu_reservations.hpp"

namespace tlvn::modules {

namespace {

namespace asio = boost::asio;
using link::Json;
using link::ModuleError;
using link::ModuleResult;

constexpr std::size_t kMaxUuidBytes = 128;
constexpr std::size_t kMaxBurnInGpus = 64;
constexpr std::int64_t kMinDurationSec = 60;
constexpr std::int64_t kMaxDurationSec = 3600;
constexpr std::string_view kLabelPrefix = "tlvn-reintegration-";
// The longest pause between two looks at the joins during a disconnect.
constexpr std::chrono::milliseconds kJoinPoll{20};

ModuleError bad_payload(std::string text) { return ModuleError::bad_payload(std::move(text)); }
ModuleError gpu_busy(std::string_view reason) { return ModuleError::other("gpu_busy: " + std::string(reason)); }

// The first key outside `allowed`, in the object's order, is refused.
std::optional<ModuleError> check_payload_keys(const Json& payload, std::initializer_list<std::string_view> allowed) {
  if (!payload.is_object()) return bad_payload("payload must be an object");
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    // A misspelled or extra field thus fails the command instead of being ignored.
    if (std::ranges::find(allowed, it.key()) == allowed.end()) return bad_payload("unexpected field " + it.key());
  }
  return std::nullopt;
}

// A string of 1 to 128 bytes, used exactly as sent.
std::expected<std::string, ModuleError> parse_gpu_uuid(const Json* value, std::string_view name) {
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty() ||
      value->get_ref<const std::string&>().size() > kMaxUuidBytes) {
    return std::unexpected(bad_payload(std::string(name) + " must be a GPU UUID of 1..=128 characters"));
  }
  return value->get<std::string>();
}

// Both bounds are included: 60 and 3600 pass, 59 and 3601 do not, and neither does 60.0, because a
// float is not an integer here. Numbers parsed without a minus sign arrive as unsigned; the signed
// branch takes the rest.
std::optional<std::uint64_t> parse_duration(const Json* value) {
  if (value == nullptr || !value->is_number_integer()) return std::nullopt;
  if (value->is_number_unsigned()) {
    const auto v = value->get<std::uint64_t>();
    if (v < kMinDurationSec || v > kMaxDurationSec) return std::nullopt;
    return v;
  }
  const auto v = value->get<std::int64_t>();
  if (v < kMinDurationSec || v > kMaxDurationSec) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// Holds a GPU in the torture set until released or dropped.
class TortureGpuGuard {
 public:
  TortureGpuGuard(std::string uuid, std::shared_ptr<gpu::TortureGpuSet> set)
      : uuid_(std::move(uuid)), set_(std::move(set)) {}
  // A copy would erase the GPU a second time, perhaps after another run had claimed it.
  TortureGpuGuard(const TortureGpuGuard&) = delete;
  TortureGpuGuard& operator=(const TortureGpuGuard&) = delete;
  ~TortureGpuGuard() { release(); }
  void release() {
    // set_ is emptied before the erase, so a release by the run followed by the destructor erases
    // the GPU only once. A later start's claim on the same GPU is then left alone.
    if (set_) std::exchange(set_, nullptr)->erase(uuid_);
  }

 private:
  std::string uuid_;
  std::shared_ptr<gpu::TortureGpuSet> set_;
};

// Starts `body` on a thread with the given name; the OS's error text when no
// thread can be made (the body is then dropped here).
template <class Body>
std::expected<std::pair<std::thread, std::shared_ptr<std::atomic<bool>>>, std::string> spawn_named(const char* name,
                                                                                                   Body body) {
  // Shared by the thread and the caller, so the flag stays valid even when the thread is detached
  // and outlives the module.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([name, ended, body = std::move(body)]() mutable {
      // Linux allows 15 characters in a thread name; both names used here have 11. The pointer is
      // read on the new thread, so the name must be a string literal or live as long.
      pthread_setname_np(pthread_self(), name);
      // An exception that left the thread function would end the whole process.
      try {
        body();
      } catch (const std::exception& e) {
        log::error("GPU test thread failed", {{"thread", name}, {"error", e.what()}});
      } catch (...) {
        log::error("GPU test thread failed", {{"thread", name}});
      }
      // Set on the failure path too, or a run that threw would look active forever and a burn-in
      // would not be started again.
      ended->store(true);
    });
    return std::pair{std::move(thread), std::move(ended)};
  } catch (const std::system_error& e) {
    return std::unexpected(e.code().message());
  }
}

void join_all(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    // Joining a thread object that holds no thread throws, so empty ones are passed over.
    if (t.joinable()) t.join();
  }
}

}  // namespace

GpuReintegrationModule::GpuReintegrationModule() : GpuReintegrationModule(Options{}) {}

GpuReintegrationModule::GpuReintegrationModule(Options options) : options_(std::move(options)) {}

GpuReintegrationModule::~GpuReintegrationModule() {
  // Threads still here (the connection ended without its disconnect hook)
  // hold what they need themselves: tell them to stop and let them finish alone.
  auto let_go = [](RunThread& r) {
    // Destroying a std::thread that is still joinable ends the process, so each one is detached
    // before the containers are destroyed.
    if (r.thread.joinable()) r.thread.detach();
  };
  for (auto& [uuid, run] : tortures_) {
    run.cancel->store(true);
    let_go(run.run);
  }
  for (auto& [uuid, run] : burn_ins_) {
    run.cancel->store(true);
    let_go(run.run);
  }
  // These had their cancel flag set when they were retired.
  for (auto& r : retired_burn_ins_) let_go(r);
}

// Only a failed count makes the module unavailable, with the error as the status text; the value
// of the count is not looked at.
link::ModuleStatus GpuReintegrationModule::status(const link::ModuleContext& ctx) const {
  auto count = gpu_device_count(ctx);
  if (!count) return {kName, false, count.error()};
  return {kName, true, "CUDA torture test and burn-in"};
}

// The host is built at the first command that needs it, from that command's context, and then
// kept. Later contexts do not change it.
std::shared_ptr<gpu::ReintegrationHost> GpuReintegrationModule::host(const link::ModuleContext& ctx) {
  std::lock_guard lock(host_mutex_);
  if (!host_) {
    host_ = options_.make_host ? options_.make_host(ctx.gpu) : std::make_shared<BackendReintegrationHost>(
                                                   ctx.gpu, ctx.state->shared_part<telemetry::GpuReservationRegistry>());
  }
  return host_;
}

// Both kinds of test draw from one counter, so no two labels of this module are equal. A first
// torture test of GPU-1 gets tlvn-reintegration-torture-GPU-1-0.
std::string GpuReintegrationModule::next_label(std::string_view kind, const std::string& gpu_uuid) {
  const auto n = label_counter_.fetch_add(1);
  return std::string(kLabelPrefix) + std::string(kind) + "-" + gpu_uuid + "-" + std::to_string(n);
}

asio::awaitable<ModuleResult> GpuReintegrationModule::gpu_torture_start(
    link::CommandPayload payload, std::shared_ptr<const link::ModuleContext> ctx) {
  co_return co_await torture_start(std::move(payload.value), std::move(ctx));
}

asio::awaitable<ModuleResult> GpuReintegrationModule::gpu_torture_cancel(link::CommandPayload payload,
                                                                         std::shared_ptr<const link::ModuleContext>) {
  co_return torture_cancel(payload.value);
}

asio::awaitable<ModuleResult> GpuReintegrationModule::gpu_burn_in(link::CommandPayload payload,
                                                                  std::shared_ptr<const link::ModuleContext> ctx) {
  co_return burn_in(payload.value, *ctx);
}

// Payload and context are taken by value because this coroutine suspends during the hand-over and
// the checks. The claim on the GPU comes first and the checks last, so that they see the GPU after
// a burn-in has left it. Any refusal on the way drops the guard, and with it the claim.
asio::awaitable<ModuleResult> GpuReintegrationModule::torture_start(Json payload,
                                                                    std::shared_ptr<const link::ModuleContext> ctx) {
  if (auto e = check_payload_keys(payload, {"gpuUuid", "durationSec"})) co_return std::unexpected(std::move(*e));
  auto uuid = parse_gpu_uuid(payload_member(payload, "gpuUuid"), "gpuUuid");
  if (!uuid) co_return std::unexpected(std::move(uuid.error()));
  const auto duration = parse_duration(payload_member(payload, "durationSec"));
  if (!duration) co_return std::unexpected(bad_payload("durationSec must be an integer in 60..=3600"));

  auto host = this->host(*ctx);

  // The claim must be made before the wait below, since it is what makes a burn-in let go.
  if (!torture_gpus_->insert(*uuid)) co_return std::unexpected(gpu_busy("a torture test already runs on this GPU"));
  auto guard = std::make_shared<TortureGpuGuard>(*uuid, torture_gpus_);

  // A burn-in of this GPU sees the GPU in the torture set and lets go by itself.
  Flag burn_in_held;
  {
    std::lock_guard lock(burn_ins_mutex_);
    // The flag is copied out so the lock is not held while waiting, and it stays valid if the
    // burn-in's entry is removed meanwhile.
    if (auto it = burn_ins_.find(*uuid); it != burn_ins_.end()) burn_in_held = it->second.held;
  }
  if (burn_in_held) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + options_.hand_over_limit;
    // With the default options the flag is read about every 50 ms for up to 3 seconds. The timer
    // suspends only this coroutine, so the I/O thread stays free for other work.
    while (burn_in_held->load()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        co_return std::unexpected(gpu_busy("the burn-in did not release the GPU in time"));
      }
      timer.expires_after(options_.hand_over_poll);
      co_await timer.async_wait(use_tuple);
    }
  }

  // The registry and the process list are driver reads: off the I/O threads.
  struct Checks {
    std::shared_ptr<gpu::ReintegrationHost> host;
    std::string uuid;
    std::optional<ModuleError> operator()() const {
      if (host->workload_holds_gpu(uuid)) return gpu_busy("a Tolvane workload holds this GPU");
      auto pids = host->compute_process_pids(uuid);
      // Without the list nothing shows that the GPU is idle, so a failed read refuses the test.
      if (!pids) return ModuleError::other("cannot list the compute processes of " + uuid + ": " + pids.error());
      const auto own = host->process_id();
      std::string list;
      for (const auto pid : *pids) {
        // This process may be listed itself and must not block its own test. Other processes are
        // named in the refusal: PIDs 4121 and 4377 give "4121, 4377".
        if (pid == own) continue;
        if (!list.empty()) list += ", ";
        list += std::to_string(pid);
      }
      if (!list.empty()) return gpu_busy("compute process(es) PID " + list + " on this GPU");
      return std::nullopt;
    }
  };
  Checks checks{host, *uuid};
  // The checks hold their own host pointer and UUID copy, so they do not refer to this coroutine's
  // locals while they run elsewhere.
  if (auto refused = co_await spawn_blocking(std::move(checks))) co_return std::unexpected(std::move(*refused));

  auto cancel = std::make_shared<std::atomic<bool>>(false);
  gpu::TortureInputs inputs;
  inputs.gpu_uuid = *uuid;
  inputs.label = next_label("torture", *uuid);
  inputs.host = host;
  inputs.cancel = cancel;
  inputs.duration_sec = *duration;
  // Capturing the shared context keeps it alive for as long as the test may send events.
  inputs.offer = [ctx](std::string_view kind, nlohmann::ordered_json event) {
    ctx->outbound.emit_event(link::outbound_message(std::string(kind), std::move(event)));
  };
  // The run can give up the claim before it ends. If it never does, dropping the inputs releases
  // the claim, which also covers a thread that could not be started.
  inputs.release_gpu = [guard] { guard->release(); };
  guard.reset();  // the thread's inputs hold the GPU from here on
  auto spawned =
      spawn_named("gpu-torture", [inputs = std::move(inputs)]() mutable { gpu::run_torture(std::move(inputs)); });
  if (!spawned) co_return std::unexpected(ModuleError::other("cannot spawn the test: " + spawned.error()));

  {
    std::lock_guard lock(tortures_mutex_);
    if (auto it = tortures_.find(*uuid); it != tortures_.end()) {
      // An earlier run of this GPU has left the torture set already (this
      // start got in), so its thread is done or about to be.
      if (it->second.run.thread.joinable()) it->second.run.thread.join();
      // The old entry has to go first: emplace leaves an existing key alone, and the rejected new
      // entry would be destroyed with its thread still joinable, ending the process.
      tortures_.erase(it);
    }
    tortures_.emplace(*uuid, TortureRun{cancel, RunThread{std::move(spawned->first), std::move(spawned->second)}});
  }
  co_return Json{{"started", true}};
}

// Only sets the flag and does not wait, so true means the test was told to stop, not that it has
// stopped. False means no unfinished run is recorded; a start that is still waiting or checking
// has no entry yet.
ModuleResult GpuReintegrationModule::torture_cancel(const Json& payload) {
  if (auto e = check_payload_keys(payload, {"gpuUuid"})) return std::unexpected(std::move(*e));
  auto uuid = parse_gpu_uuid(payload_member(payload, "gpuUuid"), "gpuUuid");
  if (!uuid) return std::unexpected(std::move(uuid.error()));
  bool cancelled = false;
  {
    std::lock_guard lock(tortures_mutex_);
    if (auto it = tortures_.find(*uuid); it != tortures_.end() && !it->second.run.ended->load()) {
      it->second.cancel->store(true);
      cancelled = true;
    }
  }
  return Json{{"cancelled", cancelled}};
}

// The list is the complete wanted set. With A and B running, a list of B and C retires A, leaves B
// alone and starts C; an empty list retires all. The whole payload is checked before any run is
// touched, so a bad entry changes nothing.
ModuleResult GpuReintegrationModule::burn_in(const Json& payload, const link::ModuleContext& ctx) {
  if (auto e = check_payload_keys(payload, {"gpuUuids"})) return std::unexpected(std::move(*e));
  const Json* list = payload_member(payload, "gpuUuids");
  if (list == nullptr || !list->is_array()) return std::unexpected(bad_payload("gpuUuids must be an array"));
  if (list->size() > kMaxBurnInGpus) return std::unexpected(bad_payload("gpuUuids holds at most 64 entries"));
  std::vector<std::string> requested;
  std::set<std::string, gpu::GpuUuidLess> seen;
  for (const auto& element : *list) {
    auto uuid = parse_gpu_uuid(&element, "gpuUuids[]");
    if (!uuid) return std::unexpected(std::move(uuid.error()));
    // The set compares UUIDs as the maps do, so a repeat in another spelling is dropped and the
    // first spelling is kept.
    if (seen.insert(*uuid).second) requested.push_back(std::move(*uuid));
  }

  auto host = this->host(ctx);

  // Held to the end, so no other burn-in command can see or change a half-updated set.
  std::lock_guard lock(burn_ins_mutex_);
  for (auto it = burn_ins_.begin(); it != burn_ins_.end();) {
    // Only a run that is both wanted and unfinished stays. A wanted run that has ended is retired
    // as well, so the loop below starts it afresh.
    if (seen.contains(it->first) && !it->second.run.ended->load()) {
      ++it;
      continue;
    }
    it->second.cancel->store(true);
    // The thread is moved out before the erase, which would otherwise destroy it while joinable.
    // It is not joined here, because a run that was just cancelled may take a while to stop and
    // would hold up the command.
    RunThread retired = std::move(it->second.run);
    it = burn_ins_.erase(it);
    std::lock_guard retired_lock(retired_mutex_);
    // Clears out runs retired earlier that have ended since. The current one is added after this
    // pass, so it is joined by a later pass or at the disconnect.
    std::erase_if(retired_burn_ins_, [](RunThread& r) {
      if (!r.ended->load()) return false;
      if (r.thread.joinable()) r.thread.join();  // returned already: no wait
      return true;
    });
    retired_burn_ins_.push_back(std::move(retired));
  }

  for (const auto& uuid : requested) {
    if (burn_ins_.contains(uuid)) continue;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    auto held = std::make_shared<std::atomic<bool>>(false);
    // The burn-in shares the torture set, through which it notices a torture test's claim, and the
    // held flag, which torture_start waits on.
    gpu::BurnInInputs inputs{uuid, next_label("burn-in", uuid), torture_gpus_, host, cancel, held};
    auto spawned =
        spawn_named("gpu-burn-in", [inputs = std::move(inputs)]() mutable { gpu::run_burn_in(std::move(inputs)); });
    // Burn-ins started earlier in this loop keep running even though the command reports an error.
    if (!spawned) return std::unexpected(ModuleError::other("cannot spawn the burn-in: " + spawned.error()));
    burn_ins_.emplace(uuid, BurnInRun{cancel, held, RunThread{std::move(spawned->first), std::move(spawned->second)}});
  }

  Json reply_list = Json::array();
  // The reply lists the accepted UUIDs in the order and spelling sent, without repeats, including
  // those that were already running.
  for (auto& uuid : requested) reply_list.push_back(std::move(uuid));
  return Json{{"gpuUuids", std::move(reply_list)}};
}

// Cancels every run before joining any, so the threads wind down side by side. Each lock is
// released before the first suspension. Moving the threads out lets the maps be cleared without
// destroying a joinable thread, and leaves the destructor nothing to detach.
asio::awaitable<void> GpuReintegrationModule::on_disconnect() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(tortures_mutex_);
    for (auto& [uuid, run] : tortures_) {
      run.cancel->store(true);
      threads.push_back(std::move(run.run.thread));
    }
    tortures_.clear();
  }
  {
    std::lock_guard lock(burn_ins_mutex_);
    for (auto& [uuid, run] : burn_ins_) {
      run.cancel->store(true);
      threads.push_back(std::move(run.run.thread));
    }
    burn_ins_.clear();
  }
  {
    std::lock_guard lock(retired_mutex_);
    for (auto& r : retired_burn_ins_) threads.push_back(std::move(r.thread));
    retired_burn_ins_.clear();
  }
  if (threads.empty()) co_return;

  // A thread stuck in the driver must not hold the connection's end: the
  // joins run on the blocking pool and the wait for them is bounded. The job
  // touches nothing of the connection's runtime, so it may outlive it.
  auto joined = std::make_shared<std::promise<void>>();
  auto all_joined = joined->get_future();
  // The job owns the threads, so when the wait below gives up, the joins simply go on in the pool.
  asio::post(blocking_pool(), [threads = std::move(threads), joined]() mutable {
    join_all(threads);
    joined->set_value();
  });
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + options_.join_limit;
  // A thread still running past the limit ends at its next look at its
  // cancel flag, and what it still sends goes nowhere.
  while (all_joined.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // The last pause is cut to the time left: with 5 ms to the deadline it waits 5 ms, not 20.
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(kJoinPoll, deadline - now));
    co_await timer.async_wait(use_tuple);
  }
}

}  // namespace tlvn::modules
