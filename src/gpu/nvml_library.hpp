#pragma once
// Opening NVML at run time: the library is never linked, so a node without
// the NVIDIA driver still runs everything that does not need a GPU.
//
// NvmlHandle opens a library and resolves every entry point of
// TLVN_NVML_ENTRY_POINTS once; a missing name only fails the calls that need
// it. NvmlInstance is a handle on which nvmlInit_v2 succeeded. All calls block
// while NVML works: callers on I/O threads go through spawn_blocking.
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "gpu/nvml_api.hpp"

namespace tlvn::gpu {

// Every entry point the worker resolves. One line per name; the pointer type
// is nvml::<name>_fn.
#define TLVN_NVML_ENTRY_POINTS(X)                 \
  X(nvmlInit_v2)                                  \
  X(nvmlShutdown)                                 \
  X(nvmlSystemGetDriverVersion)                   \
  X(nvmlDeviceGetCount_v2)                        \
  X(nvmlDeviceGetHandleByIndex_v2)                \
  X(nvmlDeviceGetHandleByUUID)                    \
  X(nvmlDeviceGetName)                            \
  X(nvmlDeviceGetUUID)                            \
  X(nvmlDeviceGetSerial)                          \
  X(nvmlDeviceGetPciInfo_v3)                      \
  X(nvmlDeviceGetMemoryInfo_v2)                   \
  X(nvmlDeviceGetUtilizationRates)                \
  X(nvmlDeviceGetTemperature)                     \
  X(nvmlDeviceGetPowerUsage)                      \
  X(nvmlDeviceGetEnforcedPowerLimit)              \
  X(nvmlDeviceGetPowerManagementLimit)            \
  X(nvmlDeviceGetPowerManagementLimitConstraints) \
  X(nvmlDeviceSetPowerManagementLimit)            \
  X(nvmlDeviceGetClockInfo)                       \
  X(nvmlDeviceGetMaxClockInfo)                    \
  X(nvmlDeviceGetApplicationsClock)               \
  X(nvmlDeviceGetCudaComputeCapability)           \
  X(nvmlDeviceIsMigDeviceHandle)                  \
  X(nvmlDeviceGetDeviceHandleFromMigDeviceHandle) \
  X(nvmlDeviceGetNvLinkState)                     \
  X(nvmlDeviceGetNvLinkRemotePciInfo_v2)          \
  X(nvmlDeviceGetCurrentClocksThrottleReasons)    \
  X(nvmlDeviceGetTotalEccErrors)                  \
  X(nvmlDeviceGetRetiredPages_v2)                 \
  X(nvmlDeviceGetRetiredPagesPendingStatus)       \
  X(nvmlDeviceGetPcieReplayCounter)               \
  X(nvmlDeviceGetComputeRunningProcesses_v3)      \
  X(nvmlDeviceGetFieldValues)                     \
  X(nvmlDeviceGetCurrPcieLinkGeneration)          \
  X(nvmlDeviceGetMaxPcieLinkGeneration)           \
  X(nvmlDeviceGetCurrPcieLinkWidth)               \
  X(nvmlDeviceGetMaxPcieLinkWidth)                \
  X(nvmlDeviceGetFanSpeed_v2)                     \
  X(nvmlDeviceSetPersistenceMode)                 \
  X(nvmlDeviceSetGpuLockedClocks)                 \
  X(nvmlDeviceResetGpuLockedClocks)               \
  X(nvmlEventSetCreate)                           \
  X(nvmlEventSetFree)                             \
  X(nvmlEventSetWait_v2)                          \
  X(nvmlDeviceGetSupportedEventTypes)             \
  X(nvmlDeviceRegisterEvents)

// The failure of one NVML step.
struct NvmlCallError {
  struct ReturnCode {
    int code;
  };
  struct MissingSymbol {
    std::string loader_text;
  };
  struct NulByte {};
  struct NotUtf8 {};
  struct UnknownEnumValue {
    long long value;
  };
  std::variant<ReturnCode, MissingSymbol, NulByte, NotUtf8, UnknownEnumValue> kind;

  [[nodiscard]] static NvmlCallError code(int rc) { return {ReturnCode{rc}}; }
  [[nodiscard]] std::string text() const;
};

// The fixed text of an NVML return code.
[[nodiscard]] std::string nvml_error_text(int code);
[[nodiscard]] inline std::string nvml_error_text(const NvmlCallError& e) { return e.text(); }

// One resolved entry point: the address, or the loader's text for the name.
template <class F>
struct NvmlEntry {
  F fn = nullptr;
  std::string error;
  [[nodiscard]] explicit operator bool() const { return fn != nullptr; }
};

struct NvmlEntryPoints {
#define TLVN_NVML_FIELD(name) NvmlEntry<nvml::name##_fn> name;
  TLVN_NVML_ENTRY_POINTS(TLVN_NVML_FIELD)
#undef TLVN_NVML_FIELD
};

// Calls one entry point: a missing entry or a return code other than
// NVML_SUCCESS becomes the error.
template <class F, class... Args>
[[nodiscard]] std::expected<void, NvmlCallError> nvml_call(const NvmlEntry<F>& entry, Args... args) {
  if (!entry.fn) return std::unexpected(NvmlCallError{NvmlCallError::MissingSymbol{entry.error}});
  const int rc = entry.fn(args...);
  if (rc != nvml::NVML_SUCCESS) return std::unexpected(NvmlCallError::code(rc));
  return {};
}

// A dynamically opened NVML library with its entry points.
class NvmlHandle {
 public:
  // dlopen with RTLD_LAZY; the error is the loader's message.
  [[nodiscard]] static std::expected<std::unique_ptr<NvmlHandle>, std::string> open(const char* file);
  ~NvmlHandle();
  NvmlHandle(const NvmlHandle&) = delete;
  NvmlHandle& operator=(const NvmlHandle&) = delete;

  [[nodiscard]] const NvmlEntryPoints& api() const { return api_; }

 private:
  explicit NvmlHandle(void* lib);
  void* lib_;
  NvmlEntryPoints api_;
};

// A handle on which nvmlInit_v2 succeeded; destroying it shuts NVML down and
// closes the library.
class NvmlInstance {
 public:
  // Opens "libnvidia-ml.so.1" and initialises it. The error is the text to
  // report for the rest of the process.
  [[nodiscard]] static std::expected<std::unique_ptr<NvmlInstance>, std::string> load();
  ~NvmlInstance();
  NvmlInstance(const NvmlInstance&) = delete;
  NvmlInstance& operator=(const NvmlInstance&) = delete;

  [[nodiscard]] const NvmlEntryPoints& api() const { return handle_->api(); }

 private:
  explicit NvmlInstance(std::unique_ptr<NvmlHandle> h) : handle_(std::move(h)) {}
  std::unique_ptr<NvmlHandle> handle_;
};

// The process-wide second copy of NVML used only for memory readings; loaded
// on first use, never retried, never shut down. Null when unavailable.
[[nodiscard]] const NvmlHandle* memory_info_library();

}  // namespace tlvn::gpu
