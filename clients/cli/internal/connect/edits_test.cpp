/*
 * Checks the edits of client files down to the exact bytes, and the recognisers they rest on. The
 * small functions are run through tables of literal inputs. The JSON edits are wrapped as
 * ObjectEdit values and driven through EditJSON, so every such case also passes its comparison of
 * old and new settings. Texts that were rewritten are decoded once more through PeerJSON, and the
 * last test checks that the decoder from testsupport is itself strict enough to be relied on.
 */
#include "connect/edits.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "connect/edits_internal.h"
#include "connect/edits_testutil.h"
#include "testsupport/python.h"

namespace kavro::connect {
namespace {

using testutil::ExpectStableJSON;
using testutil::PeerJSON;
using testutil::Unordered;

// The same path is spelled out in the expected texts below, such as kClaudeEntry and the hook
// commands, so a change here has to be made there too.
constexpr char kBin[] = "/usr/local/bin/kavro";

// The pairs worth keeping together are those where quoting alone changes the meaning. A backslash
// before q disappears inside double quotes, but stays outside quotes and inside single ones. Blank
// input gives no words, while '' gives one empty word. A line break is part of a word, so "a\nb c"
// has two words, not three.
TEST(Fields, SplitsCommandLinesAsAShellWould) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"kavro hook a b", {"kavro", "hook", "a", "b"}},
      {"  a \t b  ", {"a", "b"}},
      {"", {}},
      {" \t ", {}},
      {R"("/Users/me/My Tools/kavro" hook x y)", {"/Users/me/My Tools/kavro", "hook", "x", "y"}},
      {"'a b' c", {"a b", "c"}},
      {R"(a"b c"d)", {"ab cd"}},
      {R"("" x)", {"", "x"}},
      {"''", {""}},
      {R"(a "" '' b)", {"a", "", "", "b"}},
      {R"("a\"b")", {"a\"b"}},
      {R"("a\\b")", {"a\\b"}},
      {R"("a\qb")", {"aqb"}},
      {R"(a\b)", {"a\\b"}},
      {R"('a\b')", {"a\\b"}},
      {R"('it"s')", {"it\"s"}},
      {R"("abc)", {"abc"}},
      {"'abc def", {"abc def"}},
      {R"("x\)", {"x\\"}},
      {"a\nb c", {"a\nb", "c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Fields(c.in), c.want) << c.in;
}

// Only the last path element counts, and it has to match whole. A folder called kavro above "node"
// does not help, nor does a longer name such as "kavroctl" or "kavro.exe.bak". The Windows path
// shows that backslashes divide elements on every system.
TEST(IsKavroBinary, KnowsTheProgramByItsFileName) {
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"kavro", true},
      {"/usr/local/bin/kavro", true},
      {"Kavro", true},
      {"KAVRO.EXE", true},
      {R"(C:\Program Files\Kavro\kavro.exe)", true},
      {"/opt/kavro/", true},
      {"kavro-dev", false},
      {"/usr/bin/kavroctl", false},
      {"/kavro/bin/node", false},
      {"kavro.exe.bak", false},
      {"kavro.sh", false},
      {"", false},
      {"/", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsKavroBinary(c.path), c.want) << c.path;
}

// Quoted empty arguments still count towards the four words, so `kavro hook "" ''` is ours with
// two empty values, while "kavro hook a" falls one short. "node kavro hook a b" fails because the
// program has to be the first word.
TEST(OurHook, RecognisesTheHookCommandAndItsTwoArguments) {
  struct Case {
    std::string command;
    bool ours;
    std::string first, second;
  } cases[] = {
      {"/usr/local/bin/kavro hook a b", true, "a", "b"},
      {R"("/Users/me/My Tools/kavro" hook pre-tool post extra)", true, "pre-tool", "post"},
      {"KAVRO.EXE hook claude-code stop", true, "claude-code", "stop"},
      {R"(kavro hook "" '')", true, "", ""},
      {"kavro hook a", false, "", ""},
      {"kavro hooks a b", false, "", ""},
      {"node kavro hook a b", false, "", ""},
      {"kavro-dev hook a b", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    std::optional<HookArgs> got = OurHook(c.command);
    // An ASSERT ends the whole test at the first wrong case, so later rows are not reported until
    // it passes.
    ASSERT_EQ(got.has_value(), c.ours) << c.command;
    if (got) {
      EXPECT_EQ(got->first, c.first) << c.command;
      EXPECT_EQ(got->second, c.second) << c.command;
    }
  }
}

// Extra members and further arguments do not matter, but the types and the order of the first two
// arguments do: the string "mcp serve", a number in first place, or "serve" before "mcp" each make
// the entry foreign.
TEST(OurMCP, RecognisesTheProgramsOwnEntry) {
  struct Case {
    std::string entry;
    bool want;
  } cases[] = {
      {R"({"command": "/usr/bin/kavro", "args": ["mcp", "serve", "--client", "x"]})", true},
      {R"({"command": "kavro", "args": ["mcp", "serve"]})", true},
      {R"({"type": "stdio", "env": {}, "command": "KAVRO.EXE", "args": ["mcp", "serve"]})", true},
      {R"({"command": "node", "args": ["mcp", "serve"]})", false},
      {R"({"command": "kavro", "args": ["serve", "mcp"]})", false},
      {R"({"command": "kavro", "args": ["mcp"]})", false},
      {R"({"command": "kavro", "args": "mcp serve"})", false},
      {R"({"command": ["kavro"], "args": ["mcp", "serve"]})", false},
      {R"({"command": "kavro", "args": [1, "serve"]})", false},
      {R"({"args": ["mcp", "serve"]})", false},
      {R"("kavro mcp serve")", false},
  };
  for (const Case& c : cases) {
    // Parse is used here and not ParseObject because one case is a bare string, which has to reach
    // OurMCP to be turned down there.
    base::Result<jsonedit::Value> entry = jsonedit::Parse(c.entry);
    ASSERT_TRUE(entry) << c.entry;
    EXPECT_EQ(OurMCP(*entry), c.want) << c.entry;
  }
}

// The command is captured by value, since the returned function outlives this call and its
// parameter.
ObjectEdit ConnectClaude(std::string command = kBin) {
  return [command](jsonedit::Object& root) { return EnsureMCP(root, command, "claude-code"); };
}
ObjectEdit ConnectDesktop() {
  return [](jsonedit::Object& root) { return EnsureDesktopMCP(root, kBin); };
}
// RemoveMCP and RemoveHooks cannot fail, so these two wrappers only carry their bool into the
// result type of an ObjectEdit.
base::Result<bool> DropMCP(jsonedit::Object& root) { return RemoveMCP(root); }
base::Result<bool> DropHooks(jsonedit::Object& root) { return RemoveHooks(root); }

// The layout given to a file with no content of its own to copy: two spaces of indentation, "\n"
// line ends and a final line break. The missing and the blank file both have to give exactly this.
const std::string kClaudeEntry =
    "{\n  \"mcpServers\": {\n    \"kavro\": {\n      \"type\": \"stdio\",\n      \"command\": "
    "\"/usr/local/bin/kavro\",\n      \"args\": [\n        \"mcp\",\n        \"serve\",\n        "
    "\"--client\",\n        \"claude-code\"\n      ]\n    }\n  }\n}\n";

// Every edit: its exact result, or the error it ends with (a prefix, since parser texts are the
// parser's own) and its kind.
TEST(EditJSON, ChangesOnlyTheProgramsEntries) {
  struct Case {
    const char* name;
    std::string old;
    ObjectEdit edit;
    std::string want;  // the new bytes; "=" for the old bytes themselves
    // A non-empty prefix turns the case into an expected failure, and `want` is then not looked
    // at.
    std::string error_prefix = "";
    // Null means that the kind is not compared, as for the internal errors and for an mcpServers
    // that is not an object.
    const base::Kind* kind = nullptr;
  } cases[] = {
      {"missing file", "", ConnectClaude(), kClaudeEntry},
      {"blank file", " \n\t\n", ConnectClaude(), kClaudeEntry},
      {"same entry in another member order",
       R"({"mcpServers":{"kavro":{"args":["mcp","serve","--client","claude-code"],)"
       R"("command":"/usr/local/bin/kavro","type":"stdio"}}})",
       ConnectClaude(), "="},
      {"older own entry replaced where it stands",
       "{\n  \"mcpServers\": {\n    \"a\": {},\n    \"kavro\": {\n      \"command\": "
       "\"/old/kavro\",\n      \"args\": [\n        \"mcp\",\n        \"serve\",\n        "
       "\"--client\",\n        \"claude\"\n      ]\n    },\n    \"z\": {}\n  }\n}\n",
       ConnectClaude(),
       "{\n  \"mcpServers\": {\n    \"a\": {},\n    \"kavro\": {\n      \"type\": \"stdio\",\n   "
       "   \"command\": \"/usr/local/bin/kavro\",\n      \"args\": [\n        \"mcp\",\n        "
       "\"serve\",\n        \"--client\",\n        \"claude-code\"\n      ]\n    },\n    \"z\": "
       "{}\n  }\n}\n"},
      {"foreign entry refused", R"({"mcpServers": {"kavro": {"command": "node", "args": []}}})",
       ConnectClaude(), "", "an MCP server named \"kavro\" is already configured", &kForeignMCP},
      {"foreign entry left alone on removal",
       R"({"mcpServers": {"kavro": {"command": "node", "args": ["mcp", "serve"]}}})", DropMCP, "="},
      {"mcpServers not an object", R"({"mcpServers": []})", ConnectClaude(), "",
       "\"mcpServers\" is not a JSON object"},
      {"mcpServers not an object, removal", R"({"mcpServers": []})", DropMCP, "="},
      {"trailing comma", "{\"a\": 1,}", ConnectClaude(), "",
       "not valid JSON (fix it by hand first): ", &kInvalidFile},
      {"top-level array", "[]", DropMCP, "",
       "not valid JSON (fix it by hand first): the top level is not a JSON object", &kInvalidFile},
      {"removal empties mcpServers",
       "{\n  \"z\": 1,\n  \"mcpServers\": {\n    \"kavro\": {\n      \"command\": \"kavro\",\n     "
       " "
       "\"args\": [\n        \"mcp\",\n        \"serve\"\n      ]\n    }\n  },\n  \"a\": 2\n}\n",
       DropMCP, "{\n  \"z\": 1,\n  \"a\": 2\n}\n"},
      {"removal keeps other servers",
       R"({"mcpServers": {"x": {}, "kavro": {"command": "kavro", "args": ["mcp", "serve"]}}})",
       DropMCP, "{\n  \"mcpServers\": {\n    \"x\": {}\n  }\n}\n"},
      {"desktop entry has no type", "{\n    \"globalShortcut\": \"\"\n}\n", ConnectDesktop(),
       "{\n    \"globalShortcut\": \"\",\n    \"mcpServers\": {\n        \"kavro\": {\n          "
       "  \"command\": \"/usr/local/bin/kavro\",\n            \"args\": [\n                "
       "\"mcp\",\n                \"serve\",\n                \"--client\",\n                "
       "\"claude-desktop\"\n            ]\n        }\n    }\n}\n"},
      // An entry the guard cannot tell for this program's own is a change to other settings.
      {"command with another file name", "{}", ConnectClaude("/usr/bin/kavro-dev"), "",
       "internal error: the edit would change other settings of the file; nothing was written"},
      {"edit touching another setting", "{\"a\": 1}",
       [](jsonedit::Object& root) -> base::Result<bool> {
         // Breaks the rule on purpose. The edit reports a change, so EditJSON goes on to its
         // comparison, where {"a": 1} and {"a": 2} both survive the removal of this program's
         // entries and differ.
         root.Set("a", 2);
         return true;
       },
       "", "internal error: the edit would change other settings of the file; nothing was written"},
  };
  // The kavro-dev case fails at the end, not in the edit itself. EnsureMCP adds the entry, but
  // OurMCP does not recognise that file name, so the edited text keeps mcpServers while the old
  // one reduces to {}. The command passed to EnsureMCP therefore has to name a file that
  // IsKavroBinary accepts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> got = EditJSON(c.old, c.edit);
    if (!c.error_prefix.empty()) {
      ASSERT_FALSE(got) << *got;
      EXPECT_TRUE(got.error().message.starts_with(c.error_prefix)) << got.error().message;
      if (c.kind) {
        EXPECT_TRUE(base::Is(got.error(), *c.kind));
      }
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    // For "=" the comparison is with the input itself. The one-line inputs would come back spread
    // over several lines if they had been written again, so this proves that no rewriting took
    // place.
    EXPECT_EQ(*got, c.want == "=" ? c.old : c.want);
    // An unchanged text keeps whatever layout its owner gave it, so the checks of written output
    // are left out for it.
    if (*got != c.old) {
      ExpectStableJSON(*got);
      PeerJSON(*got);
    }
  }
}

// Wrapping puts the path in front of the message but keeps the kind, so code that adds a display
// path can still be followed by a test for kForeignMCP.
TEST(EditJSON, ForeignEntryIsStillKnownBehindADisplayPath) {
  base::Result<std::string> got =
      EditJSON(R"({"mcpServers": {"kavro": {"command": "node"}}})", ConnectClaude());
  ASSERT_FALSE(got);
  base::Error shown = base::Wrap("~/.claude.json", got.error());
  EXPECT_TRUE(base::Is(shown, kForeignMCP));
  EXPECT_TRUE(shown.message.starts_with("~/.claude.json: an MCP server named \"kavro\""));
}

// One-line inputs are laid out anew when a hook goes, so changed results are compared as parsed
// values and only the unchanged ones as bytes.
TEST(RemoveHooks, TakesOutOnlyTheProgramsHooks) {
  auto with = [](std::string text) {
    const char* kOurs = R"({"type": "command", "command": "/usr/local/bin/kavro hook a b"})";
    const char* kTheirs = R"({"type": "command", "command": "other-tool --stop"})";
    // Splitting at the token and joining with the hook text replaces every occurrence. Neither
    // hook text contains the other token, so the second replacement cannot disturb the first.
    text = base::JoinStrings(base::Split(text, "OURS"), kOurs);
    return base::JoinStrings(base::Split(text, "THEIRS"), kTheirs);
  };
  // The two cases with empty groups belong together. Beside a real removal, Stop loses both of its
  // groups and Pre, being empty, goes as well, which leaves {}. Without a removal the same
  // clean-up happens on the parsed object, but RemoveHooks returns false and the old bytes come
  // back.
  struct Case {
    const char* name;
    std::string old;
    std::string want;  // as JSON to compare parsed; "=" for unchanged bytes
  } cases[] = {
      {"only hook goes with its group, event and hooks",
       with(R"({"a": 1, "hooks": {"Stop": [{"hooks": [OURS]}]}, "z": 2})"), R"({"a": 1, "z": 2})"},
      {"foreign hook and group members stay",
       with(R"({"hooks": {"Pre": [{"matcher": "*", "hooks": [OURS, THEIRS]}]}})"),
       with(R"({"hooks": {"Pre": [{"matcher": "*", "hooks": [THEIRS]}]}})")},
      {"other events stay",
       with(R"({"hooks": {"Stop": [{"hooks": [OURS]}], "Pre": [{"hooks": [THEIRS]}]}})"),
       with(R"({"hooks": {"Pre": [{"hooks": [THEIRS]}]}})")},
      {"an already empty group goes beside a removal",
       with(R"({"hooks": {"Stop": [{"hooks": []}, {"hooks": [OURS]}], "Pre": []}})"), "{}"},
      {"empty groups and events alone are no change",
       R"({"hooks": {"Stop": [{"hooks": []}], "Pre": []}})", "="},
      {"what is not recognised stays",
       with(R"({"hooks": {"A": "x", "B": [1, {"hooks": "y"}, {"x": 1}, )"
            R"({"hooks": [{"command": 5}, "kavro hook a b", OURS]}]}})"),
       R"({"hooks": {"A": "x", "B": [1, {"hooks": "y"}, {"x": 1}, )"
       R"({"hooks": [{"command": 5}, "kavro hook a b"]}]}})"},
      {"hooks not an object", R"({"hooks": ["kavro hook a b"]})", "="},
      {"a three-word hook is not ours",
       R"({"hooks": {"S": [{"hooks": [{"command": "kavro hook a"}]}]}})", "="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> got = EditJSON(c.old, DropHooks);
    ASSERT_TRUE(got) << got.error().message;
    if (c.want == "=") {
      EXPECT_EQ(*got, c.old);
      continue;
    }
    EXPECT_EQ(PeerJSON(*got), PeerJSON(c.want));
    ExpectStableJSON(*got);
  }
}

// The carriage return cases follow from trimming "\n" alone. In "a\r\n\r\n" before the block only
// the last "\n" goes, leaving "a\r\n\r"; the text after it begins with "\r" and loses nothing.
// Joined by "\n\n" they give "a\r\n\r\n\n\r\n\r\nb". With only "a\r\n" before the block, the "\n"
// that is cut is put back, so the line end looks untouched.
TEST(RemoveBlock, CutsTheMarkedBlockAndTheLineBreaksAroundIt) {
  const std::string block = "<!-- kavro:memory:start -->\nnotes\n<!-- kavro:memory:end -->";
  struct Case {
    const char* name;
    std::string in;
    std::optional<std::string> want;  // nullopt: no block
    bool broken = false;
  } cases[] = {
      {"between lines", "a\n\n" + block + "\n\nb\n", "a\n\nb\n"},
      {"alone with a newline", block + "\n", ""},
      {"only text before", "a\r\n" + block + "\n", "a\r\n"},
      {"only text after", "\n\n" + block + " b", " b"},
      {"carriage returns stay", "a\r\n\r\n" + block + "\r\n\r\nb", "a\r\n\r\n\n\r\n\r\nb"},
      {"no block", "a\nb\n", std::nullopt},
      {"two starts", block + "\n<!-- kavro:memory:start -->\n", std::nullopt, true},
      {"two ends", block + "\n<!-- kavro:memory:end -->\n", std::nullopt, true},
      {"start alone", "<!-- kavro:memory:start -->\n", std::nullopt, true},
      {"end alone", "x <!-- kavro:memory:end -->\n", std::nullopt, true},
      {"end first", "<!-- kavro:memory:end -->\n<!-- kavro:memory:start -->\n", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::optional<std::string>> got = RemoveBlock(c.in);
    // The broken cases share nullopt with the case that has no block, so this flag is what tells
    // an error from a successful answer of "nothing to remove".
    if (c.broken) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(base::Is(got.error(), kBrokenMarkers));
      EXPECT_EQ(got.error().message,
                "AGENTS.md has broken kavro:memory markers (fix them by hand)");
      continue;
    }
    ASSERT_TRUE(got) << got.error().message;
    // Compares optionals, so an empty text, as left by a block that stood alone, is not mistaken
    // for nullopt.
    EXPECT_EQ(*got, c.want);
  }
}

// A user-level .claude.json as the client keeps it: unknown members, nested records, number
// texts a decoder would normalise, four-space indentation, other servers.
const std::string kClaudeJSON = R"({
    "numStartups": 1.50,
    "tipsHistory": {
        "new-user-warmup": 1e3,
        "offset": -0
    },
    "projects": {
        "/home/u/src/app": {
            "allowedTools": [],
            "history": [
                {
                    "display": "<fix> & \"ship\"",
                    "pastedContents": {}
                }
            ]
        }
    },
    "mcpServers": {
        "github": {
            "type": "stdio",
            "command": "npx",
            "args": [
                "-y",
                "server-github"
            ],
            "env": {
                "TOKEN_FILE": "~/.tok"
            }
        }
    },
    "autoUpdates": false
}
)";

// Begins with the comma that has to follow the github entry and ends without a line break, because
// it is inserted right behind that entry's closing brace.
const std::string kClaudeJSONEntry = R"(,
        "kavro": {
            "type": "stdio",
            "command": "/usr/local/bin/kavro",
            "args": [
                "mcp",
                "serve",
                "--client",
                "claude-code"
            ]
        })";

