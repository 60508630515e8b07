// The process's heap figures, as the allocator counts them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace kavro::base {

// HeapInUse is the bytes of heap memory allocated and not yet freed: the allocator's small and
// large (mapped) blocks in use.
uint64_t HeapInUse();

// HeapReserved is the bytes the allocator holds from the system: its arenas and mapped blocks.
uint64_t HeapReserved();

// RetainFreedHeap sets the allocator for a long-lived process whose requests each allocate and free
// some megabytes (a full-text search of a large replica): blocks under kMappedBlockBytes come
// from the heap, and up to 64 MiB of free memory at the heap's top is kept, so that the next
// request finds that memory resident instead of faulting it in again page by page. A block of
// kMappedBlockBytes or more comes from a mapping of its own and goes back when it is freed: texts
// of megabytes (request bodies, their values, the texts written of them) taken and freed by many
// threads at once would otherwise leave the heap in pieces, resident at half as much again as they
// held at their peak. It also keeps the allocator to kArenas arenas: with an arena per thread, as
// many as the cores allow, each connection thread would keep what its own request freed, and a
// burst of requests on many connections would leave every arena at its own peak instead of
// reusing one; with a single arena, two threads that allocate without pause (a bootstrap decodes
// rows on one while another writes them) wait for its lock at every other allocation.
void RetainFreedHeap();

// The arenas RetainFreedHeap allows: the main one, and one for a thread that finds it taken.
inline constexpr int kArenas = 2;

// TrimHeap gives the free memory of every arena back to the system, past the thresholds that
// RetainFreedHeap set: for the end of a burst that freed far more than one request needs.
void TrimHeap();

// PrefaultHeap makes `bytes` of heap memory resident for the calling thread's next allocations:
// it allocates them in blocks under kMappedBlockBytes, has the system fault each block's pages in
// with one call, and frees the blocks again, which the heap keeps after RetainFreedHeap. For work
// about to allocate that much in small pieces (a page cache filling up): on a virtual machine a
// page touched for the first time can cost ten microseconds, twenty times its share of the one
// call. Where the system cannot fault pages in ahead, the blocks are only allocated and freed.
void PrefaultHeap(uint64_t bytes);

// The size from which RetainFreedHeap gives a block a mapping of its own.
inline constexpr uint64_t kMappedBlockBytes = uint64_t{1} << 20;

// The free memory RetainFreedHeap lets the heap keep for the next request.
inline constexpr uint64_t kRetainedFreeHeap = uint64_t{64} << 20;

// TrimHeapIfMuchFree trims the heap when the allocator holds more than kRetainedFreeHeap that is
// not in use: what is left of work far larger than a request's, once it is done.
void TrimHeapIfMuchFree();

// TrimHeapIfGrownAndMuchFree is TrimHeapIfMuchFree for a caller that may have done little since
// it last called (a send loop going idle after each small write). Counting what is free walks
// every free block of the heap under the allocator's lock, which takes milliseconds in a heap of
// hundreds of megabytes of small blocks and holds up every thread allocating meanwhile; so it
// counts only when the process's resident memory is kRetainedFreeHeap above the last count's mark
// (a burst of that much work), or kHeapRecount after that count. The mark is what was resident
// after the count, or, when the count gave a burst back, stays below that burst.
void TrimHeapIfGrownAndMuchFree();

// How long TrimHeapIfGrownAndMuchFree goes without counting while the resident memory does not
// grow: memory freed long after it was taken goes back at most this much later.
inline constexpr std::chrono::seconds kHeapRecount{60};

// When TrimHeapIfGrownAndMuchFree last counted: its mark of resident memory and the moment.
struct HeapCount {
  uint64_t resident = 0;
  std::chrono::steady_clock::time_point at;
};

// WorthCounting is TrimHeapIfGrownAndMuchFree's rule: true the first time (no count yet), when
// `resident` exceeds the last count's by more than kRetainedFreeHeap, or kHeapRecount after it.
bool WorthCounting(const std::optional<HeapCount>& last, uint64_t resident,
                   std::chrono::steady_clock::time_point now);

}  // namespace kavro::base
