/*
 * Supplies the handle types and function-pointer types through which the driver is called after
 * its symbols have been looked up at run time, so nothing here creates a link-time dependency.
 * Each pointer type is the exported symbol's name plus "_fn". The resolving macros in
 * cuda_bandwidth.cpp and cuda_driver.cpp build both the type and the lookup string from that one
 * name, so a "_v2" suffix must stay in it: dropping it would look up a different symbol.
 */
#pragma once
// The CUDA driver entry points the worker calls, declared here from the
// driver's documented ABI (the toolkit is neither needed to build nor to run).
// Only what the GPU tests and the copy-bandwidth measurement use is declared.
// Every function returns a CUresult: 0 is success, any other value a driver
// error code.
#include <cstddef>

namespace tlvn::gpu::cuda {

using CUresult = int;
using CUdevice = int;
using CUdeviceptr = unsigned long long;
using CUdevice_attribute = int;
using CUlimit = int;
using CUjit_option = int;

// Declared but not defined: the code only passes pointers to these four around, and the driver
// owns what they point to. Four distinct types let the compiler reject a module handed over where
// a context is expected.
struct CUctx_st;
struct CUmod_st;
struct CUfunc_st;
struct CUstream_st;
using CUcontext = CUctx_st*;
using CUmodule = CUmod_st*;
using CUfunction = CUfunc_st*;
using CUstream = CUstream_st*;

// Sixteen raw bytes that the driver fills in, not text: there is no terminator, so it must not be
// read as a C string.
struct CUuuid {
  char bytes[16];
};

// The one value that callers compare against. Failure codes are left as plain integers, so a code
// not named here can still be reported by its number.
inline constexpr CUresult CUDA_SUCCESS = 0;

extern "C" {
using cuInit_fn = CUresult (*)(unsigned int flags);
using cuGetErrorString_fn = CUresult (*)(CUresult error, const char** text);
using cuDeviceGetCount_fn = CUresult (*)(int* count);
using cuDeviceGet_fn = CUresult (*)(CUdevice* device, int ordinal);
using cuDeviceGetAttribute_fn = CUresult (*)(int* value, CUdevice_attribute attribute, CUdevice device);
using cuDeviceGetUuid_fn = CUresult (*)(CUuuid* uuid, CUdevice device);
using cuDeviceGetUuid_v2_fn = CUresult (*)(CUuuid* uuid, CUdevice device);
using cuDeviceGetPCIBusId_fn = CUresult (*)(char* bus_id, int len, CUdevice device);
using cuDevicePrimaryCtxRetain_fn = CUresult (*)(CUcontext* context, CUdevice device);
using cuDevicePrimaryCtxRelease_v2_fn = CUresult (*)(CUdevice device);
using cuCtxSetCurrent_fn = CUresult (*)(CUcontext context);
using cuCtxSynchronize_fn = CUresult (*)();
using cuCtxSetLimit_fn = CUresult (*)(CUlimit limit, std::size_t value);
using cuMemGetInfo_v2_fn = CUresult (*)(std::size_t* free_bytes, std::size_t* total_bytes);
using cuMemAlloc_v2_fn = CUresult (*)(CUdeviceptr* pointer, std::size_t bytes);
using cuMemAllocHost_v2_fn = CUresult (*)(void** pointer, std::size_t bytes);
using cuMemFree_v2_fn = CUresult (*)(CUdeviceptr pointer);
using cuMemFreeHost_fn = CUresult (*)(void* pointer);
using cuMemsetD32_v2_fn = CUresult (*)(CUdeviceptr destination, unsigned int value, std::size_t count);
using cuMemcpyDtoH_v2_fn = CUresult (*)(void* destination, CUdeviceptr source, std::size_t bytes);
using cuMemcpyHtoD_v2_fn = CUresult (*)(CUdeviceptr destination, const void* source, std::size_t bytes);
using cuModuleLoadDataEx_fn = CUresult (*)(CUmodule* module, const void* image, unsigned int option_count,
                                           CUjit_option* options, void** option_values);
using cuModuleUnload_fn = CUresult (*)(CUmodule module);
using cuModuleGetFunction_fn = CUresult (*)(CUfunction* function, CUmodule module, const char* name);
using cuLaunchKernel_fn = CUresult (*)(CUfunction function, unsigned int grid_x, unsigned int grid_y,
                                       unsigned int grid_z, unsigned int block_x, unsigned int block_y,
                                       unsigned int block_z, unsigned int shared_bytes, CUstream stream,
                                       void** params, void** extra);
}

}  // namespace tlvn::gpu::cuda
