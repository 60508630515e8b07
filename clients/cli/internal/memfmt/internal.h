// What the parts of memfmt share and nothing else uses.
#pragma once

#include <re2/re2.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memfmt/memfmt.h"

namespace kavro::memfmt::internal {

// Patterns run in Latin-1 mode, so that a byte of invalid UTF-8 matches "." and negated classes
// like any other character. Every non-ASCII literal in the patterns is a whole UTF-8 sequence,
// so valid text matches exactly as in UTF-8 mode.
RE2::Options BytePatternOptions();


// The two halves of a note's normalised text that begins with a complete header.
struct FrontMatter {
  std::string_view header;  // between the marker lines, without the LF before the closing one
  std::string_view body;    // after the closing marker line
};

// SplitFrontMatter cuts the header off a normalised text; nothing when the first line is not
// "---" or no later "---" or "..." line closes the header.
std::optional<FrontMatter> SplitFrontMatter(std::string_view text);

struct Header {
  Map fields;
  std::vector<std::string> warnings;  // "header line %d: %s"
};

// ParseHeader reads the header's "key: value" lines, lists, nested maps and block scalars.
Header ParseHeader(std::string_view header);

}  // namespace kavro::memfmt::internal
