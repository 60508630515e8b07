/*
 * Checks the description operations by tables of cases: Op builds an operation, and RunCases
 * applies a case's list to its description and compares the whole resulting text and the warnings
 * in order. Comparing whole texts also pins the blank lines that an edit adds or removes. The last
 * test covers the JSON side, reading operations and writing them back.
 */
#include "tracker/descops.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kavro::tracker {
namespace {

// Steps is nested in Plan and Notes stands beside it, so an edit of Plan has to reach past Steps.
// The text is already in normal form, with one final newline, so a case in which nothing changes
// can expect kPlan itself.
const char* kPlan =
    "## Plan\n"
    "\n"
    "- [ ] Write tests\n"
    "\n"
    "### Steps\n"
    "\n"
    "1. one\n"
    "\n"
    "## Notes\n"
    "\n"
    "Some notes.\n";

// The arguments run in another order than the struct's members: text and body come before
// new_heading. An insert therefore passes "" for text, and a tick passes "" for body and
// new_heading to reach checked.
DescriptionOp Op(std::string op, std::string heading = "", std::string text = "",
                 std::string body = "", std::string new_heading = "", bool checked = false) {
  return {std::move(op),   std::move(heading), std::move(new_heading),
          std::move(body), std::move(text),    checked};
}

struct Case {
  std::string name;
  std::string description;
  std::vector<DescriptionOp> ops;
  std::string want;
  std::vector<std::string> warnings;  // "code: message"
};

void RunCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    // EXPECT lets the remaining cases run after a failure, and the name in the message tells which
    // one it was.
    EditResult r = ApplyDescriptionOps(c.description, c.ops);
    EXPECT_EQ(r.text, c.want) << c.name;
    std::vector<std::string> got;
    for (const Warning& w : r.warnings) got.push_back(w.code + ": " + w.message);
    EXPECT_EQ(got, c.warnings) << c.name;
  }
}

// With no operations only the normal form is at work. Blank covers more than spaces and tabs, here
// also \x1c and the ideographic space, while a CR without LF stays inside its line.
TEST(DescriptionOps, NormalisesWithoutOperations) {
  RunCases({
      {"crlf and outer blanks",
       "\r\n  \r\nline one\r\n\r\nline two\r\n\r\n",
       {},
       "line one\n\nline two\n",
       {}},
      {"empty", "", {}, "", {}},
      {"blank only", " \t\n\x1c\n\xe3\x80\x80\n", {}, "", {}},
      {"lone CR kept", "a\rb", {}, "a\rb\n", {}},
  });
}

// A repeated append is recognised by comparing lines at the end, with outer blank lines ignored.
// In the twice case the second operation sees the first one's result and adds nothing; the
// trailing space makes "Done. " a different line, so it is added.
TEST(DescriptionOps, Append) {
  RunCases({
      {"to empty", "", {Op("append", "", "Hello")}, "Hello\n", {}},
      {"after a blank line",
       "Text",
       {Op("append", "", "More\nlines")},
       "Text\n\nMore\nlines\n",
       {}},
      {"already ends with it",
       "Intro\n\nDone.\n\n",
       {Op("append", "", "\n\nDone.\n")},
       "Intro\n\nDone.\n",
       {}},
      {"twice in one list",
       "Intro",
       {Op("append", "", "Новое"), Op("append", "", "Новое")},
       "Intro\n\nНовое\n",
       {}},
      {"blanks inside lines count", "Done.", {Op("append", "", "Done. ")}, "Done.\n\nDone. \n", {}},
  });
}

// The item is found regardless of case and repeated blanks, but its line keeps its own spacing.
// The sample "- [ ]task" is no checklist item because the pattern wants a space or tab after the
// bracket.
TEST(DescriptionOps, SetCheckbox) {
  RunCases({
      {"case and repeated blanks",
       "  * [ ] write   tests\n",
       {Op("set_checkbox", "", "Write tests", "", "", true)},
       "  * [x] write   tests\n",
       {}},
      {"clear",
       "- [X]\tДелать   Работу\n",
       {Op("set_checkbox", "", "делать работу")},
       "- [ ]\tДелать   Работу\n",
       {}},
      {"already as asked gives no warning",
       "- [x] a\n",
       {Op("set_checkbox", "", "a", "", "", true)},
       "- [x] a\n",
       {}},
      {"inside a fence untouched",
       "```\n- [ ] a\n```\n- [ ] a\n",
       {Op("set_checkbox", "", "a", "", "", true)},
       "```\n- [ ] a\n```\n- [x] a\n",
       {}},
      {"only item is fenced",
       "~~~\n- [ ] a\n~~~\n",
       {Op("set_checkbox", "", "a", "", "", true)},
       "~~~\n- [ ] a\n~~~\n",
       {"checkbox_not_found: No checklist item «a»."}},
      {"no blank after the bracket",
       "- [ ]task\n",
       {Op("set_checkbox", "", "task", "", "", true)},
       "- [ ]task\n",
       {"checkbox_not_found: No checklist item «task»."}},
      {"within the named section only",
       "## A\n- [ ] x\n## B\n- [ ] x\n",
       {Op("set_checkbox", "b", "x", "", "", true)},
       "## A\n- [ ] x\n## B\n- [x] x\n",
       {}},
      {"missing section",
       kPlan,
       {Op("set_checkbox", "Risks", "Write tests", "", "", true)},
       kPlan,
       {"checkbox_not_found: No section «Risks» with a checklist item «Write tests»."}},
      {"first match only, rest of line kept",
       "+ [ ] a  \n+ [ ] a\n",
       {Op("set_checkbox", "", "a", "", "", true)},
       "+ [x] a  \n+ [ ] a\n",
       {}},
  });
}

