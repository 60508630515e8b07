/*
 * Reads notes, their versions and archived notes from the database, and turns free text into
 * full-text queries. Text passes through Terms, which gives clean words, and BuildQuery, which
 * joins them and has each one quoted and possibly shortened by PrefixTerm. The reading methods
 * bind their arguments, collect rows in a callback and return the error instead of a partial list.
 */
#include <set>

#include "base/unicode.h"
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
using internal::AppendAll;
using internal::kRank;
using internal::Placeholders;

namespace {

// Makes an FTS5 string, in which operators and punctuation lose their meaning. An inner quote is
// doubled: a"b becomes "a""b".
std::string QuoteTerm(std::string_view term) {
  std::string out = "\"";
  for (char ch : term) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
  return out;
}

}  // namespace

// The left joins keep notes that have no index entry, and entries whose section is unknown; the
// latter get section_pos -1 but keep their position.
Result<std::vector<NoteRow>> DB::Notes(const Cancel& c,
                                       const std::vector<std::string>& spaces) const {
  std::string sql =
      "SELECT n.space, n.slug, n.file_name, n.name, n.description, n.type,\n"
      "n.pinned, n.trust, n.author_type, n.updated, n.body,\n"
      "i.position IS NOT NULL, coalesce(i.title, ''), coalesce(i.hook, ''), "
      "coalesce(i.section, ''),\n"
      "coalesce(s.position, -1), coalesce(i.position, 0)\n"
      "FROM notes n\n"
      "LEFT JOIN index_entries i ON i.space = n.space AND i.slug = n.slug\n"
      "LEFT JOIN sections s ON s.space = i.space AND s.name = i.section\n"
      "WHERE n.space IN (" +
      Placeholders(spaces.size()) + ")\nORDER BY n.space, n.slug";
  Args args;
  AppendAll(args, spaces);
  std::vector<NoteRow> out;
  Status st = q_->Query(c, sql, args, [&](const Row& r) {
    // NoteOf reads columns 0 to 10, so the index fields start at 11; a change of the select list
    // must shift these numbers too.
    NoteRow n = internal::NoteOf(r);
    n.in_index = r.Bool(11);
    n.index_title = r.Text(12);
    n.index_hook = r.Text(13);
    n.section = r.Text(14);
    n.section_pos = r.Int(15);
    n.position = r.Int(16);
    out.push_back(std::move(n));
  });
  if (!st) return Fail(std::move(st.error()));
  return out;
}

Result<std::vector<memfmt::NoteVersion>> DB::Versions(const Cancel& c, std::string_view space,
                                                      std::string_view slug) const {
  std::vector<memfmt::NoteVersion> out;
  Status st = q_->Query(c,
                        "SELECT seq, created_at, source, commit_id, author_name, author_email,\n"
                        "message, path, content_sha256, content\n"
                        "FROM note_versions WHERE space = ? AND slug = ? ORDER BY seq",
                        {space, slug}, [&](const Row& r) {
                          out.push_back({.seq = static_cast<int>(r.Int(0)),
                                         .created_at = r.Text(1),
                                         .source = r.Text(2),
                                         .commit = r.Text(3),
                                         .author_name = r.Text(4),
                                         .author_email = r.Text(5),
                                         .message = r.Text(6),
                                         .path = r.Text(7),
                                         .content_sha256 = r.Text(8),
                                         .content = r.Text(9)});
                        });
  if (!st) return Fail(std::move(st.error()));
  return out;
}

// No such note is a success with an empty optional, not an error.
Result<std::optional<ArchivedNote>> DB::Archived(const Cancel& c, std::string_view space,
                                                 std::string_view slug) const {
  ArchivedNote a;
  auto found = q_->QueryRow(
      c,
      "SELECT slug, file_name, name, description, type, archived_at, commit_id, message\n"
      "FROM archived_notes WHERE space = ? AND slug = ?",
      {space, slug}, [&](const Row& r) {
        // Filled by position: the select list and the members of ArchivedNote must keep the same
        // order.
        a = {r.Text(0), r.Text(1), r.Text(2), r.Text(3),
             r.Text(4), r.Text(5), r.Text(6), r.Text(7)};
      });
  if (!found) return Fail(std::move(found.error()));
  if (!*found) return std::optional<ArchivedNote>();
  return std::optional<ArchivedNote>(std::move(a));
}

// "Deploy, deploy! K8s a-b x" gives deploy and k8s: words are lowered, repeats and single
// characters dropped, and the first order kept.
std::vector<std::string> Terms(std::string_view text) {
  std::string lower = base::ToLowerText(text);
  std::vector<std::string> out;
  std::set<std::string> seen;
  std::string run;
  // Counts characters, not bytes, so a single Cyrillic letter of two bytes is still too short.
  size_t run_len = 0;
  auto flush = [&] {
    if (run_len >= 2 && seen.insert(run).second) out.push_back(run);
    run.clear();
    run_len = 0;
  };
  for (size_t i = 0; i < lower.size();) {
    base::Rune r = base::DecodeRune(lower, i);
    if (r.valid && (base::IsLetter(r.cp) || base::IsDigit(r.cp))) {
      run.append(lower, i, r.size);
      ++run_len;
    } else {
      flush();
    }
    i += r.size;
  }
  // The last word has no separator after it to flush it.
  flush();
  return out;
}

std::string PrefixTerm(std::string_view term) {
  size_t n = 0;
  bool cyrillic = false;
  std::vector<size_t> starts;  // byte offset of each character
  for (size_t i = 0; i < term.size();) {
    base::Rune r = base::DecodeRune(term, i);
    starts.push_back(i);
    cyrillic = cyrillic || base::IsCyrillic(r.cp);
    ++n;
    i += r.size;
  }
  // Cyrillic words change their endings; dropping them lets a prefix match the other forms.
  size_t keep = n;
  // "привет" has 6 letters and keeps 4, "слово" has 5 and keeps 4, "код" has 3 and stays whole.
  if (cyrillic && n >= 6) {
    keep = n - 2;
  } else if (cyrillic && n >= 4) {
    keep = n - 1;
  }
  // starts has no entry for n, so it is read only when something is cut.
  std::string_view stem = keep < n ? term.substr(0, starts[keep]) : term;
  std::string out = QuoteTerm(stem);
  // Decided by the full length: "тест" is cut to three letters and still gets the star.
  if (n >= 4) out += '*';
  return out;
}

// A term with a space is a phrase and is quoted whole, without a star. No terms give an empty
// string.
std::string BuildQuery(const std::vector<std::string>& terms, std::string_view op) {
  std::string out;
  for (const std::string& t : terms) {
    if (!out.empty()) out.append(" ").append(op).append(" ");
    out += t.find(' ') != std::string::npos ? QuoteTerm(t) : PrefixTerm(t);
  }
  return out;
}

}  // namespace kavro::cache
