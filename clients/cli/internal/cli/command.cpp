/*
 * Parses command lines against a tree of commands and runs the one that is named. Dispatch walks
 * down from the root, taking each subcommand name out of the arguments, and gives the rest to a
 * FlagParser for the command it reached. The parser yields positional words and one value per
 * declared flag, kept at the flag's own index; the Call handed to the action finds values by name
 * through that index. Mistakes of the user come back as a failed Status, while mistakes in
 * declaring or reading flags abort through Misuse.
 */
#include "cli/command.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ostream>

#include "base/format.h"

namespace kavro::cli {
namespace {

// Help is built in and not among a command's declared flags, so the parser looks for it separately
// and AddFlag refuses these two names.
constexpr std::string_view kHelpName = "help";
constexpr char kHelpShort = 'h';

// Lengths are passed to the format because a string_view need not end in a null character.
[[noreturn]] void Misuse(std::string_view what, std::string_view name) {
  std::fprintf(stderr, "cli: %.*s %.*s\n", static_cast<int>(what.size()), what.data(),
               static_cast<int>(name.size()), name.data());
  std::abort();
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The flags of one command during parsing, with the built-in help flag beside them.
class FlagParser {
 public:
  // Starting from the defaults means a flag that is not given needs no further handling.
  explicit FlagParser(const Command& cmd) : cmd_(cmd) {
    for (const Flag& f : cmd.Flags()) values_.push_back(f.default_value);
    seen_.assign(values_.size(), false);
  }

  // Parses args into flag values and positional arguments.
  base::Status Parse(const std::vector<std::string>& args) {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& s = args[i];
      // Everything after "--" is positional, even words that start with a dash.
      if (s == "--") {
        positional_.insert(positional_.end(), args.begin() + static_cast<long>(i) + 1, args.end());
        break;
      }
      base::Status st;
      if (StartsWith(s, "--")) {
        st = ParseLong(s, args, i);
      } else if (s.size() > 1 && s[0] == '-') {
        // A lone "-" is too short to hold a flag and becomes a positional word, as does an empty
        // string.
        st = ParseShorts(s, args, i);
      } else {
        positional_.push_back(s);
      }
      if (!st) return st;
    }
    return {};
  }

  bool help() const { return help_; }
  // Both Take methods move the results out, so each is to be called once, after Parse has
  // succeeded.
  std::vector<std::string> TakePositional() { return std::move(positional_); }
  std::vector<FlagValue> TakeValues() { return std::move(values_); }

 private:
  // "--name", "--name=value" or "--name value"; i moves past a consumed value.
  base::Status ParseLong(const std::string& s, const std::vector<std::string>& args, size_t& i) {
    std::string_view body = std::string_view(s).substr(2);
    // Refuses forms such as "---name" and "--=value", which have no usable name.
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return base::Fail("bad flag syntax: " + s);
    }
    // Only the first "=" splits: "--name=a=b" gives the value "a=b". "--name=" has a value, the
    // empty one, and so does not take the next word.
    size_t eq = body.find('=');
    std::string_view name = body.substr(0, eq);
    bool has_value = eq != std::string_view::npos;
    std::string value = has_value ? std::string(body.substr(eq + 1)) : "";
    if (name == kHelpName) return SetHelp(has_value ? value : "true", "--help");
    int index = FindLong(name);
    if (index < 0) return base::Fail("unknown flag: --" + std::string(name));
    const Flag& flag = cmd_.Flags()[index];
    // A boolean does not reach for the next word: in "--json false" the "false" stays positional,
    // and only "--json=false" turns the flag off. Other types take the next word as it is, even if
    // it starts with a dash.
    if (!has_value) {
      if (flag.type == FlagType::kBool) {
        value = "true";
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return base::Fail("flag needs an argument: " + s);
      }
    }
    return Set(index, value);
  }

