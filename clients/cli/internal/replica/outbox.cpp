// Entering a mutation: validation, the organisation of a request, client mutation ids and
// Outbox::Enqueue.
#include "replica/outbox.h"

#include <array>
#include <cmath>
#include <map>

#include "base/format.h"
#include "base/sha256.h"
#include "base/uuid.h"
#include "replica/id.h"
#include "replica/internal/core.h"
#include "replica/internal/entries.h"
#include "replica/internal/meta.h"
#include "replica/internal/schema.h"
#include "replica/internal/txcontext.h"
#include "replica/mutation.h"
#include "replica/store.h"

namespace kavro::replica {
namespace {

using base::json::Value;

constexpr std::string_view kSQLEnqueue = R"sql(
INSERT INTO queue (cmid, principal, org_id, model, op, id, base_version, data, via, on_conflict,
  created_at, state, account)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 'pending', ?))sql";

constexpr std::string_view kRoadmapMessage =
    "roadmap_position must be null or numeric x and y between -1000000 and 1000000";
constexpr double kRoadmapBound = 1000000;

// The operations each writable model accepts: insert, update, archive, delete.
using Ops = std::array<bool, 4>;
const std::map<std::string_view, Ops>& AllowedOps() {
  static const std::map<std::string_view, Ops> kOps = {
      {"memory_note", {true, true, true, false}},
      {"memory_space", {true, true, true, false}},
      {"memory_binding", {true, true, false, true}},
      {"memory_link", {true, false, false, true}},
      {"memory_proposal", {true, true, false, false}},
      {"project", {true, true, true, false}},
      {"label", {true, true, true, false}},
      {"milestone", {true, true, true, true}},
      {"issue", {true, true, true, true}},
      {"issue_relation", {true, false, false, true}},
      {"issue_link", {true, true, false, true}},
      {"attachment", {false, true, false, true}},
      {"comment", {true, true, false, true}},
      {"reaction", {true, false, false, true}},
      {"work_session", {true, true, false, false}},
      {"reminder", {true, true, false, true}},
      {"subscription", {true, true, false, false}},
      {"notification", {false, true, false, false}},
      {"saved_view", {true, true, false, true}},
      {"preferences", {true, true, false, false}},
  };
  return kOps;
}

bool Accepts(const Ops& ops, std::string_view op) {
  if (op == "insert") return ops[0];
  if (op == "update") return ops[1];
  if (op == "archive") return ops[2];
  if (op == "delete") return ops[3];
  return false;
}

bool HumanOnly(std::string_view model) {
  return model == "reminder" || model == "subscription" || model == "notification" ||
         model == "saved_view" || model == "preferences";
}

// A member of the request's data, or nullptr when there is no data object or no such member.
const Value* Field(const std::optional<Value>& data, std::string_view name) {
  if (!data || !data->is_object()) return nullptr;
  auto it = data->find(name);
  return it == data->end() ? nullptr : &*it;
}

