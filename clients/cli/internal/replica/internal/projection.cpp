#include "replica/internal/projection.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/unicode.h"
#include "base/utf8.h"
#include "cache/write.h"
#include "replica/internal/entries.h"
#include "replica/internal/meta.h"
#include "replica/internal/rowjson.h"

namespace kavro::replica::internal {
namespace {

// The most note writes a transaction holds before it writes them to the notes cache: one
// statement's worth.
constexpr size_t kNoteWritesHeld = cache::kPutNotesPerStatement;

// The members of a space's active notes that its memory index shows: slug, index title, name,
// index hook, description, section (texts, else NULL) and order (a number, else NULL). Only
// these are taken from each object, by the engine, so that a rebuild over a whole space does
// not decode every note's text again.
constexpr std::string_view kSQLIndexLines = R"sql(
SELECT
  CASE json_type(eff, '$.slug') WHEN 'text' THEN json_extract(eff, '$.slug') END,
  CASE json_type(eff, '$.index.title') WHEN 'text' THEN json_extract(eff, '$.index.title') END,
  CASE json_type(eff, '$.name') WHEN 'text' THEN json_extract(eff, '$.name') END,
  CASE json_type(eff, '$.index.hook') WHEN 'text' THEN json_extract(eff, '$.index.hook') END,
  CASE json_type(eff, '$.description') WHEN 'text' THEN json_extract(eff, '$.description') END,
  CASE json_type(eff, '$.index.section') WHEN 'text' THEN json_extract(eff, '$.index.section') END,
  CASE WHEN json_type(eff, '$.index.order') IN ('integer', 'real')
    THEN json_extract(eff, '$.index.order') END
FROM rows WHERE model = 'memory_note' AND space_id = ? AND eff IS NOT NULL AND
  status = 'active' AND json_valid(eff))sql";

std::string OneOf(const std::string& v, std::initializer_list<std::string_view> allowed,
                  std::string_view fallback) {
  for (std::string_view a : allowed) {
    if (v == a) return v;
  }
  return std::string(fallback);
}

const Value& IndexOf(const Value& eff) {
  static const Value kNone = Value::object();
  const Value* ix = Member(eff, "index");
  return ix && ix->is_object() ? *ix : kNone;
}

// An index placement: numbers sort before absent orders; two absent orders are equal.
struct Order {
  bool set = false;
  double n = 0;
  bool operator<(const Order& o) const {
    if (set != o.set) return set;
    return set && n < o.n;
  }
  bool operator==(const Order&) const = default;
};

// A note's line in its space's memory index.
struct Line {
  std::string slug, title, hook, section;
  Order order;
  bool operator==(const Line&) const = default;
};

// The line of a note from the members it is made of (each empty when absent or not a text): the
// index title, else the name, else the slug; the index hook, else the description.
Line MakeLine(std::string slug, std::string index_title, std::string name, std::string index_hook,
              std::string description, std::string section, Order order) {
  Line l{.slug = std::move(slug),
         .title = std::move(index_title),
         .hook = std::move(index_hook),
         .section = std::move(section),
         .order = order};
  if (l.title.empty()) l.title = std::move(name);
  if (l.title.empty()) l.title = l.slug;
  if (l.hook.empty()) l.hook = std::move(description);
  return l;
}

// The line of a note from its effective object, as RebuildIndex reads it from the stored one.
Line LineOf(const Value& eff) {
  const Value& ix = IndexOf(eff);
  const Value* order = Member(ix, "order");
  return MakeLine(MemberText(eff, "slug"), MemberText(ix, "title"), MemberText(eff, "name"),
                  MemberText(ix, "hook"), MemberText(eff, "description"),
                  MemberText(ix, "section"),
                  order && order->is_number() ? Order{true, order->get<double>()} : Order{});
}

// Whether a note keeps its line in the memory index of its space: it stays under the same key
// and slug, and its line is the one its stored object gave.
bool KeepsIndexLine(const RowRec& rec, const NoteSlot& slot, const Value& eff) {
  if (rec.proj_key != slot.key || rec.proj_slug != slot.slug || !rec.projected_note) return false;
  auto was = base::json::Parse(*rec.projected_note);
  return was && LineOf(*was) == LineOf(eff);
}

// Queues a note's row of `notes`; marks the key's memory index for rebuilding unless the note
// keeps its line there.
void ProjectNote(TxContext& tx, std::string_view key, const Value& eff, bool keeps_line) {
  const Value& ix = IndexOf(eff);
  const std::string slug = MemberText(eff, "slug");
  std::string title = MemberText(ix, "title");
  if (title.empty()) title = MemberText(eff, "name");
  std::string hook = MemberText(ix, "hook");
  if (hook.empty()) hook = MemberText(eff, "description");
  const Value* pinned = Member(eff, "pinned");
  const Value* by = Member(eff, "updated_by");
  std::string author = by && by->is_object() ? MemberText(*by, "type") : std::string();
  std::string hash = MemberText(eff, "content_hash");
  if (hash.rfind("sha256:", 0) == 0) hash.erase(0, 7);
  cache::NoteRecord note{
      .space = std::string(key),
      .slug = slug,
      .file_name = slug + ".md",
      .name = MemberText(eff, "name"),
      .description = MemberText(eff, "description"),
      .index_text = std::string(base::TrimWhiteSpace(title + " " + hook)),
      .type = MemberText(eff, "type"),
      .pinned = pinned && pinned->is_boolean() && pinned->get<bool>(),
      .trust = OneOf(MemberText(eff, "trust"), {"high", "medium", "low"}, "low"),
      .author_type = OneOf(author, {"agent", "human", "system", "integration"}, "agent"),
      .channel = MemberText(eff, "via"),
      .updated = MemberText(eff, "updated_at"),
      .has_header = true,
      .body = MemberText(eff, "body"),
      .content_hash = hash,
      .imported_at = Stamp(tx.Now())};
  tx.state().note_writes.emplace_back(cache::NoteKey{note.space, note.slug}, std::move(note));
  if (!keeps_line) tx.state().index_keys.insert(std::string(key));
}

// Queues the removal of a note's row from `notes`; marks the key's memory index for rebuilding.
void UnprojectNote(TxContext& tx, std::string_view key, std::string_view slug) {
  tx.state().note_writes.emplace_back(cache::NoteKey{std::string(key), std::string(slug)},
                                      std::nullopt);
  tx.state().index_keys.insert(std::string(key));
}

// Stores a row's projection record (empty texts as NULL).
base::Status SetProjection(TxContext& tx, const Target& t, std::string_view key,
                           std::string_view slug) {
  return tx.Run(
      "UPDATE rows SET proj_key = ?, proj_slug = ? WHERE org_id = ? AND model = ? AND id = ?",
      {NullIfEmpty(key), NullIfEmpty(slug), t.org, t.model, t.id});
}

}  // namespace

