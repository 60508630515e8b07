/*
 * Table-driven tests of URL parsing, of writing a URL back and of the loopback check. Accepted
 * texts are compared part by part, refused ones by their whole error message. Each table row
 * carries its own expectation, and failures print the input, so a new case needs only a new row.
 */
#include "web/urlparse.h"

#include <gtest/gtest.h>

namespace kavro::web {
namespace {

TEST(ParseURL, ReadsThePartsAndWritesThemBack) {
  // There are no columns for the user information and the opaque part; the String checks after the
  // loop cover those.
  struct Case {
    std::string text;
    std::string scheme, host, hostname, port, path, query, fragment;
  } cases[] = {
      {"https://kavro.example", "https", "kavro.example", "kavro.example", "", "", "", ""},
      {"HTTP://Kavro.example:8080/a/b%2Fc/?x=1&y=2#frag", "http", "Kavro.example:8080",
       "Kavro.example", "8080", "/a/b%2Fc/", "x=1&y=2", "frag"},
      {"http://[::1]:9/cb", "http", "[::1]:9", "::1", "9", "/cb", "", ""},
      {"http://user:pw@127.0.0.1/", "http", "127.0.0.1", "127.0.0.1", "", "/", "", ""},
      {"/v1/me?org=o1", "", "", "", "", "/v1/me", "org=o1", ""},
      {"mailto:ann@example.org", "mailto", "", "", "", "", "", ""},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.text);
    // ASSERT leaves the test here on a failure, since the lines below read the parsed value.
    ASSERT_TRUE(u) << c.text << ": " << u.error().message;
    EXPECT_EQ(u->scheme, c.scheme) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.text;
    EXPECT_EQ(u->Port(), c.port) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->raw_query, c.query) << c.text;
    EXPECT_EQ(u->fragment, c.fragment) << c.text;
  }
  // Writing back is not always letter for letter: the scheme comes out in lower case, while the
  // host keeps its capitals.
  EXPECT_EQ(ParseURL("HTTP://Kavro.example:8080/a?x=1#f")->String(),
            "http://Kavro.example:8080/a?x=1#f");
  // The lone "?" survives through force_query, as the query itself is empty.
  EXPECT_EQ(ParseURL("https://u@h/p?")->String(), "https://u@h/p?");
  EXPECT_EQ(ParseURL("mailto:ann@example.org")->String(), "mailto:ann@example.org");
}

TEST(IsLoopbackHost, KnowsTheLoopbackForms) {
  struct Case {
    std::string host;
    bool loopback;
  } cases[] = {{"localhost", true},
               {"LocalHost", true},
               {"127.0.0.1", true},
               {"127.255.0.9", true},
               {"::1", true},
               {"[::1]", true},
               {"localhost.evil", false},
               {"128.0.0.1", false},
               {"::2", false},
               {"example.org", false},
               {"127.0.0.1.nip.io", false},
               {"", false}};
  for (const Case& c : cases) EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.host;
}

// The messages are matched in full, prefix and quoting included, so rewording an error means
// changing its row. The newline row expects the escaped form in the quoted text.
TEST(ParseURL, RefusesMalformedText) {
  struct Case {
    std::string text, error;
  } cases[] = {
      {"https://a b/", "parse \"https://a b/\": invalid character \" \" in host name"},
      {"https://h:8x0/", "parse \"https://h:8x0/\": invalid port \":8x0\" after host"},
      {"http://[::1/", "parse \"http://[::1/\": missing ']' in host"},
      {"http://[::1]x/", "parse \"http://[::1]x/\": invalid port \"x\" after host"},
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"a:b/c", ""},  // a scheme "a" with an opaque part: accepted
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"https://h/%zz", "parse \"https://h/%zz\": invalid URL escape \"%zz\""},
      {"https://h/\n", "parse \"https://h/\\n\": net/url: invalid control character in URL"},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.text);
    // An empty error marks a text that must parse; there is then no message to compare.
    if (c.error.empty()) {
      EXPECT_TRUE(u) << c.text;
      continue;
    }
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(u.error().message, c.error) << c.text;
  }
}

}  // namespace
}  // namespace kavro::web
