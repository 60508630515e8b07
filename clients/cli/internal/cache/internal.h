// What the files of package cache share among themselves; not for other packages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/sqlite.h"
#include "cache/cache.h"

namespace kavro::cache::internal {

// The bm25 rank of a full-text match with the column weights slug 8, name 4, description 2,
// index text 2 and body 1; lower is better. kavro_bm25 gives the built-in bm25's values with less
// work (rank.cpp).
inline constexpr std::string_view kRank = "kavro_bm25(notes_fts, 8.0, 4.0, 2.0, 2.0, 1.0)";

// RegisterRank makes kavro_bm25 a full-text function of every database connection the process
// opens from now on; called before the cache opens its pools.
void RegisterRank();

// The marks of an IN list for n keys; "NULL" for none, so that the condition matches no row.
inline std::string Placeholders(size_t n) {
  if (n == 0) return "NULL";
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

inline void AppendAll(base::sqlite::Args& args, const std::vector<std::string>& values) {
  for (const std::string& v : values) args.emplace_back(v);
}

// The note of a row whose first eleven columns are space, slug, file name, name, description,
// type, pinned, trust, author type, updated and body.
NoteRow NoteOf(const base::sqlite::Row& r);
}  // namespace kavro::cache::internal
