// memory_index: the generated index of one memory space, in pages.
#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "cache/cache.h"
#include "memtools/internal/tools.h"
#include "replica/store.h"

namespace kavro::memtools {
namespace {

// The defaults stand for absent arguments: an empty space selects the session's space, an empty
// cursor starts at 0, and a limit of 0 becomes 200.
struct IndexArgs {
  std::string space;
  std::string section;
  std::string cursor;
  int64_t limit = 0;
  std::string context_id;
};

// The offset a cursor names: a decimal integer with an optional sign, not negative.
std::optional<int64_t> CursorOffset(std::string_view cursor) {
  if (cursor.empty()) return 0;
  // std::from_chars accepts a minus sign but not a plus, so "+10" must lose its sign to read as
  // 10.
  if (cursor.front() == '+') cursor.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(cursor.data(), cursor.data() + cursor.size(), n);
  // The whole text must be consumed: "1.5" stops at the point, " 1" fails at the space, and a
  // number too large for 64 bits sets ec.
  if (ec != std::errc() || end != cursor.data() + cursor.size() || n < 0) return std::nullopt;
  return n;
}

// The positions of the space's notes in its generated index, by slug; none when unreadable.
std::map<std::string, int64_t> IndexPositions(const base::Cancel& c, const Env& env,
                                              const std::string& key) {
  // The query's status is discarded, so a failure costs only the order: slugs without a position
  // count as 0 in IndexEntries and keep the order of the notes query.
  std::map<std::string, int64_t> positions;
  (void)env.store->cache().SQL()->Query(
      c, "SELECT slug, position FROM index_entries WHERE space = ?", {key},
      [&](const base::sqlite::Row& row) { positions[row.Text(0)] = row.Int(1); });
  return positions;
}

// The text member of the note's index placement, else the fallback.
std::string IndexText(const base::json::Value& index, std::string_view name,
                      const std::string& fallback) {
  const std::string v = GetText(index, name);
  return v.empty() ? fallback : v;
}

// The page as a kavro-memory-index element.
std::string IndexText(const replica::Space& space, const base::json::Value& entries,
                      int64_t remaining) {
  std::string out = "<kavro-memory-index space=\"" + startctx::Attr(space.qualified) + "\">\n";
  // Holds the last heading written, so a run of entries from one section gets one heading. An
  // entry without a section neither writes a heading nor resets this.
  std::string heading;
  // The entries must hold every member read here, because operator[] on a const JSON object cannot
  // add a missing key; IndexEntries writes them all, with null for no section.
  for (const base::json::Value& e : entries) {
    const std::string section = Str(e["section"]);
    if (!section.empty() && section != heading) {
      out += "## " + startctx::Line(section) + "\n";
      heading = section;
    }
    out += "- [" + startctx::Line(Str(e["title"])) + "](" + startctx::Attr(Str(e["slug"]) + ".md") +
           ")";
    if (std::string hook = startctx::Line(Str(e["hook"])); !hook.empty()) out += " — " + hook;
    out += "\n";
  }
  if (remaining > 0) out += base::Sprintf("… %d more", remaining) + "\n";
  return out + "</kavro-memory-index>";
}

}  // namespace

base::Result<std::vector<base::json::Value>> IndexEntries(const base::Cancel& c, const Env& env,
                                                          const replica::SpaceIndex& index,
                                                          const replica::Space& space,
                                                          std::string_view section) {
  // MemoryIndex cuts its pages from this one list, so its total counts the notes loaded here,
  // after the section filter, and not archived ones.
  replica::NoteQuery q{.space_id = space.row.id, .status = "active", .limit = 500};
  base::Result<replica::NotePage> page = env.store->Notes(c, q, index);
  if (!page) return base::Fail(page.error());
  const std::map<std::string, int64_t> positions = IndexPositions(c, env, space.key);
  // Pointers are sorted instead of the summaries; they point into page, which must stay alive and
  // unchanged until the entries are built.
  std::vector<const replica::NoteSummary*> notes;
  for (const replica::NoteSummary& n : page->notes) notes.push_back(&n);
  const auto position = [&](const replica::NoteSummary* n) {
    auto it = positions.find(n->slug);
    // A note missing from the generated index gets 0 and so comes before notes with positive
    // positions.
    return it == positions.end() ? 0 : it->second;
  };
  // Every call sorts afresh, so ties must keep the query's order, or an offset could mean another
  // note on the next page.
  std::stable_sort(notes.begin(), notes.end(),
                   [&](const auto* a, const auto* b) { return position(a) < position(b); });
  std::vector<base::json::Value> entries;
  for (const replica::NoteSummary* n : notes) {
    const std::string note_section = GetText(n->index, "section");
    if (!section.empty() && note_section != section) continue;
    // An empty title or hook falls back to the note's name or description, and no section is
    // written as null, not as an empty text.
    entries.push_back(
        {{"slug", n->slug},
         {"title", IndexText(n->index, "title", n->name)},
         {"hook", IndexText(n->index, "hook", n->description)},
         {"section", note_section.empty() ? base::json::Value() : base::json::Value(note_section)},
         {"type", n->type},
         {"trust", n->trust},
         {"pinned", n->pinned}});
  }
  return entries;
}

base::Result<std::vector<std::string>> SectionsOf(const base::Cancel& c, const Env& env,
                                                  const replica::Space& space) {
  std::vector<std::string> names;
  // This counts as success, so the answer shows an empty list, while a failed query makes
  // MemoryIndex show null.
  if (space.key.empty()) return names;
  base::Status st = env.store->cache().SQL()->Query(
      c, "SELECT name FROM sections WHERE space = ? ORDER BY position", {space.key},
      [&](const base::sqlite::Row& row) { names.push_back(row.Text(0)); });
  if (!st) return base::Fail(st.error());
  return names;
}

ToolResult MemoryIndex(const base::Cancel& c, const Env& env, std::string_view raw) {
  IndexArgs args;
  if (auto p = Decode(raw, {{"space", &args.space},
                            {"section", &args.section},
                            {"cursor", &args.cursor},
                            {"limit", &args.limit},
                            {"context_id", &args.context_id}})) {
    return ErrorResult(*p);
  }
  if (auto p = NeedScope(c, env, {"memory:read"})) return ErrorResult(*p);
  base::Result<replica::SpaceIndex> index = SpaceIndexOf(c, env);
  if (!index) return Internal(index.error());

  std::optional<replica::Space> space;
  if (!args.space.empty()) {
    OrProblem<replica::Space> named = ResolveSelector(*index, args.space);
    if (!named) return ErrorResult(named.error());
    space = std::move(*named);
  } else {
    // A context_id is consulted only when no space is named. The session's notices are dropped
    // here, and an undecided write space leads to the personal space.
    space = ResolveSession(c, env, *index, args.context_id).session.write;
    if (!space) {
      if (const replica::Space* personal = index->ByKey(startctx::kPersonal)) space = *personal;
    }
    if (!space) {
      return ErrorResult(MakeProblem("Space not found", 404, "space_not_found",
                                     "Pass `space`; call memory_spaces to see them."));
    }
  }
  // A limit outside 1 to 500 is replaced, not clamped: 501 gives 200, not 500.
  const int64_t limit = args.limit >= 1 && args.limit <= 500 ? args.limit : 200;
  // Checked after the space is resolved, so a call with both a bad space and a bad cursor reports
  // the space.
  const std::optional<int64_t> offset = CursorOffset(args.cursor);
  if (!offset) {
    return ErrorResult(
        MakeProblem("Invalid cursor", 400, "invalid_cursor", "Start again without `cursor`."));
  }
  base::Result<std::vector<base::json::Value>> entries =
      IndexEntries(c, env, *index, *space, args.section);
  if (!entries) return Internal(entries.error());

  const int64_t total = static_cast<int64_t>(entries->size());
  // Comparing first keeps a huge offset from overflowing the sum. With 450 entries, offset 440 and
  // limit 7 end at 447; offset 900 ends at 450 and the loop below takes nothing.
  const int64_t end = *offset >= total ? total : std::min(*offset + limit, total);
  base::json::Value page = base::json::Value::array();
  for (int64_t i = *offset; i < end; ++i) page.push_back(std::move((*entries)[i]));
  // The next cursor is simply the offset after this page, such as "447", and null once the last
  // entry has been given.
  base::json::Value next = end < total ? base::json::Value(std::to_string(end)) : nullptr;
  // These are the sections of the whole space, whatever section or page was asked for.
  base::Result<std::vector<std::string>> sections = SectionsOf(c, env, *space);

  // Must run before page is moved into the answer below. The count covers entries after this page,
  // not those skipped before it.
  const std::string text = IndexText(*space, page, end < total ? total - end : 0);
  ToolResult r =
      JSONResult({{"space", SpaceRef(*space)},
                  {"sections", sections ? base::json::Value(*sections) : base::json::Value()},
                  {"entries", std::move(page)},
                  {"total", total},
                  {"next_cursor", std::move(next)}});
  r.text = text;
  return r;
}

}  // namespace kavro::memtools
