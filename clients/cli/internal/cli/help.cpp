// The help layout: description, usage lines, visible subcommands, visible flags.
#include <algorithm>
#include <ostream>

#include "base/format.h"
#include "cli/command.h"

namespace kavro::cli {
namespace {

// With two spaces before the name and one after, help texts start at least 14 characters in.
constexpr size_t kMinNamePadding = 11;

// The result is a view into s, so the caller's text must outlive it.
std::string_view TrimTrailingSpace(std::string_view s) {
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// The empty word for kBool makes WriteFlags leave out the space before it as well.
std::string TypeName(FlagType type) {
  switch (type) {
    case FlagType::kBool:
      return "";
    case FlagType::kString:
      return "string";
    case FlagType::kInt:
      return "int";
    case FlagType::kList:
      return "strings";
    case FlagType::kRepeated:
      return "stringArray";
  }
  return "";
}

// " (default ...)" for a default that is not the type's zero value.
std::string DefaultNote(const Flag& flag) {
  // The branch follows the type held in default_value, not flag.type. A list of a and b gives "
  // (default [a,b])", a string is quoted by %q, and false, 0 and empty values give no note.
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, bool>) {
          return v ? " (default true)" : "";
        } else if constexpr (std::is_same_v<V, std::string>) {
          return v.empty() ? "" : base::Sprintf(" (default %q)", v);
        } else if constexpr (std::is_same_v<V, int64_t>) {
          return v == 0 ? "" : base::Sprintf(" (default %d)", v);
        } else {
          if (v.empty()) return "";
          std::string joined;
          for (const std::string& item : v) joined += (joined.empty() ? "" : ",") + item;
          return " (default [" + joined + "])";
        }
      },
      flag.default_value);
}

// Collects the lines before writing, because the column of the help texts depends on the longest
// left part.
void WriteFlags(std::ostream& out, const Command& cmd) {
  struct Line {
    std::string left, right;
  };
  std::vector<Line> lines;
  for (const Flag& f : cmd.Flags()) {
    if (f.hidden) continue;
    // Both forms spend eight characters before the long name, so names line up with or without a
    // shorthand.
    std::string left =
        f.shorthand ? std::string("  -") + f.shorthand + ", --" + f.name : "      --" + f.name;
    if (std::string type = TypeName(f.type); !type.empty()) left += " " + type;
    lines.push_back({left, f.help + DefaultNote(f)});
  }
  // Added here rather than taken from Flags(), so the list is never empty and the width is at
  // least 12.
  lines.push_back({"  -h, --help", "help for " + cmd.Name()});
  size_t width = 0;
  for (const Line& l : lines) width = std::max(width, l.left.size());
  std::string block;
  for (const Line& l : lines) {
    // At width 12, a left part of 12 characters gets 3 spaces and one of 10 gets 5.
    block += l.left + std::string(width - l.left.size() + 3, ' ') + l.right + "\n";
  }
  // The last line break is dropped because WriteHelp writes the breaks that follow the block.
  out << TrimTrailingSpace(block);
}

}  // namespace

// path is the full command as typed, parents included. For a root path without a space, rfind
// gives npos, and npos + 1 wraps to 0, which leaves parent empty.
void Command::WriteHelp(std::ostream& out, std::string_view path) const {
  std::string_view about = TrimTrailingSpace(long_.empty() ? short_ : long_);
  if (!about.empty()) out << about << "\n\n";

  std::vector<const Command*> visible;
  for (const Command& sub : subs_) {
    if (!sub.Hidden()) visible.push_back(&sub);
  }
  // "kavro memory " for "kavro memory search"; nothing for the root.
  std::string_view parent = path.substr(0, path.rfind(' ') + 1);

  out << "Usage:";
  if (Runnable())
    out << "\n  " << parent << use_
        << (use_.find("[flags]") == std::string::npos ? " [flags]" : "");
  if (!visible.empty()) out << "\n  " << path << " [command]";
  if (!visible.empty()) {
    // pad is never below the longest visible name, so the unsigned pad - name.size() below cannot
    // wrap.
    size_t pad = kMinNamePadding;
    for (const Command* sub : visible) pad = std::max(pad, sub->Name().size());
    out << "\n\nAvailable Commands:";
    for (const Command* sub : visible) {
      std::string name = sub->Name();
      out << "\n  " << name << std::string(pad - name.size(), ' ') << " " << sub->ShortHelp();
    }
  }
  out << "\n\nFlags:\n";
  WriteFlags(out, *this);
  if (!visible.empty()) {
    out << "\n\nUse \"" << path << " [command] --help\" for more information about a command.";
  }
  out << "\n";
}

}  // namespace kavro::cli
