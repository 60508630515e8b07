// The raw bytes of message members: an id is echoed exactly as it came (1.0 stays 1.0) and the
// arguments of a tool call reach the tool as the client wrote them. The texts given here have
// already parsed, so only their structure is followed.
#include "base/rawjson.h"

#include <cstddef>
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "mcpserve/internal.h"

namespace kavro::mcpserve::internal {
namespace {

// A UTF-8 byte-order mark, which the reader skips where it begins a text.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Walks the items of the object or array at the start of text (after a byte-order mark, as the
// reader reads it); for an object, each item is a name, a colon and a value. Calls
// item(name_raw, value_raw) with an empty name for arrays. The walk ends at the first item that
// the text does not hold whole.
template <class Fn>
void EachItem(std::string_view text, Fn item) {
  size_t i = SkipSpace(text, text.starts_with(kByteOrderMark) ? kByteOrderMark.size() : 0);
  if (i >= text.size() || (text[i] != '{' && text[i] != '[')) return;
  const bool object = text[i] == '{';
  i = SkipSpace(text, i + 1);
  while (i < text.size() && text[i] != '}' && text[i] != ']') {
    std::string_view name;
    if (object) {
      const auto end = base::json::RawValueEnd(text, i);
      if (!end) return;
      name = text.substr(i, *end - i);
      i = SkipSpace(text, *end);
      if (i >= text.size() || text[i] != ':') return;
      i = SkipSpace(text, i + 1);
    }
    const auto end = i < text.size() ? base::json::RawValueEnd(text, i) : std::nullopt;
    if (!end) return;
    item(name, text.substr(i, *end - i));
    i = SkipSpace(text, *end);
    if (i < text.size() && text[i] == ',') i = SkipSpace(text, i + 1);
  }
}

// A member name written as "id" may be at most this long: six bytes for each letter as an escape.
constexpr size_t kMaxRawIdName = 2 + 2 * 6;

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

std::optional<std::string_view> LeadingId(std::string_view text) {
  std::optional<std::string_view> exact, folded;
  EachItem(text, [&](std::string_view name, std::string_view raw) {
    // Names of other lengths cannot be "id", and a refused text may hold very many of them.
    if (name.empty() || name.size() > kMaxRawIdName) return;
    auto decoded = base::json::Parse(name);
    if (!decoded || !decoded->is_string()) return;
    const std::string& n = decoded->get_ref<const std::string&>();
    if (n == "id") exact = raw;
    if (base::EqualFoldText(n, "id")) folded = raw;
  });
  const std::optional<std::string_view> id = exact ? exact : folded;
  if (!id || id->front() == '{' || id->front() == '[') return std::nullopt;
  return id;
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
