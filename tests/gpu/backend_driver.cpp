// Runs GPU backend operations in a process of their own, because NVML is
// loaded once per process: each test scenario starts this program with its own
// LD_LIBRARY_PATH and fake NVML script. Prints one JSON line per operation:
// {"op": ..., "ok": result} or {"op": ..., "err": text}; an absent optional
// result is "ok": null.
//
// Operations: name count driver stats inventory details
//   throttle:I,J,...  health:I,J,...  pids:UUID  pids-nul  thermal:UUID
//   bench:I  pcie:I  persist:I:0|1  lock:I:MIN:MAX  reset:I  power:I:WATTS
//   privileges:STATUS_FILE
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "gpu/hwctl_privileges.hpp"
#include "gpu/nvidia_backend.hpp"

using nlohmann::ordered_json;
using namespace tlvn::gpu;

namespace {

// An empty optional becomes JSON null instead of dropping its key, so an object has the same keys
// whether or not the GPU reported the value.
template <class T>
ordered_json opt(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// The to_j overloads for single values must stand above the vector template. The structs live in
// tlvn::gpu, so argument-dependent lookup would not find overloads declared here after the
// template, and a plain integer has no namespace to search at all.
ordered_json to_j(const GpuStats& s) {
  return {{"index", s.index},
          {"name", s.name},
          {"vram_total", s.vram_total},
          {"vram_used", s.vram_used},
          {"vram_free", s.vram_free},
          {"utilization", s.utilization},
          {"utilization_memory", s.utilization_memory},
          {"temperature", s.temperature},
          {"power_draw", s.power_draw},
          {"power_limit", s.power_limit},
          {"clock_sm_mhz", opt(s.clock_sm_mhz)}};
}

ordered_json to_j(const ThrottleSample& s) {
  return {{"index", s.index},
          {"clock_sm_mhz", opt(s.clock_sm_mhz)},
          {"reasons", s.reasons},
          {"sampled_at_ms", s.sampled_at_ms}};
}

ordered_json to_j(const GpuHealthSample& s) {
  return {{"gpuIndex", s.gpu_index},
          {"sampledAt", s.sampled_at},
          {"eccCorrectedAggregate", opt(s.ecc_corrected_aggregate)},
          {"eccUncorrectedAggregate", opt(s.ecc_uncorrected_aggregate)},
          {"retiredPagesSingleBit", opt(s.retired_pages_single_bit)},
          {"retiredPagesDoubleBit", opt(s.retired_pages_double_bit)},
          {"retiredPagesPending", opt(s.retired_pages_pending)},
          {"pcieReplayCounter", opt(s.pcie_replay_counter)}};
}

ordered_json to_j(const ThermalSample& s) {
  return {{"memory_temperature", opt(s.memory_temperature)},
          {"temperature", s.temperature},
          {"power_draw", s.power_draw},
          {"throttle_bits", s.throttle_bits}};
}

ordered_json to_j(const GpuDetails& d) {
  return {{"index", d.index},
          {"name", d.name},
          {"pci_bus_id", d.pci_bus_id},
          {"serial", d.serial},
          {"vram_total", d.vram_total},
          {"vram_used", d.vram_used},
          {"vram_free", d.vram_free},
          {"vram_physical_gb", d.vram_physical_gb},
          {"utilization", d.utilization},
          {"temperature", d.temperature},
          {"power_draw", d.power_draw},
          {"power_limit", d.power_limit},
          {"power_max_limit", d.power_max_limit},
          {"power_min_limit", d.power_min_limit},
          {"clock_graphics_mhz", d.clock_graphics_mhz},
          {"clock_graphics_max_mhz", d.clock_graphics_max_mhz},
          {"clock_memory_mhz", d.clock_memory_mhz},
          {"clock_memory_max_mhz", d.clock_memory_max_mhz},
          {"compute_capability", d.compute_capability},
          {"pcie_gen", d.pcie_gen},
          {"pcie_gen_max", d.pcie_gen_max},
          {"pcie_width", d.pcie_width},
          {"pcie_width_max", d.pcie_width_max},
          {"fan_speed", opt(d.fan_speed)},
          {"interconnect_peers", d.interconnect_peers}};
}

ordered_json to_j(const BenchGpuTelemetry& t) {
  return {{"driverVersion", t.driver_version},
          {"smClockLockedMhz", opt(t.sm_clock_locked_mhz)},
          {"memClockLockedMhz", opt(t.mem_clock_locked_mhz)},
          {"powerLimitW", t.power_limit_w},
          {"powerMaxLimitW", t.power_max_limit_w},
          {"smClockMaxMhz", t.sm_clock_max_mhz},
          {"nvlinkPresent", t.nvlink_present}};
}

// Returning the entry as ordered_json uses the JSON conversion that belongs to the entry type
// itself, so its keys are not chosen here.
ordered_json to_j(const GpuInventoryEntry& e) { return e; }
ordered_json to_j(std::uint32_t v) { return v; }

template <class T>
ordered_json to_j(const std::vector<T>& list) {
  // Starting from an explicit array makes an empty list print as [], where a default-constructed
  // value would print as null.
  ordered_json a = ordered_json::array();
  for (const auto& x : list) a.push_back(to_j(x));
  return a;
}

// Turns a backend result into the ok or err half of an output line. The error is tested first
// because dereferencing a failed result is not allowed.
template <class T>
ordered_json result(const GpuResult<T>& r) {
  if (!r) return {{"err", r.error()}};
  // A void result has no value to convert, so success prints true. The check has to be if
  // constexpr, since the other branch would not compile for void.
  if constexpr (std::is_void_v<T>) {
    return {{"ok", true}};
  } else {
    return {{"ok", to_j(*r)}};
  }
}

// Empty parts in the middle are kept, but a trailing separator adds none: "a::b" gives "a", "",
// "b", while "a:" gives just "a". An empty string gives an empty list.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::stringstream ss(s);
  std::string part;
  while (std::getline(ss, part, sep)) parts.push_back(part);
  return parts;
}

std::vector<std::uint32_t> indices(const std::string& s) {
  std::vector<std::uint32_t> out;
  // stoul throws on an empty or non-numeric part, so "0,,1" ends the program with an exception.
  // The cast keeps the low 32 bits, which lets a scenario pass "-1" to get index 4294967295.
  for (const auto& p : split(s, ',')) out.push_back(static_cast<std::uint32_t>(std::stoul(p)));
  return out;
}

std::uint32_t u32(const std::string& s) { return static_cast<std::uint32_t>(std::stoul(s)); }

}  // namespace