// The member's text when it is a non-empty JSON string, else the empty text.
std::string FieldText(const std::optional<Value>& data, std::string_view name) {
  const Value* v = Field(data, name);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool InRoadmapRange(const Value& v) {
  if (!v.is_number()) return false;
  double d = v.get<double>();
  return std::isfinite(d) && d >= -kRoadmapBound && d <= kRoadmapBound;
}

// Checks a request in the order of its rules and fills its defaults: a JSON null as data counts
// as none, a relation insert gets its inverse id, an insert its row id, an empty conflict rule
// becomes "merge".
base::Status Validate(NewMutation& m) {
  if (!ValidPrincipal(m.principal)) return base::Fail(ErrInvalid("unknown participant"));
  if (!ViaAllowed(m.principal, m.via)) {
    return base::Fail(ErrInvalid(
        base::Sprintf("channel %q is not allowed for %s mutations", m.via, m.principal)));
  }
  auto ops = AllowedOps().find(m.model);
  if (ops == AllowedOps().end()) {
    return base::Fail(ErrInvalid(base::Sprintf("unknown model %q", m.model)));
  }
  if (!Accepts(ops->second, m.op)) {
    return base::Fail(ErrInvalid(base::Sprintf("%s does not accept %s", m.model, m.op)));
  }
  if (HumanOnly(m.model) && m.principal != kHuman) {
    return base::Fail(ErrInvalid(m.model + " is changed only by the person in the app"));
  }
  if (m.data && m.data->is_null()) m.data.reset();
  if (m.op != "delete" && m.op != "archive" && !m.data) {
    return base::Fail(ErrInvalid("data is required"));
  }
  if (m.model == "issue" && (m.op == "insert" || m.op == "update")) {
    if (const Value* pos = Field(m.data, "roadmap_position")) {
      if (auto st = ValidateRoadmapPosition(*pos); !st) return st;
    }
  }
  if (m.model == "issue" && m.op == "update" && Field(m.data, "description") &&
      Field(m.data, "description_ops")) {
    return base::Fail(ErrInvalid("description and description_ops exclude each other"));
  }
  if (m.model == "issue_relation" && m.op == "insert" && m.data->is_object() &&
      FieldText(m.data, "inverse_id").empty()) {
    (*m.data)["inverse_id"] = NewID();
  }
  if (m.op == "insert" && m.id.empty()) m.id = NewID();
  if (m.id.empty()) return base::Fail(ErrInvalid("id is required"));
  bool needs_base = (m.model == "memory_note" && (m.op == "update" || m.op == "archive")) ||
                    (m.model == "memory_proposal" && m.op == "update");
  if (needs_base && !m.base_version) return base::Fail(ErrInvalid("base_version is required"));
  if (m.model == "memory_note" && m.op == "archive" && FieldText(m.data, "reason").empty()) {
    return base::Fail(ErrInvalid("data.reason is required to archive a note"));
  }
  if (m.on_conflict.empty()) m.on_conflict = "merge";
  if (m.on_conflict != "merge" && m.on_conflict != "reject") {
    return base::Fail(ErrInvalid("on_conflict must be merge or reject"));
  }
  return {};
}

// The client mutation id of a request. The person's keys name ids of their own: the name hashed
// for them is the agent's 32-byte name followed by "human", so that a key the agent also uses
// can never return the agent's entry to the person, nor the person's to the agent.
std::string CMIDOf(std::string_view principal, std::string_view device, std::string_view key) {
  if (key.empty() || principal != kHuman) return CMIDFor(device, key);
  std::string name = base::Sha256(std::string(device) + '\0' + std::string(key));
  name += kHuman;
  return std::string(device) + ":" + base::uuid::NewV5(base::uuid::kNamespaceOID, name);
}

}  // namespace

base::Error ErrInvalid(std::string msg) { return base::WithPayload(msg, Invalid{msg}, &kInvalid); }

std::string CMIDFor(std::string_view device, std::string_view key) {
  if (key.empty()) return std::string(device) + ":" + NewID();
  std::string name = base::Sha256(std::string(device) + '\0' + std::string(key));
  return std::string(device) + ":" + base::uuid::NewV5(base::uuid::kNamespaceOID, name);
}

std::string_view DeviceOf(std::string_view cmid) { return cmid.substr(0, cmid.find(':')); }

base::Status ValidateRoadmapPosition(const Value& v) {
  if (v.is_null()) return {};
  if (!v.is_object() || v.size() != 2 || !v.contains("x") || !v.contains("y") ||
      !InRoadmapRange(v["x"]) || !InRoadmapRange(v["y"])) {
    return base::Fail(ErrInvalid(std::string(kRoadmapMessage)));
  }
  return {};
}

bool ViaAllowed(std::string_view principal, std::string_view via) {
  if (principal == kAgent) {
    return via == "api" || via == "cli" || via == "mcp" || via == "hook" || via == "import";
  }
  return principal == kHuman && via == "web";
}

bool Final(std::string_view state) {
  return state == kStateApplied || state == kStateDone || state == kStateStuck ||
         state == kStateRejected || state == kStateDiscarded;
}