// Both "### steps" and "steps" find the level 3 heading; "## steps" does not and adds a section.
// An indented or fenced heading does not count, so those warnings carry no list of sections. The
// last case asks in capitals with a combining accent and still finds its heading.
TEST(DescriptionOps, SectionsNestAndMatchByLevel) {
  RunCases({
      {"Plan includes Steps",
       kPlan,
       {Op("replace_section", "plan", "", "New plan.")},
       "## Plan\n\nNew plan.\n\n## Notes\n\nSome notes.\n",
       {}},
      {"### steps finds Steps",
       kPlan,
       {Op("replace_section", "### steps", "", "Two.")},
       "## Plan\n\n- [ ] Write tests\n\n### Steps\n\nTwo.\n\n## Notes\n\nSome notes.\n",
       {}},
      {"## steps finds nothing",
       kPlan,
       {Op("replace_section", "## steps", "", "X")},
       std::string(kPlan) + "\n## steps\n\nX\n",
       {"section_created: No section «## steps»: a new section was added at the end. Sections: "
        "«Plan», «Steps», «Notes»."}},
      {"steps finds Steps at any level",
       kPlan,
       {Op("replace_section", "  STEPS ", "", "")},
       "## Plan\n\n- [ ] Write tests\n\n### Steps\n\n## Notes\n\nSome notes.\n",
       {}},
      {"closing hashes and blanks",
       "##   Plan   ##\nold\n",
       {Op("replace_section", "plan", "", "new")},
       "##   Plan   ##\n\nnew\n",
       {}},
      {"leading spaces are no heading",
       "   ## Plan\ntext\n",
       {Op("replace_section", "Plan", "", "b")},
       "   ## Plan\ntext\n\n## Plan\n\nb\n",
       {"section_created: No section «Plan»: a new section was added at the end."}},
      {"heading inside a fence is no section",
       "```\n# Plan\n```\n",
       {Op("replace_section", "Plan", "", "")},
       "```\n# Plan\n```\n\n## Plan\n",
       {"section_created: No section «Plan»: a new section was added at the end."}},
      {"normal form and case",
       "## Café\nx\n",
       {Op("replace_section", "CAFE\xcc\x81", "", "y")},
       "## Café\n\ny\n",
       {}},
  });
}

// The new section gets level 2 unless the request has hashes. Closing hashes are dropped from the
// heading that is written, while the warning quotes the request with only its outer blanks
// removed.
TEST(DescriptionOps, ReplaceSectionMissingAppendsAtEnd) {
  RunCases({
      {"missing Risks",
       kPlan,
       {Op("replace_section", "Risks", "", "\n\nMight slip.\n\n")},
       std::string(kPlan) + "\n## Risks\n\nMight slip.\n",
       {"section_created: No section «Risks»: a new section was added at the end. Sections: "
        "«Plan», «Steps», «Notes»."}},
      {"heading with hashes keeps its level",
       "",
       {Op("replace_section", " ### Риски ## ", "", "")},
       "### Риски\n",
       {"section_created: No section «### Риски ##»: a new section was added at the end."}},
  });
}

// One blank line separates the added text from its neighbours: the three after "one" shrink to
// one, and the empty section gains both. Where the section already ends with the text, nothing is
// touched, not even the spacing under its heading.
TEST(DescriptionOps, AppendToSection) {
  RunCases({
      {"trailing blanks collapse to one",
       "## A\n\none\n\n\n\n## B\ntwo\n",
       {Op("append_to_section", "A", "added")},
       "## A\n\none\n\nadded\n\n## B\ntwo\n",
       {}},
      {"already ends with it",
       "## A\none\nadded\n\n## B\n",
       {Op("append_to_section", "A", "added")},
       "## A\none\nadded\n\n## B\n",
       {}},
      {"at the end of the document",
       "## A\none",
       {Op("append_to_section", "a", "two")},
       "## A\none\n\ntwo\n",
       {}},
      {"empty section",
       "## A\n## B\n",
       {Op("append_to_section", "A", "x")},
       "## A\n\nx\n\n## B\n",
       {}},
      {"missing",
       "Text",
       {Op("append_to_section", "Log", "entry")},
       "Text\n\n## Log\n\nentry\n",
       {"section_created: No section «Log»: a new section was added at the end."}},
  });
}

