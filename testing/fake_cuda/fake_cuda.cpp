// A scripted libcuda.so.1 for tests on machines without a GPU.
//
// The script is the JSON file named by TLVN_FAKE_CUDA_SCRIPT (no variable: a
// driver with no device). Every call is appended as one JSON line to the file
// named by TLVN_FAKE_CUDA_LOG, when set: {"call": name, "args": [...]}; closing
// the library logs {"call": "unload"}.
//
// Script format (every key optional):
//   {
//     "count": n,                         cuDeviceGetCount (default: number of devices)
//     "rc": {"<call>": code | [code, ...]},   return codes by entry point name; a list
//                                         gives one code per call, the last repeating
//     "error_strings": {"<code>": text},  cuGetErrorString; other codes: CUDA_ERROR_INVALID_VALUE
//     "devices": [{
//       "bus_id": text,                   cuDeviceGetPCIBusId (a missing text: CUDA_ERROR_INVALID_VALUE)
//       "uuid": 32 hex digits             cuDeviceGetUuid(_v2) (default: the ordinal in every byte)
//       "attributes": {"<attribute>": value}   cuDeviceGetAttribute (default 0)
//       "memory": {"free", "total"}       cuMemGetInfo_v2 for the current context's device
//     }],
//     "backed": bool,                     device allocations up to "backed_limit" bytes (default
//                                         256 MiB) get real memory; the test kernels then run on
//                                         the CPU and cuMemsetD32/cuMemcpyDtoH move their words
//     "flip_words": n,                    before each tlvn_check, bit 0 of the buffer's first n
//                                         words is flipped (a memory fault)
//     "burn_on_cpu": bool,                tlvn_burn computes its FMA chains (else only returns)
//     "delay_ms": {"<call>": ms}          cuLaunchKernel / cuCtxSynchronize take this long
//   }
// Other allocations are handles, not memory: copies from them move nothing.
#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "gpu/cuda_api.hpp"

using namespace tlvn::gpu::cuda;
using json = nlohmann::json;

// C linkage keeps the plain names that dlsym looks up, and default visibility exports them even in
// a build that hides symbols.
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// These are the numeric values of CUDA_ERROR_INVALID_VALUE and CUDA_ERROR_INVALID_DEVICE.
constexpr CUresult kInvalidValue = 1;
constexpr CUresult kInvalidDevice = 101;

// One instance serves the whole process. The exported functions take the mutex, and the helpers
// that receive a State expect it to be held already.
struct State {
  std::mutex mutex;
  json script = json::object();
  std::map<std::string, std::size_t> calls;  // how many times each entry point ran
  // An ordinal shared by all threads; -1 means no current device, and device() finds nothing for
  // it.
  CUdevice current = -1;
  // Device memory, host memory, modules and functions all draw from this counter, so their handles
  // never coincide and none is null.
  unsigned long long next_handle = 0x1000;
  bool loaded = false;
  // Keyed by the exact handle of the allocation; an address inside a buffer finds nothing.
  std::map<CUdeviceptr, std::vector<std::uint32_t>> memory;  // backed device allocations
  std::map<std::uintptr_t, std::string> functions;           // function handle -> entry name
};

State& state() {
  static State s;
  return s;
}

// The script is read on the first logged call, not when the library loads, so the variable can be
// set up to that point. The flag is set before parsing, so a bad file is not tried again.
void ensure_loaded(State& s) {
  if (s.loaded) return;
  s.loaded = true;
  if (const char* path = std::getenv("TLVN_FAKE_CUDA_SCRIPT")) {
    std::ifstream in(path);
    if (in) s.script = json::parse(in, nullptr, false);
    // A file that is not a JSON object counts as an empty script, which means no devices and
    // success for calls that need none.
    if (s.script.is_discarded() || !s.script.is_object()) s.script = json::object();
  }
}

