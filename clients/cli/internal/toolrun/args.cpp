/*
 * Turns the JSON arguments of a tool call into typed variables. CallArgs gives a call without
 * arguments an empty object; Decode parses the text, looks up each member among the declared ones
 * and has ArgStore write it to its target. The first fault ends the pass and becomes a 422
 * problem. Members stored before it stay written, so the targets count only when Decode returns
 * nothing.
 */
#include <limits>
#include <nlohmann/json.hpp>

#include "base/jsonread.h"
#include "base/unicode.h"
#include "toolrun/handler.h"

namespace kavro::toolrun {
namespace {

// Only a number shows its value: 1.5 sent for limit reads "number 1.5", while a text appears as
// its kind alone.
std::string Mismatch(const base::json::Value& v, std::string_view field, std::string_view want) {
  std::string kind(base::json::KindName(v));
  if (v.is_number()) kind += " " + v.dump();
  return "json: cannot unmarshal " + kind + " into field \"" + std::string(field) + "\" of type " +
         std::string(want);
}

// Stores v in the target; the decoder's message when the types do not fit.
struct ArgStore {
  const base::json::Value& v;
  std::string_view field;

  std::optional<std::string> operator()(std::string* out) const {
    if (!v.is_string()) return Mismatch(v, field, "string");
    *out = v.get<std::string>();
    return std::nullopt;
  }
  std::optional<std::string> operator()(std::optional<std::string>* out) const {
    // Decoding into a local keeps the optional as it was when the type does not fit.
    std::string s;
    if (auto err = (*this)(&s)) return err;
    *out = std::move(s);
    return std::nullopt;
  }
  std::optional<std::string> operator()(int64_t* out) const {
    // is_number_integer holds for unsigned values too, so those are left to the next branch, which
    // checks the range before the cast: 9223372036854775807 fits, one more is a mismatch rather
    // than a negative number.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      *out = v.get<int64_t>();
      return std::nullopt;
    }
    if (v.is_number_unsigned() &&
        v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      *out = static_cast<int64_t>(v.get<uint64_t>());
      return std::nullopt;
    }
    return Mismatch(v, field, "integer");
  }
  std::optional<std::string> operator()(std::optional<int64_t>* out) const {
    int64_t n = 0;
    if (auto err = (*this)(&n)) return err;
    *out = n;
    return std::nullopt;
  }
  std::optional<std::string> operator()(bool* out) const {
    if (!v.is_boolean()) return Mismatch(v, field, "bool");
    *out = v.get<bool>();
    return std::nullopt;
  }
  std::optional<std::string> operator()(std::optional<bool>* out) const {
    bool b = false;
    if (auto err = (*this)(&b)) return err;
    *out = b;
    return std::nullopt;
  }
  std::optional<std::string> operator()(std::vector<std::string>* out) const {
    if (!v.is_array()) return Mismatch(v, field, "list of strings");
    // Filled apart from the target, so ["a",1] fails at the 1 without storing the "a".
    std::vector<std::string> list;
    for (const base::json::Value& e : v) {
      if (e.is_null()) {
        // A null element keeps its place in the list as an empty text.
        list.emplace_back();
        continue;
      }
      if (!e.is_string()) return Mismatch(e, field, "list of strings");
      list.push_back(e.get<std::string>());
    }
    *out = std::move(list);
    return std::nullopt;
  }
  std::optional<std::string> operator()(std::optional<base::json::Value>* out) const {
    *out = v;
    return std::nullopt;
  }
};

// Only a raw JSON target can tell null from absent; DecodeFault skips null for the others.
bool KeepsNull(const Arg::Target& t) {
  return std::holds_alternative<std::optional<base::json::Value>*>(t);
}

// The decoder's message for the first fault of args, or nothing.
std::optional<std::string> DecodeFault(std::string_view args, std::initializer_list<Arg> declared) {
  base::Result<base::json::Value> parsed = base::json::ParseFirst(args);
  if (!parsed) return parsed.error().message;
  if (parsed->is_null()) return std::nullopt;
  if (!parsed->is_object()) {
    return "json: cannot unmarshal " + std::string(base::json::KindName(*parsed)) +
           " into the arguments";
  }
  for (const auto& [name, value] : parsed->items()) {
    const Arg* arg = nullptr;
    for (const Arg& a : declared) {
      if (a.name == name) arg = &a;
    }
    if (!arg) return "json: unknown field \"" + name + "\"";
    // Comes after the name check, so an undeclared member is a fault even when it is null.
    if (value.is_null() && !KeepsNull(arg->target)) continue;
    if (auto err = std::visit(ArgStore{value, arg->name}, arg->target)) return err;
  }
  return std::nullopt;
}

}  // namespace

// The result may view the caller's own buffer, so it must not outlive args.
std::string_view CallArgs(std::string_view args) {
  const std::string_view trimmed = base::TrimWhiteSpace(args);
  if (trimmed.empty() || trimmed == "null") return "{}";
  return args;
}

std::optional<Problem> Decode(std::string_view args, std::initializer_list<Arg> declared) {
  std::optional<std::string> fault = DecodeFault(args, declared);
  if (!fault) return std::nullopt;
  return MakeProblem("Invalid arguments", 422, "validation_failed", "Fix the arguments: " + *fault);
}

}  // namespace kavro::toolrun
