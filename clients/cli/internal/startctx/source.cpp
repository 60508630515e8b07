// The notes of a build read query by query: the mandatory candidates, the memory index and the
// write space's newest notes each in the order the build takes them, and no further than it goes.
#include <algorithm>
#include <tuple>

#include "cache/cache.h"
#include "startctx/internal.h"

namespace kavro::startctx {
namespace {

bool Contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

class Selective final : public NoteSource {
 public:
  Selective(const base::Cancel& c, const cache::DB& db, const Resolution& res,
            const Renderer& renderer)
      : c_(c), db_(db), res_(res), renderer_(renderer) {}

  base::Result<bool> HasNotes(std::string_view space) override {
    if (!Contains(res_.read, space)) return false;
    return db_.HasNotes(c_, space, VisibleTypes(space, res_.write));
  }

  base::Status Mandatory(const std::function<bool(const cache::NoteRow&, std::string_view)>& each,
                         const WantedBody& wanted) override {
    bool more = true;
    const auto pass = [&](std::string_view reason) {
      return [&more, &each, reason](cache::NoteRow&& n) { return more = each(n, reason); };
    };
    // Pinned notes are few: the write space's first, then newer ones, then by space.
    auto pinned = db_.PinnedNotes(c_, res_.read);
    if (!pinned) return base::Fail(std::move(pinned.error()));
    std::erase_if(*pinned, [&](const cache::NoteRow& n) {
      const std::vector<std::string> types = VisibleTypes(n.space, res_.write);
      return !types.empty() && !Contains(types, n.type);
    });
    std::sort(pinned->begin(), pinned->end(),
              [&](const cache::NoteRow& a, const cache::NoteRow& b) {
                const bool aw = a.space == res_.write, bw = b.space == res_.write;
                if (aw != bw) return aw;
                if (Newer(&a, &b) != Newer(&b, &a)) return Newer(&a, &b);
                return a.space < b.space;
              });
    for (const cache::NoteRow& key : *pinned) {
      auto note = db_.Note(c_, key.space, key.slug);
      if (!note) return base::Fail(std::move(note.error()));
      if (*note && !pass("pinned")(std::move(**note))) return {};
    }
    // Then the user's profile and feedback: the personal space's, then the write space's. They
    // may be many, and most cannot fit once the first are taken: those are not read whole.
    std::vector<std::string_view> spaces;
    if (Contains(res_.read, kPersonal)) spaces.push_back(kPersonal);
    if (res_.write != kPersonal && Contains(res_.read, res_.write)) spaces.push_back(res_.write);
    for (std::string_view space : spaces) {
      for (std::string_view type : {kTypeUser, kTypeFeedback}) {
        base::Status st = db_.NewestNotes(c_, space, type, pass(type), wanted);
        if (!st || !more) return st;
      }
    }
    return {};
  }

  base::Result<std::optional<cache::NoteRow>> Visible(std::string_view space,
                                                      std::string_view slug) override {
    auto note = db_.Note(c_, space, slug);
    if (!note || !*note) return note;
    const std::vector<std::string> types = VisibleTypes(space, res_.write);
    if (!types.empty() && !Contains(types, (*note)->type)) return std::optional<cache::NoteRow>();
    return note;
  }

  base::Status Recent(const std::function<bool(const cache::NoteRow&)>& each,
                      const WantedBody& wanted) override {
    if (!Contains(res_.read, res_.write)) return {};
    return db_.NewestNotes(
        c_, res_.write, std::nullopt, [&](cache::NoteRow&& n) { return each(n); }, wanted);
  }

  base::Result<size_t> IndexTotal() override {
    size_t total = 0;
    for (const std::string& space : res_.read) {
      auto n = db_.CountNotes(c_, space, VisibleTypes(space, res_.write));
      if (!n) return base::Fail(std::move(n.error()));
      total += static_cast<size_t>(*n);
    }
    return total;
  }

  base::Result<std::vector<IndexLine>> IndexLines(size_t n) override {
    std::vector<IndexLine> lines;
    for (const std::string& space : res_.read) {
      if (lines.size() >= n) break;
      // The space's notes with an index entry all come before the others, so whether its index
      // has sections is known when the first note without one arrives.
      bool has_sections = false;
      base::Status st =
          db_.IndexOrder(c_, space, VisibleTypes(space, res_.write), [&](cache::NoteRow&& note) {
            has_sections = has_sections || !note.section.empty();
            lines.push_back(renderer_.LineOf(note, has_sections));
            return lines.size() < n;
          });
      if (!st) return base::Fail(std::move(st.error()));
    }
    return lines;
  }

 private:
  const base::Cancel& c_;
  const cache::DB& db_;
  const Resolution& res_;
  const Renderer& renderer_;
};

}  // namespace

std::vector<std::string> VisibleTypes(std::string_view space, std::string_view write) {
  if (space == kPersonal && write != kPersonal) {
    return {std::string(kTypeUser), std::string(kTypeFeedback)};
  }
  return {};
}

std::unique_ptr<NoteSource> SelectiveSource(const base::Cancel& c, const cache::DB& view,
                                            const Resolution& res, const Renderer& renderer) {
  return std::make_unique<Selective>(c, view, res, renderer);
}

}  // namespace kavro::startctx
