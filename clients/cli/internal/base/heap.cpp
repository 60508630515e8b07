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
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlockBytes));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kRetainedFreeHeap));
  ::mallopt(M_ARENA_MAX, kArenas);
}

void TrimHeap() { ::malloc_trim(0); }

void TrimHeapIfMuchFree() {
  const struct mallinfo2 info = ::mallinfo2();
  if (info.fordblks > kRetainedFreeHeap) TrimHeap();
}

}  // namespace kavro::base