int main(int argc, char** argv) {
  // One backend serves the whole command line, so operations run in argument order against the
  // same instance and a later one sees what an earlier one changed.
  auto backend = NvidiaBackend::create();
  for (int i = 1; i < argc; ++i) {
    const std::string op = argv[i];
    auto parts = split(op, ':');
    // For "throttle:" split returns one part. The added empty part lets parts.at(1) succeed, and
    // indices("") then yields an empty list.
    if (op.ends_with(':')) parts.emplace_back();  // "throttle:" asks for no GPU
    // Take this reference after the emplace_back above, which may reallocate the vector and leave
    // an earlier reference dangling. An empty argument has no parts, so at() throws.
    const std::string& verb = parts.at(0);
    ordered_json out = {{"op", op}};
    ordered_json r;
    if (verb == "name") {
      r = {{"ok", backend->name()}};
    } else if (verb == "count") {
      r = result(backend->device_count());
    } else if (verb == "driver") {
      r = {{"ok", opt(backend->driver_version())}};
    } else if (verb == "stats") {
      r = result(backend->stats());
    } else if (verb == "inventory") {
      r = result(backend->inventory());
    } else if (verb == "details") {
      r = result(backend->details());
    } else if (verb == "throttle") {
      r = result(backend->throttle_samples(indices(parts.at(1))));
    } else if (verb == "health") {
      r = result(backend->health_samples(indices(parts.at(1))));
    } else if (verb == "pids") {
      // Skips the five characters of "pids:" and takes the rest of the argument unsplit, so an id
      // containing colons arrives whole.
      r = result(backend->compute_pids(op.substr(5)));
    } else if (verb == "pids-nul") {
      // The explicit length 7 counts the embedded null and the "b" after it. Without it the string
      // would stop at "GPU-a". A command-line argument cannot carry a null, hence the fixed
      // operation.
      r = result(backend->compute_pids(std::string("GPU-a\0b", 7)));
    } else if (verb == "thermal") {
      auto t = backend->thermal_sample(op.substr(8));
      r = t ? ordered_json{{"ok", to_j(*t)}} : ordered_json{{"err", t.error()}};
    } else if (verb == "bench") {
      auto t = backend->bench_telemetry(u32(parts.at(1)));
      // Missing telemetry carries no error text here, so it prints as "ok": null and not as an err
      // line. The pcie operation does the same.
      r = {{"ok", t ? to_j(*t) : ordered_json(nullptr)}};
    } else if (verb == "pcie") {
      auto l = backend->pcie_link(u32(parts.at(1)));
      r = {{"ok", l ? ordered_json::array({l->first, l->second}) : ordered_json(nullptr)}};
    } else if (verb == "persist") {
      // Exactly "1" switches the mode on; any other third part, such as "true", is passed as
      // false. A missing part makes at() throw.
      r = result(backend->set_persistence_mode(u32(parts.at(1)), parts.at(2) == "1"));
    } else if (verb == "lock") {
      r = result(backend->lock_clocks(u32(parts.at(1)), u32(parts.at(2)), u32(parts.at(3))));
    } else if (verb == "reset") {
      r = result(backend->reset_clocks(u32(parts.at(1))));
    } else if (verb == "power") {
      r = result(backend->set_power_limit(u32(parts.at(1)), u32(parts.at(2))));
    } else if (verb == "privileges") {
      // "privileges:" is eleven characters long, and the remainder is the status file path, which
      // may itself contain colons. A check that returns nothing prints null.
      r = {{"ok", opt(check_hwctl_privileges(*backend, op.substr(11)))}};
    } else {
      // An unknown operation ends the run with status 2. Lines for earlier arguments have already
      // been written, and later arguments are not run.
      std::cerr << "unknown operation: " << op << "\n";
      return 2;
    }
    // Merges the ok or err key in after op, so {"op":"count"} and {"ok":2} print as
    // {"op":"count","ok":2}.
    out.update(r);
    std::cout << out.dump() << "\n";
  }
  return 0;
}
