// URL escaping and query values in the forms that servers and browsers read: query components
// with "+" for a blank, path segments, and "name=value&..." lists sorted by name.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kavro::web {

// QueryEscape escapes s for a query component: every byte but A-Z a-z 0-9 - _ . ~ becomes %XX
// (upper-case hex), except the blank, which becomes "+".
std::string QueryEscape(std::string_view s);

// PathEscape escapes s for one path segment: like QueryEscape, but a blank becomes %20 and
// $ & + : = @ stay as they are.
std::string PathEscape(std::string_view s);

// QueryUnescape undoes QueryEscape ("+" is a blank); PathUnescape leaves "+" alone. A "%" not
// followed by two hexadecimal digits fails with `invalid URL escape "%zz"`.
base::Result<std::string> QueryUnescape(std::string_view s);
base::Result<std::string> PathUnescape(std::string_view s);

// Values maps query or form names to their values, kept in the order added.
class Values {
 public:
  void Add(const std::string& name, std::string value);
  void Set(const std::string& name, std::string value);
  // The first value under name, or "".
  std::string Get(const std::string& name) const;
  bool Has(const std::string& name) const { return values_.count(name) > 0; }
  const std::vector<std::string>& All(const std::string& name) const;
  bool empty() const { return values_.empty(); }
  // Every name with its values, names in byte order.
  const std::map<std::string, std::vector<std::string>>& Map() const { return values_; }

  // Encode writes "name=value" pairs joined with "&", names in byte order and each name's values
  // in the order added, both query-escaped.
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

// ParseQuery reads "name=value&..." (a pair without "=" has an empty value). Pairs that cannot be
// unescaped, or that hold ";", are skipped; the first such problem is returned beside the values.
struct ParsedQuery {
  Values values;
  std::string error;  // empty when every pair was read
};
ParsedQuery ParseQuery(std::string_view query);

}  // namespace kavro::web
