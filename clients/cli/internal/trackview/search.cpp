// Search of a snapshot by words: issues scored by where the words are, projects by their names.
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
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

// Which words each issue's comments hold, for the issues that have a comment holding one.
using WordsFound = std::unordered_map<std::string_view, std::vector<bool>>;

WordsFound InComments(const Snapshot& s, const std::vector<std::string>& words) {
  WordsFound found;
  // The comments come issue by issue: the entry of the last issue found is looked up once.
  std::string_view last_issue;
  std::vector<bool>* of_last = nullptr;
  s.Catalog().VisitComments([&](const internal::CommentText& comment) {
    for (size_t i = 0; i < words.size(); ++i) {
      if (comment.folded_body.find(words[i]) == std::string::npos) continue;
      if (of_last == nullptr || comment.issue_id != last_issue) {
        last_issue = comment.issue_id;
        of_last = &found[comment.issue_id];
        of_last->resize(words.size());
      }
      (*of_last)[i] = true;
    }
  });
  return found;
}

// The score of an issue for the words, 0 for none: 2 when its title and description hold every
// word, 1 when each word the text lacks is in one of its comments (a word holds no white space,
// so it is in their text joined by line breaks only when it is in one of them). The text is
// scanned once per word.
double ScoreOf(const IssueFacts& issue, std::string_view trimmed, const WordsFound& comments,
               const std::vector<std::string>& words) {
  if (!issue.key.empty() && base::EqualFoldText(issue.key, trimmed)) return 10;
  if (HasAll(issue.folded_key_title, words)) return 3;
  std::optional<WordsFound::const_iterator> of;  // the issue's comments, once looked up
  bool all_in_text = true;
  for (size_t i = 0; i < words.size(); ++i) {
    if (issue.folded_text.find(words[i]) != std::string::npos) continue;
    all_in_text = false;
    if (!of) of = comments.find(issue.id);
    if (*of == comments.end() || !(*of)->second[i]) return 0;
  }
  return all_in_text ? 2 : 1;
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
  if (words.empty()) return {};
  const std::string_view trimmed = base::TrimWhiteSpace(query);
  // A hit found, before its answer is made: only those shown are made.
  struct Found {
    double score = 0;
    std::string_view title;
    std::shared_ptr<const IssueFacts> issue;  // none for a project
    const Project* project = nullptr;
    size_t order = 0;  // a project's place in the snapshot's order
  };
  std::vector<Found> found;
  if (types.contains("issue")) {
    const WordsFound comments = InComments(s, words);
    std::unordered_map<const Project*, bool> in_scope;
    s.Catalog().VisitIssues([&](const std::shared_ptr<const IssueFacts>& issue) {
      if (issue->archived) return;
      const double score = ScoreOf(*issue, trimmed, comments, words);
      if (score == 0) return;
      const Project* p = s.ProjectOf(*issue);
      if (!project.empty()) {
        auto [scoped, fresh] = in_scope.try_emplace(p);
        if (fresh) scoped->second = p && p->Qualified() == project;
        if (!scoped->second) return;
      }
      found.push_back({.score = score, .title = issue->title, .issue = issue, .project = p});
    });
  }
  if (types.contains("project")) {
    for (size_t i = 0; i < s.projects.size(); ++i) {
      const Project* p = s.projects[i];
      if (!ContainsAll(p->Key() + " " + p->Name() + " " + p->Slug(), words)) continue;
      if (!project.empty() && p->Qualified() != project) continue;
      found.push_back({.score = 4, .project = p, .order = i});
    }
  }
  // The projects' names apart, where sorting the hits moves nothing that their titles view.
  std::vector<std::string> names(found.size());
  for (size_t i = 0; i < found.size(); ++i) {
    if (found[i].issue) continue;
    names[i] = found[i].project->Name();
    found[i].title = names[i];
  }
  // Best first, then by title; issues before projects of the same score and title, issues by
  // id, projects in the snapshot's order. No two hits tie, so the first `limit` of them are the
  // same whether the rest are sorted or not.
  const auto better = [](const Found& a, const Found& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.title != b.title) return a.title < b.title;
    if (bool(a.issue) != bool(b.issue)) return bool(a.issue);
    return a.issue ? a.issue->id < b.issue->id : a.order < b.order;
  };
  if (limit > 0 && static_cast<size_t>(limit) < found.size()) {
    std::partial_sort(found.begin(), found.begin() + limit, found.end(), better);
    found.resize(limit);
  } else {
    std::sort(found.begin(), found.end(), better);
  }

  std::vector<Hit> hits;
  for (const Found& f : found) {
    const Project* p = f.project;
    if (!f.issue) {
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
      continue;
    }
    // The snippet reads the issue's whole text: made for the hits shown only.
    const Issue& issue = s.Wrap(f.issue);
    std::string snippet = Snippet(IssueText(s, issue), words[0]);
    if (snippet.empty()) snippet = issue.Title();
    hits.push_back({.type = "issue",
                    .id = issue.ID(),
                    .org_id = issue.OrgID(),
                    .key = issue.Key(),
                    .title = issue.Title(),
                    .snippet = std::move(snippet),
                    .project = p ? p->Qualified() : "",
                    .state = Str(issue.State(), "name"),
                    .score = f.score});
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
