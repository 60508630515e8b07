#include "replica/internal/projection.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/unicode.h"
#include "base/utf8.h"
#include "cache/write.h"
#include "replica/internal/entries.h"
#include "replica/internal/memindex.h"
#include "replica/internal/meta.h"
#include "replica/internal/rowjson.h"

namespace kavro::replica::internal {
namespace {

// The most note writes a transaction holds before it writes them to the notes cache: one
// statement's worth.
constexpr size_t kNoteWritesHeld = cache::kPutNotesPerStatement;

std::string OneOf(const std::string& v, std::initializer_list<std::string_view> allowed,
                  std::string_view fallback) {
  for (std::string_view a : allowed) {
    if (v == a) return v;
  }
  return std::string(fallback);
}

// Whether a note keeps its line in the memory index of its space: it stays under the same key
// and slug, and its line is the one its stored object gave.
bool KeepsIndexLine(const RowRec& rec, const NoteSlot& slot, const Value& eff) {
  if (rec.proj_key != slot.key || rec.proj_slug != slot.slug || !rec.projected_note) return false;
  auto was = base::json::Parse(*rec.projected_note);
  return was && LineOf(*was) == LineOf(eff);
}

// Queues a note's row of `notes`; records its line in the key's memory index unless it keeps the
// one it had there.
void ProjectNote(TxContext& tx, std::string_view key, const Value& eff, const RowRec& rec,
                 bool keeps_line) {
  const Value& ix = IndexObject(eff);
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
  if (keeps_line) return;
  IndexChanges& changes = tx.state().index_changes[std::string(key)];
  if (rec.proj_key == key) LineChanged(changes, rec.proj_slug);
  LineChanged(changes, slug);
}

// Whether a note other than t is recorded at (key, slug) of the notes cache: one that took the
// place in this transaction before t left it (two notes that trade slugs, in either order of
// their rows), whose row there must stay.
base::Result<bool> HeldByAnother(TxContext& tx, const Target& t, std::string_view key,
                                 std::string_view slug) {
  auto held = tx.QueryRow(
      "SELECT 1 FROM rows WHERE model = 'memory_note' AND space_id = (SELECT space_id FROM "
      "space_keys WHERE key = ?) AND slug = ? AND proj_key = ? AND proj_slug = ? AND NOT "
      "(org_id = ? AND id = ?) LIMIT 1",
      {key, slug, key, slug, t.org, t.id}, [](const base::sqlite::Row&) {});
  if (!held) return base::Fail(base::Wrap("read note places", held.error()));
  return *held;
}

// Queues the removal of t's row from `notes`, unless another note holds the place now; records
// that the line left the key's memory index.
base::Status UnprojectNote(TxContext& tx, const Target& t, std::string_view key,
                           std::string_view slug) {
  auto held = HeldByAnother(tx, t, key, slug);
  if (!held) return base::Fail(std::move(held.error()));
  if (!*held) {
    tx.state().note_writes.emplace_back(cache::NoteKey{std::string(key), std::string(slug)},
                                        std::nullopt);
  }
  LineChanged(tx.state().index_changes[std::string(key)], slug);
  return {};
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

base::Result<bool> KeyHidden(TxContext& tx, std::string_view key) {
  auto& hidden = tx.state().hidden_keys;
  if (!hidden) {
    auto read = cache::HiddenSpaces(tx.cancel(), tx.sql());
    if (!read) return base::Fail(base::Wrap("read hidden space keys", read.error()));
    hidden.emplace();
    for (const auto& [space, indexed] : *read) hidden->insert(space);
  }
  return hidden->contains(key);
}

base::Result<NoteSlot> UnseenSlot(TxContext& tx, NoteSlot slot) {
  if (slot.key.empty()) return slot;
  auto hidden = KeyHidden(tx, slot.key);
  if (!hidden) return base::Fail(std::move(hidden.error()));
  if (*hidden) return slot;
  return NoteSlot{};
}

base::Status ProjectWrittenNote(TxContext& tx, const Target& t, const std::optional<Value>& eff,
                                const RowRec& rec, const NoteSlot& slot) {
  if (!rec.proj_key.empty() && (rec.proj_key != slot.key || rec.proj_slug != slot.slug)) {
    if (auto st = UnprojectNote(tx, t, rec.proj_key, rec.proj_slug); !st) return st;
  }
  if (slot.key.empty()) return {};
  ProjectNote(tx, slot.key, *eff, rec, KeepsIndexLine(rec, slot, *eff));
  // A transaction that projects a whole space would otherwise hold the text of every note of
  // it; written in order, part by part, they leave the cache as one write would.
  if (tx.state().note_writes.size() >= kNoteWritesHeld) return FlushNotes(tx);
  return {};
}

base::Status Project(TxContext& tx, const Target& t, const std::optional<Value>& eff,
                     const RowRec& rec) {
  if (t.model == "memory_note") {
    auto slot = NoteSlotOf(tx, eff);
    if (slot && rec.unseen) slot = UnseenSlot(tx, std::move(*slot));
    if (!slot) return base::Fail(std::move(slot.error()));
    // The row's record changes unless the row had no note and still has none.
    if (!slot->key.empty() || (rec.exists && !rec.proj_key.empty())) {
      if (auto st = SetProjection(tx, t, slot->key, slot->slug); !st) return st;
    }
    return ProjectWrittenNote(tx, t, eff, rec, *slot);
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
