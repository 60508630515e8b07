// Base64 (RFC 4648) in its standard and URL-safe alphabets, with or without padding.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace kavro::base::base64 {

enum class Alphabet { kStandard, kURL };

// Encode writes data in the alphabet, padded with "=" to a multiple of four characters when
// pad is true.
std::string Encode(std::string_view data, Alphabet alphabet = Alphabet::kStandard, bool pad = true);

// Decode reads text in the alphabet. With pad true the text must be padded to a multiple of four;
// with pad false it must carry no padding. Any other character, a length that no encoding has, or
// unused bits that are not zero fail with "illegal base64 data at input byte N".
Result<std::string> Decode(std::string_view text, Alphabet alphabet = Alphabet::kStandard,
                           bool pad = true);

}  // namespace kavro::base::base64