base::Result<NoteSlot> NoteSlotOf(TxContext& tx, const std::optional<Value>& eff) {
  if (!eff || MemberText(*eff, "status") != "active") return NoteSlot{};
  auto key = KeyOf(tx, MemberText(*eff, "space_id"));
  if (!key) return base::Fail(std::move(key.error()));
  if (key->empty()) return NoteSlot{};
  return NoteSlot{std::move(*key), MemberText(*eff, "slug")};
}

base::Status ProjectWrittenNote(TxContext& tx, const std::optional<Value>& eff, const RowRec& rec,
                                const NoteSlot& slot) {
  if (!rec.proj_key.empty() && (rec.proj_key != slot.key || rec.proj_slug != slot.slug)) {
    UnprojectNote(tx, rec.proj_key, rec.proj_slug);
  }
  if (slot.key.empty()) return {};
  ProjectNote(tx, slot.key, *eff, KeepsIndexLine(rec, slot, *eff));
  // A transaction that projects a whole space would otherwise hold the text of every note of
  // it; written in order, part by part, they leave the cache as one write would.
  if (tx.state().note_writes.size() >= kNoteWritesHeld) return FlushNotes(tx);
  return {};
}

base::Status Project(TxContext& tx, const Target& t, const std::optional<Value>& eff,
                     const RowRec& rec) {
  if (t.model == "memory_note") {
    auto slot = NoteSlotOf(tx, eff);
    if (!slot) return base::Fail(std::move(slot.error()));
    // The row's record changes unless the row had no note and still has none.
    if (!slot->key.empty() || (rec.exists && !rec.proj_key.empty())) {
      if (auto st = SetProjection(tx, t, slot->key, slot->slug); !st) return st;
    }
    return ProjectWrittenNote(tx, eff, rec, *slot);
  }
  if (t.model == "memory_space") {
    tx.state().spaces_changed = true;
    return {};
  }
  if (t.model == "memory_binding") {
    auto& bindings = tx.state().bindings;
    if (!rec.proj_key.empty()) bindings.insert({rec.proj_key, rec.proj_slug});
    auto pair = eff ? BindingOf(tx.Ident(), *eff) : std::pair<std::string, std::string>();
    if (!pair.first.empty()) bindings.insert(pair);
    if (eff || rec.data) return SetProjection(tx, t, pair.first, pair.second);
  }
  return {};
}