// The file is opened and closed for each line, so what was logged survives a crash of the process.
// Calls through enter hold the mutex, which keeps the lines whole and in call order.
void log_call(const std::string& name, json args) {
  const char* path = std::getenv("TLVN_FAKE_CUDA_LOG");
  if (!path) return;
  if (FILE* f = std::fopen(path, "a")) {
    const std::string line = json{{"call", name}, {"args", std::move(args)}}.dump() + "\n";
    std::fwrite(line.data(), 1, line.size(), f);
    std::fclose(f);
  }
}

// Logs the call and gives its scripted return code (0 when unscripted).
CUresult enter(State& s, const std::string& name, json args = json::array()) {
  ensure_loaded(s);
  log_call(name, std::move(args));
  // Calls are counted even when no code is scripted. With the list [0, 0, 2], the first two calls
  // return 0 and the third and all later ones return 2.
  const std::size_t n = s.calls[name]++;
  const auto rc = s.script.find("rc");
  if (rc == s.script.end() || !rc->contains(name)) return CUDA_SUCCESS;
  const json& codes = (*rc)[name];
  if (codes.is_array()) {
    if (codes.empty()) return CUDA_SUCCESS;
    return codes[std::min(n, codes.size() - 1)].get<CUresult>();
  }
  return codes.get<CUresult>();
}

// Returns null for an ordinal outside the list. The pointer leads into the script, which does not
// change after loading.
const json* device(State& s, CUdevice d) {
  const auto devices = s.script.find("devices");
  if (devices == s.script.end() || !devices->is_array() || d < 0 || static_cast<std::size_t>(d) >= devices->size()) {
    return nullptr;
  }
  return &(*devices)[static_cast<std::size_t>(d)];
}

// An explicit count may exceed the list. With count 2 and one device, cuDeviceGet accepts ordinal
// 1, but cuDeviceGetAttribute for it returns kInvalidDevice.
int device_count(State& s) {
  if (s.script.contains("count")) return s.script["count"].get<int>();
  const auto devices = s.script.find("devices");
  return devices != s.script.end() && devices->is_array() ? static_cast<int>(devices->size()) : 0;
}

// Both exported UUID functions can be compiled out, which would leave this one without a caller.
[[maybe_unused]] CUresult fill_uuid(const char* name, CUuuid* uuid, CUdevice d) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (const CUresult rc = enter(s, name, {d}); rc != CUDA_SUCCESS) return rc;
  const json* dev = device(s, d);
  if (!dev) return kInvalidDevice;
  const std::string hex = dev->value("uuid", "");
  for (int i = 0; i < 16; ++i) {
    // Byte i comes from digits 2i and 2i+1, so "0a" at the start makes byte 0 equal to 10. Text of
    // another length falls back to the ordinal.
    uuid->bytes[i] =
        hex.size() == 32 ? static_cast<char>(std::stoi(hex.substr(2 * i, 2), nullptr, 16)) : static_cast<char>(d);
  }
  return CUDA_SUCCESS;
}

std::vector<std::uint32_t>* backed(State& s, CUdeviceptr address) {
  const auto it = s.memory.find(address);
  return it == s.memory.end() ? nullptr : &it->second;
}

// Sleeps outside the lock, so other threads' calls go on meanwhile.
void delay(std::unique_lock<std::mutex>& lock, State& s, const std::string& name) {
  // The caller must hold the lock and gets it back held, but other calls may have changed the
  // state in between.
  const auto delays = s.script.find("delay_ms");
  if (delays == s.script.end() || !delays->contains(name)) return;
  const auto ms = (*delays)[name].get<long long>();
  lock.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  lock.lock();
}

// Mode 0 puts the same word everywhere; any other mode makes it depend on the index. With pattern
// 0, index 5 gives 5, and index 2^32 + 5 gives 5 ^ 0x9E3779B9 = 0x9E3779BC, so positions 2^32
// words apart still differ.
std::uint32_t expected_word(std::uint64_t g, std::uint32_t pattern, std::uint32_t mode) {
  if (mode == 0) return pattern;
  return static_cast<std::uint32_t>(g) ^ (static_cast<std::uint32_t>(g >> 32) * 0x9E3779B9u) ^ pattern;
}

