#include "base/heap.h"

#include <malloc.h>

namespace kavro::base {

uint64_t HeapInUse() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

uint64_t HeapReserved() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.arena + info.hblkhd;
}

void RetainFreedHeap() {
  constexpr int kMiB = 1024 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, 32 * kMiB);
  ::mallopt(M_TRIM_THRESHOLD, 64 * kMiB);
}

void ReleaseFreedHeap() { ::malloc_trim(0); }

}  // namespace kavro::base
