#include "base/heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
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

namespace {
uint64_t FreeHeap() { return __sanitizer_get_free_bytes(); }
}  // namespace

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

namespace {
uint64_t FreeHeap() { return ::mallinfo2().fordblks; }
}  // namespace

#endif

namespace {

// The resident memory that no file backs (the heap, stacks), in bytes; 0 when the system does not
// tell. One read of a line the kernel writes, unlike a count of the heap's free blocks.
uint64_t AnonymousResident() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0, file_backed = 0;
  if (!(statm >> size >> resident >> file_backed)) return 0;
  return (resident - std::min(resident, file_backed)) *
         static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace

bool WorthCounting(const std::optional<HeapCount>& last, uint64_t resident,
                   std::chrono::steady_clock::time_point now) {
  return !last || resident > last->resident + kRetainedFreeHeap || now - last->at >= kHeapRecount;
}

void TrimHeapIfMuchFree() {
  if (FreeHeap() > kRetainedFreeHeap) TrimHeap();
}

void TrimHeapIfGrownAndMuchFree() {
  static std::mutex count_mu;
  static std::optional<HeapCount> last;  // guarded by count_mu
  std::lock_guard<std::mutex> lock(count_mu);
  const uint64_t resident = AnonymousResident();
  const auto now = std::chrono::steady_clock::now();
  if (!WorthCounting(last, resident, now)) {
    // What others gave back lowers the mark, so that the next burst counts from there.
    last->resident = std::min(last->resident, resident);
    return;
  }
  const bool much_free = FreeHeap() > kRetainedFreeHeap;
  if (much_free) TrimHeap();
  const uint64_t after = AnonymousResident();
  if (last && much_free && resident - std::min(resident, after) >= kRetainedFreeHeap) {
    // A burst went back: the mark stays below it, so that the next call counts again while the
    // process is still that much larger, and what other threads of the burst free later goes back
    // as well. Otherwise what is resident is in use, or free blocks the trim cannot give back.
    *last = HeapCount{std::min(last->resident, after), now};
  } else {
    last = HeapCount{after, now};
  }
}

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
