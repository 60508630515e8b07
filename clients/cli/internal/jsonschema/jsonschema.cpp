#include "jsonschema/jsonschema.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace kavro::jsonschema {
namespace {

constexpr int kMaxDepth = 200;
// A text shown in a "pattern" message is cut to this many characters and "…".
constexpr size_t kShownChars = 60;

using Texts = std::vector<std::string>;

// The compiled form of a pattern, or nullptr for one that does not compile: such a pattern
// matches every text. Compiled patterns live as long as the process; RE2 objects may be used by
// several threads at once.
const RE2* CompiledPattern(const std::string& source) {
  static std::mutex mu;
  static std::unordered_map<std::string, std::unique_ptr<const RE2>> patterns;
  std::lock_guard lock(mu);
  auto it = patterns.find(source);
  if (it == patterns.end()) {
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_unique<const RE2>(source, options);
    if (!re->ok()) re.reset();
    it = patterns.emplace(source, std::move(re)).first;
  }
  return it->second.get();
}

// The value's type name as messages show it; "integer" is a number without a fractional part.
std::string_view TypeName(const Value& x) {
  switch (x.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "boolean";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: {
      const double d = x.get<double>();
      return std::isfinite(d) && std::trunc(d) == d ? "integer" : "number";
    }
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    default:
      return "";
  }
}

bool FitsTypeName(std::string_view have, const Value& want) {
  if (!want.is_string()) return false;
  const auto& name = want.get_ref<const std::string&>();
  return name == have || (name == "number" && have == "integer");
}

bool FitsType(const Value& x, const Value& type) {
  const std::string_view have = TypeName(x);
  if (type.is_array()) {
    return std::any_of(type.begin(), type.end(),
                       [&](const Value& want) { return FitsTypeName(have, want); });
  }
  return FitsTypeName(have, type);
}

// Equal compares two values as their JSON texts in the classic form would compare (members sorted
// by name, numbers in their shortest form): objects regardless of member order, numbers as doubles
// with the sign of a zero, so that 1 equals 1.0. Texts must be valid UTF-8, as generic values are.
bool Equal(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    const double x = a.get<double>();
    const double y = b.get<double>();
    return x == y && std::signbit(x) == std::signbit(y);
  }
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case Value::value_t::array:
      return std::equal(a.begin(), a.end(), b.begin(), b.end(), Equal);
    case Value::value_t::object:
      if (a.size() != b.size()) return false;
      for (auto it = a.begin(); it != a.end(); ++it) {
        auto other = b.find(it.key());
        if (other == b.end() || !Equal(it.value(), *other)) return false;
      }
      return true;
    default:
      return a == b;
  }
}

// Shown is the generic form of a schema value for a message, where 1000000 reads 1e+06 however the
// schema wrote it.
Value Shown(const Value& v) {
  auto generic = Normalize(v);
  return generic ? std::move(*generic) : v;
}

// IsGeneric reports whether normalising v would change nothing but the kinds of its numbers and
// the order of its members: every number finite, every text and name valid UTF-8.
bool IsGeneric(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::boolean:
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return true;
    case Value::value_t::number_float:
      return std::isfinite(v.get<double>());
    case Value::value_t::string:
      return base::IsValidUTF8(v.get_ref<const std::string&>());
    case Value::value_t::array:
      return std::all_of(v.begin(), v.end(), IsGeneric);
    case Value::value_t::object:
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!base::IsValidUTF8(it.key()) || !IsGeneric(it.value())) return false;
      }
      return true;
    default:
      return false;
  }
}

// The keywords that the evaluation reads.
enum Kw {
  kRef,
  kType,
  kEnum,
  kConst,
  kMinimum,
  kMaximum,
  kRequired,
  kMinProperties,
  kProperties,
  kAdditionalProperties,
  kPropertyNames,
  kMinItems,
  kMaxItems,
  kItems,
  kMinLength,
  kMaxLength,
  kPattern,
  kAllOf,
  kAnyOf,
  kOneOf,
  kNot,
  kIf,
  kThen,
  kElse,
  kKeywordCount
};

