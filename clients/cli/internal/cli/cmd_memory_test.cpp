// The memory commands end to end through Execute: a memory folder fixture imported into a
// private home folder, then searched, shown as a session context and asked for its history.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/format.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "cache/cache.h"
#include "cli/cli.h"
#include "cli/execute_testutil.h"
#include "cli/memory.h"
#include "gitread/gitread_testutil.h"
#include "importer/importer.h"
#include "replica/store.h"
#include "replica/tx.h"
#include "testsupport/program.h"
#include "testsupport/tempdir.h"

namespace kavro::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
namespace fs = std::filesystem;

using testutil::Ran;

// Three notes and an index: a project note found by "ninja", a pinned feedback note, and a note
// without a type that links to a note that does not exist.
constexpr std::string_view kBuild =
    "---\nname: Build\ndescription: How the program is built\ntype: project\n---\n"
    "The release build uses   cmake\nand ninja.\n";
// The one pinned note of the fixture. The import report counts it as "pinned: 1", the search for
// "clang format" finds it, and the context tests look for its body sentence.
constexpr std::string_view kStyle =
    "---\nname: Style\ndescription: Code style\ntype: feedback\npinned: true\n---\n"
    "Format with clang-format before committing.\n";
// With neither type nor description, this note fills two sections of the report: "Without a type"
// and, through [[missing]], "Dangling links". In the counts by type it stands under "-".
constexpr std::string_view kLoose = "---\nname: Loose\n---\nSee [[missing]] for more.\n";
// The report reads this as three index lines and one section, so the "# Memory" title does not
// count as a section. Changing an entry here changes the numbers expected in several tests.
constexpr std::string_view kIndex =
    "# Memory\n\n## Project\n- [Build](build.md) — how it is built\n"
    "- [Style](style.md) — code style\n- [Loose](loose.md) — no type\n";

// Each test gets its own fixture object and so its own folder tree: "home" and "work" for the
// environment, "mem" for the notes to import, and "kavro" for the program's data. A test starts
// without any cache, and what it needs there it must import or write first.
class MemoryCommand : public ::testing::Test {
 protected:
  // The "kavro" folder is left out on purpose here: some tests assert that a refused or reading
  // command did not create it, and tests that open cache.db themselves have to create the folder
  // first.
  MemoryCommand() {
    fs::create_directories(tmp_.Join("home"));
    fs::create_directories(tmp_.Join("work"));
    tmp_.Write("mem/build.md", kBuild);
    tmp_.Write("mem/style.md", kStyle);
    tmp_.Write("mem/loose.md", kLoose);
    tmp_.Write("mem/MEMORY.md", kIndex);
  }

  // Runs one command with an environment built from nothing but these entries and with "work" as
  // the working folder, so the messages come out in English whatever the language of the machine.
  // Calls within a test share the same Home() and see what earlier ones stored.
  Ran Run(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> env = {
        {"HOME", tmp_.Join("home")},
        {"KAVRO_HOME", Home()},
        {"KAVRO_LANG", "en"},
        {"PATH", testutil::ProcessPath()},
    };
    // Assignment replaces an entry that is already there, which is how a test switches KAVRO_LANG
    // from "en" to "ru"; an insert would keep the old value.
    for (auto& [k, v] : extra) env[k] = v;
    return testutil::Execute(args, env, tmp_.Join("work"));
  }

  std::string Home() const { return tmp_.Join("kavro"); }
  std::string Mem() const { return tmp_.Join("mem"); }

  // Imports the fixture as space "personal" and fails the test when that does not work.
  void Import(const std::vector<std::string>& more = {}) {
    // The extra arguments go after the folder, so a call such as Import({"--space", "work"}) also
    // exercises flags that follow the positional argument.
    std::vector<std::string> args = {"memory", "import-dir", Mem()};
    args.insert(args.end(), more.begin(), more.end());
    Ran r = Run(args);
    // A fatal assertion leaves only this helper. The test is marked as failed but its body goes
    // on, so later failures in the same test may just follow from this one.
    ASSERT_EQ(r.code, 0) << r.err;
  }

  // Paths given to Write and Join are relative to this folder, and the tests build their expected
  // messages from the same Join calls.
  testsupport::TempDir tmp_;
};

