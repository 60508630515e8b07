/*
 * Checks against the kernel's own count of resident pages that the buffer takes memory only as it
 * is written, never moves while filling, and loses its pages on Clear yet can be filled again.
 */
#include "base/pagebuf.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace kavro::base {
namespace {

// The pages of [data, data + n) that are in memory.
size_t ResidentPages(const char* data, size_t n) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // mincore writes one byte for each page, so the vector needs n rounded up to pages; the low bit
  // of each says whether that page is resident.
  std::vector<unsigned char> in((n + page - 1) / page);
  EXPECT_EQ(::mincore(const_cast<char*>(data), n, in.data()), 0);
  size_t resident = 0;
  for (unsigned char p : in) resident += p & 1;
  return resident;
}

TEST(PageBuffer, FillsInPlaceUpToItsLimit) {
  auto buf = PageBuffer::Reserve(10 << 20);
  ASSERT_TRUE(buf.has_value()) << buf.error().message;
  const char* start = buf->tail();
  // Only what was written takes memory.
  EXPECT_EQ(ResidentPages(start, buf->limit()), 0u);
  while (buf->room() > 0) {
    // 300000 does not divide 10 MiB: 34 full steps reach 10200000, and the last one is cut to the
    // 285760 bytes left.
    const size_t n = std::min<size_t>(buf->room(), 300000);
    std::memset(buf->tail(), 'x', n);
    buf->Commit(n);
  }
  EXPECT_EQ(buf->size(), size_t{10} << 20);
  EXPECT_EQ(buf->view().data(), start);
  EXPECT_EQ(buf->view().find_first_not_of('x'), std::string_view::npos);
}

TEST(PageBuffer, ClearGivesThePagesBack) {
  auto buf = PageBuffer::Reserve(4 << 20);
  ASSERT_TRUE(buf.has_value()) << buf.error().message;
  std::memset(buf->tail(), 'x', buf->room());
  buf->Commit(buf->room());
  const char* start = buf->view().data();
  EXPECT_EQ(ResidentPages(start, buf->limit()) * static_cast<size_t>(::sysconf(_SC_PAGESIZE)),
            buf->limit());
  buf->Clear();
  EXPECT_EQ(buf->size(), 0u);
  EXPECT_EQ(ResidentPages(start, buf->limit()), 0u);
  // The mapping must have outlived Clear for this write to succeed.
  std::memcpy(buf->tail(), "ab", 2);
  buf->Commit(2);
  EXPECT_EQ(buf->view(), "ab");
}

}  // namespace
}  // namespace kavro::base
