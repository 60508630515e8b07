// memory_write and memory_propose: a note created or changed, or a proposal about one.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "memtools/internal/write.h"
#include "replica/store.h"

namespace kavro::memtools {
namespace {

using Value = base::json::Value;

// The arguments of memory_write; absent members differ from given ones.
struct NoteWriteArgs {
  // Plain strings treat an absent member and an empty one alike. The optional members below keep
  // the two apart, so an update can send a text that was given blank and leave out one that was
  // not given.
  std::string space;
  std::string slug;
  std::optional<std::string> name, description, type, body;
  // Its presence alone decides between update and create in WriteNote; the number itself is passed
  // on as the mutation's base version.
  std::optional<int64_t> base_version;
  std::optional<bool> pinned;
  std::optional<std::string> section, review_after;
  std::string idempotency_key;
  std::optional<Value> provenance;
  std::string context_id;
};

// Whitespace counts as nothing: a body of three spaces is as missing as no body at all.
bool Blank(const std::optional<std::string>& text) {
  return !text || base::TrimWhiteSpace(*text).empty();
}

// The note of the space with the slug (letter case aside); none when the look-up fails.
std::optional<replica::RowView> NoteOf(const base::Cancel& c, const Env& env,
                                       const replica::Space& space, std::string_view slug) {
  // A failed look-up and an unknown slug look the same to the callers: an update or change
  // proposal ends in note_not_found, while a create goes on towards being queued.
  base::Result<replica::RowView> note = env.store->NoteBySlug(c, space.row.id, slug);
  if (!note) return std::nullopt;
  return std::move(*note);
}

int64_t StoredVersion(const replica::RowView& note) {
  const Value* version = Get(note.row, "version");
  return version ? IntOf(*version) : 0;
}

// Shared by memory_write and memory_propose, which differ in the way out they offer.
// current_version hands the agent a number it can pass as base_version.
Problem NoteExists(const replica::RowView& note, std::string_view hint) {
  return MakeProblem("Note exists", 409, "already_exists", hint,
                     {{"what", "note"}, {"current_version", StoredVersion(note)}});
}

// Decode writes through these addresses into `a`, and a member that is not listed here is refused
// as an unknown field. A new argument therefore needs a field in the struct and a row in this
// table.
std::optional<Problem> DecodeNoteWrite(std::string_view args, NoteWriteArgs& a) {
  return Decode(args, {{"space", &a.space},
                       {"slug", &a.slug},
                       {"name", &a.name},
                       {"description", &a.description},
                       {"type", &a.type},
                       {"body", &a.body},
                       {"base_version", &a.base_version},
                       {"pinned", &a.pinned},
                       {"section", &a.section},
                       {"review_after", &a.review_after},
                       {"idempotency_key", &a.idempotency_key},
                       {"provenance", &a.provenance},
                       {"context_id", &a.context_id}});
}

// The fields a create lacks, sorted.
std::vector<std::string> MissingForCreate(const NoteWriteArgs& a) {
  std::vector<std::string> missing;
  // The order of these four checks is what makes the result sorted; nothing sorts it afterwards.
  // The list goes into the problem's `errors` as it stands, so a new field belongs at its
  // alphabetical place.
  if (Blank(a.body)) missing.push_back("body");
  if (Blank(a.description)) missing.push_back("description");
  if (Blank(a.name)) missing.push_back("name");
  if (Blank(a.type)) missing.push_back("type");
  return missing;
}

// The data of a note write: only what the agent gave, with the provenance.
Value NoteWriteData(const NoteWriteArgs& a, Value provenance) {
  // Provenance is set whatever the call gives, so the object has at least one member. WriteNote
  // relies on this: a size of 1 means that the agent gave nothing to change.
  Value data = Value::object();
  const std::pair<const char*, const std::optional<std::string>*> texts[] = {
      {"name", &a.name}, {"description", &a.description}, {"type", &a.type}, {"body", &a.body}};
  for (const auto& [name, text] : texts) {
    // A blank text that was given is kept. An update with name " " sends that name; blanks are
    // refused for creates, by MissingForCreate.
    if (*text) data[name] = **text;
  }
  if (a.pinned) data["pinned"] = *a.pinned;
  // The section is no top-level member of a note but sits in its index object, so section "Ops"
  // becomes {"index": {"section": "Ops"}}.
  if (a.section) data["index"] = {{"section", *a.section}};
  if (a.review_after) data["review_after"] = *a.review_after;
  data["provenance"] = std::move(provenance);
  return data;
}

// The full set of answer members, preset for a write that is still queued. Callers overwrite what
// they know, so the agent sees the same members whatever the outcome.
Value NoteWriteAnswer(const replica::Space& space, std::string_view slug) {
  return {{"status", "queued"},
          {"space", space.qualified},
          {"slug", slug},
          {"note_id", nullptr},
          {"version", nullptr},
          {"proposal_id", nullptr},
          {"trust", nullptr},
          {"reason", nullptr},
          {"findings", Value::array()},
          {"duplicates", Value::array()},
          {"warnings", Value::array()}};
}

// Whether `stored` holds `given`: the same value, or, for an object, an object that holds each of
// its members.
bool Holds(const Value* stored, const Value& given) {
  // The recursion follows `given`, so extra stored members do no harm: a given {"section": "Ops"}
  // is held by a stored {"section": "Ops", "x": 1}, but not the other way round. Arrays and
  // scalars must be equal as a whole, and an empty given object is held by any stored object.
  if (!stored) return false;
  if (!given.is_object()) return *stored == given;
  if (!stored->is_object()) return false;
  for (auto it = given.begin(); it != given.end(); ++it) {
    if (!Holds(Get(*stored, it.key()), it.value())) return false;
  }
  return true;
}

// Whether the note holds everything a create of the arguments gives: the slug as given, the four
// texts a create needs, and each of pinned, section, review date and provenance member that the
// call gives. A call that gives the note more than it holds is no repeat: taken for one, what it
// adds would be dropped.
bool SameContent(const replica::RowView& note, const NoteWriteArgs& a,
                 const ProvenanceInput& provenance) {
  // A create that lacks a needed text cannot count as a repeat by its content; on an existing slug
  // it ends as a conflict, before the missing fields are reported.
  if (!MissingForCreate(a).empty()) return false;
  Value given = NoteWriteData(a, GivenProvenance(provenance));
  // An empty provenance object would still demand that the stored note has a provenance object,
  // because Holds compares kinds before members. A call that gives no provenance must not fail on
  // that.
  if (given["provenance"].empty()) given.erase("provenance");
  // The look-up ignores letter case, this comparison does not: a create of "DEPLOY" finds the note
  // "Deploy" but is a conflict with it, not a repeat.
  given["slug"] = a.slug;
  return Holds(&note.row, given);
}

// The latest queue entry that created the note and is not over yet or was settled lately; none
// when the queue keeps none.
std::optional<replica::MutationState> CreateEntryOf(const base::Cancel& c, const Env& env,
                                                    const replica::RowView& note) {
  auto entry =
      env.store->outbox().LatestInsert(c, replica::kAgent, note.org_id, note.model, note.id);
  // A failed query counts as no entry, and RepeatedCreate then answers from the note itself.
  if (!entry) return std::nullopt;
  return std::move(*entry);
}

// A create that repeats an earlier call, and that call's queue entry while the queue keeps it.
struct Repeat {
  // Empty when the call is a repeat but its entry is gone. That differs from RepeatOf returning
  // nothing, which means a conflict.
  std::optional<replica::MutationState> first;
};

// RepeatOf tells a create of a note that is there already from a conflict: it repeats the call
// whose idempotency key made the entry that created this note, or, when the note holds all that
// the create gives, the call that created it. A call whose answer was lost (a daemon that died
// during it, a client that gave up) is repeated so, and must not be refused as its own conflict.
std::optional<Repeat> RepeatOf(const base::Cancel& c, const Env& env, const replica::RowView& note,
                               const NoteWriteArgs& a, const ProvenanceInput& provenance) {
  // The key is tried before the content and outweighs it: a repeat with the same key but other
  // words still gets the first call's answer, and its new words are not written.
  if (!a.idempotency_key.empty()) {
    auto keyed =
        env.store->outbox().StateOfKey(c, replica::kAgent, Key("memory_write", a.idempotency_key));
    // The key must have made the insert of this very note. If it was used for an update or for
    // another note, it proves nothing here and the content decides.
    if (keyed && keyed->model == "memory_note" && keyed->op == "insert" && keyed->id == note.id) {
      return Repeat{std::move(*keyed)};
    }
  }
  if (!SameContent(note, a, provenance)) return std::nullopt;
  return Repeat{CreateEntryOf(c, env, note)};
}

// The answer of a repeated create: from its first call's entry, or, when the queue no longer
// keeps that, from the note it made.
ToolResult RepeatedCreate(const base::Cancel& c, const Env& env, const replica::Space& space,
                          const NoteWriteArgs& a, const replica::RowView& note, Repeat repeat) {
  std::optional<replica::MutationState>& first = repeat.first;
  Value answer = NoteWriteAnswer(space, a.slug);
  answer["note_id"] = note.id;
  // With no entry to ask about, or no writer to wait with, the stored row is the evidence: the
  // note exists, so the answer is "created" with the version and trust it has now.
  if (!first || !env.writer) {
    answer["status"] = "created";
    answer["version"] = StoredVersion(note);
    answer["trust"] = TrustOf(note.row);
    return JSONResult(std::move(answer));
  }
  // This waits on the first call's entry instead of queueing another one. Relaxing turns an
  // update's "reject" into "merge"; an insert has no "reject" to relax.
  WriteOutcome out = Outcome(c, env, std::move(*first), /*relaxable=*/false);
  // If the server refused the first create, the repeat reports that same refusal.
  if (out.refusal) return ErrorResult(*out.refusal);
  if (out.queued) {
    answer["warnings"] = QueuedWarning(env);
  } else {
    FillOutcome(c, env, answer, *out.result, /*updated=*/false);
  }
  return JSONResult(std::move(answer));
}

// The write of an undecided session: a proposal of a new note in the personal space.
ToolResult ProposeFromWrite(const base::Cancel& c, const Env& env, const replica::Space& personal,
                            const std::vector<std::string>& candidates, const NoteWriteArgs& a,
                            ProvenanceInput provenance) {
  // The text serves as rationale of the proposal, as reason of the answer and as warning message.
  // Two candidates give "space undetermined; candidates: beta/notes, acme/tools".
  std::string reason = "space undetermined; candidates: ";
  for (size_t i = 0; i < candidates.size(); ++i) reason += (i ? ", " : "") + candidates[i];
  // base_version, pinned and review_after are not handed over. Without base_version, Propose
  // treats this as a new note and refuses with a conflict if the personal space already has the
  // slug.
  ToolResult proposed = Propose(c, env, personal,
                                ProposeArgs{.space = personal.row.id,
                                            .slug = a.slug,
                                            .name = a.name,
                                            .description = a.description,
                                            .type = a.type,
                                            .body = a.body,
                                            .section = a.section,
                                            .rationale = reason,
                                            .idempotency_key = a.idempotency_key,
                                            .provenance = std::move(provenance)});
  // A refusal by Propose, such as an existing slug or a found secret, reaches the agent unchanged.
  if (proposed.is_error || !proposed.structured) return proposed;
  const Value& p = *proposed.structured;
  Value answer = NoteWriteAnswer(personal, a.slug);
  // Propose answers "pending" or "queued"; "pending" is translated into the word memory_write uses
  // for a write that became a proposal.
  answer["status"] = p.value("status", "") == "queued" ? "queued" : "accepted_as_proposal";
  answer["proposal_id"] = p.value("proposal_id", Value());
  answer["findings"] = p.value("findings", Value::array());
  answer["reason"] = reason;
  answer["warnings"] = Value::array({{{"code", "space_ambiguous"}, {"message", reason}}});
  return JSONResult(std::move(answer));
}

// Steps of memory_write from the note look-up on, in the target space.
ToolResult WriteNote(const base::Cancel& c, const Env& env, const replica::Space& space,
                     const NoteWriteArgs& a, const ProvenanceInput& provenance) {
  // The look-up comes before the checks on fields, so the slug decides first: a create that lacks
  // fields on an existing slug gets the conflict, and an update of an unknown slug gets 404
  // whatever it gives.
  const std::optional<replica::RowView> note = NoteOf(c, env, space, a.slug);
  const bool update = a.base_version.has_value();
  if (update && !note) {
    return ErrorResult(MakeProblem("Note not found", 404, "note_not_found",
                                   "Drop base_version to create the note.", {{"slug", a.slug}}));
  }
  if (!update && note) {
    if (std::optional<Repeat> repeat = RepeatOf(c, env, *note, a, provenance)) {
      return RepeatedCreate(c, env, space, a, *note, std::move(*repeat));
    }
    return ErrorResult(NoteExists(*note,
                                  "Read the note with memory_get and change it with base_version, "
                                  "or pick another slug."));
  }
  if (!update) {
    // An update may leave out any of these, since it sends just what changes.
    if (std::vector<std::string> missing = MissingForCreate(a); !missing.empty()) {
      return ErrorResult(MakeProblem("Missing fields", 422, "validation_failed",
                                     "Creating a note needs name, description, type and body.",
                                     {{"errors", missing}}));
    }
  }
  // Absent texts are scanned as empty strings, so an update is judged by what it gives and not by
  // what the note already holds.
  if (auto found = SecretCheck({{"name", a.name.value_or("")},
                                {"description", a.description.value_or("")},
                                {"body", a.body.value_or("")}})) {
    return ErrorResult(*found);
  }
  Value data = NoteWriteData(a, ProvenanceOf(env, "memory_write", provenance));
  // The single member is the provenance that NoteWriteData sets. Giving provenance alone, or
  // nothing, is therefore no change.
  if (update && data.size() == 1) {
    return ErrorResult(
        MakeProblem("Nothing to change", 422, "validation_failed", "Pass the fields you change."));
  }
  // The tool's name is part of the key, so the same idempotency key given to memory_write and
  // memory_propose stays two keys. RepeatOf must build it in the same way to find the entry again.
  replica::NewMutation m{.org_id = space.org.id,
                         .model = "memory_note",
                         .idempotency_key = Key("memory_write", a.idempotency_key)};
  if (update) {
    m.op = "update";
    // `note` holds a value here because an update without a note has returned above.
    m.id = note->id;
    m.base_version = a.base_version;
    // While the agent waits, a version conflict should come back as a refusal it can act on. Once
    // the update is answered as queued, the stored entry is relaxed to "merge".
    m.on_conflict = "reject";
  } else {
    // Space and slug go into the data of an insert only. An update names its note by id and leaves
    // both alone, even when the slug was given in another letter case.
    m.op = "insert";
    data["space_id"] = space.row.id;
    data["slug"] = a.slug;
  }
  m.data = std::move(data);
  OrProblem<WriteOutcome> out = Submit(c, env, std::move(m));
  if (!out) return ErrorResult(out.error());
  if (out->refusal && !update) return ErrorResult(*out->refusal);
  // The refusal of an update passes through ConflictProblem, which can add the current note to a
  // version conflict; that is why it needs the note's id and the space.
  if (out->refusal) {
    return ErrorResult(ConflictProblem(c, env, std::move(*out->refusal), note->id, space));
  }
  Value answer = NoteWriteAnswer(space, a.slug);
  // Set before FillOutcome, so that an id the server resolved to can replace the local one.
  answer["note_id"] = out->state.id;
  if (out->queued) {
    answer["warnings"] = QueuedWarning(env);
  } else {
    FillOutcome(c, env, answer, *out->result, update);
  }
  return JSONResult(std::move(answer));
}

// The proposal's draft: the stored note's content for a change, with what the agent gave laid
// over it.
Value Draft(const std::optional<replica::RowView>& note, const ProposeArgs& a) {
  Value draft = Value::object();
  // The draft of a change is the whole note as it should become, unlike the data of memory_write,
  // which holds the changes alone.
  if (note) {
    for (const char* member : {"name", "description", "type", "body", "pinned", "index",
                               "header_style", "extra_header"}) {
      if (const Value* v = Get(note->row, member)) draft[member] = *v;
    }
  }
  const std::pair<const char*, const std::optional<std::string>*> texts[] = {
      {"name", &a.name}, {"description", &a.description}, {"type", &a.type}, {"body", &a.body}};
  for (const auto& [name, text] : texts) {
    if (*text) draft[name] = **text;
  }
  // The section is merged into the stored index, so the index's other members survive the change.
  // The copy is complete before draft["index"] is assigned, since `index` points into the draft
  // itself.
  if (a.section) {
    const Value* index = Get(draft, "index");
    Value merged = index && index->is_object() ? *index : Value::object();
    merged["section"] = *a.section;
    draft["index"] = std::move(merged);
  }
  return draft;
}

// The counterpart of Blank for a JSON member. The type is tested first because get_ref throws on a
// value that is not a string.
bool DraftLacks(const Value& draft, const char* member) {
  const Value* v = Get(draft, member);
  return !v || !v->is_string() || base::TrimWhiteSpace(v->get_ref<const std::string&>()).empty();
}

}  // namespace

ToolResult MemoryWrite(const base::Cancel& c, const Env& env, std::string_view args) {
  NoteWriteArgs a;
  if (auto fault = DecodeNoteWrite(args, a)) return ErrorResult(*fault);
  // Arguments are judged completely before scopes and spaces, so a malformed provenance answers
  // 422 even to a caller without the scope.
  OrProblem<ProvenanceInput> provenance = DecodeProvenance(a.provenance);
  if (!provenance) return ErrorResult(provenance.error());
  OrProblem<WriteTarget> target =
      WriteTargetOfCall(c, env, {"memory:write", "memory:propose"}, a.space, a.context_id);
  if (!target) return ErrorResult(target.error());
  // Candidates mean that the session could not be tied to one space, and target->space is then the
  // personal one. This path skips CheckWritable; Propose does its own read-only check.
  if (!target->candidates.empty()) {
    return ProposeFromWrite(c, env, target->space, target->candidates, a, *provenance);
  }
  if (auto refused = CheckWritable(target->space)) return ErrorResult(*refused);
  return WriteNote(c, env, target->space, a, *provenance);
}

ToolResult MemoryPropose(const base::Cancel& c, const Env& env, std::string_view args) {
  ProposeArgs a;
  // Kept apart from ProposeArgs, whose provenance member holds the decoded form.
  std::optional<Value> raw_provenance;
  if (auto fault = Decode(args, {{"space", &a.space},
                                 {"slug", &a.slug},
                                 {"name", &a.name},
                                 {"description", &a.description},
                                 {"type", &a.type},
                                 {"body", &a.body},
                                 {"base_version", &a.base_version},
                                 {"section", &a.section},
                                 {"rationale", &a.rationale},
                                 {"evidence", &a.evidence},
                                 {"idempotency_key", &a.idempotency_key},
                                 {"provenance", &raw_provenance},
                                 {"context_id", &a.context_id}})) {
    return ErrorResult(*fault);
  }
  OrProblem<ProvenanceInput> provenance = DecodeProvenance(raw_provenance);
  if (!provenance) return ErrorResult(provenance.error());
  a.provenance = std::move(*provenance);
  // ProposeFromWrite supplies a rationale of its own and calls Propose directly, so this check
  // sits here and not in Propose.
  if (base::TrimWhiteSpace(a.rationale).empty()) {
    return ErrorResult(MakeProblem("Missing rationale", 422, "validation_failed",
                                   "Say why this is a fact (`rationale`)."));
  }
  OrProblem<WriteTarget> target =
      WriteTargetOfCall(c, env, {"memory:propose", "memory:write"}, a.space, a.context_id);
  if (!target) return ErrorResult(target.error());
  return Propose(c, env, target->space, a);
}

ToolResult Propose(const base::Cancel& c, const Env& env, const replica::Space& space,
                   const ProposeArgs& a) {
  // A proposal asks just for the read-only switch, while memory_write goes through CheckWritable,
  // which also refuses a space the agent may only read.
  if (auto read_only = ReadOnlyForAgents(space)) return ErrorResult(*read_only);
  const std::optional<replica::RowView> note = NoteOf(c, env, space, a.slug);
  if (a.base_version && !note) {
    return ErrorResult(MakeProblem("Note not found", 404, "note_not_found",
                                   "Drop base_version to propose a new note.", {{"slug", a.slug}}));
  }
  if (!a.base_version && note) {
    return ErrorResult(
        NoteExists(*note, "Pass base_version (the version you read) to propose a change."));
  }
  // After the two checks above, a note exists exactly when base_version was given, so both can be
  // dereferenced for an update below.
  const bool update = note.has_value();
  const Value draft = Draft(note, a);
  if (!update) {
    for (const char* member : {"name", "description", "type", "body"}) {
      if (DraftLacks(draft, member)) {
        return ErrorResult(
            MakeProblem("Missing fields", 422, "validation_failed",
                        "Proposing a new note needs name, description, type and body."));
      }
    }
  }
  // The merged draft is scanned, stored texts included, because the whole draft is sent. A secret
  // in the stored body stops a proposal that changes just the name, where memory_write would let
  // the update through.
  if (auto found = SecretCheck({{"name", Str(draft.value("name", Value()))},
                                {"description", Str(draft.value("description", Value()))},
                                {"body", Str(draft.value("body", Value()))}})) {
    return ErrorResult(*found);
  }
  const std::string action = update ? "update" : "create";
  Value data = {{"space_id", space.row.id},
                {"action", action},
                {"slug", a.slug},
                {"draft", draft},
                {"rationale", a.rationale},
                {"provenance", ProvenanceOf(env, "memory_propose", a.provenance)}};
  if (update) {
    data["note_id"] = note->id;
    data["base_version"] = *a.base_version;
  }
  if (a.evidence) data["evidence"] = *a.evidence;
  OrProblem<WriteOutcome> out =
      Submit(c, env,
             replica::NewMutation{.org_id = space.org.id,
                                  .model = "memory_proposal",
                                  .op = "insert",
                                  .data = std::move(data),
                                  .idempotency_key = Key("memory_propose", a.idempotency_key)});
  if (!out) return ErrorResult(out.error());
  if (out->refusal) return ErrorResult(*out->refusal);
  // The id is that of the queue entry's row, good enough while the proposal waits; a settled
  // result may replace it below.
  Value answer = {{"proposal_id", out->state.id},
                  {"status", "pending"},
                  {"action", action},
                  {"space", space.qualified},
                  {"slug", a.slug},
                  {"findings", Value::array()},
                  {"duplicates", Value::array()},
                  {"warnings", Value::array()}};
  if (out->queued) {
    answer["status"] = "queued";
    answer["warnings"] = QueuedWarning(env);
  } else {
    const replica::MutationResult& r = *out->result;
    if (!r.proposal_id.empty()) answer["proposal_id"] = r.proposal_id;
    // Checked after proposal_id so that the resolved row wins when the result carries both.
    if (r.resolved && r.resolved->model == "memory_proposal")
      answer["proposal_id"] = r.resolved->id;
    if (r.outcome == "proposal_updated" || r.outcome == "draft_updated") answer["updated"] = true;
    CopyFindings(r, answer);
  }
  return JSONResult(std::move(answer));
}

}  // namespace kavro::memtools
