/*
 * Computes SipHash-2-4 and wraps it as a hasher under a key drawn by the process. The text is
 * folded into a four-word state eight bytes at a time, and the state is then mixed further and
 * reduced to one value. The first use of the hasher draws the key, and later uses share it.
 */
#include "base/keyedhash.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace kavro::base {
namespace {

constexpr uint64_t Rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  uint64_t v0, v1, v2, v3;

  void Round() {
    v0 += v1;
    v1 = Rotl(v1, 13);
    v1 ^= v0;
    v0 = Rotl(v0, 32);
    v2 += v3;
    v3 = Rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotl(v1, 17);
    v1 ^= v2;
    v2 = Rotl(v2, 32);
  }

  void Absorb(uint64_t m) {
    v3 ^= m;
    Round();
    Round();
    v0 ^= m;
  }
};

uint64_t LoadLittleEndian(const char* p, size_t n) {
  uint64_t v = 0;
  // The cast keeps a byte of 0x80 or more from being sign-extended over the higher bytes. With n
  // of 0 the result is 0.
  for (size_t i = 0; i < n; ++i) v |= uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
  return v;
}

struct Key {
  uint64_t k0, k1;
};

// The process's key. The system's random source only fails where it does not exist (a kernel
// before 3.17); the clock then still keeps the key from being known in advance.
Key DrawKey() {
  Key key{};
  size_t got = 0;
  while (got < sizeof key) {
    const ssize_t n = ::getrandom(reinterpret_cast<char*>(&key) + got, sizeof key - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < sizeof key) {
    key.k0 ^= static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    key.k1 ^= static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count());
  }
  return key;
}

}  // namespace

uint64_t SipHash24(uint64_t k0, uint64_t k1, std::string_view data) {
  SipState s{k0 ^ 0x736f6d6570736575, k1 ^ 0x646f72616e646f6d, k0 ^ 0x6c7967656e657261,
             k1 ^ 0x7465646279746573};
  // For 15 bytes whole is 8: one full word, then a last word of 7 bytes with 15 in its top byte.
  const size_t whole = data.size() - data.size() % 8;
  for (size_t i = 0; i < whole; i += 8) s.Absorb(LoadLittleEndian(data.data() + i, 8));
  s.Absorb(LoadLittleEndian(data.data() + whole, data.size() - whole) |
           (uint64_t{data.size() & 0xff} << 56));
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.Round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

size_t KeyedHash::operator()(std::string_view text) const {
  // The key must not change while a table lives: a name is found only if it hashes as it did when
  // inserted.
  static const Key key = DrawKey();
  return static_cast<size_t>(SipHash24(key.k0, key.k1, text));
}

}  // namespace kavro::base
