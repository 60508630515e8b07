// memory_link and memory_archive: the explicit links of a note, and a note taken out of use.
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/unicode.h"
#include "memtools/internal/write.h"
#include "replica/store.h"

namespace kavro::memtools {
namespace {

using Value = base::json::Value;

Problem InvalidLinkArgs() {
  return MakeProblem("Invalid arguments", 422, "validation_failed",
                     "Pass to_slugs and op add or remove.");
}

// `resolved` is false for a link whose slug has no target note id.
Value LinksOf(const replica::Links& links) {
  Value out = Value::array();
  for (const replica::LinkView& l : links.outgoing) {
    out.push_back(
        {{"to_slug", l.to_slug}, {"resolved", !l.to_note_id.empty()}, {"origin", l.origin}});
  }
  return out;
}

// A link the call changes: an insert for a missing link, or the delete of an existing one.
struct LinkChange {
  std::string to_slug;  // as the agent wrote it
  // Null for an insert. Otherwise it points into the `Links` given to `LinkChanges`, which must
  // outlive the changes.
  const replica::LinkView* existing = nullptr;
};

// The links the call changes, in the order asked, each target once (its first spelling, letter
// case aside): listed twice, a link would be queued twice.
std::vector<LinkChange> LinkChanges(const replica::Links& links, bool add,
                                    const std::vector<std::string>& to_slugs) {
  // Keyed by the lower-case slug, to match the spelling an agent uses; of two links that differ
  // only in case, the first is kept.
  std::map<std::string, const replica::LinkView*> by_slug;
  for (const replica::LinkView& l : links.outgoing)
    by_slug.emplace(base::ToLowerText(l.to_slug), &l);
  std::set<std::string> seen;
  std::vector<LinkChange> changes;
  for (const std::string& to : to_slugs) {
    const std::string lower = base::ToLowerText(to);
    if (!seen.insert(lower).second) continue;
    auto found = by_slug.find(lower);
    const replica::LinkView* existing = found == by_slug.end() ? nullptr : found->second;
    // Skips a link that is already as asked: present for add, missing for remove. With one
    // existing link "deploy" and the slugs "Deploy", "setup" and "SETUP", add leaves only "setup",
    // and remove leaves only "Deploy" with its existing link.
    if (add == (existing != nullptr)) continue;
    changes.push_back({to, existing});
  }
  return changes;
}

}  // namespace

// Compares the asked slugs with the note's present links and submits one mutation for each
// difference, in the order asked. The answer sums these up in one status and lists the links as
// read afterwards.
ToolResult MemoryLink(const base::Cancel& c, const Env& env, std::string_view args) {
  std::string from_slug, op, space, idempotency_key, context_id;
  std::vector<std::string> to_slugs;
  if (auto fault = Decode(args, {{"from_slug", &from_slug},
                                 {"to_slugs", &to_slugs},
                                 {"op", &op},
                                 {"space", &space},
                                 {"idempotency_key", &idempotency_key},
                                 {"context_id", &context_id}})) {
    return ErrorResult(*fault);
  }
  if (op.empty()) op = "add";
  if ((op != "add" && op != "remove") || to_slugs.empty()) return ErrorResult(InvalidLinkArgs());
  OrProblem<FoundNote> found = WritableNote(c, env, space, context_id, from_slug);
  if (!found) return ErrorResult(found.error());
  const auto& [note, note_space] = *found;
  // Must stay alive through the loop below, whose changes point into it.
  base::Result<replica::Links> links = env.store->NoteLinks(c, note);
  if (!links) return Internal(links.error());

  const bool add = op == "add";
  std::string status = "applied";
  Value proposal_id = nullptr;
  // Stays 0 when every link was already as asked; the status is then "applied" with nothing
  // submitted.
  int changed = 0;
  for (const auto& [to_slug, existing] : LinkChanges(*links, add, to_slugs)) {
    // `existing` is set only for a removal, so this never stops an add. A link that comes from the
    // note text has to go by editing that text.
    if (existing && existing->origin == "body") {
      return ErrorResult(
          MakeProblem("Link is in the text", 409, "link_in_body",
                      "The link is written as [[slug]] in the note text; edit the text with "
                      "memory_write.",
                      {{"to_slug", to_slug}}));
    }
    replica::NewMutation m{.org_id = note_space.org.id, .model = "memory_link"};
    if (add) {
      m.op = "insert";
      // Sends the slug itself and not a note id, so the target is not looked up here.
      m.data = Value{{"from_note_id", note.id}, {"to_slug", to_slug}};
    } else {
      m.op = "delete";
      m.id = existing->id;
    }
    // The operation and slug are part of the key's name, because one call can submit several
    // mutations under a single `idempotency_key`: "memory_link:add:setup" and
    // "memory_link:add:deploy" stay apart.
    m.idempotency_key = Key("memory_link:" + op + ":" + to_slug, idempotency_key);
    OrProblem<WriteOutcome> out = Submit(c, env, std::move(m));
    if (!out) return ErrorResult(out.error());
    if (out->refusal) return ErrorResult(*out->refusal);
    ++changed;
    if (out->queued) {
      status = "queued";
    } else if (out->result->outcome == "proposal_created") {
      // The least settled outcome wins: "queued" beats "accepted_as_proposal", which beats
      // "applied". A proposal followed by a queued link answers "queued", and so does the reverse
      // order.
      if (status != "queued") status = "accepted_as_proposal";
      // One id fits in the answer, so with several proposals the last one is shown.
      if (!out->result->proposal_id.empty()) proposal_id = out->result->proposal_id;
    }
  }
  // Read again so that the answer shows the links after the changes. If this read fails the list
  // is empty and the call still succeeds, since the mutations are already submitted.
  base::Result<replica::Links> after = env.store->NoteLinks(c, note);
  return JSONResult({{"status", status},
                     {"space", note_space.qualified},
                     {"from_slug", GetText(note.row, "slug")},
                     {"links", after ? LinksOf(*after) : Value::array()},
                     {"changed", changed},
                     {"proposal_id", std::move(proposal_id)}});
}

// Submits one archive mutation against the version the agent names, and turns a refusal, a queued
// write or a result into the answer.
ToolResult MemoryArchive(const base::Cancel& c, const Env& env, std::string_view args) {
  std::string slug, reason, superseded_by, space, idempotency_key, context_id;
  int64_t base_version = 0;
  if (auto fault = Decode(args, {{"slug", &slug},
                                 {"base_version", &base_version},
                                 {"reason", &reason},
                                 {"superseded_by", &superseded_by},
                                 {"space", &space},
                                 {"idempotency_key", &idempotency_key},
                                 {"context_id", &context_id}})) {
    return ErrorResult(*fault);
  }
  // A missing version decodes to 0 and is refused with the negative ones. The reason must hold
  // more than white space, though it is sent as written.
  if (base_version <= 0 || base::TrimWhiteSpace(reason).empty()) {
    return ErrorResult(MakeProblem("Invalid arguments", 422, "validation_failed",
                                   "Pass base_version and reason."));
  }
  OrProblem<FoundNote> found = WritableNote(c, env, space, context_id, slug);
  if (!found) return ErrorResult(found.error());
  const auto& [note, note_space] = *found;
  Value data = {{"reason", reason}};
  if (!superseded_by.empty()) {
    // The successor is looked up in the note's own space, so a slug from another space is not
    // found. The mutation carries its id and not the slug.
    base::Result<replica::RowView> successor =
        env.store->NoteBySlug(c, note_space.row.id, superseded_by);
    if (!successor) {
      return ErrorResult(MakeProblem("Note not found", 404, "note_not_found",
                                     "`superseded_by` names no note of this space.",
                                     {{"slug", superseded_by}}));
    }
    data["superseded_by_id"] = successor->id;
  }
  // `on_conflict` is "reject", so that an archive based on an old version is to come back as a
  // refusal, to which `ConflictProblem` adds the current note.
  OrProblem<WriteOutcome> out =
      Submit(c, env,
             replica::NewMutation{.org_id = note_space.org.id,
                                  .model = "memory_note",
                                  .op = "archive",
                                  .id = note.id,
                                  .base_version = base_version,
                                  .data = std::move(data),
                                  .on_conflict = "reject",
                                  .idempotency_key = Key("memory_archive", idempotency_key)});
  if (!out) return ErrorResult(out.error());
  if (out->refusal) {
    return ErrorResult(ConflictProblem(c, env, std::move(*out->refusal), note.id, note_space));
  }
  // Starts as the answer for a queued write, where no result exists yet. Version and proposal id
  // are there as null, so the answer has the same members in each case.
  Value answer = {{"status", "queued"},
                  {"space", note_space.qualified},
                  {"slug", GetText(note.row, "slug")},
                  {"note_id", note.id},
                  {"version", nullptr},
                  {"proposal_id", nullptr}};
  if (!out->queued) {
    const replica::MutationResult& r = *out->result;
    // Any outcome not singled out below counts as archived.
    std::string status = "archived";
    if (r.outcome == "unchanged") status = "unchanged";
    if (r.outcome == "proposal_created" || r.outcome == "proposal_updated" ||
        r.outcome == "conflict_proposal") {
      status = "accepted_as_proposal";
    }
    answer["status"] = status;
    // Only a completed archive shows a version; for "unchanged" and for proposals it stays null.
    if (status == "archived" && r.version) answer["version"] = *r.version;
    if (!r.proposal_id.empty()) answer["proposal_id"] = r.proposal_id;
  }
  return JSONResult(std::move(answer));
}

}  // namespace kavro::memtools
