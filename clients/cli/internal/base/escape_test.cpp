/*
 * Runs tables of input and expected output through both escapers. The terminal cases mix escape
 * sequences, raw bytes and valid UTF-8; most XML inputs appear once for each way of escaping, to
 * show where the two differ.
 */
#include "base/escape.h"

#include <gtest/gtest.h>

namespace kavro::base {
namespace {

TEST(EscapeControls, ShowsTerminalControlsAndBadBytesAsEscapes) {
  struct Case {
    // Some literals are split because a hex escape takes every hex digit after it: "\x9b31m" in
    // one piece would read as one oversized escape. The NUL case passes its length, 7, since a
    // plain literal would end at the NUL.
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

// Text that already holds "&amp;" is escaped again, as nothing is recognised as a reference. In
// the bad-character case the exact way writes three U+FFFD, one each for the byte 0xFF, the
// control 0x01 and the three-byte U+FFFE.
TEST(EscapeXml, EachWayWritesItsOwnReferences) {
  struct Case {
    std::string text;
    XmlEscape how;
    std::string want;
  } cases[] = {
      {"a&b<c>d", XmlEscape::kExact, "a&amp;b&lt;c&gt;d"},
      {"a&b<c>d", XmlEscape::kNamed, "a&amp;b&lt;c&gt;d"},
      {"say \"it's\"", XmlEscape::kExact, "say &#34;it&#39;s&#34;"},
      {"say \"it's\"", XmlEscape::kNamed, "say &quot;it's&quot;"},
      {"tab\tlf\ncr\r", XmlEscape::kExact, "tab&#x9;lf&#xA;cr&#xD;"},
      {"tab\tlf\ncr\r", XmlEscape::kNamed, "tab\tlf\ncr\r"},
      {"&amp;", XmlEscape::kNamed, "&amp;amp;"},
      // An invalid byte, a control XML cannot hold and U+FFFE.
      {"x\xff\x01\xef\xbf\xbey", XmlEscape::kExact, "x\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbdy"},
      {"x\xff\x01\xef\xbf\xbey", XmlEscape::kNamed, "x\xff\x01\xef\xbf\xbey"},
      {"\xd0\xaf \xf0\x9f\x99\x82", XmlEscape::kExact, "\xd0\xaf \xf0\x9f\x99\x82"},
      {"\xd0\xaf \xf0\x9f\x99\x82", XmlEscape::kNamed, "\xd0\xaf \xf0\x9f\x99\x82"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeXml(c.text, c.how), c.want)
        << c.text << (c.how == XmlEscape::kExact ? " exact" : " named");
  }
}

}  // namespace
}  // namespace kavro::base