// Connecting and then disconnecting has to give the first file back byte for byte. That covers
// number texts such as 1.50, 1e3 and -0, which would change if they were read as numbers and
// printed again.
TEST(EditJSON, ClaudeFileGainsOnlyTheEntryAndLosesItAgain) {
  base::Result<std::string> connected = EditJSON(kClaudeJSON, ConnectClaude());
  ASSERT_TRUE(connected) << connected.error().message;
  std::string want = kClaudeJSON;
  // The two braces close env and then github. This indentation pattern first occurs there, so find
  // lands on the end of the last server, where a new one is appended.
  const std::string after_github = "            }\n        }";
  want.insert(want.find(after_github) + after_github.size(), kClaudeJSONEntry);
  EXPECT_EQ(*connected, want);
  ExpectStableJSON(*connected);

  base::json::Value peer = PeerJSON(*connected);
  ASSERT_TRUE(peer.contains("mcpServers"));
  EXPECT_EQ(peer["mcpServers"]["kavro"]["command"], kBin);
  // With the entry taken out again, the decoded file must equal the decoded original. This repeats
  // the guard's comparison without using the code under test.
  peer["mcpServers"].erase("kavro");
  EXPECT_EQ(peer, PeerJSON(kClaudeJSON));

  // The github server keeps mcpServers from becoming empty, so only the kavro member goes and the
  // object around it stays.
  base::Result<std::string> undone = EditJSON(*connected, DropMCP);
  ASSERT_TRUE(undone) << undone.error().message;
  EXPECT_EQ(*undone, kClaudeJSON);
}