// Each entry of params points to one argument's value. T must have the size of the argument the
// caller passed, since that many bytes are read; memcpy makes no demand on alignment.
template <class T>
T param(void** params, int i) {
  T v;
  std::memcpy(&v, params[i], sizeof v);
  return v;
}

// The kernels' effect, computed on the CPU with the same arithmetic.
[[maybe_unused]] void run_kernel(State& s, const std::string& name, unsigned grid, unsigned block, void** params) {
  if (!params) return;
  if (name == "tlvn_fill" || name == "tlvn_check") {
    auto* words = backed(s, param<CUdeviceptr>(params, 0));
    if (!words) return;
    // The requested length is cut to the allocation, so an oversized count cannot run past the
    // vector.
    const auto n = std::min<std::uint64_t>(param<std::uint64_t>(params, 1), words->size());
    // The base shifts the index that goes into each word: with base 100, word 0 is filled and
    // checked as index 100.
    const auto base = param<std::uint64_t>(params, 2);
    const auto pattern = param<std::uint32_t>(params, 3);
    const auto mode = param<std::uint32_t>(params, 4);
    if (name == "tlvn_fill") {
      for (std::uint64_t i = 0; i < n; ++i) (*words)[i] = expected_word(i + base, pattern, mode);
      return;
    }
    const auto flips = std::min<std::uint64_t>(s.script.value("flip_words", std::uint64_t{0}), n);
    // The flips stay in the buffer. After a fill with flip_words 3, the first check counts 3
    // errors; a second check without a new fill flips the same bits back and counts 0.
    for (std::uint64_t i = 0; i < flips; ++i) (*words)[i] ^= 1u;
    auto* counter = backed(s, param<CUdeviceptr>(params, 5));
    std::uint64_t errors = 0;
    for (std::uint64_t i = 0; i < n; ++i) errors += (*words)[i] != expected_word(i + base, pattern, mode);
    // The counter is one 64-bit number held in two 32-bit words. Errors are added to it, so
    // several checks sum up, and it has to be zeroed first because fresh memory is not zero.
    if (counter && counter->size() >= 2) {
      std::uint64_t total = 0;
      std::memcpy(&total, counter->data(), 8);
      total += errors;
      std::memcpy(counter->data(), &total, 8);
    }
  } else if (name == "tlvn_burn" && s.script.value("burn_on_cpu", false)) {
    auto* out = backed(s, param<CUdeviceptr>(params, 0));
    if (!out) return;
    const auto iters = param<std::uint32_t>(params, 1);
    // The constants are given as bit patterns, so no decimal conversion can alter their last bit.
    const float m = std::bit_cast<float>(0x3F7FFFFEu);
    const float c = std::bit_cast<float>(0x33D6BF95u);
    // The product is formed in 64 bits so that it cannot wrap, then cut to the output size,
    // because each thread writes one word.
    const std::uint64_t threads = std::min<std::uint64_t>(std::uint64_t{grid} * block, out->size());
    for (std::uint64_t t = 0; t < threads; ++t) {
      const float b = static_cast<float>(static_cast<std::uint32_t>(t)) * 0x1p-24f;
      float a[8];
      // The eight chains start at b + 0.5, b + 0.5625 and so on up to b + 0.9375.
      for (int k = 0; k < 8; ++k) a[k] = b + (0.5f + 0.0625f * static_cast<float>(k));
      for (std::uint32_t it = 0; it < iters; ++it) {
        for (int rep = 0; rep < 4; ++rep) {
          // fma rounds once; a separate multiplication and addition would round twice and could
          // end in different bits. Each pass of the it loop does 4 steps on 8 values, 32 in all.
          for (float& x : a) x = std::fma(x, m, c);
        }
      }
      // Floating-point addition is not associative, so this grouping is part of the result and
      // must not be rearranged.
      const float sum = ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
      (*out)[t] = std::bit_cast<std::uint32_t>(sum);
    }
  }
}

