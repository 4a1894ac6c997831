#include "avatar/freed_memory.hpp"

#include <climits>

#include <mlx/memory.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace qv::avatar {

void keepFreedMemory() {
#ifdef __GLIBC__
  // One arena: a thread's arena cannot hold a block over 64 MB, which would
  // then be mapped on its own whatever the settings. No mapped blocks: every
  // block comes from the heap and goes back to it. And the heap's top is
  // kept (up to the largest threshold the call takes, 2 GiB).
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_MAX, 0);
  mallopt(M_TRIM_THRESHOLD, INT_MAX);
#endif
}

void returnFreedMemory() {
  mlx::core::clear_cache();
#ifdef __GLIBC__
  // Returns the heap's top and, since glibc 2.8, every whole free page within.
  malloc_trim(0);
#endif
}

}  // namespace qv::avatar
