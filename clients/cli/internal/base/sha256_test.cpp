/*
 * Checks digests, HMAC, hexadecimal conversion and comparison against known values and against
 * each other. The file test writes real files in a temporary folder and compares the streamed
 * result with the one-shot digest. It also covers paths that must fail: a missing file, a
 * directory and a FIFO.
 */
#include "base/sha256.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testsupport/tempdir.h"

namespace kavro::base {
namespace {

constexpr char kEmptyDigest[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(Sha256Hex(""), kEmptyDigest);
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256("abc").size(), 32u);
}

TEST(Sha256, StreamingEqualsOneShot) {
  Sha256Hasher h;
  h.Update("a");
  // An empty piece in the middle must leave the digest unchanged.
  h.Update("");
  h.Update("bc");
  EXPECT_EQ(HexLower(h.Final()), Sha256Hex("abc"));
}

TEST(Sha256, FileDigestAndSize) {
  testsupport::TempDir tmp;
  // 204807 bytes against a 65536-byte buffer: three full reads leave 8199 bytes, so at least four
  // are needed.
  std::string big(200 * 1024 + 7, 'q');  // spans several reads
  auto d = Sha256File(tmp.Write("big", big));
  ASSERT_TRUE(d) << d.error().message;
  EXPECT_EQ(d->hex, Sha256Hex(big));
  EXPECT_EQ(d->size, static_cast<int64_t>(big.size()));

  auto empty = Sha256File(tmp.Write("empty", ""));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->hex, kEmptyDigest);
  EXPECT_EQ(empty->size, 0);

  auto missing = Sha256File(tmp.Join("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sys_errno, ENOENT);
  auto dir = Sha256File(tmp.path());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().sys_errno, EISDIR);

  // A FIFO with no writer would block the reading for ever.
  const std::string fifo = tmp.Join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pipe = Sha256File(fifo);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().message, fifo + " is not a regular file");
}

TEST(Sha256, HmacMatchesTheStandardVector) {
  // RFC 4231 test case 2.
  EXPECT_EQ(HmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HmacSha256("k", "d").size(), 32u);
}

TEST(Sha256, HexReadsBackWhatItWrites) {
  // The explicit length 6 is needed because the first byte is zero, where a plain C string would
  // end.
  const std::string bytes("\x00\x7f\x80\xff k", 6);
  EXPECT_EQ(HexLower(bytes), "007f80ff206b");
  EXPECT_EQ(ParseHex("007f80ff206b"), bytes);
  EXPECT_EQ(ParseHex("007F80FF206B"), bytes);
  EXPECT_EQ(ParseHex(""), "");
  // "0" has an odd length; the others have an even length but hold a character that is no digit,
  // in "00 1" the space.
  for (std::string_view bad : {"0", "0g", "zz", "00 1"})
    EXPECT_EQ(ParseHex(bad), std::nullopt) << bad;
}

TEST(Sha256, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  // Equal up to the shorter length, so only the size check tells these apart.
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
}

}  // namespace
}  // namespace kavro::base
