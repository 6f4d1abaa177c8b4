/*
 * Tunes glibc's allocator once per process so large freed blocks stay in the heap for reuse;
 * elsewhere nothing changes.
 */
#include "common/memory.h"

#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kalvido::common {

void keep_freed_memory([[maybe_unused]] std::size_t keep_bytes) {
#if defined(__GLIBC__)
    static std::once_flag once;
    std::call_once(once, [keep_bytes] {
        mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest glibc allows
        mallopt(M_TRIM_THRESHOLD, static_cast<int>(keep_bytes));
    });
#endif
}

}  // namespace kalvido::common