// The keywords of one schema object, found in one pass over its members (a lookup by name in the
// object would compare every name again for each keyword).
class Keywords {
 public:
  explicit Keywords(const Value& schema) {
    static const std::unordered_map<std::string_view, Kw> kNames = {
        {"$ref", kRef},
        {"type", kType},
        {"enum", kEnum},
        {"const", kConst},
        {"minimum", kMinimum},
        {"maximum", kMaximum},
        {"required", kRequired},
        {"minProperties", kMinProperties},
        {"properties", kProperties},
        {"additionalProperties", kAdditionalProperties},
        {"propertyNames", kPropertyNames},
        {"minItems", kMinItems},
        {"maxItems", kMaxItems},
        {"items", kItems},
        {"minLength", kMinLength},
        {"maxLength", kMaxLength},
        {"pattern", kPattern},
        {"allOf", kAllOf},
        {"anyOf", kAnyOf},
        {"oneOf", kOneOf},
        {"not", kNot},
        {"if", kIf},
        {"then", kThen},
        {"else", kElse},
    };
    for (auto it = schema.begin(); it != schema.end(); ++it) {
      if (auto kw = kNames.find(it.key()); kw != kNames.end()) members_[kw->second] = &it.value();
    }
  }

  // The keyword's value; nullptr when the schema lacks it.
  const Value* operator[](Kw kw) const { return members_[kw]; }

  // A keyword whose value must be a list to have an effect.
  const Value* List(Kw kw) const {
    const Value* v = members_[kw];
    return v != nullptr && v->is_array() ? v : nullptr;
  }

  // The bound kw when it is a number and n falls below it (Below) or exceeds it (Above); nullptr
  // when n keeps to it or there is no such bound.
  const Value* Below(Kw kw, double n) const {
    const Value* v = members_[kw];
    return v != nullptr && v->is_number() && n < v->get<double>() ? v : nullptr;
  }
  const Value* Above(Kw kw, double n) const {
    const Value* v = members_[kw];
    return v != nullptr && v->is_number() && n > v->get<double>() ? v : nullptr;
  }

 private:
  std::array<const Value*, kKeywordCount> members_{};
};

// The evaluation of schemas against values. Each violation is one text: the path, ": " and the
// message. The path is empty at the root and grows by "/" and a member name or list position.
class Validator {
 public:
  Texts Evaluate(const Value& s, const Value& x, const std::string& path) {
    Texts out;
    ++depth_;
    EvaluateInto(s, x, path, out);
    --depth_;
    return out;
  }

 private:
  void EvaluateInto(const Value& s, const Value& x, const std::string& path, Texts& out) {
    if (depth_ > kMaxDepth) {
      out.push_back(path + ": schema too deep");
      return;
    }
    if (s.is_boolean()) {
      if (!s.get<bool>()) out.push_back(path + ": not allowed");
      return;
    }
    if (!s.is_object()) return;
    const Keywords k(s);
    // Nothing registers a schema document, so every reference is unknown, whatever base id an
    // "$id" would set.
    if (const Value* ref = k[kRef]; ref != nullptr && ref->is_string()) {
      out.push_back(path + ": unknown $ref " + ref->get<std::string>());
    }
    if (const Value* type = k[kType]; type != nullptr && !FitsType(x, *type)) {
      out.push_back(base::Sprintf("%s: type %s, want %v", path, TypeName(x), Shown(*type)));
      return;
    }
    if (const Value* list = k.List(kEnum)) {
      auto equal = [&](const Value& e) { return Equal(e, x); };
      if (std::none_of(list->begin(), list->end(), equal)) {
        out.push_back(base::Sprintf("%s: %v not in enum %v", path, x, Shown(*list)));
      }
    }
    if (const Value* c = k[kConst]; c != nullptr && !Equal(*c, x)) {
      out.push_back(base::Sprintf("%s: %v != const %v", path, x, Shown(*c)));
    }
    if (x.is_number()) {
      CheckNumber(k, x, path, out);
    } else if (x.is_object()) {
      CheckObject(k, x, path, out);
    } else if (x.is_array()) {
      CheckList(k, x, path, out);
    } else if (x.is_string()) {
      CheckText(k, x.get_ref<const std::string&>(), path, out);
    }
    CheckCombinations(k, x, path, out);
  }

  void CheckNumber(const Keywords& k, const Value& x, const std::string& path, Texts& out) {
    const double n = x.get<double>();
    if (const Value* min = k.Below(kMinimum, n)) {
      out.push_back(base::Sprintf("%s: %v is less than the minimum %v", path, x, Shown(*min)));
    }
    if (const Value* max = k.Above(kMaximum, n)) {
      out.push_back(base::Sprintf("%s: %v is more than the maximum %v", path, x, Shown(*max)));
    }
  }

