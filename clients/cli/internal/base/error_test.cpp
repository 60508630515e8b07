/*
 * Checks that kind, payload and errno survive wrapping and joining, and that the composed texts
 * come out exactly.
 */
#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace kavro::base {
namespace {

constexpr Kind kTestKind{"test kind"};
struct Detail {
  int code;
};

TEST(Error, WrapKeepsKindPayloadAndErrnoReachable) {
  Error root = WithPayload("bad thing", Detail{7}, &kTestKind);
  root.sys_errno = ENOENT;
  // Two wraps put the payload two causes deep, so As has to recurse; the errno is copied outwards
  // at each wrap.
  Error outer = Wrap("load config", Wrap("read file", root));
  EXPECT_EQ(outer.message, "load config: read file: bad thing");
  EXPECT_TRUE(Is(outer, kTestKind));
  ASSERT_NE(As<Detail>(outer), nullptr);
  EXPECT_EQ(As<Detail>(outer)->code, 7);
  EXPECT_EQ(ErrnoOf(outer), ENOENT);
}

TEST(Error, JoinSeparatesTextsAndFindsMemberKinds) {
  // The empty middle error is skipped, which is why only one line feed separates the texts.
  Error joined = Join({Error("first"), Error(), Error(kTestKind, "second")});
  EXPECT_EQ(joined.message, "first\nsecond");
  EXPECT_TRUE(Is(joined, kTestKind));
  EXPECT_FALSE(Is(Error("plain"), kTestKind));
}

TEST(Error, ErrnoTextIsLowerCasedWithOpAndPath) {
  EXPECT_EQ(Errno("open", "/x", ENOENT).message, "open /x: no such file or directory");
  EXPECT_EQ(Errno("flock", "", EBADF).message, "flock: bad file descriptor");
}

}  // namespace
}  // namespace kavro::base
