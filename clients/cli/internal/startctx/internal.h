// What the files of startctx share among themselves: the renderer of the context's chunks and the
// helpers of the assembly. Not for other packages.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache.h"
#include "startctx/startctx.h"

namespace kavro::startctx {

// TrimSpace drops leading and trailing white space (the White_Space property and U+001C-U+001F).
std::string_view TrimSpace(std::string_view s);

// ClipText shortens text to max, counting one per character and two above U+FFFF: the longest
// start within max - 1, trailing blanks removed, then "…".
std::string ClipText(std::string_view text, int64_t max);

// One line of the memory index before layout.
struct IndexLine {
  std::string space;
  std::string section;  // heading the line belongs under; empty for none
  std::string text;     // the finished list item

  bool operator==(const IndexLine&) const = default;
};

struct IndexLayout {
  int64_t shown = 0;
  std::string text;
};

// Writes the chunks of one build's context text in the session's language; texts are measured
// in the build budget's units.
struct Renderer {
  std::string lang;
  Budget budget;
  std::map<std::string, std::string> orgs;  // space key to its organisation's slug

  // The header lines (what the context is, the write space, the read spaces, the branch, and
  // when the write space has no notes a line saying so), ending with a line feed.
  std::string Header(const Request& req, const Resolution& res, bool has_write_notes) const;
  // The note's kavro-note block; the date of its last change, no version.
  std::string Note(const cache::NoteRow& row, std::string_view reason) const;
  // The space as shown in tags: "org/space" when its organisation is known and the key has no
  // organisation yet.
  std::string Qualify(std::string_view space) const;
  // The index lines of every read space in read order, placed entries first.
  std::vector<IndexLine> IndexLines(const Resolution& res,
                                    const std::vector<cache::NoteRow>& notes) const;
  // The index line of one note; `has_sections` tells whether the space's index has sections, so
  // that a note without an entry goes under "Other".
  IndexLine LineOf(const cache::NoteRow& note, bool has_sections) const;
  std::string IndexOpen(std::string_view space) const;
  // Lays the lines out within max units: whole lines only, one block per space, and a closing
  // hint that tells how many lines were left out.
  IndexLayout LayoutIndex(const std::vector<IndexLine>& lines, int64_t max) const;
  // The same for the first lines of `total`: the hint counts the lines not given as well.
  IndexLayout LayoutIndex(const std::vector<IndexLine>& lines, size_t total, int64_t max) const;
};

inline constexpr std::string_view kTypeUser = "user";
inline constexpr std::string_view kTypeFeedback = "feedback";

// Newer: a's updated time is greater, or equal with the smaller slug.
bool Newer(const cache::NoteRow* a, const cache::NoteRow* b);

// The notes that must always be shown, in order, each with its reason: pinned notes (the write
// space's first), then the personal space's user and feedback notes, then the write space's.
struct Candidate {
  const cache::NoteRow* note;
  std::string_view reason;
};
std::vector<Candidate> MandatoryCandidates(const std::vector<cache::NoteRow>& notes,
                                           std::string_view write);

// The write space's notes, newest first.
std::vector<const cache::NoteRow*> Recent(const std::vector<cache::NoteRow>& notes,
                                          std::string_view write);

// Whether a streamed read should hand over the note with this body: false only when `each` would
// pass it over without a change, so that a source may skip it unread.
using WantedBody = std::function<bool(std::string_view body)>;

// What a build reads of the notes cache. A note is visible when it is in a read space, unless it is
// a note of the personal space other than the user's profile and feedback while the session
// writes elsewhere; the build sees visible notes only.
class NoteSource {
 public:
  virtual ~NoteSource() = default;
  // Whether a visible note is in the space.
  virtual base::Result<bool> HasNotes(std::string_view space) = 0;
  // The mandatory candidates in the order of MandatoryCandidates, each with its reason, until
  // `each` returns false; candidates that `wanted` refuses may be left out.
  virtual base::Status Mandatory(
      const std::function<bool(const cache::NoteRow&, std::string_view reason)>& each,
      const WantedBody& wanted) = 0;
  // The note of a full-text match when it is visible.
  virtual base::Result<std::optional<cache::NoteRow>> Visible(std::string_view space,
                                                              std::string_view slug) = 0;
  // The write space's notes newest first (Recent), until `each` returns false; notes that
  // `wanted` refuses may be left out.
  virtual base::Status Recent(const std::function<bool(const cache::NoteRow&)>& each,
                              const WantedBody& wanted) = 0;
  // The number of memory-index lines of the read spaces.
  virtual base::Result<size_t> IndexTotal() = 0;
  // The first n memory-index lines, in the order of Renderer::IndexLines.
  virtual base::Result<std::vector<IndexLine>> IndexLines(size_t n) = 0;
};

// Makes the source of one build from the view it reads, its spaces and its renderer.
using SourceMaker = std::function<std::unique_ptr<NoteSource>(
    const base::Cancel& c, const cache::DB& view, const Resolution& res, const Renderer& renderer)>;

// The source that reads only what a build shows, query by query.
std::unique_ptr<NoteSource> SelectiveSource(const base::Cancel& c, const cache::DB& view,
                                            const Resolution& res, const Renderer& renderer);

// The notes of `space` that are visible to a session writing to `write`: every type (an empty
// list), or the user's profile and feedback only.
std::vector<std::string> VisibleTypes(std::string_view space, std::string_view write);

// BuildFrom is Build with the notes read through the source that `make` gives.
base::Result<SessionContext> BuildFrom(const base::Cancel& c, const cache::DB& db,
                                       const Request& req, const SourceMaker& make);

// The full-text terms a branch name yields: the issue key as a phrase "abc 12", then the
// branch's words that are not generic, not the key's project, not digits only and of 3 or more
// characters.
std::vector<std::string> SignalTerms(std::string_view branch);

}  // namespace kavro::startctx
