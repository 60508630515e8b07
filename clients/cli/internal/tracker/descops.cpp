/*
 * Edits a Markdown description as a list of lines. ApplyDescriptionOps splits the text, passes the
 * one list through ApplyOp for each operation in turn and joins what is left, so a later operation
 * sees the edits of the earlier ones. Sections are looked up anew for each operation, from the
 * headings outside fenced blocks, because an edit shifts the line numbers. What cannot be done as
 * asked comes back as a warning, in some cases with a new section at the end. OpsFrom and ToJSON
 * carry operations from and to JSON.
 */
#include "tracker/descops.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "base/utf8.h"
#include "tracker/text.h"

namespace kavro::tracker {
namespace {

using Lines = std::vector<std::string>;

// The heading's text is captured lazily so that closing hashes and trailing blanks fall outside
// it: "##   Plan   ##" gives "Plan". A heading must start in the first column, whereas a fence may
// be indented by up to three spaces.
struct DescPatterns {
  re2::RE2 heading{R"(^(#{1,6})[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$)"};
  re2::RE2 fence{R"(^ {0,3}(`{3,}|~{3,}))"};
  re2::RE2 checkbox{R"(^([\s\p{Z}\x{85}\x{1c}-\x{1f}]*[-*+][ \t]+)\[( |x|X)\]([ \t]+)(.*)$)"};
};

const DescPatterns& DescPat() {
  static const DescPatterns patterns;
  return patterns;
}

struct Heading {
  size_t line;
  int level;
  std::string text;     // normalised
  std::string written;  // as captured, for the list of sections in a warning
};

struct Wanted {
  int level;  // 0: any
  std::string text;
};

struct Section {
  size_t start;  // the heading's line
  size_t end;    // just past the last line
  int level;
};

bool Blank(std::string_view line) { return Strip(line).empty(); }

// Texts are made valid UTF-8 first: RE2 matches no invalid byte with "." or a negated class.
Lines SplitLines(std::string_view text) {
  std::string valid = base::ToValidUTF8(text);
  Lines lines;
  std::string_view rest(valid);
  // Runs once more after a final newline: "a\n" gives "a" and an empty line, and an empty text
  // gives one empty line.
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A CR goes only as part of CRLF; one at the very end of the text, with no LF after it, stays.
    if (!line.empty() && line.back() == '\r' && nl != std::string_view::npos) {
      line.remove_suffix(1);
    }
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return lines;
}

Lines Slice(const Lines& lines, size_t from, size_t to) {
  return Lines(lines.begin() + static_cast<ptrdiff_t>(from),
               lines.begin() + static_cast<ptrdiff_t>(to));
}

// Block drops the leading and trailing blank lines.
Lines Block(const Lines& lines) {
  size_t begin = 0;
  size_t end = lines.size();
  while (begin < end && Blank(lines[begin])) ++begin;
  while (end > begin && Blank(lines[end - 1])) --end;
  return Slice(lines, begin, end);
}

Lines TextBlock(std::string_view text) { return Block(SplitLines(text)); }

void Append(Lines& to, const Lines& from) { to.insert(to.end(), from.begin(), from.end()); }

// Sep adds one blank line after a non-empty list.
void Sep(Lines& lines) {
  if (!lines.empty()) lines.emplace_back();
}

struct HeadingMatch {
  int level;
  std::string text;
};

std::optional<HeadingMatch> MatchHeading(std::string_view line) {
  std::string hashes, text;
  if (!re2::RE2::PartialMatch(line, DescPat().heading, &hashes, &text)) return std::nullopt;
  return HeadingMatch{static_cast<int>(hashes.size()), std::move(text)};
}

// FenceOf returns the fence character of a fence line, or 0.
char FenceOf(std::string_view line) {
  std::string run;
  if (!re2::RE2::PartialMatch(line, DescPat().fence, &run)) return 0;
  return run[0];
}

// InFence marks, for every line, whether it is a fence line or lies inside a fenced block.
std::vector<bool> FencedLines(const Lines& lines) {
  std::vector<bool> fenced(lines.size(), false);
  char open = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    // A block closes only on the character that opened it, so a "~~~" line inside a backtick block
    // is marked but does not end it. A block that is never closed runs to the last line.
    if (char f = FenceOf(lines[i])) {
      if (open == 0) {
        open = f;
      } else if (open == f) {
        open = 0;
      }
      fenced[i] = true;
    } else {
      fenced[i] = open != 0;
    }
  }
  return fenced;
}

std::vector<Heading> Headings(const Lines& lines) {
  std::vector<bool> fenced = FencedLines(lines);
  std::vector<Heading> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (fenced[i]) continue;
    if (auto h = MatchHeading(lines[i])) {
      std::string written;
      // The display text is matched on the stripped line, so trailing blanks that Strip removes
      // but the pattern's space and tab do not cover stay out of the warning.
      if (auto stripped = MatchHeading(Strip(lines[i]))) written = stripped->text;
      out.push_back({i, h->level, Norm(h->text), std::move(written)});
    }
  }
  return out;
}

