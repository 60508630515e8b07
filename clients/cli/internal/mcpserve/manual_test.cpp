// The manual's parts by topic, its version, and the resource and prompt that carry it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "mcpserve/server.h"

namespace kavro::mcpserve {
namespace {

using Json = nlohmann::json;

// Goes through the text into nlohmann::json, whose objects are sorted by key, so comparisons
// ignore the order in which members were written.
Json Unordered(const base::json::Value& v) { return Json::parse(v.dump()); }

TEST(Manual, TopicsServeTheirNumberedPart) {
  const std::string text = LoadToolset().value().Manual();
  ASSERT_FALSE(text.empty());
  // The +1 skips the line break before the heading, and the length keeps the one before the next
  // heading. In "\n## 1. A\n## 2. B", begin is 1 and end is 8, so the part is the 8 characters "##
  // 1. A\n".
  auto part = [&](int n) {  // the part as the headings of the text delimit it
    const size_t begin = text.find("\n## " + std::to_string(n) + ". ") + 1;
    const size_t end = text.find("\n## " + std::to_string(n + 1) + ". ");
    return end == std::string::npos ? text.substr(begin) : text.substr(begin, end + 1 - begin);
  };
  // The topic is trimmed and lowercased before the lookup, so "  MEMORY \t" gives part 4; an empty
  // topic gives the whole text.
  struct Case {
    const char* topic;
    std::string want;  // the text served
  } cases[] = {
      {"", text},          {"rules", part(1)},  {"  MEMORY \t", part(4)},
      {"Issues", part(3)}, {"errors", part(6)},
  };
  // The version is the first 12 hex digits of the hash over the whole text, so it is the same
  // whichever part is served.
  const std::string version = base::Sha256Hex(text).substr(0, 12);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.topic);
    const toolrun::ToolResult r = Manual(text, c.topic);
    EXPECT_FALSE(r.is_error);
    EXPECT_EQ(r.text, c.want);
    ASSERT_TRUE(r.structured);
    EXPECT_EQ(Unordered(*r.structured),
              Json({{"manual", c.want},
                    {"version", version},
                    {"topics", {"rules", "projects", "issues", "memory", "people", "errors"}}}));
  }
  const std::string memory = Manual(text, "memory").text;
  EXPECT_TRUE(memory.starts_with("## 4. ")) << memory.substr(0, 40);
  EXPECT_TRUE(memory.ends_with("\n") && text.find(memory + "## 5. ") != std::string::npos)
      << "ends with the line break before part 5";
  // A section ends at the next number's heading alone, so a "## " heading without a number does
  // not cut it short.
  const std::string issues = Manual(text, "issues").text;
  EXPECT_NE(issues.find("\n## Goal"), std::string::npos) << "unnumbered headings stay in part 3";
  // No heading follows the last topic's number, so its part runs to the end of the text.
  EXPECT_TRUE(text.ends_with(Manual(text, "errors").text));
}

TEST(Manual, UnknownTopicsAndTextsWithoutTheHeading) {
  const std::string problem =
      R"({"error":{"code":"validation_failed","hint":"Topics: rules, projects, issues, memory, people, errors.","status":422,"title":"Unknown topic","type":"about:blank"}})";
  // Blanks alone are not an empty topic: they pass that check, are trimmed to nothing and then
  // match no name. "4" fails too, as topics are found by name and not by number.
  for (const char* topic : {"   ", "nope", "memory!", "4"}) {
    SCOPED_TRACE(topic);
    const toolrun::ToolResult r = Manual("## 1. Rules\n", topic);
    EXPECT_TRUE(r.is_error);
    EXPECT_FALSE(r.structured);
    EXPECT_EQ(r.text, problem);
  }
  // With no "## 2. " in the text, `projects` finds no start and `rules` finds no end, so the
  // latter runs on through part 3. The title line matters as well: a heading is found only after a
  // line break.
  const std::string text = "# M\n\n## 1. Rules\nr\n## 3. Issues\ni\n";
  EXPECT_EQ(Manual(text, "projects").text, text) << "a missing heading serves the whole text";
  EXPECT_EQ(Manual(text, "rules").text, "## 1. Rules\nr\n## 3. Issues\ni\n")
      << "a part runs to the next number's heading, not to any heading";
  const toolrun::ToolResult empty = Manual("", "");
  EXPECT_EQ(Unordered(*empty.structured)["version"], base::Sha256Hex("").substr(0, 12));
}

TEST(ManualMethod, ResourcesAndPromptsFromTheContract) {
  const Toolset contract = LoadToolset().value();
  const std::string text = contract.Manual();
  // The lists ignore params, so even the unparsable empty text works there. A uri that is not a
  // string is read as empty, which leaves nothing after the colon of the error. Names match
  // exactly, so "Kavro-Manual" is unknown.
  struct Case {
    const char* method;
    const char* params;
    Json want;  // the result; a text for the error
  } cases[] = {
      {"resources/list",
       "",
       {{"resources",
         {{{"uri", "kavro://manual"},
           {"name", "kavro-manual"},
           {"title", "Kavro manual"},
           {"mimeType", "text/markdown"}}}}}},
      {"prompts/list",
       "{}",
       {{"prompts",
         {{{"name", "kavro-manual"},
           {"title", "How to work with Kavro"},
           {"description", "The full manual of Kavro for this session."}}}}}},
      {"resources/read",
       R"({"uri":"kavro://manual"})",
       {{"contents",
         {{{"uri", "kavro://manual"}, {"mimeType", "text/markdown"}, {"text", text}}}}}},
      {"resources/read", R"({"uri":"kavro://other"})", "unknown resource: kavro://other"},
      {"resources/read", R"({"uri":5})", "unknown resource: "},
      {"prompts/get",
       R"({"name":"kavro-manual","arguments":{"x":"y"}})",
       {{"description", "The full manual of Kavro for this session."},
        {"messages", {{{"role", "user"}, {"content", {{"type", "text"}, {"text", text}}}}}}}},
      {"prompts/get", R"({"name":"Kavro-Manual"})", "unknown prompt: Kavro-Manual"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.params);
    auto got = ManualMethod(contract, c.method, c.params);
    if (c.want.is_string()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.want.get<std::string>());
    } else {
      ASSERT_TRUE(got) << got.error().message;
      // Equality of the whole result also shows that the list entries come without their `text`
      // member.
      EXPECT_EQ(Unordered(*got), c.want);
    }
  }
}

}  // namespace
}  // namespace kavro::mcpserve
