// The command tree and its parser: commands with local flags, argument-count rules, hidden
// entries and generated help.
//
// Parsing rules: flags belong to the command that declares them (there are no inherited flags);
// "--name value" and "--name=value"; a boolean takes a value only after "=" ("--yes=false");
// shorthands "-y", "-o value", "-ovalue", "-o=value" and grouped booleans "-yq"; flags may follow
// positional arguments; "--" ends the flags. List flags collect repeated and comma-separated
// values, repeatable flags collect repeated values only; the first occurrence replaces the
// default. Every command has "-h"/"--help".
//
// Dispatch: the first positional word that names a subcommand descends into it (hidden ones
// included). A group (a command without an action) given no subcommand or a word that names none
// of its subcommands prints its help and succeeds; the root given such a word fails with
// `unknown command "x" for "kavro"`. "-h" prints the command's help and succeeds.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kavro::cli {

// How many positional arguments a command accepts; max < 0 means no upper bound.
struct ArgCount {
  int min = 0;
  int max = 0;

  static ArgCount None() { return {0, 0}; }
  static ArgCount Exactly(int n) { return {n, n}; }
  static ArgCount AtLeast(int n) { return {n, -1}; }
  static ArgCount Between(int lo, int hi) { return {lo, hi}; }
  static ArgCount Any() { return {0, -1}; }
};

enum class FlagType { kBool, kString, kInt, kList, kRepeated };

using FlagValue = std::variant<bool, std::string, int64_t, std::vector<std::string>>;

// One flag of a command: built with the factories and adjusted with Short and Hide.
struct Flag {
  std::string name;
  char shorthand = 0;
  std::string help;
  FlagType type = FlagType::kBool;
  FlagValue default_value = false;
  bool hidden = false;
  std::optional<int64_t> min;  // the smallest value an integer flag accepts

  static Flag Bool(std::string name, std::string help, bool def = false);
  static Flag String(std::string name, std::string help, std::string def = "");
  static Flag Int(std::string name, std::string help, int64_t def = 0);
  // Values from repeated and comma-separated occurrences.
  static Flag List(std::string name, std::string help, std::vector<std::string> def = {});
  // Values from repeated occurrences only; commas stay in the value.
  static Flag Repeated(std::string name, std::string help);

  Flag Short(char c) &&;
  Flag Hide() &&;
  // An integer flag refuses values below min with the parser's usage error.
  Flag AtLeast(int64_t min) &&;
};

class Command;

// What a command's action receives: its positional arguments and the flag values of this run.
// Asking for a flag the command did not declare, or with the wrong type, is a programming error
// and aborts.
class Call {
 public:
  const std::vector<std::string>& Args() const { return args_; }
  bool Bool(std::string_view name) const;
  const std::string& String(std::string_view name) const;
  int64_t Int(std::string_view name) const;
  const std::vector<std::string>& List(std::string_view name) const;
  // The names from the root down to this command, separated by blanks ("kavro memory search").
  const std::string& Path() const { return path_; }

 private:
  friend base::Status Dispatch(const Command& root, const std::vector<std::string>& args,
                               std::ostream& help_out);
  const FlagValue& Value(std::string_view name, FlagType type) const;

  const Command* command_ = nullptr;
  std::string path_;
  std::vector<std::string> args_;
  std::vector<FlagValue> values_;  // parallel to the command's flags
};

using Action = std::function<base::Status(const Call&)>;

class Command {
 public:
  // `use` is the usage line as declared; its first word is the command's name.
  Command(std::string use, std::string short_help);

  Command& Long(std::string text);
  Command& Args(ArgCount count);
  Command& AddFlag(Flag flag);
  Command& Hide();
  Command& Run(Action action);
  // Appends a subcommand; help lists subcommands in the order they were added.
  Command& Add(Command sub);

  std::string Name() const;
  const std::string& Use() const { return use_; }
  const std::string& ShortHelp() const { return short_; }
  const std::string& LongHelp() const { return long_; }
  bool Hidden() const { return hidden_; }
  bool Runnable() const { return static_cast<bool>(action_); }
  ArgCount Count() const { return count_; }
  const std::vector<Flag>& Flags() const { return flags_; }
  const std::vector<Command>& Subcommands() const { return subs_; }

  // The subcommand named `name`, or null.
  const Command* Find(std::string_view name) const;

  // Writes the help of this command, reached through `path` (e.g. "kavro memory").
  void WriteHelp(std::ostream& out, std::string_view path) const;

 private:
  friend base::Status Dispatch(const Command& root, const std::vector<std::string>& args,
                               std::ostream& help_out);

  std::string use_;
  std::string short_;
  std::string long_;
  bool hidden_ = false;
  ArgCount count_ = ArgCount::None();
  std::vector<Flag> flags_;
  std::vector<Command> subs_;
  Action action_;
};

// Dispatch finds the command that args name below root, parses its flags and arguments and runs
// its action. Help goes to help_out. Returns the action's error or the parser's: unknown command,
// unknown flag, missing or bad flag value, wrong argument count.
[[nodiscard]] base::Status Dispatch(const Command& root, const std::vector<std::string>& args,
                                    std::ostream& help_out);

}  // namespace kavro::cli
