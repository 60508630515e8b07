/*
 * Checks escaping in both directions, the encoding and parsing of query values, and the header
 * list. Escape cases are run forwards and backwards from one table, and parsed queries are
 * compared by encoding them again, which shows names, values and order in one string.
 */
#include "web/url.h"

#include <gtest/gtest.h>

#include "web/headers.h"

namespace kavro::web {
namespace {

TEST(URLEscape, QueryAndPathForms) {
  struct Case {
    std::string plain, query, path;
  } cases[] = {
      {"", "", ""},
      {"a-z_0.9~", "a-z_0.9~", "a-z_0.9~"},
      {"a b", "a+b", "a%20b"},
      {"x/y?z#w", "x%2Fy%3Fz%23w", "x%2Fy%3Fz%23w"},
      {"$&+:=@", "%24%26%2B%3A%3D%40", "$&+:=@"},
      {";,", "%3B%2C", "%3B%2C"},
      {"\xc3\xa9\x01", "%C3%A9%01", "%C3%A9%01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryEscape(c.plain), c.query) << c.plain;
    EXPECT_EQ(PathEscape(c.plain), c.path) << c.plain;
    EXPECT_EQ(QueryUnescape(c.query).value(), c.plain) << c.query;
    EXPECT_EQ(PathUnescape(c.path).value(), c.plain) << c.path;
  }
  EXPECT_EQ(PathUnescape("a+b").value(), "a+b");
  EXPECT_EQ(QueryUnescape("a+b").value(), "a b");
  // These cover a "%" with no digit, with one digit, with two bad ones and with a bad first digit
  // after other text.
  for (const char* bad : {"%", "%4", "%zz", "a%g1"}) {
    auto r = QueryUnescape(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().message.starts_with("invalid URL escape \"%")) << r.error().message;
  }
}

TEST(Values, EncodeSortsNamesAndKeepsValueOrder) {
  Values v;
  v.Add("scope", "b a");
  v.Add("client_id", "kavro-cli");
  v.Add("scope", "c");
  // Although added last, grant_type is written between client_id and scope, because names are
  // sorted.
  v.Set("grant_type", "urn:x");
  EXPECT_EQ(v.Encode(), "client_id=kavro-cli&grant_type=urn%3Ax&scope=b+a&scope=c");
  EXPECT_EQ(v.Get("scope"), "b a");
  EXPECT_EQ(v.Get("missing"), "");
  EXPECT_EQ(Values().Encode(), "");
}

TEST(ParseQuery, ReadsPairsAndReportsTheFirstBadOne) {
  struct Case {
    std::string query;
    std::string encoded;  // what was read, written again
    std::string error;
  } cases[] = {
      {"a=1&b=x+y&a=2", "a=1&a=2&b=x+y", ""},
      {"flag&=v&&k=", "=v&flag=&k=", ""},
      {"a=%zz&b=2&c=%", "b=2", "invalid URL escape \"%zz\""},
      {"a=1;b=2&c=3", "c=3", "invalid semicolon separator in query"},
  };
  for (const Case& c : cases) {
    ParsedQuery p = ParseQuery(c.query);
    EXPECT_EQ(p.values.Encode(), c.encoded) << c.query;
    EXPECT_EQ(p.error, c.error) << c.query;
  }
}

TEST(Headers, NamesCompareWithoutCase) {
  Headers h{{"Accept", "a"}, {"X-Kavro-Org", "o1"}};
  h.Add("accept", "b");
  EXPECT_EQ(h.Get("ACCEPT"), "a");
  EXPECT_EQ(h.Values("accept"), (std::vector<std::string>{"a", "b"}));
  // Set removes both "Accept" and "accept" before it adds its own field, so one value remains.
  h.Set("aCCept", "c");
  EXPECT_EQ(h.Values("Accept"), (std::vector<std::string>{"c"}));
  h.Del("x-kavro-org");
  EXPECT_FALSE(h.Has("X-Kavro-Org"));
  EXPECT_EQ(h.fields().size(), 1u);
}

}  // namespace
}  // namespace kavro::web
