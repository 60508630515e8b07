// The issue text: an issue view rendered as a kavro-issue element, and the one-line forms of
// issue briefs.
#include <map>
#include <nlohmann/json.hpp>

#include "base/timefmt.h"
#include "startctx/startctx.h"
#include "tracktools/internal/read.h"

namespace kavro::tracktools {
namespace {

using startctx::Attr;
using startctx::Clean;
using startctx::Line;

// The views own no text, so the tables must be filled from string literals or other storage that
// lives as long as they do.
struct Words {
  std::map<std::string_view, std::string_view> heading;   // by section
  std::map<std::string_view, std::string_view> relation;  // by relation type
  std::string_view upload_failed;                         // before an upload's error
};

// Any language but exactly "en" gets the Russian words, an empty one included. The tables are
// built once and returned by reference. A section added to kTextSections needs a heading in both,
// because IssueText looks headings up with at(), which throws on a missing one.
const Words& WordsOf(std::string_view lang) {
  static const Words kEnglish = {{{"relations", "Relations"},
                                  {"children", "Sub-issues"},
                                  {"links", "Links"},
                                  {"attachments", "Attachments"},
                                  {"comments", "Comments"},
                                  {"mentioned_in", "Mentioned in"}},
                                 {{"blocks", "blocks"},
                                  {"blocked_by", "blocked by"},
                                  {"relates", "relates to"},
                                  {"duplicates", "duplicates"},
                                  {"duplicated_by", "duplicated by"}},
                                 "upload failed"};
  static const Words kRussian = {{{"relations", "Связи"},
                                  {"children", "Подзадачи"},
                                  {"links", "Ссылки"},
                                  {"attachments", "Вложения"},
                                  {"comments", "Комментарии"},
                                  {"mentioned_in", "Упомянута в"}},
                                 {{"blocks", "блокирует"},
                                  {"blocked_by", "заблокирована"},
                                  {"relates", "связана с"},
                                  {"duplicates", "дубль"},
                                  {"duplicated_by", "дубли"}},
                                 "загрузка не удалась"};
  return lang == "en" ? kEnglish : kRussian;
}

// The sections of the text, in the order they are written.
constexpr std::string_view kTextSections[] = {"relations",   "children", "links",
                                              "attachments", "comments", "mentioned_in"};

// The range is checked before indexing, so a priority outside 0 to 4, say 7 or -1, reads as
// "none".
std::string PriorityName(int64_t p) {
  static const char* kNames[] = {"none", "urgent", "high", "medium", "low"};
  return p >= 0 && p <= 4 ? kNames[p] : "none";
}

// An issue without a key still gets a visible mark in its line.
std::string KeyOrEllipsis(const base::json::Value& brief) {
  const std::string key = trackview::Str(brief, "key");
  return key.empty() ? "…" : Line(key);
}

// 2006-01-02 15:04 in UTC, or the text unchanged when it is no RFC 3339 time.
std::string CommentTime(const std::string& at) {
  base::Result<base::Time> t = base::ParseRFC3339(at);
  if (!t) return at;
  const std::string utc = base::FormatRFC3339(t->instant);  // 2006-01-02T15:04:05Z
  // Characters 0 to 9 are the date and 11 to 15 the hour and minute. For example
  // 2026-03-01T10:20:30+03:00 is first turned into 2026-03-01T07:20:30Z and then gives "2026-03-01
  // 07:20".
  return utc.substr(0, 10) + " " + utc.substr(11, 5);
}

// The author is null in the view when the row holds no person, and the head then shows "?". A
// person gives a head such as "### Ann (ann) · 2026-03-01 07:20".
std::string CommentHead(const base::json::Value& comment) {
  const base::json::Value* author = trackview::Field(comment, "author");
  const std::string who = author && author->is_object()
                              ? Line(trackview::Str(*author, "name")) + " (" +
                                    Line(trackview::Str(*author, "login")) + ")"
                              : "?";
  return "### " + who + " · " + CommentTime(trackview::Str(comment, "created_at"));
}

// The lines of one section of the view; a member that is absent or no list gives none.
std::vector<std::string> SectionLines(const base::json::Value& view, std::string_view section,
                                      const Words& words) {
  std::vector<std::string> lines;
  const base::json::Value& items = trackview::List(view, section);
  for (const base::json::Value& e : items) {
    if (!e.is_object()) continue;
    if (section == "relations") {
      // A relation type missing from the table is not dropped: its line is written without a word.
      auto word = words.relation.find(trackview::Str(e, "type"));
      const std::string w = word == words.relation.end() ? "" : std::string(word->second);
      // Relations in the view builder leaves the issue null when the other end is not in the
      // snapshot; the ellipsis keeps such a relation visible.
      const base::json::Value* other = trackview::Field(e, "issue");
      lines.push_back(other && other->is_object() ? "- " + w + " " + BriefLine(*other)
                                                  : "- " + w + " …");
    } else if (section == "children" || section == "mentioned_in") {
      lines.push_back("- " + BriefLine(e));
    } else if (section == "links") {
      std::string title = trackview::Str(e, "title");
      // The title may be null in the view, and the address then serves as the link text too.
      if (title.empty()) title = trackview::Str(e, "url");
      lines.push_back("- [" + Line(title) + "](" + Line(trackview::Str(e, "url")) + ") (" +
                      Line(trackview::Str(e, "kind")) + ")");
    } else if (section == "attachments") {
      std::string where = trackview::Str(e, "local_path");
      // A file on this machine is named by its path; otherwise the markdown reference tells where
      // it belongs.
      if (where.empty()) where = trackview::Str(e, "markdown");
      std::string line = "- " + Line(trackview::Str(e, "name")) + " — " + Line(where);
      // Refused for good: nothing more comes of it, and the reason goes beside it.
      if (const std::string why = trackview::Str(e, "upload_error"); !why.empty()) {
        line += " (" + std::string(words.upload_failed) + ": " + Line(why) + ")";
      }
      lines.push_back(std::move(line));
    } else if (section == "comments") {
      // A comment gives two entries, the head and the body. The body is pushed even when it is
      // blank, so a head is followed by an empty line then.
      lines.push_back(CommentHead(e));
      lines.push_back(Clean(base::TrimWhiteSpace(trackview::Str(e, "body"))));
    }
  }
  return lines;
}

// An empty value writes no attribute at all, so a reader of the element sees an absent assignee
// rather than assignee="".
void Attribute(std::string& out, std::string_view name, const std::string& value) {
  if (!value.empty()) out += " " + std::string(name) + "=\"" + Attr(value) + "\"";
}

}  // namespace

// Gives for example "ABC-1 Fix login (Doing)". It takes a brief, whose state is a plain name, not
// the state object of a full issue view.
std::string BriefLine(const base::json::Value& brief) {
  return KeyOrEllipsis(brief) + " " + Line(trackview::Str(brief, "title")) + " (" +
         Line(trackview::Str(brief, "state")) + ")";
}

// Gives for example "ABC-1 · Doing · high · bob · Fix login". The five places are always filled in
// the same order: a missing priority counts as 0 and reads "none", and a missing assignee becomes
// a dash.
std::string IssueLine(const base::json::Value& brief) {
  const std::string assignee = trackview::Str(brief, "assignee");
  const base::json::Value* priority = trackview::Field(brief, "priority");
  return KeyOrEllipsis(brief) + " · " + Line(trackview::Str(brief, "state")) + " · " +
         PriorityName(priority ? IntOf(*priority) : 0) + " · " +
         (assignee.empty() ? "—" : Line(assignee)) + " · " + Line(trackview::Str(brief, "title"));
}

// Expects a view made by IssueView, where project, state and assignee are objects or null.
// Activity is not among the written sections, so it does not appear in the text even when the view
// carries it.
std::string IssueText(const base::json::Value& view, std::string_view lang) {
  const Words& words = WordsOf(lang);
  const base::json::Value* project = trackview::Field(view, "project");
  const base::json::Value* state = trackview::Field(view, "state");
  const base::json::Value* assignee = trackview::Field(view, "assignee");
  const base::json::Value* priority = trackview::Field(view, "priority");
  const base::json::Value* version = trackview::Field(view, "version");

  std::string out = "<kavro-issue";
  Attribute(out, "key", trackview::Str(view, "key"));
  Attribute(out, "project", project ? trackview::Str(*project, "key") : "");
  Attribute(out, "state", state ? trackview::Str(*state, "name") : "");
  // The priority and the version are always written, as "none" and "0" when the view lacks them,
  // while the other attributes disappear when empty.
  Attribute(out, "priority", PriorityName(priority ? IntOf(*priority) : 0));
  Attribute(out, "assignee", assignee ? trackview::Str(*assignee, "login") : "");
  Attribute(out, "version", std::to_string(version ? IntOf(*version) : 0));
  out += ">\n# " + Line(trackview::Str(view, "title")) + "\n";
  // The description is trimmed before the test, so one made of spaces leaves no empty paragraph
  // behind.
  if (std::string d = Clean(base::TrimWhiteSpace(trackview::Str(view, "description")));
      !d.empty()) {
    out += "\n" + d + "\n";
  }
  for (std::string_view section : kTextSections) {
    const std::vector<std::string> lines = SectionLines(view, section, words);
    // A section that was not asked for and one that is empty look the same here: neither gets a
    // heading.
    if (lines.empty()) continue;
    out += "\n## " + std::string(words.heading.at(section)) + "\n";
    for (const std::string& line : lines) out += line + "\n";
  }
  out += "</kavro-issue>\n";
  return out;
}

}  // namespace kavro::tracktools