// Hashes in the request fix the level: "## steps" asks for level 2 alone, "steps" takes any level.
Wanted WantedHeading(std::string_view h) {
  if (auto m = MatchHeading(Strip(h))) return {m->level, Norm(m->text)};
  return {0, Norm(h)};
}

// The first matching heading wins. Its section runs to the next heading of the same or a higher
// rank, so deeper ones belong to it: with "## Plan" at index 0, "### Steps" at 4 and "## Notes" at
// 8, Plan covers 0 to 7 and Steps 4 to 7.
std::optional<Section> Find(const Lines& lines, std::string_view h) {
  Wanted want = WantedHeading(h);
  std::vector<Heading> all = Headings(lines);
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].text != want.text || (want.level != 0 && all[i].level != want.level)) continue;
    Section s{all[i].line, lines.size(), all[i].level};
    for (size_t j = i + 1; j < all.size(); ++j) {
      if (all[j].level <= s.level) {
        s.end = all[j].line;
        break;
      }
    }
    return s;
  }
  return std::nullopt;
}

// Lets a repeated append change nothing. Whole lines are compared exactly once the outer blank
// lines are dropped, so "Done." and "Done. " differ; a blank text never counts as present.
bool EndsWith(const Lines& lines, std::string_view text) {
  Lines tail = TextBlock(text);
  Lines block = Block(lines);
  if (tail.empty() || tail.size() > block.size()) return false;
  return std::equal(tail.begin(), tail.end(), block.end() - static_cast<ptrdiff_t>(tail.size()));
}

std::string HeadingLine(std::string_view h, int default_level) {
  std::string_view stripped = Strip(h);
  if (auto m = MatchHeading(stripped)) {
    return std::string(static_cast<size_t>(m->level), '#') + " " + std::string(Strip(m->text));
  }
  return std::string(static_cast<size_t>(default_level), '#') + " " + std::string(stripped);
}

Lines AppendSection(const Lines& lines, std::string heading_line, std::string_view body) {
  Lines out = Block(lines);
  Sep(out);
  out.push_back(std::move(heading_line));
  if (!Blank(body)) {
    out.emplace_back();
    Append(out, TextBlock(body));
  }
  return out;
}

Warning SectionCreated(const Lines& before, std::string_view h) {
  std::string message =
      "No section «" + std::string(Strip(h)) + "»: a new section was added at the end.";
  std::vector<Heading> all = Headings(before);
  if (!all.empty()) {
    message += " Sections: ";
    for (size_t i = 0; i < all.size(); ++i) {
      if (i > 0) message += ", ";
      message += "«" + all[i].written + "»";
    }
    message += ".";
  }
  return {std::string(kWarnSectionCreated), std::move(message)};
}

// Rest appends one blank line and the lines from `end` on, when there are any.
void Rest(Lines& out, const Lines& lines, size_t end) {
  // The index refers to the lines before the edit, so a caller must run this before it overwrites
  // that list.
  if (end >= lines.size()) return;
  out.emplace_back();
  Append(out, Slice(lines, end, lines.size()));
}

std::optional<Warning> SetCheckbox(Lines& lines, const DescriptionOp& op) {
  size_t from = 0;
  size_t to = lines.size();
  if (!op.heading.empty()) {
    auto section = Find(lines, op.heading);
    if (!section) {
      return Warning{std::string(kWarnCheckboxNotFound),
                     "No section «" + op.heading + "» with a checklist item «" + op.text + "»."};
    }
    from = section->start + 1;
    to = section->end;
  }
  std::vector<bool> fenced = FencedLines(lines);
  std::vector<bool> heading(lines.size(), false);
  for (const Heading& h : Headings(lines)) heading[h.line] = true;
  std::string want = Norm(op.text);
  for (size_t i = from; i < to; ++i) {
    if (fenced[i] || heading[i]) continue;
    std::string prefix, mark, gap, item;
    if (!re2::RE2::PartialMatch(lines[i], DescPat().checkbox, &prefix, &mark, &gap, &item)) {
      continue;
    }
    if (Norm(item) != want) continue;
    // Only the mark changes: the bullet, gap and item go back as captured, though the search
    // compared normalised text. An item already in the wanted state also ends here, without a
    // warning; a capital X becomes "x".
    lines[i] = prefix + "[" + (op.checked ? "x" : " ") + "]" + gap + item;
    return std::nullopt;
  }
  return Warning{std::string(kWarnCheckboxNotFound), "No checklist item «" + op.text + "»."};
}

