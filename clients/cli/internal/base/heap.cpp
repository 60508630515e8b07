#include "base/heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer the heap is the sanitizer's. glibc's figures would describe an allocator
// that nothing uses, and glibc readies that allocator at the first call from any thread, marking it
// ready before its bins are: a second thread reading it then followed a null pointer. g++ ships no
// header that declares these.
extern "C" {
size_t __sanitizer_get_current_allocated_bytes();
size_t __sanitizer_get_heap_size();
size_t __sanitizer_get_free_bytes();
void __sanitizer_purge_allocator();
}
#endif

namespace kavro::base {

#if defined(__SANITIZE_ADDRESS__)

uint64_t HeapInUse() { return __sanitizer_get_current_allocated_bytes(); }

uint64_t HeapReserved() { return __sanitizer_get_heap_size(); }

void TrimHeap() { __sanitizer_purge_allocator(); }

void TrimHeapIfMuchFree() {
  if (__sanitizer_get_free_bytes() > kRetainedFreeHeap) TrimHeap();
}

#else

uint64_t HeapInUse() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.uordblks + info.hblkhd;
}

uint64_t HeapReserved() {
  const struct mallinfo2 info = ::mallinfo2();
  return info.arena + info.hblkhd;
}

void TrimHeap() { ::malloc_trim(0); }

void TrimHeapIfMuchFree() {
  const struct mallinfo2 info = ::mallinfo2();
  if (info.fordblks > kRetainedFreeHeap) TrimHeap();
}

#endif

void RetainFreedHeap() {
  ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMappedBlockBytes));
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kRetainedFreeHeap));
  ::mallopt(M_ARENA_MAX, kArenas);
}

void PrefaultHeap(uint64_t bytes) {
  // Blocks of half the mapping threshold come from the heap itself.
  constexpr uint64_t kBlock = kMappedBlockBytes / 2;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  std::vector<void*> blocks;
  blocks.reserve(bytes / kBlock + 1);
  for (uint64_t held = 0; held < bytes; held += kBlock) {
    void* block = std::malloc(kBlock);
    if (block == nullptr) break;
    blocks.push_back(block);
    // The whole pages inside the block; a failure (a kernel without the call) leaves them to be
    // faulted in when used.
    const auto start = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<uintptr_t>(block) + kBlock) & ~(page - 1);
    (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_POPULATE_WRITE);
  }
  // Freed from the last, each block joins the free memory after it.
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) std::free(*it);
}

}  // namespace kavro::base
