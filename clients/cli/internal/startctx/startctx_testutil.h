// Seeding a notes cache for the tests and the benchmark of the context build.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/sqlite.h"
#include "cache/cache.h"
#include "cache/write.h"

namespace kavro::startctx::testutil {

// A note row as the seed writes it: in_index, index_title, index_hook, section and position make
// its MEMORY.md entry; section_pos is ignored (sections are seeded with AddSection).
inline base::Status AddNote(const base::Cancel& c, base::sqlite::Querier& q,
                            const cache::NoteRow& n) {
  const cache::NoteRecord record{
      .space = n.space,
      .slug = n.slug,
      .file_name = n.file_name.empty() ? n.slug + ".md" : n.file_name,
      .name = n.name,
      .description = n.description,
      .index_text = n.index_title + " " + n.index_hook,
      .type = n.type,
      .pinned = n.pinned,
      .trust = n.trust.empty() ? std::string("high") : n.trust,
      .author_type = n.author_type.empty() ? std::string("human") : n.author_type,
      .channel = "import",
      .updated = n.updated,
      .body = n.body,
      .content_hash = "hash",
      .imported_at = "2024-01-01T00:00:00Z"};
  if (auto st = cache::InsertNotes(c, q, {&record, 1}); !st) return st;
  if (!n.in_index) return {};
  return cache::InsertIndexEntry(c, q, n.space,
                                 {n.slug, n.index_title, n.index_hook, n.section, n.position});
}

inline base::Status AddSection(const base::Cancel& c, base::sqlite::Querier& q,
                               std::string_view space, std::string_view name, int64_t position) {
  return cache::InsertSection(c, q, space, name, position);
}

inline base::Status AddSpaceOrg(const base::Cancel& c, base::sqlite::Querier& q,
                                std::string_view space, std::string_view org) {
  return cache::PutSpaceOrg(c, q, space, org);
}

// A binding with its claiming spaces; two or more candidates make it ambiguous.
inline base::Status AddBinding(const base::Cancel& c, base::sqlite::Querier& q,
                               const cache::Binding& b) {
  return cache::PutBinding(c, q, b);
}

}  // namespace kavro::startctx::testutil
