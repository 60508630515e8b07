// Rows for local inserts of the memory models: the whole row that the server would create, built
// from the queued insert alone, so that the row exists locally before the server sends it back.
#include <nlohmann/json.hpp>

#include "gitinfo/gitinfo.h"
#include "replica/models.h"
#include "replica/mutation.h"
#include "replica/overlay.h"
#include "replica/recompute.h"
#include "replica/tx.h"

namespace kavro::replica {
namespace {

using base::json::Value;

// How the builder reads a member of the insert's data.
class Data {
 public:
  // An insert without data reads as an empty object, so the readers below give their defaults.
  explicit Data(const std::optional<Value>& data) : data_(data ? *data : Value::object()) {}

  // Callers take a std::string out of the result without testing it, and treat the empty text as
  // not given.
  Value text(std::string_view key) const { return str(data_, key); }
  // A missing member becomes null, so the row still carries its key.
  Value raw(std::string_view key) const {
    const Value* v = member(data_, key);
    return v ? *v : Value();
  }
  // Only the boolean true counts; 1 or "true" gives false.
  bool flag(std::string_view key) const {
    const Value* v = member(data_, key);
    return v && v->is_boolean() && v->get<bool>();
  }
  Value list(std::string_view key) const {
    const Value* v = member(data_, key);
    return v && v->is_array() ? *v : Value::array();
  }
  // The member when it is an object, else nullptr.
  const Value* object(std::string_view key) const {
    const Value* v = member(data_, key);
    return v && v->is_object() ? v : nullptr;
  }

