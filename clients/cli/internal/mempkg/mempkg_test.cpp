/*
 * Checks the conversion from bundle to package, the cleaning of text, the splitting and the
 * written file. V and N build bundle notes, and SampleBundle combines them into the input of the
 * test that compares the complete JSON text. The tests of Split and Write skip the bundle and
 * start from ThreeNotes, whose body size decides how the package is cut.
 */
#include "mempkg/mempkg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "base/timefmt.h"
#include "testsupport/tempdir.h"

namespace kavro::mempkg {
namespace {

using ::testing::ElementsAre;

// Dereferences the parse result unchecked, so it takes only well-formed literals.
base::SysTime At(std::string_view text) { return base::ParseRFC3339(text)->instant; }

// The default time is already in UTC with whole seconds, so it reaches the expected JSON
// unchanged.
memfmt::NoteVersion V(int seq, std::string content,
                      std::string created_at = "2024-01-01T10:00:00Z") {
  memfmt::NoteVersion v;
  v.seq = seq;
  v.created_at = std::move(created_at);
  v.source = "import";
  v.content = std::move(content);
  return v;
}

// Wraps each version in the bundle's own version struct, leaving its other members at their
// defaults. An empty list is allowed and makes a note that FromBundle drops.
bundle::Note N(std::string slug, std::string file, std::string status,
               std::vector<memfmt::NoteVersion> versions) {
  bundle::Note n;
  n.slug = std::move(slug);
  n.file_name = std::move(file);
  n.status = std::move(status);
  for (memfmt::NoteVersion& v : versions) n.versions.push_back({.version = std::move(v)});
  return n;
}

// Each note stands for a group of cases: "alice" for history, author and commit, "bare" for a file
// without a header, "meta" for a type inside metadata, and "empty" for a note without versions.
bundle::Bundle SampleBundle() {
  bundle::Bundle b;
  b.generator = "kavro 9.9.9";
  b.source.dir = "/home/u/mem";
  b.source.git = bundle::GitSource{"/home/u", "mem", "", ""};
  b.index.sections = {"People"};
  // The tab in the title must become a blank. "notes/Bare.md" is not the slug followed by ".md",
  // so that line keeps its file_name, while "alice.md" is left out.
  b.index.entries = {
      {"alice", "alice.md", "Alice\tSmith", "knows <things> & more", "People", 0, true},
      {"bare", "notes/Bare.md", "Bare", "", "", 1, true},
  };
  // Noon at +02:00 must be written as 10:00 in UTC.
  memfmt::NoteVersion a1 =
      V(1, "---\nname: Alice\ntype: user\n---\nfirst\n", "2024-01-01T12:00:00+02:00");
  a1.source = "git";
  a1.commit = "0123456789abcdef0123456789abcdef01234567";
  // The line break and the indentation after it must shrink to one blank, giving "Ada Author".
  a1.author_name = "Ada\n  Author";
  a1.author_email = "ada@example.com";
  // Only "add alice" may reach the package.
  a1.message = "add alice\n\nlong story";
  // One header with many cases: a description over two lines, a type that becomes "project", and
  // pinned in both places. Of the extra fields only colour and metadata.origin survive. The time
  // does not parse, so the package's own time takes its place.
  memfmt::NoteVersion a2 = V(2,
                             "---\nname: Alice\ndescription: |\n  line one\n  \tline two\n"
                             "type: Has Blank\npinned: yes\ncolour: blue\n"
                             "metadata:\n  pinned: true\n  origin: chat\n---\nsecond\n",
                             "not a time");
  a2.source = "worktree";
  a2.commit = "ABCDEF1";  // upper case: not a commit id
  // With its type only in metadata, this gives the header style "metadata", and as nothing else is
  // in that map, extra_header ends up empty.
  memfmt::NoteVersion m1 = V(1, "---\nmetadata:\n  type: feedback\n---\nbody\n");
  return [&] {
    b.notes = {N("alice", "alice.md", "active", {a1, a2}),
               N("bare", "Bare.MD", "active", {V(1, "just text\n")}),
               N("meta", "meta.md", "archived", {m1}), N("empty", "empty.md", "active", {})};
    return b;
  }();
}

TEST(MemPkgTest, FromBundleWritesTheDocumentedPackage) {
  // The package time loses its half second and its offset: 08:09:10.5+02:00 becomes 06:09:10Z.
  Package p = FromBundle(SampleBundle(), At("2024-06-01T08:09:10.5+02:00"));
  auto text = p.Marshal();
  ASSERT_TRUE(text) << text.error().message;
  // Comparing the whole text also pins the key order, the indentation, the final line break and
  // the unescaped "<", ">" and "&". A new or moved key in any encoder has to be repeated here.
  EXPECT_EQ(*text, R"json({
  "format": "kavro.memory.package",
  "format_version": 1,
  "created_at": "2024-06-01T06:09:10Z",
  "generator": "kavro 9.9.9",
  "source": {
    "kind": "claude-code-folder",
    "path": "/home/u/mem",
    "history": "git"
  },
  "index": {
    "sections": [
      "People"
    ],
    "lines": [
      {
        "slug": "alice",
        "title": "Alice Smith",
        "hook": "knows <things> & more",
        "section": "People"
      },
      {
        "slug": "bare",
        "title": "Bare",
        "hook": null,
        "section": null,
        "file_name": "notes/Bare.md"
      }
    ]
  },
  "notes": [
    {
      "slug": "alice",
      "status": "active",
      "versions": [
        {
          "content": {
            "name": "Alice",
            "description": "",
            "type": "user",
            "body": "first\n",
            "header_style": "root",
            "extra_header": {}
          },
          "authored_at": "2024-01-01T10:00:00Z",
          "author": {
            "name": "Ada Author",
            "email": "ada@example.com"
          },
          "commit": {
            "sha": "0123456789abcdef0123456789abcdef01234567",
            "message": "add alice"
          }
        },
        {
          "content": {
            "name": "Alice",
            "description": "line one line two",
            "type": "project",
            "body": "second\n",
            "pinned": true,
            "index": {
              "title": "Alice Smith",
              "hook": "knows <things> & more",
              "section": "People"
            },
            "header_style": "root",
            "extra_header": {
              "colour": "blue",
              "metadata": {
                "origin": "chat"
              }
            }
          },
          "authored_at": "2024-06-01T06:09:10Z"
        }
      ]
    },
    {
      "slug": "bare",
      "file_name": "Bare.MD",
      "status": "active",
      "versions": [
        {
          "content": {
            "name": "Bare",
            "description": "",
            "type": "project",
            "body": "just text\n",
            "index": {
              "title": "Bare"
            },
            "header_style": "none",
            "extra_header": {}
          },
          "authored_at": "2024-01-01T10:00:00Z"
        }
      ]
    },
    {
      "slug": "meta",
      "status": "archived",
      "versions": [
        {
          "content": {
            "name": "meta",
            "description": "",
            "type": "feedback",
            "body": "body\n",
            "header_style": "metadata",
            "extra_header": {}
          },
          "authored_at": "2024-01-01T10:00:00Z"
        }
      ]
    }
  ]
}
)json");
}

TEST(MemPkgTest, NoIndexWithoutEntriesOrSectionsAndHistoryNoneWithoutGit) {
  // The folder and the git source stay unset, which must drop "path" and give the history "none".
  bundle::Bundle b;
  b.notes = {N("a", "a.md", "active", {V(1, "x\n")})};
  Package p = FromBundle(b, At("2024-01-01T00:00:00Z"));
  EXPECT_FALSE(p.index);
  EXPECT_EQ(p.source.history, "none");
  auto json = Compact(ToJSON(p));
  // Searching the encoded text shows that the keys are missing, not merely null.
  ASSERT_TRUE(json);
  EXPECT_EQ(json->find("\"index\""), std::string::npos);
  EXPECT_EQ(json->find("\"path\""), std::string::npos);
}

// Covers both sides of the length limit, 32 characters passing and 33 not, as well as a leading
// digit, a forbidden character and an empty type.
TEST(MemPkgTest, TypesOutsideThePatternBecomeProject) {
  struct Case {
    std::string type, want;
  };
  const Case cases[] = {
      {"user", "user"},
      {"a_b-9", "a_b-9"},
      {std::string(32, 'x'), std::string(32, 'x')},
      {std::string(33, 'x'), "project"},
      {"9lives", "project"},
      {"has.dot", "project"},
      {"", "project"},
  };
  for (const Case& c : cases) {
    bundle::Bundle b;
    // The type goes into the header text as it is, so a new case must also be readable as a header
    // value.
    b.notes = {N("n", "n.md", "active", {V(1, "---\ntype: " + c.type + "\n---\nb\n")})};
    Package p = FromBundle(b, At("2024-01-01T00:00:00Z"));
    ASSERT_EQ(p.notes.size(), 1u);
    EXPECT_EQ(p.notes[0].versions[0].content.type, c.want) << c.type;
  }
}

TEST(MemPkgTest, OneLineJoinsPiecesAndClipsCodePoints) {
  // The literal is broken after \x01 and \x85 because a hex escape takes in all hex digits that
  // follow, and the next letters, d and e, are such digits. The bytes C2 85 are U+0085, and U+00A0
  // is the no-break space; both must part words.
  EXPECT_EQ(OneLine("  a\tb\n\n c\x01"
                    "d\xC2\x85"
                    "e\u00A0f ",
                    100),
            "a b c d e f");
  EXPECT_EQ(OneLine("", 5), "");
  // The six code points kept take 11 bytes, so a limit counted in bytes would cut earlier.
  EXPECT_EQ(OneLine("ёжик в тумане", 6), "ёжик в");
  std::string long_text(1001, 'x');
  EXPECT_EQ(OneLine(long_text, 1000), std::string(1000, 'x'));
}

// Builds three notes alike but for slug and name, each with a body of body_bytes, and an index
// that shows which part keeps it.
Package ThreeNotes(size_t body_bytes) {
  Package p;
  p.created_at = "2024-01-01T00:00:00Z";
  p.source.history = "none";
  p.index = Index{{"S"}, {{"a", "A", std::nullopt, std::nullopt, ""}}};
  for (const char* slug : {"a", "b", "c"}) {
    Version v;
    v.content.name = slug;
    v.content.type = "project";
    v.content.header_style = "none";
    v.content.body = std::string(body_bytes, 'x');
    v.authored_at = "2024-01-01T00:00:00Z";
    p.notes.push_back({slug, "", "active", {v}});
  }
  return p;
}

TEST(MemPkgTest, SplitKeepsAPackageThatFitsAndCutsBetweenNotes) {
  Package small = ThreeNotes(10);
  // Measured with the same Compact that Split uses, so size is the exact boundary.
  auto whole = Compact(ToJSON(small));
  ASSERT_TRUE(whole);
  const int64_t size = static_cast<int64_t>(whole->size());
  ASSERT_EQ(small.Split(size).size(), 1u);  // exactly the maximum still fits
  ASSERT_EQ(small.Split(0).size(), 1u);     // 0 means 8 MiB

  // One byte less: the estimate of 4096 per part puts every note in a part of its own.
  std::vector<Package> parts = small.Split(size - 1);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_TRUE(parts[0].index);
  EXPECT_FALSE(parts[1].index);
  for (const Package& part : parts) {
    EXPECT_EQ(part.created_at, small.created_at);
    EXPECT_EQ(part.source.history, "none");
    EXPECT_EQ(part.notes.size(), 1u);
  }

  // Two bodies of 5 MiB exceed the default of 8 MiB, so no two notes can share a part.
  Package big = ThreeNotes(5 * 1024 * 1024);
  std::vector<Package> big_parts = big.Split(0);
  ASSERT_EQ(big_parts.size(), 3u);
  EXPECT_TRUE(big_parts[0].index);
  EXPECT_FALSE(big_parts[1].index);
  EXPECT_FALSE(big_parts[2].index);
  EXPECT_EQ(big_parts[2].notes[0].slug, "c");

  // A note larger than the maximum still travels whole, alone.
  std::vector<Package> tiny = big.Split(1024);
  // The limit of 1024 is below the estimate for the envelope alone, yet no part comes out without
  // a note and none is dropped.
  ASSERT_EQ(tiny.size(), 3u);
  EXPECT_EQ(tiny[1].notes[0].versions[0].content.body.size(), 5u * 1024 * 1024);
}

TEST(MemPkgTest, WriteStoresIndentedJsonWithMode0600) {
  testsupport::TempDir tmp;
  Package p = ThreeNotes(3);
  p.notes.resize(1);
  // Holds the characters that Compact would escape; the file must show them unchanged.
  p.notes[0].versions[0].content.body = "a < b && c > d";
  std::string path = tmp.Join("out/pkg.json");
  ASSERT_TRUE(p.Write(path));
  std::string text = tmp.Read("out/pkg.json");
  EXPECT_EQ(text, *p.Marshal());
  EXPECT_TRUE(text.ends_with("}\n"));
  EXPECT_NE(text.find("\"body\": \"a < b && c > d\""), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits, leaving only the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace kavro::mempkg