// The text report and the JSON come from the same folder, so their numbers must agree: three
// notes, one of each type and one without. The text puts the untyped "-" last, while the JSON
// lists it first.
TEST_F(MemoryCommand, ImportDirPrintsTheReportAndItsJSON) {
  Ran text = Run({"memory", "import-dir", Mem()});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_EQ(text.out,
            "Imported notes: 3 into space personal (feedback 1, project 1, - 1)\n"
            "Index lines: 3, sections: 1, links: 1, pinned: 1\n"
            "Dangling links (1):\n"
            "  - loose \u2192 [[missing]]\n"
            "Without a type (1):\n"
            "  - loose.md\n"
            "Versions: 3; archived (deleted in git): 0\n");
  // The harness does not give the command a terminal, so no progress line appears on standard
  // error even though notes were imported.
  EXPECT_EQ(text.err, "");

  // Flags stand on both sides of the folder here, which checks that parsing does not stop at the
  // first positional argument.
  Ran json = Run({"memory", "import-dir", "--space", "work", "--trust", "high", Mem(), "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  auto doc = base::json::Parse(json.out);
  ASSERT_TRUE(doc) << json.out;
  EXPECT_EQ((*doc)["space"], "work");
  EXPECT_EQ((*doc)["dir"], Mem());
  EXPECT_EQ((*doc)["notes"], 3);
  // Comparing the dumped text checks the order of the keys as well as the counts.
  EXPECT_EQ((*doc)["by_type"].dump(), R"({"-":1,"feedback":1,"project":1})");
  EXPECT_EQ((*doc)["dangling_links"].dump(), R"([{"from":"loose","to":"missing"}])");
  // Optional keys are left out altogether instead of being false or empty, so a reader of this
  // JSON has to test for their presence.
  EXPECT_FALSE(doc->contains("cache_recreated"));
  EXPECT_FALSE(doc->contains("skipped"));
  // The raw text is compared because parsing would hide the layout: two blanks of indentation,
  // with "space" and "dir" as the first keys.
  EXPECT_THAT(json.out, StartsWith("{\n  \"space\": \"work\",\n  \"dir\": "));

  // A missing folder fails before anything is imported.
  Ran missing = Run({"memory", "import-dir", tmp_.Join("nope")});
  EXPECT_EQ(missing.code, 1);
  EXPECT_THAT(missing.err, StartsWith("kavro: "));
  EXPECT_THAT(missing.err, HasSubstr(tmp_.Join("nope")));
  EXPECT_EQ(missing.out, "");
}

TEST_F(MemoryCommand, SearchPrintsHitsAndAnEmptyResult) {
  Import();
  // The same notes now exist in two spaces. That makes --space visible in the results: "ninja"
  // limited to "work" gives one hit, while an unlimited query gives one for each space.
  Import({"--space", "work"});

  Ran hits = Run({"memory", "search", "ninja", "--space", "work"});
  ASSERT_EQ(hits.code, 0) << hits.err;
  // The note's body has three blanks after "uses" and a line break after "cmake"; the snippet
  // folds each run of white space into one blank and puts the matched word between « and ».
  EXPECT_EQ(hits.out,
            "work/build  [project, trust=medium]\n"
            "  How the program is built\n"
            "  The release build uses cmake and «ninja».\n");

  // No --space searches every space; several arguments are one query.
  Ran all = Run({"memory", "search", "--json", "clang", "format"});
  ASSERT_EQ(all.code, 0) << all.err;
  auto doc = base::json::Parse(all.out);
  ASSERT_TRUE(doc) << all.out;
  // Fatal, because the checks below index both elements. The hits are the same Style note from
  // each space, with "personal" expected before "work".
  ASSERT_EQ(doc->size(), 2u) << all.out;
  EXPECT_EQ((*doc)[0]["space"], "personal");
  EXPECT_EQ((*doc)[1]["space"], "work");
  std::vector<std::string> keys;
  // Collects the keys in document order. "space" before "slug" is not alphabetical, so this also
  // relies on Parse keeping the order of the text.
  for (const auto& [k, v] : (*doc)[0].items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("space", "slug", "name", "description", "type", "trust",
                                           "snippet", "rank"));

  // A note without a type shows "-"; white space around the snippet goes, and a snippet of white
  // space only gives no line.
  tmp_.Write("odd/blank.md", "---\ndescription: zebra stripes\n---\n \n\t\n");
  // This note has no description, so its hit has no description line. Its body, spread over
  // several lines with blank ones between, must come out as "«quagga» herds".
  tmp_.Write("odd/lead.md", "---\ntype: user\n---\n\n   quagga\n\n  herds  \n");
  ASSERT_EQ(Run({"memory", "import-dir", tmp_.Join("odd"), "--space", "odd"}).code, 0);
  const std::pair<std::string, std::string> odd[] = {
      {"zebra", "odd/blank  [-, trust=medium]\n  zebra stripes\n"},
      {"quagga", "odd/lead  [user, trust=medium]\n  «quagga» herds\n"},
  };
  // Exact comparison shows the absence of a line too: the zebra hit has two lines, since its body
  // is white space only, and matches through the description alone.
  for (const auto& [query, out] : odd) {
    EXPECT_EQ(Run({"memory", "search", query, "--space=odd"}).out, out);
  }

  struct Case {
    std::vector<std::string> args;
    std::string lang, out;
  };
  // Finding nothing is a success with exit code 0. The sentence is translated, but JSON stays an
  // empty array. The last case names two spaces that were never imported, so "ninja" is not found
  // although other spaces hold it.
  const Case none[] = {
      {{"memory", "search", "nowhere"}, "en", "Nothing found.\n"},
      {{"memory", "search", "nowhere"}, "ru", "Ничего не найдено.\n"},
      {{"memory", "search", "nowhere", "--json"}, "en", "[]\n"},
      {{"memory", "search", "ninja", "--space", "other,third"}, "en", "Nothing found.\n"},
  };
  for (const Case& c : none) {
    Ran r = Run(c.args, {{"KAVRO_LANG", c.lang}});
    EXPECT_EQ(r.code, 0) << c.args[2];
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(MemoryCommand, BadArgumentsAreRefusedBeforeTheCacheIsOpened) {
  // The limit is given once as a separate argument and once after "=", and both forms must lead to
  // the same message with the refused value in it.
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      // An unset "$VAR" must not import the working folder, which has no notes, over a space.
      {{"memory", "import-dir", ""},
       "kavro: no folder given: the argument is empty (an unset variable?) — nothing was "
       "imported\n"},
      {{"memory", "search", "q", "--limit", "0"},
       "kavro: invalid argument \"0\" for \"--limit\" flag: must be at least 1\n"},
      {{"memory", "search", "q", "--limit=-1"},
       "kavro: invalid argument \"-1\" for \"--limit\" flag: must be at least 1\n"},
  };
  for (const Case& c : cases) {
    Ran r = Run(c.args);
    EXPECT_EQ(r.code, 1) << c.args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // None of the refused commands may have created the home folder, which shows that the arguments
  // are checked before anything is written.
  EXPECT_FALSE(fs::exists(Home()));
  // One is the smallest limit accepted: the command gets past the check and stops at the next
  // obstacle, the missing cache.
  EXPECT_EQ(Run({"memory", "search", "q", "--limit", "1"}).err,
            "kavro: no memory cache yet — run kavro memory import-dir <folder> first\n");
}

// A folder without a single note (a mistyped path) is refused while the space holds notes, and
// the space keeps them; an empty space takes such a folder.
TEST_F(MemoryCommand, FolderWithoutNotesLeavesAFilledSpaceAlone) {
  // Fills "personal" with the three fixture notes, the number the refusal quotes as "keeps its 3
  // notes".
  Import();
  // The folder exists and has a file in it, so it is the lack of notes that gets refused here and
  // not a missing path.
  tmp_.Write("scripts/build.sh", "#!/bin/sh\n");
  const std::string want = "kavro: no notes in " + tmp_.Join("scripts") +
                           "; the space personal keeps its 3 notes — nothing was imported. Check "
                           "the memory folder's path.\n";
  // Both import commands must give the same refusal. The first relies on the default space, the
  // second names it.
  const std::vector<std::string> commands[] = {
      {"memory", "import-dir", tmp_.Join("scripts")},
      {"memory", "import", "claude-code", "--from", tmp_.Join("scripts"), "--space", "personal",
       "--local"},
  };
  for (const auto& args : commands) {
    Ran r = Run(args);
    EXPECT_EQ(r.code, 1) << args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, want);
    // Searching after every attempt shows that the old notes were not removed before the refusal.
    Ran search = Run({"memory", "search", "ninja", "--json"});
    EXPECT_THAT(search.out, HasSubstr("\"slug\": \"build\"")) << args[1];
  }

  // Nothing can be lost in a space that holds no notes, so the same folder is accepted there. The
  // empty parentheses are the list of counts by type.
  Ran other = Run({"memory", "import-dir", tmp_.Join("scripts"), "--space", "other"});
  EXPECT_EQ(other.code, 0) << other.err;
  EXPECT_THAT(other.out, StartsWith("Imported notes: 0 into space other ()\n"));
}

// The account's personal space, synced into the replica with one note: the replica keeps it in
// the notes cache under the key "personal", the import's default space.
void SyncPersonalSpace(const std::string& home) {
  // The replica and the memory commands share this one file, so what is stored here is what a
  // later search reads.
  auto opened = replica::Open(home + "/cache.db");
  ASSERT_TRUE(opened) << opened.error().message;
  replica::Store& store = **opened;
  const base::Cancel c;
  // The account id must equal the owner_account_id of the space row below, which makes the space
  // the account's own.
  ASSERT_TRUE(store.UpdateIdentity(c, [](replica::Identity& id) { id.account_id = "me"; }));
  ASSERT_TRUE(store.SetOrgs(c, {{"oP", "me", "Me", "personal", "owner", false}}));
  // Both rows are written in one transaction, the space before the note that refers to it through
  // space_id "sP".
  auto st = store.Update(c, [](replica::Tx& tx) -> base::Status {
    const base::json::Value space = {{"id", "sP"},
                                     {"slug", "home"},
                                     {"kind", "personal"},
                                     {"status", "active"},
                                     {"owner_account_id", "me"}};
    // Hands a failed write back to Update at once, so the note is not written after a space that
    // could not be stored.
    if (auto put = tx.PutServerRow("agent", "oP", "memory:sP", "memory_space", space, 1); !put) {
      return put;
    }
    const base::json::Value note = {{"id", "n1"},         {"space_id", "sP"},
                                    {"slug", "deploys"},  {"name", "Deploys"},
                                    {"status", "active"}, {"body", "Deploys go out on Tuesdays."}};
    return tx.PutServerRow("agent", "oP", "memory:sP", "memory_note", note, 1);
  });
  ASSERT_TRUE(st) << st.error().message;
  // The handle is closed before the test runs commands that open the same file.
  ASSERT_TRUE(store.Close());
}

// An import into the space key under which the replica keeps the account's synced notes would
// replace them in the cache: it is refused, naming --space, and the synced note stays found.
TEST_F(MemoryCommand, ImportIntoASyncedSpaceIsRefusedAndItsNotesStay) {
  // The fixture does not create this folder, and the helper opens cache.db in it directly without
  // going through a command.
  fs::create_directories(Home());
  SyncPersonalSpace(Home());
  const std::string want =
      "kavro: the space personal holds the account's synced notes, which an import would hide — "
      "nothing was imported. Import into a space of its own: --space <name>.\n";
  // The first command reaches "personal" through the default, the others name it. With --json the
  // refusal is still plain text on standard error, and standard output stays empty.
  const std::vector<std::string> commands[] = {
      {"memory", "import-dir", Mem()},
      {"memory", "import-dir", Mem(), "--space", "personal", "--json"},
      {"memory", "import", "claude-code", "--from", Mem(), "--space", "personal", "--local"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(base::JoinStrings(args, " "));
    Ran r = Run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, want);
    // The lower-case query finds "Tuesdays" in the synced body, and the hit is listed under
    // "personal" although the space row's slug is "home".
    Ran search = Run({"memory", "search", "tuesdays", "--json"});
    EXPECT_THAT(search.out, HasSubstr("\"slug\": \"deploys\""));
    EXPECT_THAT(search.out, HasSubstr("\"space\": \"personal\""));
  }

  // A space of its own takes the import, and the search without --space still finds the synced
  // note beside the new ones.
  Ran own = Run({"memory", "import-dir", Mem(), "--space", "trial"});
  EXPECT_EQ(own.code, 0) << own.err;
  Ran search = Run({"memory", "search", "tuesdays", "--json"});
  EXPECT_THAT(search.out, HasSubstr("\"slug\": \"deploys\""));
}

// The built program under a terminal: an import keeps one line of standard error up to date
// (files, notes, time) and ends it; with standard error not a terminal it prints nothing there.
TEST_F(MemoryCommand, ImportShowsProgressOnlyWhenStandardErrorIsATerminal) {
  // Other tests call Execute in this process; here the built program is started, because the
  // behaviour depends on what its standard error is connected to.
  const std::string bin = testsupport::KavroProgram();
  ASSERT_NE(bin, "");
  // Runs the command with standard error on a new terminal and prints what the terminal got.
  constexpr const char* kOnTerminal = R"(
import os, subprocess, sys
master, slave = os.openpty()
child = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=slave)
os.close(slave)
got = b""
while True:
    try:
        data = os.read(master, 65536)
    except OSError:
        break
    if not data:
        break
    got += data
sys.stdout.buffer.write(got)
sys.exit(child.wait())
)";
  // A repository for the --history-from-git case, with two notes and an index. The expected "files
  // read: 2" shows that MEMORY.md is not counted among the files, just as the fixture's four files
  // give 3.
  gitread::testutil::TestRepo repo;
  repo.Write("memory/MEMORY.md", "# Memory\n- [A](a.md)\n- [B](b.md)\n");
  repo.Write("memory/a.md", "---\ntype: project\n---\none\n");
  repo.Write("memory/b.md", "---\ntype: user\n---\ntwo\n");
  repo.Commit("add notes");
  struct Case {
    std::vector<std::string> args;
    std::string line;  // the last state of the progress line
    std::string report;
  } cases[] = {
      {{"memory", "import-dir", Mem()}, "files read: 3, notes written: 3", "Imported notes: 3"},
      {{"memory", "import", "claude-code", "--from", Mem(), "--space", "personal", "--local"},
       "files read: 3, notes written: 3",
       "Imported notes: 3"},
      {{"memory", "import", "claude-code", "--from", repo.Path("memory"), "--history-from-git",
        repo.dir(), "--space", "personal", "--local"},
       "files read: 2, git histories read: 2, notes written: 2",
       "Imported notes: 2"},
  };
  // RunCommand takes the environment as "NAME=value" strings, so the entries of the fixture's Run
  // are spelled out again here.
  const std::vector<std::string> env = {"HOME=" + tmp_.Join("home"), "KAVRO_HOME=" + Home(),
                                        "KAVRO_LANG=en", "PATH=" + testutil::ProcessPath()};
  for (const Case& c : cases) {
    const std::vector<std::string>& args = c.args;
    // After "-c" and the script, Python passes on the remaining arguments as sys.argv[1:], so the
    // script starts the program with the case's own arguments.
    std::vector<std::string> argv = {"/usr/bin/python3", "-c", kOnTerminal, bin};
    argv.insert(argv.end(), args.begin(), args.end());
    // The script copies the terminal's bytes to its standard output, so they arrive in "out",
    // while "err" holds complaints of Python itself. Its exit code is that of the program.
    auto terminal = base::RunCommand({.argv = argv, .env = env});
    ASSERT_TRUE(terminal);
    EXPECT_EQ(terminal->exit_code, 0) << terminal->err;
    // Each update starts with a carriage return and ends with the sequence that erases the rest of
    // the line, so a shorter text leaves no remains of a longer one. The last state carries the
    // time with one decimal and ends the line; the terminal turns its "\n" into "\r\n". c.line
    // goes into the pattern unescaped and must stay free of special characters.
    EXPECT_THAT(terminal->out,
                MatchesRegex("(\r[^\r\n]*\x1b\\[K)*\r" + c.line + ", [0-9]+\\.[0-9] s\x1b\\[K\r\n"))
        << args[1];

    // The same import runs a second time into the same space, now with standard error on a pipe.
    // The report again gives the full count, so it counts the notes imported and not just the
    // changed ones.
    std::vector<std::string> plain = {bin};
    plain.insert(plain.end(), args.begin(), args.end());
    auto piped = base::RunCommand({.argv = plain, .env = env});
    ASSERT_TRUE(piped);
    EXPECT_EQ(piped->exit_code, 0) << piped->err;
    EXPECT_EQ(piped->err, "") << args[1];
    EXPECT_THAT(piped->out, StartsWith(c.report)) << args[1];
  }
}

// Note texts and file names are outside input: in text output they cannot set the window title,
// clear the screen or forge links; JSON keeps them as they are.
TEST_F(MemoryCommand, ControlCharactersInNotesAreShownAsEscapes) {
  // The terminal sequence that sets the window title: it starts with an escape character and ends
  // with a bell.
  const std::string osc = "\x1b]0;owned\x07";
  // The hostile text sits in every place a hit prints: the file name, which becomes the slug, the
  // type, the description and the body.
  tmp_.Write("evil/n\x1b[2J.md", "---\ntype: t" + osc + "\ndescription: desc" + osc +
                                     "\n---\nthe falcon \x1b]8;;http://x\x1b\\link\n");
  Ran report = Run({"memory", "import-dir", tmp_.Join("evil"), "--space", "evil"});
  ASSERT_EQ(report.code, 0) << report.err;
  // Control characters appear as visible text such as \x1b, four characters long. The folder has
  // no MEMORY.md, so the index counts are zero and the note is not reported as missing from an
  // index.
  EXPECT_EQ(report.out,
            "Imported notes: 1 into space evil (t\\x1b]0;owned\\x07 1)\n"
            "Index lines: 0, sections: 0, links: 0, pinned: 0\n"
            "Versions: 1; archived (deleted in git): 0\n");

  Ran hits = Run({"memory", "search", "falcon"});
  ASSERT_EQ(hits.code, 0) << hits.err;
  EXPECT_EQ(hits.out,
            "evil/n\\x1b[2J  [t\\x1b]0;owned\\x07, trust=medium]\n"
            "  desc\\x1b]0;owned\\x07\n"
            "  the «falcon» \\x1b]8;;http://x\\x1b\\link\n");

  Ran json = Run({"memory", "search", "falcon", "--json"});
  auto doc = base::json::Parse(json.out);
  ASSERT_TRUE(doc) << json.out;
  // After parsing, the values hold the original control characters again: JSON output escapes them
  // by its own rules and loses nothing.
  EXPECT_EQ((*doc)[0]["description"], "desc" + osc);
  EXPECT_EQ((*doc)[0]["slug"], "n\x1b[2J");
}

TEST_F(MemoryCommand, ReadingCommandsWithoutACacheSayHowToMakeOne) {
  // History is run with and without --json, since the missing cache has to be reported as an error
  // in both forms and not as an empty result.
  const std::vector<std::string> commands[] = {
      {"memory", "search", "x"},
      {"memory", "history", "x"},
      {"memory", "history", "x", "--json"},
      {"memory", "context"},
  };
  for (const auto& args : commands) {
    Ran r = Run(args);
    EXPECT_EQ(r.code, 1) << args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kavro: no memory cache yet — run kavro memory import-dir <folder> first\n");
  }
  // Reading creates nothing, not even the home folder.
  EXPECT_FALSE(fs::exists(Home()));
}

// Sets the cache's schema version to one this program does not write.
void ForeignSchema(const std::string& path) {
  sqlite3* db = nullptr;
  // A fatal check, because the statement below needs an open database. The next check is not
  // fatal, so that the handle gets closed even when the statement fails.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // user_version is an integer SQLite keeps in the database header for the application's use;
  // changing it leaves the stored notes untouched.
  EXPECT_EQ(sqlite3_exec(db, "PRAGMA user_version = 1", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

TEST_F(MemoryCommand, CacheOfAnotherVersionIsRefusedByReadersAndRebuiltByImport) {
  Import();
  ForeignSchema(Home() + "/cache.db");

  // A reader refuses the file and does not rebuild it, since only an import has the notes at hand
  // to fill a new cache.
  Ran search = Run({"memory", "search", "ninja"});
  EXPECT_EQ(search.code, 1);
  EXPECT_EQ(search.err,
            "kavro: the cache was written by another kavro version — run kavro memory import-dir "
            "again\n");

  Ran json = Run({"memory", "import-dir", Mem(), "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  // The notice goes to standard error, so standard output remains one JSON document that can be
  // parsed; there the same fact is the key "cache_recreated".
  EXPECT_EQ(json.err,
            "The cache came from another kavro version and was recreated (bind again).\n");
  auto doc = base::json::Parse(json.out);
  ASSERT_TRUE(doc) << json.out;
  EXPECT_EQ((*doc)["cache_recreated"], true);

  EXPECT_EQ(Run({"memory", "search", "ninja"}).code, 0);
}

TEST_F(MemoryCommand, HistoryOfImportedNotesAndOfAnUnknownSlug) {
  Import();
  // The import's time cannot be known beforehand, so it is read from the cache and used to build
  // the exact line expected below.
  auto db = cache::OpenRead(Home() + "/cache.db");
  ASSERT_TRUE(db);
  auto versions = db->Versions(base::Cancel(), "personal", "build");
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 1u);
  std::string created = (*versions)[0].created_at;
  ASSERT_FALSE(created.empty());
  (void)db->Close();

  // No commit and no author: seven blanks for the commit and the source in the author column.
  Ran text = Run({"memory", "history", "build"});
  EXPECT_EQ(text.code, 0) << text.err;
  // The line ends in two blanks because the last column, the commit message, is empty for a plain
  // import.
  EXPECT_EQ(text.out, "  1  " + created + "  import           import  \n");

  // In text form an unknown note gives exit code 1, with the sentence on standard output. The JSON
  // form below returns 0 and describes the same result as an empty list of versions with
  // "archived" null.
  Ran none = Run({"memory", "history", "nope", "--space", "work"});
  EXPECT_EQ(none.code, 1);
  EXPECT_EQ(none.out, "Space work has no versions of note nope.\n");
  EXPECT_EQ(none.err, "");

  Ran json = Run({"memory", "history", "nope", "--json"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out,
            "{\n  \"archived\": null,\n  \"slug\": \"nope\",\n  \"space\": \"personal\",\n"
            "  \"versions\": []\n}\n");
}

// Three commits give two notes different histories: "kept" is added and then edited, while "gone"
// is added and then deleted. UtcDateOf takes the number of the commit, counted from 1.
TEST_F(MemoryCommand, HistoryFromGitShowsCommitsAuthorsAndTheArchive) {
  gitread::testutil::TestRepo repo;
  repo.Write("memory/MEMORY.md", "# Memory\n- [Gone](gone.md)\n- [Kept](kept.md)\n");
  repo.Write("memory/kept.md", "---\ntype: project\n---\none\n");
  repo.Write("memory/gone.md", "---\ntype: user\n---\nbye\n");
  std::string first = repo.Commit("add notes\n\nwith a body");
  repo.Write("memory/kept.md", "---\ntype: project\n---\ntwo\n");
  std::string second = repo.Commit("edit kept");
  repo.Remove("memory/gone.md");
  std::string third = repo.Commit("drop gone");
  {
    // The importer is called directly here, so the folder for the cache has to be made first. The
    // block ends the database handle's life before commands read the file.
    fs::create_directories(Home());
    auto opened = cache::OpenWrite(Home() + "/cache.db");
    ASSERT_TRUE(opened);
    importer::Options opts;
    opts.dir = repo.Path("memory");
    opts.space = "personal";
    opts.trust = "medium";
    opts.author_type = "agent";
    // The repository's top folder, while opts.dir is the "memory" folder inside it. The expected
    // commits and authors come from this repository.
    opts.repo = repo.dir();
    auto res = importer::Run(base::Cancel(), opened->db, opts);
    ASSERT_TRUE(res) << res.error().message;
    (void)opened->db.Close();
  }

  Ran kept = Run({"memory", "history", "kept"});
  EXPECT_EQ(kept.code, 0) << kept.err;
  // One line for each commit that changed the note, oldest first; the third commit does not touch
  // it and is absent. The hash is cut to seven characters, and only the first line of the message
  // is shown, so "with a body" does not appear.
  EXPECT_EQ(kept.out, "  1  " + repo.UtcDateOf(1) + "  git      " + first.substr(0, 7) +
                          " Ada Author  add notes\n" + "  2  " + repo.UtcDateOf(2) + "  git      " +
                          second.substr(0, 7) + " Ada Author  edit kept\n");

  Ran gone = Run({"memory", "history", "gone"});
  EXPECT_EQ(gone.code, 0) << gone.err;
  EXPECT_THAT(gone.out, HasSubstr("Ada Author  add notes\n"));
  // Unlike the version lines, the archive line gives the full hash, here that of the commit which
  // deleted the file.
  EXPECT_THAT(gone.out, ::testing::EndsWith("Archived since " + repo.UtcDateOf(3) + " (commit " +
                                            third + ")\n"));

  Ran json = Run({"memory", "history", "gone", "--json"});
  ASSERT_EQ(json.code, 0);
  auto doc = base::json::Parse(json.out);
  ASSERT_TRUE(doc) << json.out;
  EXPECT_EQ((*doc)["archived"]["commit"], third);
  EXPECT_EQ((*doc)["versions"][0]["commit"], first);
  // JSON keeps the whole commit message, including the body the text form drops, but leaves out
  // the content of the versions.
  EXPECT_EQ((*doc)["versions"][0]["message"], "add notes\n\nwith a body");
  EXPECT_FALSE((*doc)["versions"][0].contains("content"));
}

TEST_F(MemoryCommand, ContextPrintsTheTextAndItsCounts) {
  Import();
  Ran text = Run({"memory", "context", "--dir", tmp_.Join("work")});
  ASSERT_EQ(text.code, 0) << text.err;
  EXPECT_THAT(text.out, HasSubstr("Format with clang-format before committing."));
  // The context itself goes to standard output and the counts to standard error, so the text can
  // be piped on by itself. At least one full note is required, and the index total of 3 is that of
  // the fixture; the other numbers are left open.
  EXPECT_THAT(text.err,
              MatchesRegex("characters: [0-9]+, estimated tokens: [0-9]+; budget: [0-9]+ of 9000 "
                           "\\(chars\\); full notes: [1-9][0-9]*; index lines: [0-9]+ of 3\n"));

  // The working folder is the default, and the client sets the budget.
  Ran json = Run({"memory", "context", "--client", "codex", "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_EQ(json.err, "");
  auto doc = base::json::Parse(json.out);
  ASSERT_TRUE(doc) << json.out;
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("text", "budget", "used", "chars", "tokens",
                                           "resolution", "notes", "index_shown", "index_total"));
  EXPECT_EQ((*doc)["budget"].dump(), R"({"unit":"tokens","limit":2000})");
  EXPECT_EQ((*doc)["resolution"]["write"], "personal");
}

TEST_F(MemoryCommand, ContextInAProtectedFolderWritesOnlyToStandardError) {
  const std::string work = tmp_.Join("work");
  // This path lies inside Home(), where the program looks for its configuration; the file is
  // written before the first command runs.
  tmp_.Write("kavro/config.toml", "protected_paths = [\"" + work + "\"]\n");
  // Import still works there: only the context applies the protected folders.
  ASSERT_EQ(Run({"memory", "import-dir", Mem(), "--space", "w"}).code, 0);
  // Without a cache a normal context would fail with exit code 1. Code 0 below therefore shows
  // that the protected folder is checked before the cache is needed.
  fs::remove(Home() + "/cache.db");

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"memory", "context"},
        std::vector<std::string>{"memory", "context", "--json", "--dir", work + "/sub"}}) {
    Ran r = Run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    // The message names the folder asked about. Two arguments mean the working folder; the longer
    // command passes "work/sub", which is covered by the protection of its parent and was never
    // created on disk.
    std::string shown = args.size() > 3 ? work + "/sub" : work;
    EXPECT_EQ(r.err, shown + " is inside the protected folder " + work +
                         ": the Kavro MCP does nothing here, no memory.\n");
  }

  // Valid TOML with a value of the wrong type. As the list of protected folders cannot be known,
  // the context is withheld everywhere, still with exit code 0.
  tmp_.Write("kavro/config.toml", "protected_paths = 3\n");
  Ran broken = Run({"memory", "context", "--json"});
  EXPECT_EQ(broken.code, 0);
  EXPECT_EQ(broken.out, "");
  EXPECT_THAT(broken.err, StartsWith("config.toml is unreadable ("));
  EXPECT_THAT(broken.err,
              HasSubstr("): until it is fixed, the Kavro MCP stays silent everywhere.\n"));
}

// A work tree whose repository lies in a protected folder is read from there (its branch and
// remotes come from that repository's git folder), so it gets no context either, wherever it is
// checked out, and whatever link leads into it: the context reads the facts of where the link
// leads.
TEST_F(MemoryCommand, ContextOfAWorkTreeOfAProtectedRepositoryWritesOnlyToStandardError) {
  Import();
  gitread::testutil::TestRepo repo;
  repo.Write("sub/a.md", "a\n");
  repo.Commit("first");
  const std::string wt = repo.root() + "/wt";
  repo.Git({"worktree", "add", "-q", wt});
  const std::string link = tmp_.Join("to-wt");
  // The link leads to a subfolder of the work tree and not to its top, so the repository has to be
  // found from below the link's target.
  fs::create_directory_symlink(wt + "/sub", link);
  for (const std::string& dir : {wt, link}) {
    SCOPED_TRACE(dir);
    // First a run without protection, to show that the folder would otherwise get a context. The
    // file must be reset in every round, as the previous one left the protection in place.
    tmp_.Write("kavro/config.toml", "");
    Ran open = Run({"memory", "context", "--dir", dir});
    ASSERT_EQ(open.code, 0) << open.err;
    EXPECT_THAT(open.out, HasSubstr("Format with clang-format before committing."));

    tmp_.Write("kavro/config.toml", "protected_paths = [\"" + repo.dir() + "\"]\n");
    Ran r = Run({"memory", "context", "--dir", dir});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "");
    // The message shows the path as it was given, the link itself in the second round, although
    // the decision depends on where it leads.
    EXPECT_EQ(r.err, dir + " is inside the protected folder " + repo.dir() +
                         ": the Kavro MCP does nothing here, no memory.\n");
  }
}

// The example folder the README imports stays free of problems and finds what it promises.
TEST_F(MemoryCommand, ExampleFolderImportsCleanly) {
  // Five steps up from clients/cli/internal/cli/cmd_memory_test.cpp lead to the top of the source
  // tree: cli, internal, cli, clients, then the root. Moving this file to another depth means
  // changing their number.
  std::string examples =
      fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path().parent_path() /
      "examples" / "memory";
  ASSERT_TRUE(fs::exists(examples + "/MEMORY.md")) << examples;
  Ran json = Run({"memory", "import-dir", examples, "--json"});
  ASSERT_EQ(json.code, 0) << json.err;
  auto doc = base::json::Parse(json.out);
  ASSERT_TRUE(doc) << json.out;
  // Equal counts, together with the absent "not_indexed" and "index_duplicates" below, mean one
  // index line for each note.
  EXPECT_EQ((*doc)["notes"], (*doc)["index_entries"]);
  for (const char* problem :
       {"dangling_links", "index_missing_files", "not_indexed", "no_header", "no_type",
        "multi_fact", "header_warnings", "index_duplicates", "skipped", "suspected_secrets"}) {
    // The lookup that builds the failure message would add a null entry for a missing key, but the
    // message is evaluated only when the check has failed, so the document is not changed on
    // success.
    EXPECT_FALSE(doc->contains(problem)) << problem << ": " << (*doc)[problem].dump();
  }
  // This count is present even when it is zero, unlike the lists above, so its value is checked.
  EXPECT_EQ((*doc)["index_unparsed_lines"], 0);

  Ran search = Run({"memory", "search", "build", "cache"});
  EXPECT_EQ(search.code, 0);
  EXPECT_THAT(search.out, StartsWith("personal/build  [project, trust=medium]\n"));
}

// These tests call PrintReport with reports filled by hand, which reaches sections the fixture's
// import never produces.
TEST(MemoryReport, PrintsSectionsInOrderAndOnlyWhenPresent) {
  bundle::ImportReport empty;
  empty.space = "personal";

  bundle::ImportReport full;
  full.space = "s";
  full.notes = 4;
  // The counts are printed in a fixed order, "user" before "project", with the unknown "zeta"
  // after them; a type with a count of zero is left out.
  full.by_type = {{"project", 2}, {"user", 1}, {"zeta", 1}, {"feedback", 0}};
  full.index_missing = {"ghost.md"};
  full.skipped = {"notes.txt", "old/"};
  full.index_dupes = {"alice.md"};
  full.index_unparsed = 2;
  full.versions = 7;
  full.archived = 1;
  full.archived_notes = {"gone.md"};
  // One finding in the current version and one that is only in the history; the numbers of the
  // versions, 1 and 4, are printed just for the second. A kind without a text of its own shows up
  // as its message key, "secret.no-such-kind".
  full.secrets = {{"a.md", "github-token", 3, true, {1, 2}},
                  {"b.md", "no-such-kind", 9, false, {1, 4}}};

  struct Case {
    const bundle::ImportReport* report;
    std::string lang, out;
  };
  // The empty report shows the lines that are printed even with zeros; the full one shows that a
  // section with an empty list, such as the dangling links, disappears with its heading.
  const Case cases[] = {
      {&empty, "en",
       "Imported notes: 0 into space personal ()\n"
       "Index lines: 0, sections: 0, links: 0, pinned: 0\n"
       "Versions: 0; archived (deleted in git): 0\n"},
      {&full, "en",
       "Imported notes: 4 into space s (user 1, project 2, zeta 1)\n"
       "Index lines: 0, sections: 0, links: 0, pinned: 0\n"
       "MEMORY.md lines without a file (1):\n  - ghost.md\n"
       "Duplicates in MEMORY.md (1):\n  - alice.md\n"
       "Skipped: not .md or folders (2):\n  - notes.txt\n  - old/\n"
       "Unparsed MEMORY.md lines: 2\n"
       "Versions: 7; archived (deleted in git): 1\n"
       "Archived notes (1):\n  - gone.md\n"
       "Suspected secrets (2) — values are not shown, check the notes:\n"
       "  - a.md, line 3: looks like a GitHub token — in the current version\n"
       "  - b.md, line 9: secret.no-such-kind — only in the history (versions 1, 4)\n"},
      {&empty, "ru",
       "Импортировано заметок: 0 в пространство personal ()\n"
       "Строк индекса: 0, разделов: 0, ссылок: 0, закреплённых: 0\n"
       "Версий: 0; в архиве (удалены в git): 0\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    PrintReport(out, c.lang, *c.report);
    EXPECT_EQ(out.str(), c.out);
  }
}

// A long list shows its first ten items and how many more there are; the JSON keeps them all.
TEST(MemoryReport, LongListsShowTheFirstTenAndHowManyMore) {
  // Ten items are the largest list shown in full, eleven the smallest that is cut. With 2500
  // items, 2500 - 10 = 2490 are left for the closing line.
  struct Case {
    int items;
    std::string tail;
  } cases[] = {
      {10, "  - n9.md\nVersions: 0"},
      {11, "  - n9.md\n  … and 1 more\nVersions: 0"},
      {2500, "  - n9.md\n  … and 2490 more\nVersions: 0"},
  };
  for (const Case& c : cases) {
    bundle::ImportReport r;
    r.space = "personal";
    // Counting starts at zero, so n9.md is the tenth and last item shown.
    for (int i = 0; i < c.items; ++i) r.not_indexed.push_back("n" + std::to_string(i) + ".md");
    std::ostringstream out;
    PrintReport(out, "en", r);
    EXPECT_THAT(out.str(), HasSubstr(base::Sprintf(
                               "Notes missing from MEMORY.md (%d):\n  - n0.md\n", c.items)));
    // The tail runs on into "Versions", which proves that no further item follows the tenth.
    EXPECT_THAT(out.str(), HasSubstr(c.tail)) << c.items;
    // Five pieces are fixed: the two opening lines, the heading, the versions line and the empty
    // piece after the final line break. Ten items make 5 + 10 = 15 pieces; eleven make 5 + 10 + 1
    // = 16, the extra one being the "more" line.
    EXPECT_EQ(base::Split(out.str(), "\n").size(), 5u + std::min(c.items, 10) + (c.items > 10));
  }
}

}  // namespace
}  // namespace kavro::cli