// Without hashes the new section takes the anchor's level: 2 after Plan, 1 after Top. Steps
// already exists, so that case gives no warning although its anchor is missing; with "### New" the
// missing anchor sends the section to the end and is reported.
TEST(DescriptionOps, InsertAfterSection) {
  RunCases({
      {"after the whole Plan at its level",
       kPlan,
       {Op("insert_after_section", "Plan", "", "Late.", "Risks")},
       "## Plan\n\n- [ ] Write tests\n\n### Steps\n\n1. one\n\n## Risks\n\nLate.\n\n## Notes\n\n"
       "Some notes.\n",
       {}},
      {"level from the new heading",
       kPlan,
       {Op("insert_after_section", "Plan", "", "", "#### Risks")},
       "## Plan\n\n- [ ] Write tests\n\n### Steps\n\n1. one\n\n#### Risks\n\n## Notes\n\n"
       "Some notes.\n",
       {}},
      {"new heading exists elsewhere",
       kPlan,
       {Op("insert_after_section", "Missing", "", "x", "Steps")},
       kPlan,
       {}},
      {"anchor missing",
       kPlan,
       {Op("insert_after_section", "Missing", "", "b", "### New")},
       std::string(kPlan) + "\n### New\n\nb\n",
       {"section_created: No section «Missing»: a new section was added at the end. Sections: "
        "«Plan», «Steps», «Notes»."}},
      {"after the last section",
       "\n\n# Top\ntext\n\n",
       {Op("insert_after_section", "top", "", "", "Next")},
       "# Top\ntext\n\n# Next\n",
       {}},
  });
}

// Operation names are case-sensitive, so "Append" is unknown. A failed operation does not stop the
// list: the append in the second case still works after two warnings.
TEST(DescriptionOps, UnknownOperationAndWarningOrder) {
  RunCases({
      {"capital A",
       "x",
       {Op("Append", "", "y")},
       "x\n",
       {"validation_failed: Unknown description op «Append»."}},
      {"warnings in operation order",
       "x",
       {Op("nope"), Op("set_checkbox", "", "z"), Op("append", "", "y")},
       "x\n\ny\n",
       {"validation_failed: Unknown description op «nope».",
        "checkbox_not_found: No checklist item «z»."}},
  });
}

TEST(DescriptionOps, OpsFromDecodedJson) {
  auto value = nlohmann::json::parse(R"([
    {"op": "set_checkbox", "text": "a", "checked": true, "heading": 5},
    "skip me",
    {"op": "append", "checked": "yes", "body": null, "new_heading": "N"},
    {}
  ])");
  auto ops = OpsFrom(value);
  // Four elements give three operations: the string is skipped, the empty object is not. ASSERT
  // stops the test on a wrong count, as the lines below index up to ops[2].
  ASSERT_EQ(ops.size(), 3u);
  EXPECT_EQ(ops[0].op, "set_checkbox");
  EXPECT_EQ(ops[0].text, "a");
  EXPECT_TRUE(ops[0].checked);
  EXPECT_EQ(ops[0].heading, "");
  EXPECT_EQ(ops[1].op, "append");
  EXPECT_FALSE(ops[1].checked);
  EXPECT_EQ(ops[1].new_heading, "N");
  EXPECT_EQ(ops[2].op, "");
  // A lone operation that is not wrapped in a list gives none.
  EXPECT_TRUE(OpsFrom(nlohmann::json::object({{"op", "append"}})).empty());

  // The number given as heading was read as empty, so it is left out here.
  EXPECT_EQ(ToJSON(ops[0]).dump(), R"({"op":"set_checkbox","text":"a","checked":true})");
  EXPECT_EQ(ToJSON(DescriptionOp{.op = "insert_after_section",
                                 .heading = "h",
                                 .new_heading = "n",
                                 .body = "b",
                                 .text = "",
                                 .checked = false})
                .dump(),
            R"({"op":"insert_after_section","heading":"h","new_heading":"n","body":"b"})");
  EXPECT_EQ(ToJSON(Warning{"section_created", "m"}).dump(),
            R"({"code":"section_created","message":"m"})");
}

}  // namespace
}  // namespace kavro::tracker
