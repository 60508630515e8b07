/*
 * Backs a byte buffer with one anonymous mapping that is taken whole at the start, so filling it
 * needs no further allocation. A non-null data_ marks ownership: a move leaves null behind, and so
 * one object at most unmaps the pages.
 */
#include "base/pagebuf.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kavro::base {
namespace {

size_t PageSize() {
  static const size_t size = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

size_t RoundToPages(size_t n) {
  const size_t page = PageSize();
  return (n + page - 1) / page * page;
}

}  // namespace

Result<PageBuffer> PageBuffer::Reserve(size_t limit) {
  // mmap rejects a length of 0, so a limit of 0 still maps one page, while limit_ stays 0 and
  // leaves no room.
  const size_t mapped = RoundToPages(limit == 0 ? 1 : limit);
  // No swap is set aside: untouched pages cost nothing, and the limit is what may be touched.
  void* data = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (data == MAP_FAILED) return Fail(Errno("mmap", "", errno));
  return PageBuffer(static_cast<char*>(data), mapped, limit);
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      limit_(std::exchange(other.limit_, 0)),
      size_(std::exchange(other.size_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
  if (this != &other) {
    Unmap();
    data_ = std::exchange(other.data_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
    limit_ = std::exchange(other.limit_, 0);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

PageBuffer::~PageBuffer() { Unmap(); }

void PageBuffer::Clear() {
  // MADV_DONTNEED drops the pages but keeps the mapping, so tail() can be written again at once.
  if (size_ > 0) (void)::madvise(data_, RoundToPages(size_), MADV_DONTNEED);
  size_ = 0;
}

void PageBuffer::Unmap() {
  if (data_ != nullptr) ::munmap(data_, mapped_);
  data_ = nullptr;
}

}  // namespace kavro::base
