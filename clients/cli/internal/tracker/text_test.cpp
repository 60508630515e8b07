/*
 * Checks the public functions of the tracker's text rules against literal inputs and results. The
 * larger groups keep their cases in a table and loop over it, adding the input, title or case name
 * to a failure message. The tests share no state, but the SessionPrompt test changes one
 * PromptInput step by step, so its expectations depend on their order.
 */
#include "tracker/text.h"

#include <gtest/gtest.h>

namespace kavro::tracker {
namespace {

// Unknown characters become a dash only after some text: "漢字 and x" starts with two of them and
// still gives and-x. Runs of blanks and punctuation, as in "Привет, Мир!", leave one dash, and
// none at the end.
TEST(Slug, TransliteratesAndDropsAccents) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Привет, Мир!", "privet-mir"},
      {"Съёмка", "semka"},  // ъ leaves neither text nor dash
      {"Объявление", "obyavlenie"},
      {"Щука и Ёж", "schuka-i-ezh"},
      {"Ґанок Їжак Євро", "ganok-yizhak-yevro"},
      {"Crème Brûlée", "creme-brulee"},
      {"Straße", "strase"},
      {"Čtyři Ťuky", "ctyri-tuky"},
      {"---", ""},
      {"!!!", ""},
      {"a  --  b", "a-b"},
      {"Fix the login page", "fix-the-login-page"},
      {"漢字 and x", "and-x"},
      {"a\xff"
       "b",
       "a-b"},  // an invalid byte is an unknown character
      {"ь-start", "start"},
      {"ABC-12", "abc-12"},
  };
  for (const auto& c : cases) EXPECT_EQ(Slug(c.in), c.want) << c.in;
}

// The login goes through Slug, so "Анна" gives the prefix anna/, while the key is only
// lower-cased. An empty title adds neither words nor a dash.
TEST(BranchName, PrefixKeyAndTitleWords) {
  struct Case {
    std::string login, key, title, want;
  } cases[] = {
      {"Анна", "ABC-12", "Fix the login page", "anna/abc-12-fix-the-login-page"},
      {"", "ABC-12", "Fix the login page", "abc-12-fix-the-login-page"},
      {"Анна", "", "Fix the login page", "anna/issue-fix-the-login-page"},
      {"bob", "K-1", "", "bob/k-1"},
      // "k-1" is 3 bytes; each word adds 1 + its length; the 13-letter word would pass 60 and
      // stops the name even though the short word after it would fit.
      {"", "K-1", "aaaaaaaaaa bbbbbbbbbb cccccccccc dddddddddd eeeeeeeeeeeee f",
       "k-1-aaaaaaaaaa-bbbbbbbbbb-cccccccccc-dddddddddd"},
      // Exactly 60 bytes is allowed.
      {"", "K-1", "aaaaaaaaaa bbbbbbbbbb cccccccccc dddddddddd eeeeeeeeeeee",
       "k-1-aaaaaaaaaa-bbbbbbbbbb-cccccccccc-dddddddddd-eeeeeeeeeeee"},
      // A login whose slug is empty gives no "/" at the start.
      {"漢字", "K-1", "x", "k-1-x"},
  };
  for (const auto& c : cases) {
    std::string got = BranchName(c.login, c.key, c.title);
    EXPECT_EQ(got, c.want) << c.title;
    // The limit counts bytes of the whole name, with prefix and key, and has to hold in every
    // case.
    EXPECT_LE(got.size(), 60u);
  }
}

// 50 letters, the slash and "key-1234-x" make 61 bytes. The cut at 60 leaves a dash at the end;
// dropping it leaves 59 bytes, and the title adds nothing.
TEST(BranchName, LongPrefixIsCutAtSixtyBytesWithoutTrailingDash) {
  std::string login(50, 'a');
  std::string key = "KEY-1234-";  // cut lands right after the dash
  std::string got = BranchName(login, key + "x", "title");
  EXPECT_EQ(got, login + "/key-1234");
  // Here the login alone passes the limit, so the slash and the key are cut off too.
  EXPECT_EQ(BranchName(std::string(70, 'b'), "K-1", "t"), std::string(60, 'b'));
}

TEST(Fold, NormalFormAndLowerCase) {
  EXPECT_EQ(Fold("e\xcc\x81"), Fold("\xc3\x89"));  // decomposed é equals precomposed É
  EXPECT_EQ(Fold("В РАБОТЕ"), "в работе");
  EXPECT_EQ(Fold("Ёлка"), Fold("ёЛКА"));
  // Folding keeps ё and е apart, although Slug spells both as e.
  EXPECT_NE(Fold("ёлка"), Fold("елка"));
  EXPECT_EQ(Norm("  Mixed   CASE\tText "), "mixed case text");
  EXPECT_EQ(Norm("\x1c"
                 "In\xe2\x80\x83Review\xc2\xa0"),
            "in review");  // U+2003, NBSP, U+001C
  EXPECT_EQ(Norm(""), "");
}

TEST(StripAndFields, UseFilterBlanks) {
  EXPECT_EQ(Strip("\x1f\xe3\x80\x80 a b\t\xc2\x85"), "a b");  // U+001F, U+3000, NEL
  EXPECT_EQ(Strip("\xe2\x80\x8b"
                  "a"),
            "\xe2\x80\x8b"
            "a");  // U+200B is no blank
  // The literal is split because a hex escape takes in all hex digits that follow: "\x1eb" would
  // be read as one escape. U+001E separates a from b, and the invalid byte \xff is no blank, so it
  // stays in its field unchanged.
  auto f = Fields(
      " a\x1e"
      "b  c\xff ");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], "a");
  EXPECT_EQ(f[1], "b");
  EXPECT_EQ(f[2], "c\xff");
}

