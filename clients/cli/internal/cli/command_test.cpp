/*
 * Drives the parser and the help writer through Dispatch alone and checks what comes out.
 * TestTree's actions write a one-line record into a string owned by the caller; RunTree builds the
 * tree, dispatches one argument list and returns that record with the help text and the error
 * message. The table tests compare these three strings, so a case shows whether an action ran,
 * help was printed or the parser refused. The last test builds a small tree of its own, because it
 * needs an action that fails.
 */
#include "cli/command.h"

#include <gtest/gtest.h>

#include <sstream>

namespace kavro::cli {
namespace {

// Elements are joined by one blank inside brackets: {"a", "b"} gives "[a b]". An empty list and a
// list of one empty string both print as "[]", and a blank inside an element looks like a
// separator, so expected values are best built from plain words.
std::string Show(const std::vector<std::string>& list) {
  std::string s = "[";
  for (size_t i = 0; i < list.size(); ++i) s += (i ? " " : "") + list[i];
  return s + "]";
}

// A tree shaped like the program's: a group with leaves, a leaf with its own subcommand, hidden
// entries, every flag type. Each action records what it received.
Command TestTree(std::string& got) {
  // got is a reference parameter, so capturing it by reference binds to the caller's string and
  // not to anything local to TestTree. The actions stay usable after the tree is returned, as long
  // as that string outlives the tree.
  auto record = [&got](const Call& call) {
    got = call.Path() + " " + Show(call.Args());
    return base::Status{};
  };
  Command root("kavro", "Root help");
  // No Args call here, so the default of no positional arguments applies; the refusal of "version
  // extra" rests on that.
  root.Add(Command("version", "Build version")
               .AddFlag(Flag::Bool("json", "JSON output"))
               .Run([&got](const Call& call) {
                 got = call.Path() + (call.Bool("json") ? " json" : " text");
                 return base::Status{};
               }));
  // Without a Run call this is a group: the word after it has to name a subcommand, or its help is
  // printed.
  Command memory("memory", "Memory");
  // The record spells out each flag, given or not, so a lost default shows up as a mismatch:
  // "limit=10" must appear when --limit is absent.
  memory.Add(Command("search <query>", "Search")
                 .Args(ArgCount::AtLeast(1))
                 .AddFlag(Flag::List("space", "spaces"))
                 .AddFlag(Flag::Int("limit", "limit", 10))
                 .AddFlag(Flag::Bool("json", "JSON output"))
                 .Run([&got](const Call& call) {
                   got = call.Path() + " " + Show(call.Args()) +
                         " space=" + Show(call.List("space")) +
                         " limit=" + std::to_string(call.Int("limit")) +
                         " json=" + (call.Bool("json") ? "1" : "0");
                   return base::Status{};
                 }));
  memory.Add(Command("secret <x>", "").Hide().Args(ArgCount::Exactly(1)).Run(record));
  // Add takes the command by value, so the subcommands have to be attached before this move;
  // additions to memory afterwards would not reach root.
  root.Add(std::move(memory));
  Command snapshot("snapshot", "Snapshots");
  // A Repeated flag is read with call.List just like a List flag; the two differ only in how
  // commas are parsed. "a,b" then "c" gives [a,b c] here, where --space would give [a b c].
  snapshot.Add(Command("create <folder>", "Create")
                   .Args(ArgCount::Exactly(1))
                   .AddFlag(Flag::Repeated("claude-settings", "settings files"))
                   .AddFlag(Flag::String("out", "output file").Short('o'))
                   .AddFlag(Flag::Bool("git", "git state"))
                   .Run([&got](const Call& call) {
                     got = call.Path() + " " + Show(call.Args()) +
                           " settings=" + Show(call.List("claude-settings")) +
                           " out=" + call.String("out") + " git=" + (call.Bool("git") ? "1" : "0");
                     return base::Status{};
                   }));
  root.Add(std::move(snapshot));
  // Only the first word of the usage line, "connect", is the name; the rest is help text. With
  // both an action and a subcommand, this command tests that "auto" descends while any other word
  // stays an argument.
  Command connect("connect <client>... | connect auto", "Connect");
  connect.Args(ArgCount::AtLeast(1))
      .AddFlag(Flag::Bool("yes", "no question").Short('y'))
      .AddFlag(Flag::Bool("dry-run", "only show"))
      .AddFlag(Flag::String("scope", "scope", "project"))
      .Run([&got](const Call& call) {
        got = call.Path() + " " + Show(call.Args()) + " yes=" + (call.Bool("yes") ? "1" : "0") +
              " dry=" + (call.Bool("dry-run") ? "1" : "0") + " scope=" + call.String("scope");
        return base::Status{};
      });
  // remember defaults to true, so "--remember=false" is what shows that a given value replaces a
  // default. client-id is hidden from help yet must still parse.
  connect.Add(Command("auto", "Auto")
                  .AddFlag(Flag::Bool("remember", "remember", true))
                  .AddFlag(Flag::String("client-id", "id", "kavro-cli").Hide())
                  .Run([&got](const Call& call) {
                    got = call.Path() + " remember=" + (call.Bool("remember") ? "1" : "0") +
                          " id=" + call.String("client-id");
                    return base::Status{};
                  }));
  root.Add(std::move(connect));
  Command service("service", "Service");
  service.Add(Command("emulate <bootstrap <plist> | bootout | print>", "Emulate")
                  .Hide()
                  .Args(ArgCount::Between(1, 2))
                  .Run(record));
  root.Add(std::move(service));
  return root;
}

// The tests read an empty string as "did not happen", so an action must record non-empty text; the
// ones in TestTree start with the command path.
struct Dispatched {
  std::string ran;   // what the action recorded; "" when none ran
  std::string help;  // what went to the help stream
  std::string error;
};

// got is declared before root and so destroyed after it, which keeps the reference inside the
// actions valid for the whole life of the tree.
Dispatched RunTree(const std::vector<std::string>& args) {
  std::string got;
  Command root = TestTree(got);
  std::ostringstream help;
  base::Status st = Dispatch(root, args, help);
  return {got, help.str(), st ? "" : st.error().message};
}

// Each case must run an action with no error and no help. The value rules meet here: "--limit -2"
// and "--out --git" take the next word despite its dash, while "--json true" leaves "true" as the
// query, because a boolean takes a value only after "=".
TEST(Parser, RoutesArgumentsAndFlagValuesToTheNamedCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string ran;
  } cases[] = {
      {{"version"}, "kavro version text"},
      {{"version", "--json"}, "kavro version json"},
      {{"version", "--json=false"}, "kavro version text"},
      {{"version", "--json=1"}, "kavro version json"},
      {{"memory", "search", "a", "b"}, "kavro memory search [a b] space=[] limit=10 json=0"},
      // flags after positional arguments, both value forms, lists repeated and comma-separated
      {{"memory", "search", "q", "--space", "a,b", "--space=c", "--limit=3"},
       "kavro memory search [q] space=[a b c] limit=3 json=0"},
      {{"memory", "search", "--limit", "-2", "q"},
       "kavro memory search [q] space=[] limit=-2 json=0"},
      {{"memory", "search", "--space=", "q"}, "kavro memory search [q] space=[] limit=10 json=0"},
      // a boolean does not take the next word as its value
      {{"memory", "search", "--json", "true"},
       "kavro memory search [true] space=[] limit=10 json=1"},
      // "--" ends the flags
      {{"memory", "search", "--", "--json"},
       "kavro memory search [--json] space=[] limit=10 json=0"},
      // repeatable values keep their commas; shorthand value forms
      {{"snapshot", "create", "dir", "--claude-settings", "a,b", "--claude-settings", "c", "-o",
        "f.json"},
       "kavro snapshot create [dir] settings=[a,b c] out=f.json git=0"},
      {{"snapshot", "create", "-of.json", "dir", "--git"},
       "kavro snapshot create [dir] settings=[] out=f.json git=1"},
      {{"snapshot", "create", "-o=f.json", "dir"},
       "kavro snapshot create [dir] settings=[] out=f.json git=0"},
      // a non-boolean takes the next word even when it looks like a flag
      {{"snapshot", "create", "dir", "--out", "--git"},
       "kavro snapshot create [dir] settings=[] out=--git git=0"},
      // a flag before the subcommand word does not hide the word
      {{"snapshot", "--help=false", "create", "d"},
       "kavro snapshot create [d] settings=[] out= git=0"},
      // a command with both an action and subcommands: "auto" names the subcommand
      {{"connect", "codex", "claude-code", "-y"},
       "kavro connect [codex claude-code] yes=1 dry=0 scope=project"},
      {{"connect", "-y", "--dry-run", "codex"}, "kavro connect [codex] yes=1 dry=1 scope=project"},
      {{"connect", "--scope", "user", "codex"}, "kavro connect [codex] yes=0 dry=0 scope=user"},
      {{"connect", "auto"}, "kavro connect auto remember=1 id=kavro-cli"},
      {{"connect", "auto", "--remember=false", "--client-id", "x"},
       "kavro connect auto remember=0 id=x"},
      // hidden commands run
      {{"memory", "secret", "s"}, "kavro memory secret [s]"},
      {{"service", "emulate", "bootstrap", "p"}, "kavro service emulate [bootstrap p]"},
  };
  // RunTree builds a new tree per case, so no record or flag value carries over to the next one.
  for (const auto& c : cases) {
    Dispatched o = RunTree(c.args);
    EXPECT_EQ(o.error, "") << Show(c.args);
    EXPECT_EQ(o.ran, c.ran) << Show(c.args);
    // Also proves that "--help=false" before a subcommand word neither prints help nor stops the
    // descent.
    EXPECT_EQ(o.help, "") << Show(c.args);
  }
}

// A surplus word is worded in two ways: a command that accepts no arguments calls it an unknown
// command ("version extra"), while one with another count reports numbers ("accepts 1 arg(s),
// received 2"). "version --json yes" falls under the first, since "yes" is not the flag's value.
// "--json version" fails because the root does not declare the flag, even though version does.
TEST(Parser, RefusesWithTheParsersOwnMessages) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"nope"}, R"(unknown command "nope" for "kavro")"},
      {{"help"}, R"(unknown command "help" for "kavro")"},
      {{"completion"}, R"(unknown command "completion" for "kavro")"},
      {{"--json", "version"}, "unknown flag: --json"},
      {{"version", "extra"}, R"(unknown command "extra" for "kavro version")"},
      {{"version", "--bogus"}, "unknown flag: --bogus"},
      {{"version", "--json", "yes"}, R"(unknown command "yes" for "kavro version")"},
      {{"version", "--json=maybe"},
       R"(invalid argument "maybe" for "--json" flag: not a boolean (true or false))"},
      {{"version", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"version", "---json"}, "bad flag syntax: ---json"},
      {{"memory", "search"}, "requires at least 1 arg(s), only received 0"},
      {{"memory", "search", "q", "--limit", "ten"},
       R"(invalid argument "ten" for "--limit" flag: not an integer)"},
      {{"memory", "search", "q", "--limit"}, "flag needs an argument: --limit"},
      {{"memory", "--json"}, "unknown flag: --json"},
      {{"snapshot", "create", "a", "b"}, "accepts 1 arg(s), received 2"},
      {{"snapshot", "create", "a", "-o"}, "flag needs an argument: 'o' in -o"},
      {{"snapshot", "create", "a", "-go"}, "unknown shorthand flag: 'g' in -go"},
      {{"connect"}, "requires at least 1 arg(s), only received 0"},
      {{"connect", "auto", "x"}, R"(unknown command "x" for "kavro connect auto")"},
      {{"service", "emulate"}, "accepts between 1 and 2 arg(s), received 0"},
      {{"service", "emulate", "a", "b", "c"}, "accepts between 1 and 2 arg(s), received 3"},
  };
  for (const auto& c : cases) {
    Dispatched o = RunTree(c.args);
    EXPECT_EQ(o.error, c.error) << Show(c.args);
    // A refusal has to come before the action, so nothing may have been recorded.
    EXPECT_EQ(o.ran, "") << Show(c.args);
  }
}

