/*
 * Checks the object reader on input it accepts and on input it refuses. One document is read in a
 * single chain, and each variable is then compared with the value expected. After that, a table of
 * texts with one fault each goes through a common chain, and the error's message and code are
 * compared.
 */
#include "base/jsonread.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kavro::base::json {
namespace {

TEST(ObjectReader, ReadsLenientlyAndRefusesWrongTypes) {
  auto doc = Parse(R"({"Name":"x","name":"y","count":3,"on":true,"tags":["a","b"],"gone":null,)"
                   R"("least":-9223372036854775808,"most":9223372036854775807})");
  ASSERT_TRUE(doc);
  // No member holds this start value, so a variable left alone can be told from one that was
  // written.
  std::string name = "keep", missing = "keep", gone = "keep";
  int64_t count = 0, least = 0, most = 0;
  bool on = false;
  std::vector<std::string> tags;
  ASSERT_TRUE(ObjectReader(*doc)
                  .Int("least", least)
                  .Int("most", most)
                  .Text("name", name)
                  .Text("NAME", missing)
                  .Text("missing", missing)
                  .Text("gone", gone)
                  .Int("count", count)
                  .Bool("on", on)
                  .Texts("tags", tags)
                  .status());
  EXPECT_EQ(name, "y") << "an exact match wins";
  // NAME matches no member exactly and takes "y"; the later read of the absent "missing" leaves
  // that in place.
  EXPECT_EQ(missing, "y") << "the last case-blind match";
  EXPECT_EQ(gone, "keep") << "null leaves the field alone";
  EXPECT_EQ(count, 3);
  EXPECT_EQ(least, INT64_MIN);
  EXPECT_EQ(most, INT64_MAX);
  EXPECT_TRUE(on);
  EXPECT_EQ(tags, (std::vector<std::string>{"a", "b"}));

  // 9223372036854775808 is one past the largest int64. ["a",2] fails on its element, so its
  // message says string, not []string.
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {R"({"name":1})", "json: cannot unmarshal number into name of type string"},
      {R"({"count":1.5})", "json: cannot unmarshal number into count of type int64"},
      {R"({"count":"1"})", "json: cannot unmarshal string into count of type int64"},
      {R"({"count":9223372036854775808})",
       "json: cannot unmarshal number into count of type int64"},
      {R"({"on":"yes"})", "json: cannot unmarshal string into on of type bool"},
      {R"({"tags":"a"})", "json: cannot unmarshal string into tags of type []string"},
      {R"({"tags":["a",2]})", "json: cannot unmarshal number into tags of type string"},
      {R"([1])", "json: cannot unmarshal array into an object"},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.json);
    ASSERT_TRUE(v);
    std::string s;
    int64_t i = 0;
    bool b = false;
    std::vector<std::string> list;
    // Members a text lacks are passed over, so one chain serves every case.
    Status st =
        ObjectReader(*v).Text("name", s).Int("count", i).Bool("on", b).Texts("tags", list).status();
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().message, c.error) << c.json;
    EXPECT_TRUE(Is(st.error(), kSyntax));
  }
}

}  // namespace
}  // namespace kavro::base::json
