/*
 * Creates an issue together with its relations and links, as separate tracker writes. The
 * arguments are first turned into row data and the relation targets into ids, so a field or target
 * that is refused stops the call before anything is written. The issue is then written first,
 * because the relation and link rows carry its id. The caller gets the outcome of the issue's own
 * write; unless that was only queued, the call first waits for the row to get its key.
 */
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "replica/store.h"
#include "tracktools/internal/read.h"
#include "tracktools/internal/write.h"

namespace kavro::tracktools {
namespace {

using Value = base::json::Value;

// An integer written as one; none for any other value.
std::optional<int64_t> WholeNumber(const Value& v) {
  // Goes by the kind of the JSON value, without converting: 3 passes, while 2.5, "3" and true give
  // none.
  if (v.is_number_integer() || v.is_number_unsigned()) return IntOf(v);
  return std::nullopt;
}

// Sets data[member] to the id `by` gives for a member that is given and not null.
template <class By>
std::optional<Problem> SetResolved(Value& data, const char* member, const std::optional<Value>& raw,
                                   By by) {
  const OptText given = OptString(raw);
  // Absent and null both leave the member out of data, and `by` is not called for them.
  if (!given.given || given.null) return std::nullopt;
  OrProblem<std::string> id = by(given.text);
  if (!id) return std::move(id.error());
  data[member] = std::move(*id);
  return std::nullopt;
}

// The data of the new issue, built in the order whose first failing field decides the answer.
tl::expected<Value, ToolResult> IssueData(const IssueCreateArgs& a, const Resolver& in) {
  const auto refused = [](Problem p) { return tl::unexpected(ErrorResult(p)); };
  Value data = {{"project_id", in.project.row.id},
                {"title", std::string(base::TrimWhiteSpace(a.title))}};
  // Tests whether it was given, not what it holds, so an empty description is stored. The same
  // goes for a priority of 0 below.
  if (a.description) data["description"] = *a.description;
  if (!a.state.empty()) {
    OrProblem<std::string> state = in.State(a.state);
    if (!state) return refused(state.error());
    data["state_id"] = *state;
  }
  if (a.priority) data["priority"] = *a.priority;
  if (auto p = SetResolved(data, "assignee_id", a.assignee,
                           [&](std::string_view s) { return in.Person(s); })) {
    return refused(*p);
  }
  if (auto p = SetResolved(data, "milestone_id", a.milestone,
                           [&](std::string_view s) { return in.Milestone(s); })) {
    return refused(*p);
  }
  if (auto p = SetResolved(data, "parent_id", a.parent,
                           [&](std::string_view s) { return in.Issue(s); })) {
    return refused(*p);
  }
  if (const OptText due = OptString(a.due_date); due.given && !due.null) {
    // BadDate already returns a finished ToolResult, so it is passed on without `refused`.
    if (std::optional<ToolResult> bad = BadDate("due_date", due.text)) {
      return tl::unexpected(std::move(*bad));
    }
    data["due_date"] = due.text;
  }
  if (a.estimate && !a.estimate->is_null()) {
    // Any other estimate is dropped without a refusal: 2.5 creates the issue with no estimate.
    if (std::optional<int64_t> estimate = WholeNumber(*a.estimate)) data["estimate"] = *estimate;
  }
  // Null is not skipped here as it is above: a given null position goes through RoadmapArg and is
  // stored as null. RoadmapArg takes JSON text, hence the dump.
  if (a.roadmap_position) {
    OrProblem<Value> position = RoadmapArg(a.roadmap_position->dump());
    if (!position) return refused(position.error());
    data["roadmap_position"] = std::move(*position);
  }
  if (!a.labels.empty()) {
    OrProblem<std::vector<std::string>> ids = in.Labels(a.labels);
    if (!ids) return refused(ids.error());
    data["label_ids"] = *ids;
  }
  return data;
}

// A relation to make: its type and the target's issue id.
struct Rel {
  std::string type;
  std::string target;
};

// Stops at the first target that cannot be resolved. Run before any write, it keeps a bad second
// target from leaving an issue with only its first relation.
OrProblem<std::vector<Rel>> ResolveRelations(const IssueCreateArgs& a, const Resolver& in) {
  std::vector<Rel> rels;
  for (const RelationArg& r : a.relations) {
    OrProblem<std::string> target = in.Issue(r.target);
    if (!target) return tl::unexpected(std::move(target.error()));
    rels.push_back({r.type, std::move(*target)});
  }
  return rels;
}

// Sets no idempotency key; CreateIssue adds one to the issue alone.
replica::NewMutation InsertOf(std::string org, std::string model, Value data) {
  return {
      .org_id = std::move(org), .model = std::move(model), .op = "insert", .data = std::move(data)};
}

}  // namespace

std::optional<Problem> TitleProblem(std::string_view title) {
  // Line breaks are looked for in the title as given, not the trimmed one: "Fix\n" is refused
  // although trimming would remove the break, while "  Fix it  " passes.
  if (!base::TrimWhiteSpace(title).empty() && title.find_first_of("\r\n") == std::string::npos) {
    return std::nullopt;
  }
  return MakeProblem("Invalid arguments", 422, "validation_failed",
                     "The title is one non-empty line.");
}

tl::expected<CreatedIssue, ToolResult> CreateIssue(const base::Cancel& c, const Env& env,
                                                   const Resolver& in,
                                                   const IssueCreateArgs& args) {
  tl::expected<Value, ToolResult> data = IssueData(args, in);
  if (!data) return tl::unexpected(std::move(data.error()));
  // Comes after IssueData, so a bad field is answered before a bad relation target.
  OrProblem<std::vector<Rel>> rels = ResolveRelations(args, in);
  if (!rels) return tl::unexpected(ErrorResult(rels.error()));
  const std::string& org = in.project.row.org_id;

  replica::NewMutation issue = InsertOf(org, "issue", std::move(*data));
  issue.idempotency_key = Key("issue_create", args.idempotency_key);
  OrProblem<WriteOutcome> written = TrackerWrite(c, env, std::move(issue));
  if (!written) return tl::unexpected(ErrorResult(written.error()));
  // Braced initializers run in order, so id is copied before the outcome is moved out of
  // `written`. Swapping the two members would read a moved-from state.
  CreatedIssue created{.id = written->state.id, .outcome = std::move(*written)};

  // From here on a failing write returns its error with the issue already written; the rows after
  // it are not tried, and nothing is undone.
  for (const Rel& rel : *rels) {
    Value row = {{"issue_id", created.id}, {"related_issue_id", rel.target}, {"type", rel.type}};
    OrProblem<WriteOutcome> r = TrackerWrite(c, env, InsertOf(org, "issue_relation", row));
    if (!r) return tl::unexpected(ErrorResult(r.error()));
  }
  for (const LinkArg& link : args.links) {
    Value row = {{"issue_id", created.id}, {"url", link.url}, {"kind", LinkKind(link)}};
    // An empty title is left out of the row instead of being stored as "".
    if (!link.title.empty()) row["title"] = link.title;
    OrProblem<WriteOutcome> l = TrackerWrite(c, env, InsertOf(org, "issue_link", row));
    if (!l) return tl::unexpected(ErrorResult(l.error()));
  }
  // A queued issue has no answer to wait for. The result of the wait is not used, so the issue is
  // returned whether or not its key arrived.
  if (!created.outcome.queued) WaitRow(c, env, "issue", created.id, HasKey);
  return created;
}

}  // namespace kavro::tracktools