// The destructor runs when the library is closed or the process exits. It must not use state(),
// which is built later and so may already be destroyed by then.
struct UnloadLogger {
  ~UnloadLogger() { log_call("unload", json::array()); }
} unload_logger;

}  // namespace

FAKE_EXPORT CUresult cuInit(unsigned int flags) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return enter(s, "cuInit", {flags});
}

#ifndef TLVN_FAKE_CUDA_NO_ERROR_STRING
FAKE_EXPORT CUresult cuGetErrorString(CUresult error, const char** text) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (const CUresult rc = enter(s, "cuGetErrorString", {error}); rc != CUDA_SUCCESS) return rc;
  static std::map<int, std::string> kept;  // texts outlive the call, as the driver's do
  const auto strings = s.script.find("error_strings");
  const std::string key = std::to_string(error);
  if (strings == s.script.end() || !strings->contains(key)) {
    *text = nullptr;
    return kInvalidValue;
  }
  // Inserting into a std::map does not move its other entries, so pointers handed out for other
  // codes stay valid.
  kept[error] = (*strings)[key].get<std::string>();
  *text = kept[error].c_str();
  return CUDA_SUCCESS;
}
#endif

FAKE_EXPORT CUresult cuDeviceGetCount(int* count) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (const CUresult rc = enter(s, "cuDeviceGetCount"); rc != CUDA_SUCCESS) return rc;
  *count = device_count(s);
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuDeviceGet(CUdevice* d, int ordinal) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (const CUresult rc = enter(s, "cuDeviceGet", {ordinal}); rc != CUDA_SUCCESS) return rc;
  if (ordinal < 0 || ordinal >= device_count(s)) return kInvalidDevice;
  *d = ordinal;
  return CUDA_SUCCESS;
}

// Attributes are looked up by their number as decimal text, so attribute 16 reads the key "16".
FAKE_EXPORT CUresult cuDeviceGetAttribute(int* value, CUdevice_attribute attribute, CUdevice d) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (const CUresult rc = enter(s, "cuDeviceGetAttribute", {attribute, d}); rc != CUDA_SUCCESS) return rc;
  const json* dev = device(s, d);
  if (!dev) return kInvalidDevice;
  *value = dev->value("attributes", json::object()).value(std::to_string(attribute), 0);
  return CUDA_SUCCESS;
}

#ifndef TLVN_FAKE_CUDA_NO_UUID
FAKE_EXPORT CUresult cuDeviceGetUuid(CUuuid* uuid, CUdevice d) { return fill_uuid("cuDeviceGetUuid", uuid, d); }
#endif
#ifndef TLVN_FAKE_CUDA_NO_UUID_V2
FAKE_EXPORT CUresult cuDeviceGetUuid_v2(CUuuid* uuid, CUdevice d) { return fill_uuid("cuDeviceGetUuid_v2", uuid, d); }
#endif

FAKE_EXPORT CUresult cuDeviceGetPCIBusId(char* bus_id, int len, CUdevice d) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (const CUresult rc = enter(s, "cuDeviceGetPCIBusId", {len, d}); rc != CUDA_SUCCESS) return rc;
  const json* dev = device(s, d);
  if (!dev) return kInvalidDevice;
  // The length check also protects the write to bus_id[len - 1] below.
  if (!dev->contains("bus_id") || len <= 0) return kInvalidValue;
  const std::string text = (*dev)["bus_id"].get<std::string>();
  // strncpy adds no terminator when the text fills the buffer, hence the explicit one. With len 8,
  // "0000:01:00.0" comes out as "0000:01".
  std::strncpy(bus_id, text.c_str(), static_cast<std::size_t>(len));
  bus_id[len - 1] = '\0';
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuDevicePrimaryCtxRetain(CUcontext* context, CUdevice d) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (const CUresult rc = enter(s, "cuDevicePrimaryCtxRetain", {d}); rc != CUDA_SUCCESS) return rc;
  if (!device(s, d)) return kInvalidDevice;
  // A context is its device ordinal plus one, so no context is null.
  *context = reinterpret_cast<CUcontext>(static_cast<std::uintptr_t>(d) + 1);
  return CUDA_SUCCESS;
}

