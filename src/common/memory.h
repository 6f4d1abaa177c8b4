// How the C library keeps memory that was freed.
#pragma once

#include <cstddef>

namespace kalvido::common {

// Large buffers (a sheet's text, a decoded page) are taken from the heap and, once freed, kept
// for reuse up to `keep_bytes` instead of going back to the system: memory handed back is
// zeroed and faulted in page by page at its next use, and on virtual machines a fault can
// cost more than the work done on that page. The first call decides; later ones change
// nothing. Does nothing where the C library offers no such setting.
void keep_freed_memory(std::size_t keep_bytes);

}  // namespace kalvido::common
