// A scripted libnvidia-ml.so.1 for tests on machines without a GPU.
//
// The script is the JSON file named by TLVN_FAKE_NVML_SCRIPT (no variable: a
// driver with no GPU). Every call is appended as one JSON line to the file
// named by TLVN_FAKE_NVML_LOG, when set: {"call": name, "device": index, "args": [...]}.
//
// Script format (every key optional):
//   {
//     "init": 0,                          nvmlInit_v2's return code
//     "driver_version": "550.54.15",      absent: NVML_ERROR_NOT_SUPPORTED
//     "count": 2,                         nvmlDeviceGetCount_v2 (default: number of devices)
//     "rc": {"<call>": code | [code, ...]},   return codes for every device; a list
//                                         gives one code per call, the last repeating
//     "devices": [{
//       "name", "uuid", "serial", "bus_id": texts (a missing text: NOT_SUPPORTED),
//       "memory": {"total", "used", "free"} in bytes,
//       "utilization": [gpu, memory], "temperature": C,
//       "memory_temperature": {"type": nvmlValueType_t, "value": n, "rc": code},
//       "power_usage", "power_limit", "enforced_power_limit" (mW; default power_limit),
//       "power_constraints": [min, max] (mW),
//       "power_readback": {"<written mW>": enforced mW},   default: what was written
//       "clocks" / "max_clocks" / "app_clocks": {"graphics", "sm", "mem"} MHz,
//       "cc": [major, minor],
//       "mig_parent": index | null         present: a MIG device; null: parent not found
//       "nvlink": [{"state": 0|1|n, "remote": bus id}, ...]   links past the list: NOT_SUPPORTED
//       "throttle_reasons": word, "ecc": {"corrected", "uncorrected"},
//       "retired_pages": {"single", "double"}, "retired_pending": 0|1|n, "pcie_replay": n,
//       "pcie": {"gen", "gen_max", "width", "width_max"}, "fan": percent,
//       "processes": [[pid, ...], ...]     one snapshot per call, the last repeating
//       "supported_events": mask          nvmlDeviceGetSupportedEventTypes (absent: NOT_SUPPORTED)
//       "rc": {"<call>": code | [code, ...]}   this device's own return codes
//     }],
//     "events": [                          what successive nvmlEventSetWait_v2 calls deliver, across
//       {"rc": code},                      every event set of the process: a return code (10: time-out),
//       {"device": index | "unknown",      or an event from a device ("unknown": a handle that no
//        "type": mask, "data": n}          NVML call knows; type default 8, data default 0)
//     ],
//     "wait_sleep_ms": n                   once the events are used up, each wait sleeps
//   }                                      min(its time-out, n) and times out (default: its time-out)
// Writes (persistence mode, clock locks, power limit) change the device state
// that later reads see. Registrations are kept per event set; event sets are
// numbered from 1 in creation order in the call log.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gpu/nvml_api.hpp"

using namespace tlvn::gpu::nvml;
using json = nlohmann::json;

namespace tlvn::gpu::nvml {
// The target of a device handle. Callers hold the address of the copy inside a Device, and the
// index lets a second loaded copy of the library recognise it.
struct nvmlDevice_st {
  int index = 0;
};
// The target of an event set handle. Freeing only sets the flag; the entry itself stays.
struct nvmlEventSet_st {
  // Numbering starts at 1, which leaves 0 for a null handle in the call log.
  unsigned id = 0;
  bool freed = false;
  std::map<int, unsigned long long> registered;  // device index -> event mask
};
}  // namespace tlvn::gpu::nvml

