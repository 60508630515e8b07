// An object model of a JSON configuration file that another program owns: every object keeps the
// order of its keys and every number keeps its literal text, so that a file written back with its
// own indentation unit differs from the old one only in the keys an edit touched (and in any
// layout that was not the canonical one). No file input or output: callers pass and receive bytes.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace kavro::jsonedit {

class Object;
class Value;
using ObjectPtr = std::shared_ptr<Object>;
using List = std::vector<Value>;
// A list of strings built for writing; it is written as an array of strings but is never equal
// to a parsed array (Equal).
using StringList = std::vector<std::string>;

// A number exactly as it stood in the file (1.50, 1e3 and -0 survive as written).
struct Number {
  std::string text;
};

// One JSON value: null, a string, a number, a boolean, an object (held by reference, so a child
// returned by a lookup is edited in place) or a list; for writing also a signed integer and a
// list of strings.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Number n) : v_(std::move(n)) {}
  Value(bool b) : v_(b) {}
  template <std::integral T>
  requires(!std::same_as<T, bool>) Value(T i) : v_(static_cast<int64_t>(i)) {}
  // A null pointer makes a JSON null.
  Value(ObjectPtr o) {
    if (o) v_ = std::move(o);
  }
  Value(List l) : v_(std::move(l)) {}
  Value(StringList l) : v_(std::move(l)) {}

  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  // Each As* returns nullptr when the value is of another kind.
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const Number* AsNumber() const { return std::get_if<Number>(&v_); }
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const int64_t* AsInt() const { return std::get_if<int64_t>(&v_); }
  ObjectPtr AsObject() const;
  List* AsList() { return std::get_if<List>(&v_); }
  const List* AsList() const { return std::get_if<List>(&v_); }
  const StringList* AsStringList() const { return std::get_if<StringList>(&v_); }

 private:
  std::variant<std::nullptr_t, std::string, Number, bool, int64_t, ObjectPtr, List, StringList> v_;
};

// One JSON object. Keys keep the order in which they were first set.
class Object {
 public:
  size_t Len() const { return keys_.size(); }

  // A copy of the keys in order, so callers may change the object while walking it.
  std::vector<std::string> Keys() const { return keys_; }

  // The value under key, or nullptr when the key is absent. The pointer stays valid until the key
  // is deleted.
  Value* Get(std::string_view key);
  const Value* Get(std::string_view key) const;

  // Sets the value: a present key keeps its position, a new key is appended at the end.
  void Set(std::string_view key, Value value);

  // Removes the key; an absent key is a no-op, and the other keys keep their order.
  void Delete(std::string_view key);

  // The child object under key, the same instance, not a copy. An absent key gives nullptr, or,
  // with create set, a new empty object appended under the key. A present key whose value is not
  // an object is the error "\"key\" is not a JSON object".
  [[nodiscard]] base::Result<ObjectPtr> Child(std::string_view key, bool create);

 private:
  std::vector<std::string> keys_;
  std::map<std::string, Value, std::less<>> vals_;
};

// NewObject returns a new empty object.
ObjectPtr NewObject();

// Parse reads exactly one JSON value; white space may follow it, anything else is the error
// "extra data after the JSON value". Numbers keep their literal text; invalid UTF-8 and lone
// surrogate escapes in strings read as U+FFFD. Syntax errors are returned in the tokenizer's
// words; nesting deeper than 1000 levels is refused.
[[nodiscard]] base::Result<Value> Parse(std::string_view data);

// ParseObject reads the top-level object of a file. Empty or white-space-only data gives a new
// empty object; a top-level value of another kind is the error "the top level is not a JSON
// object".
[[nodiscard]] base::Result<ObjectPtr> ParseObject(std::string_view data);

// DetectIndent returns the leading run of spaces and tabs of the first indented non-blank line,
// or two spaces when no line is indented.
std::string DetectIndent(std::string_view data);

// Marshal writes the value in the canonical layout (every member and item on a line of its own,
// indented by one unit per level, ": " after keys, {} and [] when empty) followed by one "\n".
// Strings escape neither "<" nor ">" nor "&"; U+2028, U+2029 and control characters are escaped,
// and each byte of invalid UTF-8 is written as \ufffd.
std::string Marshal(const Value& value, std::string_view indent);

// Equal is deep equality: objects ignore key order, lists compare in order, numbers compare by
// their text (1 and 1.0 differ), and an integer equals the number written as its decimal form. A
// StringList equals only another StringList with the same strings.
bool Equal(const Value& a, const Value& b);

}  // namespace kavro::jsonedit