// Retains are not counted, so a release is only logged and leaves the current device as it was.
FAKE_EXPORT CUresult cuDevicePrimaryCtxRelease_v2(CUdevice d) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return enter(s, "cuDevicePrimaryCtxRelease_v2", {d});
}

FAKE_EXPORT CUresult cuCtxSetCurrent(CUcontext context) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // Reverses the plus one of cuDevicePrimaryCtxRetain: context 1 is device 0, and a null context
  // becomes -1, no current device.
  const auto d = static_cast<CUdevice>(reinterpret_cast<std::uintptr_t>(context)) - 1;
  if (const CUresult rc = enter(s, "cuCtxSetCurrent", {d}); rc != CUDA_SUCCESS) return rc;
  s.current = d;
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuCtxSynchronize() {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  const CUresult rc = enter(s, "cuCtxSynchronize");
  // The delay applies even when the scripted code is a failure, unlike in cuLaunchKernel.
  delay(lock, s, "cuCtxSynchronize");
  return rc;
}

FAKE_EXPORT CUresult cuCtxSetLimit(CUlimit limit, std::size_t value) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return enter(s, "cuCtxSetLimit", {limit, value});
}

FAKE_EXPORT CUresult cuMemGetInfo_v2(std::size_t* free_bytes, std::size_t* total_bytes) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (const CUresult rc = enter(s, "cuMemGetInfo_v2"); rc != CUDA_SUCCESS) return rc;
  // With no current device, or one without "memory", both sizes are 0 and the call still succeeds.
  const json* dev = device(s, s.current);
  const json memory = dev ? dev->value("memory", json::object()) : json::object();
  *free_bytes = memory.value("free", std::size_t{0});
  *total_bytes = memory.value("total", std::size_t{0});
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuMemAlloc_v2(CUdeviceptr* pointer, std::size_t bytes) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (const CUresult rc = enter(s, "cuMemAlloc_v2", {bytes}); rc != CUDA_SUCCESS) return rc;
  *pointer = s.next_handle++;
  // An allocation above the limit still succeeds, but as a bare handle whose contents are not
  // kept.
  if (s.script.value("backed", false) && bytes <= s.script.value("backed_limit", std::size_t{256} << 20)) {
    // The size is rounded up to whole words, so 5 bytes take 2. The filler is not zero, so a
    // buffer that was never written does not pass for a cleared one.
    s.memory[*pointer].assign((bytes + 3) / 4, 0xDEADBEEFu);
  }
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuMemAllocHost_v2(void** pointer, std::size_t bytes) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (const CUresult rc = enter(s, "cuMemAllocHost_v2", {bytes}); rc != CUDA_SUCCESS) return rc;
  *pointer = reinterpret_cast<void*>(static_cast<std::uintptr_t>(s.next_handle++));
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuMemFree_v2(CUdeviceptr pointer) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // The backing memory goes whatever code is scripted for this call; a bare handle has none to
  // erase.
  s.memory.erase(pointer);
  return enter(s, "cuMemFree_v2", {pointer});
}

FAKE_EXPORT CUresult cuMemFreeHost(void* pointer) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return enter(s, "cuMemFreeHost", {reinterpret_cast<std::uintptr_t>(pointer)});
}

