// A byte buffer of a fixed greatest size in pages of its own, for input whose size a peer
// chooses: memory is used only for the bytes written, the buffer never moves or copies what it
// holds as it fills, and its pages go back to the system as soon as they are let go, whatever the
// allocator keeps for itself.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace kavro::base {

class PageBuffer {
 public:
  // Reserve sets aside address space for limit bytes; fails with "mmap: ..." when there is none.
  [[nodiscard]] static Result<PageBuffer> Reserve(size_t limit);

  // Holds nothing and has no room.
  PageBuffer() = default;
  PageBuffer(PageBuffer&& other) noexcept;
  PageBuffer& operator=(PageBuffer&& other) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer();

  // Where the next bytes go: room() bytes at tail(). Commit(n) then counts n of them as held.
  char* tail() { return data_ + size_; }
  size_t room() const { return limit_ - size_; }
  void Commit(size_t n) { size_ += n; }

  std::string_view view() const { return {data_, size_}; }
  size_t size() const { return size_; }
  size_t limit() const { return limit_; }

  // Clear forgets the bytes held and gives their pages back to the system.
  void Clear();

 private:
  PageBuffer(char* data, size_t mapped, size_t limit)
      : data_(data), mapped_(mapped), limit_(limit) {}
  void Unmap();

  char* data_ = nullptr;
  size_t mapped_ = 0;  // limit_ rounded up to whole pages
  size_t limit_ = 0;
  size_t size_ = 0;
};

}  // namespace kavro::base
