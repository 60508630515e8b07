// What the files of startctx share among themselves: the renderer of the context's chunks and the
// helpers of the assembly. Not for other packages.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "startctx/startctx.h"

namespace kavro::cache {
struct NoteRow;
}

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
  std::string IndexOpen(std::string_view space) const;
  // Lays the lines out within max units: whole lines only, one block per space, and a closing
  // hint that tells how many lines were left out.
  IndexLayout LayoutIndex(const std::vector<IndexLine>& lines, int64_t max) const;
};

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

// The full-text terms a branch name yields: the issue key as a phrase "abc 12", then the
// branch's words that are not generic, not the key's project, not digits only and of 3 or more
// characters.
std::vector<std::string> SignalTerms(std::string_view branch);

}  // namespace kavro::startctx
