/*
 * Reads the local copy and shapes it into views: rows with their local state, spaces, pages of
 * notes and the links of a note. Row lookups go through ReadRows, which parses each stored object
 * and then runs a second query for the queue entries not yet finished. Spaces collects rows,
 * organisations, keys and access levels in one transaction, and a SpaceIndex is built from the
 * result. Notes needs such an index from its caller, to name the spaces of the notes and to match
 * search hits to them. The functions near the middle turn the views into JSON and sort workflow
 * states.
 */
#include "replica/views.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <set>

#include "base/strings.h"
#include "base/unicode.h"
#include "cache/cache.h"
#include "replica/internal/core.h"
#include "replica/internal/meta.h"
#include "replica/internal/rowjson.h"
#include "replica/internal/schema.h"
#include "replica/store.h"

namespace kavro::replica {
namespace {

using base::json::Value;
using base::sqlite::Row;
using internal::MemberText;

// The rows that show: those of a move-in under way stay unseen until it ends.
const std::string kSQLRows =
    "SELECT org_id, model, id, grp, eff, state FROM rows WHERE model = ? AND eff IS NOT NULL AND " +
    std::string(internal::kSQLShown);

// The unfinished queue entries of rows given as [organisation, id] pairs, each pair sought in the
// queue's index on its target.
constexpr std::string_view kSQLUnfinished = R"sql(
SELECT q.org_id, q.id, q.cmid FROM json_each(?) AS k
JOIN queue AS q ON q.org_id = k.value ->> 0 AND q.model = ? AND q.id = k.value ->> 1
WHERE q.state IN ('pending', 'sending', 'applied', 'stuck')
ORDER BY q.seq)sql";

// Every row of a model that exists locally and shows with its unfinished queue entries, each row's
// in queue order (a row without any once, with a null entry).
const std::string kSQLLocals = R"sql(
SELECT r.org_id, r.id, r.state, q.cmid FROM rows AS r
LEFT JOIN queue AS q ON q.org_id = r.org_id AND q.model = r.model AND q.id = r.id
  AND q.state IN ('pending', 'sending', 'applied', 'stuck')
WHERE r.model = ? AND r.eff IS NOT NULL AND )sql" +
                               std::string(internal::kSQLShown) + " ORDER BY q.seq";

// A space without active notes gives no line here, so its note_count keeps the default it was made
// with.
const std::string kSQLActiveNotes = R"sql(
SELECT space_id, count(*) FROM rows
WHERE model = 'memory_note' AND eff IS NOT NULL AND status = 'active' AND )sql" +
                                    std::string(internal::kSQLShown) + " GROUP BY space_id";

constexpr int kDefaultNoteLimit = 100;
constexpr int kMaxNoteLimit = 500;

// Completes a local side whose state column and unfinished entries were read.
void Settle(Local& local) {
  // An empty state column means that the row matches the server.
  if (local.state.empty()) local.state = "synced";
  // Either sign is enough: a row whose state says synced is still pending while the queue holds an
  // entry for it. The entries must therefore be complete before this runs.
  local.pending = local.state != "synced" || !local.mutations.empty();
}

// Fills the local state of rows of one model from their unfinished queue entries.
base::Status FillLocal(const base::Cancel& c, base::sqlite::Querier& q, std::string_view model,
                       std::vector<RowView>& rows, const std::vector<std::string>& states) {
  // rows and states run in parallel, states[i] belonging to rows[i]. Without rows there is nothing
  // to ask the queue.
  if (rows.empty()) return {};
  // All keys travel as one JSON text in a single parameter, such as [["o1","i1"],["o1","i2"]], so
  // the statement stays the same for any number of rows.
  Value keys = Value::array();
  for (const RowView& r : rows) keys.push_back(Value::array({r.org_id, r.id}));
  auto wanted = base::json::Marshal(keys);
  if (!wanted) return base::Fail(std::move(wanted.error()));
  std::map<std::pair<std::string, std::string>, std::vector<std::string>> entries;
  // The query sorts by seq, so appending keeps the entries of each row in queue order.
  auto st = q.Query(c, kSQLUnfinished, {*wanted, model}, [&](const Row& row) {
    entries[{row.Text(0), row.Text(1)}].push_back(row.Text(2));
  });
  if (!st) return st;
  for (size_t i = 0; i < rows.size(); ++i) {
    Local& local = rows[i].local;
    local.state = states[i];
    if (auto it = entries.find({rows[i].org_id, rows[i].id}); it != entries.end()) {
      local.mutations = it->second;
    }
    Settle(local);
  }
  return {};
}