// settings.json with Windows line ends, where an earlier version left its hook beside another
// tool's in one group.
const std::string kSettingsCRLF =
    "{\r\n"
    "  \"permissions\": {\r\n"
    "    \"allow\": [\r\n"
    "      \"Bash(ls:*)\"\r\n"
    "    ]\r\n"
    "  },\r\n"
    "  \"hooks\": {\r\n"
    "    \"PostToolUse\": [\r\n"
    "      {\r\n"
    "        \"matcher\": \"Edit\",\r\n"
    "        \"hooks\": [\r\n"
    "          {\r\n"
    "            \"type\": \"command\",\r\n"
    "            \"command\": \"/usr/local/bin/kavro hook claude-code post-tool-use\"\r\n"
    "          },\r\n"
    "          {\r\n"
    "            \"type\": \"command\",\r\n"
    "            \"command\": \"prettier --write\"\r\n"
    "          }\r\n"
    "        ]\r\n"
    "      }\r\n"
    "    ]\r\n"
    "  }\r\n"
    "}\r\n";

// The hook shares its group with another tool's, so the group, its matcher and the event all have
// to stay. Every line break in the input is "\r\n", and the exact comparison shows that the
// written text keeps them.
TEST(EditJSON, CRLFSettingsLoseOnlyTheOldHookLines) {
  base::Result<std::string> got = EditJSON(kSettingsCRLF, DropHooks);
  ASSERT_TRUE(got) << got.error().message;
  const std::string hook =
      "          {\r\n"
      "            \"type\": \"command\",\r\n"
      "            \"command\": \"/usr/local/bin/kavro hook claude-code post-tool-use\"\r\n"
      "          },\r\n";
  std::string want = kSettingsCRLF;
  // The erased piece includes the comma behind the brace, so the prettier hook becomes the first
  // element without any other byte moving.
  want.erase(want.find(hook), hook.size());
  EXPECT_EQ(*got, want);
  ExpectStableJSON(*got);

  base::json::Value original = PeerJSON(kSettingsCRLF);
  // Index 0 is this program's hook in the only group, so the decoded view loses the same element
  // as the text above.
  original["hooks"]["PostToolUse"][0]["hooks"].erase(0);
  EXPECT_EQ(PeerJSON(*got), original);
}

