/*
 * Turns JSON text into a tree of values that can be edited, compared and written back. Parse pulls
 * tokens through ParseValue, which hands arrays and objects to ParseList and ParseObjectBody, and
 * these call it again for each item. Numbers travel as text from token to output, so nothing is
 * rounded. Objects are held by shared pointer, so a change made through a looked-up child shows in
 * the tree that contains it, and Marshal sees it when its Writer walks that tree.
 */
#include "jsonedit/jsonedit.h"

#include <algorithm>

#include "base/format.h"
#include "base/json.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "jsonedit/token.h"

namespace kavro::jsonedit {

namespace {

base::Result<Value> ParseValue(Tokenizer& tok);

// Close consumes the closing bracket of the open array or object once More reported no further
// item; the tokenizer refuses a bracket that does not match.
base::Status Close(Tokenizer& tok) {
  base::Result<std::optional<Token>> end = tok.Next();
  if (!end) return base::Fail(end.error());
  // An empty optional means that the input ended while the array or object was still open.
  if (!*end) return base::Fail("unexpected end of JSON input");
  return {};
}

// For [1,2] the loop parses two values and Close takes the bracket. Commas are not handled here
// but left to the tokenizer.
base::Result<Value> ParseList(Tokenizer& tok) {
  List list;
  while (tok.More()) {
    base::Result<Value> item = ParseValue(tok);
    if (!item) return item;
    list.push_back(std::move(*item));
  }
  if (base::Status st = Close(tok); !st) return base::Fail(st.error());
  return Value(std::move(list));
}

base::Result<Value> ParseObjectBody(Tokenizer& tok) {
  ObjectPtr object = NewObject();
  while (tok.More()) {
    base::Result<std::optional<Token>> key = tok.Next();
    if (!key) return base::Fail(key.error());
    if (!*key || (*key)->kind != Token::Kind::kString)
      return base::Fail("object key is not a string");
    base::Result<Value> value = ParseValue(tok);
    if (!value) return value;
    // A repeated key keeps its first position and takes the last value: {"a":1,"b":2,"a":3}
    // becomes a=3, b=2.
    object->Set((*key)->text, std::move(*value));
  }
  if (base::Status st = Close(tok); !st) return base::Fail(st.error());
  return Value(std::move(object));
}

base::Result<Value> ParseValue(Tokenizer& tok) {
  base::Result<std::optional<Token>> next = tok.Next();
  if (!next) return base::Fail(next.error());
  if (!*next) return base::Fail("unexpected end of JSON input");
  Token& token = **next;
  switch (token.kind) {
    case Token::Kind::kDelim:
      if (token.delim == '[') return ParseList(tok);
      if (token.delim == '{') return ParseObjectBody(tok);
      return base::Fail(std::string("unexpected ") + token.delim);
    case Token::Kind::kString:
      return Value(std::move(token.text));
    case Token::Kind::kNumber:
      return Value(Number{std::move(token.text)});
    case Token::Kind::kBool:
      return Value(token.boolean);
    case Token::Kind::kNull:
      break;
  }
  return Value();
}

// IsBlank reports whether data holds only white space, as a standard space trim sees it (the
// Unicode White_Space characters, not only JSON's four).
bool IsBlank(std::string_view data) {
  // Invalid UTF-8 counts as content, so such data goes on to the parser instead of passing for an
  // empty file.
  for (size_t i = 0; i < data.size();) {
    const base::Rune r = base::DecodeRune(data, i);
    if (!r.valid || !base::IsWhiteSpace(r.cp)) return false;
    i += r.size;
  }
  return true;
}

// Builds the output in one string. `depth` is the level of the line a value starts on: its members
// go one level deeper and its closing bracket returns to `depth`. For {"a":[1]} the key gets one
// indent unit, the 1 gets two, "]" one and "}" none. The indent is only a view, so the caller's
// text must outlive the Writer, and Take moves the result out, so it is meant to be called once,
// at the end.
class Writer {
 public:
  explicit Writer(std::string_view indent) : indent_(indent) {}

