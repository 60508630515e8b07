// Header fields of an HTTP request or answer: an ordered list of (name, value) in which names
// compare without regard to letter case.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro::web {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  Headers() = default;
  Headers(std::initializer_list<Field> fields) : fields_(fields) {}

  // The first value under name, or "" when there is none.
  std::string Get(std::string_view name) const;
  // Every value under name, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  // Add appends a field; Set first removes every field of that name.
  void Add(std::string name, std::string value);
  void Set(std::string name, std::string value);
  void Del(std::string_view name);

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// EqualFold reports whether a and b are equal ignoring ASCII letter case, as header names compare.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace kavro::web
