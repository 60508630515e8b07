// Full-text search with snippets. The work is bounded whatever the cache holds: matches are ranked
// and cut to the limit before any snippet is made, snippets are made for the shown hits only, a
// note too long for the snippet maker is searched a window at a time, and every snippet has a
// bounded length.
#include <algorithm>
#include <set>
#include <tuple>

#include "base/utf8.h"
#include "cache/cache.h"
#include "cache/internal.h"

namespace kavro::cache {

using base::Cancel;
using base::Fail;
using base::Result;
using base::Status;
using base::sqlite::Args;
using base::sqlite::Row;

namespace {

// Snippets come from the body column, marked with « and », with … at cuts, 14 tokens at most.
constexpr std::string_view kSnippet = "snippet(notes_fts, 4, '«', '»', '…', 14)";

// A body of up to this many characters gets its snippet from the full-text table itself; the
// snippet maker's work grows with the square of a body's matches.
constexpr int64_t kWholeBodyChars = 8192;
// A longer body is cut into windows of at most this many bytes, and the snippet comes from the
// first window that holds a search term among the first kWindowsSearched.
constexpr size_t kWindowBytes = 8192;
constexpr int kWindowsSearched = 64;
// The characters of a long body that are read for the windows: enough for kWindowsSearched.
constexpr int64_t kSearchedChars = int64_t{kWindowBytes} * kWindowsSearched;

// Snippet lengths in characters: a run without blanks longer than kRunChars is shortened, and so
// is a whole snippet longer than kSnippetChars.
constexpr size_t kRunChars = 80;
constexpr size_t kSnippetChars = 400;

constexpr std::string_view kEllipsis = "…";

// A cut takes this many matches beyond the limit, so that a run of equal ranks at the limit can
// be ordered by space and slug without ranking every match again.
constexpr int64_t kBeyondCut = 64;
// Limits above this take the ordered statement.
constexpr int64_t kLargestCut = int64_t{1} << 30;

// One match as a ranking statement gives it. Its snippet is made there, as the statement keeps
// the row among its best ones; SQLite evaluates it for no other row. It is absent for a long body.
struct Ranked {
  int64_t rowid = 0;
  double rank = 0;
  std::optional<std::string> snippet;
  std::string space, slug;
};

// The snippet column of a ranking statement, `body` naming the body column.
std::string SnippetColumn(std::string_view body) {
  return "CASE WHEN length(" + std::string(body) + ") <= " + std::to_string(kWholeBodyChars) +
         " THEN " + std::string(kSnippet) + " END";
}

// RankedCut ranks the matches on the full-text table alone (joined to the notes only to keep the
// given spaces), takes the best limit + kBeyondCut, and keeps those ranked at least as well as the
// one at the limit. Empty when the run of ranks equal to that one may go on past the rows taken.
Result<std::optional<std::vector<Ranked>>> RankedCut(
    const Cancel& c, base::sqlite::Querier& q, const std::string& query,
    const std::optional<std::vector<std::string>>& spaces, int64_t limit) {
  std::string sql;
  Args args{query};
  if (spaces) {
    sql = "SELECT notes_fts.rowid, " + std::string(internal::kRank) + " AS r, " +
          SnippetColumn("n.body") +
          "\n"
          "FROM notes_fts JOIN notes n ON n.rowid = notes_fts.rowid\n"
          "WHERE notes_fts MATCH ? AND n.space IN (" +
          internal::Placeholders(spaces->size()) + ")\nORDER BY r LIMIT ?";
    internal::AppendAll(args, *spaces);
  } else {
    sql = "SELECT rowid, " + std::string(internal::kRank) + " AS r, " +
          SnippetColumn("notes_fts.body") +
          "\n"
          "FROM notes_fts WHERE notes_fts MATCH ? ORDER BY r LIMIT ?";
  }
  const int64_t taken = limit + kBeyondCut;
  args.emplace_back(taken);
  std::vector<Ranked> rows;
  Status st = q.Query(c, sql, args, [&](const Row& r) {
    rows.push_back({r.Int(0), r.Double(1), r.OptText(2), {}, {}});
  });
  if (!st) return Fail(std::move(st.error()));
  const size_t n = static_cast<size_t>(limit);
  if (rows.size() > n) {
    const double last = rows[n - 1].rank;
    if (static_cast<int64_t>(rows.size()) == taken && rows.back().rank == last) {
      return std::optional<std::vector<Ranked>>();
    }
    while (rows.back().rank != last) rows.pop_back();
  }
  return std::optional<std::vector<Ranked>>(std::move(rows));
}

// RankedInOrder ranks every match in the final order, ties of rank broken by space, then slug;
// a negative limit takes them all.
Result<std::vector<Ranked>> RankedInOrder(const Cancel& c, base::sqlite::Querier& q,
                                          const std::string& query,
                                          const std::optional<std::vector<std::string>>& spaces,
                                          int64_t limit) {
  std::string sql = "SELECT n.rowid, " + std::string(internal::kRank) + " AS r, " +
                    SnippetColumn("n.body") +
                    ", n.space, n.slug\n"
                    "FROM notes_fts JOIN notes n ON n.rowid = notes_fts.rowid\n"
                    "WHERE notes_fts MATCH ?";
  Args args{query};
  if (spaces) {
    sql += " AND n.space IN (" + internal::Placeholders(spaces->size()) + ")";
    internal::AppendAll(args, *spaces);
  }
  sql += "\nORDER BY r, n.space, n.slug LIMIT ?";
  args.emplace_back(limit);
  std::vector<Ranked> rows;
  Status st = q.Query(c, sql, args, [&](const Row& r) {
    rows.push_back({r.Int(0), r.Double(1), r.OptText(2), r.Text(3), r.Text(4)});
  });
  if (!st) return Fail(std::move(st.error()));
  return rows;
}

// NextWindow is the end of the window of body that starts at `from`: at most kWindowBytes on,
// cut after the last blank of its second half, else at a character boundary.
size_t NextWindow(std::string_view body, size_t from) {
  size_t end = std::min(body.size(), from + kWindowBytes);
  if (end == body.size()) return end;
  for (size_t i = end; i > from + kWindowBytes / 2; --i) {
    const char ch = body[i - 1];
    if (ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r') return i;
  }
  while (end > from + 1 && (static_cast<unsigned char>(body[end]) & 0xC0) == 0x80) --end;
  return end;
}

// WindowSnippet makes the snippet of a long body from one window of it, in a private in-memory
// full-text table: the first window that holds any of the terms, else the first window. An
// ellipsis marks text of the body left out on either side; `more` tells that the body goes on
// past the text given.
Result<std::string> WindowSnippet(const Cancel& c, const std::vector<std::string>& terms,
                                  std::string_view body, bool more) {
  auto conn = base::sqlite::Conn::Open("", base::sqlite::Mode::kMemory, {});
  if (!conn) return Fail(std::move(conn.error()));
  base::sqlite::Conn& w = **conn;
  // A second column whose one token every row holds lets a window without a term still match,
  // which the snippet maker needs; it never shows in a snippet of the first column.
  auto made = w.Exec(c,
                     "CREATE VIRTUAL TABLE w USING fts5(body, anchor, "
                     "tokenize='unicode61 remove_diacritics 2')");
  if (!made) return Fail(std::move(made.error()));
  const std::string any = BuildQuery(terms, "OR");

  size_t start = 0, end = NextWindow(body, 0);
  for (size_t from = 0, k = 0; from < body.size() && k < kWindowsSearched; ++k) {
    const size_t to = NextWindow(body, from);
    if (auto st = w.Exec(c, "DELETE FROM w"); !st) return Fail(std::move(st.error()));
    auto put = w.Exec(c, "INSERT INTO w(rowid, body, anchor) VALUES (1, ?, 'a')",
                      {body.substr(from, to - from)});
    if (!put) return Fail(std::move(put.error()));
    auto found = w.QueryRow(c, "SELECT 1 FROM w WHERE w MATCH ?", {any}, [](const Row&) {});
    if (!found) return Fail(std::move(found.error()));
    if (*found) {
      start = from;
      end = to;
      break;
    }
    from = to;
  }
  if (auto st = w.Exec(c, "DELETE FROM w"); !st) return Fail(std::move(st.error()));
  auto put = w.Exec(c, "INSERT INTO w(rowid, body, anchor) VALUES (1, ?, 'a')",
                    {body.substr(start, end - start)});
  if (!put) return Fail(std::move(put.error()));
  std::string snippet;
  auto found =
      w.QueryRow(c, "SELECT snippet(w, 0, '«', '»', '…', 14) FROM w WHERE w MATCH ?",
                 {"(" + any + ") OR anchor : a"}, [&](const Row& r) { snippet = r.Text(0); });
  if (!found) return Fail(std::move(found.error()));
  if (start > 0 && !snippet.starts_with(kEllipsis)) snippet.insert(0, kEllipsis);
  if ((more || end < body.size()) && !snippet.ends_with(kEllipsis)) snippet += kEllipsis;
  return snippet;
}

// Clip keeps the first max - 1 characters of text and adds an ellipsis, when text is longer.
std::string Clip(std::string_view text, size_t max) {
  if (base::RuneCount(text) <= max) return std::string(text);
  std::string out(base::TruncateRunes(text, max - 1));
  out += kEllipsis;
  return out;
}

// BoundSnippet shortens every run of non-blank characters longer than kRunChars and then the
// whole text to kSnippetChars, keeping the closing mark of a cut highlight. Ordinary snippets
// come back unchanged.
std::string BoundSnippet(std::string_view snippet) {
  if (base::RuneCount(snippet) <= kSnippetChars) return std::string(snippet);
  std::string out;
  size_t i = 0;
  while (i < snippet.size()) {
    const size_t blank = snippet.find_first_of(" \n\t\r", i);
    const size_t end = blank == std::string_view::npos ? snippet.size() : blank;
    std::string_view run = snippet.substr(i, end - i);
    std::string shown = Clip(run, kRunChars);
    out += shown;
    if (shown.size() != run.size() && run.ends_with("»") && !shown.ends_with("»")) out += "»";
    if (end < snippet.size()) out += snippet[end];
    i = end + 1;
  }
  out = Clip(out, kSnippetChars);
  const auto count = [&](std::string_view mark) {
    size_t n = 0;
    for (size_t at = out.find(mark); at != std::string::npos; at = out.find(mark, at + 1)) ++n;
    return n;
  };
  if (count("«") > count("»")) out += "»";
  return out;
}

}  // namespace

Result<std::vector<cache::Match>> DB::Match(const Cancel& c, std::string_view query,
                                            const std::vector<std::string>& spaces,
                                            int64_t limit) const {
  std::vector<cache::Match> out;
  if (query.empty() || spaces.empty() || limit == 0) return out;
  const auto ordered = [&](const DB& view) -> Status {
    std::string sql = "SELECT n.space, n.slug, " + std::string(internal::kRank) +
                      " AS r\n"
                      "FROM notes_fts JOIN notes n ON n.rowid = notes_fts.rowid\n"
                      "WHERE notes_fts MATCH ? AND n.space IN (" +
                      internal::Placeholders(spaces.size()) + ")\nORDER BY r, n.slug LIMIT ?";
    Args args{query};
    internal::AppendAll(args, spaces);
    args.emplace_back(limit);
    out.clear();
    return view.q_->Query(c, sql, args, [&](const Row& r) {
      out.push_back({r.Text(0), r.Text(1), r.Double(2)});
    });
  };
  // Ranked on the full-text table alone; the rows of other spaces are dropped afterwards, and
  // more are taken while the cut cannot be told from them. Equal ranks and slugs stay in the
  // order of their rows, as the single statement leaves them.
  const auto cut = [&](const DB& view) -> Status {
    const std::set<std::string_view> wanted(spaces.begin(), spaces.end());
    struct Kept {
      cache::Match match;
      int64_t rowid;
    };
    for (int64_t taken = limit + kBeyondCut; taken < kLargestCut; taken *= 4) {
      std::vector<std::pair<int64_t, double>> rows;
      Status st = view.q_->Query(
          c,
          "SELECT rowid, " + std::string(internal::kRank) +
              " AS r FROM notes_fts WHERE notes_fts MATCH ? ORDER BY r LIMIT ?",
          {query, taken}, [&](const Row& r) { rows.emplace_back(r.Int(0), r.Double(1)); });
      if (!st) return st;
      std::vector<Kept> kept;
      for (const auto& [rowid, rank] : rows) {
        std::string space, slug;
        auto found = view.q_->QueryRow(c, "SELECT space, slug FROM notes WHERE rowid = ?", {rowid},
                                       [&](const Row& r) {
                                         space = r.Text(0);
                                         slug = r.Text(1);
                                       });
        if (!found) return Fail(std::move(found.error()));
        if (*found && wanted.contains(space)) {
          kept.push_back({{std::move(space), std::move(slug), rank}, rowid});
        }
      }
      std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
        return std::tie(a.match.rank, a.match.slug, a.rowid) <
               std::tie(b.match.rank, b.match.slug, b.rowid);
      });
      const size_t n = static_cast<size_t>(limit);
      const bool every = static_cast<int64_t>(rows.size()) < taken;
      if (every || (kept.size() >= n && kept[n - 1].match.rank < rows.back().second)) {
        out.clear();
        for (size_t i = 0; i < std::min(n, kept.size()); ++i) out.push_back(kept[i].match);
        return {};
      }
    }
    return ordered(view);
  };
  Status st = OneState(c, [&](const DB& view) {
    return limit > 0 && limit < kLargestCut ? cut(view) : ordered(view);
  });
  if (!st) return Fail(std::move(st.error()));
  return out;
}

