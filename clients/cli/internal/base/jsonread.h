// Reading a JSON object's members into typed fields the way a lenient decoder does: a member
// matches its name exactly or else ignoring letter case; an absent or null member leaves the
// field as it was; a member of the wrong type is an error; unknown members are ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kavro::base::json {

class ObjectReader {
 public:
  // A value that is not an object reads as an error at once ("json: cannot unmarshal array into
  // an object").
  explicit ObjectReader(const Value& object);

  ObjectReader& Text(std::string_view name, std::string& out);
  // A whole number (no fraction, no exponent form that is not whole).
  ObjectReader& Int(std::string_view name, int64_t& out);
  ObjectReader& Bool(std::string_view name, bool& out);
  ObjectReader& Texts(std::string_view name, std::vector<std::string>& out);
  // Any value, kept as it is (null included only when present).
  ObjectReader& Raw(std::string_view name, Value& out);

  // The first type error met, as "json: cannot unmarshal <kind> into <name> of type <type>".
  Status status() const { return status_; }

 private:
  const Value* Find(std::string_view name) const;
  void Mismatch(std::string_view name, const Value& got, std::string_view want);

  const Value& object_;
  Status status_;
};

// KindName names a value's JSON type as the decoder's messages do: "string", "number", "bool",
// "array", "object", "null".
std::string_view KindName(const Value& v);

}  // namespace kavro::base::json
