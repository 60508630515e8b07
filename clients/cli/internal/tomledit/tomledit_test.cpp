/*
 * Checks the line editor from two sides: most tests compare the edited text byte for byte with the
 * wanted one, and many also read it with toml++ to show that it is valid and means what was
 * intended. The edit tests are tables of cases, each run on a freshly parsed Doc, so no case
 * depends on another. The lookup tests check line indexes, which count from 0, with an exclusive
 * end. Decode is the shared way into the real reader.
 */
#include "tomledit/tomledit.h"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <sstream>
#include <string>

namespace kavro::tomledit {
namespace {

// Most table tests look for this path; the header texts in the cases spell it in different ways.
const Path kKavro{"mcp_servers", "kavro"};
const Path kFeatures{"features"};
// The body given to SetTable. Its command must stay equal to the path that the SetTable test
// expects from DecodedCommand.
const std::vector<std::string> kEntry{R"(command = "/usr/local/bin/kavro")",
                                      R"(args = ["mcp", "serve", "--client", "codex"])"};

// Decode parses text with a real TOML reader; a failure fails the test with the reader's words.
toml::table Decode(const std::string& text) {
  // ADD_FAILURE does not stop the test, so an empty table is returned and the caller's lookups
  // find nothing instead of ending in an exception.
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::ostringstream why;
    why << e;
    ADD_FAILURE() << "not valid TOML: " << why.str() << "\n" << text;
    return {};
  }
}

// The command path of the kavro entry as a TOML reader sees it.
std::string DecodedCommand(const std::string& text) {
  // Indexing a missing key in toml++ gives an empty view, so the chain can run through absent
  // tables and end in the fallback text.
  return Decode(text)["mcp_servers"]["kavro"]["command"].value_or(std::string("<missing>"));
}

TEST(Parse, UneditedTextComesBackByteForByte) {
  // The texts differ in what a split and join could lose: the final newline, blank lines at either
  // end, and carriage returns. For "\n\n", Parse cuts one newline and splits the other into two
  // empty lines, and String puts both back.
  const std::string texts[] = {
      "a = 1\n",
      "a = 1",
      "a = 1\n\n\n",
      "\n\na = 1",
      "# only a comment",
      "a = 1\r\n[t]\r\nb = 2\r\n",
      "a = 1\r\n[t]\r\nb = 2",
      "[t]\n  x = \"\"\"\n[not]\n\"\"\"\n",
      "\n\n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    EXPECT_EQ(Parse(text).String(), text);
  }
}

TEST(Parse, SingleNewlinePrintsEmpty) {
  // With its newline cut off the text is empty, so Doc holds no lines and String cannot tell it
  // from "".
  EXPECT_EQ(Parse("\n").String(), "");
  EXPECT_EQ(Parse("").String(), "");
}

TEST(Table, FindsHeadersWrittenInEveryValidSpelling) {
  struct Case {
    std::string header;
    bool found;
  };
  // The accepted headers vary blanks, quoting, a comment and a carriage return. The refused ones
  // are arrays, other paths, including a parent, a child and another letter case, or lines that
  // ParseKey cannot read to the end.
  const Case cases[] = {
      {"[mcp_servers.kavro]", true},
      {"[ mcp_servers . kavro ]", true},
      {"\t[\tmcp_servers.kavro\t]\t", true},
      {R"([mcp_servers."kavro"])", true},
      {"[mcp_servers.'kavro']", true},
      {R"(["mcp_servers".kavro])", true},
      {"[mcp_servers.kavro] # ours", true},
      {"[mcp_servers.kavro]#ours", true},
      {"[mcp_servers.kavro]\r", true},
      {"[[mcp_servers.kavro]]", false},
      {"[mcp_servers.kavro] x = 1", false},
      {"[mcp_servers.kavro]]", false},
      {"[mcp_servers]", false},
      {"[mcp_servers.kavro.extra]", false},
      {"[mcp_servers.Kavro]", false},
      {"[mcp_servers.\"kavro]", false},
      {"[mcp_servers.]", false},
      {"[mcp_servers.kavro", false},
      {"# [mcp_servers.kavro]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    // The line above puts the header at index 1 and leaves the command at 2, so a found span must
    // be 1 to 3.
    Doc doc = Parse("top = 1\n" + c.header + "\ncommand = \"x\"\n");
    std::optional<TableSpan> span = doc.Table(kKavro);
    ASSERT_EQ(span.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(span->header, 1u);
      EXPECT_EQ(span->end, 3u);
    }
  }
}

TEST(Table, EscapedQuoteInsideQuotedComponent) {
  // In the TOML text the component is `"b\"c"`; the path to find holds it without its outer quotes
  // and backslash.
  Doc doc = Parse("[a.\"b\\\"c\"]\nx = 1\n");
  EXPECT_TRUE(doc.Table({"a", "b\"c"}).has_value());
}

TEST(Table, ArrayOfTablesWithSamePathIsSkippedForTheTable) {
  Doc doc = Parse("[[mcp_servers.kavro]]\na = 1\n[mcp_servers.kavro]\nb = 2\n");
  std::optional<TableSpan> span = doc.Table(kKavro);
  ASSERT_TRUE(span);
  EXPECT_EQ(span->header, 2u);
}

TEST(Table, BracketLinesInsideMultiLineStringsAreNoHeaders) {
  // In each text the header-like line lies between the delimiters. The third opens and closes its
  // string on lines that hold other text too, so delimiters must be counted anywhere in a line.
  const std::string texts[] = {
      "[other]\ntext = \"\"\"\n[mcp_servers.kavro]\n\"\"\"\n",
      "[other]\ntext = '''\n[mcp_servers.kavro]\n'''\n",
      "[other]\ntext = \"\"\"first\n  more\n[mcp_servers.kavro]\nlast\"\"\"\n",
  };
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // Shows that the sample is real TOML, so the bracket line truly is string content.
    Decode(text);
    EXPECT_FALSE(Parse(text).Table(kKavro).has_value());
  }
  // A string opened and closed on one line does not hide what follows.
  std::string closed = "[other]\ntext = \"\"\"one line\"\"\"\n[mcp_servers.kavro]\n";
  // Two delimiters on one line are an even count, so Scan stays outside a string and sees the
  // header.
  EXPECT_TRUE(Parse(closed).Table(kKavro).has_value());
}

TEST(Table, BodyEndsBeforeBlankLinesButKeepsCommentAboveNextHeader) {
  Doc doc = Parse("[mcp_servers.kavro]\ncommand = \"x\"\n\n# next\n[next]\n");
  std::optional<TableSpan> span = doc.Table(kKavro);
  ASSERT_TRUE(span);
  EXPECT_EQ(span->end, 4u);
  span = Parse("[mcp_servers.kavro]\ncommand = \"x\"\n\n\n[next]\n").Table(kKavro);
  ASSERT_TRUE(span);
  EXPECT_EQ(span->end, 2u);
}

// One edit: the tests run it on before and compare the result with after; name labels a failure.
struct EditCase {
  const char* name;
  std::string before;
  std::string after;
};

TEST(SetTable, ReplacesOrAppendsTheBody) {
  // When the table exists, its header line stays as written and its body is swapped up to the
  // span's end. A comment above the next header lies within that span and goes, along with the
  // blank line before it. In the carriage return case the new lines end in a plain newline, while
  // the blank line after the body keeps its own ending.
  const EditCase cases[] = {
      {"empty text", "", "[mcp_servers.kavro]\n" + kEntry[0] + "\n" + kEntry[1] + "\n"},
      {"appended after one empty line, final newline added", "model = \"o3\"",
       "model = \"o3\"\n\n[mcp_servers.kavro]\n" + kEntry[0] + "\n" + kEntry[1] + "\n"},
      {"three trailing blank lines collapse to one", "model = \"o3\"\n\n \n\t\n",
       "model = \"o3\"\n\n[mcp_servers.kavro]\n" + kEntry[0] + "\n" + kEntry[1] + "\n"},
      {"replaced body keeps header, next table and missing final newline",
       "# servers\n[ mcp_servers.kavro ] # ours\ncommand = \"/old/kavro\"\nenv = {}\n\n[other]\nx "
       "= 1",
       "# servers\n[ mcp_servers.kavro ] # ours\n" + kEntry[0] + "\n" + kEntry[1] +
           "\n\n[other]\nx = 1"},
      {"comment above the next header goes with the old body",
       "[mcp_servers.kavro]\ncommand = \"/old/kavro\"\n\n# about other\n[other]\nx = 1\n",
       "[mcp_servers.kavro]\n" + kEntry[0] + "\n" + kEntry[1] + "\n[other]\nx = 1\n"},
      {"CRLF lines outside the body keep their carriage returns",
       "a = 1\r\n[mcp_servers.kavro]\r\ncommand = \"/old/kavro\"\r\n\r\n[other]\r\nx = 1\r\n",
       "a = 1\r\n[mcp_servers.kavro]\r\n" + kEntry[0] + "\n" + kEntry[1] +
           "\n\r\n[other]\r\nx = 1\r\n"},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    Doc doc = Parse(c.before);
    doc.SetTable(kKavro, kEntry);
    EXPECT_EQ(doc.String(), c.after);
    // The same command is expected in each case, whether the table was replaced or appended.
    EXPECT_EQ(DecodedCommand(doc.String()), "/usr/local/bin/kavro");
  }
}

TEST(SetTable, AppendedHeaderQuotesComponentsThatAreNotBare) {
  Doc doc = Parse("");
  // The space makes the second component need quotes, and the empty third one can only be written
  // as "". The last check reads the written header back through Table, so FormatKey and ParseKey
  // must agree.
  doc.SetTable({"mcp_servers", "my server", ""}, {"x = 1"});
  EXPECT_EQ(doc.String(), "[mcp_servers.\"my server\".\"\"]\nx = 1\n");
  EXPECT_EQ(Decode(doc.String())["mcp_servers"]["my server"][""]["x"].value_or(0), 1);
  EXPECT_TRUE(Parse(doc.String()).Table({"mcp_servers", "my server", ""}).has_value());
}

TEST(RemoveTable, RemovesHeaderBodyAndFollowingBlankLines) {
  // The comment above the header is outside the span and stays, so in the first case it ends up
  // directly above [other]. When the table was last, the blank line that separated it from the
  // text above goes too.
  const EditCase cases[] = {
      {"middle table",
       "a = 1\n\n# the server\n[mcp_servers.kavro]\ncommand = \"k\"\n\n\n[other]\nx = 1\n",
       "a = 1\n\n# the server\n[other]\nx = 1\n"},
      {"last table takes the blank lines that would end the text",
       "a = 1\n\n[mcp_servers.kavro]\ncommand = \"k\"\n\n", "a = 1\n"},
      {"no final newline stays so", "[other]\nx = 1\n\n[mcp_servers.kavro]\ncommand = \"k\"",
       "[other]\nx = 1"},
      {"only table", "[mcp_servers.kavro]\ncommand = \"k\"\n", ""},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    Doc doc = Parse(c.before);
    EXPECT_TRUE(doc.RemoveTable(kKavro));
    EXPECT_EQ(doc.String(), c.after);
    Decode(doc.String());
  }
}

TEST(RemoveTable, MissingTableChangesNothing) {
  // The only header with this path is an array, so Table finds none. The blank line at the end
  // shows that the trimming is not done either.
  const std::string text = "[[mcp_servers.kavro]]\ncommand = \"k\"\n\n";
  Doc doc = Parse(text);
  EXPECT_FALSE(doc.RemoveTable(kKavro));
  EXPECT_EQ(doc.String(), text);
}

// The entry goes whole, however the file spells its parts; what only looks like it stays.
TEST(RemoveTree, RemovesTheTableWithItsSubTablesAndDottedKeys) {
  // The cases cover both ways a line goes: as part of a section under the path, or as a dotted key
  // in an enclosing table. `"kavro" . env.A` reads as kavro, env, A and goes with its comment.
  // kavro2 stays, because whole components are compared, and the key under [y] stays, because its
  // full path begins with y.
  const EditCase cases[] = {
      {"sub-tables and an array of tables below",
       "a = 1\n\n[mcp_servers.kavro]\ncommand = \"k\"\n\n[mcp_servers.kavro.env]\nA = \"1\"\n\n"
       "[[mcp_servers.kavro.tools]]\nname = \"t\"\n\n[mcp_servers.docs]\ncommand = \"d\"\n",
       "a = 1\n\n[mcp_servers.docs]\ncommand = \"d\"\n"},
      {"a sub-table left alone", "[mcp_servers.kavro.env]\nA = \"1\"\n\n[x]\ny = 2\n",
       "[x]\ny = 2\n"},
      {"dotted keys and an inline value in the enclosing table",
       "[mcp_servers]\nkavro.command = \"k\"\n  \"kavro\" . env.A = \"1\"  # mine\n"
       "docs = { command = \"d\" }\nkavro2 = { command = \"e\" }\n",
       "[mcp_servers]\ndocs = { command = \"d\" }\nkavro2 = { command = \"e\" }\n"},
      {"an inline table", "[mcp_servers]\n'kavro'={ command = \"k\" }\n", "[mcp_servers]\n"},
      {"dotted keys before the first header",
       "mcp_servers.kavro.command = \"k\"\nmcp_servers.kavro.args = []\nx = "
       "1\n\n[y]\nmcp_servers.kavro.z = 1\n",
       "x = 1\n\n[y]\nmcp_servers.kavro.z = 1\n"},
      {"a line inside a multi-line string stays",
       "note = \"\"\"\nmcp_servers.kavro.command = 1\n[mcp_servers.kavro]\n\"\"\"\n"
       "mcp_servers.kavro.command = \"k\"\n",
       "note = \"\"\"\nmcp_servers.kavro.command = 1\n[mcp_servers.kavro]\n\"\"\"\n"},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    Doc doc = Parse(c.before);
    EXPECT_TRUE(doc.RemoveTree(kKavro));
    EXPECT_EQ(doc.String(), c.after);
    // Asks the reader whether anything is still defined at the path, in whatever spelling.
    EXPECT_FALSE(Decode(doc.String())["mcp_servers"]["kavro"]);
  }
  // Near misses: a key under an array header, the path below another parent, and a parent whose
  // name only begins alike. No line is marked, so the text must come back unchanged.
  const std::string untouched =
      "[[mcp_servers]]\nkavro.x = 1\n\n[other.mcp_servers.kavro]\nx = 1\n[mcp_servers2]\nkavro = "
      "1\n";
  Doc doc = Parse(untouched);
  EXPECT_FALSE(doc.RemoveTree(kKavro));
  EXPECT_EQ(doc.String(), untouched);
}

TEST(SetKey, WritesTheKeyLine) {
  // A found line is replaced whole, so its indentation, quotes, comment and carriage return go
  // with it. A new line goes directly under the header, ahead of comments and other keys.
  const EditCase cases[] = {
      {"inserted right after the header", "[features]\n# flags\nother = 1\n",
       "[features]\nhooks = false\n# flags\nother = 1\n"},
      {"replaced whole, comment and spacing dropped",
       "[features]\n  hooks=true # set by hand\nother = 1\n",
       "[features]\nhooks = false\nother = 1\n"},
      {"quoted key matched", "[features]\n\"hooks\" = true\n", "[features]\nhooks = false\n"},
      {"single-quoted key matched", "[features]\n'hooks' = true\n", "[features]\nhooks = false\n"},
      {"commented-out line is not the key", "[features]\n# hooks = true\n",
       "[features]\nhooks = false\n# hooks = true\n"},
      {"missing table appended", "model = \"o3\"", "model = \"o3\"\n\n[features]\nhooks = false\n"},
      {"key of another table is not touched", "[other]\nhooks = true\n[features]\nx = 1\n",
       "[other]\nhooks = true\n[features]\nhooks = false\nx = 1\n"},
      {"CRLF line replaced with a plain newline", "[features]\r\nhooks = true\r\nx = 1\r\n",
       "[features]\r\nhooks = false\nx = 1\r\n"},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    Doc doc = Parse(c.before);
    EXPECT_TRUE(doc.SetKey(kFeatures, "hooks", "false"));
    EXPECT_EQ(doc.String(), c.after);
    // value<bool>() gives an optional, so a missing key or another type does not pass for false.
    EXPECT_EQ(Decode(doc.String())["features"]["hooks"].value<bool>(), false);
  }
}

TEST(SetKey, DottedKeyIsNotMatchedByItsFirstComponent) {
  Doc doc = Parse("[features]\nhooks.x = true\n");
  // KeyLine compares the whole name hooks.x, finds no hooks and so a line is inserted. The result
  // is not given to Decode, since TOML does not let hooks be both a value and a table.
  EXPECT_TRUE(doc.SetKey(kFeatures, "hooks", "false"));
  EXPECT_EQ(doc.String(), "[features]\nhooks = false\nhooks.x = true\n");
}

TEST(SetKey, SameLineReportsNoChange) {
  // The second text has indentation, trailing blanks and a carriage return around the same
  // setting. SetKey compares the trimmed line, so it must report no change and leave those bytes
  // alone.
  const std::string texts[] = {"[features]\nhooks = false\n", "[features]\n  hooks = false  \r\n"};
  for (const std::string& text : texts) {
    Doc doc = Parse(text);
    EXPECT_FALSE(doc.SetKey(kFeatures, "hooks", "false"));
    EXPECT_EQ(doc.String(), text);
  }
}

TEST(RemoveKey, RemovesTheLineAndOptionallyTheEmptiedTable) {
  struct Case {
    const char* name;
    std::string before;
    bool drop;
    std::string after;
  };
  // In the first case the comment does not keep the table alive: its header, the comment and the
  // blank line after it all go. In the second the flag is off, so the same remainder stays.
  const Case cases[] = {
      {"table with only a comment left goes whole",
       "model = \"o3\"\n\n[features]\n# mine\nhooks = true\n\n[other]\nx = 1\n", true,
       "model = \"o3\"\n\n[other]\nx = 1\n"},
      {"table kept when not asked", "[features]\n# mine\nhooks = true\n", false,
       "[features]\n# mine\n"},
      {"table with another setting stays", "[features]\nhooks = true\nother = 1\n", true,
       "[features]\nother = 1\n"},
      {"missing final newline stays missing", "[features]\nhooks = true\nother = 1", true,
       "[features]\nother = 1"},
      {"CRLF lines around keep their carriage returns",
       "[features]\r\nhooks = true\r\nother = 1\r\n", true, "[features]\r\nother = 1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Doc doc = Parse(c.before);
    EXPECT_TRUE(doc.RemoveKey(kFeatures, "hooks", c.drop));
    EXPECT_EQ(doc.String(), c.after);
    // This also holds where the whole table went, since looking up hooks in a missing table gives
    // an empty view.
    EXPECT_FALSE(Decode(doc.String())["features"]["hooks"]);
  }
}

TEST(RemoveKey, MissingKeyOrTableReportsFalse) {
  // The second text does have a hooks key, but before any header, so it is not in [features]. The
  // drop flag is on throughout, and it must have no effect when no key line was removed.
  const std::string texts[] = {"[features]\nother = 1\n", "hooks = true\n", ""};
  for (const std::string& text : texts) {
    Doc doc = Parse(text);
    EXPECT_FALSE(doc.RemoveKey(kFeatures, "hooks", true));
    EXPECT_EQ(doc.String(), text);
  }
}

TEST(Quote, EscapesAsTomlBasicString) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {R"(C:\Program Files\kavro\kavro.exe)", R"("C:\\Program Files\\kavro\\kavro.exe")"},
      {"a\rb", R"("a\u000db")"},
      {"say \"hi\"\n\tok", R"("say \"hi\"\n\tok")"},
      {std::string("\x01\x1f\x7f\b\f", 5), R"("\u0001\u001f\u007f\u0008\u000c")"},
      {"Привет ✓ <&>", "\"Привет ✓ <&>\""},
      {"bad\xff\xfe!", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD!\""},
      {"", R"("")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
    // The reader gives the text back (with U+FFFD for invalid bytes).
    toml::table t = Decode("v = " + c.want + "\n");
    // The replacement loses the original bytes, so this one input cannot come back as it was
    // given.
    std::string expect = c.in == "bad\xff\xfe!" ? "bad\xEF\xBF\xBD\xEF\xBF\xBD!" : c.in;
    EXPECT_EQ(t["v"].value_or(std::string("<missing>")), expect);
  }
}

TEST(Array, WritesOneLineOfBasicStrings) {
  const std::string line = Array({"mcp", "serve", "--client", "codex"});
  EXPECT_EQ(line, R"(["mcp", "serve", "--client", "codex"])");
  // Without items no separator is written, just the two brackets.
  EXPECT_EQ(Array({}), "[]");
  // A quote and a backslash would break the array if they were written raw; reading both items
  // back shows that each one went through Quote.
  toml::table t = Decode("args = " + Array({"a\"b", "c\\d"}) + "\n");
  EXPECT_EQ(t["args"][0].value_or(std::string()), "a\"b");
  EXPECT_EQ(t["args"][1].value_or(std::string()), "c\\d");
}

}  // namespace
}  // namespace kavro::tomledit