Status DB::OneState(const Cancel& c, const std::function<Status(const DB&)>& fn) const {
  if (q_ != pool_.get()) return fn(*this);
  return Snapshot(c, fn);
}

Result<std::vector<Hit>> DB::Search(const Cancel& c, std::string_view text,
                                    const std::optional<std::vector<std::string>>& spaces,
                                    int64_t limit) const {
  std::vector<std::string> terms = Terms(text);
  if (terms.empty()) return std::vector<Hit>{};
  // Whatever the cache holds, a search must not hold a command, a tool call or the daemon.
  const Cancel bounded = c.WithTimeout(kSearchTimeout);
  std::vector<Hit> hits;
  Status st = OneState(bounded, [&](const DB& view) -> Status {
    auto searched = view.SearchedSpaces(bounded, spaces);
    if (!searched) return Fail(std::move(searched.error()));
    auto found = view.RunSearch(bounded, terms, "AND", *searched, limit);
    if (found && found->empty() && terms.size() > 1) {
      found = view.RunSearch(bounded, terms, "OR", *searched, limit);
    }
    if (!found) return Fail(std::move(found.error()));
    hits = std::move(*found);
    return {};
  });
  if (!st) return Fail(std::move(st.error()));
  return hits;
}

Result<std::optional<std::vector<std::string>>> DB::SearchedSpaces(
    const Cancel& c, const std::optional<std::vector<std::string>>& spaces) const {
  auto hidden = HiddenSpaces(c);
  if (!hidden) return Fail(std::move(hidden.error()));
  if (hidden->empty()) return spaces;
  std::vector<std::string> searched;
  if (spaces) {
    searched = *spaces;
  } else {
    Status st = q_->Query(c, "SELECT DISTINCT space FROM notes", {},
                          [&](const Row& r) { searched.push_back(r.Text(0)); });
    if (!st) return Fail(std::move(st.error()));
  }
  std::erase_if(searched, [&](const std::string& space) { return hidden->contains(space); });
  return searched;
}

