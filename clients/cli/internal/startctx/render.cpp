/*
 * Turns a resolution, notes and index lines into the pieces of text that make up the context. The
 * header and each note are rendered on their own. The index takes two steps: IndexLines sorts the
 * notes and has LineOf format them, then LayoutIndex fits the finished lines into a budget. The
 * methods are const and share only the language, the budget and the organisation map, so they can
 * be called in any order.
 */
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "cache/cache.h"
#include "gitinfo/gitinfo.h"
#include "i18n/i18n.h"
#include "startctx/internal.h"
#include "startctx/startctx.h"

namespace kavro::startctx {
namespace {

constexpr std::string_view kIndexClose = "</kavro-memory-index>\n";
constexpr int64_t kTitleMax = 80;
constexpr int64_t kHookMax = 110;

// Orders one space's notes for its index: placed entries by section, then position; the others
// newest first, then by slug.
bool IndexBefore(const cache::NoteRow* a, const cache::NoteRow* b) {
  if (a->in_index != b->in_index) return a->in_index;
  if (a->in_index) {
    if (a->section_pos != b->section_pos) return a->section_pos < b->section_pos;
    return a->position < b->position;
  }
  // The times are compared as text, so newest first relies on all of them having one format that
  // sorts by date.
  if (a->updated != b->updated) return a->updated > b->updated;
  return a->slug < b->slug;
}

const std::string& FirstNonEmpty(const std::string& a, const std::string& b, const std::string& c) {
  if (!a.empty()) return a;
  if (!b.empty()) return b;
  return c;
}

}  // namespace

std::string ClipText(std::string_view text, int64_t max) {
  if (static_cast<int64_t>(base::UTF16Length(text)) <= max) return std::string(text);
  int64_t used = 0;
  size_t end = 0;
  for (size_t i = 0; i < text.size();) {
    const base::Rune r = base::DecodeRune(text, i);
    used += r.cp > 0xFFFF ? 2 : 1;
    // One unit is held back for the ellipsis. With "a😀😀" and max 4 the limit is 3: "a" makes 1,
    // the first emoji 3, the second would make 5, so the result is "a😀…".
    if (used > max - 1) break;
    i += r.size;
    // The end moves only past whole characters, so the cut never splits a UTF-8 sequence.
    end = i;
  }
  std::string out(text.substr(0, end));
  while (!out.empty() && out.back() == ' ') out.pop_back();
  out += "…";
  return out;
}

std::string Renderer::Header(const Request& req, const Resolution& res,
                             bool has_write_notes) const {
  std::vector<std::string> lines{i18n::T(lang, "ctx.header")};
  if (res.reason == kReasonEnv || res.reason == kReasonConfig) {
    lines.push_back(i18n::T(lang, "ctx.space", Line(res.write), Line(res.detail)));
  } else if (res.reason == kReasonRemote) {
    lines.push_back(i18n::T(lang, "ctx.space", Line(res.write), "git remote " + Line(res.detail)));
  } else if (res.reason == kReasonFolder) {
    // The detail of a folder binding is not printed; a translated phrase stands in its place.
    lines.push_back(i18n::T(lang, "ctx.space", Line(res.write), i18n::T(lang, "ctx.space.folder")));
  } else if (res.reason == kReasonAmbiguous) {
    lines.push_back(
        i18n::T(lang, "ctx.space.ambiguous", Line(base::JoinStrings(res.candidates, ", "))));
  } else {
    lines.push_back(i18n::T(lang, "ctx.space.unbound"));
  }
  // A single read space gets no line of its own.
  if (res.read.size() >= 2) {
    lines.push_back(i18n::T(lang, "ctx.read", Line(base::JoinStrings(res.read, ", "))));
  }
  if (!req.branch.empty()) {
    if (const std::string key = gitinfo::TaskKey(req.branch); !key.empty()) {
      lines.push_back(i18n::T(lang, "ctx.branch.task", Line(req.branch), key));
    } else {
      lines.push_back(i18n::T(lang, "ctx.branch", Line(req.branch)));
    }
  }
  // An ambiguous resolution writes to the personal space only as a fallback, so nothing is said
  // about that space being empty.
  if (!has_write_notes && res.reason != kReasonAmbiguous) {
    lines.push_back(i18n::T(lang, "ctx.space.empty", Line(res.write)));
  }
  return base::JoinStrings(lines, "\n") + "\n";
}

std::string Renderer::Qualify(std::string_view space) const {
  const auto it = orgs.find(std::string(space));
  // A key that already has a slash is left alone, so no key gets two organisations.
  if (it == orgs.end() || it->second.empty() || space.find('/') != std::string_view::npos) {
    return std::string(space);
  }
  return it->second + "/" + std::string(space);
}

std::string Renderer::Note(const cache::NoteRow& row, std::string_view reason) const {
  NoteView view;
  view.space = Qualify(row.space);
  view.slug = row.slug;
  view.type = row.type;
  view.trust = row.trust;
  view.author_type = row.author_type;
  // The first ten characters are the date of an ISO timestamp; a shorter value leaves the field
  // empty.
  if (row.updated.size() >= 10) view.updated = row.updated.substr(0, 10);
  view.reason = std::string(reason);
  view.name = row.name;
  view.description = row.description;
  view.body = row.body;
  return RenderNote(view);
}

std::vector<IndexLine> Renderer::IndexLines(const Resolution& res,
                                            const std::vector<cache::NoteRow>& notes) const {
  // The keys and pointers refer into notes, which must stay unchanged while the map is in use.
  std::map<std::string_view, std::vector<const cache::NoteRow*>> by_space;
  for (const cache::NoteRow& n : notes) by_space[n.space].push_back(&n);

  std::vector<IndexLine> lines;
  // Walking the read list sets the order of the spaces and drops notes of spaces that are not
  // read.
  for (const std::string& space : res.read) {
    const auto it = by_space.find(space);
    if (it == by_space.end()) continue;
    std::vector<const cache::NoteRow*> list = it->second;
    const bool has_sections = std::any_of(
        list.begin(), list.end(), [](const cache::NoteRow* n) { return !n->section.empty(); });
    // Placed entries with equal section and position compare as equal; the stable sort keeps them
    // in input order.
    std::stable_sort(list.begin(), list.end(), IndexBefore);
    for (const cache::NoteRow* n : list) lines.push_back(LineOf(*n, has_sections));
  }
  return lines;
}

IndexLine Renderer::LineOf(const cache::NoteRow& n, bool has_sections) const {
  const std::string title = ClipText(Line(FirstNonEmpty(n.index_title, n.name, n.slug)), kTitleMax);
  std::string text = "- [" + title + "](" + Attr(n.file_name) + ")";
  // A placed note with an empty hook gets none; its description is not used instead.
  const std::string hook = ClipText(Line(n.in_index ? n.index_hook : n.description), kHookMax);
  if (!hook.empty()) text += " — " + hook;
  std::string section = n.section;
  if (!n.in_index && has_sections) section = i18n::T(lang, "ctx.index.other");
  return IndexLine{n.space, std::move(section), std::move(text)};
}

std::string Renderer::IndexOpen(std::string_view space) const {
  return "<kavro-memory-index space=\"" + Attr(Qualify(space)) + "\">\n";
}

IndexLayout Renderer::LayoutIndex(const std::vector<IndexLine>& lines, int64_t max) const {
  return LayoutIndex(lines, lines.size(), max);
}

IndexLayout Renderer::LayoutIndex(const std::vector<IndexLine>& lines, size_t total,
                                  int64_t max) const {
  if (lines.empty() || max <= 0) return {};
  const auto more = [this](size_t left) {
    return i18n::T(lang, "ctx.index.more", static_cast<int64_t>(left)) + "\n" +
           std::string(kIndexClose);
  };

  std::string text;
  int64_t cost = 0;
  size_t written = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const IndexLine& line = lines[i];
    const IndexLine* prev = i == 0 ? nullptr : &lines[i - 1];
    std::string chunk;
    if (prev == nullptr || line.space != prev->space) {
      if (prev != nullptr) chunk += kIndexClose;
      chunk += IndexOpen(line.space);
    }
    if (!line.section.empty() &&
        (prev == nullptr || line.section != prev->section || line.space != prev->space)) {
      chunk += "## " + Line(line.section) + "\n";
    }
    chunk += line.text;
    chunk += '\n';
    // Counted against total, not against the lines given: with total 10, the second line leaves 8.
    const size_t after = total - i - 1;
    const std::string tail = after > 0 ? more(after) : std::string(kIndexClose);
    const int64_t chunk_cost = budget.Cost(chunk);
    // The tail is tested with every line but not added to the cost, because the next line brings
    // its own. Wherever the loop stops, the text so far was already checked together with the
    // ending it needs.
    if (cost + chunk_cost + budget.Cost(tail) > max) break;
    text += chunk;
    cost += chunk_cost;
    written = i + 1;
  }

  // The plain close is right only when all of total was written; if just the given lines ran out,
  // the hint below counts the rest.
  if (written == total) return {static_cast<int64_t>(written), text + std::string(kIndexClose)};
  if (written > 0) return {static_cast<int64_t>(written), text + more(total - written)};
  // When not even the first line fits, the hint alone is tried, inside the first space's block; if
  // that is too long as well, the index is left out.
  std::string hint = IndexOpen(lines.front().space) + more(total);
  if (budget.Cost(hint) <= max) return {0, std::move(hint)};
  return {};
}

}  // namespace kavro::startctx
