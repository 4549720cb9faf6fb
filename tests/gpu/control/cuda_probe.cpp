// Runs CUDA driver operations in a process of their own (the driver table is
// loaded once per process). Prints one JSON line per operation:
// {"ok": result} or {"err": text}.
//
// Operations:
//   load                 load the process-wide table
//   check:CODE:NAME      check_cu_result on the loaded table
//   uuid:ORDINAL         the table's device-UUID entry, as hex
//   bandwidth:JSON       measure_cuda_bandwidth with
//                        {"requests": [[index, bus id], ...],
//                         "links": {"<index>": [[gen, width] | null, ...]},
//                         "step_ms": n}   the clock advances n ms per reading
//   resident             whether libcuda.so.1 is still mapped in the process
//   preflight            the hwctl privilege preflight for a node with one GPU
//   lock-refused         a clock lock whose persistence-mode write NVML refuses
#include <dlfcn.h>

#include <chrono>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <fmt/format.h>

#include "gpu/cuda_bandwidth.hpp"
#include "gpu/cuda_driver.hpp"
#include "gpu/gpu_caps.hpp"
#include "gpu/hwctl_privileges.hpp"
#include "recording_gpu_backend.hpp"

using nlohmann::ordered_json;
using namespace tlvn::gpu;

namespace {

template <class T>
ordered_json opt(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

ordered_json run(const std::string& op) {
  if (op == "load") {
    auto api = load_cuda_driver_api();
    if (!api) return {{"err", api.error()}};
    return {{"ok", true}};
  }
  if (op.starts_with("check:")) {
    const auto rest = op.substr(6);
    const auto colon = rest.find(':');
    auto api = load_cuda_driver_api();
    if (!api) return {{"err", "load: " + api.error()}};
    auto r = check_cu_result(**api, std::stoi(rest.substr(0, colon)), rest.substr(colon + 1));
    if (!r) return {{"err", r.error()}};
    return {{"ok", nullptr}};
  }
  if (op.starts_with("uuid:")) {
    auto api = load_cuda_driver_api();
    if (!api) return {{"err", "load: " + api.error()}};
    cuda::CUuuid uuid{};
    if (const auto rc = (*api)->cuDeviceGetUuid(&uuid, std::stoi(op.substr(5))); rc != 0) {
      return {{"err", cu_failure_text("cuDeviceGetUuid", rc)}};
    }
    std::string hex;
    for (char c : uuid.bytes) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
    return {{"ok", hex}};
  }
  if (op.starts_with("bandwidth:")) {
    const auto spec = nlohmann::json::parse(op.substr(10));
    std::vector<BandwidthRequest> requests;
    const auto request_script = spec.value("requests", nlohmann::json::array());
    for (const auto& r : request_script) {
      requests.push_back({r[0].get<std::uint32_t>(), r[1].get<std::string>()});
    }
    tlvn::testing::RecordingGpuBackend backend;
    const auto link_script = spec.value("links", nlohmann::json::object());
    for (const auto& [index, samples] : link_script.items()) {
      std::vector<std::optional<PcieLink>> links;
      for (const auto& s : samples) {
        if (s.is_null()) {
          links.emplace_back();
        } else {
          links.emplace_back(PcieLink{s[0].get<std::uint32_t>(), s[1].get<std::uint32_t>()});
        }
      }
      backend.set_links(static_cast<std::uint32_t>(std::stoul(index)), std::move(links));
    }
    const auto step = std::chrono::milliseconds(spec.value("step_ms", 1000));
    auto now = std::chrono::steady_clock::time_point{};
    BandwidthClock clock = [&] {
      const auto t = now;
      now += step;
      return t;
    };
    auto results = measure_cuda_bandwidth(requests, backend, clock);
    if (!results) return {{"err", results.error()}};
    auto out = ordered_json::array();
    for (const auto& r : *results) {
      ordered_json j{{"gpu", r.gpu}, {"h2d", opt(r.h2d_gbps)}, {"d2h", opt(r.d2h_gbps)}, {"error", opt(r.error)}};
      j["link"] = r.link_under_load ? ordered_json::array({r.link_under_load->first, r.link_under_load->second})
                                    : ordered_json(nullptr);
      j["link_queries"] = backend.link_queries(r.gpu);
      out.push_back(std::move(j));
    }
    return {{"ok", std::move(out)}};
  }
  if (op == "resident") {
    void* lib = dlopen("libcuda.so.1", RTLD_LAZY | RTLD_NOLOAD);
    if (lib) dlclose(lib);
    return {{"ok", lib != nullptr}};
  }
  if (op == "preflight" || op == "lock-refused") {
    tlvn::testing::RecordingGpuBackend backend;
    backend.set_details(std::vector<GpuDetails>{GpuDetails{}});
    backend.fail_writes("persist", "Insufficient Permissions");
    if (op == "preflight") return {{"ok", opt(check_hwctl_privileges(backend))}};
    auto r = apply_gpu_caps(backend, 0, GpuCaps{.lock = std::pair{1200u, 1200u}});
    if (!r) return {{"err", r.error()}, {"writes", backend.writes()}};
    return {{"ok", nullptr}, {"writes", backend.writes()}};
  }
  return {{"err", "unknown operation " + op}};
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) std::cout << run(argv[i]).dump() << std::endl;
  return 0;
}
