// Reading config.toml's document: the parse with this program's error text, and the look-up of a
// top-level key by the rule config::Load applies (other readers of the file, such as the
// protected-folder rules, decode single keys the same way).
#pragma once

#include <toml++/toml.h>

#include <string_view>

#include "base/error.h"

namespace kavro::config {

// Parses TOML text. A syntax error is kDecode with the text "toml: line L (column C): <what the
// parser says>"; callers put the file's path in front.
base::Result<toml::table> ParseTOML(std::string_view text, std::string_view path);

// A top-level key of a document and its value.
struct TOMLKey {
  std::string_view key;              // as spelled in the document
  const toml::node* node = nullptr;  // nullptr when the document has no such key
};

// The key spelled exactly `name`, else the first that differs from it only in ASCII letter case
// (`name` is lower case).
TOMLKey FindKey(const toml::table& doc, std::string_view name);

}  // namespace kavro::config
