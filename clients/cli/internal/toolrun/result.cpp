/*
 * Builds the answers of tools and converts them to and from their wire form. A problem made by
 * MakeProblem is wrapped under "error" by ErrorResult, and both failed and successful answers get
 * their text from Marshal, so they share one encoding. ToJSON leaves out what is absent or false,
 * and ToolResultFromJSON restores those defaults.
 */
#include <nlohmann/json.hpp>

#include "toolrun/handler.h"

namespace kavro::toolrun {

Problem MakeProblem(std::string_view title, int status, std::string_view code,
                    std::string_view hint, const base::json::Value& extras) {
  Problem p = base::json::Value::object();
  p["type"] = "about:blank";
  p["title"] = title;
  p["status"] = status;
  p["code"] = code;
  p["hint"] = hint;
  if (extras.is_object()) {
    // Runs after the fixed members are set, so an extra named "hint", say, replaces the fixed one.
    for (const auto& [name, value] : extras.items()) p[name] = value;
  }
  return p;
}

base::Result<std::string> Marshal(const base::json::Value& value) {
  return base::json::Marshal(value, {.escape_html = false, .sort_keys = true});
}

ToolResult ErrorResult(const Problem& problem) {
  base::json::Value wrapped = base::json::Value::object();
  wrapped["error"] = problem;
  return ToolResult{.text = Marshal(wrapped).value_or(""), .is_error = true};
}

ToolResult JSONResult(base::json::Value value) {
  // Encoded before the move below, which would leave nothing dependable to encode.
  std::string text = Marshal(value).value_or("");
  return ToolResult{.structured = std::move(value), .text = std::move(text)};
}

Problem InternalProblem(const base::Error& err) {
  return MakeProblem("Local error", 500, "internal_error",
                     "Retry; if it repeats, run kavro doctor.", {{"detail", err.message}});
}

ToolResult Internal(const base::Error& err) { return ErrorResult(InternalProblem(err)); }

base::json::Value ToJSON(const ToolResult& r) {
  base::json::Value v = base::json::Value::object();
  if (r.structured) v["structured"] = *r.structured;
  v["text"] = r.text;
  if (r.is_error) v["is_error"] = true;
  return v;
}

base::Result<ToolResult> ToolResultFromJSON(const base::json::Value& v) {
  if (!v.is_object()) return base::Fail("tool result: not an object");
  ToolResult r;
  const base::json::Value* text = base::json::Member(v, "text");
  if (!text || !text->is_string()) return base::Fail("tool result: no text");
  r.text = text->get<std::string>();
  // A null counts as absent, so a structured value that is itself null does not survive the trip
  // through ToJSON and back.
  if (const base::json::Value* s = base::json::Member(v, "structured"); s && !s->is_null()) {
    r.structured = *s;
  }
  if (const base::json::Value* e = base::json::Member(v, "is_error"); e && !e->is_null()) {
    // Any other type fails the whole read: 1 or "true" is not converted.
    if (!e->is_boolean()) return base::Fail("tool result: is_error is not a boolean");
    r.is_error = e->get<bool>();
  }
  return r;
}

}  // namespace kavro::toolrun
