/*
 * Reads GPU detail records and applies clock and power settings sent as JSON. A write passes three
 * stages: the payload is parsed into a request on the coroutine, the request becomes a GpuCaps
 * value, and a job on the blocking pool hands that to the backend. The single-GPU command builds
 * its caps inside the job, because they can depend on the card's record; the list command builds
 * them while parsing. Parsing errors end a command before the backend is called.
 */
#include "modules/hwctl/hwctl_module.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "core/engine_runtime.hpp"
#include "core/runtime.hpp"
#include "gpu/gpu_caps.hpp"
#include "gpu/hwctl_privileges.hpp"
#include "link/commands/module_context.hpp"
#include "modules/common/gpu_count_status.hpp"
#include "modules/common/payload_member.hpp"

namespace tlvn::modules {

namespace {

using link::Json;
using link::ModuleError;

constexpr std::uint64_t kMaxGpuIndex = std::numeric_limits<std::uint32_t>::max();

enum class Target { Bench, Max, Unlock };

// An empty optional means the caller gave no usable value, which caps_for treats differently from
// zero: an mhz of 0 still asks for a lock.
struct HostNvidiaRequest {
  std::uint32_t gpu_index = 0;
  std::optional<Target> target;
  std::optional<std::uint32_t> mhz;
  std::optional<std::uint32_t> max_mhz;
  std::optional<double> watts;
};

// One entry of the list command. Its caps hold either a lock or a reset, and no power value.
struct ThrottleRequest {
  std::uint32_t gpu_index = 0;
  gpu::GpuCaps caps;
};

// A non-negative integer written without fraction or exponent. Values that
// do not fit a GPU index are refused rather than cut to their low 32 bits,
// which would name another GPU.
std::expected<std::optional<std::uint32_t>, ModuleError> gpu_index_of(const Json* value) {
  if (!value) return std::nullopt;
  std::uint64_t index = 0;
  if (value->is_number_unsigned()) {
    index = value->get<std::uint64_t>();
  } else if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    // Covers a non-negative value stored in the signed form, as JSON built in code can be; parsed
    // text yields the unsigned form.
    index = static_cast<std::uint64_t>(value->get<std::int64_t>());
  } else {
    // Negative numbers, fractions such as 1.0 and texts all count as no index. The caller decides
    // what that means: parse_host_nvidia refuses the payload, parse_apply_throttles skips the
    // entry.
    return std::nullopt;
  }
  if (index > kMaxGpuIndex) return std::unexpected(ModuleError::bad_payload("gpuIndex must be at most 4294967295"));
  return static_cast<std::uint32_t>(index);
}

// A clock value: any JSON number, rounded. A value outside 0 .. 4294967295
// MHz is refused (a negative one would otherwise lock the clock at 0 MHz).
std::expected<std::optional<std::uint32_t>, ModuleError> mhz_of(const Json* value, const char* key) {
  // A value that is not a number counts as absent and raises no error, so "1500" in quotes sets no
  // clock.
  if (!value || !value->is_number()) return std::nullopt;
  const double v = value->get<double>();
  if (!gpu::mhz_in_range(v)) {
    return std::unexpected(ModuleError::bad_payload(std::string(key) + " must be between 0 and 4294967295"));
  }
  return gpu::mhz_from_number(v);
}

// Stops at the first error, in the order index, target, mhz, maxMhz. Whether the fields together
// ask for anything is not decided here but in caps_for.
std::expected<HostNvidiaRequest, ModuleError> parse_host_nvidia(const Json& payload) {
  HostNvidiaRequest request;
  auto index = gpu_index_of(payload_member(payload, "gpuIndex"));
  if (!index) return std::unexpected(index.error());
  if (!*index) return std::unexpected(ModuleError::bad_payload("gpuIndex is required"));
  request.gpu_index = **index;
  // A target that is not a text is treated as not given, while an unknown text is refused.
  if (const Json* target = payload_member(payload, "target"); target && target->is_string()) {
    const auto& text = target->get_ref<const std::string&>();
    if (text == "bench") {
      request.target = Target::Bench;
    } else if (text == "max") {
      request.target = Target::Max;
    } else if (text == "unlock") {
      request.target = Target::Unlock;
    } else {
      return std::unexpected(ModuleError::bad_payload("unknown target: " + text));
    }
  }
  auto mhz = mhz_of(payload_member(payload, "mhz"), "mhz");
  if (!mhz) return std::unexpected(mhz.error());
  request.mhz = *mhz;
  auto max_mhz = mhz_of(payload_member(payload, "maxMhz"), "maxMhz");
  if (!max_mhz) return std::unexpected(max_mhz.error());
  request.max_mhz = *max_mhz;
  // No range check here: caps_for passes the number through clamp_power_watts together with the
  // card's record.
  if (const Json* watts = payload_member(payload, "watts"); watts && watts->is_number())
    request.watts = watts->get<double>();
  return request;
}

// A bad index or clock in one entry rejects the whole list, so no GPU is changed by a list that
// fails to parse. An empty array is accepted and gives an empty result.
std::expected<std::vector<ThrottleRequest>, ModuleError> parse_apply_throttles(const Json& payload) {
  const Json* caps = payload_member(payload, "caps");
  if (!caps || !caps->is_array()) return std::unexpected(ModuleError::bad_payload("caps must be an array"));
  std::vector<ThrottleRequest> requests;
  for (const auto& element : *caps) {
    auto index = gpu_index_of(payload_member(element, "gpuIndex"));
    if (!index) return std::unexpected(index.error());
    if (!*index) continue;
    auto max_mhz = mhz_of(payload_member(element, "maxMhz"), "maxMhz");
    if (!max_mhz) return std::unexpected(max_mhz.error());
    ThrottleRequest request{.gpu_index = **index};
    // The lower bound is 0, so this is a ceiling and not a fixed clock. An entry with gpuIndex 1
    // and maxMhz 1500 gives the lock {0, 1500}; the same entry without maxMhz asks for a reset.
    if (*max_mhz) {
      request.caps.lock = std::pair{0u, **max_mhz};
    } else {
      request.caps.reset = true;
    }
    requests.push_back(request);
  }
  return requests;
}

// The settings one cmd:host_nvidia call asks for, given the GPU's record.
std::expected<gpu::GpuCaps, ModuleError> caps_for(const HostNvidiaRequest& request, const gpu::GpuDetails* record) {
  gpu::GpuCaps caps;
  // Unlock and max return early, so mhz, maxMhz and watts in the same payload have no effect with
  // them.
  if (request.target == Target::Unlock) {
    caps.reset = true;
    return caps;
  }
  if (request.target == Target::Max) {
    caps.reset = true;
    // Raises the power limit to the card's own maximum, using the clock helper merely to convert
    // the number. Without a record, or with a maximum that is zero, negative or NaN, only the
    // reset remains.
    if (record && record->power_max_limit > 0) caps.power = gpu::mhz_from_number(record->power_max_limit);
    return caps;
  }
  if (request.target == Target::Bench) {
    // An explicit mhz wins over the clock looked up by model name. Both bounds get the same value,
    // which pins the clock; maxMhz is not used for this target.
    std::optional<std::uint32_t> clock = request.mhz;
    if (!clock && record) clock = gpu::bench_clock_mhz(record->name);
    if (clock) caps.lock = std::pair{*clock, *clock};
  } else if (request.mhz || request.max_mhz) {
    // At least one of the two is set here, so reading max_mhz is valid when mhz is empty. An mhz
    // of 1200 gives {1200, 1200}, a maxMhz of 1800 alone gives {0, 1800}, and with both present
    // mhz wins.
    caps.lock = std::pair{request.mhz.value_or(0), request.mhz ? *request.mhz : *request.max_mhz};
  }
  if (request.watts) caps.power = gpu::clamp_power_watts(record, *request.watts);
  // A bench request for an unknown model still succeeds if watts was given: it then sets the power
  // and leaves the clock alone.
  if (!caps.lock && !caps.power) {
    return std::unexpected(ModuleError::bad_payload("could not build nvidia args (unknown GPU model; pass mhz)"));
  }
  return caps;
}

// JSON has no way to write NaN or infinity, so such a reading becomes null.
Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

template <class T>
Json optional_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

Json details_to_json(const gpu::GpuDetails& d) {
  return {{"index", d.index},
          {"name", d.name},
          {"pci_bus_id", d.pci_bus_id},
          {"serial", d.serial},
          {"vram_total", d.vram_total},
          {"vram_used", d.vram_used},
          {"vram_free", d.vram_free},
          {"vram_physical_gb", finite_or_null(d.vram_physical_gb)},
          {"utilization", d.utilization},
          {"temperature", d.temperature},
          {"power_draw", finite_or_null(d.power_draw)},
          {"power_limit", finite_or_null(d.power_limit)},
          {"power_max_limit", finite_or_null(d.power_max_limit)},
          {"clock_graphics_mhz", d.clock_graphics_mhz},
          {"clock_graphics_max_mhz", d.clock_graphics_max_mhz},
          {"clock_memory_mhz", d.clock_memory_mhz},
          {"clock_memory_max_mhz", d.clock_memory_max_mhz},
          {"compute_capability", d.compute_capability},
          {"pcie_gen", d.pcie_gen},
          {"pcie_gen_max", d.pcie_gen_max},
          {"pcie_width", d.pcie_width},
          {"pcie_width_max", d.pcie_width_max},
          {"fan_speed", optional_json(d.fan_speed)},
          {"power_min_limit", finite_or_null(d.power_min_limit)},
          {"interconnect_peers", d.interconnect_peers}};
}

// Both write commands call this before parsing, so in the process runtime even a malformed payload
// gets this answer. Reading details does not call it.
std::expected<void, ModuleError> refuse_in_process_runtime() {
  if (is_process_runtime()) {
    return std::unexpected(ModuleError::capability_unavailable("hwctl writes unavailable in process runtime"));
  }
  return {};
}

boost::asio::awaitable<link::ModuleResult> read_gpu_details(std::shared_ptr<gpu::GpuBackend> backend) {
  // The captured shared pointer keeps the backend alive for as long as the pool thread uses it.
  auto job = [backend] { return backend->details(); };
  auto details = co_await spawn_blocking(std::move(job));
  if (!details) co_return std::unexpected(ModuleError::other(details.error()));
  Json out = Json::array();
  for (const auto& d : *details) out.push_back(details_to_json(d));
  co_return out;
}

// Replies with the settings that were passed to the backend, so the caller sees a clock taken from
// the model name or a clamped power value and not just its own input.
boost::asio::awaitable<link::ModuleResult> set_host_nvidia(Json payload, std::shared_ptr<gpu::GpuBackend> backend) {
  if (auto refused = refuse_in_process_runtime(); !refused) co_return std::unexpected(refused.error());
  auto request = parse_host_nvidia(payload);
  if (!request) co_return std::unexpected(request.error());
  auto job = [backend, request = *request]() -> link::ModuleResult {
    auto details = backend->details();
    // Failing to read the details is not fatal, and neither is an index without a record: the
    // pointer stays null, and a request with an explicit mhz can still go ahead. The pointer
    // refers into details, which must therefore outlive its use in caps_for.
    const gpu::GpuDetails* record = nullptr;
    if (details) {
      for (const auto& d : *details) {
        if (d.index == request.gpu_index) {
          record = &d;
          break;
        }
      }
    }
    auto caps = caps_for(request, record);
    if (!caps) return std::unexpected(caps.error());
    if (auto applied = gpu::apply_gpu_caps(*backend, request.gpu_index, *caps); !applied) {
      return std::unexpected(ModuleError::other(applied.error()));
    }
    // Null in the reply means the setting was not requested. A lock of {0, 1800} is reported as
    // lockMinMhz 0 and lockMaxMhz 1800.
    Json lock_min = caps->lock ? Json(caps->lock->first) : Json(nullptr);
    Json lock_max = caps->lock ? Json(caps->lock->second) : Json(nullptr);
    return Json{{"ok", true},
                {"gpuIndex", request.gpu_index},
                {"applied",
                 {{"reset", caps->reset},
                  {"lockMinMhz", std::move(lock_min)},
                  {"lockMaxMhz", std::move(lock_max)},
                  {"powerW", optional_json(caps->power)}}}};
  };
  co_return co_await spawn_blocking(std::move(job));
}

boost::asio::awaitable<link::ModuleResult> apply_throttle_requests(Json payload,
                                                                   std::shared_ptr<gpu::GpuBackend> backend) {
  if (auto refused = refuse_in_process_runtime(); !refused) co_return std::unexpected(refused.error());
  auto requests = parse_apply_throttles(payload);
  if (!requests) co_return std::unexpected(requests.error());
  auto job = [backend, requests = std::move(*requests)]() -> link::ModuleResult {
    std::uint64_t applied = 0;
    Json failed = Json::array();
    // One GPU's failure does not stop the rest, and the command itself still succeeds. With three
    // entries of which the second fails, applied is 2 and failed holds one item. Entries naming
    // the same GPU twice are both applied, in list order.
    for (const auto& r : requests) {
      if (auto done = gpu::apply_gpu_caps(*backend, r.gpu_index, r.caps); done) {
        ++applied;
      } else {
        failed.push_back({{"gpuIndex", r.gpu_index}, {"error", done.error()}});
      }
    }
    return Json{{"applied", applied}, {"failed", std::move(failed)}};
  };
  co_return co_await spawn_blocking(std::move(job));
}

// The router refuses every hwctl command while the status (which needs a
// backend) is unavailable; this guards direct callers.
ModuleError nvml_unavailable() { return ModuleError::capability_unavailable("hwctl: NVML is unavailable"); }

}  // namespace

