/*
 * Makes repeatable memory notes from a made-up vocabulary. The constructor sums the rank weights,
 * Note draws ranks against those sums with a generator seeded from the index, and Word spells each
 * rank. Row and Index call Note again instead of storing anything, so their output agrees for the
 * same index and body length.
 */
#include "testsupport/notegen.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <random>

namespace kavro::testsupport {
namespace {

constexpr const char* kSyllables[] = {"ka", "ro", "mi", "te", "lu", "sa", "no", "vi",  "de", "pa",
                                      "ri", "go", "be", "tu", "fa", "le", "zo", "chi", "ma", "en"};
// Must equal the number of entries in kSyllables, since it is the base in which Word spells ranks.
constexpr int kSyllableCount = 20;
constexpr const char* kTypes[] = {"project", "reference", "project",  "feedback",
                                  "project", "user",      "reference"};

}  // namespace

NoteGenerator::NoteGenerator(int body_words) : cumulative_(kVocabulary), body_words_(body_words) {
  double sum = 0;
  for (int k = 0; k < kVocabulary; ++k) {
    sum += 1.0 / std::pow(k + 1.0, 1.05);
    cumulative_[static_cast<size_t>(k)] = sum;
  }
}

// Writes rank + 20 in base 20, lowest digit first, one syllable a digit. Rank 0 is 20, digits 0
// and 1, so "karo"; rank 1 is 21, so "roro". Different ranks give different words.
std::string NoteGenerator::Word(int rank) const {
  std::string w;
  int n = rank + kSyllableCount;  // at least two syllables
  while (n > 0) {
    w += kSyllables[n % kSyllableCount];
    n /= kSyllableCount;
  }
  return w;
}

GeneratedNote NoteGenerator::Note(int i) const {
  // The product wraps modulo 2^32 and the multiplier is odd, so different indexes get different
  // seeds.
  std::mt19937 rng(static_cast<uint32_t>(i) * 2654435761u + 17u);
  std::uniform_real_distribution<double> uniform(0, cumulative_.back());
  const auto word = [&] {
    // Finds the first rank whose sum reaches the draw. Rank 0 has weight 1, so draws up to 1.0
    // give it; later ranks own ever narrower ranges.
    const auto it = std::lower_bound(cumulative_.begin(), cumulative_.end(), uniform(rng));
    return Word(static_cast<int>(it - cumulative_.begin()));
  };
  GeneratedNote n;
  n.slug = "note-" + std::to_string(i);
  n.name = word() + " " + word() + " " + word();
  n.description = "How " + word() + " " + word() + " works with " + word();
  // A memory is mostly project and reference notes: one in a hundred is the user's profile,
  // one in ten feedback.
  n.type = i % 100 == 0 ? "user" : i % 10 == 1 ? "feedback" : i % 2 ? "reference" : "project";
  n.pinned = i % 997 == 0;
  // Month, day and hour repeat together every 84 notes: notes 0 and 84 both get
  // 2024-01-01T00:00:00Z. Days stop at 28, so they exist in every month.
  char updated[32];
  // Few distinct times, so that many notes tie on them.
  std::snprintf(updated, sizeof updated, "2024-%02d-%02dT%02d:00:00Z", 1 + i % 12, 1 + i % 28,
                i % 3 * 8);
  n.updated = updated;
  for (int w = 0; w < body_words_; ++w) {
    n.body += word();
    n.body += w % 15 == 14 ? ".\n" : " ";
  }
  if (i % 3 == 0) {
    n.indexed = true;
    n.section = "Section " + std::to_string(i % kSections);
    // Counts the indexed notes in index order: notes 0, 3 and 6 get 0, 1 and 2.
    n.position = i / 3;
  }
  return n;
}

base::json::Value NoteGenerator::Row(int i, std::string_view space_id) const {
  const GeneratedNote n = Note(i);
  return {{"id", "note-" + std::to_string(i)},
          {"space_id", space_id},
          {"slug", n.slug},
          {"name", n.name},
          {"description", n.description},
          {"type", n.type},
          {"status", "active"},
          {"trust", "high"},
          {"version", 1},
          {"updated_at", n.updated},
          {"body", n.body}};
}

std::string GeneratedNote::File() const {
  std::string out = "---\nname: " + name + "\ndescription: " + description + "\ntype: " + type;
  if (pinned) out += "\npinned: true";
  out += "\nmodified: " + updated + "\n---\n" + body;
  return out;
}

std::string NoteGenerator::Index(int n) const {
  std::map<std::string, std::vector<std::string>> by_section;
  // The step must match the i % 3 test in Note; other notes have no section.
  for (int i = 0; i < n; i += 3) {
    const GeneratedNote note = Note(i);
    by_section[note.section].push_back("- [" + note.name + "](" + note.slug + ".md) — " +
                                       note.description + "\n");
  }
  std::string out = "# Memory\n";
  // The map sorts section titles as text, which equals number order only while the numbers have
  // one digit.
  for (const auto& [section, lines] : by_section) {
    out += "\n## " + section + "\n";
    for (const std::string& line : lines) out += line;
  }
  return out;
}

}  // namespace kavro::testsupport
