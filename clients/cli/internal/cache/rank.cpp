// The full-text rank as its own auxiliary function: the very bm25 value of the built-in function,
// computed with less work per row. The built-in one looks up each row's size in the table of
// document sizes with a fresh seek and merges the positions of all phrases into one list before it
// counts them; matches arrive in rowid order, so here one cursor walks that table forward, and each
// phrase's positions are counted on their own. The arithmetic is the built-in function's, term for
// term, so both give the same doubles.
#include <sqlite3.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "cache/internal.h"

namespace kavro::cache::internal {
namespace {

constexpr double kK1 = 1.2;
constexpr sqlite3_int64 kStepsBeforeSeek = 16;
constexpr double kB = 0.75;

// What stays the same for one query: the average row size, the inverse document frequency of each
// phrase, and the cursor over the document sizes.
struct QueryData {
  double avgdl = 0;
  std::vector<double> idf;
  std::vector<double> freq;     // per phrase, reused for every row
  std::vector<double> weights;  // per column, from the arguments
  sqlite3_stmt* sizes = nullptr;
  sqlite3_int64 size_id = -1;  // the row the cursor is on; -1 before the first step
  sqlite3_int64 size = 0;      // its size in tokens, all columns

  ~QueryData() { sqlite3_finalize(sizes); }
};

int CountRow(const Fts5ExtensionApi*, Fts5Context*, void* n) {
  ++*static_cast<sqlite3_int64*>(n);
  return SQLITE_OK;
}

int NewQueryData(const Fts5ExtensionApi* api, Fts5Context* fts, int nargs, sqlite3_value** args,
                 QueryData& d) {
  for (int col = 0; col < api->xColumnCount(fts); ++col) {
    d.weights.push_back(nargs > col ? sqlite3_value_double(args[col]) : 1.0);
  }
  sqlite3_int64 rows = 0, tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) return rc;
  d.avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
  const int phrases = api->xPhraseCount(fts);
  d.idf.assign(static_cast<size_t>(phrases), 0);
  d.freq.assign(static_cast<size_t>(phrases), 0);
  for (int i = 0; i < phrases; ++i) {
    sqlite3_int64 hits = 0;
    rc = api->xQueryPhrase(fts, i, &hits, CountRow);
    if (rc != SQLITE_OK) return rc;
    double idf = log((rows - hits + 0.5) / (hits + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    d.idf[static_cast<size_t>(i)] = idf;
  }
  return SQLITE_OK;
}

// The sum of a document-size record: one varint per column.
sqlite3_int64 SumVarints(const unsigned char* p, int n) {
  sqlite3_int64 sum = 0;
  for (int i = 0; i < n;) {
    uint64_t v = 0;
    int k = 0;
    for (; k < 8 && i + k < n && (p[i + k] & 0x80); ++k) v = (v << 7) | (p[i + k] & 0x7f);
    if (i + k >= n) break;
    v = k == 8 ? (v << 8) | p[i + k] : (v << 7) | p[i + k];
    sum += static_cast<sqlite3_int64>(v);
    i += k + 1;
  }
  return sum;
}

// RowSize moves the cursor forward to the row and returns its size; a row behind the cursor, or
// far ahead of it, starts it again there. Falls back to the extension API when the row has no size
// record.
int RowSize(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3* db, QueryData& d,
            sqlite3_int64 rowid, double& out) {
  if (d.sizes == nullptr) {
    int rc = sqlite3_prepare_v2(db, "SELECT id, sz FROM notes_fts_docsize WHERE id >= ?1", -1,
                                &d.sizes, nullptr);
    if (rc != SQLITE_OK) return rc;
  }
  // Close rows are stepped to; a row far ahead, as sparse matches give, is sought.
  if (rowid < d.size_id || d.size_id < 0 || rowid - d.size_id > kStepsBeforeSeek) {
    sqlite3_reset(d.sizes);
    sqlite3_bind_int64(d.sizes, 1, rowid);
    d.size_id = -1;
  }
  while (d.size_id < rowid) {
    const int rc = sqlite3_step(d.sizes);
    if (rc != SQLITE_ROW) {
      if (rc != SQLITE_DONE) return rc;
      d.size_id = INT64_MAX;
      break;
    }
    d.size_id = sqlite3_column_int64(d.sizes, 0);
    d.size = SumVarints(static_cast<const unsigned char*>(sqlite3_column_blob(d.sizes, 1)),
                        sqlite3_column_bytes(d.sizes, 1));
  }
  if (d.size_id == rowid) {
    out = static_cast<double>(d.size);
    return SQLITE_OK;
  }
  int tokens = 0;
  const int rc = api->xColumnSize(fts, -1, &tokens);
  out = static_cast<double>(tokens);
  return rc;
}

void Rank(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nargs,
          sqlite3_value** args) {
  auto* d = static_cast<QueryData*>(api->xGetAuxdata(fts, 0));
  if (d == nullptr) {
    auto fresh = std::make_unique<QueryData>();
    if (int rc = NewQueryData(api, fts, nargs, args, *fresh); rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    d = fresh.get();
    const int rc =
        api->xSetAuxdata(fts, fresh.release(), [](void* p) { delete static_cast<QueryData*>(p); });
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
  }
  // Each phrase's weighted frequency, its instances counted in the order the built-in function
  // visits them (by column, then offset), so that the sums come out the same.
  for (size_t i = 0; i < d->freq.size(); ++i) {
    double f = 0;
    Fts5PhraseIter it;
    int col = 0, off = 0;
    for (api->xPhraseFirst(fts, static_cast<int>(i), &it, &col, &off); col >= 0;
         api->xPhraseNext(fts, &it, &col, &off)) {
      f += d->weights[static_cast<size_t>(col)];
    }
    d->freq[i] = f;
  }
  double D = 0;
  if (int rc = RowSize(api, fts, sqlite3_context_db_handle(ctx), *d, api->xRowid(fts), D);
      rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  double score = 0.0;
  for (size_t i = 0; i < d->freq.size(); ++i) {
    score += d->idf[i] *
             ((d->freq[i] * (kK1 + 1.0)) / (d->freq[i] + kK1 * (1 - kB + kB * D / d->avgdl)));
  }
  sqlite3_result_double(ctx, -1.0 * score);
}

int Register(sqlite3* db, char**, const sqlite3_api_routines*) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) return SQLITE_OK;
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  // Without full-text search the statements that use the rank fail on their own.
  if (api == nullptr || api->iVersion < 2) return SQLITE_OK;
  return api->xCreateFunction(api, "kavro_bm25", nullptr, Rank, nullptr);
}

}  // namespace

void RegisterRank() {
  static std::once_flag once;
  std::call_once(once, [] { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&Register)); });
}

}  // namespace kavro::cache::internal
