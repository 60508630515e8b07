// The tracker's filter language: a short text such as
//   is:open assignee:me label:bug,ui due:<+7d (p1 OR p2)
// parsed into the filter tree, the one JSON form of a filter: {"and": [...]}, {"or": [...]},
// {"not": node} and {"field": f, "op": o, "value": v} conditions. Parsing is pure and
// thread-safe; the same text always gives the same tree or the same error.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kavro::tracker {

using FilterTree = nlohmann::ordered_json;

// The error of a filter text, carried as the payload of a base::Error of kind kFilterError;
// callers find it with base::As<FilterError>(err) to answer with its position.
struct FilterError {
  int64_t position = 0;  // 0-based, in characters; an invalid byte counts as one
  std::string message;   // no final full stop

  // "invalid filter at <position>: <message>".
  std::string Error() const;
  // "Fix the filter at position <position>: <message>" and one sentence of help on the language.
  std::string Hint() const;
};

inline constexpr base::Kind kFilterError{"tracker: invalid filter"};

// The limits that bound parsing work whatever the text.
inline constexpr int kMaxFilterDepth = 32;
inline constexpr size_t kMaxFilterAlternatives = 50;

// ParseFilter turns a filter text into its tree; a text without terms gives nullopt (every issue
// matches). Fails with kind kFilterError and a FilterError payload.
base::Result<std::optional<FilterTree>> ParseFilter(std::string_view text);

}  // namespace kavro::tracker