FAKE_EXPORT CUresult cuMemsetD32_v2(CUdeviceptr destination, unsigned int value, std::size_t count) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (const CUresult rc = enter(s, "cuMemsetD32_v2", {destination, value, count}); rc != CUDA_SUCCESS) return rc;
  // The count is in 32-bit words, not bytes, and is cut to the allocation.
  if (auto* words = backed(s, destination)) std::fill_n(words->begin(), std::min(count, words->size()), value);
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuMemcpyDtoH_v2(void* destination, CUdeviceptr source, std::size_t bytes) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (const CUresult rc = enter(s, "cuMemcpyDtoH_v2", {reinterpret_cast<std::uintptr_t>(destination), source, bytes});
      rc != CUDA_SUCCESS) {
    return rc;
  }
  // For a backed source, the destination must be real memory with room for the bytes copied. The
  // limit is compared in bytes, hence the factor 4.
  if (auto* words = backed(s, source)) std::memcpy(destination, words->data(), std::min(bytes, words->size() * 4));
  return CUDA_SUCCESS;
}

// The copy is logged but leaves backed memory unchanged; only the fill call and the kernels write
// to it.
FAKE_EXPORT CUresult cuMemcpyHtoD_v2(CUdeviceptr destination, const void* source, std::size_t bytes) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return enter(s, "cuMemcpyHtoD_v2", {destination, reinterpret_cast<std::uintptr_t>(source), bytes});
}

// The image is never looked at, so any module loads; of the options only their number is logged.
FAKE_EXPORT CUresult cuModuleLoadDataEx(CUmodule* module, const void*, unsigned int option_count, CUjit_option*,
                                        void**) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (const CUresult rc = enter(s, "cuModuleLoadDataEx", {option_count}); rc != CUDA_SUCCESS) return rc;
  *module = reinterpret_cast<CUmodule>(static_cast<std::uintptr_t>(s.next_handle++));
  return CUDA_SUCCESS;
}

FAKE_EXPORT CUresult cuModuleUnload(CUmodule) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  return enter(s, "cuModuleUnload");
}

// Any name is accepted. It is stored under the new handle, and cuLaunchKernel uses it to choose
// what to compute.
FAKE_EXPORT CUresult cuModuleGetFunction(CUfunction* function, CUmodule, const char* name) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (const CUresult rc = enter(s, "cuModuleGetFunction", {name ? name : ""}); rc != CUDA_SUCCESS) return rc;
  const auto handle = static_cast<std::uintptr_t>(s.next_handle++);
  s.functions[handle] = name ? name : "";
  *function = reinterpret_cast<CUfunction>(handle);
  return CUDA_SUCCESS;
}

#ifndef TLVN_FAKE_CUDA_NO_LAUNCH
FAKE_EXPORT CUresult cuLaunchKernel(CUfunction function, unsigned int grid_x, unsigned int grid_y, unsigned int grid_z,
                                    unsigned int block_x, unsigned int block_y, unsigned int block_z,
                                    unsigned int shared_bytes, CUstream, void** params, void**) {
  auto& s = state();
  std::unique_lock lock(s.mutex);
  const auto fn = s.functions.find(reinterpret_cast<std::uintptr_t>(function));
  // An unknown handle gives an empty name, which matches no kernel, so the launch is logged and
  // succeeds without effect.
  const std::string name = fn == s.functions.end() ? "" : fn->second;
  const CUresult rc =
      enter(s, "cuLaunchKernel", {grid_x, grid_y, grid_z, block_x, block_y, block_z, shared_bytes, name});
  if (rc != CUDA_SUCCESS) return rc;
  // The kernel finishes here, under the lock, so its results are in memory before the delay
  // starts. Only the x sizes matter to it, and a scripted failure above skips both steps.
  run_kernel(s, name, grid_x, block_x, params);
  delay(lock, s, "cuLaunchKernel");
  return CUDA_SUCCESS;
}
#endif