  // "-y", "-yq" (booleans grouped), "-o value", "-ovalue" or "-o=value".
  base::Status ParseShorts(const std::string& s, const std::vector<std::string>& args, size_t& i) {
    std::string_view shorts = std::string_view(s).substr(1);
    // Each round handles one letter. For "-yo=f" with a boolean y and a string o, the first round
    // sets y and leaves "o=f"; the second takes "f" and leaves nothing.
    while (!shorts.empty()) {
      char c = shorts[0];
      std::string_view after = shorts.substr(1);
      int index = c == kHelpShort ? -1 : FindShort(c);
      bool is_help = c == kHelpShort;
      if (!is_help && index < 0) {
        return base::Fail(base::Sprintf("unknown shorthand flag: '%s' in -%s", std::string(1, c),
                                        std::string(shorts)));
      }
      bool is_bool = is_help || cmd_.Flags()[index].type == FlagType::kBool;
      std::string value;
      // The "=" separates only when something follows it; "-o=" for a string flag stores "="
      // through the branch below.
      if (after.size() > 1 && after[0] == '=') {
        value = std::string(after.substr(1));
        after = {};
      } else if (is_bool) {
        // The remaining letters are left in place, to be read as further flags in the next rounds.
        value = "true";
      } else if (!after.empty()) {
        value = std::string(after);
        after = {};
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return base::Fail(base::Sprintf("flag needs an argument: '%s' in -%s", std::string(1, c),
                                        std::string(shorts)));
      }
      base::Status st = is_help ? SetHelp(value, "-h, --help") : Set(index, value);
      if (!st) return st;
      shorts = after;
    }
    return {};
  }

  // Takes a value so that "--help=false" works; if help is given several times, the last one
  // counts.
  base::Status SetHelp(const std::string& value, std::string_view label) {
    auto b = ParseBool(value);
    if (!b) return BadValue(value, label, "not a boolean (true or false)");
    help_ = *b;
    return {};
  }

  // Stores one occurrence of a flag. For booleans, strings and integers the last occurrence wins,
  // while the two list types collect them all.
  base::Status Set(int index, const std::string& value) {
    const Flag& flag = cmd_.Flags()[index];
    FlagValue& slot = values_[index];
    bool first = !seen_[index];
    seen_[index] = true;
    switch (flag.type) {
      case FlagType::kBool: {
        auto b = ParseBool(value);
        if (!b) return BadValue(value, Label(flag), "not a boolean (true or false)");
        slot = *b;
        return {};
      }
      case FlagType::kString:
        slot = value;
        return {};
      case FlagType::kInt: {
        auto n = ParseInt(value);
        if (!n) return BadValue(value, Label(flag), "not an integer");
        if (flag.min && *n < *flag.min) {
          return BadValue(value, Label(flag), base::Sprintf("must be at least %d", *flag.min));
        }
        slot = *n;
        return {};
      }
      case FlagType::kList: {
        auto& list = std::get<std::vector<std::string>>(slot);
        // The first use replaces the default and later ones append: with default [a], giving b and
        // then c yields [b, c].
        if (first) list.clear();
        // An empty value adds no item, but it has already dropped the default, so it is the way to
        // ask for an empty list.
        if (value.empty()) return {};
        size_t start = 0;
        while (true) {
          size_t comma = value.find(',', start);
          // Empty parts are kept: "a,,b" gives "a", "" and "b". After the last comma the count is
          // larger than the rest of the string, and substr stops at the end.
          list.push_back(value.substr(start, comma - start));
          if (comma == std::string::npos) break;
          start = comma + 1;
        }
        return {};
      }
      case FlagType::kRepeated: {
        auto& list = std::get<std::vector<std::string>>(slot);
        if (first) list.clear();
        // The value is stored whole, commas included, and an empty one is stored as an item too.
        list.push_back(value);
        return {};
      }
    }
    return {};
  }

  static std::optional<bool> ParseBool(std::string_view v) {
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
      if (v == t) return true;
    }
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
      if (v == f) return false;
    }
    return std::nullopt;
  }

  static std::optional<int64_t> ParseInt(std::string_view v) {
    // std::from_chars does not accept a leading plus sign, so it is removed first.
    if (!v.empty() && v[0] == '+') v.remove_prefix(1);
    int64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // All the text must be used up, so "12x" is refused, and so is a number that does not fit in
    // 64 bits.
    if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
  }

  static std::string Label(const Flag& flag) {
    if (flag.shorthand) return std::string("-") + flag.shorthand + ", --" + flag.name;
    return "--" + flag.name;
  }

  static base::Status BadValue(const std::string& value, std::string_view label,
                               std::string_view why) {
    return base::Fail(base::Sprintf("invalid argument %q for %q flag: %s", value,
                                    std::string(label), std::string(why)));
  }

  // The result is also the index into values_ and seen_, so the order of the declared flags must
  // not change during parsing.
  int FindLong(std::string_view name) const {
    const auto& flags = cmd_.Flags();
    for (size_t i = 0; i < flags.size(); ++i) {
      if (flags[i].name == name) return static_cast<int>(i);
    }
    return -1;
  }

  int FindShort(char c) const {
    const auto& flags = cmd_.Flags();
    for (size_t i = 0; i < flags.size(); ++i) {
      if (flags[i].shorthand == c) return static_cast<int>(i);
    }
    return -1;
  }

  // Held by reference: the command must outlive the parser.
  const Command& cmd_;
  std::vector<FlagValue> values_;
  // Tells the first use of a flag from later ones, for which the value alone is not enough, since
  // it may still be the default.
  std::vector<bool> seen_;
  std::vector<std::string> positional_;
  bool help_ = false;
};

