/*
 * Drives GPU lighting by three routes chosen from the payload: one GPU, a batch of GPUs, or an
 * outside program named in the manifest. The first two check the payload, look up each card's
 * identity where the job needs one, and only then start a job on the blocking pool. A separate
 * refresh command reruns discovery and stores its result under a mutex in state that outlives the
 * command. Jobs own or share what they use, so they do not depend on the payload or the
 * coroutine's locals.
 */
#include "modules/led/led_module.hpp"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <set>

#include "core/child_process.hpp"
#include "core/engine_runtime.hpp"
#include "core/manifest.hpp"
#include "core/proc_status.hpp"
#include "core/runtime.hpp"
#include "gpu/gpu_backend.hpp"
#include "core/manifest_reading.hpp"
#include "link/commands/module_context.hpp"
#include "modules/common/payload_member.hpp"
#include "rgb/led_capability.hpp"
#include "rgb/led_jobs.hpp"
#include "util/text.hpp"

namespace tlvn::modules {

namespace {

using link::Json;
using link::ModuleError;
using link::ModuleResult;

// The refusal text in led_batch spells this number out, so the two have to change together.
constexpr std::size_t kMaxLedBatch = 32;
constexpr std::size_t kMaxLedArgument = 64;
// The manifest's LED program is outside this system: what it prints and how
// long it runs are bounded so a broken one cannot hold the command or the
// node's memory.
constexpr std::size_t kLedProgramOutputTail = 64 * 1024;
constexpr std::chrono::seconds kLedProgramTimeLimit{60};

// A non-negative JSON integer that fits 32 bits.
std::optional<std::uint32_t> led_gpu_index_of(const Json* v) {
  // Anything unusable gives an empty result, and callers turn that into a payload error.
  // 4294967295 passes, while 4294967296, -1 and 1.0 do not.
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto n = v->get<std::uint64_t>();
    if (n <= 0xFFFFFFFFull) return static_cast<std::uint32_t>(n);
  } else if (v->is_number_integer()) {
    const auto n = v->get<std::int64_t>();
    if (n >= 0 && n <= 0xFFFFFFFFll) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

std::expected<rgb::LedEffectRequest, ModuleError> led_effect_of(const Json& object) {
  auto parsed = rgb::parse_led_effect(object);
  if (!parsed) return std::unexpected(ModuleError::bad_payload(std::move(parsed.error())));
  return std::move(*parsed);
}

// "unknown GPU index N" is the controller's mistake; the other failures are the node's.
std::expected<rgb::LedGpuIdentity, ModuleError> resolve_led_target(
    std::uint32_t index, const std::vector<gpu::GpuInventoryEntry>& inventory) {
  auto id = rgb::resolve_led_gpu_identity(index, inventory);
  if (id) return std::move(*id);
  // The choice hangs on the wording of the resolver's message: if that prefix changes, a wrong
  // index would be reported as a failure of the node.
  if (id.error().starts_with("unknown GPU index ")) return std::unexpected(ModuleError::bad_payload(id.error()));
  return std::unexpected(ModuleError::other(id.error()));
}

std::expected<std::vector<gpu::GpuInventoryEntry>, ModuleError> led_inventory(const link::ModuleContext& ctx) {
  if (!ctx.gpu) return std::unexpected(ModuleError::other("NVML is unavailable"));
  auto inventory = ctx.gpu->inventory();
  if (!inventory) return std::unexpected(ModuleError::other(inventory.error()));
  return std::move(*inventory);
}

// An allow list, compared by character ranges so that the locale has no influence.
// "--color=#ff0000" passes; "a b" fails on the space and "/tmp" on the slash. A length of 64 is
// still accepted, and an empty argument is not.
bool allowed_led_argument(std::string_view arg) {
  if (arg.empty() || arg.size() > kMaxLedArgument) return false;
  return std::ranges::all_of(arg, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '#' || c == ',' ||
           c == '-' || c == '.' || c == '=' || c == '_';
  });
}

// A name made only of blanks counts as not configured. The command and the status both ask here,
// so they agree on when the fallback exists.
bool led_binary_configured(const std::optional<std::string>& led_binary) {
  return led_binary && !util::trim(*led_binary).empty();
}

// The blocking jobs, as named function objects (see spawn_blocking).
struct LedApplyJob {
  // The jobs share ownership of the state, which keeps it alive on the pool thread even if the
  // context's own copy goes away.
  std::shared_ptr<const rgb::LedState> state;
  rgb::LedTarget target;
  rgb::LedEffectRequest effect;
  std::filesystem::path manifest;
  ModuleResult operator()() const { return rgb::led_apply_task(*state, target, effect, manifest); }
};
// Returns plain JSON where its neighbours return a ModuleResult, so only an exception can turn the
// batch as a whole into an error.
struct LedBatchJob {
  std::shared_ptr<const rgb::LedState> state;
  std::vector<rgb::LedTarget> targets;
  rgb::LedEffectRequest effect;
  std::filesystem::path manifest;
  Json operator()() const { return rgb::run_led_effect_batch(*state, targets, effect, manifest); }
};
struct LedLocateJob {
  std::shared_ptr<const rgb::LedState> state;
  std::uint32_t gpu = 0;
  rgb::LedGpuIdentity identity;
  // Empty when the payload carried no restoreEffect.
  std::optional<rgb::LedEffectRequest> restore;
  std::filesystem::path manifest;
  ModuleResult operator()() const { return rgb::led_locate_task(*state, gpu, identity, restore, manifest); }
};
struct LedClearJob {
  std::shared_ptr<const rgb::LedState> state;
  std::uint32_t gpu = 0;
  ModuleResult operator()() const { return rgb::led_clear_task(*state, gpu); }
};
// Gives back the raw discovery result, which led_refresh has to store before it can build a reply;
// that is why it does not go through run_led_job.
struct LedRefreshJob {
  std::shared_ptr<const rgb::LedState> state;
  rgb::LedDiscoveryResult operator()() const { return rgb::run_led_discovery(*state); }
};
// The error side means the program could not be run at all. A program that ran and exited with a
// failure code is still an outcome.
struct LedFallbackJob {
  ChildRequest request;
  std::expected<ChildOutcome, std::string> operator()() const { return run_child_captured(request); }
};

// Runs a job on the blocking pool; a job that fails by an exception becomes
// `what` followed by its text.
template <class Job>
boost::asio::awaitable<ModuleResult> run_led_job(Job job, std::string_view what) {
  try {
    auto op = spawn_blocking(std::move(job));
    co_return co_await std::move(op);
  } catch (const std::exception& e) {
    // The prefix is a view held across the suspension, so callers must pass text that outlives the
    // job, as string literals do.
    co_return std::unexpected(ModuleError::other(fmt::format("{}{}", what, e.what())));
  }
}

// Finishes every payload check before it touches the inventory or the lights, so a malformed
// request changes nothing.
boost::asio::awaitable<ModuleResult> led_single_gpu(std::shared_ptr<const rgb::LedState> state, Json payload,
                                                    std::shared_ptr<const link::ModuleContext> ctx) {
  const auto gpu = led_gpu_index_of(payload_member(payload, "gpuIndex"));
  if (!gpu) co_return std::unexpected(ModuleError::bad_payload("missing or invalid gpuIndex"));
  const Json* intent_value = payload_member(payload, "intent");
  const std::string intent = intent_value && intent_value->is_string() ? intent_value->get<std::string>() : "";
  // An intent that is missing or not a text became an empty string above and is refused here. The
  // message tells the cases apart: "None" for those, "Some(...)" with the quoted text for an
  // unknown word.
  if (intent != "locate" && intent != "clear" && intent != "effect") {
    const std::string got = intent_value && intent_value->is_string()
                                ? "Some(" + util::debug_quoted(intent_value->get<std::string>()) + ")"
                                : std::string("None");
    co_return std::unexpected(
        ModuleError::bad_payload("intent must be \"locate\", \"clear\" or \"effect\", got " + got));
  }
  // Checked before the intents part ways, so a color field is refused for clear and effect as
  // well.
  if (payload_member(payload, "color") != nullptr) {
    co_return std::unexpected(ModuleError::bad_payload("locate color is fixed to static 80%-white"));
  }
  std::optional<rgb::LedEffectRequest> effect;
  if (intent == "effect") {
    // The effect's fields sit at the top level of the payload, whereas restoreEffect is an object
    // of its own; both go through the same parser.
    auto parsed = led_effect_of(payload);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    effect = std::move(*parsed);
  }
  std::optional<rgb::LedEffectRequest> restore;
  if (const Json* r = payload_member(payload, "restoreEffect")) {
    // Refused rather than ignored, so a caller does not expect a restore that would not happen.
    if (intent != "locate")
      co_return std::unexpected(ModuleError::bad_payload("restoreEffect is only valid for locate"));
    auto parsed = led_effect_of(*r);
    if (!parsed) co_return std::unexpected(std::move(parsed.error()));
    restore = std::move(*parsed);
  }
  // Clearing needs only the index, so it branches off before the inventory lookup and works
  // without a GPU backend.
  if (intent == "clear") {
    LedClearJob job{std::move(state), *gpu};
    {
      auto op = run_led_job(std::move(job), "clear task failed: ");
      co_return co_await std::move(op);
    }
  }
  auto inventory = led_inventory(*ctx);
  if (!inventory) co_return std::unexpected(std::move(inventory.error()));
  auto identity = resolve_led_target(*gpu, *inventory);
  if (!identity) co_return std::unexpected(std::move(identity.error()));
  if (intent == "effect") {
    LedApplyJob job{std::move(state), {*gpu, std::move(*identity)}, std::move(*effect), ctx->manifest_path};
    {
      auto op = run_led_job(std::move(job), "effect task failed: ");
      co_return co_await std::move(op);
    }
  }
  // Only locate is left at this point, because clear and effect have returned above.
  LedLocateJob job{std::move(state), *gpu, std::move(*identity), std::move(restore), ctx->manifest_path};
  {
    auto op = run_led_job(std::move(job), "locate task failed: ");
    co_return co_await std::move(op);
  }
}

// All or nothing up to the start of the job: one bad index, duplicate or unresolved card refuses
// the batch before any light changes.
boost::asio::awaitable<ModuleResult> led_batch(std::shared_ptr<const rgb::LedState> state, Json payload,
                                               std::shared_ptr<const link::ModuleContext> ctx) {
  const Json* indices = payload_member(payload, "gpuIndices");
  if (indices == nullptr || !indices->is_array()) {
    co_return std::unexpected(ModuleError::bad_payload("missing or invalid gpuIndices"));
  }
  if (indices->empty() || indices->size() > kMaxLedBatch) {
    co_return std::unexpected(ModuleError::bad_payload("gpuIndices must contain between 1 and 32 GPUs"));
  }
  std::vector<std::uint32_t> gpus;
  // The set only detects repeats, while the vector keeps the caller's order. The list [2, 0, 2] is
  // refused at its third element.
  std::set<std::uint32_t> seen;
  for (const auto& v : *indices) {
    const auto gpu = led_gpu_index_of(&v);
    if (!gpu) co_return std::unexpected(ModuleError::bad_payload("invalid GPU index in gpuIndices"));
    if (!seen.insert(*gpu).second) {
      co_return std::unexpected(ModuleError::bad_payload("gpuIndices must not contain duplicates"));
    }
    gpus.push_back(*gpu);
  }
  auto effect = led_effect_of(payload);
  if (!effect) co_return std::unexpected(std::move(effect.error()));
  auto inventory = led_inventory(*ctx);
  if (!inventory) co_return std::unexpected(std::move(inventory.error()));
  std::vector<rgb::LedTarget> targets;
  // All cards are resolved against the same inventory reading, so the targets cannot mix two views
  // of the machine.
  for (const auto gpu : gpus) {
    auto identity = resolve_led_target(gpu, *inventory);
    if (!identity) co_return std::unexpected(std::move(identity.error()));
    targets.push_back({gpu, std::move(*identity)});
  }
  LedBatchJob job{std::move(state), std::move(targets), std::move(*effect), ctx->manifest_path};
  {
    auto op = run_led_job(std::move(job), "effect batch task failed: ");
    co_return co_await std::move(op);
  }
}

// Runs the manifest's program with the caller's arguments and reports its exit code and output.
// The program itself comes from the manifest and never from the payload.
boost::asio::awaitable<ModuleResult> run_led_fallback(Json payload, std::shared_ptr<const link::ModuleContext> ctx) {
  auto manifest = read_manifest_or_message(ctx->manifest_path);
  if (!manifest) co_return std::unexpected(ModuleError::other(std::move(manifest.error())));
  std::vector<std::string> args;
  if (const Json* a = payload_member(payload, "args"); a && a->is_array()) {
    for (const auto& v : *a) {
      // Elements that are not texts are dropped: ["on", 5, "red"] becomes "on" and "red". If args
      // is not an array, the program is started without arguments.
      if (v.is_string()) args.push_back(v.get<std::string>());
    }
  }
  if (!led_binary_configured(manifest->led_binary)) {
    co_return std::unexpected(ModuleError::capability_unavailable("no ledBinary configured in the manifest"));
  }
  if (!std::ranges::all_of(args, allowed_led_argument)) {
    co_return std::unexpected(ModuleError::bad_payload("led argument contains characters that are not allowed"));
  }
  // A handover replacement holds its one-time token in TLVN_HANDOVER_*: an
  // outside program has no business with it.
  const auto deadline = ctx->clock->steady_now() + kLedProgramTimeLimit;
  // The deadline is fixed before the job is queued, so time spent waiting for a pool thread counts
  // towards the limit. The callback compares it with the steady clock, which changes of the wall
  // clock do not move.
  LedFallbackJob job{{*manifest->led_binary, std::move(args), environment_without_prefix("TLVN_HANDOVER_"),
                      kLedProgramOutputTail,
                      [clock = ctx->clock, deadline] { return clock->steady_now() >= deadline; }}};
  std::expected<ChildOutcome, std::string> ran;
  try {
    auto op = spawn_blocking(std::move(job));
    ran = co_await std::move(op);
  } catch (const std::exception& e) {
    // An exception is folded into the error side, so both kinds of failure leave through the same
    // message below.
    ran = std::unexpected(std::string(e.what()));
  }
  if (!ran) co_return std::unexpected(ModuleError::other("failed to exec led binary: " + ran.error()));
  // Has to come before the reply is built; otherwise a program stopped by the deadline would look
  // like one that ended by itself.
  if (ran->expired) {
    co_return std::unexpected(ModuleError::other(fmt::format(
        "led binary did not finish within {} seconds; its process group was killed", kLedProgramTimeLimit.count())));
  }
  Json reply = Json::object();
  // An empty exit code never equals 0, so a run without one gives ok false and code null. Exit
  // code 0 gives ok true, and 3 gives ok false with code 3.
  reply["ok"] = ran->exit_code == 0;
  reply["code"] = ran->exit_code ? Json(*ran->exit_code) : Json(nullptr);
  // The output can be any bytes, and cutting it to a tail can split a character. The JSON library
  // throws by default when it has to write invalid UTF-8, hence the conversion.
  reply["stdout"] = util::lossy_utf8(ran->out);
  reply["stderr"] = util::lossy_utf8(ran->err);
  co_return reply;
}

boost::asio::awaitable<ModuleResult> led_refresh(std::shared_ptr<const rgb::LedState> state,
                                                 std::shared_ptr<const link::ModuleContext> ctx) {
  // Stays default-constructed if the job throws, and is then stored like any other result,
  // replacing what an earlier discovery found.
  rgb::LedDiscoveryResult result;
  try {
    LedRefreshJob job{state};
    auto op = spawn_blocking(std::move(job));
    result = co_await std::move(op);
  } catch (const std::exception&) {
    // A failed run counts as a discovery that found no card.
  }
  {
    // The lock covers just the assignment and is released before the lists are built. It must not
    // be held across a co_await, since the coroutine may resume on another thread.
    std::lock_guard lock(state->discovery->mutex);
    state->discovery->result = result;
  }
  Json reply = Json::object();
  reply["ok"] = true;
  // Uses the local result and not the stored one, so a refresh running at the same time cannot
  // swap it and no lock is needed to read it.
  Json lists = rgb::led_capability_lists(*state, ctx->gpu.get(), result);
  for (auto& [key, value] : lists.items()) reply[key] = std::move(value);
  co_return reply;
}

}  // namespace

// Leaves state_ empty, which makes state_of build the state from each call's context.
LedModule::LedModule() : platform_(rgb::RgbPlatform::system()) {}

// The first initializer reads the parameter that the second one moves from. Members are
// initialized in declaration order, so platform_ must be declared before state_.
LedModule::LedModule(rgb::LedState state)
    : platform_(state.platform), state_(std::make_shared<const rgb::LedState>(std::move(state))) {}

std::shared_ptr<const rgb::LedState> LedModule::state_of(const link::ModuleContext& ctx) const {
  // A state given at construction wins over the context. Otherwise each call wraps the context's
  // handles in a new LedState, so whatever must last between commands has to live behind those
  // handles.
  if (state_) return state_;
  return std::make_shared<const rgb::LedState>(rgb::LedState::sharing(platform_, ctx.state->part<rgb::LedHandles>()));
}

boost::asio::awaitable<ModuleResult> LedModule::host_led_refresh(link::CommandPayload,
                                                                 std::shared_ptr<const link::ModuleContext> ctx) {
  // Must run before the context is moved into the next call, because the moved-from pointer is
  // null.
  auto state = state_of(*ctx);
  auto op = led_refresh(std::move(state), std::move(ctx));
  co_return co_await std::move(op);
}

boost::asio::awaitable<ModuleResult> LedModule::host_led(link::CommandPayload command,
                                                         std::shared_ptr<const link::ModuleContext> ctx) {
  enum class Path { Batch, Single, Fallback };
  Json payload = std::move(command.value);
  Path path = Path::Single;
  // Points into payload and is dangling once the payload has been moved on, so the route is first
  // settled as an enum value and the switch uses only that.
  const Json* intent = payload_member(payload, "intent");
  if (intent != nullptr) {
    // The presence of intent decides first, so args is ignored beside it. An intent that is not a
    // text goes to the single route, which refuses it, as does a payload with neither field.
    path = intent->is_string() && intent->get<std::string>() == "effect_batch" ? Path::Batch : Path::Single;
  } else if (payload_member(payload, "args") != nullptr) {
    path = Path::Fallback;
  }
  auto state = state_of(*ctx);
  switch (path) {
    case Path::Batch: {
      auto op = led_batch(std::move(state), std::move(payload), std::move(ctx));
      co_return co_await std::move(op);
    }
    case Path::Fallback: {
      auto op = run_led_fallback(std::move(payload), std::move(ctx));
      co_return co_await std::move(op);
    }
    case Path::Single:
      break;
  }
  auto op = led_single_gpu(std::move(state), std::move(payload), std::move(ctx));
  co_return co_await std::move(op);
}

link::ModuleStatus LedModule::status(const link::ModuleContext& ctx) const {
  if (is_process_runtime()) return {kName, false, "i2c controls unavailable in process runtime"};
  if (core::read_proc_status_uid()) {
    return {kName, true, "native i2c RGB locate (ENE/MSI/Gigabyte/EVGA/PNY/Galax/Colorful)"};
  }
  // Reached only when the native check above did not answer, so the manifest is not read for every
  // status. A manifest that cannot be read counts the same as one without a ledBinary.
  if (auto manifest = read_manifest_or_message(ctx.manifest_path);
      manifest && led_binary_configured(manifest->led_binary)) {
    return {kName, true, "manifest ledBinary fallback (native i2c locate unavailable)"};
  }
  return {kName, false, "unavailable: no native i2c RGB locate and no ledBinary configured"};
}

std::optional<Json> LedModule::status_extra(const link::ModuleContext& ctx) const {
  // Posting only queues the work and never runs it inside the call, so a job started this way does
  // not hold up the status reply.
  const auto start = [](std::function<void()> job) { boost::asio::post(blocking_pool(), std::move(job)); };
  return rgb::led_status_extra(*state_of(ctx), ctx.gpu.get(), start);
}

}  // namespace tlvn::modules
