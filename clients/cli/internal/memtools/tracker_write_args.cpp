/*
 * Helpers for reading and refusing single arguments of tracker writes; a bad field gets a 422
 * answer that names it.
 */
#include <nlohmann/json.hpp>

#include "memtools/tracker_write.h"

namespace kavro::memtools {

ToolResult InvalidField(std::string_view field, std::string_view message) {
  base::json::Value error = {{"loc", base::json::Value::array({field})}, {"msg", message}};
  return ErrorResult(MakeProblem("Invalid arguments", 422, "validation_failed",
                                 "Fix the fields listed in `errors` and retry.",
                                 {{"errors", base::json::Value::array({std::move(error)})}}));
}

// An empty optional means the date reads; otherwise the result is the answer to return.
std::optional<ToolResult> BadDate(std::string_view field, std::string_view value) {
  if (base::ParseDate(value)) return std::nullopt;
  return InvalidField(field, "not a date: " + std::string(value) + " (YYYY-MM-DD)");
}

// Keeps absent, null and given apart. A value that is not a string counts as given, with empty
// text.
OptText OptString(const std::optional<base::json::Value>& raw) {
  if (!raw) return {};
  if (raw->is_null()) return {.given = true, .null = true};
  return {.text = raw->is_string() ? raw->get<std::string>() : "", .given = true};
}

bool HasKey(const base::json::Value& issue) { return !trackview::Str(issue, "key").empty(); }

}  // namespace kavro::memtools