// The rows of a model that exist locally and match `filter` (empty: all), in the database's order
// or the order `tail` (an ORDER BY and LIMIT clause) gives, with their local state.
base::Result<std::vector<RowView>> ReadRows(const base::Cancel& c, base::sqlite::Querier& q,
                                            std::string_view model, std::string_view filter,
                                            const base::sqlite::Args& args,
                                            std::string_view tail = {}) {
  // filter and tail become part of the statement's text, so values belong in args, behind
  // placeholders.
  std::string sql(kSQLRows);
  // In parentheses, so that a condition with OR never reaches rows of other models.
  if (!filter.empty()) sql += " AND (" + std::string(filter) + ")";
  if (!tail.empty()) sql += " " + std::string(tail);
  // The order follows the placeholders: the model is the first one in kSQLRows, then come those of
  // the filter and last those of the tail, such as LIMIT and OFFSET.
  base::sqlite::Args all{model};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<RowView> rows;
  std::vector<std::string> states;
  auto st = q.Query(c, sql, all, [&](const Row& row) -> base::Status {
    RowView v{row.Text(0), row.Text(1), row.Text(2), row.Text(3), Value(), {}};
    auto eff = base::json::Parse(row.TextView(4));
    // One row that does not hold an object fails the whole read. The error names its model and id,
    // so the row can be found.
    if (!eff || !eff->is_object()) {
      base::Error cause = eff ? base::Error("not a JSON object") : std::move(eff.error());
      return base::Fail(base::Wrap("decode row " + v.model + " " + v.id, std::move(cause)));
    }
    v.row = std::move(*eff);
    rows.push_back(std::move(v));
    // Pushed together with the row, which keeps the two lists in step for FillLocal.
    states.push_back(row.Text(5));
    return {};
  });
  if (!st) return base::Fail(std::move(st.error()));
  // Runs once the rows are all read, since the queue is asked for them in one go.
  if (auto filled = FillLocal(c, q, model, rows, states); !filled) {
    return base::Fail(std::move(filled.error()));
  }
  return rows;
}

// The local side of every row of a model that exists locally, their objects left unread.
base::Result<Locals> ReadLocals(const base::Cancel& c, base::sqlite::Querier& q,
                                std::string_view model) {
  Locals out;
  auto st = q.Query(c, kSQLLocals, {model}, [&](const Row& row) {
    // A row with three entries comes three times. Each time the same Local is found by
    // organisation and id, its state is set to the same value and one more entry is added.
    Local& local = out[{row.Text(0), row.Text(1)}];
    local.state = row.Text(2);
    if (!row.IsNull(3)) local.mutations.push_back(row.Text(3));
  });
  if (!st) {
    return base::Fail(base::Wrap("read the local side of the " + std::string(model) + " rows",
                                 std::move(st.error())));
  }
  // Done after the loop over the rows, because pending depends on the full list of entries.
  for (auto& [key, local] : out) Settle(local);
  return out;
}

// Passes an error on, turns an empty result into "not found", and of several rows takes the first
// in the order they were read.
base::Result<RowView> FirstRow(base::Result<std::vector<RowView>> rows) {
  if (!rows) return base::Fail(std::move(rows.error()));
  if (rows->empty()) return base::Fail(ErrNotFound());
  return std::move(rows->front());
}

