// The process's own memory.
#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace qv::proc {

// Hands the heaps' free pages back to the system. glibc keeps the pages of
// freed memory mapped wherever a live allocation sits above them, so after a
// large transient working set the resident size stays at its peak. The walk
// over the heaps costs time in proportion to them: call it after such work,
// not after every small one.
inline void return_free_pages() noexcept {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace qv::proc
