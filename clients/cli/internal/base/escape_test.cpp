#include "base/escape.h"

#include <gtest/gtest.h>

namespace kavro::base {
namespace {

TEST(EscapeControls, ShowsTerminalControlsAndBadBytesAsEscapes) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"plain text, \\ and \"quotes\"", "plain text, \\ and \"quotes\""},
      {"tab\tand\nline feed", "tab\tand\nline feed"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},                      // OSC 0
      {"\x1b]8;;http://x\x1b\\link", "\\x1b]8;;http://x\\x1b\\link"},  // OSC 8
      {"\x1b[2J\rcr\x7f", "\\x1b[2J\\x0dcr\\x7f"},                     // CSI, CR, DEL
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"\xc2\x9b"
       "31m c1",
       "\\u009b31m c1"},  // C1 CSI
      {"\x9b"
       "31m raw",
       "\\x9b31m raw"},  // invalid byte
      {"\xd0\x9f\xd1\x80\xd0\xb8\xc2\xa0\xe2\x80\xa6",
       "\xd0\x9f\xd1\x80\xd0\xb8\xc2\xa0\xe2\x80\xa6"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeControls(c.text), c.want) << c.want;
}

}  // namespace
}  // namespace kavro::base
