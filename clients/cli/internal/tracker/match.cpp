/*
 * Decides whether one issue satisfies a filter tree. Match first refuses trees nested too deeply
 * and archived issues the tree does not ask for, then builds an Eval for that single call. Walk
 * reduces the "and", "or" and "not" nodes, and Condition handles each leaf by picking the test
 * that fits its field. The depth check has to come first, because the code after it recurses over
 * the tree. An unreadable value or unknown field makes a leaf false instead of raising an error,
 * so a "not" around such a leaf is true.
 */
#include "tracker/match.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "base/format.h"
#include "base/unicode.h"
#include "tracker/days.h"
#include "tracker/text.h"

namespace kavro::tracker {
namespace {

using Value = FilterTree;
using Day = date::sys_days;

// Returns a reference to one shared null when the node is not an object or lacks the key, so
// callers see a missing member and a JSON null alike. Otherwise the reference points into the node
// and lives only as long as it does.
const Value& Member(const Value& node, const char* name) {
  static const Value kNull;
  if (!node.is_object()) return kNull;
  auto it = node.find(name);
  return it == node.end() ? kNull : *it;
}

std::string TextOf(const Value& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

// Only a JSON true counts, so an "exists" condition with a missing or non-boolean value asks for
// the field to be unset.
bool BoolOf(const Value& v) { return v.is_boolean() && v.get<bool>(); }

// Writes the shortest digits that read back as the same double, with no exponent: 3.0 gives "3".
// The buffer has room for the longest such text, a tiny number with over 300 zeros after the
// point.
std::string FloatText(double d) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return base::Sprintf("%v", d);
  return std::string(buf, end);
}

// DefaultText is the generic text form of a value inside a list or map: [a b], map[k:v],
// <nil> for null.
std::string DefaultText(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "<nil>";
    case Value::value_t::number_float:
      return base::Sprintf("%v", v.get<double>());
    case Value::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ' ';
        // The recursion goes as deep as the value, which Match has already limited to
        // kMaxTreeNesting.
        out += DefaultText(v[i]);
      }
      return out + "]";
    }
    case Value::value_t::object: {
      std::vector<std::string> keys;
      for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
      // Sorted keys make the text independent of the order in which the object stores them:
      // {"b":1,"a":[2,3]} gives map[a:[2 3] b:1].
      std::sort(keys.begin(), keys.end());
      std::string out = "map[";
      for (size_t i = 0; i < keys.size(); ++i) {
        if (i > 0) out += ' ';
        out += keys[i] + ":" + DefaultText(v.at(keys[i]));
      }
      return out + "]";
    }
    case Value::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Value::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Value::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Value::value_t::string:
      return v.get<std::string>();
    default:
      return {};
  }
}

// Differs from DefaultText only at the top level: null becomes empty text instead of <nil>, and a
// float is written without an exponent.
std::string ToText(const Value& v) {
  if (v.is_null()) return {};
  if (v.is_number_float()) return FloatText(v.get<double>());
  return DefaultText(v);
}

// Accepts a value only when it stands for a whole number in the int64 range: 3, 3.0 and "+3" give
// 3, while 3.5, true and null give nothing.
std::optional<int64_t> ToInt(const Value& v) {
  // The JSON library reports unsigned numbers as integers too, so they are kept out here and get
  // their range check below.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    // Without this check 18446744073709551615 would turn into -1 in the cast.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 2^63 itself is out of range; everything below it converts exactly.
    if (d != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
    auto n = static_cast<int64_t>(d);
    // The cast drops the fraction, so 3.5 becomes 3 and no longer equals the original.
    if (static_cast<double>(n) != d) return std::nullopt;
    return n;
  }
  if (v.is_string()) {
    std::string s = v.get<std::string>();
    std::string_view digits(s);
    bool negative = false;
    // std::from_chars takes a minus sign but no plus, so a leading plus has to be removed before
    // the digits are read.
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      negative = digits[0] == '-';
      digits.remove_prefix(1);
    }
    if (negative) {
      // The most negative number has no positive twin, so read it with its sign.
      int64_t n = 0;
      // Parses the whole text including its minus sign; the comparison with the end refuses
      // trailing characters, as in "-3x".
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
      return n;
    }
    return ParseDigits(digits);
  }
  return std::nullopt;
}

// Lets single values and arrays share one loop. The pointers lead into v, which must outlive the
// result; an empty array gives an empty list.
std::vector<const Value*> AsList(const Value& v) {
  std::vector<const Value*> out;
  if (v.is_array()) {
    for (const Value& e : v) out.push_back(&e);
  } else {
    out.push_back(&v);
  }
  return out;
}

