/*
 * Raises glibc's mmap and trim thresholds once; concurrent first callers wait until both calls are
 * done.
 */
#include "util/large_blocks.hpp"

#include <malloc.h>

#include <mutex>

namespace tlvn::util {

void keep_large_blocks_mapped() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)::mallopt(M_MMAP_THRESHOLD, 4 << 20);
    (void)::mallopt(M_TRIM_THRESHOLD, 64 << 20);
  });
}

}  // namespace tlvn::util