namespace {

// NVML return codes as plain ints, the same form in which a script gives its codes.
constexpr int kUninitialized = 1;
constexpr int kInvalidArgument = 2;
constexpr int kNotSupported = 3;
constexpr int kNotFound = 6;
constexpr int kInsufficientSize = 7;
constexpr int kTimeout = 10;
constexpr int kUnknown = 999;

// One scripted GPU. The spec is live state as well as script: a power limit write changes it, and
// later reads take their answer from there.
struct Device {
  nvmlDevice_st handle;
  json spec;
  // Calls so far by name, which is the position in this device's own "rc" lists.
  std::map<std::string, unsigned> call_counts;
  // The position in "processes". It moves only for calls that get past the prologue, so a scripted
  // failure uses up no snapshot.
  unsigned process_calls = 0;
};

// All that the entry points share, guarded by the mutex. Device handles are addresses inside the
// devices vector, so it must not be resized once handles are out.
struct State {
  std::mutex mutex;
  bool loaded = false;
  // False after a script that could not be parsed. nvmlInit_v2 then fails, init_count stays 0, and
  // the calls that go through Call report kUninitialized.
  bool script_ok = true;
  json script = json::object();
  std::vector<Device> devices;
  // Positions in the script-wide "rc" lists. A call answered by a device's own code does not
  // advance them.
  std::map<std::string, unsigned> call_counts;
  // Successful inits minus shutdowns; the library counts as initialised while this is above 0.
  int init_count = 0;
  // Event sets are never deleted, so a stale handle is still recognised as freed.
  std::deque<nvmlEventSet_st> event_sets;
  // The next entry of "events" to deliver, one position shared by all event sets.
  std::size_t next_event = 0;
  // The device of events from "unknown": no call finds it among the devices.
  nvmlDevice_st stray_device{-1};
};

// Lives as long as the library is mapped; tests unload it at process end.
State& state() {
  // Built at the first call, and the language makes that initialisation thread-safe, so the mutex
  // exists before anyone locks it.
  static State s;
  return s;
}

// Needs the state lock. The flag is set before reading, so the script is read at most once: a
// failed read is not retried, and changing the variable later has no effect.
void load_script(State& s) {
  if (s.loaded) return;
  s.loaded = true;
  const char* path = std::getenv("TLVN_FAKE_NVML_SCRIPT");
  if (path == nullptr || *path == '\0') return;
  std::ifstream in(path);
  try {
    // A file that cannot be opened ends up in the catch too, because parsing empty input throws.
    s.script = json::parse(in);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fake NVML: cannot read script %s: %s\n", path, e.what());
    s.script_ok = false;
    return;
  }
  const json devices = s.script.value("devices", json::array());
  // Sized in one step, before any handle is given out; growing the vector later would move the
  // devices and leave handles dangling.
  s.devices.resize(devices.size());
  for (std::size_t i = 0; i < devices.size(); ++i) {
    s.devices[i].handle.index = static_cast<int>(i);
    s.devices[i].spec = devices[i];
  }
}

// Needs the state lock, which keeps lines of concurrent calls apart. The file is opened for
// appending and closed on each call, so a test can read complete lines while the library is still
// loaded, and the variable can be changed between calls.
void log_call(const char* call, const Device* dev, const json& args = json::array()) {
  const char* path = std::getenv("TLVN_FAKE_NVML_LOG");
  if (path == nullptr || *path == '\0') return;
  json line = {{"call", call}};
  if (dev != nullptr) line["device"] = dev->handle.index;
  if (!args.empty()) line["args"] = args;
  std::ofstream out(path, std::ios::app);
  out << line.dump() << '\n';
}

// The scripted return code of this call, counting calls per name.
std::optional<int> scripted_rc(const json& rc_map, std::map<std::string, unsigned>& counts, const char* call) {
  auto it = rc_map.find(call);
  // Takes the count before raising it, so the first call reads entry 0.
  const unsigned n = counts[call]++;
  if (it == rc_map.end()) return std::nullopt;
  if (it->is_array()) {
    // An empty list counts as no code at all, so the caller goes on to its next source.
    if (it->empty()) return std::nullopt;
    // With [3, 0] the first call gets 3 and later ones get 0, since the index is clamped to the
    // last entry.
    return (*it)[std::min<std::size_t>(n, it->size() - 1)].get<int>();
  }
  return it->get<int>();
}

// Common prologue: the state lock, the log line and any scripted code.
struct Call {
  // Declared before the other members, so the lock is taken first. It is held as long as the Call
  // object lives, which covers the rest of the entry point that creates it.
  std::unique_lock<std::mutex> lock;
  State& s;
  // Stays null for calls without a device and for handles that match none.
  Device* dev = nullptr;
  int rc = NVML_SUCCESS;