boost::asio::awaitable<link::ModuleResult> HwctlModule::gpu_details(link::CommandPayload,
                                                                    std::shared_ptr<const link::ModuleContext> ctx) {
  if (!ctx->gpu) co_return std::unexpected(nvml_unavailable());
  co_return co_await read_gpu_details(ctx->gpu);
}

boost::asio::awaitable<link::ModuleResult> HwctlModule::host_nvidia(link::CommandPayload payload,
                                                                    std::shared_ptr<const link::ModuleContext> ctx) {
  if (!ctx->gpu) co_return std::unexpected(nvml_unavailable());
  co_return co_await set_host_nvidia(std::move(payload.value), ctx->gpu);
}

boost::asio::awaitable<link::ModuleResult> HwctlModule::apply_throttles(
    link::CommandPayload payload, std::shared_ptr<const link::ModuleContext> ctx) {
  if (!ctx->gpu) co_return std::unexpected(nvml_unavailable());
  co_return co_await apply_throttle_requests(std::move(payload.value), ctx->gpu);
}

link::ModuleStatus HwctlModule::status(const link::ModuleContext& ctx) const {
  auto count = gpu_device_count(ctx);
  if (!count) return {kName, false, count.error()};
  if (*count == 0) return {kName, false, "no GPU present"};
  const std::string gpus = std::to_string(*count) + " GPU(s), NVML writes ";
  // Missing write privileges leave the module available, since details can still be read; the
  // blocker appears only in the text.
  if (auto blocker = gpu::check_hwctl_privileges(*ctx.gpu))
    return {kName, true, gpus + "unavailable \u2014 " + *blocker};
  return {kName, true, gpus + "enabled"};
}

}  // namespace tlvn::modules
