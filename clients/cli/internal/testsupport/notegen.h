// Generated memory notes for the benchmarks: words drawn from a Zipf-like vocabulary (a few words
// in most notes, a long tail of rare ones), 120 words a note unless asked for more, mostly project
// and reference notes with a few profile and feedback ones, a few pinned notes, a MEMORY.md entry
// under one of ten sections for a third of the notes, and times with many equal values. The same
// index always gives the same note.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kavro::testsupport {

struct GeneratedNote {
  std::string slug;
  std::string name;
  std::string description;
  std::string type;     // "user", "feedback", "project" or "reference"
  std::string updated;  // RFC 3339, whole seconds, UTC
  std::string body;
  bool pinned = false;
  bool indexed = false;  // has a MEMORY.md entry
  std::string section;   // the entry's section
  int64_t position = 0;  // the entry's position in MEMORY.md

  // The note as a file of a memory folder: front matter, then the body.
  std::string File() const;
};

class NoteGenerator {
 public:
  // Bodies of `body_words` words: the default makes rows of about 0.95 KB of JSON, 370 words rows
  // of about 2.4 KB.
  explicit NoteGenerator(int body_words = kBodyWords);

  GeneratedNote Note(int i) const;
  // Note i as the server's sync routes send it: a "memory_note" row of the space, id "note-<i>".
  base::json::Value Row(int i, std::string_view space_id) const;
  // The word of the given popularity rank, 0 the most common.
  std::string Word(int rank) const;
  // MEMORY.md of the notes 0 to n-1: the indexed ones under their sections.
  std::string Index(int n) const;

  static constexpr int kVocabulary = 20000;
  static constexpr int kSections = 10;
  static constexpr int kBodyWords = 120;

 private:
  std::vector<double> cumulative_;  // Zipf weights of the ranks, summed
  int body_words_;
};

}  // namespace kavro::testsupport
