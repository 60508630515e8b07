/*
 * Copies chosen members of a parsed JSON object into typed variables through calls that chain. The
 * constructor checks that the value is an object; each call then looks its member up and writes
 * the caller's variable only when the type fits. The calls share one status: the first mismatch
 * sets it and turns the later calls into no-ops, so the caller need check it only once, at the
 * end.
 */
#include "base/jsonread.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace kavro::base::json {

std::string_view KindName(const Value& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// Only a reference is kept, so object must outlive the reader.
ObjectReader::ObjectReader(const Value& object) : object_(object) {
  if (!object.is_object()) {
    status_ = Fail(kSyntax,
                   "json: cannot unmarshal " + std::string(KindName(object)) + " into an object");
  }
}

// A null result stands for three cases the callers treat alike: an earlier error, an absent member
// and a JSON null. Mismatch is reached only through a member found here, so a later error cannot
// replace the first.
const Value* ObjectReader::Find(std::string_view name) const {
  if (!status_) return nullptr;
  const Value* v = Member(object_, name);
  return v == nullptr || v->is_null() ? nullptr : v;
}

void ObjectReader::Mismatch(std::string_view name, const Value& got, std::string_view want) {
  status_ = Fail(kSyntax, "json: cannot unmarshal " + std::string(KindName(got)) + " into " +
                              std::string(name) + " of type " + std::string(want));
}

ObjectReader& ObjectReader::Text(std::string_view name, std::string& out) {
  if (const Value* v = Find(name)) {
    if (v->is_string()) {
      out = v->get<std::string>();
    } else {
      Mismatch(name, *v, "string");
    }
  }
  return *this;
}

ObjectReader& ObjectReader::Int(std::string_view name, int64_t& out) {
  if (const Value* v = Find(name)) {
    // A whole number past the largest int64 is kept unsigned; taken as int64 it would turn
    // negative.
    if (v->is_number_integer() &&
        !(v->is_number_unsigned() &&
          v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
      out = v->get<int64_t>();
    } else {
      Mismatch(name, *v, "int64");
    }
  }
  return *this;
}

ObjectReader& ObjectReader::Bool(std::string_view name, bool& out) {
  if (const Value* v = Find(name)) {
    if (v->is_boolean()) {
      out = v->get<bool>();
    } else {
      Mismatch(name, *v, "bool");
    }
  }
  return *this;
}

ObjectReader& ObjectReader::Texts(std::string_view name, std::vector<std::string>& out) {
  if (const Value* v = Find(name)) {
    if (!v->is_array()) {
      Mismatch(name, *v, "[]string");
      return *this;
    }
    // Gathered aside so that a bad element leaves out untouched: for ["a",2] the "a" is dropped
    // with items.
    std::vector<std::string> items;
    for (const Value& item : *v) {
      if (!item.is_string()) {
        Mismatch(name, item, "string");
        return *this;
      }
      items.push_back(item.get<std::string>());
    }
    out = std::move(items);
  }
  return *this;
}

// Goes past Find, which would hide a null, and so checks the status itself.
ObjectReader& ObjectReader::Raw(std::string_view name, Value& out) {
  if (!status_) return *this;
  if (const Value* v = Member(object_, name)) out = *v;
  return *this;
}

}  // namespace kavro::base::json
