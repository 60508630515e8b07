/*
 * Carries out issue_update: it decodes the arguments, turns them into the fields of one mutation,
 * writes that, then the archiving, children and links as mutations of their own, and derives the
 * status and warnings. UpdatedIssue runs through all of it and collects the changed fields, the
 * chosen state, whether a write is still queued and the first main outcome. UpdateData must come
 * before the writes, because a field it refuses has to end the call with nothing written.
 * UpdateStatus and UpdateWarnings read the collected result afterwards.
 */
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "replica/outbox.h"
#include "replica/store.h"
#include "replica/worklinks.h"
#include "tracktools/internal/read.h"
#include "tracktools/internal/write_update.h"

namespace kavro::tracktools {
namespace {

using Value = base::json::Value;
using trackview::Str;

tl::expected<UpdatedIssue, ToolResult> Refused(const Problem& p) {
  return tl::unexpected(ErrorResult(p));
}

// Sets data[member] for a member that is given: null for null, else the id `by` gives.
template <class By>
std::optional<Problem> SetOrClear(Value& data, std::vector<std::string>& fields, const char* member,
                                  const std::optional<Value>& raw, By by) {
  const OptText given = OptString(raw);
  // An argument that was not given leaves both the data and the list of fields alone, which keeps
  // it distinct from an explicit null that clears the member.
  if (!given.given) return std::nullopt;
  if (given.null) {
    data[member] = nullptr;
  } else {
    OrProblem<std::string> id = by(given.text);
    if (!id) return std::move(id.error());
    data[member] = std::move(*id);
  }
  // Reached only when the value was accepted, so `fields` never names a member whose lookup
  // failed.
  fields.emplace_back(member);
  return std::nullopt;
}

// The fields of the update, in the order whose first failing field decides the answer.
tl::expected<Value, ToolResult> UpdateData(const Resolver& in, const trackview::Issue& issue,
                                           const trackview::Project* move_to,
                                           const IssueUpdateArgs& a, UpdatedIssue& out) {
  const auto refused = [](const Problem& p) { return tl::unexpected(ErrorResult(p)); };
  std::vector<std::string>& fields = out.fields;
  Value data = Value::object();
  // Naming the project the issue is already in is no change: it adds no field and causes no write.
  if (move_to && move_to->row.id != in.project.row.id) {
    if (move_to->row.org_id != issue.OrgID()) {
      return refused(MakeProblem("Invalid arguments", 422, "validation_failed",
                                 "An issue moves only within its organization."));
    }
    data["project_id"] = move_to->row.id;
    fields.emplace_back("project_id");
  }
  if (a.title) {
    const std::string_view title = base::TrimWhiteSpace(*a.title);
    // Runs on the trimmed text, so a title of spaces alone counts as empty. The trimmed title is
    // also what gets stored.
    if (title.empty() || title.find_first_of("\r\n") != std::string_view::npos) {
      return tl::unexpected(InvalidField("title", "one non-empty line"));
    }
    data["title"] = title;
    fields.emplace_back("title");
  }
  if (a.description) {
    data["description"] = *a.description;
    fields.emplace_back("description");
  }
  // A value that is not an array, or an empty array, adds nothing. DescriptionConflict uses the
  // same test, so the two agree on when operations were given.
  if (a.description_ops && a.description_ops->is_array() && !a.description_ops->empty()) {
    data["description_ops"] = *a.description_ops;
    fields.emplace_back("description_ops");
  }
  if (!a.state.empty()) {
    OrProblem<std::string> state = in.State(a.state);
    if (!state) return refused(state.error());
    // The id is also kept in `out`, where UpdateWarnings uses it to see whether the issue was
    // moved to a completed state.
    data["state_id"] = out.state_id = *state;
    fields.emplace_back("state_id");
  }
  if (a.priority) {
    data["priority"] = *a.priority;
    fields.emplace_back("priority");
  }
  if (auto p = SetOrClear(data, fields, "assignee_id", a.assignee,
                          [&](std::string_view s) { return in.Person(s); })) {
    return refused(*p);
  }
  if (auto p = SetOrClear(data, fields, "milestone_id", a.milestone,
                          [&](std::string_view s) { return in.Milestone(s); })) {
    return refused(*p);
  }
  if (auto p = SetOrClear(data, fields, "parent_id", a.parent,
                          [&](std::string_view s) { return in.Issue(s); })) {
    return refused(*p);
  }
  if (const OptText due = OptString(a.due_date); due.given) {
    // Only a date that was given is checked; null skips the check and clears the stored date.
    if (!due.null) {
      if (std::optional<ToolResult> bad = BadDate("due_date", due.text)) {
        return tl::unexpected(std::move(*bad));
      }
    }
    data["due_date"] = due.null ? Value(nullptr) : Value(due.text);
    fields.emplace_back("due_date");
  }
  if (a.roadmap_position) {
    // RoadmapArg takes text, so the decoded value is written out again for it. A position such as
    // {"x":"1","y":2} is refused there.
    OrProblem<Value> position = RoadmapArg(a.roadmap_position->dump());
    if (!position) return refused(position.error());
    data["roadmap_position"] = std::move(*position);
    fields.emplace_back("roadmap_position");
  }
  if (a.estimate) {
    const Value& e = *a.estimate;
    // Takes null or a whole number: 3 sets the estimate, null clears it, and 2.5 adds no field.
    if (e.is_null() || e.is_number_integer() || e.is_number_unsigned()) {
      data["estimate"] = e.is_null() ? Value(nullptr) : Value(IntOf(e));
      fields.emplace_back("estimate");
    }
  }
  const std::pair<const char*, const std::vector<std::string>*> label_lists[] = {
      {"add_label_ids", &a.add_labels}, {"remove_label_ids", &a.remove_labels}};
  for (const auto& [member, names] : label_lists) {
    // An empty list is skipped so that it does not appear as a change of labels.
    if (names->empty()) continue;
    OrProblem<std::vector<std::string>> ids = in.Labels(*names);
    if (!ids) return refused(ids.error());
    data[member] = *ids;
    fields.emplace_back(member);
  }
  // Taking an issue out of the archive is an ordinary field update, and only for an issue that is
  // archived. Archiving is an operation of its own, written by UpdateIssue.
  if (a.archived && !*a.archived && issue.IsArchived()) {
    data["archived_at"] = nullptr;
    fields.emplace_back("archived_at");
  }
  if (a.summary) {
    data["summary"] = *a.summary;
    fields.emplace_back("summary");
  }
  // May be an empty object, for instance when only children or a session state were given;
  // UpdateIssue then sends no update of the issue itself.
  return data;
}

// Whether this session has an unfinished work link on the issue.
bool HasWork(const base::Cancel& c, const Env& env, const std::string& issue_id) {
  // No session and links that cannot be read both count as no work, so with a session state given
  // they lead to the no_work_session warning.
  if (env.session.empty()) return false;
  base::Result<std::vector<replica::WorkLink>> links =
      env.store->work_links().SessionLinks(c, env.session);
  if (!links) return false;
  for (const replica::WorkLink& link : *links) {
    if (link.issue_id == issue_id && link.state != "finished") return true;
  }
  return false;
}

// The organization is always that of the issue the call is about, also when the mutation is for a
// child or a link.
replica::NewMutation MutationOf(const trackview::Issue& issue, std::string model, std::string op,
                                std::string id, std::optional<Value> data) {
  return {.org_id = issue.OrgID(),
          .model = std::move(model),
          .op = std::move(op),
          .id = std::move(id),
          .data = std::move(data)};
}

// Writes one mutation of the call; a write still queued marks the call queued.
std::optional<Problem> WriteOne(const base::Cancel& c, const Env& env, replica::NewMutation m,
                                UpdatedIssue& out, std::optional<WriteOutcome>* keep = nullptr) {
  OrProblem<WriteOutcome> written = TrackerWrite(c, env, std::move(m));
  if (!written) return std::move(written.error());
  // Stays set once a write is queued: if the update was applied and a link still waits, the whole
  // call is reported as queued.
  out.queued = out.queued || written->queued;
  // Only the first outcome is kept. When a call both updates and archives, `main` is the outcome
  // of the update.
  if (keep && !*keep) *keep = std::move(*written);
  return std::nullopt;
}

// The children and links of the call, in the order of the arguments.
std::optional<Problem> WriteChildrenAndLinks(const base::Cancel& c, const Env& env,
                                             const Resolver& in, const trackview::Issue& issue,
                                             const IssueUpdateArgs& a, UpdatedIssue& out) {
  const std::string& id = issue.ID();
  for (const std::string& ref : a.add_children) {
    OrProblem<std::string> child = in.Issue(ref);
    if (!child) return std::move(child.error());
    // A child is attached by changing the child's own parent_id; the issue of the call is not
    // written.
    Value data = {{"parent_id", id}};
    if (auto p = WriteOne(c, env, MutationOf(issue, "issue", "update", *child, data), out))
      return p;
    // Added once per child, so two children give "children" twice; ChangedFields reduces that to
    // one.
    out.fields.emplace_back("children");
  }
  for (const std::string& ref : a.remove_children) {
    OrProblem<std::string> child = in.Issue(ref);
    if (!child) return std::move(child.error());
    // Only a sub-issue of this issue is detached: a wrong key must not cut another one loose.
    const trackview::Issue* found = in.snap.IssueByID(*child);
    // The parent is read from the snapshot taken before the call, so a child first attached by
    // add_children above is skipped here. A skipped child adds no field and is not an error.
    if (found == nullptr || found->facts->parent_id != id) continue;
    Value data = {{"parent_id", nullptr}};
    if (auto p = WriteOne(c, env, MutationOf(issue, "issue", "update", *child, data), out))
      return p;
    out.fields.emplace_back("children");
  }
  for (const LinkArg& link : a.add_links) {
    Value data = {{"issue_id", id}, {"url", link.url}, {"kind", LinkKind(link)}};
    // Without a title the member is left out, not sent as an empty string.
    if (!link.title.empty()) data["title"] = link.title;
    if (auto p = WriteOne(c, env, MutationOf(issue, "issue_link", "insert", "", data), out)) {
      return p;
    }
    out.fields.emplace_back("links");
  }
  for (const std::string& url : a.remove_links) {
    // Removes each stored link whose url is exactly equal, duplicates included. The snapshot is
    // from before the call, so a link added above is not touched, and a url without a match does
    // nothing.
    for (const Value* row : in.snap.Of("issue_link", id)) {
      if (Str(*row, "url") != url) continue;
      // The empty braces make an absent optional, so the deletion carries no data at all, which is
      // different from an empty object.
      replica::NewMutation del = MutationOf(issue, "issue_link", "delete", Str(*row, "id"), {});
      if (auto p = WriteOne(c, env, std::move(del), out)) return p;
      out.fields.emplace_back("links");
    }
  }
  return std::nullopt;
}

// Waits until the issue row reached the server's version and, with a summary, until the new
// summary comment arrived.
void WaitForArrival(const base::Cancel& c, const Env& env, const Resolver& in,
                    const trackview::Issue& issue, bool with_summary, int64_t version) {
  // Counted in the snapshot from before the write. With 2 summaries there, the wait is for a
  // third, so an older summary cannot be mistaken for the new one.
  const int64_t summaries = Summaries(in.snap, issue);
  // False means try again, so a failed read here is not an error. The result of the wait is not
  // used: UpdateIssue goes on either way, and the answer shows whatever the replica then holds.
  WaitUntil(c, env, [&] {
    base::Result<replica::RowView> row = env.store->Row(c, "issue", issue.ID());
    if (!row) return false;
    const Value* v = trackview::Field(row->row, "version");
    // A row without a version counts as 0. This cheap test of one row comes first, so the whole
    // snapshot is loaded only once the issue itself is up to date.
    if ((v ? IntOf(*v) : 0) < version) return false;
    if (!with_summary) return true;
    base::Result<trackview::Snapshot> now = trackview::Load(c, *env.store);
    if (!now) return false;
    const trackview::Issue* found = now->IssueByID(issue.ID());
    return found != nullptr && Summaries(*now, *found) > summaries;
  });
}

}  // namespace

OrProblem<IssueUpdateArgs> DecodeIssueUpdate(std::string_view args) {
  IssueUpdateArgs a;
  // The links are objects, so they are decoded in two steps: Decode keeps the raw value, and
  // DecodeLinks turns it into LinkArg items or a problem that names add_links.
  std::optional<Value> add_links;
  std::optional<Problem> bad = Decode(args, {{"issue", &a.issue},
                                             {"title", &a.title},
                                             {"description", &a.description},
                                             {"state", &a.state},
                                             {"priority", &a.priority},
                                             {"assignee", &a.assignee},
                                             {"milestone", &a.milestone},
                                             {"parent", &a.parent},
                                             {"due_date", &a.due_date},
                                             {"estimate", &a.estimate},
                                             {"description_ops", &a.description_ops},
                                             {"base_version", &a.base_version},
                                             {"add_labels", &a.add_labels},
                                             {"remove_labels", &a.remove_labels},
                                             {"add_children", &a.add_children},
                                             {"remove_children", &a.remove_children},
                                             {"add_links", &add_links},
                                             {"remove_links", &a.remove_links},
                                             {"project", &a.project},
                                             {"archived", &a.archived},
                                             {"summary", &a.summary},
                                             {"session_state", &a.session_state},
                                             {"idempotency_key", &a.idempotency_key},
                                             {"roadmap_position", &a.roadmap_position}});
  if (bad) return tl::unexpected(std::move(*bad));
  OrProblem<std::vector<LinkArg>> links = DecodeLinks("add_links", add_links);
  if (!links) return tl::unexpected(std::move(links.error()));
  a.add_links = std::move(*links);
  // A null summary or list of operations counts as not given.
  for (std::optional<Value>* raw : {&a.summary, &a.description_ops}) {
    // After this, UpdateData can simply ask whether the two are set. The assignee, milestone,
    // parent and due date keep their null, because there it means clearing the field.
    if (*raw && (*raw)->is_null()) raw->reset();
  }
  return a;
}

// Runs as the check of OpenWrite in IssueUpdate. A description together with an empty list of
// operations is no conflict, as UpdateData ignores such a list.
std::optional<Problem> DescriptionConflict(const IssueUpdateArgs& a) {
  const bool ops =
      a.description_ops && a.description_ops->is_array() && !a.description_ops->empty();
  if (!a.description || !ops) return std::nullopt;
  return MakeProblem("Invalid arguments", 422, "validation_failed",
                     "Pass description or description_ops, not both.");
}

// Validates the fields first, then writes in a fixed order: the update, the archiving, then
// children and links. The first write that fails ends the call; the writes before it have already
// been handed to TrackerWrite.
tl::expected<UpdatedIssue, ToolResult> UpdateIssue(const base::Cancel& c, const Env& env,
                                                   const Resolver& in,
                                                   const trackview::Issue& issue,
                                                   const trackview::Project* move_to,
                                                   const IssueUpdateArgs& a) {
  UpdatedIssue out;
  tl::expected<Value, ToolResult> data = UpdateData(in, issue, move_to, a, out);
  if (!data) return tl::unexpected(std::move(data.error()));
  // Asked before TouchWork, so it tells of the links as they stood before this call touched them.
  // Without a session state the flag is not set and no warning follows.
  if (!a.session_state.empty()) out.no_work_session = !HasWork(c, env, issue.ID());
  TouchWork(c, env, a.session_state);

  // An empty set of fields sends no mutation and leaves `main` unset, which the status and the
  // warnings below allow for.
  if (!data->empty()) {
    replica::NewMutation update = MutationOf(issue, "issue", "update", issue.ID(), *data);
    // The base version goes along only with a new description; given on its own it has no effect.
    if (a.description && a.base_version) update.base_version = a.base_version;
    // Only this mutation gets the caller's key; the archiving, children and links go out without
    // one.
    update.idempotency_key = Key("issue_update", a.idempotency_key);
    if (auto p = WriteOne(c, env, std::move(update), out, &out.main)) return Refused(*p);
  }
  // An issue that is already archived causes no write and no changed field. With a new title and
  // `archived` true, two mutations are written, first the title and then the archiving.
  if (a.archived && *a.archived && !issue.IsArchived()) {
    replica::NewMutation archive = MutationOf(issue, "issue", "archive", issue.ID(), {});
    if (auto p = WriteOne(c, env, std::move(archive), out, &out.main)) return Refused(*p);
    out.fields.emplace_back("archived_at");
  }
  if (auto p = WriteChildrenAndLinks(c, env, in, issue, a, out)) return Refused(*p);

  // A queued write has no server version to wait for. Otherwise the wait lets the snapshot that
  // IssueUpdate loads next show the change and the summary comment.
  if (!out.queued && out.main && out.main->result && out.main->result->version) {
    WaitForArrival(c, env, in, issue, a.summary.has_value(), *out.main->result->version);
  }
  return out;
}

// The order of the tests matters: a queued write outranks the rest, since its result is not known
// yet. A call that gave only a session state has no fields and answers "unchanged".
std::string UpdateStatus(const UpdatedIssue& updated) {
  if (updated.queued) return "queued";
  if (updated.fields.empty()) return "unchanged";
  // The server may accept an update and find nothing to change, for example when the title is the
  // same; the fields were sent, but the status must not say "updated".
  if (updated.main && updated.main->result && updated.main->result->outcome == "unchanged") {
    return "unchanged";
  }
  return "updated";
}

Value UpdateWarnings(const base::Cancel& c, const Env& env, const trackview::Snapshot& snap,
                     const trackview::Issue& issue, const UpdatedIssue& updated,
                     const IssueUpdateArgs& args) {
  // Without a main write there is no outcome to take warnings from, and the list still has to be
  // an array.
  Value warnings = updated.main ? WarningsOf(*updated.main) : Value::array();
  const bool answered = updated.main && updated.main->result;
  // The check for a missing summary is made here only when the server has not answered the main
  // write, and only if this call set a state without passing a summary.
  if (!updated.state_id.empty() && !args.summary && !answered) {
    // A summary from an earlier call may still wait in the outbox. It has no comment in the
    // snapshot yet, so SummarySince alone would miss it and the agent would be asked for it again.
    const bool pending = env.store->outbox().PendingField(c, "issue", issue.ID(), "summary");
    const Value* state = snap.StateRow(updated.state_id);
    // For KAV-1 moved to Done in the tests, the category is "completed", nothing is pending and no
    // summary comment exists, so the warning is added. A move to a state of another category gives
    // none.
    if (state && Str(*state, "category") == "completed" && !pending && !SummarySince(snap, issue)) {
      warnings.push_back(
          {{"code", "summary_missing"},
           {"message",
            "Moved to done without a summary: add it now with issue_update `summary` (what was "
            "done, how it was checked, what is left); next time pass it in the same call."}});
    }
  }
  // Independent of the write: it is also given when the call changed nothing, because the session
  // state then reached no work session.
  if (updated.no_work_session) {
    warnings.push_back(
        {{"code", "no_work_session"},
         {"field", "session_state"},
         {"message",
          "This session has no work session on the issue (it was not opened with «Открыть в…»): "
          "the person will not see it waiting. Write a comment with @login saying what you "
          "need."}});
  }
  return warnings;
}

}  // namespace kavro::tracktools