// Every space with its organisation, key, access level and, when asked, note count, read in one
// snapshot.
base::Result<std::vector<Space>> ReadSpaces(const base::Cancel& c, base::sqlite::Querier& q,
                                            const std::vector<std::string>& principals,
                                            NoteCounts want_counts) {
  auto rows = ReadRows(c, q, "memory_space", "", {});
  if (!rows) return base::Fail(std::move(rows.error()));
  // Read through the same querier as the rows, so inside the transaction of Store::Spaces all
  // parts belong together.
  auto orgs = internal::ReadOrgs(c, q);
  if (!orgs) return base::Fail(std::move(orgs.error()));
  std::map<std::string, std::string> keys;
  auto st = q.Query(c, "SELECT space_id, key FROM space_keys", {},
                    [&](const Row& row) { keys[row.Text(0)] = row.Text(1); });
  if (!st) return base::Fail(std::move(st.error()));
  std::map<std::string, std::map<std::string, std::string>> access;  // space, participant
  // A missing level is read as an empty text, so the participant still counts as having an entry
  // for the space.
  st = q.Query(c, "SELECT principal, space_id, coalesce(access, '') FROM space_access", {},
               [&](const Row& row) { access[row.Text(1)][row.Text(0)] = row.Text(2); });
  if (!st) return base::Fail(std::move(st.error()));
  // Stays empty unless counts were asked for, which spares the count over the notes.
  std::map<std::string, int64_t> counts;
  if (want_counts == NoteCounts::kCount) {
    st = q.Query(c, kSQLActiveNotes, {}, [&](const Row& row) { counts[row.Text(0)] = row.Int(1); });
    if (!st) return base::Fail(std::move(st.error()));
  }

  std::vector<Space> spaces;
  for (RowView& row : *rows) {
    Space s;
    auto org =
        std::find_if(orgs->begin(), orgs->end(), [&](const Org& o) { return o.id == row.org_id; });
    // A space whose organisation is not known still shows: an Org is made from its id and the
    // first eight characters of it, or the whole id if shorter. This reads row.org_id, so it must
    // come before the row is moved away below.
    s.org = org != orgs->end() ? *org : Org{row.org_id, row.org_id.substr(0, 8), row.org_id};
    s.row = std::move(row);
    // Slug reads the row held by the space, so the row has to be moved in first.
    s.qualified = s.org.slug + "/" + s.Slug();
    if (auto k = keys.find(s.row.id); k != keys.end()) s.key = k->second;
    if (auto n = counts.find(s.row.id); n != counts.end()) s.note_count = n->second;
    if (auto a = access.find(s.row.id); a != access.end()) {
      // The order of principals is their precedence: the first with an entry decides, even if its
      // level is empty. With {"agent", "human"} and an entry only for "human", the level of
      // "human" is used.
      for (const std::string& who : principals) {
        if (auto level = a->second.find(who); level != a->second.end()) {
          s.access = level->second;
          break;
        }
      }
    }
    spaces.push_back(std::move(s));
  }
  std::stable_sort(spaces.begin(), spaces.end(), [](const Space& a, const Space& b) {
    // Spaces with the key "personal" come first, the others by qualified name. SpaceIndex keeps
    // this order, and its first match wins.
    const bool pa = a.key == "personal", pb = b.key == "personal";
    if (pa != pb) return pa;
    return a.qualified < b.qualified;
  });
  return spaces;
}

// A cursor is a decimal offset; anything else, a negative number included, is the start.
int64_t Offset(std::string_view cursor) {
  // "12" gives 12. "12x" stops before the end, "" and "x" are no number, "-3" is negative and a
  // number too large for 64 bits is out of range, so all of these give 0.
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(cursor.data(), cursor.data() + cursor.size(), n);
  if (ec != std::errc() || ptr != cursor.data() + cursor.size() || n < 0) return 0;
  return n;
}

// Falls back to the bare id, so a note is still listed when the caller's index lacks its space.
std::string QualifiedOf(const SpaceIndex& index, const std::string& space_id) {
  const Space* s = index.ByID(space_id);
  return s ? s->qualified : space_id;
}

