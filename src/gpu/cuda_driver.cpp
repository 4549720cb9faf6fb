/*
 * Opens the CUDA driver library at run time and looks up its functions, with failures returned as
 * text. open_libcuda() and resolve_cuda_entry() are the building blocks, used both by single runs
 * with a handle of their own and by load_table(), which fills the table that
 * load_cuda_driver_api() shares across the process. The last two functions turn driver result
 * codes into messages.
 */
#include "gpu/cuda_driver.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

namespace tlvn::gpu {

namespace {

// dlerror() clears the pending error as it returns it, so it is called once and its text copied at
// once.
std::string loader_error_text() {
  const char* text = dlerror();
  return text ? text : "unknown dynamic loader error";
}

// Resolves entries 4 to 20 (and the UUID and error-string entries) into a
// table; the library is closed again on any failure.
std::expected<CudaDriverApi, std::string> load_table() {
  auto opened = open_libcuda();
  if (!opened) return std::unexpected(std::move(opened.error()));
  CudaDriverApi api;
  api.library = *opened;
  void* lib = api.library;

  // The message is already a string of its own when the library is closed, so closing cannot
  // disturb it.
  auto fail = [&](std::string text) -> std::expected<CudaDriverApi, std::string> {
    dlclose(lib);
    return std::unexpected(std::move(text));
  };

  // Both versions have the same signature, so either fits the one field. The newer is preferred,
  // and if neither exists the error names the older one.
  if (auto v2 = resolve_cuda_entry_as<cuda::cuDeviceGetUuid_v2_fn>(lib, "cuDeviceGetUuid_v2")) {
    api.cuDeviceGetUuid = *v2;
  } else if (auto v1 = resolve_cuda_entry_as<cuda::cuDeviceGetUuid_fn>(lib, "cuDeviceGetUuid")) {
    api.cuDeviceGetUuid = *v1;
  } else {
    return fail(v1.error());
  }

  auto init = resolve_cuda_entry_as<cuda::cuInit_fn>(lib, "cuInit");
  if (!init) return fail(init.error());
  // Runs before the remaining lookups, so a driver that cannot initialise is reported as that and
  // not as a missing entry.
  if (const cuda::CUresult rc = (*init)(0); rc != cuda::CUDA_SUCCESS) {
    return fail(fmt::format("cuInit failed (CUresult {})", rc));
  }

  // Optional: without it the load still succeeds and check_cu_result() reports bare numbers.
  if (auto errors = resolve_cuda_entry_as<cuda::cuGetErrorString_fn>(lib, "cuGetErrorString")) {
    api.cuGetErrorString = *errors;
  }

#define TLVN_CUDA_REQUIRE(name)                                           \
  if (auto entry = resolve_cuda_entry_as<cuda::name##_fn>(lib, #name)) {  \
    api.name = *entry;                                                    \
  } else {                                                                \
    return fail(entry.error());                                           \
  }
  TLVN_CUDA_REQUIRE(cuDeviceGetCount)
  TLVN_CUDA_REQUIRE(cuDeviceGet)
  TLVN_CUDA_REQUIRE(cuDeviceGetAttribute)
  TLVN_CUDA_REQUIRE(cuDevicePrimaryCtxRetain)
  TLVN_CUDA_REQUIRE(cuDevicePrimaryCtxRelease_v2)
  TLVN_CUDA_REQUIRE(cuCtxSetCurrent)
  TLVN_CUDA_REQUIRE(cuCtxSynchronize)
  TLVN_CUDA_REQUIRE(cuCtxSetLimit)
  TLVN_CUDA_REQUIRE(cuMemGetInfo_v2)
  TLVN_CUDA_REQUIRE(cuMemAlloc_v2)
  TLVN_CUDA_REQUIRE(cuMemFree_v2)
  TLVN_CUDA_REQUIRE(cuMemsetD32_v2)
  TLVN_CUDA_REQUIRE(cuMemcpyDtoH_v2)
  TLVN_CUDA_REQUIRE(cuModuleLoadDataEx)
  TLVN_CUDA_REQUIRE(cuModuleUnload)
  TLVN_CUDA_REQUIRE(cuModuleGetFunction)
  TLVN_CUDA_REQUIRE(cuLaunchKernel)
#undef TLVN_CUDA_REQUIRE
  return api;
}

}  // namespace

// The caller must close the handle. The loader counts opens, so closing one handle leaves the
// library loaded for other holders.
std::expected<void*, std::string> open_libcuda() {
  void* lib = dlopen("libcuda.so.1", RTLD_LAZY | RTLD_LOCAL);
  if (!lib) return std::unexpected("CUDA driver library (libcuda.so.1) not available: " + loader_error_text());
  return lib;
}

std::expected<void*, std::string> resolve_cuda_entry(void* library, const char* name) {
  // Drops an older error, so that the text read after a failed lookup belongs to this name.
  dlerror();
  void* address = dlsym(library, name);
  if (!address) return std::unexpected(fmt::format("libcuda missing {}: {}", name, loader_error_text()));
  return address;
}

std::expected<const CudaDriverApi*, std::string> load_cuda_driver_api() {
  // A function-local static is initialised once; concurrent first callers
  // wait for that one load.
  static const std::expected<CudaDriverApi, std::string> loaded = load_table();
  // A failed load is remembered too: later calls return a copy of the same error without trying
  // again.
  if (!loaded) return std::unexpected(loaded.error());
  return &*loaded;
}

std::string cu_failure_text(std::string_view name, cuda::CUresult code) {
  return fmt::format("{} failed (CUresult {})", name, code);
}

// Falls back to the number alone when the driver's text function is absent, fails or yields no
// text.
std::expected<void, std::string> check_cu_result(const CudaDriverApi& api, cuda::CUresult code,
                                                 std::string_view name) {
  if (code == cuda::CUDA_SUCCESS) return {};
  if (api.cuGetErrorString) {
    const char* description = nullptr;
    if (api.cuGetErrorString(code, &description) == cuda::CUDA_SUCCESS && description) {
      return std::unexpected(fmt::format("{} failed (CUresult {}: {})", name, code, description));
    }
  }
  return std::unexpected(cu_failure_text(name, code));
}

}  // namespace tlvn::gpu