base::Result<std::string> Outbox::OrgOf(const base::Cancel& c, const NewMutation& m) {
  // Each rule reads one row through the writer connection; a miss or a failed read passes on to
  // the next rule.
  auto org_of_row = [&](std::string_view model, std::string_view id) {
    std::string org;
    static const std::string kSQLOrgOfRow = "SELECT org_id FROM rows WHERE " +
                                            std::string(internal::kSQLAnyRowOrg) +
                                            " AND model = ? AND id = ?";
    auto found = core_.writer().QueryRow(c, kSQLOrgOfRow, {model, id},
                                         [&](const base::sqlite::Row& row) { org = row.Text(0); });
    return found && *found ? org : std::string();
  };
  if (auto org = org_of_row(m.model, m.id); !org.empty()) return org;
  static constexpr std::pair<std::string_view, std::string_view> kPointers[] = {
      {"space_id", "memory_space"},
      {"from_note_id", "memory_note"},
      {"project_id", "project"},
      {"issue_id", "issue"},
  };
  for (const auto& [member, model] : kPointers) {
    if (std::string id = FieldText(m.data, member); !id.empty()) {
      if (auto org = org_of_row(model, id); !org.empty()) return org;
    }
  }
  if (m.model == "memory_space" || m.model == "project" || m.model == "preferences" ||
      m.model == "saved_view") {
    if (std::string org = store_.Identity(c).personal_org_id; !org.empty()) return org;
  }
  return base::Fail(ErrInvalid("cannot tell the organization of this mutation; pass org_id"));
}

base::Result<MutationState> Outbox::StateOfKey(const base::Cancel& c, std::string_view principal,
                                               std::string_view key) {
  auto device = store_.DeviceID(c);
  if (!device) return base::Fail(std::move(device.error()));
  return StateOf(c, CMIDOf(principal, *device, key));
}

base::Result<MutationState> Outbox::Enqueue(const base::Cancel& c, NewMutation m) {
  if (auto st = Validate(m); !st) return base::Fail(std::move(st.error()));
  if (m.org_id.empty()) {
    auto org = OrgOf(c, m);
    if (!org) return base::Fail(std::move(org.error()));
    m.org_id = std::move(*org);
  }
  auto device = store_.DeviceID(c);
  if (!device) return base::Fail(std::move(device.error()));
  const std::string cmid = CMIDOf(m.principal, *device, m.idempotency_key);
  std::optional<std::string> data;
  if (m.data) {
    auto text = base::json::Marshal(*m.data);
    if (!text) return base::Fail(base::Wrap("encode mutation data", std::move(text.error())));
    data = std::move(*text);
    // From here on the text stands for it; the value would only wait for the writer beside it.
    m.data.reset();
  }

  MutationState out;
  auto st = core_.Write(c, [&](internal::TxContext& tx) -> base::Status {
    // Looked up inside the write transaction, which writers of this and of other processes
    // take one at a time: a repeated key always finds the one entry, never a lost race.
    auto existing = internal::ViewOf(c, tx.sql(), cmid);
    if (existing) {
      out = std::move(*existing);
      return {};
    }
    if (!base::Is(existing.error(), kNotFound)) return base::Fail(std::move(existing.error()));
    // The write was made against the copy of the account the replica holds now: it goes to
    // that account's server under its sign-in only.
    auto put =
        tx.Run(kSQLEnqueue,
               {cmid, m.principal, m.org_id, m.model, m.op, m.id, m.base_version,
                data ? base::sqlite::Value::Borrowed(*data) : base::sqlite::Value(), m.via,
                m.on_conflict, internal::Stamp(core_.Now()), tx.Ident().Account(m.principal)});
    if (!put) return put;
    // The edit is laid over its row in this same transaction.
    tx.MarkDirty({m.org_id, m.model, m.id});
    tx.Touch(cmid);
    // Read back here rather than after the commit, so a committed entry is never reported
    // as failed.
    auto view = internal::ViewOf(c, tx.sql(), cmid);
    if (!view) return base::Fail(std::move(view.error()));
    out = std::move(*view);
    return {};
  });
  if (!st) return base::Fail(std::move(st.error()));
  return out;
}

}  // namespace kavro::replica