  void CheckObject(const Keywords& k, const Value& x, const std::string& path, Texts& out) {
    if (const Value* required = k.List(kRequired)) {
      for (const Value& name : *required) {
        if (name.is_string() && !x.contains(name.get_ref<const std::string&>())) {
          out.push_back(base::Sprintf("%s: missing %q", path, name));
        }
      }
    }
    if (const Value* min = k.Below(kMinProperties, static_cast<double>(x.size()))) {
      out.push_back(base::Sprintf("%s: fewer than %v properties", path, Shown(*min)));
    }
    const Value* properties = k[kProperties];
    if (properties != nullptr && !properties->is_object()) properties = nullptr;
    const Value* additional = k[kAdditionalProperties];
    // Normalised objects hold their members in ascending byte order of the names.
    for (auto it = x.begin(); it != x.end(); ++it) {
      const Value* member = nullptr;
      if (properties != nullptr) {
        if (auto p = properties->find(it.key()); p != properties->end()) member = &*p;
      }
      if (member == nullptr) member = additional;
      if (member != nullptr) Append(out, Evaluate(*member, it.value(), path + "/" + it.key()));
    }
    if (const Value* names = k[kPropertyNames]) {
      for (auto it = x.begin(); it != x.end(); ++it) {
        Append(out, Evaluate(*names, Value(it.key()), path + "/" + it.key() + "(name)"));
      }
    }
  }

  void CheckList(const Keywords& k, const Value& x, const std::string& path, Texts& out) {
    const double count = static_cast<double>(x.size());
    if (const Value* min = k.Below(kMinItems, count)) {
      out.push_back(base::Sprintf("%s: fewer than %v items", path, Shown(*min)));
    }
    if (const Value* max = k.Above(kMaxItems, count)) {
      out.push_back(base::Sprintf("%s: more than %v items", path, Shown(*max)));
    }
    if (const Value* items = k[kItems]) {
      for (size_t i = 0; i < x.size(); ++i) {
        Append(out, Evaluate(*items, x[i], path + "/" + std::to_string(i)));
      }
    }
  }

  void CheckText(const Keywords& k, const std::string& text, const std::string& path, Texts& out) {
    const double length = static_cast<double>(base::RuneCount(text));
    if (const Value* min = k.Below(kMinLength, length)) {
      out.push_back(base::Sprintf("%s: at least %v characters", path, Shown(*min)));
    }
    if (const Value* max = k.Above(kMaxLength, length)) {
      out.push_back(base::Sprintf("%s: at most %v characters", path, Shown(*max)));
    }
    const Value* pattern = k[kPattern];
    if (pattern == nullptr || !pattern->is_string()) return;
    const auto& source = pattern->get_ref<const std::string&>();
    const RE2* re = CompiledPattern(source);
    if (re == nullptr) return;
    // An invalid byte matches no class of RE2, while U+FFFD in its place matches "." and every
    // negated class, as a character of the text should.
    const bool valid = base::IsValidUTF8(text);
    if (RE2::PartialMatch(valid ? text : base::ToValidUTF8(text), *re)) return;
    std::string shown(base::TruncateRunes(text, kShownChars));
    if (shown.size() < text.size()) shown += "…";
    out.push_back(base::Sprintf("%s: %q does not match %s", path, shown, source));
  }

  void CheckCombinations(const Keywords& k, const Value& x, const std::string& path, Texts& out) {
    if (const Value* all = k.List(kAllOf)) {
      for (const Value& branch : *all) Append(out, Evaluate(branch, x, path));
    }
    if (const Value* any = k.List(kAnyOf)) CheckAnyOf(*any, x, path, out);
    if (const Value* one = k.List(kOneOf)) CheckOneOf(*one, x, path, out);
    if (const Value* n = k[kNot]; n != nullptr && Evaluate(*n, x, path).empty()) {
      out.push_back(path + ": matches `not`");
    }
    if (const Value* cond = k[kIf]) {
      const Value* branch = k[Evaluate(*cond, x, path).empty() ? kThen : kElse];
      if (branch != nullptr) Append(out, Evaluate(*branch, x, path));
    }
  }

  void CheckAnyOf(const Value& branches, const Value& x, const std::string& path, Texts& out) {
    Texts first_failure;
    for (const Value& branch : branches) {
      Texts got = Evaluate(branch, x, path);
      if (got.empty()) return;
      if (first_failure.empty()) first_failure = std::move(got);
    }
    out.push_back(base::Sprintf("%s: no anyOf branch matches (%s)", path,
                                base::JoinStrings(first_failure, "; ")));
  }

