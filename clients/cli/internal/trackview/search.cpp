// Search of a snapshot by words: issues scored by where the words are, projects by their names.
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "base/utf8.h"
#include "tracker/text.h"
#include "trackview/trackview.h"

namespace kavro::trackview {
namespace {

// The text's words joined by single blanks.
std::string Flatten(std::string_view text) {
  std::string out;
  for (std::string_view w : base::FieldsFunc(text, base::IsWhiteSpace)) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

bool ContainsAll(std::string_view text, const std::vector<std::string>& words) {
  const std::string folded = tracker::Fold(text);
  return std::all_of(words.begin(), words.end(), [&folded](const std::string& w) {
    return folded.find(w) != std::string::npos;
  });
}

// The characters [from, to) of s.
std::string Runes(std::string_view s, size_t from, size_t to) {
  size_t i = 0, n = 0;
  for (; i < s.size() && n < from; ++n) i += base::DecodeRune(s, i).size;
  const size_t start = i;
  for (; i < s.size() && n < to; ++n) i += base::DecodeRune(s, i).size;
  return std::string(s.substr(start, i - start));
}

// The 66 keys of a US QWERTY keyboard and the same keys of the Russian layout, unshifted then
// shifted.
constexpr std::u32string_view kLatinKeys =
    U"`qwertyuiop[]asdfghjkl;'zxcvbnm,.~QWERTYUIOP{}ASDFGHJKL:\"ZXCVBNM<>";
constexpr std::u32string_view kCyrillicKeys =
    U"ёйцукенгшщзхъфывапролджэячсмитьбюЁЙЦУКЕНГШЩЗХЪФЫВАПРОЛДЖЭЯЧСМИТЬБЮ";
static_assert(kLatinKeys.size() == 66 && kCyrillicKeys.size() == 66);

}  // namespace

std::string Snippet(std::string_view text, std::string_view word) {
  const std::string flat = Flatten(text);
  const std::string folded = tracker::Fold(flat);
  const std::string needle = tracker::Fold(word);
  const size_t at = needle.empty() ? std::string::npos : folded.find(needle);
  if (at == std::string::npos) return Runes(flat, 0, 160);
  const size_t p = base::RuneCount(std::string_view(folded).substr(0, at));
  return Runes(flat, p > 60 ? p - 60 : 0, p + 100);
}

std::vector<Hit> Search(const Snapshot& s, std::string_view query,
                        const std::set<std::string, std::less<>>& types, int limit) {
  const std::string folded = tracker::Fold(query);
  std::vector<std::string> words;
  for (std::string_view w : base::FieldsFunc(folded, base::IsWhiteSpace)) words.emplace_back(w);
  std::vector<Hit> hits;
  if (words.empty()) return hits;
  const std::string_view trimmed = base::TrimWhiteSpace(query);
  if (types.contains("issue")) {
    std::map<std::string, std::string> comments;
    for (const replica::RowView& c : s.Rows("comment")) {
      comments[Str(c.row, "issue_id")] += "\n" + Str(c.row, "body");
    }
    for (const auto& [id, issue] : s.Issues()) {
      if (issue.IsArchived()) continue;
      const std::string key = issue.Key(), title = issue.Title();
      const std::string description = Str(issue.row.row, "description");
      const std::string& comment = comments[id];
      double score = 0;
      if (!key.empty() && base::EqualFoldText(key, trimmed)) {
        score = 10;
      } else if (ContainsAll(key + " " + title, words)) {
        score = 3;
      } else if (ContainsAll(title + "\n" + description, words)) {
        score = 2;
      } else if (ContainsAll(title + "\n" + description + comment, words)) {
        score = 1;
      } else {
        continue;
      }
      std::string snippet = Snippet(description + comment, words[0]);
      if (snippet.empty()) snippet = title;
      hits.push_back({.type = "issue",
                      .id = id,
                      .org_id = issue.row.org_id,
                      .key = key,
                      .title = title,
                      .snippet = std::move(snippet),
                      .project = issue.project ? issue.project->Qualified() : "",
                      .state = Str(issue.state, "name"),
                      .score = score});
    }
  }
  if (types.contains("project")) {
    for (const Project* p : s.projects) {
      if (!ContainsAll(p->Key() + " " + p->Name() + " " + p->Slug(), words)) continue;
      std::string snippet = Snippet(Str(p->row.row, "description"), words[0]);
      if (snippet.empty()) snippet = p->Name();
      hits.push_back({.type = "project",
                      .id = p->row.id,
                      .org_id = p->row.org_id,
                      .key = p->Key(),
                      .title = p->Name(),
                      .snippet = std::move(snippet),
                      .project = p->Qualified(),
                      .score = 4});
    }
  }
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    return a.score != b.score ? a.score > b.score : a.title < b.title;
  });
  if (limit > 0 && static_cast<size_t>(limit) < hits.size()) hits.resize(limit);
  return hits;
}

std::string OtherLayout(std::string_view text) {
  size_t chars = 0, ascii = 0;
  for (size_t i = 0; i < text.size();) {
    const base::Rune r = base::DecodeRune(text, i);
    ++chars;
    if (r.cp < 128) ++ascii;
    i += r.size;
  }
  const bool to_cyrillic = chars <= 2 * ascii;
  const std::u32string_view from = to_cyrillic ? kLatinKeys : kCyrillicKeys;
  const std::u32string_view to = to_cyrillic ? kCyrillicKeys : kLatinKeys;
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const base::Rune r = base::DecodeRune(text, i);
    const size_t at = from.find(r.cp);
    if (at == std::u32string_view::npos) {
      out.append(text.substr(i, r.size));
    } else {
      base::AppendRune(out, to[at]);
    }
    i += r.size;
  }
  return out;
}

}  // namespace kavro::trackview
