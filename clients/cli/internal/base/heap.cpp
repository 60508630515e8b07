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

}  // namespace kavro::base
