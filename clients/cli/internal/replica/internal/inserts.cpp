// Rows for local inserts of the memory models: the whole row that the server would create, built
// from the queued insert alone, so that the row exists locally before the server sends it back.
#include <nlohmann/json.hpp>

#include "gitinfo/gitinfo.h"
#include "replica/internal/overlay.h"
#include "replica/internal/rowjson.h"
#include "replica/models.h"

namespace kavro::replica::internal {
namespace {

// How the builder reads a member of the insert's data.
class InsertData {
 public:
  // Holds its own copy of the data. An entry without data reads as an empty object, so each reader
  // below falls back to its default instead of failing.
  explicit InsertData(const std::optional<Value>& data) : data_(data ? *data : Value::object()) {}

  Value Text(std::string_view key) const { return MemberText(data_, key); }
  // A missing member and one that is null both come back as null; any other value passes through
  // with its type unchecked.
  Value Raw(std::string_view key) const {
    const Value* v = Member(data_, key);
    return v ? *v : Value();
  }
  // Only the JSON boolean true counts: a text "true" or the number 1 gives false.
  bool Flag(std::string_view key) const {
    const Value* v = Member(data_, key);
    return v && v->is_boolean() && v->get<bool>();
  }
  // Anything but an array, a single text included, becomes an empty array rather than an array of
  // one.
  Value List(std::string_view key) const {
    const Value* v = Member(data_, key);
    return v && v->is_array() ? *v : Value::array();
  }
  // The member when it is an object, else nullptr.
  const Value* Object(std::string_view key) const {
    const Value* v = Member(data_, key);
    return v && v->is_object() ? v : nullptr;
  }

