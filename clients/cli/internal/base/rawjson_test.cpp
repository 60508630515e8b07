/*
 * Runs RawValueEnd over a table of texts, each with a start index and the wanted end, where
 * nullopt means the value has not ended yet.
 */
#include "base/rawjson.h"

#include <gtest/gtest.h>

#include <string>

namespace kavro::base::json {
namespace {

TEST(RawValueEnd, FindsTheEndOfEachKindOfValueOrSaysItHasNotEnded) {
  // Ends count raw bytes, escapes included: "a\"b" takes six with its quotes, so its end is 6.
  struct Case {
    std::string text;
    size_t start;
    std::optional<size_t> want;
  } cases[] = {
      {R"("a\"b" rest)", 0, 6},
      {R"("a\\" rest)", 0, 5},
      {R"({"k":"}\"]","n":[1,{"x":[]}]}, 2)", 0, 29},
      {R"([[],{}],)", 0, 7},
      {"12.5e3, 4", 0, 6},
      {"true}", 0, 4},
      {"null\n", 0, 4},
      {R"(x: {"a":1})", 3, 10},
      {"}", 0, 1},  // not a value: returned alone
      {",1", 0, 1},
      {R"("open \")", 0, std::nullopt},
      {R"({"a":[1,2])", 0, std::nullopt},
      {R"({"a":"}")", 0, std::nullopt},
      {"123", 0, std::nullopt},  // more digits may come
      {"", 0, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(RawValueEnd(c.text, c.start), c.want) << c.text;
}

}  // namespace
}  // namespace kavro::base::json
