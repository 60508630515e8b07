/*
 * Checks the codec with tables of literal cases: the first test takes each pair through Encode and
 * back through Decode, the second gives Decode malformed text and compares the whole message,
 * offset included.
 */
#include "base/base64.h"

#include <gtest/gtest.h>

namespace kavro::base::base64 {
namespace {

TEST(Base64, EncodesAndDecodesBothAlphabets) {
  // The bytes fb ff fe split into the values 62, 63, 63, 62, the two places where the alphabets
  // differ, so the same data reads +//+ in one and -__- in the other.
  struct Case {
    std::string data;
    Alphabet alphabet;
    bool pad;
    std::string text;
  } cases[] = {
      {"", Alphabet::kStandard, true, ""},
      {"f", Alphabet::kStandard, true, "Zg=="},
      {"fo", Alphabet::kStandard, true, "Zm8="},
      {"foo", Alphabet::kStandard, true, "Zm9v"},
      {"foob", Alphabet::kStandard, false, "Zm9vYg"},
      {"\xfb\xff\xfe", Alphabet::kStandard, true, "+//+"},
      {"\xfb\xff\xfe", Alphabet::kURL, false, "-__-"},
      {"\xfb\xff", Alphabet::kURL, false, "-_8"},
      {"\xfb\xff", Alphabet::kURL, true, "-_8="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.data, c.alphabet, c.pad), c.text) << c.text;
    auto back = Decode(c.text, c.alphabet, c.pad);
    // ASSERT ends the test before *back is read from a failed decode.
    ASSERT_TRUE(back) << c.text << ": " << back.error().message;
    EXPECT_EQ(*back, c.data) << c.text;
  }
}

TEST(Base64, RefusesTextNoEncodingProduces) {
  // The offset depends on which check fires first. "Zm9v\n" fails on its length of 5, before the
  // newline is looked up, and "Zh==" gets as far as the leftover bits.
  struct Case {
    std::string text;
    Alphabet alphabet;
    bool pad;
    std::string message;
  } cases[] = {
      {"Zg=", Alphabet::kStandard, true, "illegal base64 data at input byte 0"},
      {"Zg==", Alphabet::kStandard, false, "illegal base64 data at input byte 2"},
      {"Zh==", Alphabet::kStandard, true, "illegal base64 data at input byte 1"},
      {"Z", Alphabet::kURL, false, "illegal base64 data at input byte 0"},
      {"+/8", Alphabet::kURL, false, "illegal base64 data at input byte 0"},
      {"-_8", Alphabet::kStandard, false, "illegal base64 data at input byte 0"},
      {"Zm9v\n", Alphabet::kStandard, false, "illegal base64 data at input byte 4"},
  };
  for (const Case& c : cases) {
    auto r = Decode(c.text, c.alphabet, c.pad);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace kavro::base::base64
