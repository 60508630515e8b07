/*
 * Keeps header fields in one list in the order they were added and finds them by a linear search
 * that ignores letter case. Repeated names are allowed, so reading returns the first or all
 * matches, and deletion removes all.
 */
#include "web/headers.h"

#include <algorithm>

#include "base/strings.h"

namespace kavro::web {

// Equal sizes turn the prefix test into a test of the whole string.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::HasPrefixFold(a, b);
}

std::string Headers::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  return "";
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_) {
    if (EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return EqualFold(f.first, name); });
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // Del must run before name is moved away. The new field goes to the end, not to the old one's
  // place.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

}  // namespace kavro::web
