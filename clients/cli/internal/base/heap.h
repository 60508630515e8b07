// The process's heap figures, as the allocator counts them.
#pragma once

#include <cstdint>

namespace kavro::base {

// HeapInUse is the bytes of heap memory allocated and not yet freed: the allocator's small and
// large (mapped) blocks in use.
uint64_t HeapInUse();

// HeapReserved is the bytes the allocator holds from the system: its arenas and mapped blocks.
uint64_t HeapReserved();

// RetainFreedHeap starts the allocator at the thresholds it would grow into by itself once a
// large block had been freed: blocks up to 32 MiB come from the heap, and up to 64 MiB of free
// memory at the heap's top is kept. For a long-lived process whose requests each allocate and free
// some megabytes (a full-text search of a large replica): with the starting thresholds, that
// memory goes back to the system after every request and the next one faults it in again, page
// by page.
void RetainFreedHeap();

// ReleaseFreedHeap hands the free memory of every arena back to the system, whatever the
// thresholds: for after a large piece of work that is not repeated soon (a first sync), whose
// freed blocks would otherwise stay resident.
void ReleaseFreedHeap();

}  // namespace kavro::base
