/*
 * Writes one outbox entry as JSON text straight onto the end of the caller's string, with no
 * document tree in between. The order of the calls is therefore the order of the members, and the
 * commas between them are placed by the caller, not by the helpers. Plain texts are quoted, absent
 * optionals become null, and stored JSON goes in as a value.
 */
#include "base/json.h"
#include "replica/mutation_state.h"

namespace kavro::replica {
namespace {

void AppendMember(std::string& out, std::string_view name, std::string_view value, bool html) {
  base::json::AppendString(out, name, html);
  out.push_back(':');
  base::json::AppendString(out, value, html);
}

// Only an absent value gives null; a present but empty text is written as "".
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

// The text becomes the value itself, not a quoted string: {"a": 1} goes in as {"a":1}.
base::Status AppendRawMember(std::string& out, std::string_view name,
                             const std::optional<std::string>& raw, bool html) {
  base::json::AppendString(out, name, html);
  out.push_back(':');
  if (!raw) {
    out += "null";
    return {};
  }
  return base::json::AppendCompacted(out, *raw, html);
}

}  // namespace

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
  out += ",\"attempts\":" + std::to_string(m.attempts) + ",";
  AppendMember(out, "created_at", m.created_at, html);
  out.push_back(',');
  AppendNullable(out, "next_attempt_at", m.next_attempt_at, html);
  out.push_back(',');
  AppendNullable(out, "folded_into", m.folded_into, html);
  out.push_back(',');
  // A failure here leaves the unfinished object in `out`, so the caller must not use that text.
  if (auto st = AppendRawMember(out, "result", m.result, html); !st) return st;
  out.push_back(',');
  if (auto st = AppendRawMember(out, "error", m.error, html); !st) return st;
  out.push_back('}');
  return {};
}

}  // namespace kavro::replica