  void Write(const Value& value, size_t depth) {
    if (const std::string* s = value.AsString()) {
      WriteString(*s);
    } else if (const Number* n = value.AsNumber()) {
      out_ += n->text;
    } else if (const bool* b = value.AsBool()) {
      out_ += *b ? "true" : "false";
    } else if (const int64_t* i = value.AsInt()) {
      out_ += std::to_string(*i);
    } else if (ObjectPtr object = value.AsObject()) {
      WriteObject(*object, depth);
    } else if (const List* list = value.AsList()) {
      // Items sit at depth + 1, so a nested list or object has to be written with that depth for
      // its closing bracket to line up.
      WriteItems(*list, depth, [&](const Value& item) { Write(item, depth + 1); });
    } else if (const StringList* strings = value.AsStringList()) {
      WriteItems(*strings, depth, [&](const std::string& item) { WriteString(item); });
    } else {
      // Only null is left here, since each other kind a Value can hold is tested above.
      out_ += "null";
    }
  }

  std::string Take() { return std::move(out_); }

 private:
  void Break(size_t depth) {
    out_ += '\n';
    for (size_t i = 0; i < depth; ++i) out_ += indent_;
  }

  void WriteString(std::string_view s) { base::json::AppendString(out_, s, /*escape_html=*/false); }

  void WriteObject(const Object& object, size_t depth) {
    if (object.Len() == 0) {
      out_ += "{}";
      return;
    }
    out_ += '{';
    bool first = true;
    for (const std::string& key : object.Keys()) {
      if (!first) out_ += ',';
      first = false;
      Break(depth + 1);
      WriteString(key);
      out_ += ": ";
      // The lookup can be dereferenced unchecked because each key in keys_ also has an entry in
      // vals_.
      Write(*object.Get(key), depth + 1);
    }
    Break(depth);
    out_ += '}';
  }

  template <class Items, class WriteItem>
  void WriteItems(const Items& items, size_t depth, WriteItem write_item) {
    if (items.empty()) {
      out_ += "[]";
      return;
    }
    out_ += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out_ += ',';
      Break(depth + 1);
      write_item(items[i]);
    }
    Break(depth);
    out_ += ']';
  }

  std::string_view indent_;
  std::string out_;
};

// Gives a built integer the same form as a parsed number, so 5 can match the text "5" but not
// "5.0".
Value DecimalNumber(int64_t i) { return Value(Number{std::to_string(i)}); }

}  // namespace

ObjectPtr Value::AsObject() const {
  if (const ObjectPtr* object = std::get_if<ObjectPtr>(&v_)) return *object;
  return nullptr;
}

Value* Object::Get(std::string_view key) {
  auto it = vals_.find(key);
  return it == vals_.end() ? nullptr : &it->second;
}

const Value* Object::Get(std::string_view key) const {
  auto it = vals_.find(key);
  return it == vals_.end() ? nullptr : &it->second;
}

// keys_ holds the order and vals_ the values, and both must contain the same keys. Replacing a
// value therefore leaves keys_ alone, and a new key is added to both.
void Object::Set(std::string_view key, Value value) {
  auto it = vals_.find(key);
  if (it != vals_.end()) {
    it->second = std::move(value);
    return;
  }
  keys_.emplace_back(key);
  vals_.emplace(std::string(key), std::move(value));
}

void Object::Delete(std::string_view key) {
  auto it = vals_.find(key);
  if (it == vals_.end()) return;
  vals_.erase(it);
  // A key found in vals_ is also in keys_, so find cannot return end(), which erase must not be
  // given. The search is linear in the number of keys.
  keys_.erase(std::find(keys_.begin(), keys_.end(), key));
}

