/*
 * Turns a filter text into a JSON tree that is an "or" of "and" nodes, dropping either wrapper
 * when it would hold a single member. ParseFilter runs the stages in a fixed order: CheckQuotes,
 * Scan into tokens, ParseGroups into nested items, Expand to multiply the parentheses out, then
 * GroupNode for each alternative. Later stages lean on earlier ones, so Scan can assume balanced
 * quotes and GroupNode never meets a group. A stage that fails gives a byte offset into the same
 * cleaned text, and ParseFilter alone turns it into a character position.
 */
#include "tracker/filter.h"

#include <re2/re2.h>

#include <array>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "tracker/days.h"

namespace kavro::tracker {
namespace {

using Value = FilterTree;

// Starts with a full stop because Hint appends it straight after a message that has none.
constexpr std::string_view kHelp =
    ". Terms: key:value (a comma means one of, - negates), is:, has:, no:, words or \"a "
    "phrase\"; OR (or |) between groups of terms, parentheses for a group: a (b OR c).";

// A failure inside parsing: the byte offset it is about, resolved to characters at the end.
struct Failure {
  size_t offset;
  std::string message;
};

template <class T>
using Parsed = tl::expected<T, Failure>;

tl::unexpected<Failure> At(size_t offset, std::string message) {
  return tl::unexpected<Failure>(Failure{offset, std::move(message)});
}

enum class TokenKind { kOpen, kClose, kOr, kTerm };

struct Token {
  TokenKind kind;
  size_t start;
  size_t end;  // exclusive
};

struct Item;
using Conjunction = std::vector<Item>;
using Alternatives = std::vector<Conjunction>;

// One member of a conjunction under construction: a condition (or a negation wrapping one), a
// free word or phrase, or a parenthesised group of alternatives.
struct Item {
  // Says which one of cond, word and group holds data; the other two stay empty.
  enum class Kind { kCond, kWord, kGroup } kind;
  Value cond;
  std::string word;
  Alternatives group;
};

struct IsTerm {
  std::string_view value, field, op;
  Value tree_value;
};

// Built on the first call and shared by later ones. FieldTerm copies tree_value out of the row, so
// a caller that edits its tree leaves the table as it was.
const std::vector<IsTerm>& IsTable() {
  static const std::vector<IsTerm> table = {
      {"archived", "archived", "eq", true},
      {"open", "category", "in", Value::array({"backlog", "unstarted", "started"})},
      {"active", "category", "in", Value::array({"unstarted", "started"})},
      {"backlog", "category", "eq", "backlog"},
      {"closed", "category", "in", Value::array({"completed", "canceled"})},
      {"blocked", "blocked", "eq", true},
      {"blocking", "blocking", "eq", true},
      {"unassigned", "assignee", "exists", false},
      {"subscribed", "subscribed", "eq", "me"},
  };
  return table;
}

// Linear search for an exact key, so callers lower-case user text first. The pointer leads into
// the table itself, which outlives the call, and is null when the key is absent.
template <size_t N>
const std::string_view* Lookup(
    const std::array<std::pair<std::string_view, std::string_view>, N>& t, std::string_view key) {
  for (const auto& [k, v] : t) {
    if (k == key) return &v;
  }
  return nullptr;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kHasFields{{
    {"assignee", "assignee"},
    {"milestone", "milestone"},
    {"parent", "parent"},
    {"due", "due_date"},
    {"estimate", "estimate"},
    {"label", "label"},
}};

// Maps what a user writes to the tree's field name. The tree's own names are not accepted where
// they differ: due_date:today finds no entry and FieldTerm keeps it as free text.
constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kFieldNames{{
    {"key", "key"},
    {"project", "project"},
    {"milestone", "milestone"},
    {"state", "state"},
    {"status", "state"},
    {"category", "category"},
    {"assignee", "assignee"},
    {"creator", "creator"},
    {"priority", "priority"},
    {"label", "label"},
    {"parent", "parent"},
    {"due", "due_date"},
    {"estimate", "estimate"},
    {"created", "created_at"},
    {"updated", "updated_at"},
    {"completed", "completed_at"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kCategories{{
    {"backlog", "backlog"},
    {"unstarted", "unstarted"},
    {"todo", "unstarted"},
    {"started", "started"},
    {"completed", "completed"},
    {"done", "completed"},
    {"canceled", "canceled"},
    {"cancelled", "canceled"},
}};

constexpr std::array<std::pair<std::string_view, int>, 5> kPriorities{{
    {"none", 0},
    {"urgent", 1},
    {"high", 2},
    {"medium", 3},
    {"low", 4},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kComparisons{{
    {"<", "lt"},
    {"<=", "lte"},
    {">", "gt"},
    {">=", "gte"},
}};

// Fields whose value none becomes JSON null. creator is absent, so creator:none keeps the string
// "none"; label is absent too, although has:label exists.
bool Nullable(std::string_view f) {
  return f == "assignee" || f == "milestone" || f == "parent" || f == "due_date" || f == "estimate";
}

bool Ordered(std::string_view f) {
  return f == "due_date" || f == "estimate" || f == "created_at" || f == "updated_at" ||
         f == "completed_at";
}

struct FilterPatterns {
  // Groups, as ParseTerm reads them: 1 the minus, 2 the name, 3 the value, 4 the inside of a
  // phrase, 5 a plain word. The field form comes first because the first alternative that matches
  // wins; otherwise label:bug would be taken as a plain word. A value may mix quoted and bare
  // runs, so "in progress",done stays one value.
  re2::RE2 term{
      R"re((-?)([A-Za-z_]+):((?:"(?:[^"\\]|\\.)*"|[^\s\p{Z}\x{85}\x{1c}-\x{1f}"])+)|"((?:[^"\\]|\\.)*)"|([^\s\p{Z}\x{85}\x{1c}-\x{1f}]+))re"};
  // Neither branch can begin with a comma, so an unanchored search steps over separators and empty
  // entries.
  re2::RE2 list_item{R"re("((?:[^"\\]|\\.)*)"|([^,"]+))re"};
  // The two-character operators come first; with < ahead of <=, the text <=today would split into
  // < and =today.
  re2::RE2 comparison{R"re(^(<=|>=|<|>)(.+)$)re"};
  re2::RE2 date{R"re(^(today|[+-]\d+[dw]|\d{4}-\d{2}-\d{2})$)re"};
};

const FilterPatterns& FilterPat() {
  static const FilterPatterns patterns;
  return patterns;
}

bool IsBlankAt(std::string_view text, size_t i, size_t* size) {
  base::Rune r = base::DecodeRune(text, i);
  *size = r.size;
  return r.valid && base::IsSpace(r.cp);
}

bool AllBlank(std::string_view s) {
  for (size_t i = 0, n = 0; i < s.size(); i += n) {
    if (!IsBlankAt(s, i, &n)) return false;
  }
  return true;
}

// Drops each escaping backslash and keeps the character after it, so a\"b becomes a"b. A lone
// backslash at the end has nothing to escape and stays.
std::string Unquote(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

// FilterTree keeps insertion order, so the order of these assignments is the key order in the
// output, which the tests compare as text.
Value Condition(std::string_view field, std::string_view op, Value value) {
  Value node = Value::object();
  node["field"] = field;
  node["op"] = op;
  node["value"] = std::move(value);
  return node;
}

Value Negation(Value node) {
  Value out = Value::object();
  out["not"] = std::move(node);
  return out;
}

// Quote check: a backslash always escapes the double quote after it.
Parsed<void> CheckQuotes(std::string_view text) {
  bool inside = false;
  size_t opened = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Scan applies the same test for an escaped quote, so once this check passes, Scan cannot end
    // inside quotes.
    if (text[i] != '"' || (i > 0 && text[i - 1] == '\\')) continue;
    inside = !inside;
    if (inside) opened = i;
  }
  if (inside) return At(opened, "a quote is not closed");
  return {};
}

// Splits the text at blanks outside quotes. A ( counts only where a token could start, while
// inside a group a ) also ends a word. Thus (a(b) gives the tokens (, a(b and ).
Parsed<std::vector<Token>> Scan(std::string_view text) {
  std::vector<Token> tokens;
  int depth = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t n;
    if (IsBlankAt(text, i, &n)) {
      i += n;
      continue;
    }
    char c = text[i];
    if (c == '(') {
      // The limit also bounds the recursion in ParseGroups and Expand, which go one call deeper
      // per nested parenthesis.
      if (depth == kMaxFilterDepth) {
        return At(i, "more than " + std::to_string(kMaxFilterDepth) + " levels of parentheses");
      }
      tokens.push_back({TokenKind::kOpen, i, i + 1});
      ++depth;
      ++i;
      continue;
    }
    // With no group open, a ) is ordinary text, so a) stays one word. It also means ParseGroups
    // meets kClose only inside a group it opened.
    if (c == ')' && depth > 0) {
      tokens.push_back({TokenKind::kClose, i, i + 1});
      --depth;
      ++i;
      continue;
    }
    // Without this, -(b) would be read as a plain word.
    if (c == '-' && i + 1 < text.size() && text[i + 1] == '(') {
      return At(i, "- cannot negate a group in parentheses");
    }
    size_t start = i;
    bool inside = false;
    while (i < text.size()) {
      if (!inside && (IsBlankAt(text, i, &n) || (depth > 0 && text[i] == ')'))) break;
      if (text[i] == '"' && (i == 0 || text[i - 1] != '\\')) inside = !inside;
      base::Rune r = base::DecodeRune(text, i);
      i += r.size;
    }
    std::string_view word = text.substr(start, i - start);
    tokens.push_back({word == "OR" || word == "|" ? TokenKind::kOr : TokenKind::kTerm, start, i});
  }
  return tokens;
}

// FilterValue reads one value of a field term; offset is where the term's value starts.
Parsed<Value> FilterValue(std::string_view field, const std::string& raw, size_t offset) {
  std::string low = base::ToLowerText(raw);
  // Comes ahead of the per-field branches, or estimate:none and due:none would fail as a number
  // and a date.
  if (Nullable(field) && low == "none") return Value(nullptr);
  if (field == "key") return Value(base::ToUpperText(raw));
  if (field == "assignee" || field == "creator") return Value(low == "me" ? "me" : raw);
  if (field == "category") {
    if (const auto* category = Lookup(kCategories, low)) return Value(*category);
    return At(offset, "unknown category " + base::Quote(raw));
  }
  if (field == "priority") {
    for (const auto& [name, number] : kPriorities) {
      if (name == low) return Value(number);
    }
    if (auto n = ParseDigits(low); n && *n <= 4) return Value(*n);
    return At(offset,
              "priority is urgent, high, medium, low, none or 0-4, not " + base::Quote(raw));
  }
  if (field == "estimate") {
    if (auto n = ParseDigits(raw)) return Value(*n);
    return At(offset, "estimate is a whole number, not " + base::Quote(raw));
  }
  if (field == "due_date" || field == "created_at" || field == "updated_at" ||
      field == "completed_at") {
    // A relative date too far away to reach is as unreadable as a malformed one.
    bool relative = !low.empty() && (low[0] == '+' || low[0] == '-');
    if (re2::RE2::FullMatch(low, FilterPat().date) && (!relative || RelativeDays(low))) {
      return Value(low);
    }
    return At(offset, "a date is YYYY-MM-DD, today, -7d or +2w, not " + base::Quote(raw));
  }
  return Value(raw);
}

// FieldTerm builds the items of one "name:value" match. start is the match's offset in the
// text, value_offset the offset of its value.
Parsed<void> FieldTerm(bool negated, const std::string& written_name, const std::string& value,
                       std::string_view whole, size_t start, size_t value_offset,
                       Conjunction& items) {
  std::string name = base::ToLowerText(written_name);
  // Used by is:, has: and no:, which negate by wrapping the condition in a not node. Ordinary
  // fields use neq and nin instead.
  auto add_cond = [&](Value cond) {
    items.push_back(
        {Item::Kind::kCond, negated ? Negation(std::move(cond)) : std::move(cond), {}, {}});
  };
  if (name == "is") {
    std::string low = base::ToLowerText(value);
    for (const IsTerm& row : IsTable()) {
      if (row.value == low) {
        add_cond(Condition(row.field, row.op, row.tree_value));
        return {};
      }
    }
    // The names are listed by hand; a new row in IsTable needs its name added here too.
    return At(start, "unknown is:" + value +
                         " (open, active, backlog, closed, archived, blocked, blocking, "
                         "unassigned, subscribed)");
  }
  if (name == "has" || name == "no") {
    if (const auto* field = Lookup(kHasFields, base::ToLowerText(value))) {
      add_cond(Condition(*field, "exists", name == "has"));
      return {};
    }
    return At(start, "unknown " + name + ":" + value +
                         " (assignee, milestone, parent, due, estimate, label)");
  }
  const auto* field = Lookup(kFieldNames, name);
  if (!field) {
    // An unknown name is not an error: the match becomes a search word, kept whole with its minus
    // and quotes.
    items.push_back({Item::Kind::kWord, {}, std::string(whole), {}});
    return {};
  }
  std::string op_text, rest;
  // The pattern is anchored to the whole value, so label:a,<b is a list holding "<b", while
  // label:<x is a comparison and fails.
  if (re2::RE2::FullMatch(value, FilterPat().comparison, &op_text, &rest)) {
    if (!Ordered(*field) || negated) {
      return At(start,
                "a comparison works only for due, estimate, created, updated, completed and "
                "cannot be negated");
    }
    auto v = FilterValue(*field, rest, value_offset);
    if (!v) return tl::unexpected(v.error());
    // Lookup cannot return null here: op_text is one of the four operators the pattern allows, and
    // the table has them all.
    items.push_back({Item::Kind::kCond,
                     Condition(*field, *Lookup(kComparisons, op_text), std::move(*v)),
                     {},
                     {}});
    return {};
  }
  // Starts as an array, not null, so a value made of commas alone yields the operator in with [].
  Value list = Value::array();
  re2::StringPiece input(value);
  std::string quoted, plain;
  while (re2::RE2::FindAndConsume(&input, FilterPat().list_item, &quoted, &plain)) {
    // FindAndConsume leaves an unmatched group empty, so the quoted form is told by its quote.
    bool was_quoted = input.data() > value.data() && *(input.data() - 1) == '"';
    auto v = FilterValue(*field, was_quoted ? Unquote(quoted) : plain, value_offset);
    if (!v) return tl::unexpected(v.error());
    list.push_back(std::move(*v));
  }
  // The count after parsing picks the operator: the value ,,x, has one entry and gives eq, not in.
  Value cond = list.size() == 1 ? Condition(*field, negated ? "neq" : "eq", std::move(list[0]))
                                : Condition(*field, negated ? "nin" : "in", std::move(list));
  items.push_back({Item::Kind::kCond, std::move(cond), {}, {}});
  return {};
}

Parsed<void> ParseTerm(std::string_view text, const Token& token, Conjunction& items) {
  std::string_view term = text.substr(token.start, token.end - token.start);
  re2::StringPiece input(term.data(), term.size());
  std::array<re2::StringPiece, 6> m;
  size_t pos = 0;
  // A token can hold more than one match: x"a b" gives x"a and then b", and the gap check lets the
  // blank between them through. The pieces in m point into term, which is what makes the pointer
  // subtractions below valid.
  while (pos < term.size() && FilterPat().term.Match(input, pos, term.size(), re2::RE2::UNANCHORED,
                                                     m.data(), m.size())) {
    size_t match_start = static_cast<size_t>(m[0].data() - term.data());
    if (!AllBlank(term.substr(pos, match_start - pos))) {
      return At(token.start + pos, "unexpected text");
    }
    pos = match_start + m[0].size();
    // RE2 leaves an unmatched group with a null data pointer, while an empty phrase "" has a
    // pointer and size 0; testing the size would confuse the two.
    if (m[4].data() != nullptr) {
      items.push_back(
          {Item::Kind::kWord, {}, Unquote(std::string_view(m[4].data(), m[4].size())), {}});
    } else if (m[5].data() != nullptr) {
      items.push_back({Item::Kind::kWord, {}, std::string(m[5].data(), m[5].size()), {}});
    } else {
      size_t value_offset = static_cast<size_t>(m[3].data() - term.data());
      auto ok = FieldTerm(!m[1].empty(), std::string(m[2].data(), m[2].size()),
                          std::string(m[3].data(), m[3].size()),
                          std::string_view(m[0].data(), m[0].size()), token.start + match_start,
                          token.start + value_offset, items);
      if (!ok) return ok;
    }
  }
  if (!AllBlank(term.substr(pos))) return At(token.start + pos, "unexpected text");
  return {};
}

struct Groups {
  Alternatives conjunctions;
  size_t next;  // the index after the last token read
  bool closed;  // stopped at a ")"
};

// ParseGroups reads conjunctions separated by OR from tokens[i] up to a ")" or the end; open is
// the offset of the "(" that opened this group, or npos at the top level.
Parsed<Groups> ParseGroups(std::string_view text, const std::vector<Token>& tokens, size_t i,
                           size_t open) {
  Groups out{{}, i, false};
  Conjunction current;
  std::optional<size_t> last_or;
  for (; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    if (t.kind == TokenKind::kClose) {
      out.closed = true;
      ++i;
      break;
    }
    if (t.kind == TokenKind::kOpen) {
      auto sub = ParseGroups(text, tokens, i + 1, t.start);
      // Inner errors win: for ((( the innermost call reports empty parentheses at 2 before an
      // outer level looks for its ).
      if (!sub) return tl::unexpected(sub.error());
      if (!sub->closed) return At(t.start, "a parenthesis is not closed");
      current.push_back({Item::Kind::kGroup, {}, {}, std::move(sub->conjunctions)});
      // next is the index after the group's ); one is subtracted because the loop adds it again.
      i = sub->next - 1;
      continue;
    }
    if (t.kind == TokenKind::kOr) {
      if (current.empty()) return At(t.start, "OR needs terms before it");
      out.conjunctions.push_back(std::move(current));
      current.clear();
      last_or = t.start;
      continue;
    }
    if (auto ok = ParseTerm(text, t, current); !ok) return tl::unexpected(ok.error());
  }
  out.next = i;
  // An empty current means that nothing followed the last OR, or that there were no terms at all.
  // At the top level the second case is no error: the empty result becomes nullopt in ParseFilter.
  if (!current.empty()) {
    out.conjunctions.push_back(std::move(current));
  } else if (last_or) {
    return At(*last_or, "OR needs terms after it");
  } else if (open != std::string_view::npos) {
    return At(open, "empty parentheses");
  }
  return out;
}

// Within a conjunction, each group's choices are combined with what stands before it; conjunctions
// joined by OR are appended. For (a OR b) (c OR d), alts goes from one empty conjunction to a, b
// and then to a c, a d, b c, b d. Nested groups are flattened first, by recursion.
Parsed<Alternatives> Expand(const Alternatives& conjunctions) {
  const std::string too_many =
      "more than " + std::to_string(kMaxFilterAlternatives) + " groups once parentheses are opened";
  Alternatives result;
  for (const Conjunction& conjunction : conjunctions) {
    Alternatives alts(1);
    for (const Item& item : conjunction) {
      Alternatives choices;
      if (item.kind == Item::Kind::kGroup) {
        auto expanded = Expand(item.group);
        if (!expanded) return expanded;
        choices = std::move(*expanded);
      } else {
        choices.push_back({item});
      }
      // Checked before multiplying, so the work stays bounded whatever the text.
      if (alts.size() * choices.size() > kMaxFilterAlternatives) return At(0, too_many);
      Alternatives next;
      next.reserve(alts.size() * choices.size());
      for (const Conjunction& alt : alts) {
        for (const Conjunction& choice : choices) {
          Conjunction extended = alt;
          extended.insert(extended.end(), choice.begin(), choice.end());
          next.push_back(std::move(extended));
        }
      }
      alts = std::move(next);
    }
    result.insert(result.end(), std::make_move_iterator(alts.begin()),
                  std::make_move_iterator(alts.end()));
    // The check above covers the product within one conjunction, this one the sum over OR: 51
    // plain terms joined by OR fail here.
    if (result.size() > kMaxFilterAlternatives) return At(0, too_many);
  }
  return result;
}

// Conditions keep their order, and the free words are joined into one text condition at the end:
// is:open x label:ui gives category, label, text.
Value GroupNode(const Conjunction& alt) {
  std::vector<Value> parts;
  std::string words;
  // A flag rather than words.empty(), since the phrase "" is a word too and still needs its text
  // condition.
  bool any_word = false;
  for (const Item& item : alt) {
    if (item.kind == Item::Kind::kCond) {
      parts.push_back(item.cond);  // a deep copy: no two nodes share a value
    } else {
      if (any_word) words += ' ';
      words += item.word;
      any_word = true;
    }
  }
  if (any_word) parts.push_back(Condition("text", "contains", words));
  if (parts.size() == 1) return std::move(parts[0]);
  Value node = Value::object();
  node["and"] = Value(std::move(parts));
  return node;
}

}  // namespace

std::string FilterError::Error() const {
  return "invalid filter at " + std::to_string(position) + ": " + message;
}

std::string FilterError::Hint() const {
  return "Fix the filter at position " + std::to_string(position) + ": " + message +
         std::string(kHelp);
}

base::Result<std::optional<FilterTree>> ParseFilter(std::string_view input) {
  // RE2 matches no invalid byte with a negated class; each invalid byte becomes one U+FFFD, so
  // positions in characters stay the same.
  std::string text = base::ToValidUTF8(input);
  // Offsets and views refer to text, so it has to stay unchanged until the position is computed
  // below.
  auto parsed = [&]() -> Parsed<std::optional<FilterTree>> {
    if (auto ok = CheckQuotes(text); !ok) return tl::unexpected(ok.error());
    auto tokens = Scan(text);
    if (!tokens) return tl::unexpected(tokens.error());
    auto groups = ParseGroups(text, *tokens, 0, std::string_view::npos);
    if (!groups) return tl::unexpected(groups.error());
    auto alts = Expand(groups->conjunctions);
    if (!alts) return tl::unexpected(alts.error());
    if (alts->empty()) return std::optional<FilterTree>();
    if (alts->size() == 1) return std::optional<FilterTree>(GroupNode((*alts)[0]));
    Value any = Value::array();
    for (const Conjunction& alt : *alts) any.push_back(GroupNode(alt));
    Value root = Value::object();
    root["or"] = std::move(any);
    return std::optional<FilterTree>(std::move(root));
  }();
  if (parsed) return std::move(*parsed);
  // Counts the characters before the failing byte: in "ёж (" the parenthesis is at byte 5 and
  // position 3.
  FilterError fe{static_cast<int64_t>(
                     base::RuneCount(std::string_view(text).substr(0, parsed.error().offset))),
                 std::move(parsed.error().message)};
  // Built before fe is moved into the payload.
  std::string message = fe.Error();
  return base::Fail(base::WithPayload(std::move(message), std::move(fe), &kFilterError));
}

}  // namespace kavro::tracker
