/*
 * Opens NVML with the dynamic loader, looks up each listed entry point by name, and turns loader
 * failures and return codes into text. NvmlHandle owns the loader handle and the resolved table;
 * NvmlInstance adds a successful nvmlInit_v2 on top and undoes it on destruction. A lookup that
 * fails is stored in its table entry, so it surfaces only when nvml_call uses that entry.
 * memory_info_library keeps a separate handle that is initialised once and shared by its callers.
 */
#include "gpu/nvml_library.hpp"

#include <dlfcn.h>

#include <array>
#include <mutex>

namespace tlvn::gpu {
namespace {

// Reading dlerror also clears it, so the pointer is fetched once and copied before a later loader
// call can overwrite the text.
std::string loader_error() {
  const char* e = ::dlerror();
  return e ? std::string(e) : std::string("unknown dynamic loader error");
}

// NVML's return codes 1 to 22 (index = code).
constexpr std::array<std::string_view, 23> kReturnCodeTexts = {
    "",
    "NVML was not first initialized with nvmlInit()",
    "a supplied argument was invalid",
    "the requested operation is not available on the target device",
    "the current user does not have permission to perform this operation",
    "NVML was already initialized",
    "a query to find an object was unsuccessful",
    "an input argument is not large enough",
    "device's external power cables are not properly attached",
    "NVIDIA driver is not loaded",
    "the provided timeout was reached",
    "NVIDIA kernel detected an interrupt issue with a device",
    "a shared library couldn't be found or loaded",
    "a function couldn't be found in a shared library",
    "the infoROM is corrupted",
    "device fell off the bus or has otherwise become inacessible",
    "device requires a reset before it can be used again",
    "device control has been blocked by the operating system/cgroups",
    "RM detects a driver/library version mismatch",
    "operation cannot be performed because the GPU is currently in use",
    "insufficient memory",
    "no data",
    "the requested vgpu operation is not available on the target device because ECC is enabled",
};

}  // namespace

std::string nvml_error_text(int code) {
  // Index 0 is a placeholder and is skipped: code 7 gives "an input argument is not large enough",
  // while 0, 23 and negative codes reach the last line, e.g. "unexpected enum variant value: 23".
  if (code >= 1 && code < static_cast<int>(kReturnCodeTexts.size())) return std::string(kReturnCodeTexts[code]);
  if (code == 999) return "an internal driver error occurred";
  return "unexpected enum variant value: " + std::to_string(code);
}

std::string NvmlCallError::text() const {
  struct Visitor {
    std::string operator()(const ReturnCode& c) const { return nvml_error_text(c.code); }
    std::string operator()(const MissingSymbol& m) const { return "function symbol failed to load: " + m.loader_text; }
    std::string operator()(const NulByte&) const { return "nul byte inside string"; }
    std::string operator()(const NotUtf8&) const { return "could not interpret string as utf-8"; }
    std::string operator()(const UnknownEnumValue& v) const {
      return "unexpected enum variant value: " + std::to_string(v.value);
    }
  };
  // std::visit needs an overload for every alternative of kind, so a new error kind does not
  // compile until Visitor handles it.
  return std::visit(Visitor{}, kind);
}

std::expected<std::unique_ptr<NvmlHandle>, std::string> NvmlHandle::open(const char* file) {
  ::dlerror();
  void* lib = ::dlopen(file, RTLD_LAZY);
  if (lib == nullptr) return std::unexpected(loader_error());
  // From here the handle owns lib and closes it in its destructor.
  return std::unique_ptr<NvmlHandle>(new NvmlHandle(lib));
}

NvmlHandle::NvmlHandle(void* lib) : lib_(lib) {
  // dlerror is per thread, so the text read right after a failed dlsym is that lookup's own.
  auto resolve = [lib]<class F>(NvmlEntry<F>& entry, const char* name) {
    ::dlerror();
    void* sym = ::dlsym(lib, name);
    if (sym == nullptr) {
      // fn stays null, which is what nvml_call tests before it reports this text as a
      // MissingSymbol.
      entry.error = loader_error();
      return;
    }
    entry.fn = reinterpret_cast<F>(sym);
  };
// The field and the looked-up string come from the same token, so they cannot drift apart.
#define TLVN_NVML_RESOLVE(name) resolve(api_.name, #name);
  TLVN_NVML_ENTRY_POINTS(TLVN_NVML_RESOLVE)
#undef TLVN_NVML_RESOLVE
}

NvmlHandle::~NvmlHandle() {
  if (lib_ != nullptr) ::dlclose(lib_);
}

std::expected<std::unique_ptr<NvmlInstance>, std::string> NvmlInstance::load() {
  auto handle = NvmlHandle::open("libnvidia-ml.so.1");
  if (!handle) {
    return std::unexpected("the NVIDIA management library (libnvidia-ml.so.1) could not be loaded: " + handle.error());
  }
  // A failed init closes the library again when the handle goes out of scope.
  if (auto r = nvml_call((*handle)->api().nvmlInit_v2); !r) return std::unexpected(r.error().text());
  return std::unique_ptr<NvmlInstance>(new NvmlInstance(std::move(*handle)));
}

NvmlInstance::~NvmlInstance() {
  // This body runs before the handle_ member is destroyed, so the shutdown call happens while the
  // library is still open.
  if (handle_->api().nvmlShutdown) (void)handle_->api().nvmlShutdown.fn();
}

const NvmlHandle* memory_info_library() {
  // A function-local static: the first callers wait for the load, later ones
  // read the outcome without locking.
  static const NvmlHandle* const library = []() -> const NvmlHandle* {
    std::unique_ptr<NvmlHandle> handle;
    for (const char* name : {"libnvidia-ml.so", "libnvidia-ml.so.1"}) {
      if (auto h = NvmlHandle::open(name)) {
        handle = std::move(*h);
        break;
      }
    }
    if (!handle) return nullptr;
    const auto& api = handle->api();
    // Returning here destroys handle and closes the library; the null result is then kept in the
    // static, so later calls do not try again.
    if (!api.nvmlInit_v2 || !api.nvmlDeviceGetMemoryInfo_v2) return nullptr;
    if (!nvml_call(api.nvmlInit_v2)) return nullptr;
    // Kept for the life of the process and never shut down.
    return handle.release();
  }();
  return library;
}

}  // namespace tlvn::gpu
