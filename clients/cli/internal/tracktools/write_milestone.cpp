// milestone_create: a milestone of a project, or the live one of the same name.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/unicode.h"
#include "tracker/text.h"
#include "tracktools/internal/read.h"
#include "tracktools/internal/write.h"

namespace kavro::tracktools {
namespace {

using Value = base::json::Value;

// The first live milestone whose folded name is the folded name as given, blanks included.
const Value* LiveNamed(const trackview::Project& project, std::string_view name) {
  // "BETA" and "Beta" fold to the same text, while " Beta" keeps its blank and does not match,
  // although it would be stored trimmed.
  const std::string folded = tracker::Fold(name);
  for (const Value& milestone : project.milestones) {
    if (!trackview::Archived(milestone) &&
        tracker::Fold(trackview::Str(milestone, "name")) == folded) {
      return &milestone;
    }
  }
  return nullptr;
}

// One more than the highest sort order of the project's milestones, archived ones included; at
// least 1.
int64_t NextSortOrder(const trackview::Project& project) {
  // Starting at 0 makes negative orders irrelevant: a lone -5 gives 1, while 2 and 7 give 8. An
  // order that is missing or not a number is passed over.
  double highest = 0;
  for (const Value& milestone : project.milestones) {
    const Value* order = trackview::Field(milestone, "sort_order");
    if (order && order->is_number()) highest = std::max(highest, order->get<double>());
  }
  // The cast cuts off the fraction before 1 is added, so a highest order of 2.5 gives 3.
  return std::max<int64_t>(1, static_cast<int64_t>(highest) + 1);
}

// Archived milestones are found as well, unlike in LiveNamed: the id alone decides.
const Value* MilestoneOf(const trackview::Project& project, std::string_view id) {
  for (const Value& milestone : project.milestones) {
    if (trackview::Str(milestone, "id") == id) return &milestone;
  }
  return nullptr;
}

}  // namespace

// Answers an existing live milestone without writing; otherwise it inserts one and reads it back,
// so that the answer shows the stored row and not the arguments.
ToolResult MilestoneCreate(const base::Cancel& c, const Env& env, std::string_view args) {
  std::string ref, name, key;
  std::optional<std::string> description, target_date;
  // Braced members are initialized in order, so Decode has filled `ref` by the time .ref reads it;
  // .decoded has to stay first.
  OrProblem<OpenedWrite> opened = OpenWrite(c, env,
                                            {.decoded = Decode(args, {{"project", &ref},
                                                                      {"name", &name},
                                                                      {"description", &description},
                                                                      {"target_date", &target_date},
                                                                      {"idempotency_key", &key}}),
                                             .names = WriteNames::kProject,
                                             .ref = ref});
  if (!opened) return ErrorResult(opened.error());
  const trackview::Project& p = *opened->project;
  // Comes before the date check: when the name is taken, a bad target_date goes unnoticed and the
  // milestone is answered.
  if (const Value* existing = LiveNamed(p, name)) {
    return JSONResult({{"status", "exists"},
                       {"created", false},
                       {"milestone", MilestoneView(opened->snap, p, *existing)}});
  }

  Value data = {{"project_id", p.row.id}, {"name", std::string(base::TrimWhiteSpace(name))}};
  if (description) data["description"] = *description;
  if (target_date) {
    if (std::optional<ToolResult> bad = BadDate("target_date", *target_date)) return *bad;
    data["target_date"] = *target_date;
  }
  // Counted from the snapshot opened above, before this milestone exists.
  data["sort_order"] = NextSortOrder(p);
  OrProblem<WriteOutcome> written = TrackerWrite(c, env,
                                                 {.org_id = p.row.org_id,
                                                  .model = "milestone",
                                                  .op = "insert",
                                                  .data = std::move(data),
                                                  .idempotency_key = Key("milestone_create", key)});
  if (!written) return ErrorResult(written.error());

  // The first snapshot was taken before the write and cannot hold the new row.
  OrProblem<trackview::Snapshot> now = LoadSnapshot(c, env);
  if (!now) return ErrorResult(now.error());
  const trackview::Project* after = now->ProjectByID(p.row.id);
  // Looks up the id from the outcome, because the server may resolve the insert to a milestone it
  // already has: "  Beta " resolved to m1 answers m1.
  const Value* milestone = after ? MilestoneOf(*after, WrittenID(*written)) : nullptr;
  // The write itself has succeeded at this point, so the hint sends the caller to the list and not
  // to another create.
  if (!milestone) {
    return ErrorResult(MakeProblem("Local error", 500, "internal_error", "Retry milestone_list."));
  }
  std::string status = "created";
  // Queued is tested first, and "unchanged" needs a result that says so; a write that was not
  // queued counts as "created" otherwise. The created member stays true in all three cases, and
  // only the "exists" answer has false.
  if (written->queued) {
    status = "queued";
  } else if (written->result && written->result->outcome == "unchanged") {
    status = "unchanged";
  }
  return JSONResult({{"status", status},
                     {"created", true},
                     {"milestone", MilestoneView(*now, *after, *milestone)}});
}

}  // namespace kavro::tracktools