// A present value of another kind, null included, is an error even with create set, so existing
// data is never replaced. An absent key without create is a success holding a null pointer, so
// callers must test the pointer as well as the result.
base::Result<ObjectPtr> Object::Child(std::string_view key, bool create) {
  if (const Value* value = Get(key)) {
    if (ObjectPtr child = value->AsObject()) return child;
    return base::Fail(base::Quote(key) + " is not a JSON object");
  }
  if (!create) return ObjectPtr();
  ObjectPtr child = NewObject();
  // This stores a copy of the pointer, not of the object, so edits through the returned child
  // reach the parent.
  Set(key, child);
  return child;
}

ObjectPtr NewObject() { return std::make_shared<Object>(); }

base::Result<Value> Parse(std::string_view data) {
  Tokenizer tok(data);
  base::Result<Value> value = ParseValue(tok);
  if (!value) return value;
  // Only a clean end of input passes. A further token, as in "1 2", and a tokenizer error both
  // give the same message.
  base::Result<std::optional<Token>> after = tok.Next();
  if (!after || *after) return base::Fail("extra data after the JSON value");
  return value;
}

base::Result<ObjectPtr> ParseObject(std::string_view data) {
  // Parse would reject blank data as an unexpected end of input, so it is answered before parsing.
  if (IsBlank(data)) return NewObject();
  base::Result<Value> value = Parse(data);
  if (!value) return base::Fail(value.error());
  ObjectPtr object = value->AsObject();
  if (!object) return base::Fail("the top level is not a JSON object");
  return object;
}

std::string DetectIndent(std::string_view data) {
  size_t start = 0;
  // start may equal data.size() after a final newline; substr then yields an empty line and the
  // loop ends. Lines of only spaces and tabs give npos and are passed over, so stray blanks do not
  // set the unit.
  while (start <= data.size()) {
    size_t nl = data.find('\n', start);
    std::string_view line =
        data.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    size_t run = line.find_first_not_of(" \t");
    if (run != std::string_view::npos && run > 0) return std::string(line.substr(0, run));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return "  ";
}

std::string Marshal(const Value& value, std::string_view indent) {
  Writer writer(indent);
  writer.Write(value, 0);
  std::string out = writer.Take();
  out += '\n';
  return out;
}

bool Equal(const Value& a, const Value& b) {
  // Integers on either side are first turned into number text, here for a and further down for b.
  // The result is no longer an integer, so this recursion goes at most one step per side.
  if (const int64_t* i = a.AsInt()) return Equal(DecimalNumber(*i), b);
  if (ObjectPtr oa = a.AsObject()) {
    ObjectPtr ob = b.AsObject();
    // With equal lengths, finding every key of a in b proves that the key sets are the same, so no
    // pass over b is needed.
    if (!ob || ob->Len() != oa->Len()) return false;
    for (const std::string& key : oa->Keys()) {
      const Value* vb = ob->Get(key);
      if (!vb || !Equal(*oa->Get(key), *vb)) return false;
    }
    return true;
  }
  if (const List* la = a.AsList()) {
    const List* lb = b.AsList();
    if (!lb || lb->size() != la->size()) return false;
    for (size_t i = 0; i < la->size(); ++i) {
      if (!Equal((*la)[i], (*lb)[i])) return false;
    }
    return true;
  }
  if (const int64_t* i = b.AsInt()) return Equal(a, DecimalNumber(*i));
  if (const std::string* s = a.AsString()) return b.AsString() && *b.AsString() == *s;
  if (const Number* n = a.AsNumber()) return b.AsNumber() && b.AsNumber()->text == n->text;
  if (const bool* v = a.AsBool()) return b.AsBool() && *b.AsBool() == *v;
  if (const StringList* l = a.AsStringList()) return b.AsStringList() && *b.AsStringList() == *l;
  // Values of different kinds end up false: each test above requires b to be of a's kind, and this
  // one requires both to be null.
  return a.IsNull() && b.IsNull();
}

}  // namespace kavro::jsonedit