Result<std::vector<Hit>> DB::RunSearch(const Cancel& c, const std::vector<std::string>& terms,
                                       std::string_view op,
                                       const std::optional<std::vector<std::string>>& spaces,
                                       int64_t limit) const {
  if (limit == 0 || (spaces && spaces->empty())) return std::vector<Hit>{};
  const std::string query = BuildQuery(terms, op);

  // Ranking on the full-text table alone is cheaper than joining every match; only a long run of
  // equal ranks at the cut needs the statement that orders ties by space and slug.
  std::optional<std::vector<Ranked>> ranked;
  if (limit > 0 && limit < kLargestCut) {
    auto cut = RankedCut(c, *q_, query, spaces, limit);
    if (!cut) return Fail(std::move(cut.error()));
    ranked = std::move(*cut);
  }
  if (!ranked) {
    auto ordered = RankedInOrder(c, *q_, query, spaces, limit);
    if (!ordered) return Fail(std::move(ordered.error()));
    ranked = std::move(*ordered);
  }

  struct Candidate {
    Hit hit;
    int64_t rowid;
    bool long_body;  // no snippet yet: the body is too long for the full-text table's own
  };
  std::vector<Candidate> found;
  found.reserve(ranked->size());
  for (const Ranked& m : *ranked) {
    Hit hit;
    auto row = q_->QueryRow(
        c, "SELECT space, slug, name, description, type, trust FROM notes WHERE rowid = ?",
        {m.rowid}, [&](const Row& r) {
          hit = {r.Text(0),
                 r.Text(1),
                 r.Text(2),
                 r.Text(3),
                 r.Text(4),
                 r.Text(5),
                 m.snippet.value_or(""),
                 m.rank};
        });
    if (!row) return Fail(std::move(row.error()));
    if (*row) found.push_back({std::move(hit), m.rowid, !m.snippet.has_value()});
  }
  std::stable_sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    return std::tie(a.hit.rank, a.hit.space, a.hit.slug) <
           std::tie(b.hit.rank, b.hit.space, b.hit.slug);
  });
  if (limit >= 0 && found.size() > static_cast<size_t>(limit)) {
    found.resize(static_cast<size_t>(limit));
  }

  std::vector<Hit> hits;
  hits.reserve(found.size());
  for (Candidate& f : found) {
    if (f.long_body) {
      std::string head;  // the part of the body the windows are taken from
      bool more = false;
      auto row = q_->QueryRow(c,
                              "SELECT substr(body, 1, ?1), length(body) > ?1 FROM notes "
                              "WHERE rowid = ?2",
                              {kSearchedChars, f.rowid}, [&](const Row& r) {
                                head = r.Text(0);
                                more = r.Bool(1);
                              });
      if (!row) return Fail(std::move(row.error()));
      auto snippet = WindowSnippet(c, terms, head, more);
      if (!snippet) return Fail(std::move(snippet.error()));
      f.hit.snippet = std::move(*snippet);
    }
    f.hit.snippet = BoundSnippet(f.hit.snippet);
    hits.push_back(std::move(f.hit));
  }
  return hits;
}

}  // namespace kavro::cache