// The state of one evaluation. It refers to the issue and the context without owning them, and its
// const methods fill the caches, so an object must not be shared between threads or reused after
// the issue changes.
struct Eval {
  const Issue& issue;
  const Context& ctx;
  // Read once per evaluation, so that all relative dates in a tree count from the same day even if
  // midnight passes meanwhile.
  mutable std::optional<Day> today_cache;
  mutable std::optional<std::string> text_cache;  // the fold of title, line feed, description

  Day Today() const {
    if (!today_cache) {
      base::SysTime now = base::IsZero(ctx.now) ? base::Now() : ctx.now;
      today_cache = DayOfInstant(std::chrono::floor<std::chrono::seconds>(now));
    }
    return *today_cache;
  }

  Day DayOfInstant(date::sys_seconds t) const {
    if (ctx.loc == nullptr) return std::chrono::floor<date::days>(t);
    auto local = ctx.loc->ToLocal(t);
    // The local day number is relabelled as a sys_days without converting back, so days from any
    // zone compare as plain dates. 2025-03-10T23:30Z in a zone three hours ahead becomes
    // 2025-03-11.
    return Day(std::chrono::floor<date::days>(local).time_since_epoch());
  }

  // LocalDay reads an issue's date field: a bare date as written, a timestamp by its day in the
  // context's zone.
  std::optional<Day> LocalDay(std::string_view text) const {
    if (text.empty()) return std::nullopt;
    // Ten characters is the length of "YYYY-MM-DD"; such a text never goes through the zone
    // conversion, which could move it to a neighbouring day.
    if (text.size() == 10) return CivilDate(text);
    auto t = base::ParseRFC3339(text);
    if (!t) return std::nullopt;
    if (base::IsZero(t->instant)) return DayOfInstant(date::sys_days(date::year(1) / 1 / 1));
    return DayOfInstant(std::chrono::floor<std::chrono::seconds>(t->instant));
  }

  // DayOf reads a filter value: today, a relative date, or the date a text starts with.
  std::optional<Day> DayOf(const Value& v) const {
    // The order matters: the word and the relative forms are tried before the text is cut to its
    // first ten characters. With today at 2025-03-10, "+7d" gives 2025-03-17, and
    // "2025-03-16T99:99" is read by its date alone.
    std::string low = base::ToLowerText(ToText(v));
    if (low == "today") return Today();
    if (auto days = RelativeDays(low)) return Today() + date::days(*days);
    if (low.size() >= 10) return CivilDate(std::string_view(low).substr(0, 10));
    return std::nullopt;
  }

  // Looks for "and", then "or", then "not", and uses only the first it finds. An "and" or "or"
  // that is not an array is passed over as if absent.
  bool Walk(const Value& node) const {
    if (const Value& all = Member(node, "and"); all.is_array()) {
      for (const Value& e : all) {
        // A member that is not an object fails the whole conjunction, while an empty array passes
        // it.
        if (!e.is_object() || !Walk(e)) return false;
      }
      return true;
    }
    if (const Value& any = Member(node, "or"); any.is_array()) {
      for (const Value& e : any) {
        // Here a member that is not an object is merely skipped, and an empty array matches
        // nothing.
        if (e.is_object() && Walk(e)) return true;
      }
      return false;
    }
    // Uses contains instead of Member so that an explicit null under "not" is still seen as a
    // "not" node. Whatever is not an object under it gives false, not the negation of false.
    if (node.is_object() && node.contains("not")) {
      const Value& inner = node.at("not");
      return inner.is_object() && !Walk(inner);
    }
    return Condition(node);
  }

  bool Condition(const Value& node) const;
  bool Names(std::string_view op, const Value& value, bool set,
             const std::vector<std::string>& names) const;
  bool StateMatches(const Value& v) const;
  bool NumberTest(std::string_view op, const Value& value, std::optional<int64_t> field,
                  bool priority) const;
  bool DateTest(std::string_view op, const Value& value, std::string_view text) const;
  bool PersonTest(std::string_view op, const Value& value, const std::optional<Person>& p) const;
  bool LabelTest(std::string_view op, const Value& value) const;
};

