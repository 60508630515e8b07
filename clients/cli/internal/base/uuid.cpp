/*
 * Builds UUIDs as 16 bytes and converts between bytes and text. Each generator fills the bytes
 * from its own source, then calls SetVersion, which overwrites six bits, and finally Format.
 * Version 7 also keeps process-wide state, the last time value issued, behind a mutex; the other
 * functions keep none.
 */
#include "base/uuid.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <new>
#include <utility>

#include "base/strings.h"

namespace kavro::base::uuid {
namespace {

void SetVersion(Bytes& b, unsigned version) {
  // The low half of byte 6 is kept, which for version 7 holds the top four bits of the counter.
  // This must therefore run after the bytes are filled.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | (version << 4));
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // the RFC 9562 variant
}

// The millisecond and the 12-bit sub-millisecond counter of the next version 7 id. Each id of the
// process takes a value above the last one, so ids made in one process sort in creation order.
std::pair<uint64_t, uint16_t> NextV7Time() {
  static std::mutex mu;
  static uint64_t last = 0;  // milliseconds << 12 | sub-millisecond steps
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  uint64_t ms = static_cast<uint64_t>(ns) / 1000000;
  // Scales the nanoseconds within the millisecond to 0..4095, which fits 12 bits: 500000 ns gives
  // 2048.
  uint64_t sub = (static_cast<uint64_t>(ns) % 1000000) * 4096 / 1000000;
  uint64_t now = ms << 12 | sub;
  std::lock_guard<std::mutex> lock(mu);
  // The clock is read before the lock is taken and may also step back, so now can be at or below
  // last. Adding 1 may carry out of the low 12 bits into the millisecond, which keeps the order
  // but lets ids run ahead of the clock.
  if (now <= last) now = last + 1;
  last = now;
  return {now >> 12, static_cast<uint16_t>(now & 0x0fff)};
}

// Positions in the text; the dash test in Format uses byte indexes instead, where 4, 6, 8 and 10
// mark the same places.
bool DashAt(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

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

Result<Bytes> Parse(std::string_view text) {
  Bytes b{};
  if (text.size() != 36) return Fail("invalid UUID length " + std::to_string(text.size()));
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (DashAt(i)) {
      if (text[i] != '-') return Fail("invalid UUID format");
      continue;
    }
    int v = HexDigitValue(text[i]);
    if (v < 0) return Fail("invalid UUID format");
    // n counts hexadecimal digits without dashes: an even one sets the high half of its byte, an
    // odd one adds the low half. The length and dash checks leave exactly 32 digits, so n / 2 ends
    // at 15.
    b[n / 2] = static_cast<unsigned char>(n % 2 == 0 ? v << 4 : b[n / 2] | v);
    ++n;
  }
  return b;
}

Result<std::string> NewV7() {
  Bytes b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    return Fail("uuid: random source failed");
  }
  auto [ms, seq] = NextV7Time();
  // The low 48 bits of the time go in most significant byte first, so that comparing ids as text
  // compares their times.
  for (int i = 0; i < 6; ++i) b[i] = static_cast<unsigned char>(ms >> (40 - 8 * i));
  b[6] = static_cast<unsigned char>(seq >> 8);
  b[7] = static_cast<unsigned char>(seq);
  SetVersion(b, 7);
  return Format(b);
}

Result<std::string> NewV4() {
  Bytes b{};
  size_t got = 0;
  while (got < b.size()) {
    // The call may return fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from got until all 16 are filled.
    ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errno("uuid: getrandom", "", errno));
    }
    got += static_cast<size_t>(n);
  }
  SetVersion(b, 4);
  return Format(b);
}

std::string NewV5(const Bytes& ns, std::string_view name) {
  std::string input(ns.begin(), ns.end());
  input.append(name);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A one-shot SHA-1 fails only when the library cannot allocate: out of memory.
  if (EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha1(), nullptr) != 1 || len < 16) {
    throw std::bad_alloc();
  }
  Bytes b{};
  // SHA-1 gives 20 bytes; the last four are dropped.
  std::copy(digest, digest + 16, b.begin());
  SetVersion(b, 5);
  return Format(b);
}

}  // namespace kavro::base::uuid