// A nullopt means that the operation was carried out or had nothing left to do. A warning does not
// mean that the lines are unchanged, since a missing section is created and reported together.
std::optional<Warning> ApplyOp(Lines& lines, const DescriptionOp& op) {
  if (op.op == "append") {
    if (EndsWith(lines, op.text)) return std::nullopt;
    Lines out = Block(lines);
    Sep(out);
    Append(out, TextBlock(op.text));
    lines = std::move(out);
    return std::nullopt;
  }
  if (op.op == "set_checkbox") return SetCheckbox(lines, op);
  if (op.op == "replace_section") {
    auto section = Find(lines, op.heading);
    if (!section) {
      // The warning lists the existing sections, so it is built before the new one is added.
      Warning w = SectionCreated(lines, op.heading);
      lines = AppendSection(lines, HeadingLine(op.heading, 2), op.body);
      return w;
    }
    // Keeps the heading as written and drops the rest of the section, nested subsections included.
    Lines out = Slice(lines, 0, section->start + 1);
    if (Lines body = TextBlock(op.body); !body.empty()) {
      out.emplace_back();
      Append(out, body);
    }
    Rest(out, lines, section->end);
    lines = std::move(out);
    return std::nullopt;
  }
  if (op.op == "append_to_section") {
    auto section = Find(lines, op.heading);
    if (!section) {
      Warning w = SectionCreated(lines, op.heading);
      lines = AppendSection(lines, HeadingLine(op.heading, 2), op.text);
      return w;
    }
    // The section includes its subsections, so the text lands after the last of them: appended to
    // a Plan that holds Steps and is followed by Notes, it goes just before Notes.
    Lines inside = Slice(lines, section->start + 1, section->end);
    if (EndsWith(inside, op.text)) return std::nullopt;
    while (!inside.empty() && Blank(inside.back())) inside.pop_back();
    Lines out = Slice(lines, 0, section->start + 1);
    Append(out, inside);
    out.emplace_back();
    Append(out, TextBlock(op.text));
    Rest(out, lines, section->end);
    lines = std::move(out);
    return std::nullopt;
  }
  if (op.op == "insert_after_section") {
    // Comes before the search for the anchor, so repeating the operation changes nothing even when
    // the anchor has gone.
    if (Find(lines, op.new_heading)) return std::nullopt;
    auto anchor = Find(lines, op.heading);
    if (!anchor) {
      Warning w = SectionCreated(lines, op.heading);
      lines = AppendSection(lines, HeadingLine(op.new_heading, 2), op.body);
      return w;
    }
    int level = anchor->level;
    if (auto m = MatchHeading(Strip(op.new_heading))) level = m->level;
    // Trimming here leaves one blank line before the new heading, however many closed the anchor's
    // section.
    Lines out = Block(Slice(lines, 0, anchor->end));
    out.emplace_back();
    out.push_back(HeadingLine(op.new_heading, level));
    if (Lines body = TextBlock(op.body); !body.empty()) {
      out.emplace_back();
      Append(out, body);
    }
    Rest(out, lines, anchor->end);
    lines = std::move(out);
    return std::nullopt;
  }
  return Warning{std::string(kWarnValidationFailed), "Unknown description op «" + op.op + "»."};
}

template <class Json>
std::vector<DescriptionOp> ReadOps(const Json& value) {
  std::vector<DescriptionOp> ops;
  if (!value.is_array()) return ops;
  auto text = [](const Json& object, const char* name) -> std::string {
    auto it = object.find(name);
    if (it == object.end() || !it->is_string()) return {};
    return it->template get<std::string>();
  };
  for (const Json& element : value) {
    if (!element.is_object()) continue;
    DescriptionOp op;
    op.op = text(element, "op");
    op.heading = text(element, "heading");
    op.new_heading = text(element, "new_heading");
    op.body = text(element, "body");
    op.text = text(element, "text");
    auto checked = element.find("checked");
    // The type is tested before get<bool>, which throws on a non-boolean such as "yes".
    op.checked = checked != element.end() && checked->is_boolean() && checked->template get<bool>();
    ops.push_back(std::move(op));
  }
  return ops;
}

}  // namespace

std::vector<DescriptionOp> OpsFrom(const nlohmann::json& value) { return ReadOps(value); }

std::vector<DescriptionOp> OpsFrom(const nlohmann::ordered_json& value) { return ReadOps(value); }

// ordered_json keeps the order of insertion. Members left out read back through OpsFrom as the
// same empty or false values.
nlohmann::ordered_json ToJSON(const DescriptionOp& op) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["op"] = op.op;
  if (!op.heading.empty()) out["heading"] = op.heading;
  if (!op.new_heading.empty()) out["new_heading"] = op.new_heading;
  if (!op.body.empty()) out["body"] = op.body;
  if (!op.text.empty()) out["text"] = op.text;
  if (op.checked) out["checked"] = true;
  return out;
}

nlohmann::ordered_json ToJSON(const Warning& warning) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["code"] = warning.code;
  out["message"] = warning.message;
  return out;
}

EditResult ApplyDescriptionOps(std::string_view description,
                               const std::vector<DescriptionOp>& ops) {
  EditResult result;
  Lines lines = TextBlock(description);
  for (const DescriptionOp& op : ops) {
    if (auto warning = ApplyOp(lines, op)) result.warnings.push_back(std::move(*warning));
  }
  // Trimmed again because an operation can leave a blank end: appending an empty text to "x" gives
  // "x" and an empty line. With no lines left the result is empty, without a newline.
  for (const std::string& line : Block(lines)) {
    result.text += line;
    result.text += '\n';
  }
  return result;
}

}  // namespace kavro::tracker
