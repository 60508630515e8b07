/*
 * Checks the edits made to a Codex config.toml by passing strings in and comparing strings out.
 * ConnectCodexConfig takes the old text, the binary path and meta recorded earlier, and gives back
 * new text plus meta about the hooks flag it found; DisconnectCodexConfig uses such meta to undo
 * the edit, and VerifyCodex judges a text before and after. Expected texts are compared byte by
 * byte, because spacing and line ends outside the edit count, while PeerTOML reads a result as
 * values where the meaning counts. Later tests chain the calls, so meta from connecting feeds
 * disconnecting.
 */
#include <gtest/gtest.h>

#include "connect/edits.h"
#include "connect/edits_internal.h"
#include "connect/edits_testutil.h"

namespace kavro::connect {
namespace {

using testutil::PeerTOML;

constexpr char kCodexBin[] = "/usr/local/bin/kavro";
// Compared byte for byte, so key order, spacing and the final newline are part of the expectation.
// It has no leading empty line; cases with text before it add the separating "\n" themselves.
const std::string kEntry =
    "[mcp_servers.kavro]\ncommand = \"/usr/local/bin/kavro\"\n"
    "args = [\"mcp\", \"serve\", \"--client\", \"codex\"]\n";

const Meta kNoMeta;
// Meta for a text with neither a hooks key nor a features key. The second entry decides how far an
// undo goes: with it the [features] header is removed together with hooks, while "absent" alone
// removes the key and leaves the header.
const Meta kWasAbsent = {{"features_hooks_before", "absent"}, {"features_table_created", "true"}};

// Connecting does two things at once: it writes the server table and reverts a hooks flag for
// which an earlier value was recorded. The user's bytes are kept where possible, but a run of
// empty lines at the end shrinks to one, and replacing an older entry takes everything from below
// its header to the next header, including a comment standing there. The header line itself keeps
// its trailing "# ours".
TEST(ConnectCodexConfig, WritesTheServerTableAndRestoresTheFeaturesFlag) {
  struct Case {
    const char* name;
    std::string old;
    // What an earlier connection stored. When it is empty, connecting leaves features as it finds
    // it, even with hooks = true.
    Meta recorded;
    std::string want;  // "=" for the old bytes themselves
    // Describes the hooks value in the old text, not the value written. With "false" recorded and
    // hooks = true in the file, the text goes back to false while the new meta says "true". Values
    // are stored in a normal form: 'on' becomes "on" in double quotes and 0x10 becomes 16.
    Meta want_meta;
  } cases[] = {
      {"missing file", "", kNoMeta, kEntry, kWasAbsent},
      {"appended after one empty line", "model = \"o3\"\n\n\n", kNoMeta,
       "model = \"o3\"\n\n" + kEntry, kWasAbsent},
      {"entry already right, in other spacing, with a key of the user",
       "[mcp_servers.kavro]\ncommand=\"/usr/local/bin/kavro\"\nargs = [ \"mcp\",\"serve\", "
       "\"--client\", \"codex\" ]\nenv = { A = \"1\" }\n\n[features]\nhooks = false\n",
       kNoMeta,
       "=",
       {{"features_hooks_before", "false"}}},
      {"older own entry replaced with the comment above the next header",
       "# servers\n[mcp_servers.kavro] # ours\ncommand = \"/old/kavro\"\nargs = [\"mcp\", "
       "\"serve\"]\n\n# the next one\n[mcp_servers.docs]\ncommand = \"docs\"\n",
       kNoMeta,
       "# servers\n[mcp_servers.kavro] # ours\ncommand = \"/usr/local/bin/kavro\"\nargs = "
       "[\"mcp\", \"serve\", \"--client\", \"codex\"]\n[mcp_servers.docs]\ncommand = \"docs\"\n",
       kWasAbsent},
      {"hooks put back to the recorded false",
       "[features]\nhooks = true\nweb = true\n",
       {{"features_hooks_before", "false"}},
       "[features]\nhooks = false\nweb = true\n\n" + kEntry,
       {{"features_hooks_before", "true"}}},
      {"hooks and the created features table removed",
       "a = 1\n\n[features]\nhooks = true\n",
       kWasAbsent,
       "a = 1\n\n" + kEntry,
       {{"features_hooks_before", "true"}}},
      {"hooks removed, a features table the user had stays",
       "[features]\n# mine\nhooks = true\n",
       {{"features_hooks_before", "absent"}},
       "[features]\n# mine\n\n" + kEntry,
       {{"features_hooks_before", "true"}}},
      {"without recorded meta features stay",
       "[features]\nhooks = true\n",
       kNoMeta,
       "[features]\nhooks = true\n\n" + kEntry,
       {{"features_hooks_before", "true"}}},
      {"a recorded true leaves features alone",
       "[features]\nhooks = true\n",
       {{"features_hooks_before", "true"}},
       "[features]\nhooks = true\n\n" + kEntry,
       {{"features_hooks_before", "true"}}},
      {"a recorded string comes back as that string",
       "[features]\nhooks = true\n",
       {{"features_hooks_before", "\"on \\\"x\\\"\""}},
       "[features]\nhooks = \"on \\\"x\\\"\"\n\n" + kEntry,
       {{"features_hooks_before", "true"}}},
      {"string value recorded with its quotes",
       "[features]\nhooks = 'on'\n",
       kNoMeta,
       "[features]\nhooks = 'on'\n\n" + kEntry,
       {{"features_hooks_before", "\"on\""}}},
      {"integer recorded in decimal",
       "[features]\nhooks = 0x10\n",
       kNoMeta,
       "[features]\nhooks = 0x10\n\n" + kEntry,
       {{"features_hooks_before", "16"}}},
      {"features not a table",
       "features = 3\n",
       kNoMeta,
       "features = 3\n\n" + kEntry,
       {{"features_hooks_before", "absent"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<CodexEdit> got = ConnectCodexConfig(c.old, kCodexBin, c.recorded);
    ASSERT_TRUE(got) << got.error().message;
    // A lone "=" is not valid TOML, so the marker cannot be mistaken for a real expected text.
    EXPECT_EQ(got->text, c.want == "=" ? c.old : c.want);
    EXPECT_EQ(got->meta, c.want_meta);
    base::json::Value peer = PeerTOML(got->text);
    // Read as a value, so this also holds for the entry kept in the user's own spacing, where the
    // text differs from kEntry.
    EXPECT_EQ(peer["mcp_servers"]["kavro"]["command"], kCodexBin);
  }
}

// Ownership is settled before form: an inline kavro table running "node" is reported as
// kForeignMCP, while the same shape running "/old/kavro" is kCodexForm, because the entry is ours
// but not written as a [mcp_servers.kavro] table. The last case passes both checks and fails when
// the edited text is parsed again, since a table cannot be added below the integer 5.
TEST(ConnectCodexConfig, RefusesWhatItMustNotOrCannotEdit) {
  struct Case {
    const char* name;
    std::string old;
    Meta recorded;
    // Just the start is compared, because some messages go on with details such as what the parser
    // reported.
    std::string error_prefix;
    // Null for the internal error, which is checked by its message alone.
    const base::Kind* kind;
  } cases[] = {
      {"another program's table", "[mcp_servers.kavro]\ncommand = \"node\"\n", kNoMeta,
       "an MCP server named \"kavro\"", &kForeignMCP},
      {"another program in an inline table",
       "mcp_servers = { kavro = { command = \"node\", args = [] } }\n", kNoMeta,
       "an MCP server named \"kavro\"", &kForeignMCP},
      {"own entry in an inline table",
       "mcp_servers = { kavro = { command = \"/old/kavro\", args = [] } }\n", kNoMeta,
       "config.toml defines mcp_servers.kavro or features", &kCodexForm},
      {"own entry as dotted keys", "mcp_servers.kavro.command = \"/old/kavro\"\n", kNoMeta,
       "config.toml defines mcp_servers.kavro or features", &kCodexForm},
      {"own entry inside another table", "[mcp_servers]\nkavro = { command = \"kavro\" }\n",
       kNoMeta, "config.toml defines mcp_servers.kavro or features", &kCodexForm},
      {"inline features to put back",
       "features = { hooks = true }\n",
       {{"features_hooks_before", "false"}},
       "config.toml defines mcp_servers.kavro or features",
       &kCodexForm},
      {"not TOML", "a = = 1\n", kNoMeta, "not valid TOML (fix it by hand first): line 1",
       &kInvalidFile},
      {"a table the editor cannot reach cleanly", "mcp_servers = 5\n", kNoMeta,
       "internal error: the edited config.toml does not parse: ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<CodexEdit> got = ConnectCodexConfig(c.old, kCodexBin, c.recorded);
    ASSERT_FALSE(got) << got->text;
    EXPECT_TRUE(got.error().message.starts_with(c.error_prefix)) << got.error().message;
    if (c.kind) {
      // The error is wrapped with a file name first, so the kind has to stay recognizable after a
      // caller adds context.
      EXPECT_TRUE(base::Is(base::Wrap("~/.codex/config.toml", got.error()), *c.kind));
    }
  }
}

// Disconnecting removes the kavro entry in the table and dotted forms, with sub-tables such as
// env, and then settles hooks from the meta. A recorded "true" leaves the flag, another recorded
// value is written back, and "absent" deletes the key. Without meta the key is deleted too, unlike
// connecting, which then leaves it alone. Another program's table under the same name is no error
// here; it stays, and the call succeeds.
TEST(DisconnectCodexConfig, TakesOutTheTableAndPutsTheFlagBack) {
  struct Case {
    const char* name;
    std::string current;
    Meta recorded;
    std::string want;
  } cases[] = {
      {"table removed", "a = 1\n\n" + kEntry, kWasAbsent, "a = 1\n"},
      {"only the table", kEntry, kWasAbsent, ""},
      {"another program's table stays", "[mcp_servers.kavro]\ncommand = \"node\"\n", kWasAbsent,
       "[mcp_servers.kavro]\ncommand = \"node\"\n"},
      {"a recorded true leaves features alone",
       "[features]\nhooks = true\n\n" + kEntry,
       {{"features_hooks_before", "true"}},
       "[features]\nhooks = true\n"},
      {"features the program created go", "[features]\nhooks = true\n\n" + kEntry, kWasAbsent, ""},
      {"features the user had stay",
       "[features]\n# x\nhooks = true\n",
       {{"features_hooks_before", "absent"}},
       "[features]\n# x\n"},
      {"without meta hooks goes", "[features]\nhooks = true\nweb = 1\n", kNoMeta,
       "[features]\nweb = 1\n"},
      {"an earlier value is written back",
       "[features]\nhooks = true\n",
       {{"features_hooks_before", "false"}},
       "[features]\nhooks = false\n"},
      {"an earlier string is written back",
       "[features]\nhooks = true\n",
       {{"features_hooks_before", "\"on\""}},
       "[features]\nhooks = \"on\"\n"},
      {"the entry goes with its sub-tables",
       "a = 1\n\n" + kEntry + "\n[mcp_servers.kavro.env]\nKAVRO_SPACE = \"team\"\n\n[b]\nc = 2\n",
       kWasAbsent, "a = 1\n\n[b]\nc = 2\n"},
      {"the entry as dotted keys goes",
       "[mcp_servers]\nkavro.command = \"/usr/local/bin/kavro\"\nkavro.env.A = \"1\"\n"
       "docs.command = \"npx\"\n",
       kWasAbsent, "[mcp_servers]\ndocs.command = \"npx\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<std::string> got = DisconnectCodexConfig(c.current, c.recorded);
    ASSERT_TRUE(got) << got.error().message;
    // Exact bytes again: the empty line that set the entry apart must go with it, so "a = 1\n\n"
    // plus the entry ends as "a = 1\n", and a file holding nothing else ends empty.
    EXPECT_EQ(*got, c.want);
    PeerTOML(*got);
  }
  // An entry the line editor cannot reach is refused, not left in place as if removed.
  base::Result<std::string> refused = DisconnectCodexConfig(
      "mcp_servers = { kavro = { command = \"/old/kavro\" }, docs = { command = \"npx\" } }\n",
      kWasAbsent);
  ASSERT_FALSE(refused) << *refused;
  // Same kind as when connecting meets an own entry in an inline table, so callers can treat both
  // refusals alike.
  EXPECT_TRUE(base::Is(refused.error(), kCodexForm)) << refused.error().message;
  // An unclosed header. The wording differs from the one for connecting, which adds a hint to fix
  // the file by hand, but the kind is the same, so code should test the kind and not the text.
  base::Result<std::string> bad = DisconnectCodexConfig("[x", kNoMeta);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message.starts_with("not valid TOML: line 1")) << bad.error().message;
  EXPECT_TRUE(base::Is(bad.error(), kInvalidFile));
}

// VerifyCodex compares the two texts as parsed values and lets mcp_servers.kavro and features
// differ: dropping the whole features table passes. Types count, so 1 turned into 1.0 is refused
// although the numbers are equal. The entry must carry exactly the given binary path;
// "/other/kavro" counts as not written. The last case loses the header and command of docs but
// keeps its env table, which gets a message of its own naming that server.
TEST(VerifyCodex, RefusesAnyOtherDifference) {
  struct Case {
    // An empty error means the edit must be accepted; otherwise it is the expected start of the
    // message.
    std::string old, edited, error;
  } cases[] = {
      {"a = 1\n", "a = 1\n\n" + kEntry, ""},
      {"a = 1\n[features]\nhooks = true\n", "a = 1\n" + kEntry, ""},
      {"a = 1\n", "a = 1.0\n\n" + kEntry,
       "internal error: the edit would change other settings of config.toml; nothing was written"},
      {"a = 1\n", "a = 1\n", "internal error: mcp_servers.kavro was not written"},
      {"a = 1\n", "a = 1\n[mcp_servers.kavro]\ncommand = \"/other/kavro\"\n",
       "internal error: mcp_servers.kavro was not written"},
      {"a = 1\n", "a = 1\na = 2\n", "internal error: the edited config.toml does not parse: "},
      {"[mcp_servers.docs]\ncommand = \"npx\"\n[mcp_servers.docs.env]\nA = \"1\"\n",
       "[mcp_servers.docs.env]\nA = \"1\"\n\n" + kEntry,
       "internal error: the edit would leave the MCP server \"docs\" in config.toml without its "
       "command; nothing was written"},
  };
  for (const Case& c : cases) {
    base::Status got = VerifyCodex(c.old, c.edited, kCodexBin);
    if (c.error.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not read from a
      // successful status.
      EXPECT_TRUE(got) << c.edited << got.error().message;
    } else {
      ASSERT_FALSE(got) << c.edited;
      EXPECT_TRUE(got.error().message.starts_with(c.error)) << got.error().message;
    }
  }
}

// Whatever type hooks had, the string stored in the meta must be enough to write an equal value
// later. The cases cover a boolean, numbers, both kinds of string with backslashes, an array, a
// date and an inline table.
TEST(ConnectCodexConfig, RecordsAnyHooksValueSoItReadsBackTheSame) {
  struct Case {
    std::string value;
  } cases[] = {{"false"}, {"7"},          {"'literal \\ text'"},    {"\"tab\\there\""},
               {"1.5"},   {"[1, \"x\"]"}, {"1979-05-27T07:32:00Z"}, {"{ a = 1, b = \"c\" }"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The value goes in as raw TOML, so the quotes and backslashes in the cases belong to the
    // file's syntax.
    const std::string original = "[features]\nhooks = " + c.value + "\n";
    base::Result<CodexEdit> connected = ConnectCodexConfig(original, kCodexBin, kNoMeta);
    ASSERT_TRUE(connected) << connected.error().message;
    // Later the flag is found true; the undo puts the recorded value back.
    base::Result<std::string> undone =
        DisconnectCodexConfig("[features]\nhooks = true\n", connected->meta);
    ASSERT_TRUE(undone) << undone.error().message;
    // Compared as values, not bytes, because the notation may change on the way: a literal string
    // in single quotes is recorded in double quotes.
    EXPECT_EQ(PeerTOML(*undone), PeerTOML(original)) << *undone;
  }
}

// A config.toml as people keep it: comments, Windows line ends, other servers, and the hooks
// feature an earlier version turned on.
const std::string kCodexCRLF =
    "# Codex settings\r\n"
    "model = \"o3\"  # the default\r\n"
    "\r\n"
    "[features]\r\n"
    "hooks = true\r\n"
    "\r\n"
    "# docs server\r\n"
    "[mcp_servers.docs]\r\n"
    "command = \"npx\"\r\n"
    "args = [\"-y\", \"docs\"]\r\n";

// Runs a full cycle on one realistic file. The added separator and table end in plain "\n" while
// the rest keeps "\r\n", so the mixed result shows that existing lines are not converted. In the
// first case hooks = true is recorded as "true", and disconnecting therefore returns the starting
// bytes exactly.
TEST(CodexConfig, ConnectAddsOnlyTheTableAndDisconnectGivesTheFileBack) {
  struct Case {
    const char* name;
    Meta recorded;
    std::string connected;
    std::string disconnected;
  } cases[] = {
      {"first connection", kNoMeta, kCodexCRLF + "\n" + kEntry, kCodexCRLF},
      // An earlier connection found no hooks key; the flag goes and the rest stays.
      {"flag turned on since",
       {{"features_hooks_before", "absent"}},
       "# Codex settings\r\nmodel = \"o3\"  # the default\r\n\r\n[features]\r\n\r\n"
       "# docs server\r\n[mcp_servers.docs]\r\ncommand = \"npx\"\r\nargs = [\"-y\", "
       "\"docs\"]\r\n\n" +
           kEntry,
       "# Codex settings\r\nmodel = \"o3\"  # the default\r\n\r\n[features]\r\n\r\n"
       "# docs server\r\n[mcp_servers.docs]\r\ncommand = \"npx\"\r\nargs = [\"-y\", "
       "\"docs\"]\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<CodexEdit> connected = ConnectCodexConfig(kCodexCRLF, kCodexBin, c.recorded);
    ASSERT_TRUE(connected) << connected.error().message;
    EXPECT_EQ(connected->text, c.connected);
    PeerTOML(connected->text);
    // An earlier record wins over the fresh one, since it describes the file before the first
    // connection. In the second case the fresh meta says "true", the state before this call,
    // whereas "absent" is the state to restore.
    Meta recorded = c.recorded.empty() ? connected->meta : c.recorded;
    base::Result<std::string> undone = DisconnectCodexConfig(connected->text, recorded);
    ASSERT_TRUE(undone) << undone.error().message;
    EXPECT_EQ(*undone, c.disconnected);
    base::json::Value want = PeerTOML(kCodexCRLF);
    // With "absent" recorded, hooks is the one setting that may be missing after the cycle; the
    // emptied features table still has to be there.
    if (!c.recorded.empty()) want["features"].erase("hooks");
    EXPECT_EQ(PeerTOML(*undone), want);
  }
}

// Servers of others may be written in forms that do not allow a further table. Dotted keys leave
// mcp_servers open, so [mcp_servers.kavro] can follow; an inline table is closed by the TOML
// rules, and the edit must fail as a whole.
TEST(CodexConfig, OtherServersInOtherFormsAreKeptOrTheEditRefused) {
  struct Case {
    const char* name;
    std::string old;
    bool refused;
  } cases[] = {
      {"dotted keys of another server", "mcp_servers.docs.command = \"npx\"\nx = 1\n", false},
      // [mcp_servers.kavro] beside an inline mcp_servers would redefine that table: the guard
      // refuses rather than write a broken file.
      {"inline table of other servers", "mcp_servers = { docs = { command = \"npx\" } }\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::Result<CodexEdit> connected = ConnectCodexConfig(c.old, kCodexBin, kNoMeta);
    if (c.refused) {
      ASSERT_FALSE(connected) << connected->text;
      EXPECT_TRUE(connected.error().message.starts_with(
          "internal error: the edited config.toml does not parse: "))
          << connected.error().message;
      // A refused edit carries no text, so the checks below do not apply.
      continue;
    }
    ASSERT_TRUE(connected) << connected.error().message;
    EXPECT_EQ(connected->text, c.old + "\n" + kEntry);
    base::json::Value peer = PeerTOML(connected->text);
    // Taking kavro out must leave the old values. This works because docs is still in mcp_servers;
    // without another server an empty mcp_servers would remain and the comparison would fail.
    peer["mcp_servers"].erase("kavro");
    EXPECT_EQ(peer, PeerTOML(c.old));
  }
}

}  // namespace
}  // namespace kavro::connect
