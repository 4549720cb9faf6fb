#include "gpu/test_kernels.hpp"

namespace tlvn::gpu {

// Written in PTX so that the driver's own compiler builds it for whatever GPU
// is present: no toolkit and no precompiled image travel with the worker.
// tlvn_fill/tlvn_check walk the buffer with a grid stride, so threads leave
// their loops at different times when the word count is not a multiple of
// the grid: their branches are plain, never marked uniform. Mode 0 uses the
// pattern as it is, any other mode mixes in the word's global index so that
// address faults show up. tlvn_burn runs eight independent FMA chains per
// thread that converge to a finite value, and stores their sum so that no
// chain can be optimised away.
const char kTestKernelsPtx[] = R"PTX(// Memory-test and compute-burn kernels, compiled by the driver at load time.
.version 7.0
.target sm_52
.address_size 64

.visible .entry tlvn_fill(
    .param .u64 tlvn_fill_buf,
    .param .u64 tlvn_fill_n,
    .param .u64 tlvn_fill_base,
    .param .u32 tlvn_fill_pattern,
    .param .u32 tlvn_fill_mode
)
{
    .reg .pred %p<3>;
    .reg .b32 %r<10>;
    .reg .b64 %rd<12>;

    ld.param.u64 %rd1, [tlvn_fill_buf];
    ld.param.u64 %rd2, [tlvn_fill_n];
    ld.param.u64 %rd3, [tlvn_fill_base];
    ld.param.u32 %r1, [tlvn_fill_pattern];
    ld.param.u32 %r2, [tlvn_fill_mode];
    cvta.to.global.u64 %rd1, %rd1;
    mov.u32 %r3, %ctaid.x;
    mov.u32 %r4, %ntid.x;
    mov.u32 %r5, %tid.x;
    mul.wide.u32 %rd4, %r3, %r4;
    cvt.u64.u32 %rd5, %r5;
    add.u64 %rd6, %rd4, %rd5;
    mov.u32 %r6, %nctaid.x;
    mul.wide.u32 %rd7, %r6, %r4;
    setp.eq.u32 %p1, %r2, 0;
FILL_LOOP:
    setp.ge.u64 %p2, %rd6, %rd2;
    @%p2 bra FILL_DONE;
    mov.u32 %r7, %r1;
    @%p1 bra FILL_STORE;
    add.u64 %rd8, %rd6, %rd3;
    cvt.u32.u64 %r8, %rd8;
    shr.u64 %rd9, %rd8, 32;
    cvt.u32.u64 %r9, %rd9;
    mul.lo.u32 %r9, %r9, 0x9E3779B9;
    xor.b32 %r7, %r8, %r9;
    xor.b32 %r7, %r7, %r1;
FILL_STORE:
    shl.b64 %rd10, %rd6, 2;
    add.u64 %rd11, %rd1, %rd10;
    st.global.u32 [%rd11], %r7;
    add.u64 %rd6, %rd6, %rd7;
    bra FILL_LOOP;
FILL_DONE:
    ret;
}

.visible .entry tlvn_check(
    .param .u64 tlvn_check_buf,
    .param .u64 tlvn_check_n,
    .param .u64 tlvn_check_base,
    .param .u32 tlvn_check_pattern,
    .param .u32 tlvn_check_mode,
    .param .u64 tlvn_check_errors
)
{
    .reg .pred %p<4>;
    .reg .b32 %r<11>;
    .reg .b64 %rd<14>;

    ld.param.u64 %rd1, [tlvn_check_buf];
    ld.param.u64 %rd2, [tlvn_check_n];
    ld.param.u64 %rd3, [tlvn_check_base];
    ld.param.u32 %r1, [tlvn_check_pattern];
    ld.param.u32 %r2, [tlvn_check_mode];
    ld.param.u64 %rd12, [tlvn_check_errors];
    cvta.to.global.u64 %rd1, %rd1;
    cvta.to.global.u64 %rd12, %rd12;
    mov.u32 %r3, %ctaid.x;
    mov.u32 %r4, %ntid.x;
    mov.u32 %r5, %tid.x;
    mul.wide.u32 %rd4, %r3, %r4;
    cvt.u64.u32 %rd5, %r5;
    add.u64 %rd6, %rd4, %rd5;
    mov.u32 %r6, %nctaid.x;
    mul.wide.u32 %rd7, %r6, %r4;
    setp.eq.u32 %p1, %r2, 0;
CHECK_LOOP:
    setp.ge.u64 %p2, %rd6, %rd2;
    @%p2 bra CHECK_DONE;
    mov.u32 %r7, %r1;
    @%p1 bra CHECK_LOAD;
    add.u64 %rd8, %rd6, %rd3;
    cvt.u32.u64 %r8, %rd8;
    shr.u64 %rd9, %rd8, 32;
    cvt.u32.u64 %r9, %rd9;
    mul.lo.u32 %r9, %r9, 0x9E3779B9;
    xor.b32 %r7, %r8, %r9;
    xor.b32 %r7, %r7, %r1;
CHECK_LOAD:
    shl.b64 %rd10, %rd6, 2;
    add.u64 %rd11, %rd1, %rd10;
    ld.global.u32 %r10, [%rd11];
    setp.ne.u32 %p3, %r10, %r7;
    @%p3 red.global.add.u64 [%rd12], 1;
    add.u64 %rd6, %rd6, %rd7;
    bra CHECK_LOOP;
CHECK_DONE:
    ret;
}

.visible .entry tlvn_burn(
    .param .u64 tlvn_burn_out,
    .param .u32 tlvn_burn_iters
)
{
    .reg .pred %p<2>;
    .reg .b32 %r<8>;
    .reg .f32 %f<18>;
    .reg .b64 %rd<4>;

    ld.param.u64 %rd1, [tlvn_burn_out];
    ld.param.u32 %r1, [tlvn_burn_iters];
    cvta.to.global.u64 %rd1, %rd1;
    mov.u32 %r2, %ctaid.x;
    mov.u32 %r3, %ntid.x;
    mov.u32 %r4, %tid.x;
    mad.lo.u32 %r5, %r2, %r3, %r4;
    cvt.rn.f32.u32 %f1, %r5;
    mul.rn.f32 %f1, %f1, 0f33800000;
    add.rn.f32 %f2, %f1, 0f3F000000;
    add.rn.f32 %f3, %f1, 0f3F100000;
    add.rn.f32 %f4, %f1, 0f3F200000;
    add.rn.f32 %f5, %f1, 0f3F300000;
    add.rn.f32 %f6, %f1, 0f3F400000;
    add.rn.f32 %f7, %f1, 0f3F500000;
    add.rn.f32 %f8, %f1, 0f3F600000;
    add.rn.f32 %f9, %f1, 0f3F700000;
    mov.u32 %r6, 0;
BURN_LOOP:
    setp.ge.u32 %p1, %r6, %r1;
    @%p1 bra.uni BURN_DONE;
    fma.rn.f32 %f2, %f2, 0f3F7FFFFE, 0f33D6BF95;
    fma.rn.f32 %f3, %f3, 0f3F7FFFFE, 0f33D6BF95;
    fma.rn.f32 %f4, %f4, 0f3F7FFFFE, 0f33D6BF95;
    fma.rn.f32 %f5, %f5, 0f3F7FFFFE, 0f33D6BF95;
    fma.rn.f32 %f6, %f6, 0f3F7FFFFE, 0f33D6BF95;
    fma.rn.f32 %f7, %f7, 0f3F7FFFFE, 0f33D6BF95;
    fma.rn.f32 %f8, %f8, 0f3F7FFFFE, 0f33D6BF95;
    fma.rn.f32 %f9, %f9, 0f3F7FFFFE, 0f33D6BF95;
    fma.rn.f32 %f2, %f2, 0f3F7FFFFE, 0f33D6BF95;
    fma.rn.f32 %f3, %f3, 0f3F7FFFFE, 0f33D6BF95;
    fma.rn.f32 %f4, %f4, 0f3F7FFFFE, 0f33D6BF95;
    fma.rn.f32 %f5, %f5, 0f3F7FFFFE, 0f33D6BF95;
    fma.rn.f32 %f6, %f6, 0f3F7FFFFE, 0f33D6BF95;
    fma.rn.f32 %f7, %f7, 0f3F7FFFFE, 0f33D6BF95;
    fma.rn.f32 %f8, %f8, 0f3F7FFFFE, 0f33D6BF95;
    fma.rn.f32 %f9, %f9, 0f3F7FFFFE, 0f33D6BF95;
    fma.rn.f32 %f2, %f2, 0f3F7FFFFE, 0f33D6BF95;
    fma.rn.f32 %f3, %f3, 0f3F7FFFFE, 0f33D6BF95;
    fma.rn.f32 %f4, %f4, 0f3F7FFFFE, 0f33D6BF95;
    fma.rn.f32 %f5, %f5, 0f3F7FFFFE, 0f33D6BF95;
    fma.rn.f32 %f6, %f6, 0f3F7FFFFE, 0f33D6BF95;
    fma.rn.f32 %f7, %f7, 0f3F7FFFFE, 0f33D6BF95;
    fma.rn.f32 %f8, %f8, 0f3F7FFFFE, 0f33D6BF95;
    fma.rn.f32 %f9, %f9, 0f3F7FFFFE, 0f33D6BF95;
    fma.rn.f32 %f2, %f2, 0f3F7FFFFE, 0f33D6BF95;
    fma.rn.f32 %f3, %f3, 0f3F7FFFFE, 0f33D6BF95;
    fma.rn.f32 %f4, %f4, 0f3F7FFFFE, 0f33D6BF95;
    fma.rn.f32 %f5, %f5, 0f3F7FFFFE, 0f33D6BF95;
    fma.rn.f32 %f6, %f6, 0f3F7FFFFE, 0f33D6BF95;
    fma.rn.f32 %f7, %f7, 0f3F7FFFFE, 0f33D6BF95;
    fma.rn.f32 %f8, %f8, 0f3F7FFFFE, 0f33D6BF95;
    fma.rn.f32 %f9, %f9, 0f3F7FFFFE, 0f33D6BF95;
    add.u32 %r6, %r6, 1;
    bra.uni BURN_LOOP;
BURN_DONE:
    add.rn.f32 %f10, %f2, %f3;
    add.rn.f32 %f11, %f4, %f5;
    add.rn.f32 %f12, %f6, %f7;
    add.rn.f32 %f13, %f8, %f9;
    add.rn.f32 %f14, %f10, %f11;
    add.rn.f32 %f15, %f12, %f13;
    add.rn.f32 %f16, %f14, %f15;
    mul.wide.u32 %rd2, %r5, 4;
    add.u64 %rd3, %rd1, %rd2;
    st.global.f32 [%rd3], %f16;
    ret;
}
)PTX";

}  // namespace tlvn::gpu