// `set` tells whether the issue has the field at all. Null matches exactly the unset field, and an
// unset field matches nothing else.
bool OneNameMatches(const Value& v, bool set, const std::vector<std::string>& names) {
  if (v.is_null() && !set) return true;
  if (!set) return false;
  std::string want = Fold(ToText(v));
  for (const std::string& name : names) {
    // Without the check for an empty name, a person with no login would match the value "".
    if (!name.empty() && Fold(name) == want) return true;
  }
  return false;
}

// "neq" and "nin" are exact opposites of "eq" and "in", so an unset field satisfies "neq" with any
// text. A list under "in" may mix null with names to mean "unset or one of these". "eq" takes its
// value as a whole: a list there is compared by its printed form.
bool Eval::Names(std::string_view op, const Value& value, bool set,
                 const std::vector<std::string>& names) const {
  if (op == "eq") return OneNameMatches(value, set, names);
  if (op == "neq") return !OneNameMatches(value, set, names);
  if (op == "in" || op == "nin") {
    bool found = false;
    for (const Value* e : AsList(value)) {
      if (OneNameMatches(*e, set, names)) {
        found = true;
        break;
      }
    }
    return op == "in" ? found : !found;
  }
  if (op == "exists") return BoolOf(value) == set;
  return false;
}

bool Eval::PersonTest(std::string_view op, const Value& value,
                      const std::optional<Person>& p) const {
  // "me" becomes the login when there is one, otherwise the id; both sides of the comparison have
  // to allow for that.
  std::string me = ctx.me_login.empty() ? ctx.me_id : ctx.me_login;
  auto resolve = [&](const Value& v) -> Value {
    return v.is_string() && v.get<std::string>() == "me" ? Value(me) : v;
  };
  Value resolved;
  if (value.is_array()) {
    // Starting from an array keeps an empty list a list. Left as null it would match an unset
    // person.
    resolved = Value::array();
    for (const Value& e : value) resolved.push_back(resolve(e));
  } else {
    resolved = resolve(value);
  }
  std::vector<std::string> names;
  if (p) {
    names = {p->login, p->id};
    // The issue may carry the reader's id without a login. With id "u1", an empty login and the
    // reader "alice", "me" has become "alice" and matches only because that login is added here.
    if (!ctx.me_id.empty() && p->id == ctx.me_id && !ctx.me_login.empty()) {
      names.push_back(ctx.me_login);
    }
  }
  return Names(op, resolved, p.has_value(), names);
}

bool Eval::LabelTest(std::string_view op, const Value& value) const {
  if (op == "exists") return BoolOf(value) == !issue.labels.empty();
  auto names_some_label = [&](const Value& v) {
    for (const Ref& label : issue.labels) {
      // The label exists, so `set` is true and a null value is not taken to mean "no label".
      if (OneNameMatches(v, true, {label.name, label.id})) return true;
    }
    return false;
  };
  auto values = AsList(value);
  if (op == "all") {
    // True for an empty list, since there is no value left unmatched.
    return std::all_of(values.begin(), values.end(),
                       [&](const Value* v) { return names_some_label(*v); });
  }
  bool any = std::any_of(values.begin(), values.end(),
                         [&](const Value* v) { return names_some_label(*v); });
  // For "neq" and "nin" none of the values may name a label: with labels Bug and UI, "nin" over
  // ["bug", "x"] is false.
  return (op == "eq" || op == "in") ? any : !any;
}

// An alias takes precedence over a state name. The category itself is not compared, so "started"
// matches only a state with that name or id.
bool Eval::StateMatches(const Value& v) const {
  std::string want = Fold(ToText(v));
  std::string current = Fold(issue.state.name);
  for (std::string_view alias : kStateAliases) {
    if (alias != want) continue;
    for (const State& s : AliasStates(alias, issue.states)) {
      if (Fold(s.name) == current || (!s.id.empty() && s.id == issue.state.id)) return true;
    }
    return false;
  }
  // The name is compared folded, the id exactly as written.
  return current == want || (!issue.state.id.empty() && issue.state.id == ToText(v));
}

// `priority` marks a field that always holds a number, 0 meaning none; for it null matches nothing
// and "exists" is false.
bool Eval::NumberTest(std::string_view op, const Value& value, std::optional<int64_t> field,
                      bool priority) const {
  if (op == "exists") return !priority && BoolOf(value) == field.has_value();
  if (op == "eq" || op == "in" || op == "neq" || op == "nin") {
    bool found = false;
    for (const Value* e : AsList(value)) {
      if (e->is_null()) {
        found = !priority && !field;
      } else {
        auto n = ToInt(*e);
        // A value that is not a whole number equals nothing, which makes "eq" false and "neq"
        // true.
        found = n && field && *n == *field;
      }
      if (found) break;
    }
    return (op == "eq" || op == "in") ? found : !found;
  }
  auto n = ToInt(value);
  // With either side missing every ordering is false, so an unset estimate is neither below 5 nor
  // at least 5.
  if (!n || !field) return false;
  if (op == "lt") return *field < *n;
  if (op == "lte") return *field <= *n;
  if (op == "gt") return *field > *n;
  if (op == "gte") return *field >= *n;
  return false;
}

