/*
 * Turns free tracker text into names, comparison keys, summaries and prompts. Slug lower-cases its
 * input and maps it letter by letter through two constant tables; BranchName spends a 60-byte
 * budget on the login slug, the key and the words of the title slug. Shorten reads Markdown line
 * by line, cleans the kept lines with PlainInline and then applies the word limit, and
 * SessionPrompt puts that summary into a template or a built-in text. Fields, and so Norm, splits
 * at base::IsSpace, summaries at base::IsWhiteSpace. The only state shared between calls is
 * constant: the tables and the patterns.
 */
#include "tracker/text.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"

namespace kavro::tracker {
namespace {

using base::DecodeRune;
using base::Rune;

// Lower-case Cyrillic letters and their Latin spelling; ъ and ь spell nothing.
constexpr std::pair<char32_t, std::string_view> kTranslit[] = {
    {U'а', "a"},  {U'б', "b"},  {U'в', "v"},   {U'г', "g"}, {U'д', "d"},  {U'е', "e"},
    {U'ё', "e"},  {U'ж', "zh"}, {U'з', "z"},   {U'и', "i"}, {U'й', "y"},  {U'к', "k"},
    {U'л', "l"},  {U'м', "m"},  {U'н', "n"},   {U'о', "o"}, {U'п', "p"},  {U'р', "r"},
    {U'с', "s"},  {U'т', "t"},  {U'у', "u"},   {U'ф', "f"}, {U'х', "h"},  {U'ц', "ts"},
    {U'ч', "ch"}, {U'ш', "sh"}, {U'щ', "sch"}, {U'ъ', ""},  {U'ы', "y"},  {U'ь', ""},
    {U'э', "e"},  {U'ю', "yu"}, {U'я', "ya"},  {U'і', "i"}, {U'ї', "yi"}, {U'є', "ye"},
    {U'ґ', "g"},
};

// Lower-case Latin letters with a diacritic (and ß) and their base letter.
constexpr std::pair<std::u32string_view, char> kAccents[] = {
    {U"àáâãäåāăą", 'a'}, {U"çćč", 'c'},      {U"ď", 'd'},   {U"èéêëēęě", 'e'}, {U"ìíîïī", 'i'},
    {U"ñńň", 'n'},       {U"òóôõöøōő", 'o'}, {U"ř", 'r'},   {U"śšşß", 's'},    {U"ť", 't'},
    {U"ùúûüūůű", 'u'},   {U"ýÿ", 'y'},       {U"žźż", 'z'},
};

// An empty spelling and no spelling differ: ъ gives an empty view, a letter outside the table
// gives nullopt, and only then does Slug try StripAccent.
std::optional<std::string_view> Transliterate(char32_t c) {
  for (const auto& [letter, text] : kTranslit) {
    if (letter == c) return text;
  }
  return std::nullopt;
}

std::optional<char> StripAccent(char32_t c) {
  for (const auto& [letters, base] : kAccents) {
    if (letters.find(c) != std::u32string_view::npos) return base;
  }
  return std::nullopt;
}

// Splits at Unicode white space (without the U+001C to U+001F separators), as summaries do.
std::vector<std::string_view> WhiteFields(std::string_view s) {
  return base::FieldsFunc(s, base::IsWhiteSpace);
}

template <class Parts>
std::string Join(const Parts& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Shorten and PlainInline match these against one line at a time, so ^ and $ mean the ends of that
// line. Where group 1 is read, it holds the text to keep or, for a fence, its marks.
struct SummaryPatterns {
  re2::RE2 image{R"(!\[([^\]]*)\]\([^)]*\))"};
  re2::RE2 link{R"(\[([^\]]*)\]\([^)]*\))"};
  re2::RE2 emphasis{R"((\*\*|__|~~|`))"};
  re2::RE2 heading{R"(^#{1,6}[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$)"};
  // A blank must follow the marker, so "3.14" is no item; a checkbox is skipped, so "2) [x]
  // Second" captures "Second".
  re2::RE2 item{R"(^\s*(?:[-*+]|\d+[.)])[ \t]+(?:\[[ xX]\][ \t]+)?(.*)$)"};
  re2::RE2 quote{R"(^\s*>\s?)"};
  re2::RE2 table_row{R"(^\s*\|.*\|\s*$)"};
  // Blanks may stand between the marks, so "- - -" fits this pattern and item as well; Shorten has
  // to test rule first.
  re2::RE2 rule{R"(^\s*(?:(?:-\s*){3,}|(?:\*\s*){3,}|(?:_\s*){3,})$)"};
  re2::RE2 tag{R"(<[^>]+>)"};
  re2::RE2 fence{R"(^ {0,3}(`{3,}|~{3,}))"};
};

// The patterns are compiled once, on the first call; C++ lets a single thread build the static
// while others wait, and later calls only read it.
const SummaryPatterns& Patterns() {
  static const SummaryPatterns patterns;
  return patterns;
}

std::string PlainInline(std::string_view text) {
  const auto& p = Patterns();
  std::string s(text);
  // Images go before links: the link pattern also fits the bracketed part of ![alt](i.png) and
  // would leave "!alt".
  re2::RE2::GlobalReplace(&s, p.image, R"(\1)");
  re2::RE2::GlobalReplace(&s, p.link, R"(\1)");
  re2::RE2::GlobalReplace(&s, p.emphasis, "");
  re2::RE2::GlobalReplace(&s, p.tag, "");
  return Join(WhiteFields(s), " ");
}

// LowerFirst lowers the first letter of a sentence-case word ("Fix bug"), leaving acronyms
// ("API change") and single letters alone.
std::string LowerFirst(std::string_view s) {
  if (s.empty()) return std::string(s);
  Rune first = DecodeRune(s, 0);
  if (first.size >= s.size()) return std::string(s);
  Rune second = DecodeRune(s, first.size);
  if (!first.valid || !second.valid || !base::IsUpper(first.cp) || !base::IsLower(second.cp)) {
    return std::string(s);
  }
  std::string out;
  base::AppendRune(out, base::ToLower(first.cp));
  out += s.substr(first.size);
  return out;
}

bool IsSummaryTrailer(char32_t c) {
  return c == U'.' || c == U',' || c == U';' || c == U':' || c == U'—' || c == U'-' || c == U' ';
}

std::string_view TrimSummaryTrailer(std::string_view s) {
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // Continuation bytes have the form 10xxxxxx, so start is now at the first byte of the last
    // character and a three-byte "—" goes as a whole. An invalid sequence, or one that does not
    // reach the end, stops the trimming.
    Rune r = DecodeRune(s, start);
    if (start + r.size != s.size() || !r.valid || !IsSummaryTrailer(r.cp)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

// from must not be empty: pos moves on by its length, so the loop would never end.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t at = s.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(s.substr(pos, at - pos)).append(to);
    pos = at + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// Goes over the template once. Values are written to out and never scanned, so a title that
// contains {summary} stays as typed; a brace that starts no listed name is copied like any other
// byte.
std::string FillTemplate(std::string_view tmpl,
                         const std::array<std::pair<std::string_view, std::string>, 5>& values) {
  std::string out;
  for (size_t i = 0; i < tmpl.size();) {
    bool replaced = false;
    if (tmpl[i] == '{') {
      for (const auto& [name, value] : values) {
        if (tmpl.substr(i, name.size()) == name) {
          out += value;
          i += name.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += tmpl[i++];
  }
  return out;
}

}  // namespace

std::string_view Strip(std::string_view s) { return base::TrimSpaceRunes(s); }

std::vector<std::string_view> Fields(std::string_view s) {
  return base::FieldsFunc(s, base::IsSpace);
}

// ASCII text is already in NFC, so it can skip normalisation and still get the same key.
std::string Fold(std::string_view s) {
  bool ascii =
      std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return base::ToLowerASCII(s);
  return base::ToLowerText(base::NFC(s));
}

std::string Norm(std::string_view s) { return Join(Fields(Fold(s)), " "); }

// Each character becomes letters, a dash or nothing: in "Съёмка" с gives s, ъ nothing and ё e,
// which makes semka.
std::string Slug(std::string_view s) {
  std::string lower = base::ToLowerText(s);
  std::string slug;
  for (size_t i = 0; i < lower.size();) {
    Rune r = DecodeRune(lower, i);
    i += r.size;
    char32_t c = r.cp;
    if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) {
      slug += static_cast<char>(c);
      continue;
    }
    if (auto latin = Transliterate(c)) {
      if (!latin->empty()) {
        slug += *latin;
        continue;
      }
    } else if (auto base = StripAccent(c)) {
      slug += *base;
      continue;
    }
    // Nothing was appended: a dash stands for the character, except for the silent ъ and ь.
    bool silent = c == U'ъ' || c == U'ь';
    // The two checks on slug keep a dash from leading and from doubling, so "a  --  b" gives a-b;
    // one left at the end is trimmed below.
    if (!slug.empty() && slug.back() != '-' && !silent) slug += '-';
  }
  size_t begin = slug.find_first_not_of('-');
  if (begin == std::string::npos) return {};
  size_t end = slug.find_last_not_of('-');
  return slug.substr(begin, end - begin + 1);
}

std::string BranchName(std::string_view login, std::string_view key, std::string_view title) {
  constexpr size_t kMax = 60;
  std::string prefix;
  // A login whose slug is empty gives no prefix: a branch name cannot begin with "/".
  if (std::string user = Slug(login); !user.empty()) prefix = user + "/";
  std::string name = prefix + (key.empty() ? std::string("issue") : base::ToLowerText(key));
  // Login and key alone can pass the limit; the title is then left out altogether.
  if (name.size() > kMax) {
    std::string_view cut = std::string_view(name).substr(0, kMax);
    // Keep whole characters of a non-ASCII key.
    while (!cut.empty() && (static_cast<unsigned char>(name[cut.size()]) & 0xC0) == 0x80) {
      // name is longer than cut, so name[cut.size()] is the first byte left out. While that is a
      // continuation byte, the cut lies inside a character.
      cut.remove_suffix(1);
    }
    while (!cut.empty() && cut.back() == '-') cut.remove_suffix(1);
    return std::string(cut);
  }
  std::string words = Slug(title);
  size_t pos = 0;
  while (pos < words.size()) {
    size_t dash = words.find('-', pos);
    if (dash == std::string::npos) dash = words.size();
    std::string_view word = std::string_view(words).substr(pos, dash - pos);
    pos = dash + 1;
    if (word.empty()) continue;
    // The first word that does not fit ends the name, so no shorter word from further on is pulled
    // forward. The 1 counts the dash: after 47 bytes a 12-letter word makes exactly 60 and stays,
    // a 13-letter one makes 61.
    if (name.size() + 1 + word.size() > kMax) break;
    name += '-';
    name += word;
  }
  return name;
}

// Each line takes the first branch that fits, so the order of the tests matters. Kept lines become
// entries of parts; dropped blocks set left_out, which marks the summary as shortened even when it
// is within the word limit.
Summary Shorten(std::string_view markdown, int words) {
  const auto& p = Patterns();
  // RE2 matches no invalid byte with a negated class, so the text is made valid first.
  std::string text = ReplaceAll(base::ToValidUTF8(markdown), "\r\n", "\n");
  std::vector<std::string> parts;
  char fence = 0;
  bool left_out = false;
  bool lower_next = false;
  // True while a run of list items is open, so that the next item puts a semicolon after the one
  // before it.
  bool previous_item = false;
  std::string_view rest(text);
  while (true) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    std::string captured;
    // Fences are tested first so that one can close a block. Only the character that opened the
    // block closes it: a ``` line inside ~~~ stays hidden.
    if (re2::RE2::PartialMatch(line, p.fence, &captured)) {
      if (fence == 0) {
        fence = captured[0];
      } else if (fence == captured[0]) {
        fence = 0;
      }
      left_out = true;
      previous_item = false;
    } else if (fence != 0) {
      // inside a code block
    } else if (base::TrimWhiteSpace(line).empty()) {
      previous_item = false;
    } else if (re2::RE2::PartialMatch(line, p.table_row) || re2::RE2::PartialMatch(line, p.rule)) {
      left_out = true;
      previous_item = false;
    } else if (std::string_view t = base::TrimWhiteSpace(line);
               t.starts_with("![") && t.ends_with(")")) {
      // previous_item is left alone, so an image line between two items does not break their run.
      left_out = true;
    } else if (re2::RE2::PartialMatch(line, p.heading, &captured)) {
      std::string plain = PlainInline(captured);
      if (!plain.empty()) {
        size_t end = plain.find_last_not_of(':');
        plain.resize(end == std::string::npos ? 0 : end + 1);
        parts.push_back(plain + ":");
        lower_next = true;
      }
      previous_item = false;
    } else if (re2::RE2::PartialMatch(line, p.item, &captured)) {
      std::string plain = PlainInline(captured);
      if (!plain.empty()) {
        // The semicolon is added to the earlier item only when another follows, so the last item
        // of a run gets none.
        if (previous_item && !parts.empty()) parts.back() += ";";
        parts.push_back(lower_next ? LowerFirst(plain) : plain);
        lower_next = false;
        previous_item = true;
      }
    } else {
      std::string unquoted(line);
      re2::RE2::Replace(&unquoted, p.quote, "");
      std::string plain = PlainInline(unquoted);
      if (!plain.empty()) {
        parts.push_back(lower_next ? LowerFirst(plain) : plain);
        lower_next = false;
        previous_item = false;
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }

  // Joining and splitting again makes the limit count words across all parts. The views in all
  // point into joined, which must live until the last Join.
  std::string joined = Join(parts, " ");
  std::vector<std::string_view> all = WhiteFields(joined);
  Summary out;
  out.shortened = left_out;
  // A negative count cast to size_t would be huge and lift the limit.
  if (words < 0) words = 0;
  if (all.size() > static_cast<size_t>(words)) {
    all.resize(static_cast<size_t>(words));
    out.shortened = true;
  }
  out.text = Join(all, " ");
  // An empty text gets no ellipsis even if something was dropped, as with a lone code block.
  if (out.shortened && !out.text.empty()) {
    out.text = std::string(TrimSummaryTrailer(out.text)) + "…";
  }
  return out;
}

std::string SessionPrompt(const PromptInput& in) {
  std::string key = in.key.empty() ? std::string(in.project_key) + "-…" : std::string(in.key);
  // Only the text is used; the built-in prompts carry their shortened note whatever the flag says.
  std::string summary = Shorten(in.description, 25).text;
  if (!in.tmpl.empty()) {
    std::string out = FillTemplate(in.tmpl, {{
                                                {"{key}", key},
                                                {"{title}", std::string(in.title)},
                                                {"{branch}", std::string(in.branch)},
                                                {"{summary}", summary},
                                                {"{link}", "kavro://issue/" + key},
                                            }});
    if (out.empty() || out.back() != '\n') out += '\n';
    return out;
  }
  std::string head = key + " " + std::string(in.title);
  if (!summary.empty()) head += " — " + summary;
  std::string branch(in.branch);
  // The comparison is exact, so "EN" gets the Russian text.
  if (in.lang == "en") {
    return "Work on Kavro issue " + key + ". Branch: " + branch + ".\n" + head + "\n" +
           "[Shortened. The full issue, links and history are in Kavro: issue_get " + key + "]\n";
  }
  return "Работай над задачей Kavro " + key + ". Ветка: " + branch + ".\n" + head + "\n" +
         "[Сокращено. Полная задача, связи и история — в Kavro: issue_get " + key + "]\n";
}

std::string MainSessionPrompt(std::string_view project_key, std::string_view lang) {
  std::string key(project_key);
  if (lang == "en") {
    return "You are the main session of Kavro project " + key +
           ". Load the state of the project from Kavro (memory_context, the manual "
           "kavro_manual) and go on.\n";
  }
  return "Ты главная сессия проекта Kavro " + key +
         ". Загрузи состояние проекта из Kavro (memory_context, мануал kavro_manual) и "
         "продолжай.\n";
}

}  // namespace kavro::tracker
