// UUIDs (RFC 9562) in their 36-character lower-case hyphenated text form: random (version 4),
// name-based over SHA-1 (version 5) and time-ordered (version 7).
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavro::base::uuid {

using Bytes = std::array<unsigned char, 16>;

// The namespace for ISO object identifiers, "6ba7b812-9dad-11d1-80b4-00c04fd430c8".
inline constexpr Bytes kNamespaceOID = {0x6b, 0xa7, 0xb8, 0x12, 0x9d, 0xad, 0x11, 0xd1,
                                        0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// Format writes the 16 bytes as 8-4-4-4-12 lower-case hexadecimal digits.
std::string Format(const Bytes& b);

// Parse reads the hyphenated text form (either letter case); any other form fails.
Result<Bytes> Parse(std::string_view text);

// NewV7 returns a version 7 id: the Unix time in milliseconds, a 12-bit counter that keeps the
// ids of one process in ascending order within a millisecond, and 62 random bits (OpenSSL).
// Fails only when the random source fails. Safe from any thread.
Result<std::string> NewV7();

// NewV4 returns a random version 4 id with its bits from the kernel's generator, so that it still
// works when the library generator behind NewV7 has failed.
Result<std::string> NewV4();

// NewV5 returns the name-based id of `name` in namespace `ns`: SHA-1 over the namespace's 16
// bytes and the name, cut to 16 bytes, with the version and variant bits set.
std::string NewV5(const Bytes& ns, std::string_view name);

}  // namespace kavro::base::uuid