// Lets FirstWord decide whether the next word belongs to the flag. A wrong "true" here would make
// a flag's value look like a command name.
bool TakesNoValue(const Command& cmd, std::string_view name) {
  if (name == kHelpName) return true;
  for (const Flag& f : cmd.Flags()) {
    if (f.name == name) return f.type == FlagType::kBool;
  }
  return false;
}

bool ShortTakesNoValue(const Command& cmd, char c) {
  if (c == kHelpShort) return true;
  for (const Flag& f : cmd.Flags()) {
    if (f.shorthand == c) return f.type == FlagType::kBool;
  }
  return false;
}

// The index of the first positional word in args as seen by cmd, skipping flags and the values
// that follow flags which take one (an unknown flag is taken to take one); npos when none comes
// before "--" or the end.
size_t FirstWord(const Command& cmd, const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view s = args[i];
    if (s == "--") return std::string::npos;
    if (s.empty()) continue;
    if (s[0] != '-') return i;
    // The value is part of the same word, so nothing after it has to be skipped.
    if (s.find('=') != std::string_view::npos) continue;
    if (StartsWith(s, "--")) {
      // Skips the value as well: with a string flag --lang, "--lang en diff" yields the index of
      // "diff".
      if (!TakesNoValue(cmd, s.substr(2))) ++i;
    } else if (s.size() == 2 && !ShortTakesNoValue(cmd, s[1])) {
      ++i;
    }
  }
  return std::string::npos;
}

// Turns a wrong number of positional words into a message that fits the command's limits; a
// negative max means no upper limit.
base::Status CheckCount(const Command& cmd, const std::string& path,
                        const std::vector<std::string>& args) {
  ArgCount c = cmd.Count();
  int n = static_cast<int>(args.size());
  // A command that takes no words reports an extra one as an unknown command, as it is likely a
  // misspelled name.
  if (c.max == 0 && n > 0) {
    return base::Fail(base::Sprintf("unknown command %q for %q", args[0], path));
  }
  if (c.min == c.max && n != c.min) {
    return base::Fail(base::Sprintf("accepts %d arg(s), received %d", c.min, n));
  }
  if (c.max < 0 && n < c.min) {
    return base::Fail(base::Sprintf("requires at least %d arg(s), only received %d", c.min, n));
  }
  if (c.max > 0 && (n < c.min || n > c.max)) {
    return base::Fail(
        base::Sprintf("accepts between %d and %d arg(s), received %d", c.min, c.max, n));
  }
  return {};
}

}  // namespace

// The default also fixes which type the value holds. Set and the Call getters rely on it matching
// the flag type, so flags are best made through these functions. The 0 stands for no shorthand.
Flag Flag::Bool(std::string name, std::string help, bool def) {
  return Flag{std::move(name), 0, std::move(help), FlagType::kBool, def};
}
Flag Flag::String(std::string name, std::string help, std::string def) {
  return Flag{std::move(name), 0, std::move(help), FlagType::kString, std::move(def)};
}
Flag Flag::Int(std::string name, std::string help, int64_t def) {
  return Flag{std::move(name), 0, std::move(help), FlagType::kInt, def};
}
Flag Flag::List(std::string name, std::string help, std::vector<std::string> def) {
  return Flag{std::move(name), 0, std::move(help), FlagType::kList, std::move(def)};
}
// Holds the same value type as List, which is why Call::List can read both.
Flag Flag::Repeated(std::string name, std::string help) {
  return Flag{std::move(name), 0, std::move(help), FlagType::kRepeated, std::vector<std::string>{}};
}
// Works on a temporary and returns it by value, so it can be chained straight after the functions
// above.
Flag Flag::Short(char c) && {
  shorthand = c;
  return std::move(*this);
}
Flag Flag::Hide() && {
  hidden = true;
  return std::move(*this);
}
// The limit is checked for integer flags only, and only on values that are given; a default below
// it passes.
Flag Flag::AtLeast(int64_t lowest) && {
  min = lowest;
  return std::move(*this);
}

