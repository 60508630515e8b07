// A hash for tables indexed by text that comes from outside (the names of a JSON object).
//
// A hash with a fixed seed, as std::hash is, lets whoever writes the text choose keys that all
// share one value: each lookup then walks every key before it, and a table of n such keys is
// built in time that grows with n squared. KeyedHash is SipHash-2-4 under a random key drawn once
// per process, so such keys cannot be chosen without that key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kavro::base {

// SipHash24 is SipHash-2-4 of data under the 128-bit key k0 (its first eight bytes, little-endian)
// and k1 (the next eight).
uint64_t SipHash24(uint64_t k0, uint64_t k1, std::string_view data);

// KeyedHash hashes text with SipHash24 under this process's key; a hasher for unordered
// containers. It is not declared noexcept: the standard library's tables then keep each key's
// hash beside it, instead of computing it again for every key they pass in a bucket.
struct KeyedHash {
  size_t operator()(std::string_view text) const;
};

}  // namespace kavro::base
