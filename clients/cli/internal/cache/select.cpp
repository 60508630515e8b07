// The notes a session context shows, read one at a time in the order it shows them, so that a
// build reads what it renders and little more. Indexes of the late schema serve each order.
#include <algorithm>
#include <map>
#include <tuple>

#include "cache/cache.h"
#include "cache/internal.h"

namespace kavro::cache {

using base::Cancel;
using base::Fail;
using base::Result;
using base::Status;
using base::sqlite::Args;
using base::sqlite::Row;

namespace {

// Ends a streamed query early without an error.
inline constexpr base::Kind kStop{"stop reading"};

// A row callback can end its query only by returning a failure, so a stop travels as an error of
// kind kStop until Streamed turns it back into success.
Status StopReading() { return Fail(base::Error(kStop, "stop reading")); }

// The outcome of a streamed query: stopping early is no error.
Status Streamed(Status st) {
  // Only the error's kind is compared; a failure of any other kind goes on to the caller
  // unchanged.
  if (!st && base::Is(st.error(), kStop)) return {};
  return st;
}

// StreamRows runs a query and hands each row to `each` until it returns false.
Status StreamRows(const Cancel& c, base::sqlite::Querier& q, const std::string& sql,
                  const Args& args, const std::function<bool(const Row&)>& each) {
  // Success covers both a query read to its end and one that `each` cut short, so a caller that
  // must tell them apart has to record the answer of `each` itself, as IndexOrder does.
  return Streamed(q.Query(c, sql, args, [&](const Row& r) -> Status {
    if (each(r)) return {};
    return StopReading();
  }));
}

// The condition that keeps a note's type among `types`; none when types is empty.
std::string TypeCondition(const std::vector<std::string>& types, std::string_view column,
                          Args& args) {
  // Adds the types to args while it builds the text, so args must already hold a value for each
  // mark that comes earlier in the statement. With args {space} and types {"user", "feedback"},
  // the text gets two marks and args becomes space, user, feedback. An empty list means every
  // type, not none.
  if (types.empty()) return "";
  internal::AppendAll(args, types);
  return " AND " + std::string(column) + " IN (" + internal::Placeholders(types.size()) + ")";
}

// NoteOf reads these by number, 0 to 10, and Note numbers its own extra columns from 11. A column
// added, dropped or moved here must be changed in both.
constexpr std::string_view kNoteColumns =
    "n.space, n.slug, n.file_name, n.name, n.description, n.type, n.pinned, n.trust, "
    "n.author_type, n.updated, n.body";

}  // namespace

// Takes a row that starts with kNoteColumns in their order. The index fields, such as in_index and
// section_pos, are not set here; Note fills them in afterwards.
NoteRow internal::NoteOf(const Row& r) {
  NoteRow n;
  n.space = r.Text(0);
  n.slug = r.Text(1);
  n.file_name = r.Text(2);
  n.name = r.Text(3);
  n.description = r.Text(4);
  n.type = r.Text(5);
  n.pinned = r.Bool(6);
  n.trust = r.Text(7);
  n.author_type = r.Text(8);
  n.updated = r.Text(9);
  n.body = r.Text(10);
  return n;
}

Result<bool> DB::HasNotes(const Cancel& c, std::string_view space,
                          const std::vector<std::string>& types) const {
  Args args{space};
  // EXISTS gives one row, 0 or 1, whether or not a note matches, and ends at the first match
  // instead of counting them.
  const std::string sql = "SELECT EXISTS (SELECT 1 FROM notes n WHERE n.space = ?" +
                          TypeCondition(types, "n.type", args) + ")";
  bool any = false;
  auto found = q_->QueryRow(c, sql, args, [&](const Row& r) { any = r.Bool(0); });
  if (!found) return Fail(std::move(found.error()));
  return any;
}

Result<int64_t> DB::CountNotes(const Cancel& c, std::string_view space,
                               const std::vector<std::string>& types) const {
  Args args{space};
  // count(*) also gives one row when nothing matches, so a space with no such notes yields 0.
  // Pinned notes are counted too.
  const std::string sql =
      "SELECT count(*) FROM notes n WHERE n.space = ?" + TypeCondition(types, "n.type", args);
  int64_t n = 0;
  auto found = q_->QueryRow(c, sql, args, [&](const Row& r) { n = r.Int(0); });
  if (!found) return Fail(std::move(found.error()));
  return n;
}

// Fills only space, slug, type, updated and pinned; the body and the other texts are not read. The
// query has no ORDER BY, so a caller that needs an order must sort. A space named twice in the
// list still gives each of its notes once, as IN tests a row once.
Result<std::vector<NoteRow>> DB::PinnedNotes(const Cancel& c,
                                             const std::vector<std::string>& spaces) const {
  std::vector<NoteRow> out;
  if (spaces.empty()) return out;
  Args args;
  internal::AppendAll(args, spaces);
  Status st = q_->Query(c,
                        "SELECT space, slug, type, updated FROM notes\n"
                        "WHERE pinned != 0 AND space IN (" +
                            internal::Placeholders(spaces.size()) + ")",
                        args, [&](const Row& r) {
                          NoteRow n;
                          n.space = r.Text(0);
                          n.slug = r.Text(1);
                          n.type = r.Text(2);
                          n.updated = r.Text(3);
                          n.pinned = true;
                          out.push_back(std::move(n));
                        });
  if (!st) return Fail(std::move(st.error()));
  return out;
}

// The left joins keep a note that has no index entry: it comes back with in_index false, empty
// index texts, section_pos -1 and position 0. An entry whose section is not in sections also gets
// -1, so only in_index tells the two cases apart.
Result<std::optional<NoteRow>> DB::Note(const Cancel& c, std::string_view space,
                                        std::string_view slug) const {
  std::optional<NoteRow> out;
  auto found =
      q_->QueryRow(c,
                   "SELECT " + std::string(kNoteColumns) +
                       ",\n"
                       "i.position IS NOT NULL, coalesce(i.title, ''), coalesce(i.hook, ''), "
                       "coalesce(i.section, ''),\n"
                       "coalesce(s.position, -1), coalesce(i.position, 0)\n"
                       "FROM notes n\n"
                       "LEFT JOIN index_entries i ON i.space = n.space AND i.slug = n.slug\n"
                       "LEFT JOIN sections s ON s.space = i.space AND s.name = i.section\n"
                       "WHERE n.space = ? AND n.slug = ?",
                   {space, slug}, [&](const Row& r) {
                     NoteRow n = internal::NoteOf(r);
                     n.in_index = r.Bool(11);
                     n.index_title = r.Text(12);
                     n.index_hook = r.Text(13);
                     n.section = r.Text(14);
                     n.section_pos = r.Int(15);
                     n.position = r.Int(16);
                     out = std::move(n);
                   });
  if (!found) return Fail(std::move(found.error()));
  return out;
}

Status DB::NewestNotes(const Cancel& c, std::string_view space,
                       std::optional<std::string_view> type,
                       const std::function<bool(NoteRow&&)>& each,
                       const std::function<bool(std::string_view body)>& wanted) const {
  // The keys and bodies first; the rest of a row only for the notes handed over.
  std::string sql = "SELECT n.slug, n.body FROM notes n WHERE n.space = ?";
  Args args{space};
  if (type) {
    // Asking for one type leaves out pinned notes; without a type they are included.
    sql += " AND n.type = ? AND n.pinned = 0";
    args.emplace_back(*type);
    // Naming the condition of notes_profile lets the statement read those notes from it alone.
    if (*type == "user" || *type == "feedback") sql += " AND n.type IN ('user', 'feedback')";
  }
  // The slug settles ties between notes updated at the same time, which keeps the order fixed.
  sql += "\nORDER BY n.updated DESC, n.slug";
  const std::string row_sql =
      "SELECT " + std::string(kNoteColumns) + " FROM notes n WHERE n.space = ? AND n.slug = ?";
  // The key query and the row lookups both go through view, not this object's q_, so that a slug
  // and its full row are read through the same DB.
  return OneState(c, [&](const DB& view) {
    return Streamed(view.q_->Query(c, sql, args, [&](const Row& key) -> Status {
      // A refused body skips only this note and the stream goes on; an empty `wanted` accepts
      // every note.
      if (wanted && !wanted(key.TextView(1))) return {};
      // Stays true if the lookup hands over no row, so the stream then moves on to the next key.
      bool more = true;
      auto found = view.q_->QueryRow(c, row_sql, {space, key.TextView(0)},
                                     [&](const Row& r) { more = each(internal::NoteOf(r)); });
      if (!found) return Fail(std::move(found.error()));
      return more ? Status() : StopReading();
    }));
  });
}

// Hands over indexed notes first, by section position, then entry position, then slug, and after
// them the notes without an entry, newest first. Once `each` returns false it is not called again.
Status DB::IndexOrder(const Cancel& c, std::string_view space,
                      const std::vector<std::string>& types,
                      const std::function<bool(NoteRow&&)>& each) const {
  // The entries' section names, one lookup each, and the listed sections' positions.
  std::map<std::string, int64_t> listed;
  Status st = q_->Query(c, "SELECT name, position FROM sections WHERE space = ?", {space},
                        [&](const Row& r) { listed[r.Text(0)] = r.Int(1); });
  if (!st) return st;
  // Sections that share a position share one query, so their entries mix by entry position. With A
  // and B both at 0 and C not listed, the groups are -1: {C}, then 0: {A, B}; the map's order puts
  // unlisted sections first.
  std::map<int64_t, std::vector<std::string>> groups;  // section position to section names
  std::optional<std::string> name;
  // Each turn asks for the smallest section name above the last one. Entries in A, A and B take
  // three lookups: A, B, then NULL, which min gives when no row is left and which ends the loop.
  for (;;) {
    std::optional<std::string> next;
    auto found = q_->QueryRow(
        c,
        name ? "SELECT min(section) FROM index_entries WHERE space = ? AND section > ?"
             : "SELECT min(section) FROM index_entries WHERE space = ?",
        name ? Args{space, *name} : Args{space}, [&](const Row& r) { next = r.OptText(0); });
    if (!found) return Fail(std::move(found.error()));
    if (!next) break;
    const auto it = listed.find(*next);
    groups[it == listed.end() ? -1 : it->second].push_back(*next);
    name = std::move(next);
  }

  // Kept outside the queries because StreamRows reports an early stop as success.
  bool more = true;
  const auto pass = [&](NoteRow&& n) {
    more = each(std::move(n));
    return more;
  };
  for (const auto& [position, names] : groups) {
    Args args{space};
    // The names must be added before TypeCondition adds the types, since their marks come first in
    // the statement.
    internal::AppendAll(args, names);
    const std::string sql =
        "SELECT n.slug, n.file_name, n.name, n.description, n.type, n.updated,\n"
        "i.title, i.hook, i.section, i.position\n"
        "FROM index_entries i JOIN notes n ON n.space = i.space AND n.slug = i.slug\n"
        "WHERE i.space = ? AND i.section IN (" +
        internal::Placeholders(names.size()) + ")" + TypeCondition(types, "n.type", args) +
        "\nORDER BY i.position, i.slug";
    st = StreamRows(c, *q_, sql, args, [&, section_pos = position](const Row& r) {
      NoteRow n;
      n.space = std::string(space);
      n.slug = r.Text(0);
      n.file_name = r.Text(1);
      n.name = r.Text(2);
      n.description = r.Text(3);
      n.type = r.Text(4);
      n.updated = r.Text(5);
      n.in_index = true;
      n.index_title = r.Text(6);
      n.index_hook = r.Text(7);
      n.section = r.Text(8);
      n.section_pos = section_pos;
      n.position = r.Int(9);
      return pass(std::move(n));
    });
    // Without the test of `more`, a stop in one group would be followed by the next group's notes.
    if (!st || !more) return st;
  }

  Args args{space};
  const std::string sql =
      "SELECT n.slug, n.file_name, n.name, n.description, n.type, n.updated FROM notes n\n"
      "WHERE n.space = ?" +
      TypeCondition(types, "n.type", args) +
      "\nAND NOT EXISTS (SELECT 1 FROM index_entries i WHERE i.space = n.space AND i.slug = n.slug)"
      "\nORDER BY n.updated DESC, n.slug";
  // These notes keep the default index fields of NoteRow; as in the groups above, body, trust,
  // pinned and author_type are not read.
  return StreamRows(c, *q_, sql, args, [&](const Row& r) {
    NoteRow n;
    n.space = std::string(space);
    n.slug = r.Text(0);
    n.file_name = r.Text(1);
    n.name = r.Text(2);
    n.description = r.Text(3);
    n.type = r.Text(4);
    n.updated = r.Text(5);
    return pass(std::move(n));
  });
}

}  // namespace kavro::cache