// The returned reference points into this Call, so it is valid only as long as the Call is.
const FlagValue& Call::Value(std::string_view name, FlagType type) const {
  const auto& flags = command_->Flags();
  for (size_t i = 0; i < flags.size(); ++i) {
    if (flags[i].name != name) continue;
    if (flags[i].type != type &&
        !(type == FlagType::kList && flags[i].type == FlagType::kRepeated)) {
      Misuse("flag read with the wrong type:", name);
    }
    return values_[i];
  }
  // Misuse does not return, so no value is needed on this path.
  Misuse("flag not declared:", name);
}

bool Call::Bool(std::string_view name) const {
  return std::get<bool>(Value(name, FlagType::kBool));
}
const std::string& Call::String(std::string_view name) const {
  return std::get<std::string>(Value(name, FlagType::kString));
}
int64_t Call::Int(std::string_view name) const {
  return std::get<int64_t>(Value(name, FlagType::kInt));
}
const std::vector<std::string>& Call::List(std::string_view name) const {
  return std::get<std::vector<std::string>>(Value(name, FlagType::kList));
}

Command::Command(std::string use, std::string short_help)
    : use_(std::move(use)), short_(std::move(short_help)) {}

Command& Command::Long(std::string text) {
  long_ = std::move(text);
  return *this;
}
Command& Command::Args(ArgCount count) {
  count_ = count;
  return *this;
}
Command& Command::AddFlag(Flag flag) {
  for (const Flag& f : flags_) {
    // Shorthands are compared only if the new flag has one; otherwise two flags without any would
    // clash on 0.
    if (f.name == flag.name || (flag.shorthand && f.shorthand == flag.shorthand)) {
      Misuse("flag declared twice:", flag.name);
    }
  }
  if (flag.name == kHelpName || flag.shorthand == kHelpShort) Misuse("flag taken:", flag.name);
  flags_.push_back(std::move(flag));
  return *this;
}
Command& Command::Hide() {
  hidden_ = true;
  return *this;
}
Command& Command::Run(Action action) {
  action_ = std::move(action);
  return *this;
}
Command& Command::Add(Command sub) {
  // Names must be unique among siblings, because Find returns the first match.
  if (Find(sub.Name())) Misuse("command added twice:", sub.Name());
  subs_.push_back(std::move(sub));
  return *this;
}

// For "create <folder>" this gives "create"; without a space the whole text is the name.
std::string Command::Name() const { return use_.substr(0, use_.find(' ')); }

const Command* Command::Find(std::string_view name) const {
  for (const Command& sub : subs_) {
    if (sub.Name() == name) return &sub;
  }
  return nullptr;
}

base::Status Dispatch(const Command& root, const std::vector<std::string>& args,
                      std::ostream& help_out) {
  const Command* cmd = &root;
  std::string path = root.Name();
  std::vector<std::string> rest = args;
  // For "snapshot diff a b" the first two rounds remove "snapshot" and "diff"; the third finds
  // "a", which is no subcommand, and stops. Flags written before a name stay in rest and are
  // parsed by the last command reached.
  while (true) {
    size_t at = FirstWord(*cmd, rest);
    if (at == std::string::npos) break;
    const Command* sub = cmd->Find(rest[at]);
    if (!sub) break;
    rest.erase(rest.begin() + static_cast<long>(at));
    path += " " + sub->Name();
    cmd = sub;
  }
  // A word left over at the root is a command that does not exist. It is reported before the flags
  // are parsed, so this message comes ahead of flag errors.
  if (cmd == &root && !root.Subcommands().empty()) {
    size_t at = FirstWord(root, rest);
    if (at != std::string::npos) {
      return base::Fail(base::Sprintf("unknown command %q for %q", rest[at], path));
    }
  }

  FlagParser parser(*cmd);
  if (auto st = parser.Parse(rest); !st) return st;
  // Help is handled before the words are counted, so it works without the required arguments. A
  // command that cannot run, such as a mere group, shows its help and succeeds.
  if (parser.help() || !cmd->Runnable()) {
    cmd->WriteHelp(help_out, path);
    return {};
  }
  Call call;
  // Points into the tree under root, so the Call must not outlive it.
  call.command_ = cmd;
  call.path_ = path;
  call.args_ = parser.TakePositional();
  call.values_ = parser.TakeValues();
  if (auto st = CheckCount(*cmd, path, call.args_); !st) return st;
  return cmd->action_(call);
}

}  // namespace kavro::cli