// Every run of white space made one space.
std::string OneLine(std::string_view text) {
  // The space goes before each word but the first, so "a \n b" becomes "a b" with nothing left at
  // either end.
  std::string out;
  for (std::string_view word : base::FieldsFunc(text, base::IsWhiteSpace)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// The summary of a search hit: its note, found by the space's key and the slug, when of the wanted
// type; nothing for a hit whose space or note is not found or cannot be read.
std::optional<NoteSummary> SearchHit(const base::Cancel& c, base::sqlite::Querier& q,
                                     const cache::Hit& hit, std::string_view type,
                                     const SpaceIndex& index) {
  // The search knows spaces by key and the rows know them by id; the index translates between the
  // two.
  const Space* space = index.ByKey(hit.space);
  if (!space) return std::nullopt;
  // Compares the slug exactly, unlike NoteBySlug, which ignores case.
  auto note = FirstRow(
      ReadRows(c, q, "memory_note", "space_id = ? AND slug = ?", {space->row.id, hit.slug}));
  if (!note) return std::nullopt;
  // Checked here because the search is given only the text, the keys and a number of hits, not the
  // type.
  if (!type.empty() && MemberText(note->row, "type") != type) return std::nullopt;
  NoteSummary s = Summary(*note, space->qualified);
  s.snippet = OneLine(hit.snippet);
  return s;
}

// The rank is the position in the list. An unknown or empty category gets 0 and so sorts together
// with "triage".
int CategoryRank(std::string_view category) {
  static constexpr std::string_view kOrder[] = {"triage",  "backlog",   "unstarted",
                                                "started", "completed", "canceled"};
  for (int i = 0; i < 6; ++i) {
    if (kOrder[i] == category) return i;
  }
  return 0;
}

// A position that is missing or not a number counts as 0, so a damaged state still has a place in
// the order.
double StatePosition(const Value& state) {
  const Value* p = internal::Member(state, "position");
  return p && p->is_number() ? p->get<double>() : 0;
}

}  // namespace

base::Error ErrAmbiguous(std::vector<std::string> candidates) {
  // The message is built before the candidates are moved into the payload, which gives callers the
  // list itself besides the text.
  std::string msg = "ambiguous space: " + base::JoinStrings(candidates, ", ");
  return base::WithPayload(std::move(msg), Ambiguous{std::move(candidates)}, &kAmbiguous);
}

std::string Space::Slug() const { return MemberText(row.row, "slug"); }
std::string Space::Kind() const { return MemberText(row.row, "kind"); }
std::string Space::Status() const { return MemberText(row.row, "status"); }
std::string Space::Name() const { return MemberText(row.row, "name"); }

// The maps hold positions in the list, not pointers, so they stay right when the index is copied
// or moved. emplace keeps the first entry for a repeated id or key. A space without a key gets no
// entry in by_key_.
SpaceIndex::SpaceIndex(std::vector<Space> spaces) : list_(std::move(spaces)) {
  for (size_t i = 0; i < list_.size(); ++i) {
    by_id_.emplace(list_[i].row.id, i);
    if (!list_[i].key.empty()) by_key_.emplace(list_[i].key, i);
  }
}

// The pointer leads into the index's own list, so it must not outlive the index.
const Space* SpaceIndex::ByID(std::string_view id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &list_[it->second];
}

const Space* SpaceIndex::ByKey(std::string_view key) const {
  auto it = by_key_.find(key);
  return it == by_key_.end() ? nullptr : &list_[it->second];
}

// Tries the most exact meaning first: id, then key, then "organisation/slug", then a bare slug. A
// text that is both one space's key and another's slug therefore means the key.
base::Result<Space> SpaceIndex::Resolve(std::string_view ref) const {
  if (ref.empty()) return base::Fail(ErrNotFound());
  if (const Space* s = ByID(ref)) return *s;
  if (const Space* s = ByKey(ref)) return *s;
  // Split at the first slash only: "acme/a/b" looks for the slug "a/b" in "acme". With a slash in
  // it, the text is not tried as a bare slug afterwards.
  if (size_t slash = ref.find('/'); slash != std::string_view::npos) {
    const std::string_view org = ref.substr(0, slash), slug = ref.substr(slash + 1);
    for (const Space& s : list_) {
      if (s.org.slug == org && s.Slug() == slug) return s;
    }
    return base::Fail(ErrNotFound());
  }
  // Several organisations may use the same slug, so all matches are collected. If "team" exists in
  // "acme" and "beta", the error lists acme/team and beta/team.
  std::vector<const Space*> found;
  for (const Space& s : list_) {
    if (s.Slug() == ref) found.push_back(&s);
  }
  if (found.empty()) return base::Fail(ErrNotFound());
  if (found.size() == 1) return *found.front();
  std::vector<std::string> candidates;
  for (const Space* s : found) candidates.push_back(s->qualified);
  // Sorted by qualified name, so the message does not depend on the order of the list.
  std::sort(candidates.begin(), candidates.end());
  return base::Fail(ErrAmbiguous(std::move(candidates)));
}

// Builds the summary from the stored object and copies the local side. The snippet stays empty;
// only SearchHit sets it.
NoteSummary Summary(const RowView& note, std::string_view qualified) {
  const Value& r = note.row;
  NoteSummary s;
  s.id = note.id;
  s.space_id = MemberText(r, "space_id");
  s.space = std::string(qualified);
  s.slug = MemberText(r, "slug");
  s.name = MemberText(r, "name");
  s.description = MemberText(r, "description");
  s.type = MemberText(r, "type");
  const Value* pinned = internal::Member(r, "pinned");
  // Only a true boolean counts, so a missing member or a value of another type leaves the note
  // unpinned.
  s.pinned = pinned && pinned->is_boolean() && pinned->get<bool>();
  s.status = MemberText(r, "status");
  s.trust = MemberText(r, "trust");
  if (const Value* v = internal::Member(r, "version")) {
    // A version that is not an integer leaves the default in place instead of failing the note.
    s.version = base::json::IntegerOf(*v).value_or(s.version);
  }
  s.updated_at = MemberText(r, "updated_at");
  const Value* author = internal::Member(r, "display_author");
  s.display_author = author ? *author : Value();
  const Value* index = internal::Member(r, "index");
  // Readers can rely on an object here: anything else, a missing member included, becomes an empty
  // one.
  s.index = index && index->is_object() ? *index : Value::object();
  s.local = note.local;
  return s;
}

Value ToJSON(const Local& local) {
  Value v = Value::object();
  v["state"] = local.state;
  v["pending"] = local.pending;
  // Set before the loop, so that a row without entries gives an empty array and not a missing
  // member.
  v["mutations"] = Value::array();
  for (const std::string& m : local.mutations) v["mutations"].push_back(m);
  return v;
}

Value ToJSON(const NoteSummary& n) {
  Value v = Value::object();
  v["id"] = n.id;
  v["space_id"] = n.space_id;
  v["space"] = n.space;
  v["slug"] = n.slug;
  v["name"] = n.name;
  v["description"] = n.description;
  v["type"] = n.type;
  v["pinned"] = n.pinned;
  v["status"] = n.status;
  v["trust"] = n.trust;
  v["version"] = n.version;
  v["updated_at"] = n.updated_at;
  v["display_author"] = n.display_author;
  v["index"] = n.index;
  // Present only for notes found by a search that gave a snippet; a plain listing leaves the
  // member out.
  if (!n.snippet.empty()) v["snippet"] = n.snippet;
  v["local"] = ToJSON(n.local);
  return v;
}

Value ToJSON(const LinkView& link) {
  Value v = Value::object();
  v["id"] = link.id;
  v["to_slug"] = link.to_slug;
  // A link without a known target note is written as null, not as an empty text.
  v["to_note_id"] = link.to_note_id.empty() ? Value() : Value(link.to_note_id);
  v["origin"] = link.origin;
  return v;
}

// Orders by category, then position, then name, so a "backlog" state at position 9 comes before a
// "started" one at position 1. States equal in all three keep their order.
void SortStates(std::vector<Value>& states) {
  std::stable_sort(states.begin(), states.end(), [](const Value& a, const Value& b) {
    const int ca = CategoryRank(MemberText(a, "category"));
    const int cb = CategoryRank(MemberText(b, "category"));
    if (ca != cb) return ca < cb;
    const double pa = StatePosition(a), pb = StatePosition(b);
    if (pa != pb) return pa < pb;
    return MemberText(a, "name") < MemberText(b, "name");
  });
}

base::Result<std::vector<RowView>> Store::Rows(const base::Cancel& c, std::string_view model,
                                               std::string_view filter,
                                               const base::sqlite::Args& args,
                                               std::string_view order) {
  return ReadRows(c, core_->readers(), model, filter, args, order);
}

// The cheaper choice when only the sync state is needed, as no row object is parsed.
base::Result<Locals> Store::LocalsOf(const base::Cancel& c, std::string_view model) {
  return ReadLocals(c, core_->readers(), model);
}

base::Result<std::vector<RowView>> Store::RowsOfIssue(const base::Cancel& c, std::string_view model,
                                                      std::string_view issue_id) {
  // The models in the very text of the index's condition, so that the engine finds the rows
  // through it.
  static const std::string kOfIssue =
      internal::SQLPerIssueRows() + " AND json_extract(eff, '$.issue_id') = ?";
  // Tested first, because the condition limits the models itself: a model outside the list would
  // look like an issue without rows instead of a wrong call.
  if (std::find(internal::kPerIssueModels.begin(), internal::kPerIssueModels.end(), model) ==
      internal::kPerIssueModels.end()) {
    return base::Fail("rows of an issue: " + std::string(model) + " rows belong to no issue");
  }
  // Sorted by rowid, so repeated reads of unchanged rows give the same order.
  return Rows(c, model, kOfIssue, {issue_id}, "ORDER BY rowid");
}

base::Result<std::vector<RowView>> Store::RowsByKey(
    const base::Cancel& c, std::string_view model,
    const std::vector<std::pair<std::string, std::string>>& keys) {
  if (keys.empty()) return std::vector<RowView>{};
  // The pairs go in as one JSON parameter. The condition is a membership test, so a pair given
  // twice yields one row, a pair without a row yields nothing, and the result does not follow the
  // order of keys.
  Value wanted = Value::array();
  for (const auto& [org, id] : keys) wanted.push_back(Value::array({org, id}));
  auto text = base::json::Marshal(wanted);
  if (!text) return base::Fail(std::move(text.error()));
  return Rows(c, model, "(org_id, id) IN (SELECT value ->> 0, value ->> 1 FROM json_each(?))",
              {*text});
}

base::Result<RowView> Store::Row(const base::Cancel& c, std::string_view model,
                                 std::string_view id) {
  static const std::string kById = std::string(internal::kSQLAnyRowOrg) + " AND id = ?";
  // The caller names no organisation; should more than one row match, the first one read is the
  // answer.
  return FirstRow(Rows(c, model, kById, {id}));
}

base::Result<std::vector<Space>> Store::Spaces(const base::Cancel& c,
                                               const std::vector<std::string>& principals,
                                               NoteCounts counts) {
  std::vector<Space> spaces;
  // One read transaction around all queries of ReadSpaces, so that a write in between cannot pair
  // a space with keys or access levels of another moment. The callback returns only a status,
  // hence the result is handed out through the captured vector.
  auto st = core_->readers().Read(c, [&](base::sqlite::Tx& tx) -> base::Status {
    auto read = ReadSpaces(c, tx, principals, counts);
    if (!read) return base::Fail(std::move(read.error()));
    spaces = std::move(*read);
    return {};
  });
  if (!st) return base::Fail(std::move(st.error()));
  return spaces;
}

// The type is written with its namespace because inside Store the plain name means this method.
base::Result<replica::SpaceIndex> Store::SpaceIndex(const base::Cancel& c,
                                                    const std::vector<std::string>& principals,
                                                    NoteCounts counts) {
  auto spaces = Spaces(c, principals, counts);
  if (!spaces) return base::Fail(std::move(spaces.error()));
  return replica::SpaceIndex(std::move(*spaces));
}

base::Result<NotePage> Store::Notes(const base::Cancel& c, const NoteQuery& q,
                                    const replica::SpaceIndex& index) {
  // A limit outside 1 to 500 is replaced, not cut down: 501 gives 100, and so does 0.
  const int64_t limit = q.limit >= 1 && q.limit <= kMaxNoteLimit ? q.limit : kDefaultNoteLimit;
  // Bounded so that offset + limit + 1 cannot overflow.
  const int64_t offset = std::min(Offset(q.cursor), std::numeric_limits<int64_t>::max() / 2);
  NotePage page;
  // Without a search text the database does the filtering and paging. With one, the search index
  // gives the order and the notes are looked up hit by hit.
  if (q.query.empty()) {
    std::vector<std::string> conditions;
    base::sqlite::Args args;
    if (!q.space_id.empty()) {
      conditions.push_back("space_id = ?");
      args.emplace_back(q.space_id);
    }
    // An empty status means active notes only; "all" drops the condition.
    if (q.status != "all") {
      conditions.push_back("status = ?");
      args.emplace_back(q.status.empty() ? std::string("active") : q.status);
    }
    if (!q.type.empty()) {
      conditions.push_back("kind = ?");
      args.emplace_back(q.type);
    }
    // One row more than the page holds is asked for, to learn whether another page follows. These
    // two values come after those of the conditions, as LIMIT and OFFSET stand last in the
    // statement.
    args.emplace_back(limit + 1);
    args.emplace_back(offset);
    // The fixed sort by space and slug gives the offset in the cursor its meaning from page to
    // page.
    auto rows = ReadRows(c, core_->readers(), "memory_note", base::JoinStrings(conditions, " AND "),
                         args, "ORDER BY space_id, slug LIMIT ? OFFSET ?");
    if (!rows) return base::Fail(std::move(rows.error()));
    // The extra row only proves that more follows and is dropped. With offset 200 and limit 100,
    // 101 rows lead to the cursor "300".
    if (static_cast<int64_t>(rows->size()) > limit) {
      rows->pop_back();
      page.next = std::to_string(offset + limit);
    }
    for (const RowView& row : *rows) {
      page.notes.push_back(Summary(row, QualifiedOf(index, MemberText(row.row, "space_id"))));
    }
    return page;
  }

  // Left unset, the search covers all spaces; otherwise only the one key.
  std::optional<std::vector<std::string>> keys;
  if (!q.space_id.empty()) {
    const Space* space = index.ByID(q.space_id);
    // The search goes by key, so a space that is unknown or has none gives an empty page rather
    // than an error.
    if (!space || space->key.empty()) return page;
    keys = std::vector<std::string>{space->key};
  }
  // A hit whose note is not found is passed over and still counts as a position of the cursor,
  // so the next page starts after the last hit this page looked at: pages stay full and never
  // repeat a note. Asks for more hits while passed-over ones leave the page short.
  for (int64_t want = offset + limit + 1;; want *= 2) {
    auto hits = core_->read_cache().Search(c, q.query, keys, want);
    if (!hits) return base::Fail(std::move(hits.error()));
    // Starts the page afresh, as the round goes over the same hits again and would list the
    // earlier notes twice.
    page = NotePage{};
    // The offset may lie past the last hit, for instance with an old cursor; the smaller value
    // then makes the loop end at once.
    for (size_t i = static_cast<size_t>(std::min<int64_t>(offset, hits->size())); i < hits->size();
         ++i) {
      // Tested before the hit is looked up, so the cursor is the position of the first hit not yet
      // examined.
      if (static_cast<int64_t>(page.notes.size()) == limit) {
        page.next = std::to_string(i);
        break;
      }
      if (auto note = SearchHit(c, core_->readers(), (*hits)[i], q.type, index)) {
        page.notes.push_back(std::move(*note));
      }
    }
    // Fewer hits than asked for means that the search has no more to give. Exactly as many may
    // mean that it was cut off.
    const bool more = static_cast<int64_t>(hits->size()) == want;
    // Ends when the next page is known, when the hits are used up, or when doubling want would
    // overflow.
    if (!page.next.empty() || !more || want > std::numeric_limits<int64_t>::max() / 2) return page;
  }
}

base::Result<replica::Links> Store::NoteLinks(const base::Cancel& c, const RowView& note) {
  replica::Links links;
  auto out = Rows(c, "memory_link", "json_extract(eff, '$.from_note_id') = ?", {note.id});
  if (!out) return base::Fail(std::move(out.error()));
  for (const RowView& row : *out) {
    links.outgoing.push_back({row.id, MemberText(row.row, "to_slug"),
                              MemberText(row.row, "to_note_id"), MemberText(row.row, "origin")});
  }
  // Sorted by target slug; links with the same one keep the order they were read in.
  std::stable_sort(links.outgoing.begin(), links.outgoing.end(),
                   [](const LinkView& a, const LinkView& b) { return a.to_slug < b.to_slug; });

  // A link counts when either its slug or its target id fits the note, and only within the note's
  // own space.
  auto in =
      Rows(c, "memory_link", "space_id = ? AND (slug = ? OR json_extract(eff, '$.to_note_id') = ?)",
           {MemberText(note.row, "space_id"), MemberText(note.row, "slug"), note.id});
  if (!in) return base::Fail(std::move(in.error()));
  // A set, so that a note linking here twice is named once and the slugs come out sorted.
  std::set<std::string> slugs;
  for (const RowView& link : *in) {
    // The link holds only the id of the note it starts from, so each one takes a lookup of its own
    // to get the slug.
    auto from = Row(c, "memory_note", MemberText(link.row, "from_note_id"));
    if (!from) continue;  // the linking note is gone, or cannot be read
    slugs.insert(MemberText(from->row, "slug"));
  }
  links.incoming.assign(slugs.begin(), slugs.end());
  return links;
}

// Ignores case on both sides, so "Plan" finds "plan"; SQLite's built-in lower does this for ASCII
// letters only. When slugs differ in case alone, the first row read is taken.
base::Result<RowView> Store::NoteBySlug(const base::Cancel& c, std::string_view space_id,
                                        std::string_view slug) {
  // The model named in the text as well, so that the engine finds the note through
  // rows_note_slug, which holds notes only.
  return FirstRow(Rows(c, "memory_note",
                       "model = 'memory_note' AND space_id = ? AND lower(slug) = lower(?)",
                       {space_id, slug}));
}

}  // namespace kavro::replica
