/*
 * Checks the helpers behind the write tools one by one: the key that recognizes a repeated call,
 * the comparison of times, the search for a summary since an issue's start, the names of changed
 * fields and the JSON view of a comment. The tests need no writer calls; SummarySince alone works
 * on stored rows, which its test puts in and reads back through a snapshot.
 */
#include "tracktools/internal/write_update.h"

#include <gtest/gtest.h>

#include "tracktools/write_testutil.h"

namespace kavro::tracktools {
namespace {

using namespace std::chrono_literals;
using Value = nlohmann::json;

TEST(ArgKeyTest, OneKeyPerPartsAndClockMinute) {
  const base::SysTime minute(std::chrono::seconds(1772359200));  // 10:00:00
  using namespace std::string_literals;
  // The key is the tool name, a hex digest and the minute number, 1772359200 / 60 = 29539320, with
  // zero bytes between. The last "\0" is a literal of its own because "\02" would be read as one
  // octal escape.
  EXPECT_EQ(ArgKey("comment_add", minute + 59s, {"i1", "hi", ""}),
            "comment_add\0"s
            "9b040c2adb26dbc515e540bbbf6ed77569730cd5a62715bdbb28fd8cc4fa9c5c"
            "\0"s
            "29539320");
  const std::string key = ArgKey("comment_add", minute, {"i1", "hi", ""});
  EXPECT_EQ(ArgKey("comment_add", minute + 59s + 999ms, {"i1", "hi", ""}), key);
  EXPECT_NE(ArgKey("comment_add", minute + 60s, {"i1", "hi", ""}), key);  // the next minute
  // Minutes are those of the clock, not a span since the first call: one millisecond earlier
  // already falls into minute 29539319.
  EXPECT_NE(ArgKey("comment_add", minute - 1ms, {"i1", "hi", ""}), key);
  EXPECT_NE(ArgKey("comment_add", minute, {"i1", "hi", "c1"}), key);  // a reply
  EXPECT_NE(ArgKey("attachment_add", minute, {"i1", "hi", ""}), key);
}

// The order is strict, so equal times give false, and so does a time that cannot be read. Offsets
// count: 12:00 at +03:00 is 09:00 UTC and comes before 10:00 UTC, though its text sorts after.
TEST(TimeBeforeTest, BothTimesMustRead) {
  struct Case {
    const char *a, *b;
    bool want;
  };
  const Case cases[] = {
      {"2026-03-01T10:00:00Z", "2026-03-01T10:00:01Z", true},
      {"2026-03-01T10:00:00.5Z", "2026-03-01T10:00:00.6Z", true},
      {"2026-03-01T12:00:00+03:00", "2026-03-01T10:00:00Z", true},
      {"2026-03-01T10:00:01Z", "2026-03-01T10:00:00Z", false},
      {"2026-03-01T10:00:00Z", "2026-03-01T10:00:00Z", false},
      {"", "2026-03-01T10:00:00Z", false},
      {"2026-03-01T10:00:00Z", "yesterday", false},
  };
  for (const Case& tc : cases) EXPECT_EQ(TimeBefore(tc.a, tc.b), tc.want) << tc.a << " " << tc.b;
}

class SummarySinceTest : public testutil::TrackerWriteTest {};

// A summary made at the very start counts. When either time is missing or unreadable there is no
// bound to apply, and the summary counts as well; a comment of another kind does not.
TEST_F(SummarySinceTest, ASummaryCountsFromTheStart) {
  struct Case {
    std::string started;   // the issue's started_at member, without braces; "" none
    std::string comments;  // comment rows of the issue: kind/created_at pairs
    bool want;
  };
  PutProject("p1", "ONE");
  const Case cases[] = {
      {"", "", false},
      {"", "comment@2026-01-01T00:00:00Z", false},
      {"", "summary@2026-01-01T00:00:00Z", true},
      {R"("started_at":"2026-02-01T00:00:00Z",)", "summary@2026-01-01T00:00:00Z", false},
      {R"("started_at":"2026-02-01T00:00:00Z",)", "summary@2026-02-01T00:00:00Z", true},
      {R"("started_at":"2026-02-01T00:00:00Z",)", "summary@not a time", true},
      {R"("started_at":"not a time",)", "summary@2026-01-01T00:00:00Z", true},
      {R"("started_at":null,)", "summary@2026-01-01T00:00:00Z", true},
  };
  // Each case gets an issue of its own, so comments stored for earlier cases cannot affect it.
  int n = 0;
  for (const Case& tc : cases) {
    const std::string issue = "i" + std::to_string(++n);
    // The started member ends in its own comma, so it can be put before the id or left empty.
    PutOf("issue", "p1", tc.started + R"("id":")" + issue + "\"");
    if (!tc.comments.empty()) {
      // Splits at the first "@": "summary@not a time" gives the kind "summary" and the creation
      // time "not a time".
      const size_t at = tc.comments.find('@');
      Put("comment", "oA",
          R"({"id":"c)" + issue + R"(","issue_id":")" + issue + R"(","kind":")" +
              tc.comments.substr(0, at) + R"(","created_at":")" + tc.comments.substr(at + 1) +
              "\"}");
    }
    trackview::Snapshot snap = Snap();
    EXPECT_EQ(SummarySince(snap, *snap.IssueByID(issue)), tc.want) << tc.started << tc.comments;
  }
}

// Several stored names can share one public name, which keeps the place of its first appearance:
// description_ops comes third, so the later "description" adds nothing.
TEST(ChangedFieldsTest, RenamedAndListedOnce) {
  EXPECT_EQ(
      ChangedFields({"project_id", "title", "description_ops", "state_id", "assignee_id",
                     "milestone_id", "parent_id", "add_label_ids", "remove_label_ids",
                     "archived_at", "estimate", "children", "children", "links", "description",
                     "summary", "roadmap_position", "due_date"}),
      (std::vector<std::string>{"project", "title", "description", "state", "assignee", "milestone",
                                "parent", "labels", "archived", "estimate", "children", "links",
                                "summary", "roadmap_position", "due_date"}));
  EXPECT_TRUE(ChangedFields({}).empty());
}

// Both sides are parsed before they are compared, so the order of members does not matter. An
// author without a name gets an empty one, and resolved is true once resolved_at is set.
TEST(CommentViewTest, MembersAsStoredOrTheirDefaults) {
  EXPECT_EQ(Value::parse(CommentView(base::json::Value::parse(R"({"id":"c1","body":"hi",
              "created_at":"2026-03-01T10:00:00Z"})"))
                             .dump()),
            Value::parse(R"({"id":"c1","parent_id":null,"kind":"","author":null,"body":"hi",
              "created_at":"2026-03-01T10:00:00Z","edited_at":null,"resolved":false})"));
  EXPECT_EQ(Value::parse(CommentView(base::json::Value::parse(R"({"id":"c2","parent_id":"c1",
              "kind":"summary","display_author":{"login":"ann"},"body":"b","created_at":"t",
              "edited_at":"e","resolved_at":"r"})"))
                             .dump()),
            Value::parse(R"({"id":"c2","parent_id":"c1","kind":"summary",
              "author":{"login":"ann","name":""},"body":"b","created_at":"t","edited_at":"e",
              "resolved":true})"));
}

}  // namespace
}  // namespace kavro::tracktools
