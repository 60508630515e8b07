// Small JSON helpers of the tracker overlay's files. In a row a missing member and a null member
// are one case, and a member that is not a JSON string reads as the empty text.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json.h"

namespace kavro::replica::trk {

using Value = base::json::Value;

// The member, or nullptr when the row is not an object, lacks it or holds null there.
inline const Value* get(const Value& row, std::string_view key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  if (it == row.end() || it->is_null()) return nullptr;
  return &*it;
}

// The text value of a member.
inline std::string text(const Value& row, std::string_view key) {
  const Value* v = get(row, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The member itself, or null.
inline Value orNull(const Value& row, std::string_view key) {
  const Value* v = get(row, key);
  return v ? *v : Value(nullptr);
}

// The member when it is present and not null, else the default.
inline Value orDefault(const Value& row, std::string_view key, Value def) {
  const Value* v = get(row, key);
  return v ? *v : std::move(def);
}

// The member when it is an array, else an empty array.
inline Value idList(const Value& row, std::string_view key) {
  const Value* v = get(row, key);
  return v && v->is_array() ? *v : Value::array();
}

// The text of a JSON value, the empty text for any other type.
inline std::string textValue(const Value& v) {
  return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace kavro::replica::trk
