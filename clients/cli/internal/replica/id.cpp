#include "replica/id.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace kavro::replica {
namespace {

using Bytes = std::array<unsigned char, 16>;

std::string Format(const Bytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

void SetVersion(Bytes& b, unsigned version) {
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | (version << 4));
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 9562 variant
}

// The millisecond and a 12-bit sub-millisecond counter of the next version 7 id. Ids made in one
// process come out in ascending order even within one millisecond, as the queue's ids are sorted.
std::pair<uint64_t, uint16_t> NextV7Time() {
  static std::mutex mu;
  static uint64_t last = 0;  // milliseconds << 12 | sub-millisecond steps
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  uint64_t ms = static_cast<uint64_t>(ns) / 1000000;
  uint64_t sub = (static_cast<uint64_t>(ns) % 1000000) * 4096 / 1000000;
  uint64_t now = ms << 12 | sub;
  std::lock_guard<std::mutex> lock(mu);
  if (now <= last) now = last + 1;
  last = now;
  return {now >> 12, static_cast<uint16_t>(now & 0x0fff)};
}

bool NewV7(Bytes& b) {
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return false;
  auto [ms, seq] = NextV7Time();
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms >> (40 - 8 * i));
  b[6] = static_cast<unsigned char>(seq >> 8);
  b[7] = static_cast<unsigned char>(seq);
  SetVersion(b, 7);
  return true;
}

// The fallback reads the kernel's generator directly, so that it does not depend on the library
// whose failure brought us here.
void NewV4(Bytes& b) {
  size_t got = 0;
  while (got < b.size()) {
    ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("kavro: no secure random source\n", stderr);
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  SetVersion(b, 4);
}

}  // namespace

std::string NewID() {
  Bytes b{};
  if (!NewV7(b)) NewV4(b);
  return Format(b);
}

}  // namespace kavro::replica
