// Seeding a notes cache for the tests and the benchmark of the context build.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/sqlite.h"
#include "cache/cache.h"

namespace kavro::startctx::testutil {

// A note row as the seed writes it: in_index, index_title, index_hook, section and position make
// its MEMORY.md entry; section_pos is ignored (sections are seeded with AddSection).
inline base::Status AddNote(const base::Cancel& c, base::sqlite::Querier& q,
                            const cache::NoteRow& n) {
  const std::string file = n.file_name.empty() ? n.slug + ".md" : n.file_name;
  const std::string index_text = n.index_title + " " + n.index_hook;
  auto st = q.Exec(c,
                   "INSERT INTO notes(space, slug, file_name, name, description, index_text, type, "
                   "pinned, trust, author_type, updated, body, content_hash, imported_at) "
                   "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                   {n.space, n.slug, file, n.name, n.description, index_text, n.type, n.pinned,
                    n.trust.empty() ? std::string("high") : n.trust,
                    n.author_type.empty() ? std::string("human") : n.author_type, n.updated, n.body,
                    "hash", "2024-01-01T00:00:00Z"});
  if (!st) return base::Fail(std::move(st.error()));
  if (!n.in_index) return {};
  st = q.Exec(c,
              "INSERT INTO index_entries(space, slug, title, hook, section, position) "
              "VALUES (?, ?, ?, ?, ?, ?)",
              {n.space, n.slug, n.index_title, n.index_hook, n.section, n.position});
  if (!st) return base::Fail(std::move(st.error()));
  return {};
}

inline base::Status AddSection(const base::Cancel& c, base::sqlite::Querier& q,
                               std::string_view space, std::string_view name, int64_t position) {
  auto st = q.Exec(c, "INSERT INTO sections(space, name, position) VALUES (?, ?, ?)",
                   {space, name, position});
  if (!st) return base::Fail(std::move(st.error()));
  return {};
}

inline base::Status AddSpaceOrg(const base::Cancel& c, base::sqlite::Querier& q,
                                std::string_view space, std::string_view org) {
  auto st = q.Exec(c, "INSERT INTO space_orgs(space, org) VALUES (?, ?)", {space, org});
  if (!st) return base::Fail(std::move(st.error()));
  return {};
}

// A binding with its claiming spaces; two or more candidates make it ambiguous.
inline base::Status AddBinding(const base::Cancel& c, base::sqlite::Querier& q,
                               const cache::Binding& b) {
  auto st = q.Exec(c, "INSERT INTO bindings(kind, key, space) VALUES (?, ?, ?)",
                   {b.kind, b.key, b.space});
  if (!st) return base::Fail(std::move(st.error()));
  for (const std::string& space : b.candidates) {
    st = q.Exec(c, "INSERT INTO binding_candidates(kind, key, space) VALUES (?, ?, ?)",
                {b.kind, b.key, space});
    if (!st) return base::Fail(std::move(st.error()));
  }
  return {};
}

}  // namespace kavro::startctx::testutil