  // Settles the return code in a fixed order: not initialised, unknown handle, the device's own
  // scripted code, the script-wide code. The entry point must return rc when failed() is true and
  // do its work only otherwise.
  Call(const char* name, nvmlDevice_t handle, json args = json::array()) : lock(state().mutex), s(state()) {
    load_script(s);
    if (handle != nullptr) {
      for (auto& d : s.devices) {
        // A handle made by this copy is the address of one of its own devices, so the pointer
        // decides before the index is tried.
        if (&d.handle == handle) dev = &d;
      }
      // Tests may load this library twice under two names (as NVML's own
      // libnvidia-ml.so and .so.1 can be two files): a handle made by the
      // other copy is taken by its index.
      if (dev == nullptr && handle->index >= 0 && static_cast<std::size_t>(handle->index) < s.devices.size()) {
        dev = &s.devices[static_cast<std::size_t>(handle->index)];
      }
    }
    // Logged before the checks, so refused calls show up as well; an unknown handle leaves the
    // line without a "device" key.
    log_call(name, dev, args);
    // Checked before the scripted codes, so calls made before init do not use up entries of the
    // "rc" lists.
    if (s.init_count <= 0) {
      rc = kUninitialized;
      return;
    }
    if (handle != nullptr && dev == nullptr) {
      rc = kInvalidArgument;
      return;
    }
    if (dev != nullptr) {
      // A device's own code ends the search even when it is 0. That lets one GPU succeed at a call
      // that the script-wide "rc" fails for the others.
      if (auto r = scripted_rc(dev->spec.value("rc", json::object()), dev->call_counts, name)) {
        rc = *r;
        return;
      }
    }
    if (auto r = scripted_rc(s.script.value("rc", json::object()), s.call_counts, name)) rc = *r;
  }
  [[nodiscard]] bool failed() const { return rc != NVML_SUCCESS; }
  // Dereferences dev, so it is only for entry points that take a device, and only after failed()
  // returned false.
  [[nodiscard]] const json& spec() const { return dev->spec; }
};

// Copies the whole text with its terminator or nothing: "550.54.15" has 9 characters and needs a
// buffer of at least 10. A value that is not a string is treated like a missing one.
int copy_text(const json& spec, const char* key, char* buf, unsigned size) {
  auto it = spec.find(key);
  if (it == spec.end() || !it->is_string()) return kNotSupported;
  const std::string text = it->get<std::string>();
  if (buf == nullptr || text.size() + 1 > size) return kInsufficientSize;
  std::memcpy(buf, text.c_str(), text.size() + 1);
  return NVML_SUCCESS;
}

// A number at spec[key] (or spec[key][sub]).
std::optional<unsigned long long> number(const json& spec, const char* key, const char* sub = nullptr) {
  auto it = spec.find(key);
  if (it == spec.end()) return std::nullopt;
  if (sub != nullptr) {
    if (!it->is_object()) return std::nullopt;
    auto jt = it->find(sub);
    if (jt == it->end() || !jt->is_number()) return std::nullopt;
    return jt->get<unsigned long long>();
  }
  if (!it->is_number()) return std::nullopt;
  return it->get<unsigned long long>();
}

template <class T>
int put_number(const json& spec, T* out, const char* key, const char* sub = nullptr) {
  auto v = number(spec, key, sub);
  // The missing value is reported before the output pointer is looked at, so it wins over a null
  // pointer.
  if (!v) return kNotSupported;
  if (out == nullptr) return kInvalidArgument;
  *out = static_cast<T>(*v);
  return NVML_SUCCESS;
}

// Maps a clock type to its key in the script's clock objects. Types other than the three named
// ones all read "video", which gives kNotSupported unless the script has that key.
const char* clock_name(unsigned type) {
  switch (type) {
    case NVML_CLOCK_GRAPHICS:
      return "graphics";
    case NVML_CLOCK_SM:
      return "sm";
    case NVML_CLOCK_MEM:
      return "mem";
    default:
      return "video";
  }
}

int fill_pci(const json& spec, nvmlPciInfo_t* pci) {
  if (pci == nullptr) return kInvalidArgument;
  // Only the bus id is filled in afterwards. Clearing first keeps the remaining fields at zero
  // instead of whatever the caller had there.
  std::memset(pci, 0, sizeof(*pci));
  return copy_text(spec, "bus_id", pci->busId, sizeof(pci->busId));
}

}  // namespace

// C linkage keeps the names unmangled, so they can be looked up by their NVML names at run time,
// and default visibility exports them even from a build that hides symbols.
#define FAKE_NVML_API extern "C" __attribute__((visibility("default")))

// Does its own locking and logging because Call would refuse it as uninitialised. Its result comes
// from "init", not from the "rc" maps.
FAKE_NVML_API nvmlReturn_t nvmlInit_v2() {
  std::lock_guard lock(state().mutex);
  State& s = state();
  load_script(s);
  log_call("nvmlInit_v2", nullptr);
  if (!s.script_ok) return kUnknown;
  const int rc = s.script.value("init", 0);
  // A failed init is not counted and needs no matching shutdown.
  if (rc == NVML_SUCCESS) ++s.init_count;
  return rc;
}

// Undoes one init: after two inits, one shutdown leaves the library usable. Device state, call
// counts and the event position survive the last shutdown, so a later init carries on from them.
FAKE_NVML_API nvmlReturn_t nvmlShutdown() {
  std::lock_guard lock(state().mutex);
  log_call("nvmlShutdown", nullptr);
  if (state().init_count <= 0) return kUninitialized;
  --state().init_count;
  return NVML_SUCCESS;
}

FAKE_NVML_API nvmlReturn_t nvmlSystemGetDriverVersion(char* version, unsigned int length) {
  Call c("nvmlSystemGetDriverVersion", nullptr);
  if (c.failed()) return c.rc;
  return copy_text(c.s.script, "driver_version", version, length);
}

// The reported count is independent of the devices that exist. With "count": 3 and two devices,
// asking for the handle of index 2 gives kInvalidArgument.
FAKE_NVML_API nvmlReturn_t nvmlDeviceGetCount_v2(unsigned int* count) {
  Call c("nvmlDeviceGetCount_v2", nullptr);
  if (c.failed()) return c.rc;
  *count = c.s.script.value("count", static_cast<unsigned>(c.s.devices.size()));
  return NVML_SUCCESS;
}

