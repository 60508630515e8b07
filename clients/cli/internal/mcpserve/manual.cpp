// The manual for AI sessions, served three ways from the contract's text: the resource
// "kavro://manual", the prompt "kavro-manual" and the tool kavro_manual.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/sha256.h"
#include "base/unicode.h"
#include "mcpserve/server.h"

namespace kavro::mcpserve {
namespace {

using Value = base::json::Value;

// The section of topic number n: from "## n. " at the start of a line up to and including the line
// break before "## n+1. "; the whole text when its heading is missing.
std::string_view ManualSection(std::string_view text, size_t n) {
  const std::string start = "\n## " + std::to_string(n) + ". ";
  const size_t at = text.find(start);
  if (at == std::string_view::npos) return text;
  const size_t begin = at + 1;
  const size_t end = text.find("\n## " + std::to_string(n + 1) + ". ", begin);
  return end == std::string_view::npos ? text.substr(begin) : text.substr(begin, end + 1 - begin);
}

// The contract object without its "text": what the lists show.
Value WithoutText(const Value& entry) {
  Value copy = entry;
  copy.erase("text");
  return copy;
}

std::string TextMember(const Value& v, const char* name) {
  auto it = v.find(name);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// The text members "uri" and "name" of the params; unreadable params leave both empty.
std::pair<std::string, std::string> URIAndName(std::string_view params) {
  auto v = base::json::Parse(params);
  if (!v || !v->is_object()) return {};
  const Value* uri = base::json::Member(*v, "uri");
  const Value* name = base::json::Member(*v, "name");
  if ((uri && !uri->is_null() && !uri->is_string()) ||
      (name && !name->is_null() && !name->is_string())) {
    return {};
  }
  return {uri && uri->is_string() ? uri->get<std::string>() : "",
          name && name->is_string() ? name->get<std::string>() : ""};
}

}  // namespace

toolrun::ToolResult Manual(std::string_view text, std::string_view topic) {
  const std::string version = base::Sha256Hex(text).substr(0, 12);
  Value topics = Value::array();
  for (std::string_view t : kManualTopics) topics.push_back(t);
  std::string_view served = text;
  if (!topic.empty()) {
    const std::string wanted = base::ToLowerText(base::TrimWhiteSpace(topic));
    const auto* it = std::find(std::begin(kManualTopics), std::end(kManualTopics), wanted);
    if (it == std::end(kManualTopics)) {
      std::string hint = "Topics: ";
      for (std::string_view t : kManualTopics) {
        hint += std::string(t) + (t == kManualTopics[5] ? "." : ", ");
      }
      return toolrun::ErrorResult(
          toolrun::MakeProblem("Unknown topic", 422, "validation_failed", hint));
    }
    served = ManualSection(text, static_cast<size_t>(it - std::begin(kManualTopics)) + 1);
  }
  Value answer = {{"manual", served}, {"version", version}, {"topics", std::move(topics)}};
  return toolrun::ToolResult{.structured = std::move(answer), .text = std::string(served)};
}

base::Result<Value> ManualMethod(const Toolset& tools, std::string_view method,
                                 std::string_view params) {
  const auto [uri, name] = URIAndName(params);
  if (method == "prompts/list" || method == "resources/list") {
    const bool prompts = method == "prompts/list";
    Value list = Value::array();
    for (const Value& entry : prompts ? tools.next.prompts : tools.next.resources) {
      list.push_back(WithoutText(entry));
    }
    return Value{{prompts ? "prompts" : "resources", std::move(list)}};
  }
  if (method == "resources/read") {
    for (const Value& r : tools.next.resources) {
      if (TextMember(r, "uri") != uri) continue;
      Value content = {
          {"uri", uri}, {"mimeType", TextMember(r, "mimeType")}, {"text", TextMember(r, "text")}};
      return Value{{"contents", Value::array({std::move(content)})}};
    }
    return base::Fail("unknown resource: " + uri);
  }
  for (const Value& p : tools.next.prompts) {
    if (TextMember(p, "name") != name) continue;
    Value message = {{"role", "user"},
                     {"content", {{"type", "text"}, {"text", TextMember(p, "text")}}}};
    return Value{{"description", TextMember(p, "description")},
                 {"messages", Value::array({std::move(message)})}};
  }
  return base::Fail("unknown prompt: " + name);
}

}  // namespace kavro::mcpserve