base::Status FlushNotes(TxContext& tx) {
  auto& writes = tx.state().note_writes;
  if (writes.empty()) return {};
  // The last write of a note decides. A note removed before its last write is removed first, so
  // that the write makes it anew, as it did one at a time.
  std::map<cache::NoteKey, const cache::NoteRecord*> last;
  std::vector<cache::NoteKey> removed;
  for (const auto& [key, note] : writes) {
    if (!note) removed.push_back(key);
    last[key] = note ? &*note : nullptr;
  }
  std::sort(removed.begin(), removed.end());
  removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
  std::vector<cache::NoteRecord> put;
  for (auto& [key, note] : writes) {
    auto it = last.find(key);
    if (!note || it == last.end() || it->second != &*note) continue;
    put.push_back(std::move(*note));
    last.erase(it);
  }
  writes.clear();
  if (auto st = cache::DeleteNotes(tx.cancel(), tx.sql(), removed); !st) {
    return base::Fail(base::Wrap("unproject notes", st.error()));
  }
  if (auto st = cache::PutNotes(tx.cancel(), tx.sql(), put); !st) {
    return base::Fail(base::Wrap("project notes", st.error()));
  }
  return {};
}

base::Status RebuildIndex(TxContext& tx, std::string_view key) {
  if (auto st = cache::ClearIndex(tx.cancel(), tx.sql(), key); !st) {
    return base::Fail(base::Wrap("rebuild index", st.error()));
  }
  std::string space;
  auto found = tx.QueryRow("SELECT space_id FROM space_keys WHERE key = ?", {key},
                           [&](const base::sqlite::Row& row) { space = row.Text(0); });
  if (!found) return base::Fail(base::Wrap("rebuild index", found.error()));
  if (!*found) return {};

  std::vector<Line> lines;
  auto st = tx.Query(kSQLIndexLines, {space}, [&](const base::sqlite::Row& row) {
    lines.push_back(MakeLine(row.Text(0), row.Text(1), row.Text(2), row.Text(3), row.Text(4),
                             row.Text(5), row.IsNull(6) ? Order{} : Order{true, row.Double(6)}));
  });
  if (!st) return base::Fail(base::Wrap("rebuild index", st.error()));

  // Each section takes the smallest order of its lines.
  std::map<std::string, Order> first;
  for (const Line& l : lines) {
    if (l.section.empty()) continue;
    auto [it, added] = first.emplace(l.section, l.order);
    if (!added && l.order < it->second) it->second = l.order;
  }
  std::vector<std::pair<std::string, Order>> sections(first.begin(), first.end());
  std::stable_sort(sections.begin(), sections.end(),
                   [](const auto& a, const auto& b) { return a.second < b.second; });
  std::map<std::string, int64_t> position;
  for (size_t i = 0; i < sections.size(); ++i) {
    position[sections[i].first] = static_cast<int64_t>(i);
    auto st = cache::InsertSection(tx.cancel(), tx.sql(), key, sections[i].first,
                                   static_cast<int64_t>(i));
    if (!st) return base::Fail(base::Wrap("rebuild index", st.error()));
  }

  auto pos = [&](const Line& l) { return l.section.empty() ? -1 : position[l.section]; };
  std::stable_sort(lines.begin(), lines.end(), [&](const Line& a, const Line& b) {
    if (pos(a) != pos(b)) return pos(a) < pos(b);
    if (a.order < b.order || b.order < a.order) return a.order < b.order;
    if (a.title != b.title) return a.title < b.title;
    return a.slug < b.slug;
  });
  // Two active notes of one space can share a slug for a while (a local insert racing one made
  // elsewhere); the index keeps the first, so the rebuild never fails on the entries' key.
  std::set<std::string> seen;
  std::vector<cache::IndexEntry> entries;
  entries.reserve(lines.size());
  for (Line& l : lines) {
    if (!seen.insert(l.slug).second) continue;
    const auto position = static_cast<int64_t>(entries.size());
    entries.push_back(
        {std::move(l.slug), std::move(l.title), std::move(l.hook), std::move(l.section), position});
  }
  if (auto st = cache::InsertIndexEntries(tx.cancel(), tx.sql(), key, entries); !st) {
    return base::Fail(base::Wrap("rebuild index", st.error()));
  }
  return {};
}

base::Result<std::string> KeyOf(TxContext& tx, std::string_view space_id) {
  auto& keys = tx.state().space_keys;
  if (!keys) {
    std::map<std::string, std::string> read;
    auto st = tx.Query("SELECT space_id, key FROM space_keys", {},
                       [&](const base::sqlite::Row& row) { read[row.Text(0)] = row.Text(1); });
    if (!st) return base::Fail(base::Wrap("read space keys", st.error()));
    keys = std::move(read);
  }
  auto it = keys->find(std::string(space_id));
  return it == keys->end() ? std::string() : it->second;
}

}  // namespace kavro::replica::internal