// Markup removed inside a line does not count as shortening, but a dropped block does: "inline
// markup" expects false, while the table, rule and image case expects true and an ellipsis with
// only two words left. In the first case the heading lowers "Make", and "Cache tokens" gets its
// semicolon because another item follows directly. In the numbered list the blank line ends the
// run, so "Second" gets none.
TEST(Shorten, Summaries) {
  struct Case {
    std::string name, in;
    int words;
    std::string want;
    bool shortened;
  } cases[] = {
      {"heading then items",
       "## Goal\nMake the login page faster.\n- Cache tokens\n- Drop the old API", 25,
       "Goal: make the login page faster. Cache tokens; Drop the old API", false},
      {"empty", "", 25, "", false},
      {"only a fenced block", "```\ncode\n```", 25, "", true},
      {"fenced block dropped", "Intro text.\n\n```go\nx := 1\n```\n\nAfter it.", 25,
       "Intro text. After it…", true},
      {"tilde fence not closed by backticks", "a\n~~~\n```\nhidden\n~~~\nb", 25, "a b…", true},
      {"thirty words",
       "w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15 w16 w17 w18 w19 w20 w21 "
       "w22 w23 w24 w25, w26 w27 w28 w29 w30",
       25,
       "w1 w2 w3 w4 w5 w6 w7 w8 w9 w10 w11 w12 w13 w14 w15 w16 w17 w18 w19 w20 w21 w22 w23 w24 "
       "w25…",
       true},
      {"inline markup", "See **bold** and `code`, [the link](http://x) ![alt](i.png) <b>tag</b>",
       25, "See bold and code, the link alt tag", false},
      {"table, rule and image lines", "Text\n| a | b |\n---\n![pic](p.png)\nmore", 25, "Text more…",
       true},
      {"heading colons and lowering", "# Цель:::\nСделать быстрее\n### API\nAPI stays", 25,
       "Цель: сделать быстрее API: API stays", false},
      {"numbered items and checkboxes", "1. First\n2) [x] Second\n\n- third", 25,
       "First; Second third", false},
      {"quote marker", "> Quoted line\n>nested", 25, "Quoted line nested", false},
      {"trailing punctuation before ellipsis", "one two — three", 2, "one two…", true},
      {"crlf", "## Plan\r\nDo it\r\n", 25, "Plan: do it", false},
      {"empty heading clears item run", "- a\n# \n- b", 25, "a b", false},
  };
  // The flag is checked apart from the text because an empty summary shows no ellipsis: "empty"
  // and "only a fenced block" differ in the flag alone.
  for (const auto& c : cases) {
    Summary s = Shorten(c.in, c.words);
    EXPECT_EQ(s.text, c.want) << c.name;
    EXPECT_EQ(s.shortened, c.shortened) << c.name;
  }
}

TEST(SessionPrompt, BuiltInAndTemplates) {
  PromptInput in{.key = "ABC-12",
                 .project_key = "ABC",
                 .title = "Fix login",
                 .description = "Make it fast.",
                 .branch = "anna/abc-12-fix-login",
                 .lang = "en",
                 .tmpl = ""};
  EXPECT_EQ(SessionPrompt(in),
            "Work on Kavro issue ABC-12. Branch: anna/abc-12-fix-login.\n"
            "ABC-12 Fix login — Make it fast.\n"
            "[Shortened. The full issue, links and history are in Kavro: issue_get ABC-12]\n");
  in.lang = "ru";
  // Without a description the summary is empty, and the " — " before it has to go as well.
  in.description = "";
  EXPECT_EQ(SessionPrompt(in),
            "Работай над задачей Kavro ABC-12. Ветка: anna/abc-12-fix-login.\n"
            "ABC-12 Fix login\n"
            "[Сокращено. Полная задача, связи и история — в Kavro: issue_get ABC-12]\n");

  in.key = "";
  in.tmpl = "{key} {key} {link} {title}";
  // The key made from the project key also goes into the link, and the template has no newline of
  // its own, so one is added.
  EXPECT_EQ(SessionPrompt(in), "ABC-… ABC-… kavro://issue/ABC-… Fix login\n");

  in.key = "K-1";
  in.title = "{summary}";  // replaced text is not scanned again
  in.description = "Sum.";
  in.tmpl = "{title}|{branch}|{summary}|{unknown}|{key\n";
  // An unknown name and an unclosed brace come through as typed, and the template's own newline is
  // not doubled.
  EXPECT_EQ(SessionPrompt(in), "{summary}|anna/abc-12-fix-login|Sum.|{unknown}|{key\n");
}

TEST(MainSessionPrompt, ByLanguage) {
  EXPECT_EQ(MainSessionPrompt("ABC", "en"),
            "You are the main session of Kavro project ABC. Load the state of the project from "
            "Kavro (memory_context, the manual kavro_manual) and go on.\n");
  // Language codes are compared exactly, so upper-case "EN" falls to the Russian text.
  EXPECT_EQ(MainSessionPrompt("ABC", "EN"),
            "Ты главная сессия проекта Kavro ABC. Загрузи состояние проекта из Kavro "
            "(memory_context, мануал kavro_manual) и продолжай.\n");
}

}  // namespace
}  // namespace kavro::tracker
