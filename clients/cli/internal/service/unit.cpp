// The systemd user unit: its rendering, its quoting and a reader of the two keys that matter.
#include <string>
#include <string_view>

#include "base/unicode.h"
#include "service/definition.h"

namespace kavro::service {
namespace {

// A line this long or longer ends the reading of a unit.
constexpr size_t kMaxUnitLine = 64 * 1024;

std::string Quote(std::string_view s, bool double_dollars) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += double_dollars ? "$$" : "$";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

void ReadExecStart(std::string_view value, Definition& out) {
  out.args.clear();
  for (const std::string& token : SplitQuoted(value)) {
    // systemd expands "$$" in the arguments only, never in the program path.
    out.args.push_back(Unquote(token, /*dollars=*/!out.args.empty()));
  }
}

void ReadEnvironment(std::string_view value, Definition& out) {
  for (const std::string& token : SplitQuoted(value)) {
    std::string assignment = Unquote(token, /*dollars=*/false);
    size_t eq = assignment.find('=');
    if (eq == std::string::npos) continue;
    out.env[assignment.substr(0, eq)] = assignment.substr(eq + 1);
  }
}

}  // namespace

std::string RenderUnit(std::string_view bin, std::string_view kavro_home,
                       std::string_view log_dir) {
  std::string exec_start;
  for (const std::string& arg : DaemonArgs(bin, log_dir)) {
    if (exec_start.empty()) {
      exec_start = EnvQuote(arg);
    } else {
      exec_start += ' ';
      exec_start += ExecQuote(arg);
    }
  }
  std::string out =
      "# Kavro: background service (kavro service install). Do not edit: install rewrites it, "
      "kavro service uninstall removes it.\n"
      "[Unit]\n"
      "Description=Kavro daemon (memory and tasks for AI sessions on this machine)\n"
      "\n"
      "[Service]\n"
      "Type=simple\n";
  out += "ExecStart=" + exec_start + "\n";
  out += "Environment=" + EnvQuote(std::string("KAVRO_HOME=").append(kavro_home)) + "\n";
  out +=
      "Restart=on-failure\n"
      "RestartSec=10\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n";
  return out;
}

std::string ExecQuote(std::string_view s) { return Quote(s, /*double_dollars=*/true); }

std::string EnvQuote(std::string_view s) { return Quote(s, /*double_dollars=*/false); }

std::vector<std::string> SplitQuoted(std::string_view s) {
  std::vector<std::string> tokens;
  std::string current;
  bool quoted = false, escaped = false, started = false;
  for (char c : s) {
    if (escaped) {
      current += c;
      escaped = false;
    } else if (c == '\\' && quoted) {
      current += c;
      escaped = true;
    } else if (c == '"') {
      current += c;
      quoted = !quoted;
      started = true;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (started) tokens.push_back(std::move(current));
      current.clear();
      started = false;
    } else {
      current += c;
      started = true;
    }
  }
  if (started) tokens.push_back(std::move(current));
  return tokens;
}

std::string Unquote(std::string_view s, bool dollars) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::string(s);
  std::string_view inside = s.substr(1, s.size() - 2);
  std::string out;
  for (size_t i = 0; i < inside.size(); ++i) {
    char c = inside[i];
    char next = i + 1 < inside.size() ? inside[i + 1] : '\0';
    bool pair = (c == '\\' && (next == '\\' || next == '"')) || (c == '%' && next == '%') ||
                (dollars && c == '$' && next == '$');
    out += pair ? next : c;
    if (pair) ++i;
  }
  return out;
}

Definition ParseUnit(std::string_view data) {
  Definition out;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t nl = data.find('\n', pos);
    size_t end = nl == std::string_view::npos ? data.size() : nl;
    if (end - pos >= kMaxUnitLine) break;
    std::string_view line = base::TrimWhiteSpace(data.substr(pos, end - pos));
    pos = nl == std::string_view::npos ? data.size() : nl + 1;
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = base::TrimWhiteSpace(line.substr(0, eq));
    std::string_view value = line.substr(eq + 1);
    if (key == "ExecStart") {
      ReadExecStart(value, out);
    } else if (key == "Environment") {
      ReadEnvironment(value, out);
    }
  }
  return out;
}

}  // namespace kavro::service
