// The search as one statement, for the tests and the benchmark that compare DB::Search with it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "cache/cache.h"

namespace kavro::cache::testutil {

// The single statement that searched before hits were cut to the limit first: every match
// ranked, joined and given a snippet from its whole body, then ordered by rank, space and slug.
inline base::Result<std::vector<Hit>> SearchByOneStatement(
    const DB& db, const std::string& query, const std::optional<std::vector<std::string>>& spaces,
    int64_t limit) {
  std::string sql =
      "SELECT n.space, n.slug, n.name, n.description, n.type, n.trust,\n"
      "snippet(notes_fts, 4, '«', '»', '…', 14), bm25(notes_fts, 8.0, 4.0, 2.0, 2.0, 1.0) AS r\n"
      "FROM notes_fts JOIN notes n ON n.rowid = notes_fts.rowid\n"
      "WHERE notes_fts MATCH ?";
  base::sqlite::Args args{query};
  if (spaces) {
    sql += " AND n.space IN (";
    for (size_t i = 0; i < spaces->size(); ++i) {
      sql += i == 0 ? "?" : ", ?";
      args.emplace_back((*spaces)[i]);
    }
    sql += ")";
  }
  sql += "\nORDER BY r, n.space, n.slug LIMIT ?";
  args.emplace_back(limit);
  std::vector<Hit> out;
  auto st = db.SQL()->Query(base::Cancel(), sql, args, [&](const base::sqlite::Row& r) {
    out.push_back(
        {r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5), r.Text(6), r.Double(7)});
  });
  if (!st) return base::Fail(std::move(st.error()));
  return out;
}

// The single statement that matched before matches were ranked on the full-text table first.
inline base::Result<std::vector<Match>> MatchByOneStatement(const DB& db, const std::string& query,
                                                            const std::vector<std::string>& spaces,
                                                            int64_t limit) {
  std::string sql =
      "SELECT n.space, n.slug, bm25(notes_fts, 8.0, 4.0, 2.0, 2.0, 1.0) AS r\n"
      "FROM notes_fts JOIN notes n ON n.rowid = notes_fts.rowid\n"
      "WHERE notes_fts MATCH ? AND n.space IN (";
  base::sqlite::Args args{query};
  for (size_t i = 0; i < spaces.size(); ++i) {
    sql += i == 0 ? "?" : ", ?";
    args.emplace_back(spaces[i]);
  }
  sql += ")\nORDER BY r, n.slug LIMIT ?";
  args.emplace_back(limit);
  std::vector<Match> out;
  auto st = db.SQL()->Query(base::Cancel(), sql, args, [&](const base::sqlite::Row& r) {
    out.push_back({r.Text(0), r.Text(1), r.Double(2)});
  });
  if (!st) return base::Fail(std::move(st.error()));
  return out;
}

}  // namespace kavro::cache::testutil