  void CheckOneOf(const Value& branches, const Value& x, const std::string& path, Texts& out) {
    int matched = 0;
    Texts failures;
    for (const Value& branch : branches) {
      Texts got = Evaluate(branch, x, path);
      if (got.empty()) {
        ++matched;
      } else {
        failures.push_back(base::JoinStrings(got, "; "));
      }
    }
    if (matched == 1) return;
    out.push_back(base::Sprintf("%s: %d oneOf branches match, want 1 (%s)", path, matched,
                                base::JoinStrings(failures, " | ")));
  }

  static void Append(Texts& out, Texts more) {
    out.insert(out.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
  }

  int depth_ = 0;
};

// A "loc" part: a decimal integer (an optional sign and digits, within 64 bits) becomes a number,
// anything else stays a text.
Value LocPart(std::string_view part) {
  std::string_view digits = part;
  const bool negative = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || negative)) digits.remove_prefix(1);
  uint64_t n = 0;
  const char* last = digits.data() + digits.size();
  auto [end, ec] = std::from_chars(digits.data(), last, n);
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (digits.empty() || ec != std::errc() || end != last || n > limit) return std::string(part);
  return negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

// Splits a violation text at its first ": " into "loc" and "msg".
Problem ToProblem(std::string_view text) {
  Problem p;
  const size_t colon = text.find(": ");
  std::string_view path = text.substr(0, colon);
  p.msg = colon == std::string_view::npos ? std::string() : std::string(text.substr(colon + 2));
  for (const std::string& part : base::Split(path, "/")) {
    if (!part.empty()) p.loc.push_back(LocPart(part));
  }
  return p;
}

// Members come out in ascending byte order of their names. When replacing invalid bytes makes two
// names equal, the member whose original name sorts later wins, as it would when the members are
// written in sorted order and read back.
Result<Value> NormalizeObject(const Value& object) {
  struct Member {
    std::string name;
    const Value* value;
  };
  std::vector<Member> members;
  members.reserve(object.size());
  for (auto it = object.begin(); it != object.end(); ++it) {
    members.push_back({it.key(), &it.value()});
  }
  std::sort(members.begin(), members.end(),
            [](const Member& a, const Member& b) { return a.name < b.name; });
  for (Member& m : members) {
    if (!base::IsValidUTF8(m.name)) m.name = base::ToValidUTF8(m.name);
  }
  std::stable_sort(members.begin(), members.end(),
                   [](const Member& a, const Member& b) { return a.name < b.name; });
  Value out = Value::object();
  // The names are unique and sorted here, so they are appended without the map's lookup.
  auto& fields = out.get_ref<Value::object_t&>();
  for (size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].name == members[i].name) continue;
    auto v = Normalize(*members[i].value);
    if (!v) return v;
    fields.emplace_back(std::move(members[i].name), std::move(*v));
  }
  return out;
}

}  // namespace

Value Problem::ToJSON() const {
  Value v = Value::object();
  v["loc"] = loc;
  v["msg"] = msg;
  return v;
}

std::vector<Problem> Check(const Value& schema, const Value& value) {
  // Copying a schema into its generic form costs more than evaluating it, and changes nothing the
  // evaluation sees when only number kinds and member order would change: it reads numbers as
  // doubles, finds members by name, and compares and shows values in their generic forms.
  std::optional<Value> generic;
  if (!IsGeneric(schema)) {
    auto normal = Normalize(schema);
    if (!normal) return {};
    generic = std::move(*normal);
  }
  auto x = Normalize(value);
  const Texts texts = Validator().Evaluate(generic ? *generic : schema, x ? *x : Value(), "");
  std::vector<Problem> problems;
  for (size_t i = 0; i < texts.size() && i < kMaxProblems; ++i) {
    problems.push_back(ToProblem(texts[i]));
  }
  return problems;
}

Result<Value> Normalize(const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::boolean:
      return value;
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
      return Value(value.get<double>());
    case Value::value_t::number_float:
      if (!std::isfinite(value.get<double>())) break;
      return value;
    case Value::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      return base::IsValidUTF8(text) ? value : Value(base::ToValidUTF8(text));
    }
    case Value::value_t::array: {
      Value out = Value::array();
      for (const Value& item : value) {
        auto v = Normalize(item);
        if (!v) return v;
        out.push_back(std::move(*v));
      }
      return out;
    }
    case Value::value_t::object:
      return NormalizeObject(value);
    default:
      break;
  }
  // What the writer refuses, with its own words.
  return base::Fail(base::json::Marshal(value).error());
}

Result<Value> Decode(std::string_view bytes) {
  auto v = base::json::ParseFirst(bytes);
  if (!v) return v;
  return Normalize(*v);
}

}  // namespace kavro::jsonschema
