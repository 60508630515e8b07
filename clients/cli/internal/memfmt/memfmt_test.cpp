/*
 * Pins down how note files, link texts and MEMORY.md indexes are read, including what survives
 * when the input is malformed. The table tests run their rows through a parser in a loop and
 * stream the row's name or text into the failure message, so that a failing row can be told from
 * its neighbours. Header trees are compared as strings: WithHeader wraps a header into a complete
 * note, and DumpMap prints the fields that come out. Tests share no state and can run in any
 * order.
 */
#include "memfmt/memfmt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/timefmt.h"

namespace kavro::memfmt {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Dump writes a header value in a short readable form: texts in double quotes (\n, \t, \" and
// \\ escaped), lists in brackets, maps in braces.
std::string Dump(const Value& v);

// Quotes and backslashes are escaped so that a text holding "," or quotes can't be mistaken for
// two list items. Other bytes pass through unchanged, so "é" shows as itself.
std::string DumpText(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The map iterates in sorted key order, not in header order, and expected strings must follow it:
// a header with "m:" before "c: 2" dumps as {c: "2", m: ...}. Keys are written bare, without
// quotes or escapes.
std::string DumpMap(const Map& map) {
  std::string out = "{";
  for (const auto& [key, value] : map) {
    // A size above 1 means that something follows the opening brace, so the separator goes before
    // every pair but the first.
    if (out.size() > 1) out += ", ";
    out += key + ": " + Dump(value);
  }
  return out + "}";
}

// With text and map ruled out, the value can only be a list, which is why the loop dereferences
// list() without a check. A new form of Value would need its own branch before that loop.
std::string Dump(const Value& v) {
  if (const std::string* text = v.text()) return DumpText(*text);
  if (const Map* map = v.map()) return DumpMap(*map);
  std::string out = "[";
  for (const Value& item : *v.list()) {
    if (out.size() > 1) out += ", ";
    out += Dump(item);
  }
  return out + "]";
}

// The LF added before the closing marker is the one that the split drops, so the parser sees
// `header` unchanged, even when it ends in an LF of its own. Line numbers in warnings start at the
// first line of `header`, not at the "---" above it. A line "---" or "..." inside `header` would
// close it early.
Note WithHeader(std::string_view header) {
  return ParseNote("notes/n.md", "---\n" + std::string(header) + "\n---\nbody\n");
}

// A failed split must leave the whole text as body, opening marker included. Blanks after a marker
// are tolerated, blanks before the opening one are not. Only one LF is cut before the closing
// marker: "a: 1\n\n---" gives "a: 1\n". The row with a byte-order mark and CR LF shows that
// normalising comes before the split, as otherwise the first line would not be "---".
TEST(ParseNote, SplitsTheHeaderOnlyBetweenCompleteMarkers) {
  struct Case {
    std::string name;
    std::string text;
    bool has_header;
    std::string header_raw;
    std::string body;
  } cases[] = {
      {"unclosed", "---\nname: x\n", false, "", "---\nname: x\n"},
      {"marker without line feed", "---", false, "", "---"},
      {"trailing blank on opening", "--- \nname: x\n---\nbody", true, "name: x", "body"},
      {"indented opening", "  ---\nname: x\n---\n", false, "", "  ---\nname: x\n---\n"},
      {"dots close", "---\nname: x\n...\nbody\n", true, "name: x", "body\n"},
      {"closing is last line", "---\nname: x\n---", true, "name: x", ""},
      {"closing with trailing tab", "---\nname: x\n---\t\nb", true, "name: x", "b"},
      {"empty header", "---\n---\nb", true, "", "b"},
      {"one line feed dropped", "---\na: 1\n\n---\n", true, "a: 1\n", ""},
      {"bom and crlf", "\xEF\xBB\xBF---\r\nname: x\r\n---\r\nline\r\nlone\rcr", true, "name: x",
       "line\nlone\rcr"},
      {"no header at all", "# Title\n\ntext", false, "", "# Title\n\ntext"},
  };
  for (const auto& c : cases) {
    const Note note = ParseNote("n.md", c.text);
    EXPECT_EQ(note.has_header, c.has_header) << c.name;
    EXPECT_EQ(note.header_raw, c.header_raw) << c.name;
    EXPECT_EQ(note.body, c.body) << c.name;
    if (!c.has_header) {
      EXPECT_THAT(note.fields, IsEmpty()) << c.name;
    }
  }
}

// Block scalars differ from YAML: plain "|" drops the final LF, and "|+" on "a", "b" and a blank
// line gives "a\nb\n". The smallest indentation in the block is what gets stripped: lines indented
// by 4 and 3 give " a\nb". In bracket lists commas split before inner brackets are looked at, so
// [a, [b, c]] has the three items "a", "[b" and "c]", while [[x]] is a list within a list. Of two
// equal keys the later one wins.
TEST(ParseNote, ReadsHeaderValues) {
  struct Case {
    std::string header;
    std::string fields;  // Dump of the fields
  } cases[] = {
      // Lists at the key's indentation or deeper.
      {"tags:\n- a\n- b\nx: 1", R"({tags: ["a", "b"], x: "1"})"},
      {"tags:\n  - a\n\n  # note\n  - b", R"({tags: ["a", "b"]})"},
      {"tags:\n  -\n  - b", R"({tags: ["", "b"]})"},
      // Items have no structure: "- key: value" is text and deeper lines are dropped.
      {"l:\n- k: v\n  deeper: x\n- b", R"({l: ["k: v", "b"]})"},
      // Block scalars.
      {"k: |\n  a\n  b\n\nx: 1", R"({k: "a\nb", x: "1"})"},
      {"k: |+\n  a\n  b\n\nx: 1", R"({k: "a\nb\n", x: "1"})"},
      {"k: >\n  a\n  b\n\nx: 1", R"({k: "a b", x: "1"})"},
      {"k: |+\n  a", R"({k: "a"})"},
      {"k: >\n  a\n  b\n\n  c", R"({k: "a b\nc"})"},
      {"k: >\n  a\n    b\n  c", R"({k: "a   b c"})"},
      {"k: |-\n  a\n    b\n  # c\n\n  d", R"({k: "a\n  b\n# c\n\nd"})"},
      {"k: >+\n  a\n", R"({k: "a\n"})"},
      {"k: |\nx: 1", R"({k: "", x: "1"})"},
      {"m:\n  k: |\n    a\n   b\n  j: c", R"({m: {j: "c", k: " a\nb"}})"},
      {"description: >5 users\n  text", R"({description: "text"})"},
      // Keys.
      {"name: foo # note", R"({name: "foo # note"})"},
      {"a:b: c", R"({a:b: "c"})"},
      {"url: http://x/y", R"({url: "http://x/y"})"},
      {"k:\tv", R"({k: "v"})"},
      {"\"my key\": v\n'other' :w", R"({my key: "v", other: "w"})"},
      {"\"a: b\": c", R"({a: b: "c"})"},
      {"-x: 1", R"({-x: "1"})"},
      {"a: 1\na: 2", R"({a: "2"})"},
      // Scalars.
      {"d: \"a\\tb \\u00e9\"", R"({d: "a\tb é"})"},
      {"d: \"it\\'s\"", R"({d: "it\\'s"})"},
      {"d: \"say \"hi\"\"", R"({d: "say \"hi\""})"},
      {"d: 'it''s'", R"({d: "it's"})"},
      {"d: \"open", R"({d: "\"open"})"},
      {"d: '", R"({d: "'"})"},
      {"d: 42", R"({d: "42"})"},
      {"d: [a, 'b, c', \"d\\n\"]", R"({d: ["a", "b, c", "d\n"]})"},
      {"d: [ ]", R"({d: []})"},
      {"d: [a, [b, c]]", R"({d: ["a", "[b", "c]"]})"},
      {"d: [a,,b]", R"({d: ["a", "", "b"]})"},
      {"d: [a,]", R"({d: ["a", ""]})"},
      {"d: [[x]]", R"({d: [["x"]]})"},
      {"d: [open", R"({d: "[open"})"},
      {"d: a, b", R"({d: "a, b"})"},
      // Empty values.
      {"a:\n\nb: x", R"({a: "", b: "x"})"},
      {"a:", R"({a: ""})"},
      {"m:\n  a:\n  b: 1\nc: 2", R"({c: "2", m: {a: "", b: "1"}})"},
      {"m:\n  n:\n    k: v\n  l:\n  - i", R"({m: {l: ["i"], n: {k: "v"}}})"},
      {"metadata:\n  type: Project\n  pinned: Yes",
       R"({metadata: {pinned: "Yes", type: "Project"}})"},
  };
  for (const auto& c : cases) {
    const Note note = WithHeader(c.header);
    EXPECT_EQ(DumpMap(note.fields), c.fields) << c.header;
    // No row may warn, so what gets lost here is lost silently by design of the format: lines
    // below a list item, the first of two equal keys, and the words after ">" in ">5 users".
    EXPECT_THAT(note.warnings, IsEmpty()) << c.header;
  }
}

// The first key sets the indentation of its map. With "  a: 1" first, "b" and "c" at column 0 are
// both refused and only "a" survives. In the row with indentations 0, 4, 2 and 0, the line at 2
// fits neither open map and is dropped, yet reading resumes with "c". A bad line costs one warning
// and doesn't end the parse.
TEST(ParseNote, WarnsAboutLinesItCannotRead) {
  struct Case {
    std::string header;
    std::string fields;
    std::vector<std::string> warnings;
  } cases[] = {
      {"name: x\n  x: 1", R"({name: "x"})", {"header line 2: unexpected indentation"}},
      {"  a: 1\nb: 2\nc: 3",
       R"({a: "1"})",
       {"header line 2: unexpected indentation", "header line 3: unexpected indentation"}},
      {"a: 1\nplain text\n- item\n: v\n\"open: x",
       R"({a: "1"})",
       {R"(header line 2: not a "key: value" line)", R"(header line 3: not a "key: value" line)",
        R"(header line 4: not a "key: value" line)", R"(header line 5: not a "key: value" line)"}},
      {"m:\n    a: 1\n  b: 2\nc: 3",
       R"({c: "3", m: {a: "1"}})",
       {"header line 3: unexpected indentation"}},
      {"m:\n  a: 1\n    b: 2", R"({m: {a: "1"}})", {"header line 3: unexpected indentation"}},
      {"# only a comment\n\n", "{}", {}},
  };
  for (const auto& c : cases) {
    const Note note = WithHeader(c.header);
    EXPECT_EQ(DumpMap(note.fields), c.fields) << c.header;
    EXPECT_EQ(note.warnings, c.warnings) << c.header;
  }
}

// Guards against recursion that grows with the input. Both inputs must come back with their one
// top-level key; the depth at which the parser stops descending is left open.
TEST(ParseNote, DeepNestingStopsWithoutExhaustingTheStack) {
  std::string header;
  // Each key sits one blank deeper than the last, so every line opens another nested map. The
  // indentation adds up to about 4.5 MB of header.
  for (int i = 0; i < 3000; ++i) header += std::string(i, ' ') + "k:\n";
  const Note deep_map = WithHeader(header);
  ASSERT_EQ(deep_map.fields.size(), 1u);
  EXPECT_FALSE(deep_map.warnings.empty());

  // The flow list is 100,000 brackets deep on a single line. The result must still be a list at
  // the top, but a warning is not demanded here.
  const Note deep_flow = WithHeader("d: " + std::string(100000, '[') + std::string(100000, ']'));
  ASSERT_EQ(deep_flow.fields.size(), 1u);
  EXPECT_NE(deep_flow.fields.at("d").list(), nullptr);
}

// Metadata steps in for type and pinned when the top-level value is missing, blank, a list or a
// map. Any other text at the top wins, even a negative one: "pinned: no" beats a "yes" in
// metadata. Name and description have no such fallback. Keys match by exact case, so "Name:
// Capital" doesn't fill name.
TEST(ParseNote, TakesKnownFieldsFromTheTopOrFromMetadata) {
  struct Case {
    std::string header;
    std::string name;
    std::string description;
    std::string type;
    bool pinned;
  } cases[] = {
      {"metadata:\n  type: Project\n  pinned: Yes", "", "", "project", true},
      {"type: user\nmetadata:\n  type: project", "", "", "user", false},
      {"type: \"  \"\nmetadata:\n  type: ФАКТ", "", "", "факт", false},
      {"type: [a]\nmetadata:\n  type: b", "", "", "b", false},
      {"metadata: plain\ntype: x", "", "", "x", false},
      {"Name: Capital\nname:  spaced \ndescription: \"\\t d \"", "spaced", "d", "", false},
      {"name: [a, b]\ndescription:\n  k: v", "", "", "", false},
      {"name: \"\u00a0wide\u3000\"", "wide", "", "", false},  // Unicode white space trimmed
      {"pinned: 1", "", "", "", true},
      {"pinned: on", "", "", "", true},
      {"pinned: TRUE", "", "", "", true},
      {"pinned: y", "", "", "", false},
      {"pinned: t", "", "", "", false},
      {"pinned: no\nmetadata:\n  pinned: yes", "", "", "", false},
  };
  for (const auto& c : cases) {
    const Note note = WithHeader(c.header);
    EXPECT_EQ(note.name, c.name) << c.header;
    EXPECT_EQ(note.description, c.description) << c.header;
    EXPECT_EQ(note.type, c.type) << c.header;
    EXPECT_EQ(note.pinned, c.pinned) << c.header;
  }
  // A key that fills no known field still has to appear in fields, with its case kept.
  EXPECT_THAT(WithHeader("Name: X").fields, testing::Contains(testing::Key("Name")));
}

// An offset is converted, so 10:20:30.5+03:00 becomes 07:20:30.5Z, while a time without one is
// taken as UTC. Seconds are required, and a blank before the time can't be combined with a "Z".
// The date 0001-01-01 is the zero time itself and so can't be told from an unreadable value.
TEST(ParseNote, ReadsModifiedTimesInUTC) {
  struct Case {
    std::string header;
    std::string want;  // RFC 3339 in UTC; "" for the zero time
  } cases[] = {
      {"modified: 2024-03-05T10:20:30Z", "2024-03-05T10:20:30Z"},
      {"modified: 2024-03-05T10:20:30.5+03:00", "2024-03-05T07:20:30.5Z"},
      {"modified: 2024-03-05T10:20:30", "2024-03-05T10:20:30Z"},
      {"modified: 2024-03-05 10:20:30", "2024-03-05T10:20:30Z"},
      {"modified: 2024-03-05", "2024-03-05T00:00:00Z"},
      {"modified: \"2024-03-05\"", "2024-03-05T00:00:00Z"},
      {"metadata:\n  modified: 2024-03-05", "2024-03-05T00:00:00Z"},
      {"modified: 2024-02-30", ""},
      {"modified: 2024-03-05T10:20", ""},
      {"modified: 2024-03-05 10:20:30Z", ""},
      {"modified: 5 March 2024", ""},
      {"modified: 0001-01-01", ""},
      {"title: none", ""},
  };
  for (const auto& c : cases) {
    const Note note = WithHeader(c.header);
    // An empty `want` asks for the zero time through IsZero rather than through its formatted
    // text.
    if (c.want.empty()) {
      EXPECT_TRUE(base::IsZero(note.modified)) << c.header;
    } else {
      EXPECT_EQ(base::FormatRFC3339Nano(note.modified), c.want) << c.header;
    }
  }
}

// Repeats are judged by slug, after trimming and after cutting alias, anchor, folder and
// extension, so three spellings of "a" give one entry. In "[[[nested]]]" the match starts at the
// second bracket, because a name can't contain one. The row with byte FF needs the Latin-1
// patterns: invalid UTF-8 must neither stop the match nor be altered.
TEST(ExtractLinks, GivesDistinctSlugsInOrder) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"[[ a ]], [[a.md]] and [[a|alias]]", {"a"}},
      {"[[dir/Foo.md|see]] [[Foo#part]] [[Bar]]", {"Foo", "Bar"}},
      {"[[b]] [[a]] [[b]]", {"b", "a"}},
      {"[[.md]] [[x\n]] [[]] [single] [[a[b]]", {}},
      {"[[[nested]]]", {"nested"}},
      {"[[Заметка.MD]]", {"Заметка"}},
      {"[[bad\xff byte]]", {"bad\xff byte"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractLinks(c.text), c.want) << c.text;
}

// The file name keeps its ".MD" while the slug loses it. Without a header the whole text is the
// body, so its links are still found.
TEST(ParseNote, GivesSlugFileNameAndBodyLinks) {
  const Note note = ParseNote("memory/Project Notes.MD", "See [[other]] and [[other.md]].\n");
  EXPECT_EQ(note.slug, "Project Notes");
  EXPECT_EQ(note.file_name, "Project Notes.MD");
  EXPECT_FALSE(note.has_header);
  EXPECT_THAT(note.links, ElementsAre("other"));
}

// Lines are trimmed first, so an indented "## B" counts, but "### C" and a bare "##" do not. Both
// marker languages add to one count. The last row puts the markers before the headings to show
// that hints come in a fixed order, not in body order.
TEST(ParseNote, HintsAtNotesHoldingSeveralFacts) {
  // Two bytes per character tell a character count from a byte count: exactly 4000 characters must
  // give no hint although the text is 8000 bytes long.
  const std::string cyrillic_4000 = [] {
    std::string s;
    for (int i = 0; i < 4000; ++i) s += "\xd0\xb6";  // ж: 4000 characters, 8000 bytes
    return s;
  }();
  struct Case {
    std::string name;
    std::string body;
    std::vector<std::string> want;
  } cases[] = {
      {"one heading", "## A\ntext", {}},
      {"two headings", "## A\n  ## B\n### C", {"h2"}},
      {"bare markers do not count", "##\n##x\n## y", {}},
      {"two why markers", "**Why:** a\n**Почему:** b", {"why"}},
      {"marker case matters", "**why:** a\n**Why:** b", {}},
      {"4000 characters", cyrillic_4000, {}},
      {"4001 characters", cyrillic_4000 + "x", {"long"}},
      {"all, in order",
       "**Why:**\n**Why:**\n## a\n## b\n" + std::string(4001, 'x'),
       {"h2", "why", "long"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseNote("n.md", c.body).multi_fact_hints, c.want) << c.name;
  }
  // Only the body counts, never the header.
  EXPECT_THAT(ParseNote("n.md", "---\na: |\n  ## x\n  ## y\n---\nbody").multi_fact_hints,
              IsEmpty());
}

// A trailing slash is dropped before the base name is taken, so "dir/x.md/" gives "x". The name
// ".md" leaves an empty slug, whereas "md" has no dot and stays.
TEST(SlugFromFile, DropsOnlyTheFolderAndAnMdExtension) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {"Foo.MD", "Foo"},
      {"a.b.md", "a.b"},
      {"notes.txt", "notes.txt"},
      {"dir/sub/x.md", "x"},
      {"dir/x.md/", "x"},
      {"mem/Note.MD", "Note"},
      {"mem/dir/", "dir"},
      {"", "."},
      {"/", "/"},
      {".md", ""},
      {"My Note.md", "My Note"},
      {"x.mdx", "x.mdx"},
      {"md", "md"},
      {"a.Md", "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(SlugFromFile(c.name), c.want) << c.name;
}

TEST(Normalize, DropsTheByteOrderMarkAndCarriageReturnsBeforeLineFeeds) {
  // The literal is split because a hex escape takes in every hex digit after it: "\xBFa" would be
  // read as one escape.
  EXPECT_EQ(Normalize("\xEF\xBB\xBF"
                      "a\r\nb\rc\r\r\n"),
            "a\nb\rc\r\n");
  // The mark's bytes are removed only at the very start; elsewhere they are ordinary text.
  EXPECT_EQ(Normalize("a\xEF\xBB\xBF"), "a\xEF\xBB\xBF");
}

// Keeps the entries' order, so a comparison with ElementsAre checks the order as well as the
// slugs.
std::vector<std::string> Slugs(const Index& index) {
  std::vector<std::string> out;
  for (const IndexEntry& e : index.entries) out.push_back(e.slug);
  return out;
}

// The slug comes from the decoded target, but file keeps it as written: "my%20note.md" has the
// slug "my note". Decoding precedes the folder cut, so "a%2Fb.md" gives "b", and a broken escape
// such as "%zz" stays as it is. A backslash also ends a folder. One separator is taken off the
// hook: of "--- three", "--" goes and "- three" remains. A second link on the line is part of the
// hook.
TEST(ParseIndex, ReadsEntriesWithTheirParts) {
  struct Case {
    std::string line;
    std::string slug;
    std::string file;
    std::string title;
    std::string hook;
  } cases[] = {
      {"- [Foo](foo.md) — hook", "foo", "foo.md", "Foo", "hook"},
      {"- [Foo](<my%20note.md>): hook", "my note", "my%20note.md", "Foo", "hook"},
      {"* [ Spaced ]( a.md ) – en dash", "a", "a.md", "Spaced", "en dash"},
      {"+ [T](a.md) -- two hyphens", "a", "a.md", "T", "two hyphens"},
      {"   - [T](a.md) - one hyphen", "a", "a.md", "T", "one hyphen"},
      {"- [T](a.md)", "a", "a.md", "T", ""},
      {"- [T](a.md) plain words", "a", "a.md", "T", "plain words"},
      {"- [T](a.md) --- three", "a", "a.md", "T", "- three"},
      {"- [T](dir/sub/Deep.MD#part)", "Deep", "dir/sub/Deep.MD#part", "T", ""},
      {"- [T](dir\\win.md)", "win", "dir\\win.md", "T", ""},
      {"- [T](bad%zz.md)", "bad%zz", "bad%zz.md", "T", ""},
      {"- [T](a%2Fb.md)", "b", "a%2Fb.md", "T", ""},
      {"- [a [b] c](x.md) [y](z.md)", "x", "x.md", "a [b] c", "[y](z.md)"},
      {"- [Заметка](заметка.md) — крючок", "заметка", "заметка.md", "Заметка", "крючок"},
  };
  for (const auto& c : cases) {
    const Index index = ParseIndex(c.line);
    // ASSERT ends the test on a mismatch, because the next line reads entries[0].
    ASSERT_EQ(index.entries.size(), 1u) << c.line;
    const IndexEntry& e = index.entries[0];
    EXPECT_EQ(e.slug, c.slug) << c.line;
    EXPECT_EQ(e.file, c.file) << c.line;
    EXPECT_EQ(e.title, c.title) << c.line;
    EXPECT_EQ(e.hook, c.hook) << c.line;
    EXPECT_EQ(e.line, 1) << c.line;
    EXPECT_EQ(index.unparsed, 0) << c.line;
  }
}

// Each line must count once and yield no entry. Among the reasons are a heading mark without a
// blank or with more than six signs, a web address even when its colon is escaped, a target with
// an empty slug, an empty title, and a blank in a target without angle brackets.
TEST(ParseIndex, CountsLinesItCannotUse) {
  const std::string lines[] = {
      "plain text",
      "#Tools",
      "####### seven",
      "- [Web](https://example.com/x.md)",
      "- [Web](https%3A//example.com)",
      "- [Empty](.md)",
      "- no link here",
      "-[T](a.md)",
      "- [](a.md)",
      "- [T](a b.md)",
  };
  for (const auto& line : lines) {
    const Index index = ParseIndex(line);
    EXPECT_THAT(index.entries, IsEmpty()) << line;
    EXPECT_EQ(index.unparsed, 1) << line;
  }
}

TEST(ParseIndex, TracksSectionsPositionsAndDuplicates) {
  const Index index = ParseIndex(
      "# Memory\n"
      "- [Top](top.md) — before any section\n"
      "\n"
      "## Tools ##\n"
      "- [Foo](foo.md) — hook\n"
      "- [Again](./foo.md#x) — repeat\n"
      "stray line\n"
      "## Empty section\n"
      "### C#\n"
      "- [Bar](bar.md)\n"
      "## Tools#\n"
      "- [Baz](baz.md)\n"
      "#   \n"
      "- [Qux](qux.md)\n"
      "- [Foo](FOO.md)\n");
  // Also fixes the number of entries at six, which keeps want[i] in range in the loop below.
  ASSERT_THAT(Slugs(index), ElementsAre("top", "foo", "bar", "baz", "qux", "FOO"));
  const struct {
    std::string section;
    int line;
  } want[] = {{"", 2}, {"Tools", 5}, {"C", 10}, {"Tools", 12}, {"", 14}, {"", 15}};
  for (size_t i = 0; i < index.entries.size(); ++i) {
    EXPECT_EQ(index.entries[i].section, want[i].section) << i;
    EXPECT_EQ(index.entries[i].line, want[i].line) << i;
    EXPECT_EQ(index.entries[i].position, static_cast<int>(i));
  }
  EXPECT_THAT(index.sections, ElementsAre("Tools", "C"));
  EXPECT_THAT(index.duplicates, ElementsAre("foo"));
  EXPECT_EQ(index.unparsed, 1);
}

TEST(ParseIndex, LevelOneHeadingsLeaveEntriesWithoutSection) {
  const Index index = ParseIndex("\xEF\xBB\xBF# Memory\r\n\r\n- [A](a.md)\r\n- [B](b.md)\r\n");
  ASSERT_THAT(Slugs(index), ElementsAre("a", "b"));
  EXPECT_EQ(index.entries[0].section, "");
  EXPECT_EQ(index.entries[1].line, 4);
  EXPECT_THAT(index.sections, IsEmpty());
  EXPECT_EQ(index.unparsed, 0);
}

// The folder plays no part in the comparison, so "sub/a.md" repeats "a.md". The first entry is
// kept, and two drops list the slug twice.
TEST(ParseIndex, DuplicatesAreListedOncePerDroppedEntry) {
  const Index index = ParseIndex("- [A](a.md)\n- [A2](a.md)\n- [A3](sub/a.md)\n- [B](b.md)\n");
  EXPECT_THAT(Slugs(index), ElementsAre("a", "b"));
  EXPECT_THAT(index.duplicates, ElementsAre("a", "a"));
  EXPECT_EQ(index.entries[1].position, 1);
  EXPECT_EQ(index.entries[1].line, 4);
}

}  // namespace
}  // namespace kavro::memfmt
