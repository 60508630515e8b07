// Search of a snapshot by words: issues scored by where the words are, projects by their names.
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/unicode.h"
#include "base/utf8.h"
#include "tracker/text.h"
#include "trackview/internal/catalog.h"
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

namespace {

bool HasAll(std::string_view folded, const std::vector<std::string>& words) {
  return std::all_of(words.begin(), words.end(), [folded](const std::string& w) {
    return folded.find(w) != std::string_view::npos;
  });
}

// Every word is in the issue's title and description or in one of its comments: a word holds no
// white space, so it is in their text joined by line breaks only when it is in one of them.
bool InTextOrComments(const IssueFacts& issue,
                      const std::vector<const internal::CommentText*>& comments,
                      const std::vector<std::string>& words) {
  return std::all_of(words.begin(), words.end(), [&](const std::string& w) {
    if (issue.folded_text.find(w) != std::string::npos) return true;
    return std::any_of(comments.begin(), comments.end(), [&w](const internal::CommentText* c) {
      return c->folded_body.find(w) != std::string::npos;
    });
  });
}

// The score of an issue for the words, 0 for none.
double ScoreOf(const IssueFacts& issue, std::string_view trimmed,
               const std::vector<const internal::CommentText*>& comments,
               const std::vector<std::string>& words) {
  if (!issue.key.empty() && base::EqualFoldText(issue.key, trimmed)) return 10;
  if (HasAll(issue.folded_key_title, words)) return 3;
  if (HasAll(issue.folded_text, words)) return 2;
  if (InTextOrComments(issue, comments, words)) return 1;
  return 0;
}

// The issue's description and comments as one text, as its snippet shows them.
std::string IssueText(const Snapshot& s, const Issue& issue) {
  std::string text = Str(s.Row(issue).row, "description");
  for (const replica::RowView* c : s.ViewsOf("comment", issue.ID()))
    text += "\n" + Str(c->row, "body");
  return text;
}

}  // namespace

std::vector<Hit> Search(const Snapshot& s, std::string_view query,
                        const std::set<std::string, std::less<>>& types, int limit,
                        std::string_view project) {
  const std::string folded = tracker::Fold(query);
  std::vector<std::string> words;
  for (std::string_view w : base::FieldsFunc(folded, base::IsWhiteSpace)) words.emplace_back(w);
  std::vector<Hit> hits;
  if (words.empty()) return hits;
  const std::string_view trimmed = base::TrimWhiteSpace(query);
  const auto wanted = [project](const std::string& qualified) {
    return project.empty() || qualified == project;
  };
  if (types.contains("issue")) {
    const std::vector<std::shared_ptr<const internal::CommentText>> texts = s.Catalog().Comments();
    std::unordered_map<std::string_view, std::vector<const internal::CommentText*>> comments;
    for (const auto& c : texts) comments[c->issue_id].push_back(c.get());
    static const std::vector<const internal::CommentText*> kNone;
    std::vector<std::shared_ptr<const IssueFacts>> issues = s.Catalog().Issues();
    std::sort(issues.begin(), issues.end(),
              [](const auto& a, const auto& b) { return a->id < b->id; });
    for (const std::shared_ptr<const IssueFacts>& issue : issues) {
      if (issue->archived) continue;
      auto of = comments.find(issue->id);
      const double score =
          ScoreOf(*issue, trimmed, of == comments.end() ? kNone : of->second, words);
      if (score == 0) continue;
      const Project* p = s.ProjectOf(*issue);
      std::string qualified = p ? p->Qualified() : "";
      if (!wanted(qualified)) continue;
      hits.push_back({.type = "issue",
                      .id = issue->id,
                      .org_id = std::string(issue->org_id),
                      .key = issue->key,
                      .title = issue->title,
                      .project = std::move(qualified),
                      .state = Str(s.StateOf(*issue), "name"),
                      .score = score});
    }
  }
  if (types.contains("project")) {
    for (const Project* p : s.projects) {
      if (!ContainsAll(p->Key() + " " + p->Name() + " " + p->Slug(), words)) continue;
      if (!wanted(p->Qualified())) continue;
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
  // The snippets of only the hits shown: each reads the issue's whole text.
  for (Hit& h : hits) {
    if (h.type != "issue") continue;
    const Issue* issue = s.IssueByID(h.id);
    h.snippet = issue ? Snippet(IssueText(s, *issue), words[0]) : "";
    if (h.snippet.empty()) h.snippet = h.title;
  }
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
