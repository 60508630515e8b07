// Hostile JSON for tests and benchmarks of what a reader costs: object names chosen to share one
// hash under the standard library's string hash, whose seed is fixed and public.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kavro::testsupport {

// NamesOfOneHash is count distinct names of 16 ASCII bytes (control characters, quotes and
// backslashes among them) that all have one std::hash<std::string_view> value: the 64-bit
// MurmurHash of libstdc++ under its fixed seed, whose last block can be solved for whatever the
// first one is.
std::vector<std::string> NamesOfOneHash(std::size_t count);

// OrdinaryNames is count distinct names of 16 bytes ("name000000000001", ...).
std::vector<std::string> OrdinaryNames(std::size_t count);

// ObjectOf is the JSON text of one object with a member per name, each worth its position.
std::string ObjectOf(const std::vector<std::string>& names);

}  // namespace kavro::testsupport