 private:
  Value data_;
};

// Writes every member of `from`, when it is an object, over `into`.
void WriteOver(Value& into, const Value* from) {
  // The copy is shallow: a nested object replaces the old one whole, and a null in `from`
  // overwrites a value already set.
  if (!from) return;
  for (auto it = from->begin(); it != from->end(); ++it) into[it.key()] = it.value();
}

// All four keys are present whatever the data holds: {"section": "A"} gives section "A" and null
// for title, hook and order.
Value NoteIndex(const Data& d) {
  Value ix = {{"section", nullptr}, {"title", nullptr}, {"hook", nullptr}, {"order", nullptr}};
  WriteOver(ix, d.object("index"));
  return ix;
}

// A policy named in the data wins. Otherwise the kinds "team" and "org" get "propose_only", and
// any other kind, an empty one included, gets "auto_accept_types".
Value WritePolicy(const Data& d) {
  std::string policy = d.text("write_policy").get<std::string>();
  if (!policy.empty()) return policy;
  const std::string kind = d.text("kind").get<std::string>();
  return kind == "team" || kind == "org" ? "propose_only" : "auto_accept_types";
}

// A remote that normalises to nothing keeps its pattern as given. BindingOf falls back the same
// way when it derives the cache key.
Value BindingPattern(const Data& d) {
  Value pattern = d.raw("pattern");
  if (d.text("kind") == "git_remote" && pattern.is_string()) {
    if (std::string norm = gitinfo::NormalizeRemote(pattern.get<std::string>()); !norm.empty()) {
      return norm;
    }
  }
  return pattern;
}

}  // namespace

// Takes the id and organisation from the target, the author, time and channel from the queue
// entry, and the content from its data. The members common to the models are set first, then those
// of the one model; a model without a branch gives nullopt.
std::optional<Value> Tx::synthesize(const Target& t, const Mutation& m) {
  const Data d(m.data);
  const Value actor = actorRef(m.principal);
  Value row = Value::object();
  row["id"] = t.id;
  row["org_id"] = t.org;
  row["version"] = 1;
  // Both times come from the entry, not from the clock, so building the row again from the same
  // entry gives the same times.
  row["created_at"] = m.created_at;
  row["updated_at"] = m.created_at;
  row["created_by"] = refOnly(actor);
  row["updated_by"] = refOnly(actor);
  row["via"] = m.via;

  // The data may fill in any provenance member but the actor and the channel, which only the
  // queue entry itself can vouch for.
  auto provenance = [&](Value base) {
    // Has to run before the two assignments below, which replace whatever the data said of actor
    // and via.
    WriteOver(base, d.object("provenance"));
    base["actor"] = actor;
    base["via"] = m.via;
    return base;
  };

  if (t.model == "memory_note") {
    // This is the starting level only: external content lowers it to "low" further down, for a
    // person's note too.
    std::string trust = m.principal == kHuman ? "high" : "medium";
    Value prov = {{"client", nullptr},       {"model", nullptr},       {"machine_id", nullptr},
                  {"machine_name", nullptr}, {"session_id", nullptr},  {"issue", nullptr},
                  {"source", nullptr},       {"proposal_id", nullptr}, {"imported", nullptr},
                  {"actor", actor},          {"via", m.via},           {"external_content", false}};
    // Filled in before provenance() runs, so a machine named in the data takes precedence over
    // this one. A person's write gets no machine from here.
    if (m.principal != kHuman && !ident().machine_id.empty()) {
      prov["machine_id"] = ident().machine_id;
      if (!ident().machine_name.empty()) prov["machine_name"] = ident().machine_name;
    }
    prov = provenance(std::move(prov));
    if (const Value* p = d.object("provenance")) {
      const Value* external = member(*p, "external_content");
      if (external && external->is_boolean() && external->get<bool>()) trust = "low";
    }
    const Value* extra = d.object("extra_header");
    std::string style = d.text("header_style").get<std::string>();
    row["space_id"] = d.text("space_id");
    row["slug"] = d.text("slug");
    row["name"] = d.text("name");
    row["description"] = d.text("description");
    row["type"] = d.text("type");
    row["body"] = d.text("body");
    row["pinned"] = d.flag("pinned");
    row["index"] = NoteIndex(d);
    row["header_style"] = style.empty() ? "root" : style;
    row["extra_header"] = extra ? *extra : Value::object();
    row["status"] = "active";
    row["review_after"] = d.raw("review_after");
    row["trust"] = trust;
    row["provenance"] = std::move(prov);
    row["archived_at"] = nullptr;
    row["superseded_by_id"] = nullptr;
    // The hash is taken from the row as it stands, so the members it covers must be set before
    // this line.
    row["content_hash"] = ContentHash(row);
    // The same person reference is used whichever participant wrote the note.
    row["display_author"] = ident().Person();
  } else if (t.model == "memory_space") {
    row["kind"] = d.text("kind");
    row["slug"] = d.text("slug");
    row["name"] = d.text("name");
    row["description"] = d.raw("description");
    row["team_id"] = d.raw("team_id");
    row["parent_id"] = d.raw("parent_id");
    row["write_policy"] = WritePolicy(d);
    row["auto_accept_types"] = d.list("auto_accept_types");
    // From here on the values are fixed, whatever the data says; only the members above are taken
    // from it.
    row["agents_read_only"] = false;
    row["encryption"] = "server";
    row["index_limits"] = {{"max_lines", 200}, {"max_bytes", 24576}};
    row["status"] = "active";
    row["owner_account_id"] = nullptr;
    row["archived_at"] = nullptr;
  } else if (t.model == "memory_binding") {
    Value priority = d.raw("priority");
    row["space_id"] = d.text("space_id");
    row["kind"] = d.text("kind");
    row["pattern"] = BindingPattern(d);
    row["machine_id"] = d.raw("machine_id");
    row["agent_id"] = d.raw("agent_id");
    // A missing or null priority is stored as 0, the value RecomputeBinding also assumes for one
    // that is not a number.
    row["priority"] = priority.is_null() ? Value(0) : priority;
  } else if (t.model == "memory_link") {
    const std::string from = d.text("from_note_id").get<std::string>();
    // The space comes from the note the link starts at, not from the data, and is needed first
    // because the target slug is looked up within it.
    const std::string space = noteSpace(t.org, from);
    const std::string to_slug = d.text("to_slug").get<std::string>();
    row["from_note_id"] = from;
    row["space_id"] = space;
    row["to_slug"] = to_slug;
    row["to_note_id"] = noteBySlug(space, to_slug);
    row["origin"] = "explicit";
  } else if (t.model == "memory_proposal") {
    row["space_id"] = d.text("space_id");
    row["action"] = d.text("action");
    row["kind"] = "proposal";
    row["note_id"] = d.raw("note_id");
    row["slug"] = d.text("slug");
    row["base_version"] = d.raw("base_version");
    row["draft"] = d.raw("draft");
    row["split_drafts"] = d.raw("split_drafts");
    row["merge_note_ids"] = d.raw("merge_note_ids");
    row["rationale"] = d.raw("rationale");
    row["evidence"] = d.raw("evidence");
    row["space_undetermined"] = false;
    row["candidate_space_ids"] = Value::array();
    row["findings"] = Value::array();
    // Unlike a note's, this level is the same for both participants and does not drop for external
    // content.
    row["trust"] = "medium";
    // Starts from actor and via alone, so the result lacks the null members that a note's
    // provenance carries unless the data supplies them.
    row["provenance"] = provenance({{"actor", actor}, {"via", m.via}});
    row["status"] = "pending";
    row["decided_by"] = nullptr;
    row["decided_at"] = nullptr;
    row["decision_reason"] = nullptr;
    row["result_note_id"] = nullptr;
    row["result_version"] = nullptr;
  } else {
    return std::nullopt;
  }
  return row;
}

}  // namespace kavro::replica
