#pragma once
// The GPU code of the memory test and the compute burn, as PTX text handed to
// cuModuleLoadDataEx (NUL-terminated). Entry points and parameters in order:
//   tlvn_fill (buf u64, n u64, base u64, pattern u32, mode u32)
//   tlvn_check(buf u64, n u64, base u64, pattern u32, mode u32, errors u64)
//   tlvn_burn (out u64, iters u32)
namespace tlvn::gpu {

extern const char kTestKernelsPtx[];

}  // namespace tlvn::gpu