// The index is logged under "args", since there is no device handle yet; for the same reason only
// script-wide codes can fail this call.
FAKE_NVML_API nvmlReturn_t nvmlDeviceGetHandleByIndex_v2(unsigned int index, nvmlDevice_t* device) {
  Call c("nvmlDeviceGetHandleByIndex_v2", nullptr, json::array({index}));
  if (c.failed()) return c.rc;
  if (index >= c.s.devices.size()) return kInvalidArgument;
  *device = &c.s.devices[index].handle;
  return NVML_SUCCESS;
}

// Searches in script order, so the first device with the text wins when two share it.
FAKE_NVML_API nvmlReturn_t nvmlDeviceGetHandleByUUID(const char* uuid, nvmlDevice_t* device) {
  Call c("nvmlDeviceGetHandleByUUID", nullptr, json::array({uuid}));
  if (c.failed()) return c.rc;
  for (auto& d : c.s.devices) {
    if (d.spec.value("uuid", "") == uuid) {
      *device = &d.handle;
      return NVML_SUCCESS;
    }
  }
  return kNotFound;
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetName(nvmlDevice_t device, char* name, unsigned int length) {
  Call c("nvmlDeviceGetName", device);
  return c.failed() ? c.rc : copy_text(c.spec(), "name", name, length);
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetUUID(nvmlDevice_t device, char* uuid, unsigned int length) {
  Call c("nvmlDeviceGetUUID", device);
  return c.failed() ? c.rc : copy_text(c.spec(), "uuid", uuid, length);
}

// Logs the buffer length, so a test can check what size the caller offered.
FAKE_NVML_API nvmlReturn_t nvmlDeviceGetSerial(nvmlDevice_t device, char* serial, unsigned int length) {
  Call c("nvmlDeviceGetSerial", device, json::array({length}));
  return c.failed() ? c.rc : copy_text(c.spec(), "serial", serial, length);
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetPciInfo_v3(nvmlDevice_t device, nvmlPciInfo_t* pci) {
  Call c("nvmlDeviceGetPciInfo_v3", device);
  return c.failed() ? c.rc : fill_pci(c.spec(), pci);
}

#ifndef TLVN_FAKE_NVML_NO_MEMORY_INFO
// Building with TLVN_FAKE_NVML_NO_MEMORY_INFO drops this symbol, which gives a library where
// looking it up fails.
FAKE_NVML_API nvmlReturn_t nvmlDeviceGetMemoryInfo_v2(nvmlDevice_t device, nvmlMemory_v2_t* memory) {
  Call c("nvmlDeviceGetMemoryInfo_v2", device, json::array({memory ? memory->version : 0}));
  if (c.failed()) return c.rc;
  // The caller has to set the version field before calling; it tells which struct layout was
  // passed.
  if (memory == nullptr || memory->version != nvmlMemory_v2) return kInvalidArgument;
  if (!c.spec().contains("memory")) return kNotSupported;
  // Once "memory" exists, a part missing from it reads as 0 and does not make the call fail.
  memory->total = number(c.spec(), "memory", "total").value_or(0);
  memory->used = number(c.spec(), "memory", "used").value_or(0);
  memory->free = number(c.spec(), "memory", "free").value_or(0);
  memory->reserved = 0;
  return NVML_SUCCESS;
}
#endif

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetUtilizationRates(nvmlDevice_t device, nvmlUtilization_t* util) {
  Call c("nvmlDeviceGetUtilizationRates", device);
  if (c.failed()) return c.rc;
  auto it = c.spec().find("utilization");
  // Anything but a pair counts as not scripted.
  if (it == c.spec().end() || !it->is_array() || it->size() != 2) return kNotSupported;
  util->gpu = (*it)[0].get<unsigned>();
  util->memory = (*it)[1].get<unsigned>();
  return NVML_SUCCESS;
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetTemperature(nvmlDevice_t device, unsigned int sensor, unsigned int* temp) {
  Call c("nvmlDeviceGetTemperature", device, json::array({sensor}));
  if (c.failed()) return c.rc;
  if (sensor != NVML_TEMPERATURE_GPU) return kInvalidArgument;
  return put_number(c.spec(), temp, "temperature");
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetPowerUsage(nvmlDevice_t device, unsigned int* power) {
  Call c("nvmlDeviceGetPowerUsage", device);
  return c.failed() ? c.rc : put_number(c.spec(), power, "power_usage");
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetEnforcedPowerLimit(nvmlDevice_t device, unsigned int* limit) {
  Call c("nvmlDeviceGetEnforcedPowerLimit", device);
  if (c.failed()) return c.rc;
  // After a successful limit write this key exists, so the fallback to "power_limit" below serves
  // only a device that neither scripted it nor had a write.
  if (c.spec().contains("enforced_power_limit")) return put_number(c.spec(), limit, "enforced_power_limit");
  return put_number(c.spec(), limit, "power_limit");
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetPowerManagementLimit(nvmlDevice_t device, unsigned int* limit) {
  Call c("nvmlDeviceGetPowerManagementLimit", device);
  return c.failed() ? c.rc : put_number(c.spec(), limit, "power_limit");
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetPowerManagementLimitConstraints(nvmlDevice_t device, unsigned int* min,
                                                                        unsigned int* max) {
  Call c("nvmlDeviceGetPowerManagementLimitConstraints", device);
  if (c.failed()) return c.rc;
  auto it = c.spec().find("power_constraints");
  if (it == c.spec().end() || !it->is_array() || it->size() != 2) return kNotSupported;
  *min = (*it)[0].get<unsigned>();
  *max = (*it)[1].get<unsigned>();
  return NVML_SUCCESS;
}

// Stores the requested and the enforced limit separately. With "power_readback": {"300000":
// 280000}, writing 300000 makes the management limit read 300000 and the enforced limit 280000.
// "power_constraints" is not consulted; a refusal has to be scripted as a return code.
FAKE_NVML_API nvmlReturn_t nvmlDeviceSetPowerManagementLimit(nvmlDevice_t device, unsigned int limit) {
  Call c("nvmlDeviceSetPowerManagementLimit", device, json::array({limit}));
  if (c.failed()) return c.rc;
  json& spec = c.dev->spec;
  spec["power_limit"] = limit;
  const auto readback = spec.value("power_readback", json::object());
  // JSON object keys are strings, so the number is looked up as text.
  auto it = readback.find(std::to_string(limit));
  if (it != readback.end())
    spec["enforced_power_limit"] = *it;
  else
    spec["enforced_power_limit"] = limit;
  return NVML_SUCCESS;
}

// The three clock getters differ only in the object they read; the type picks the key inside it.
FAKE_NVML_API nvmlReturn_t nvmlDeviceGetClockInfo(nvmlDevice_t device, unsigned int type, unsigned int* clock) {
  Call c("nvmlDeviceGetClockInfo", device, json::array({type}));
  return c.failed() ? c.rc : put_number(c.spec(), clock, "clocks", clock_name(type));
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetMaxClockInfo(nvmlDevice_t device, unsigned int type, unsigned int* clock) {
  Call c("nvmlDeviceGetMaxClockInfo", device, json::array({type}));
  return c.failed() ? c.rc : put_number(c.spec(), clock, "max_clocks", clock_name(type));
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetApplicationsClock(nvmlDevice_t device, unsigned int type, unsigned int* clock) {
  Call c("nvmlDeviceGetApplicationsClock", device, json::array({type}));
  return c.failed() ? c.rc : put_number(c.spec(), clock, "app_clocks", clock_name(type));
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetCudaComputeCapability(nvmlDevice_t device, int* major, int* minor) {
  Call c("nvmlDeviceGetCudaComputeCapability", device);
  if (c.failed()) return c.rc;
  auto it = c.spec().find("cc");
  if (it == c.spec().end() || !it->is_array() || it->size() != 2) return kNotSupported;
  *major = (*it)[0].get<int>();
  *minor = (*it)[1].get<int>();
  return NVML_SUCCESS;
}

// The presence of the key decides, not its value, so a null parent still marks a MIG device.
FAKE_NVML_API nvmlReturn_t nvmlDeviceIsMigDeviceHandle(nvmlDevice_t device, unsigned int* is_mig) {
  Call c("nvmlDeviceIsMigDeviceHandle", device);
  if (c.failed()) return c.rc;
  *is_mig = c.spec().contains("mig_parent") ? 1 : 0;
  return NVML_SUCCESS;
}

// Tells two failures apart: a device without "mig_parent" is no MIG device and gives
// kInvalidArgument, while a null or out-of-range parent gives kNotFound.
FAKE_NVML_API nvmlReturn_t nvmlDeviceGetDeviceHandleFromMigDeviceHandle(nvmlDevice_t device, nvmlDevice_t* parent) {
  Call c("nvmlDeviceGetDeviceHandleFromMigDeviceHandle", device);
  if (c.failed()) return c.rc;
  auto it = c.spec().find("mig_parent");
  if (it == c.spec().end()) return kInvalidArgument;
  if (!it->is_number()) return kNotFound;
  const auto index = it->get<std::size_t>();
  if (index >= c.s.devices.size()) return kNotFound;
  *parent = &c.s.devices[index].handle;
  return NVML_SUCCESS;
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetNvLinkState(nvmlDevice_t device, unsigned int link, unsigned int* active) {
  Call c("nvmlDeviceGetNvLinkState", device, json::array({link}));
  if (c.failed()) return c.rc;
  const auto links = c.spec().value("nvlink", json::array());
  // A caller probing links upwards from 0 meets this code right after the last scripted link.
  if (link >= links.size()) return kNotSupported;
  *active = links[link].value("state", 0u);
  return NVML_SUCCESS;
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetNvLinkRemotePciInfo_v2(nvmlDevice_t device, unsigned int link,
                                                               nvmlPciInfo_t* pci) {
  Call c("nvmlDeviceGetNvLinkRemotePciInfo_v2", device, json::array({link}));
  if (c.failed()) return c.rc;
  const auto links = c.spec().value("nvlink", json::array());
  if (link >= links.size()) return kNotSupported;
  // Wraps the remote id in a small spec of its own so fill_pci can be reused. A link without
  // "remote" then gives kNotSupported and a cleared struct.
  json remote = json::object();
  if (links[link].contains("remote")) remote["bus_id"] = links[link]["remote"];
  return fill_pci(remote, pci);
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetCurrentClocksThrottleReasons(nvmlDevice_t device, unsigned long long* reasons) {
  Call c("nvmlDeviceGetCurrentClocksThrottleReasons", device);
  return c.failed() ? c.rc : put_number(c.spec(), reasons, "throttle_reasons");
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetTotalEccErrors(nvmlDevice_t device, unsigned int error_type,
                                                       unsigned int counter_type, unsigned long long* count) {
  Call c("nvmlDeviceGetTotalEccErrors", device, json::array({error_type, counter_type}));
  if (c.failed()) return c.rc;
  // The script holds a single set of counters, and they stand for the aggregate ones only.
  if (counter_type != NVML_AGGREGATE_ECC) return kInvalidArgument;
  // Every error type other than corrected reads the "uncorrected" number.
  return put_number(c.spec(), count, "ecc",
                    error_type == NVML_MEMORY_ERROR_TYPE_CORRECTED ? "corrected" : "uncorrected");
}

// Supports the usual two steps: ask with a small capacity to learn the count, then call again with
// room. With 3 pages and capacity 0, the count becomes 3 and the result is kInsufficientSize; with
// capacity 3 the addresses are 0x1000, 0x2000 and 0x3000.
FAKE_NVML_API nvmlReturn_t nvmlDeviceGetRetiredPages_v2(nvmlDevice_t device, unsigned int cause, unsigned int* count,
                                                        unsigned long long* addresses, unsigned long long* timestamps) {
  Call c("nvmlDeviceGetRetiredPages_v2", device, json::array({cause, count ? *count : 0}));
  if (c.failed()) return c.rc;
  auto pages = number(c.spec(), "retired_pages",
                      cause == NVML_PAGE_RETIREMENT_CAUSE_MULTIPLE_SINGLE_BIT_ECC_ERRORS ? "single" : "double");
  if (!pages) return kNotSupported;
  // Has to be read before the next line, because the same variable carries the capacity in and the
  // page count out.
  const unsigned capacity = *count;
  *count = static_cast<unsigned>(*pages);
  if (capacity < *pages) return kInsufficientSize;
  // Either array may be null and is then skipped.
  for (unsigned i = 0; i < *pages && addresses != nullptr; ++i) addresses[i] = 0x1000 * (i + 1);
  for (unsigned i = 0; i < *pages && timestamps != nullptr; ++i) timestamps[i] = 0;
  return NVML_SUCCESS;
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetRetiredPagesPendingStatus(nvmlDevice_t device, unsigned int* pending) {
  Call c("nvmlDeviceGetRetiredPagesPendingStatus", device);
  return c.failed() ? c.rc : put_number(c.spec(), pending, "retired_pending");
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetPcieReplayCounter(nvmlDevice_t device, unsigned int* value) {
  Call c("nvmlDeviceGetPcieReplayCounter", device);
  return c.failed() ? c.rc : put_number(c.spec(), value, "pcie_replay");
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetComputeRunningProcesses_v3(nvmlDevice_t device, unsigned int* count,
                                                                   nvmlProcessInfo_t* infos) {
  Call c("nvmlDeviceGetComputeRunningProcesses_v3", device, json::array({count ? *count : 0}));
  if (c.failed()) return c.rc;
  const auto snapshots = c.spec().value("processes", json::array());
  // A call that ends in kInsufficientSize also uses up a snapshot. With [[10], [10, 11]] a size
  // query sees one process and the fetch after it sees two, so a script has to allow for both
  // calls.
  const unsigned call = c.dev->process_calls++;
  // Without snapshots the device has no processes, and the call succeeds with a count of 0.
  const json pids = snapshots.empty() ? json::array() : snapshots[std::min<std::size_t>(call, snapshots.size() - 1)];
  const unsigned capacity = *count;
  *count = static_cast<unsigned>(pids.size());
  if (capacity < pids.size()) return kInsufficientSize;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    // Only the pid is scripted; each process gets the same memory use of 1073741824 bytes.
    infos[i] = nvmlProcessInfo_t{pids[i].get<unsigned>(), 1ull << 30, 0xFFFFFFFF, 0xFFFFFFFF};
  }
  return NVML_SUCCESS;
}

// Each entry carries its own return code, while the call as a whole succeeds even if no field is
// supported. Callers therefore have to check nvmlReturn entry by entry.
FAKE_NVML_API nvmlReturn_t nvmlDeviceGetFieldValues(nvmlDevice_t device, int count, nvmlFieldValue_t* values) {
  Call c("nvmlDeviceGetFieldValues", device, json::array({count}));
  if (c.failed()) return c.rc;
  for (int i = 0; i < count; ++i) {
    nvmlFieldValue_t& fv = values[i];
    auto it = c.spec().find("memory_temperature");
    if (fv.fieldId != NVML_FI_DEV_MEMORY_TEMP || it == c.spec().end()) {
      fv.nvmlReturn = kNotSupported;
      continue;
    }
    // The value is filled in below even when this code is an error.
    fv.nvmlReturn = it->value("rc", 0);
    fv.valueType = it->value("type", NVML_VALUE_TYPE_UNSIGNED_INT);
    const json v = it->value("value", json(0));
    // The value is a union, so the member written has to match the reported type, or the caller
    // would read the bytes of a different one. Types without a case here go into uiVal.
    switch (fv.valueType) {
      case NVML_VALUE_TYPE_DOUBLE:
        fv.value.dVal = v.get<double>();
        break;
      case NVML_VALUE_TYPE_SIGNED_LONG_LONG:
        fv.value.sllVal = v.get<long long>();
        break;
      case NVML_VALUE_TYPE_UNSIGNED_LONG_LONG:
        fv.value.ullVal = v.get<unsigned long long>();
        break;
      case NVML_VALUE_TYPE_UNSIGNED_LONG:
        fv.value.ulVal = v.get<unsigned long>();
        break;
      default:
        fv.value.uiVal = v.get<unsigned>();
        break;
    }
  }
  return NVML_SUCCESS;
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetCurrPcieLinkGeneration(nvmlDevice_t device, unsigned int* value) {
  Call c("nvmlDeviceGetCurrPcieLinkGeneration", device);
  return c.failed() ? c.rc : put_number(c.spec(), value, "pcie", "gen");
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetMaxPcieLinkGeneration(nvmlDevice_t device, unsigned int* value) {
  Call c("nvmlDeviceGetMaxPcieLinkGeneration", device);
  return c.failed() ? c.rc : put_number(c.spec(), value, "pcie", "gen_max");
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetCurrPcieLinkWidth(nvmlDevice_t device, unsigned int* value) {
  Call c("nvmlDeviceGetCurrPcieLinkWidth", device);
  return c.failed() ? c.rc : put_number(c.spec(), value, "pcie", "width");
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetMaxPcieLinkWidth(nvmlDevice_t device, unsigned int* value) {
  Call c("nvmlDeviceGetMaxPcieLinkWidth", device);
  return c.failed() ? c.rc : put_number(c.spec(), value, "pcie", "width_max");
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetFanSpeed_v2(nvmlDevice_t device, unsigned int fan, unsigned int* speed) {
  Call c("nvmlDeviceGetFanSpeed_v2", device, json::array({fan}));
  if (c.failed()) return c.rc;
  // Each device has one scripted fan, with index 0.
  if (fan != 0) return kInvalidArgument;
  return put_number(c.spec(), speed, "fan");
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceSetPersistenceMode(nvmlDevice_t device, unsigned int mode) {
  Call c("nvmlDeviceSetPersistenceMode", device, json::array({mode}));
  if (c.failed()) return c.rc;
  c.dev->spec["persistence_mode"] = mode;
  return NVML_SUCCESS;
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceSetGpuLockedClocks(nvmlDevice_t device, unsigned int min_mhz,
                                                        unsigned int max_mhz) {
  Call c("nvmlDeviceSetGpuLockedClocks", device, json::array({min_mhz, max_mhz}));
  if (c.failed()) return c.rc;
  c.dev->spec["locked_clocks"] = json::array({min_mhz, max_mhz});
  return NVML_SUCCESS;
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceResetGpuLockedClocks(nvmlDevice_t device) {
  Call c("nvmlDeviceResetGpuLockedClocks", device);
  if (c.failed()) return c.rc;
  // Erasing a missing key does nothing, so a reset without an earlier lock succeeds too.
  c.dev->spec.erase("locked_clocks");
  return NVML_SUCCESS;
}

namespace {

// The set behind a handle this library made and has not freed, else null.
nvmlEventSet_st* live_set(State& s, nvmlEventSet_t set) {
  for (auto& known : s.event_sets) {
    // Matches by address. A freed set is still found here but yields null, so its callers answer
    // kInvalidArgument.
    if (&known == set) return known.freed ? nullptr : &known;
  }
  return nullptr;
}

// Still gives the right number for a freed set, because its entry is kept.
unsigned set_id(nvmlEventSet_t set) { return set != nullptr ? set->id : 0; }

}  // namespace

FAKE_NVML_API nvmlReturn_t nvmlEventSetCreate(nvmlEventSet_t* set) {
  Call c("nvmlEventSetCreate", nullptr);
  if (c.failed()) return c.rc;
  if (set == nullptr) return kInvalidArgument;
  // Appending to a deque leaves references to its existing elements valid, so handles given out
  // earlier keep working; a vector could move them.
  auto& created = c.s.event_sets.emplace_back();
  // Taken after the insertion, so the first set gets 1.
  created.id = static_cast<unsigned>(c.s.event_sets.size());
  *set = &created;
  return NVML_SUCCESS;
}

FAKE_NVML_API nvmlReturn_t nvmlEventSetFree(nvmlEventSet_t set) {
  Call c("nvmlEventSetFree", nullptr, json::array({set_id(set)}));
  if (c.failed()) return c.rc;
  nvmlEventSet_st* live = live_set(c.s, set);
  // Also catches a second free of the same set.
  if (live == nullptr) return kInvalidArgument;
  live->freed = true;
  return NVML_SUCCESS;
}

FAKE_NVML_API nvmlReturn_t nvmlDeviceGetSupportedEventTypes(nvmlDevice_t device, unsigned long long* types) {
  Call c("nvmlDeviceGetSupportedEventTypes", device);
  return c.failed() ? c.rc : put_number(c.spec(), types, "supported_events");
}

// All or nothing: one unsupported bit refuses the whole request and leaves the registrations as
// they were.
FAKE_NVML_API nvmlReturn_t nvmlDeviceRegisterEvents(nvmlDevice_t device, unsigned long long types, nvmlEventSet_t set) {
  Call c("nvmlDeviceRegisterEvents", device, json::array({types, set_id(set)}));
  if (c.failed()) return c.rc;
  nvmlEventSet_st* live = live_set(c.s, set);
  if (live == nullptr) return kInvalidArgument;
  const auto supported = number(c.spec(), "supported_events").value_or(0);
  // With supported 8 and types 24, the bits left over are 16, so the call is refused. Without
  // "supported_events" the mask is 0 and any nonzero request fails.
  if ((types & ~supported) != 0) return kNotSupported;
  // Adds to the mask, so registering 8 and later 16 leaves 24.
  live->registered[c.dev->handle.index] |= types;
  return NVML_SUCCESS;
}

// Delivers the next scripted event at once, or waits and times out when none is left. The
// registrations of the set are not consulted: any live set takes the next event.
FAKE_NVML_API nvmlReturn_t nvmlEventSetWait_v2(nvmlEventSet_t set, nvmlEventData_t* data, unsigned int timeout_ms) {
  unsigned sleep_ms = 0;
  {
    // Lives in an inner block so that the state lock is released before the sleep.
    Call c("nvmlEventSetWait_v2", nullptr, json::array({timeout_ms, set_id(set)}));
    if (c.failed()) return c.rc;
    if (live_set(c.s, set) == nullptr || data == nullptr) return kInvalidArgument;
    const json events = c.s.script.value("events", json::array());
    if (c.s.next_event < events.size()) {
      // The position moves on whatever the entry holds, so a scripted return code is delivered
      // once and the next wait gets the following entry.
      const json& next = events[c.s.next_event++];
      if (next.contains("rc")) return next["rc"].get<int>();
      // An entry without "rc" must have a device, since at() throws on a missing key.
      const json& device = next.at("device");
      if (device.is_number()) {
        const auto index = device.get<std::size_t>();
        if (index >= c.s.devices.size()) return kInvalidArgument;
        data->device = &c.s.devices[index].handle;
      } else {
        // Its index of -1 matches neither the address nor the index test in Call, so a later call
        // with this handle gets kInvalidArgument.
        data->device = &c.s.stray_device;
      }
      data->eventType = next.value("type", nvmlEventTypeXidCriticalError);
      data->eventData = next.value("data", 0ull);
      data->gpuInstanceId = 0xFFFFFFFF;
      data->computeInstanceId = 0xFFFFFFFF;
      return NVML_SUCCESS;
    }
    // With a time-out of 5000 and "wait_sleep_ms" of 10 the wait takes 10 ms, which keeps tests
    // with long time-outs short. Without the key the full time-out is slept.
    sleep_ms = std::min(timeout_ms, c.s.script.value("wait_sleep_ms", timeout_ms));
  }
  // Sleeps without the state lock, so other calls go on meanwhile (as NVML's own waits do).
  std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
  return kTimeout;
}