// "exists" looks at the raw text, but null looks at the day read from it. A due date of "garbage"
// therefore both exists and equals null.
bool Eval::DateTest(std::string_view op, const Value& value, std::string_view text) const {
  if (op == "exists") return BoolOf(value) == !text.empty();
  std::optional<Day> day = LocalDay(text);
  if (op == "eq" || op == "in" || op == "neq" || op == "nin") {
    bool found = false;
    for (const Value* e : AsList(value)) {
      if (e->is_null()) {
        found = !day;
      } else {
        auto want = DayOf(*e);
        found = want && day && *want == *day;
      }
      if (found) break;
    }
    return (op == "eq" || op == "in") ? found : !found;
  }
  // Operators other than the four orderings have to leave here, because the last return below
  // treats whatever remains as "gte".
  if (op != "lt" && op != "lte" && op != "gt" && op != "gte") return false;
  auto want = DayOf(value);
  if (!day || !want) return false;
  if (op == "lt") return *day < *want;
  if (op == "lte") return *day <= *want;
  if (op == "gt") return *day > *want;
  return *day >= *want;
}

bool Eval::Condition(const Value& node) const {
  std::string field = TextOf(Member(node, "field"));
  std::string op = TextOf(Member(node, "op"));
  const Value& value = Member(node, "value");
  const Issue& is = issue;
  if (field == "text") {
    // Folding is put off until a text condition is reached and done at most once per evaluation.
    // The line feed keeps the last word of the title from joining the first of the description.
    if (!text_cache && !is.folded_text) text_cache = Fold(is.title + "\n" + is.description);
    const std::string& hay = is.folded_text ? *is.folded_text : *text_cache;
    std::string words = ToText(value);
    for (std::string_view word : Fields(words)) {
      // Every word has to occur somewhere, also inside a longer word; order does not matter, and a
      // value without words matches. The operator is not consulted.
      if (hay.find(Fold(word)) == std::string::npos) return false;
    }
    return true;
  }
  if (field == "key") return Names(op, value, true, {is.key, is.id});
  if (field == "project") return Names(op, value, true, is.project);
  if (field == "category") return Names(op, value, true, {is.state.category});
  if (field == "milestone" || field == "parent") {
    // An unset reference leaves the names empty and `set` false, so only null or a negated
    // operator can match it.
    const auto& ref = field == "milestone" ? is.milestone : is.parent;
    std::vector<std::string> names;
    if (ref) names = {ref->name, ref->id};
    return Names(op, value, ref.has_value(), names);
  }
  if (field == "assignee") return PersonTest(op, value, is.assignee);
  if (field == "creator") return PersonTest(op, value, is.creator);
  if (field == "label") return LabelTest(op, value);
  if (field == "state") {
    auto values = AsList(value);
    bool any =
        std::any_of(values.begin(), values.end(), [&](const Value* v) { return StateMatches(*v); });
    return (op == "eq" || op == "in") ? any : !any;
  }
  if (field == "archived") {
    // Checked before the operator, so that "neq" with a value that is not a boolean is false as
    // well.
    if (!value.is_boolean()) return false;
    if (op == "eq") return value.get<bool>() == is.archived;
    if (op == "neq") return value.get<bool>() != is.archived;
    return false;
  }
  if (field == "blocked" || field == "blocking") {
    if (!value.is_boolean()) return false;
    return value.get<bool>() == (field == "blocked" ? is.Blocked() : is.Blocking());
  }
  // Neither operator nor value is consulted; {"field":"subscribed"} is a complete condition.
  if (field == "subscribed") return is.subscribed;
  if (field == "estimate") return NumberTest(op, value, is.estimate, false);
  if (field == "priority") return NumberTest(op, value, is.priority, true);
  if (field == "due_date") return DateTest(op, value, is.due_date);
  if (field == "created_at") return DateTest(op, value, is.created_at);
  if (field == "updated_at") return DateTest(op, value, is.updated_at);
  if (field == "completed_at") return DateTest(op, value, is.completed_at);
  return false;
}