// "memory search -h" succeeds without its required query, so help must be handled before the
// argument count. "-h version" shows the help of version, not of the root. connect has an action
// and a subcommand and therefore prints two usage lines.
TEST(Parser, GroupsAndHelpFlagsPrintHelpInsteadOfRunning) {
  struct Case {
    std::vector<std::string> args;
    std::string help_starts;
  } cases[] = {
      {{}, "Root help\n\nUsage:\n  kavro [command]\n"},
      {{"memory"}, "Memory\n\nUsage:\n  kavro memory [command]\n"},
      {{"memory", "unknown-word"}, "Memory\n\nUsage:\n  kavro memory [command]\n"},
      {{"version", "--help"}, "Build version\n\nUsage:\n  kavro version [flags]\n"},
      {{"version", "-h"}, "Build version\n\nUsage:\n  kavro version [flags]\n"},
      {{"-h", "version"}, "Build version\n\nUsage:\n  kavro version [flags]\n"},
      {{"memory", "search", "-h"}, "Search\n\nUsage:\n  kavro memory search <query> [flags]\n"},
      {{"connect", "--help"},
       "Connect\n\nUsage:\n  kavro connect <client>... | connect auto [flags]\n  kavro connect "
       "[command]\n"},
  };
  for (const auto& c : cases) {
    Dispatched o = RunTree(c.args);
    EXPECT_EQ(o.error, "") << Show(c.args);
    EXPECT_EQ(o.ran, "") << Show(c.args);
    // Only the start is compared, which keeps these cases independent of the flag list. Help
    // shorter than the expected text fails the comparison, since substr cuts at the end of the
    // string.
    EXPECT_EQ(o.help.substr(0, c.help_starts.size()), c.help_starts) << Show(c.args) << "\n"
                                                                     << o.help;
  }
}

