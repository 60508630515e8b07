/*
 * Wraps toml++ for readers of config.toml: thrown parse errors become error results, and a
 * top-level key is found by exact spelling first, then without regard to letter case.
 */
#include "config/toml.h"

#include <string>

#include "base/strings.h"
#include "config/config.h"

namespace kavro::config {

base::Result<toml::table> ParseTOML(std::string_view text, std::string_view path) {
  try {
    return toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    return base::Fail(base::Error(kDecode, "toml: line " + std::to_string(e.source().begin.line) +
                                               " (column " +
                                               std::to_string(e.source().begin.column) +
                                               "): " + std::string(e.description())));
  }
}

TOMLKey FindKey(const toml::table& doc, std::string_view name) {
  if (const toml::node* exact = doc.get(name)) return {name, exact};
  for (const auto& [key, node] : doc) {
    // Only the document's key is lowered. With both `Server` and `SERVER` present, the table's
    // sorted key order decides, not the file's, so `SERVER` wins. The returned key and node point
    // into doc, which must outlive them.
    if (base::ToLowerASCII(key.str()) == name) return {key.str(), &node};
  }
  return {};
}

}  // namespace kavro::config