 private:
  Value data_;
};

// Writes every member of `from`, when it is an object, over `into`.
void WriteOver(Value& into, const Value* from) {
  // The merge is one level deep: a nested object in `from` replaces the one in `into` whole.
  // Members that `from` does not name stay as they were.
  if (!from) return;
  for (auto it = from->begin(); it != from->end(); ++it) into[it.key()] = it.value();
}

// The four known members are present in the result even when the data names none of them, and
// further members are kept: {"title":"T","weight":3} gives a null section, hook and order beside
// title "T" and weight 3.
Value NoteIndex(const InsertData& d) {
  Value ix = {{"section", nullptr}, {"title", nullptr}, {"hook", nullptr}, {"order", nullptr}};
  WriteOver(ix, d.Object("index"));
  return ix;
}

// A policy given in the data wins whatever the kind. Without one, "team" and "org" get
// "propose_only", and any other kind, a missing one included, gets "auto_accept_types".
Value WritePolicy(const InsertData& d) {
  std::string policy = d.Text("write_policy").get<std::string>();
  if (!policy.empty()) return policy;
  const std::string kind = d.Text("kind").get<std::string>();
  return kind == "team" || kind == "org" ? "propose_only" : "auto_accept_types";
}

Value BindingPattern(const InsertData& d) {
  Value pattern = d.Raw("pattern");
  if (d.Text("kind") == "git_remote" && pattern.is_string()) {
    if (std::string norm = gitinfo::NormalizeRemote(pattern.get<std::string>()); !norm.empty()) {
      return norm;
    }
  }
  return pattern;
}

// The space of a note in the replica; empty when unknown.
std::string NoteSpace(TxContext& tx, std::string_view org, std::string_view note_id) {
  // Unlike NoteBySlug, this does not ask for an effective row, so a note deleted locally still
  // tells its space. A failed query reads as an unknown space.
  std::string space;
  auto found =
      tx.QueryRow("SELECT space_id FROM rows WHERE org_id = ? AND model = 'memory_note' AND id = ?",
                  {org, note_id}, [&](const base::sqlite::Row& row) { space = row.Text(0); });
  return found ? space : std::string();
}

// The id of the live note with the slug in the space, as a JSON text; null when none.
Value NoteBySlug(TxContext& tx, std::string_view space_id, std::string_view slug) {
  std::string id;
  auto found = tx.QueryRow(
      "SELECT id FROM rows WHERE model = 'memory_note' AND space_id = ? AND slug = ? AND eff IS "
      "NOT NULL",
      {space_id, slug}, [&](const base::sqlite::Row& row) { id = row.Text(0); });
  // A failed lookup is treated like a missing note: the link is still built, with a null target.
  if (!found || !*found) return Value();
  return id;
}

}  // namespace

// Starts from the common fields of NewRow and adds the members that the model's branch names.
// Other members of the data do not reach the row, and fixed ones such as the status ignore what
// the data says. Returns nothing for a model without a branch here.
std::optional<Value> SynthesizeMemory(TxContext& tx, const Target& t, const Mutation& m) {
  const InsertData d(m.data);
  const Value actor = ActorRef(tx.Ident(), m.principal);
  // The row's author fields get the short reference; the full actor, with an agent's name, goes
  // into the provenance.
  Value row = NewRow(t, m, RefOnly(actor));

  // The data may fill in any provenance member but the actor and the channel, which only the
  // queue entry itself can vouch for.
  auto provenance = [&](Value base) {
    // The order matters: the data is written first, and the actor and channel after it, so that
    // values the data gives for these two are overwritten.
    WriteOver(base, d.Object("provenance"));
    base["actor"] = actor;
    base["via"] = m.via;
    return base;
  };

  if (t.model == "memory_note") {
    // The writer sets the starting trust, and external content lowers it to "low" further down,
    // for a human's note as well.
    std::string trust = m.principal == kHuman ? "high" : "medium";
    Value prov = {{"client", nullptr},       {"model", nullptr},       {"machine_id", nullptr},
                  {"machine_name", nullptr}, {"session_id", nullptr},  {"issue", nullptr},
                  {"source", nullptr},       {"proposal_id", nullptr}, {"imported", nullptr},
                  {"actor", actor},          {"via", m.via},           {"external_content", false}};
    // Set before the data is merged in, so the data can replace either fact on its own: a note
    // that gives only machine_id "m2" keeps the local machine_name. A human's note starts with
    // both null.
    if (m.principal != kHuman && !tx.Ident().machine_id.empty()) {
      prov["machine_id"] = tx.Ident().machine_id;
      if (!tx.Ident().machine_name.empty()) prov["machine_name"] = tx.Ident().machine_name;
    }
    prov = provenance(std::move(prov));
    if (const Value* p = d.Object("provenance")) {
      // Only a boolean true lowers the trust; the text "true" leaves it as the writer set it,
      // though the provenance still carries that text.
      const Value* external = Member(*p, "external_content");
      if (external && external->is_boolean() && external->get<bool>()) trust = "low";
    }
    const Value* extra = d.Object("extra_header");
    std::string style = d.Text("header_style").get<std::string>();
    row["space_id"] = d.Text("space_id");
    row["slug"] = d.Text("slug");
    row["name"] = d.Text("name");
    row["description"] = d.Text("description");
    row["type"] = d.Text("type");
    row["body"] = d.Text("body");
    row["pinned"] = d.Flag("pinned");
    row["index"] = NoteIndex(d);
    row["header_style"] = style.empty() ? "root" : style;
    row["extra_header"] = extra ? *extra : Value::object();
    row["status"] = "active";
    row["review_after"] = d.Raw("review_after");
    row["trust"] = trust;
    row["provenance"] = std::move(prov);
    row["archived_at"] = nullptr;
    row["superseded_by_id"] = nullptr;
    // Computed from the row itself, so it has to come after the content members and their defaults
    // are set; a default filled in later would be missing from the hash.
    row["content_hash"] = ContentHash(row);
    // The person of the stored identity, also when the agent wrote the note.
    row["display_author"] = tx.Ident().Person();
  } else if (t.model == "memory_space") {
    row["kind"] = d.Text("kind");
    row["slug"] = d.Text("slug");
    row["name"] = d.Text("name");
    row["description"] = d.Raw("description");
    row["team_id"] = d.Raw("team_id");
    row["parent_id"] = d.Raw("parent_id");
    row["write_policy"] = WritePolicy(d);
    row["auto_accept_types"] = d.List("auto_accept_types");
    // From here to the end of the branch the values are fixed: an owner_account_id in the data,
    // for example, is ignored.
    row["agents_read_only"] = false;
    row["encryption"] = "server";
    row["index_limits"] = {{"max_lines", 200}, {"max_bytes", 24576}};
    row["status"] = "active";
    row["owner_account_id"] = nullptr;
    row["archived_at"] = nullptr;
  } else if (t.model == "memory_binding") {
    Value priority = d.Raw("priority");
    row["space_id"] = d.Text("space_id");
    row["kind"] = d.Text("kind");
    row["pattern"] = BindingPattern(d);
    row["machine_id"] = d.Raw("machine_id");
    row["agent_id"] = d.Raw("agent_id");
    // Only a missing or null priority becomes 0. Any other value, even a text, is kept as given.
    row["priority"] = priority.is_null() ? Value(0) : priority;
  } else if (t.model == "memory_link") {
    const std::string from = d.Text("from_note_id").get<std::string>();
    // The space comes from the source note and not from the link's data. The target is then looked
    // up in that space alone, so a note with the same slug in another space is no match.
    const std::string space = NoteSpace(tx, t.org, from);
    const std::string to_slug = d.Text("to_slug").get<std::string>();
    row["from_note_id"] = from;
    row["space_id"] = space;
    row["to_slug"] = to_slug;
    row["to_note_id"] = NoteBySlug(tx, space, to_slug);
    row["origin"] = "explicit";
  } else if (t.model == "memory_proposal") {
    row["space_id"] = d.Text("space_id");
    row["action"] = d.Text("action");
    // The kind is fixed, as are the trust and the status below, so a proposal cannot arrive
    // already accepted by what its data says.
    row["kind"] = "proposal";
    row["note_id"] = d.Raw("note_id");
    row["slug"] = d.Text("slug");
    row["base_version"] = d.Raw("base_version");
    row["draft"] = d.Raw("draft");
    row["split_drafts"] = d.Raw("split_drafts");
    row["merge_note_ids"] = d.Raw("merge_note_ids");
    row["rationale"] = d.Raw("rationale");
    row["evidence"] = d.Raw("evidence");
    row["space_undetermined"] = false;
    row["candidate_space_ids"] = Value::array();
    row["findings"] = Value::array();
    row["trust"] = "medium";
    // Unlike a note's, this provenance starts without null members: beyond the actor and the
    // channel it holds only what the data gives.
    row["provenance"] = provenance({{"actor", actor}, {"via", m.via}});
    row["status"] = "pending";
    row["decided_by"] = nullptr;
    row["decided_at"] = nullptr;
    row["decision_reason"] = nullptr;
    row["result_note_id"] = nullptr;
    row["result_version"] = nullptr;
  } else {
    // No row is built for other models; the caller has to handle the empty result.
    return std::nullopt;
  }
  return row;
}

}  // namespace kavro::replica::internal
