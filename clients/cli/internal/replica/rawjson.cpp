/*
 * Writes a mutation's state as one compact JSON object, appended piece by piece to the caller's
 * string. Text members are quoted and escaped by the base encoder, while `result` and `error`
 * already hold JSON and are copied almost byte for byte, which keeps their member order and number
 * spelling. Output is only ever appended, so after an error the string may end in half an object
 * and the caller must discard it.
 */
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "replica/mutation_state.h"

namespace kavro::replica {
namespace {

void AppendMember(std::string& out, std::string_view name, std::string_view value, bool html) {
  base::json::AppendString(out, name, html);
  out.push_back(':');
  base::json::AppendString(out, value, html);
}

void AppendNullable(std::string& out, std::string_view name,
                    const std::optional<std::string>& value, bool html) {
  base::json::AppendString(out, name, html);
  out.push_back(':');
  if (value) {
    base::json::AppendString(out, *value, html);
  } else {
    out += "null";
  }
}

// A missing value becomes null, while a present one must itself be valid JSON. The name and colon
// are already in `out` when that check fails.
base::Status AppendRawMember(std::string& out, std::string_view name,
                             const std::optional<std::string>& raw, bool html) {
  base::json::AppendString(out, name, html);
  out.push_back(':');
  if (!raw) {
    out += "null";
    return {};
  }
  return AppendRawJSON(out, *raw, html);
}

}  // namespace

base::Status AppendRawJSON(std::string& out, std::string_view raw, bool escape_html) {
  // The parsed value is dropped, since only validity matters: the scan below relies on balanced
  // quotes and legal escapes. Checking before the first append leaves `out` unchanged by bad
  // input.
  if (auto v = base::json::Parse(raw); !v) return base::Fail(v.error());
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out.push_back(c);
      continue;
    }
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      in_string = false;
    } else if (escape_html && (c == '<' || c == '>' || c == '&')) {
      out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
      continue;
    } else if (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9')) {
      // U+2028 and U+2029 end lines in some readers; they never travel raw.
      out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips the other two bytes of the three-byte UTF-8 sequence; the loop's own increment
      // passes the first.
      i += 2;
      continue;
    }
    out.push_back(c);
  }
  return {};
}

base::Status AppendMutationStateJSON(std::string& out, const MutationState& m, bool html) {
  out.push_back('{');
  AppendMember(out, "client_mutation_id", m.client_mutation_id, html);
  out.push_back(',');
  AppendMember(out, "principal", m.principal, html);
  out.push_back(',');
  AppendMember(out, "org_id", m.org_id, html);
  out.push_back(',');
  AppendMember(out, "model", m.model, html);
  out.push_back(',');
  AppendMember(out, "op", m.op, html);
  out.push_back(',');
  AppendMember(out, "id", m.id, html);
  out.push_back(',');
  AppendMember(out, "via", m.via, html);
  out.push_back(',');
  AppendMember(out, "state", m.state, html);
  // A bare number, with the commas on both sides included here.
  out += ",\"attempts\":" + std::to_string(m.attempts) + ",";
  AppendMember(out, "created_at", m.created_at, html);
  out.push_back(',');
  AppendNullable(out, "next_attempt_at", m.next_attempt_at, html);
  out.push_back(',');
  AppendNullable(out, "folded_into", m.folded_into, html);
  out.push_back(',');
  if (auto st = AppendRawMember(out, "result", m.result, html); !st) return st;
  out.push_back(',');
  if (auto st = AppendRawMember(out, "error", m.error, html); !st) return st;
  out.push_back('}');
  return {};
}

}  // namespace kavro::replica
