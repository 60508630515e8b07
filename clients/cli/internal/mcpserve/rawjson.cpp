// The raw bytes of message members: an id is echoed exactly as it came (1.0 stays 1.0) and the
// arguments of a tool call reach the tool as the client wrote them. The texts given here have
// already parsed, so only their structure is followed.
#include "base/rawjson.h"

#include <cstddef>
#include <nlohmann/json.hpp>

#include "mcpserve/internal.h"

namespace kavro::mcpserve::internal {
namespace {

// A UTF-8 byte-order mark, which the reader skips where it begins a text.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// The index after the value that starts at s[i]; the texts given here are whole.
size_t SkipValue(std::string_view s, size_t i) {
  return base::json::RawValueEnd(s, i).value_or(s.size());
}

// Walks the items of the object or array at the start of text (after a byte-order mark, as the
// reader reads it); for an object, each item is a name, a colon and a value. Calls
// item(name_raw, value_raw) with an empty name for arrays.
template <class Fn>
void EachItem(std::string_view text, Fn item) {
  size_t i = SkipSpace(text, text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0);
  if (i >= text.size()) return;
  const bool object = text[i] == '{';
  i = SkipSpace(text, i + 1);
  while (i < text.size() && text[i] != '}' && text[i] != ']') {
    std::string_view name;
    if (object) {
      const size_t end = SkipValue(text, i);
      name = text.substr(i, end - i);
      i = SkipSpace(text, end) + 1;  // the colon
      i = SkipSpace(text, i);
    }
    const size_t end = SkipValue(text, i);
    item(name, text.substr(i, end - i));
    i = SkipSpace(text, end);
    if (i < text.size() && text[i] == ',') i = SkipSpace(text, i + 1);
  }
}

}  // namespace

std::vector<RawMember> RawMembers(std::string_view text) {
  std::vector<RawMember> members;
  EachItem(text, [&](std::string_view name, std::string_view raw) {
    auto decoded = base::json::Parse(name);
    members.push_back({decoded && decoded->is_string() ? decoded->get<std::string>() : "", raw});
  });
  return members;
}

std::vector<std::string_view> RawElements(std::string_view text) {
  std::vector<std::string_view> elements;
  EachItem(text, [&](std::string_view, std::string_view raw) { elements.push_back(raw); });
  return elements;
}

std::optional<std::string_view> RawOf(const base::json::Value& parsed,
                                      const std::vector<RawMember>& members,
                                      std::string_view name) {
  // The reader decides which name is meant; of that name written twice, its last value is kept.
  const base::json::Value* chosen = base::json::Member(parsed, name);
  if (chosen == nullptr) return std::nullopt;
  std::string_view key;
  for (auto it = parsed.begin(); it != parsed.end(); ++it) {
    if (&it.value() == chosen) key = it.key();
  }
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (it->name == key) return it->raw;
  }
  return std::nullopt;
}

}  // namespace kavro::mcpserve::internal
