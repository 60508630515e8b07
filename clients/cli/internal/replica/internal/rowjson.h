// Reading members of replica rows (server objects, effective objects, mutation data). A member
// that is not a JSON string reads as the empty text; readers that take a null member for a
// missing one use Present.
#pragma once

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace kavro::replica::internal {

using Value = base::json::Value;

// The member itself, null included; nullptr when the row is not an object or lacks it.
inline const Value* Member(const Value& row, std::string_view key) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(key);
  return it == row.end() ? nullptr : &*it;
}

// The member, or nullptr when the row is not an object, lacks it or holds null there.
inline const Value* Present(const Value& row, std::string_view key) {
  const Value* v = Member(row, key);
  return v && !v->is_null() ? v : nullptr;
}

// The text of a JSON value, the empty text for any other type.
inline std::string TextValue(const Value& v) {
  return v.is_string() ? v.get<std::string>() : std::string();
}

// The text value of a member.
inline std::string MemberText(const Value& row, std::string_view key) {
  const Value* v = Member(row, key);
  return v ? TextValue(*v) : std::string();
}

// The member when it is present and not null, else null.
inline Value MemberOrNull(const Value& row, std::string_view key) {
  const Value* v = Present(row, key);
  return v ? *v : Value(nullptr);
}

// The member when it is present and not null, else the default.
inline Value MemberOr(const Value& row, std::string_view key, Value def) {
  const Value* v = Present(row, key);
  return v ? *v : std::move(def);
}

// The member when it is an array, else an empty array.
inline Value ListMember(const Value& row, std::string_view key) {
  const Value* v = Present(row, key);
  return v && v->is_array() ? *v : Value::array();
}

// The names of an object's members in ascending byte order (none for any other value). The
// members of one patch are applied in this order, so that a patch naming both a member and one
// that another member implies has one outcome.
inline std::vector<std::string> SortedKeys(const Value& object) {
  std::vector<std::string> keys;
  if (!object.is_object()) return keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace kavro::replica::internal