// The decoder serves as a second opinion on written files, so it has to reject what a lenient one
// lets through. Python's json module, for one, reads NaN by default. The refused inputs also cover
// a trailing comma, a byte that is not UTF-8, a TOML key defined twice and a plist with an
// unclosed dict.
TEST(PeerDecoder, RefusesWhatTheClientsWouldRefuse) {
  using testsupport::PeerFormat;
  struct Case {
    std::string data;
    PeerFormat format;
    bool ok;
  } cases[] = {
      {R"({"a": [1, 2.5, "x"]})", PeerFormat::kJSON, true},
      {R"({"a": NaN})", PeerFormat::kJSON, false},
      {R"({"a": 1,})", PeerFormat::kJSON, false},
      {"{\"a\": \"\xff\"}", PeerFormat::kJSON, false},
      {"a = 1\n[t]\nb = \"x\"\n", PeerFormat::kTOML, true},
      {"a = 1\na = 2\n", PeerFormat::kTOML, false},
      {R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>Label</key><string>x</string></dict></plist>)",
       PeerFormat::kPlist, true},
      {"<plist><dict><key>x</key></plist>", PeerFormat::kPlist, false},
  };
  for (const Case& c : cases) {
    base::Result<base::json::Value> got = testsupport::PythonDecode(c.data, c.format);
    EXPECT_EQ(got.has_value(), c.ok) << c.data << (got ? "" : got.error().message);
  }
  base::Result<base::json::Value> toml =
      testsupport::PythonDecode("a = 1\n[t]\nb = \"x\"\n", PeerFormat::kTOML);
  // The table above only tells success from failure, so one TOML document is compared by value
  // too. It is checked first because reading a failed result would be invalid.
  ASSERT_TRUE(toml);
  EXPECT_EQ(Unordered(*toml), nlohmann::json::parse(R"({"a": 1, "t": {"b": "x"}})"));
}

}  // namespace
}  // namespace kavro::connect
