/*
 * Measures parsing throughput on two synthetic inputs, a note using many header forms and an index
 * of thousands of entries. Each benchmark builds its input once before the timed loop, so that
 * only the parser is measured.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "memfmt/memfmt.h"

namespace kavro::memfmt {
namespace {

std::string TypicalNote() {
  std::string note =
      "---\n"
      "name: Deploy checklist\n"
      "description: \"Steps before a release, and why they matter\"\n"
      "type: project\n"
      "tags: [release, ops, \"ci\"]\n"
      "metadata:\n"
      "  pinned: yes\n"
      "  modified: 2024-03-05T10:20:30Z\n"
      "summary: >\n"
      "  Run the checks in order,\n"
      "  then tag.\n"
      "---\n"
      "# Deploy checklist\n\n";
  // The 20 steps hold 60 links but only 22 distinct slugs, since "ci-setup" and "release-notes"
  // recur in each step; dropping repeats is thus part of the measured work.
  for (int i = 0; i < 20; ++i) {
    note += "## Step " + std::to_string(i) + "\n";
    note += "Run the suite, see [[ci-setup]] and [[release-notes|notes]] first.\n";
    note += "**Why:** the cache must be warm before [[step-" + std::to_string(i) + "]].\n\n";
  }
  return note;
}

// 50 sections of 100 items give 5000 entries. Section and item number together make each slug
// unique, so none is dropped as a repeat.
std::string LargeIndex() {
  std::string index = "# Memory\n\n";
  for (int section = 0; section < 50; ++section) {
    index += "## Section " + std::to_string(section) + "\n";
    for (int i = 0; i < 100; ++i) {
      const std::string slug = "note-" + std::to_string(section) + "-" + std::to_string(i);
      index += "- [Note " + slug + "](" + slug + ".md) — what this note is about\n";
    }
    index += "\n";
  }
  return index;
}

void BM_ParseNote(benchmark::State& state) {
  const std::string note = TypicalNote();
  for (auto _ : state) benchmark::DoNotOptimize(ParseNote("memory/deploy-checklist.md", note));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * note.size()));
}
BENCHMARK(BM_ParseNote);

void BM_ParseIndex(benchmark::State& state) {
  const std::string index = LargeIndex();
  for (auto _ : state) benchmark::DoNotOptimize(ParseIndex(index));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * index.size()));
}
BENCHMARK(BM_ParseIndex);

}  // namespace
}  // namespace kavro::memfmt
