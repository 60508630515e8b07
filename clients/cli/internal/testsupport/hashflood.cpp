#include "testsupport/hashflood.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>

#include "base/json.h"

namespace kavro::testsupport {
namespace {

// libstdc++'s _Hash_bytes for 64-bit size_t: each 8-byte block b is mixed into the hash h as
// h = (h ^ Mix(b)) * kMul, the hash starting from kSeed ^ (length * kMul).
constexpr uint64_t kMul = (uint64_t{0xc6a4a793} << 32) + 0x5bd1e995;
constexpr uint64_t kSeed = 0xc70f6907;
constexpr size_t kNameBytes = 16;

// x ^ (x >> 47) undoes itself: the bits it changes are above those it reads.
constexpr uint64_t ShiftMix(uint64_t x) { return x ^ (x >> 47); }

// The multiplicative inverse of an odd number modulo 2^64, by Newton's iteration.
constexpr uint64_t Inverse(uint64_t odd) {
  uint64_t x = odd;
  for (int i = 0; i < 6; ++i) x *= 2 - odd * x;
  return x;
}

constexpr uint64_t Mix(uint64_t block) { return ShiftMix(block * kMul) * kMul; }
constexpr uint64_t Unmix(uint64_t mixed) { return ShiftMix(mixed * Inverse(kMul)) * Inverse(kMul); }

uint64_t Block(const std::string& name, size_t at) {
  uint64_t block = 0;
  std::memcpy(&block, name.data() + at, sizeof block);
  return block;
}

}  // namespace

std::vector<std::string> NamesOfOneHash(size_t count) {
  const uint64_t start = kSeed ^ (kNameBytes * kMul);
  const std::string first(kNameBytes, 'a');
  // Every name leaves the hash here after its two blocks, as the first one does.
  const uint64_t shared = ((start ^ Mix(Block(first, 0))) * kMul) ^ Mix(Block(first, 8));
  std::mt19937_64 random(1);
  std::vector<std::string> names;
  names.reserve(count);
  while (names.size() < count) {
    const uint64_t head = random() & 0x7f7f7f7f7f7f7f7f;
    const uint64_t tail = Unmix(shared ^ ((start ^ Mix(head)) * kMul));
    if ((tail & 0x8080808080808080) != 0) continue;  // ASCII only: UTF-8 that reads back as is
    std::string name(kNameBytes, '\0');
    std::memcpy(name.data(), &head, sizeof head);
    std::memcpy(name.data() + 8, &tail, sizeof tail);
    names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::string> OrdinaryNames(size_t count) {
  std::vector<std::string> names;
  names.reserve(count);
  char name[32];
  for (size_t i = 0; i < count; ++i) {
    std::snprintf(name, sizeof name, "name%012zu", i);
    names.emplace_back(name);
  }
  return names;
}

std::string ObjectOf(const std::vector<std::string>& names) {
  std::string text = "{";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ',';
    base::json::AppendString(text, names[i], false);
    text += ':' + std::to_string(i);
  }
  return text + "}";
}

}  // namespace kavro::testsupport
