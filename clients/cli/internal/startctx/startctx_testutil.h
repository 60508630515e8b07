// Seeding a notes cache for the tests and the benchmark of the context build.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/sqlite.h"
#include "cache/cache.h"
#include "cache/write.h"
#include "startctx/internal.h"

namespace kavro::startctx::testutil {

// A note row as the seed writes it: in_index, index_title, index_hook, section and position make
// its MEMORY.md entry; section_pos is ignored (sections are seeded with AddSection).
inline base::Status AddNote(const base::Cancel& c, base::sqlite::Querier& q,
                            const cache::NoteRow& n) {
  // Empty fields get defaults: slug "note-7" without a file name is stored as "note-7.md", an
  // empty trust as "high", an empty author type as "human". Channel, content hash and import time
  // are the same for each seeded note, so a test cannot tell notes apart by them.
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
  // The note is inserted before its index entry. A failure of the second insert leaves the first
  // to the caller's transaction.
  if (auto st = cache::InsertNotes(c, q, {&record, 1}); !st) return st;
  // Without in_index the title and hook are still part of the note's index text; only the
  // MEMORY.md entry is left out.
  if (!n.in_index) return {};
  return cache::InsertIndexEntry(c, q, n.space,
                                 {n.slug, n.index_title, n.index_hook, n.section, n.position});
}

// AddNote stores only the section's name in an entry, so a caller that wants the section itself,
// with its position, has to add it here.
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

// The build's notes read as builds once read them: every visible note of the read spaces at once,
// ordered and grouped in memory. The reference the selective reading is compared with.
class FullRead final : public NoteSource {
 public:
  // A constructor cannot return an error, so a failed read is kept in error_ and each reading
  // method returns it before anything else. The resolution is held by reference and must outlive
  // this object; the renderer is used only here.
  FullRead(const base::Cancel& c, const cache::DB& db, const Resolution& res,
           const Renderer& renderer)
      : res_(res) {
    auto all = db.Notes(c, res.read);
    if (!all) {
      error_ = all.error();
      return;
    }
    for (cache::NoteRow& n : *all) {
      const std::vector<std::string> types = VisibleTypes(n.space, res.write);
      // An empty list of types means that the space has no limit on types, not that nothing is
      // visible.
      if (types.empty() || std::find(types.begin(), types.end(), n.type) != types.end()) {
        notes_.push_back(std::move(n));
      }
    }
    // Rendered after the filter, so hidden notes make no index lines and do not count in
    // IndexTotal.
    lines_ = renderer.IndexLines(res, notes_);
  }

  // Has the signature of a SourceMaker, so it can be handed to BuildFrom in place of
  // SelectiveSource.
  static std::unique_ptr<NoteSource> Make(const base::Cancel& c, const cache::DB& db,
                                          const Resolution& res, const Renderer& renderer) {
    return std::make_unique<FullRead>(c, db, res, renderer);
  }

  // Looks at visible notes only: a space whose notes were all filtered out counts as having none.
  base::Result<bool> HasNotes(std::string_view space) override {
    if (error_) return base::Fail(*error_);
    return std::any_of(notes_.begin(), notes_.end(),
                       [&](const cache::NoteRow& n) { return n.space == space; });
  }
  // Stops early once the callback returns false, which is not an error. The wanted-body argument
  // has no effect, as the rows are passed on as they were read.
  base::Status Mandatory(const std::function<bool(const cache::NoteRow&, std::string_view)>& each,
                         const WantedBody&) override {
    if (error_) return base::Fail(*error_);
    for (const Candidate& cand : MandatoryCandidates(notes_, res_.write)) {
      if (!each(*cand.note, cand.reason)) break;
    }
    return {};
  }
  // A note that does not exist and one that was filtered out look the same: an empty optional, not
  // an error. A match is returned as a copy.
  base::Result<std::optional<cache::NoteRow>> Visible(std::string_view space,
                                                      std::string_view slug) override {
    if (error_) return base::Fail(*error_);
    for (const cache::NoteRow& n : notes_) {
      if (n.space == space && n.slug == slug) return std::optional<cache::NoteRow>(n);
    }
    return std::optional<cache::NoteRow>();
  }
  base::Status Recent(const std::function<bool(const cache::NoteRow&)>& each,
                      const WantedBody&) override {
    if (error_) return base::Fail(*error_);
    // The namespace is needed: inside the class, plain Recent would find this method and not the
    // free function that orders the notes.
    for (const cache::NoteRow* n : startctx::Recent(notes_, res_.write)) {
      if (!each(*n)) break;
    }
    return {};
  }
  base::Result<size_t> IndexTotal() override {
    if (error_) return base::Fail(*error_);
    return lines_.size();
  }
  base::Result<std::vector<IndexLine>> IndexLines(size_t n) override {
    if (error_) return base::Fail(*error_);
    // Asking for more than there is gives what there is: n = 50 with 12 lines returns 12, and n =
    // 0 returns none.
    return std::vector<IndexLine>(
        lines_.begin(), lines_.begin() + static_cast<ptrdiff_t>(std::min(n, lines_.size())));
  }

 private:
  const Resolution& res_;
  std::optional<base::Error> error_;
  // Not changed after the constructor, so the note pointers that the ordering functions hand out
  // stay valid during a walk.
  std::vector<cache::NoteRow> notes_;
  std::vector<IndexLine> lines_;
};

}  // namespace kavro::startctx::testutil
