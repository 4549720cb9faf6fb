/*
 * Answers the two PCIe commands by running GPU reads off the coroutine's thread and turning the
 * results into JSON. The bandwidth path fetches the GPU details first, uses them to resolve the
 * requested indices and to note which GPUs are busy, and only then measures. Failures along that
 * path come back as a normal reply with an error text and no results, not as a failed command.
 */
#include "modules/pcie/pcie_module.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <set>

#include "core/runtime.hpp"
#include "gpu/cuda_bandwidth.hpp"
#include "link/commands/module_context.hpp"

namespace tlvn::modules {

namespace {

using link::Json;

// A GPU counts as under load while something else holds more than this much
// of its memory: its bandwidth figures are then not comparable.
constexpr std::uint64_t kUnderLoadVramMib = 1024;

// JSON has no form for NaN or infinity, so such a rate is sent as null.
Json pcie_finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Keeps the image and results keys of a normal reply, so a reader finds an empty list beside the
// error.
Json no_measurement(std::string error) {
  return {{"image", ""}, {"results", Json::array()}, {"error", std::move(error)}};
}

// Integers of `gpuIds` within the signed 64-bit range, in order; every GPU of
// the details list when none are given.
std::vector<std::int64_t> requested_gpus(const Json& payload, const std::vector<gpu::GpuDetails>& details) {
  std::vector<std::int64_t> ids;
  if (payload.is_object()) {
    const auto it = payload.find("gpuIds");
    if (it != payload.end() && it->is_array()) {
      for (const auto& v : *it) {
        if (v.is_number_unsigned()) {
          // A larger unsigned value would turn negative in the cast, so it is dropped.
          if (v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            ids.push_back(static_cast<std::int64_t>(v.get<std::uint64_t>()));
          }
        } else if (v.is_number_integer()) {
          ids.push_back(v.get<std::int64_t>());
        }
      }
    }
  }
  // Also reached when gpuIds is present but holds nothing usable, such as [] or ["0"]. Negative
  // numbers do count as given; they are dropped later, when no record matches them.
  if (ids.empty()) {
    for (const auto& d : details) ids.push_back(d.index);
  }
  return ids;
}

// Compares in 64 bits, so a request for 4294967296 cannot wrap round and match GPU 0. The pointer
// refers into details and is valid only while that vector is unchanged.
const gpu::GpuDetails* record_of(const std::vector<gpu::GpuDetails>& details, std::int64_t index) {
  for (const auto& d : details) {
    if (static_cast<std::int64_t>(d.index) == index) return &d;
  }
  return nullptr;
}

Json result_to_json(const gpu::CudaBandwidthResult& r, bool under_load) {
  Json j{{"gpu", r.gpu}};
  // A missing rate key means the direction has no figure; a null one means the figure was not
  // finite.
  if (r.h2d_gbps) j["h2d_gbps"] = pcie_finite_or_null(*r.h2d_gbps);
  if (r.d2h_gbps) j["d2h_gbps"] = pcie_finite_or_null(*r.d2h_gbps);
  if (r.link_under_load) {
    j["link_gen_under_load"] = r.link_under_load->first;
    j["link_width_under_load"] = r.link_under_load->second;
  }
  if (under_load) j["under_load"] = true;
  if (r.error) j["error"] = *r.error;
  return j;
}

boost::asio::awaitable<link::ModuleResult> read_pcie_aer(std::shared_ptr<gpu::GpuBackend> backend,
                                                         std::filesystem::path root) {
  auto job = [backend = std::move(backend), root = std::move(root)]() -> Json {
    if (!backend) return {{"available", true}, {"gpus", Json::array()}};
    return gpu::pcie_aer_report(*backend, root);
  };
  co_return co_await spawn_blocking(std::move(job));
}

boost::asio::awaitable<link::ModuleResult> measure_pcie_bandwidth(Json payload,
                                                                  std::shared_ptr<gpu::GpuBackend> backend) {
  if (!backend) co_return no_measurement("GPU telemetry unavailable, cannot measure bandwidth: NVML is unavailable");
  // The backend is copied into the job because the measurement further down needs it again.
  auto details_job = [backend] { return backend->details(); };
  auto details = co_await spawn_blocking(std::move(details_job));
  if (!details) co_return no_measurement("GPU telemetry unavailable, cannot measure bandwidth: " + details.error());

  const auto requested = requested_gpus(payload, *details);
  std::set<std::int64_t> under_load;
  std::vector<gpu::BandwidthRequest> list;
  for (const auto index : requested) {
    // Indices without a record are skipped silently: [0, 7, -1] on a host with GPUs 0 and 1
    // measures GPU 0 alone.
    if (const auto* record = record_of(*details, index)) {
      // Memory use comes from the details read before the measurement, so the test's own buffers
      // do not count. The limit itself is still idle: 1024 MiB passes, 1025 is marked.
      if (record->vram_used > kUnderLoadVramMib) under_load.insert(index);
      list.push_back({record->index, record->pci_bus_id});
    }
  }

  auto measured = co_await gpu::measure_pcie_bandwidth_task(std::move(list), backend);
  if (!measured) co_return no_measurement(std::move(measured.error()));

  Json results = Json::array();
  bool any_rate = false;
  const std::string* first_error = nullptr;
  for (const auto& r : *measured) {
    results.push_back(result_to_json(r, under_load.contains(r.gpu)));
    // A direction counts as soon as it has a value, even one that is later written as null.
    any_rate = any_rate || r.h2d_gbps || r.d2h_gbps;
    // Points into measured, which must therefore stay untouched until the reply is built.
    if (!first_error && r.error) first_error = &*r.error;
  }
  Json reply{{"image", "in-process (libcuda)"}, {"results", std::move(results)}, {"isolated", under_load.empty()}};
  // The reply carries an overall error only if no GPU gave a rate. When one GPU succeeds and
  // another fails, the failure stays in that GPU's own result.
  if (!any_rate) reply["error"] = first_error ? *first_error : "no GPU produced a bandwidth measurement";
  co_return reply;
}

}  // namespace

boost::asio::awaitable<link::ModuleResult> PcieModule::pcie_aer(link::CommandPayload,
                                                                std::shared_ptr<const link::ModuleContext> ctx) {
  co_return co_await read_pcie_aer(ctx->gpu, sysfs_root_);
}

boost::asio::awaitable<link::ModuleResult> PcieModule::pcie_bandwidth(link::CommandPayload payload,
                                                                      std::shared_ptr<const link::ModuleContext> ctx) {
  co_return co_await measure_pcie_bandwidth(std::move(payload.value), ctx->gpu);
}

link::ModuleStatus PcieModule::status(const link::ModuleContext&) const {
  return {kName, true, "aer read; bandwidth in-process (libcuda)"};
}

}  // namespace tlvn::modules
