/*
 * Converts bytes to base64 text and back by moving bits through an integer, six per character and
 * eight per byte. Decode is strict: it accepts just the text that Encode writes for the same
 * alphabet and pad, and names an offset for anything else.
 */
#include "base/base64.h"

#include <array>

namespace kavro::base::base64 {

namespace {

constexpr std::string_view kStandardChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view CharsOf(Alphabet a) { return a == Alphabet::kURL ? kURLChars : kStandardChars; }

Error IllegalAt(size_t at) {
  return Error("illegal base64 data at input byte " + std::to_string(at));
}

}  // namespace

std::string Encode(std::string_view data, Alphabet alphabet, bool pad) {
  const std::string_view chars = CharsOf(alphabet);
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts to uint8_t keep a byte such as 0xfb from being sign-extended where char is signed,
    // which would spoil the higher bits of v.
    const uint32_t v = static_cast<uint8_t>(data[i]) << 16 |
                       static_cast<uint8_t>(data[i + 1]) << 8 | static_cast<uint8_t>(data[i + 2]);
    out += chars[v >> 18 & 63];
    out += chars[v >> 12 & 63];
    out += chars[v >> 6 & 63];
    out += chars[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest == 0) return out;
  uint32_t v = static_cast<uint8_t>(data[i]) << 16;
  if (rest == 2) v |= static_cast<uint8_t>(data[i + 1]) << 8;
  // One byte left over gives two characters, two give three: "fo" becomes Zm8, then one "=" if
  // padded.
  out += chars[v >> 18 & 63];
  out += chars[v >> 12 & 63];
  if (rest == 2) out += chars[v >> 6 & 63];
  if (pad) out.append(rest == 1 ? "==" : "=");
  return out;
}

Result<std::string> Decode(std::string_view text, Alphabet alphabet, bool pad) {
  std::array<int8_t, 256> value;
  value.fill(-1);
  const std::string_view chars = CharsOf(alphabet);
  for (size_t k = 0; k < chars.size(); ++k)
    value[static_cast<uint8_t>(chars[k])] = static_cast<int8_t>(k);

  size_t data_len = text.size();
  if (pad) {
    // Names the start of the incomplete group: 7 characters give offset 4.
    if (text.size() % 4 != 0) return Fail(IllegalAt(text.size() / 4 * 4));
    while (data_len > 0 && text.size() - data_len < 2 && text[data_len - 1] == '=') --data_len;
  } else if (data_len % 4 == 1) {
    // A single character past the last whole group holds 6 bits, too few for a byte.
    return Fail(IllegalAt(data_len - 1));
  }

  std::string out;
  out.reserve(data_len * 3 / 4);
  // acc is never cleared: old bits shift out at the top and only the low ones are read. For "Zg",
  // 25 and 32 make 1632 with 12 bits; 1632 >> 4 is 102, an "f", and the 4 bits left are zero. "Zh"
  // makes 1633, which leaves a 1 and is refused.
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    const int8_t v = value[static_cast<uint8_t>(text[i])];
    if (v < 0) return Fail(IllegalAt(i));
    acc = acc << 6 | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits & 0xff);
    }
  }
  // The bits left over after the last whole byte must be zero, so that each text has one decoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return Fail(IllegalAt(data_len - 1));
  return out;
}

}  // namespace kavro::base::base64