// Pins the layout to the character. Descriptions start three blanks after the widest flag:
// "--space strings" has 15 characters, so the 6 of "--help" are followed by 12 blanks. Defaults
// appear for limit but not for a false boolean or an empty list, and the hidden "secret" is
// absent.
TEST(Parser, HelpListsVisibleCommandsAndFlagsAligned) {
  EXPECT_EQ(RunTree({"memory"}).help,
            "Memory\n"
            "\n"
            "Usage:\n"
            "  kavro memory [command]\n"
            "\n"
            "Available Commands:\n"
            "  search      Search\n"
            "\n"
            "Flags:\n"
            "  -h, --help   help for memory\n"
            "\n"
            "Use \"kavro memory [command] --help\" for more information about a command.\n");
  EXPECT_EQ(RunTree({"memory", "search", "--help"}).help,
            "Search\n"
            "\n"
            "Usage:\n"
            "  kavro memory search <query> [flags]\n"
            "\n"
            "Flags:\n"
            "      --space strings   spaces\n"
            "      --limit int       limit (default 10)\n"
            "      --json            JSON output\n"
            "  -h, --help            help for search\n");
  std::string auto_help = RunTree({"connect", "auto", "-h"}).help;
  // Three blanks after "--remember" also show that the longer hidden client-id flag does not widen
  // the column.
  EXPECT_NE(auto_help.find("      --remember   remember (default true)\n"), std::string::npos)
      << auto_help;
  EXPECT_EQ(auto_help.find("client-id"), std::string::npos) << auto_help;
  std::string service_help = RunTree({"service"}).help;
  EXPECT_EQ(service_help.find("emulate"), std::string::npos) << service_help;
  // The only subcommand of service is hidden, so the heading must vanish too and not stand over an
  // empty list.
  EXPECT_EQ(service_help.find("Available Commands"), std::string::npos) << service_help;
}

// The message must arrive without a prefix such as the command's path.
TEST(Parser, ActionErrorsComeBackUnchanged) {
  Command root("kavro", "");
  root.Add(Command("fail", "").Run([](const Call&) -> base::Status {
    return base::Fail("cannot read config.toml: bad key");
  }));
  std::ostringstream help;
  base::Status st = Dispatch(root, {"fail"}, help);
  // ASSERT ends the test here on success, so the error is read only from a failed status.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "cannot read config.toml: bad key");
}

}  // namespace
}  // namespace kavro::cli
