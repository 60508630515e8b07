// The process's heap figures, as the allocator counts them.
#pragma once

#include <cstdint>

namespace kavro::base {

// HeapInUse is the bytes of heap memory allocated and not yet freed: the allocator's small and
// large (mapped) blocks in use.
uint64_t HeapInUse();

// HeapReserved is the bytes the allocator holds from the system: its arenas and mapped blocks.
uint64_t HeapReserved();

}  // namespace kavro::base
