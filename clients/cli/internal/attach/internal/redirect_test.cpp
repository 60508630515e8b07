/*
 * Runs RedirectTarget over a table of address pairs, first those that resolve, then those that
 * must be refused.
 */
#include "attach/internal/redirect.h"

#include <gtest/gtest.h>

namespace kavro::attach::internal {
namespace {

TEST(RedirectTarget, ResolvesTheLocationAndRefusesInsecureTargets) {
  struct Case {
    std::string from;
    std::string location;
    std::string want;  // empty: refused
  };
  const Case cases[] = {
      {"https://files.example/a/b", "https://cdn.example/x?sig=1", "https://cdn.example/x?sig=1"},
      {"https://files.example/a/b", "/c/d", "https://files.example/c/d"},
      {"https://files.example/a/b", "c", "https://files.example/a/c"},
      {"https://files.example/a/b", "//cdn.example/e", "https://cdn.example/e"},
      {"http://127.0.0.1:8080/a/b", "/files/1", "http://127.0.0.1:8080/files/1"},
      {"http://127.0.0.1:8080/a/b", "http://localhost:9/q", "http://localhost:9/q"},
      // Never down to plain http, not even to a loopback host.
      {"https://files.example/a", "http://files.example/a", ""},
      {"https://files.example/a", "http://127.0.0.1/a", ""},
      // Plain http only to loopback hosts, and no other scheme.
      {"http://127.0.0.1:8080/a", "http://files.example/a", ""},
      {"https://files.example/a", "ftp://files.example/a", ""},
      {"https://files.example/a", "file:///etc/passwd", ""},
  };
  for (const Case& c : cases) {
    auto got = RedirectTarget(c.from, c.location);
    if (c.want.empty()) {
      // The streamed *got is evaluated only when the expectation fails, so only when there is a
      // value to print.
      EXPECT_FALSE(got) << c.from << " -> " << c.location << " gave " << *got;
    } else {
      // ASSERT ends the test here on a refusal, because the comparison below needs a value.
      ASSERT_TRUE(got) << c.location << ": " << got.error().message;
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace kavro::attach::internal