// A relation the reader cannot see does not count, so an issue blocked only by hidden ones is
// reported as not blocked.
bool OpenRel(const Rel& r) {
  return r.visible && r.category != "completed" && r.category != "canceled";
}

}  // namespace

bool Issue::Blocked() const { return std::any_of(blockers.begin(), blockers.end(), OpenRel); }

bool Issue::Blocking() const { return std::any_of(blocks.begin(), blocks.end(), OpenRel); }

namespace {

// NestedDeeper reports whether value holds objects or arrays more than `levels` deep; it never
// descends further than that, so its own stack stays bounded.
bool NestedDeeper(const FilterTree& value, int levels) {
  if (!value.is_object() && !value.is_array()) return false;
  // `levels` is what may still be opened, so a container met at 0 is one too many: with 1, []
  // passes and [[]] does not.
  if (levels == 0) return true;
  for (const Value& member : value) {
    if (NestedDeeper(member, levels - 1)) return true;
  }
  return false;
}

// Searches under every key, not only the ones Walk follows, so a mention anywhere in the value
// counts. The field name must match exactly, including case.
bool MentionsFieldWithin(const FilterTree& value, std::string_view field, int levels) {
  if (levels < 0) return false;
  if (value.is_object()) {
    if (auto it = value.find("field");
        it != value.end() && it->is_string() && it->get_ref<const std::string&>() == field) {
      return true;
    }
  }
  if (value.is_object() || value.is_array()) {
    for (const Value& member : value) {
      if (MentionsFieldWithin(member, field, levels - 1)) return true;
    }
  }
  return false;
}

}  // namespace

bool MentionsField(const FilterTree& value, std::string_view field) {
  return MentionsFieldWithin(value, field, kMaxTreeNesting);
}

bool Match(const FilterTree& tree, const Issue& issue, const Context& ctx) {
  // Stored trees come from the server; evaluating one nested thousands of levels deep would
  // exhaust the stack.
  if (NestedDeeper(tree, kMaxTreeNesting)) return false;
  // Comes before the null test, since a null tree must not match an archived issue. A mention only
  // lets the issue through to the evaluation, which may still reject it.
  if (issue.archived && !MentionsField(tree, "archived")) return false;
  if (tree.is_null()) return true;
  return Eval{issue, ctx, std::nullopt, std::nullopt}.Walk(tree);
}

bool Match(const std::optional<FilterTree>& tree, const Issue& issue, const Context& ctx) {
  if (!tree) return !issue.archived;
  return Match(*tree, issue, ctx);
}

// Maps the alias to a category, orders that category's states by position, then narrows the result
// for the aliases that stand for a single state.
std::vector<State> AliasStates(std::string_view alias, const std::vector<State>& states) {
  std::string_view category;
  if (alias == "backlog") {
    category = "backlog";
  } else if (alias == "todo") {
    category = "unstarted";
  } else if (alias == "in_progress" || alias == "in_review") {
    category = "started";
  } else if (alias == "done") {
    category = "completed";
  } else if (alias == "canceled") {
    category = "canceled";
  } else {
    return {};
  }
  std::vector<State> selected;
  for (const State& s : states) {
    if (s.category == category) selected.push_back(s);
  }
  // States with equal positions keep the order of the input, which a plain sort would not promise.
  std::stable_sort(selected.begin(), selected.end(),
                   [](const State& a, const State& b) { return a.position < b.position; });
  // Has to precede the front() and back() calls below, which are undefined on an empty vector.
  if (selected.empty()) return {};
  if (alias == "todo") {
    auto it =
        std::find_if(selected.begin(), selected.end(), [](const State& s) { return s.is_default; });
    // The default state wins even when another unstarted state comes earlier; without a default
    // the earliest one is taken.
    return {it != selected.end() ? *it : selected.front()};
  }
  // For started states at positions 3, 4 and 5, "in_progress" is the one at 3 and "in_review" the
  // one at 5; the one at 4 has no alias. A single started state answers to both.
  if (alias == "in_progress") return {selected.front()};
  if (alias == "in_review") return {selected.back()};
  return selected;
}

std::string AliasOf(const State& state, const std::vector<State>& states) {
  for (std::string_view alias : kStateAliases) {
    for (const State& s : AliasStates(alias, states)) {
      if (s.id == state.id) return std::string(alias);
    }
  }
  return {};
}

}  // namespace kavro::tracker
