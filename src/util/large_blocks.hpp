#pragma once
// The allocator's handling of large blocks, for the streams that take a
// fresh block of a megabyte or so for every message they receive.

namespace tlvn::util {

// glibc's defaults hand a freed block of a megabyte back to the kernel
// (munmap, or a trim of its arena's top), so the next such block faults every
// page in again: on a virtual machine a fault costs tens of microseconds,
// which capped a stream of such blocks far below what its source delivers.
// After the first call, blocks up to 4 MiB stay in the heap and an arena
// keeps up to 64 MiB of free top. glibc's own threshold rises only once such
// a block has been freed, and trims above twice that; set, the limits hold
// from the first block on. Process-wide, once; later calls do nothing.
void keep_large_blocks_mapped();

}  // namespace tlvn::util
