// The whole rows of local inserts of tracker models, so that views, filters and later pending
// edits see a complete row before the server confirms it. The issue's number and key stay null
// until the server row arrives.
#include <nlohmann/json.hpp>

#include "replica/id.h"
#include "replica/mutation.h"
#include "replica/tracker_internal.h"
#include "replica/tracker_overlay.h"

namespace kavro::replica {
namespace {

using trk::orDefault;
using trk::orNull;
using trk::text;
using trk::Value;

// The fields of one model, written in order after the common ones.
using Fields = std::vector<std::pair<const char*, Value>>;

// Builds the full issue row. Every lookup that can fail runs before the row is assembled, so an
// error returns early and no partial row leaves the function. Lookups go through rows.effRow,
// statesOf and personOf, all scoped to the target's org.
base::Result<Value> Issue(TrackerRows& rows, const Target& t, const Mutation& m, const Value& d) {
  const std::string proj = text(d, "project_id");
  auto states = statesOf(rows, t.org, proj);
  if (!states) return base::Fail(std::move(states.error()));

  // Picks the state id to store and the category that later drives the timestamps. An explicit
  // null state_id counts as absent, because get returns nullptr for it. For example, data
  // {"state_id": null} with a default state {"id": "s1", "category": "started"} stores "s1" and
  // sets cat to "started".
  Value state;
  std::string cat = "unstarted";
  if (const Value* given = trk::get(d, "state_id")) {
    state = *given;
    // The id given by the caller is kept even when no such state row is found; then only the
    // category falls back to "unstarted". A failed lookup is different and ends the insert with
    // its error.
    auto st = rows.effRow(t.org, "workflow_state", trk::textValue(*given));
    if (!st) return base::Fail(std::move(st.error()));
    if (*st) cat = text(**st, "category");
  } else if (const Value* def = defaultState(*states)) {
    state = orNull(*def, "id");
    cat = text(*def, "category");
  } else {
    // With no state given and no default among the project's states, the zero id fills the column
    // and the category stays "unstarted".
    state = kZeroID;
  }

  // Keeps the given order of labels but drops each id that has no label row: ["a", "b"] with only
  // "b" present becomes ["b"]. Duplicates are kept. A missing, null or non-array label_ids yields
  // an empty array, not null.
  Value labels = Value::array();
  if (const Value* given = trk::get(d, "label_ids"); given && given->is_array()) {
    for (const Value& id : *given) {
      auto label = rows.effRow(t.org, "label", trk::textValue(id));
      if (!label) return base::Fail(std::move(label.error()));
      if (*label) labels.push_back(id);
    }
  }
  // The row holds the assignee twice, as the plain id from the data and as a person looked up
  // here. When the lookup finds nobody, assignee is null while assignee_id still keeps the given
  // id.
  auto assignee = personOf(rows, t.org, proj, text(d, "assignee_id"));
  if (!assignee) return base::Fail(std::move(assignee.error()));

  Value row = baseRow(rows, t, m);
  const Fields fields = {
      {"project_id", proj},
      {"number", nullptr},
      {"key", nullptr},
      {"title", orNull(d, "title")},
      {"description", orDefault(d, "description", "")},
      {"state_id", state},
      {"priority", orDefault(d, "priority", 0)},
      {"assignee_id", orNull(d, "assignee_id")},
      {"label_ids", labels},
      {"milestone_id", orNull(d, "milestone_id")},
      {"parent_id", orNull(d, "parent_id")},
      {"due_date", orNull(d, "due_date")},
      {"estimate", orNull(d, "estimate")},
      {"roadmap_position", orNull(d, "roadmap_position")},
      {"sort_order", orDefault(d, "sort_order", 0)},
      {"assignee", *assignee ? **assignee : Value(nullptr)},
      {"creator", rows.ident().Person()},
      {"mentioned_issue_ids", Value::array()},
      {"started_at", nullptr},
      {"completed_at", nullptr},
      {"canceled_at", nullptr},
      {"archived_at", nullptr},
  };
  for (const auto& [key, value] : fields) row[key] = value;
  // Must follow the loop above, which writes started_at, completed_at and canceled_at as null and
  // would overwrite a time set earlier. The mutation's own creation time is passed, not the
  // current clock.
  setTimes(row, cat, m.created_at);
  return row;
}

Fields Project(TrackerRows& rows, const Target& t, const Value& d) {
  const Value me = rows.ident().Person();
  // The empty check matters: without it, an identity with no personal org would match a target
  // whose org is also empty, and the project would get an owner.
  const bool personal =
      !rows.ident().personal_org_id.empty() && t.org == rows.ident().personal_org_id;
  // orDefault replaces only missing or null members, so an explicit false, 0 or "" from the caller
  // survives. Members filled with a constant or null here ignore whatever the data holds under
  // that name.
  return {
      {"key", orNull(d, "key")},
      {"slug", orNull(d, "slug")},
      {"name", orNull(d, "name")},
      {"description", orDefault(d, "description", "")},
      {"color", orNull(d, "color")},
      {"state", orDefault(d, "state", "planned")},
      {"private", orDefault(d, "private", false)},
      {"lead_id", orDefault(d, "lead_id", me["account_id"])},
      {"start_date", orNull(d, "start_date")},
      {"target_date", orNull(d, "target_date")},
      {"auto_close_parent", orDefault(d, "auto_close_parent", false)},
      {"session_prompt_template", orNull(d, "session_prompt_template")},
      {"lead", me},
      {"owner", personal ? me : Value(nullptr)},
      {"creator", me},
      {"main_session", nullptr},
      {"memory_space_id", kZeroID},
      {"git_remotes", Value::array()},
      {"started_at", nullptr},
      {"completed_at", nullptr},
      {"canceled_at", nullptr},
      {"archived_at", nullptr},
  };
}

Fields SavedView(const Value& d) {
  return {
      {"owner_account_id", orNull(d, "owner_account_id")},
      {"project_id", orNull(d, "project_id")},
      {"name", orNull(d, "name")},
      {"description", orNull(d, "description")},
      {"filter", orNull(d, "filter")},
      {"layout", orDefault(d, "layout", "list")},
      {"group_by", orNull(d, "group_by")},
      {"group_label_id", orNull(d, "group_label_id")},
      {"order_by", orNull(d, "order_by")},
      {"show_completed", orDefault(d, "show_completed", "all")},
      {"show_sub_issues", orDefault(d, "show_sub_issues", true)},
      {"show_empty_groups", orDefault(d, "show_empty_groups", false)},
      {"display_properties", orDefault(d, "display_properties", Value::array())},
      {"position", orDefault(d, "position", 0)},
  };
}

Fields WorkSession(TrackerRows& rows, const Value& d) {
  Value machine = orNull(d, "machine_id");
  // A machine named in the data wins over the identity's own. If neither is known the member stays
  // null, not an empty string.
  if (machine.is_null() && !rows.ident().machine_id.empty()) machine = rows.ident().machine_id;
  return {
      {"project_id", orNull(d, "project_id")},
      {"issue_id", orNull(d, "issue_id")},
      {"role", orDefault(d, "role", "issue")},
      {"person", rows.ident().Person()},
      {"client", orNull(d, "client")},
      {"machine_id", machine},
      {"state", "starting"},
      {"last_seen_at", nullptr},
      {"finished_at", nullptr},
      {"summary_comment_id", nullptr},
  };
}

// The fields of a model other than issue; nothing for a model without a builder.
std::optional<Fields> FieldsOf(TrackerRows& rows, const Target& t, const Value& d) {
  const std::string_view m = t.model;
  const Value me = rows.ident().Person();
  // Runs for every model, even those that don't use it. The read is on a const value, which cannot
  // insert a missing key, so Person() has to return an object that contains account_id.
  const Value my_account = me["account_id"];
  if (m == "project") return Project(rows, t, d);
  if (m == "label") {
    return Fields{{"project_id", orNull(d, "project_id")},
                  {"name", orNull(d, "name")},
                  {"color", orDefault(d, "color", "#8a8f98")},
                  {"description", orNull(d, "description")},
                  {"parent_id", orNull(d, "parent_id")},
                  {"is_group", orDefault(d, "is_group", false)},
                  {"archived_at", nullptr}};
  }
  if (m == "milestone") {
    return Fields{
        {"project_id", orNull(d, "project_id")},          {"name", orNull(d, "name")},
        {"description", orDefault(d, "description", "")}, {"target_date", orNull(d, "target_date")},
        {"sort_order", orDefault(d, "sort_order", 0)},    {"archived_at", nullptr}};
  }
  if (m == "comment") {
    return Fields{{"issue_id", orNull(d, "issue_id")},
                  {"parent_id", orNull(d, "parent_id")},
                  {"kind", orDefault(d, "kind", "comment")},
                  {"body", orNull(d, "body")},
                  {"deleted_at", nullptr},
                  {"mentioned_issue_ids", Value::array()},
                  {"edited_at", nullptr},
                  {"resolved_at", nullptr},
                  {"resolved_by", nullptr},
                  {"display_author", me}};
  }
  if (m == "issue_link") {
    return Fields{{"issue_id", orNull(d, "issue_id")},
                  {"url", orNull(d, "url")},
                  {"title", orNull(d, "title")},
                  {"kind", orDefault(d, "kind", "url")},
                  {"display_author", me}};
  }
  if (m == "issue_relation") {
    return Fields{{"issue_id", orNull(d, "issue_id")},
                  {"related_issue_id", orNull(d, "related_issue_id")},
                  {"type", orNull(d, "type")},
                  {"inverse_id", orNull(d, "inverse_id")}};
  }
  if (m == "reaction") {
    return Fields{{"issue_id", orNull(d, "issue_id")},
                  {"comment_id", orNull(d, "comment_id")},
                  {"emoji", orNull(d, "emoji")},
                  {"person", me}};
  }
  if (m == "reminder") {
    return Fields{{"account_id", my_account},
                  {"issue_id", orNull(d, "issue_id")},
                  {"remind_at", orNull(d, "remind_at")},
                  {"note", orNull(d, "note")},
                  {"fired_at", nullptr}};
  }
  // The account is taken from the identity, not from the data. An explicit "subscribed": false is
  // stored as false; only an absent or null member becomes true.
  if (m == "subscription") {
    return Fields{{"account_id", my_account},
                  {"issue_id", orNull(d, "issue_id")},
                  {"subscribed", orDefault(d, "subscribed", true)},
                  {"reason", "manual"}};
  }
  // Takes nothing from the data: the row starts with empty containers whatever the mutation
  // carries.
  if (m == "preferences") {
    return Fields{{"account_id", my_account},
                  {"favorites", Value::array()},
                  {"project_order", Value::array()},
                  {"collapsed", Value::object()}};
  }
  if (m == "saved_view") return SavedView(d);
  if (m == "work_session") return WorkSession(rows, d);
  return std::nullopt;
}

}  // namespace

// The members common to all models. Creation and update share one time and one actor, since the
// row has not been changed yet. Callers add their model's fields afterwards, so a field with one
// of these names would replace the value set here.
Value baseRow(TrackerRows& rows, const Target& t, const Mutation& m) {
  Value row = Value::object();
  row["id"] = t.id;
  row["org_id"] = t.org;
  row["version"] = 1;
  row["created_at"] = m.created_at;
  row["updated_at"] = m.created_at;
  row["created_by"] = rows.actor(m.principal);
  row["updated_by"] = rows.actor(m.principal);
  row["via"] = m.via;
  return row;
}

// Has three outcomes: a row, an empty optional for a model without a builder, and an error, which
// arises only from the issue's lookups. Issue is handled apart because its builder can fail, while
// FieldsOf cannot report an error.
base::Result<std::optional<Value>> synthesizeTracker(TrackerRows& rows, const Target& t,
                                                     const Mutation& m) {
  // Absent or non-object data is treated as an empty object, so the builders still produce a row
  // made of defaults and nulls.
  const Value d = m.data && m.data->is_object() ? *m.data : Value::object();
  if (t.model == "issue") {
    auto issue = Issue(rows, t, m, d);
    if (!issue) return base::Fail(std::move(issue.error()));
    return std::optional<Value>(std::move(*issue));
  }
  auto fields = FieldsOf(rows, t, d);
  if (!fields) return std::nullopt;
  Value row = baseRow(rows, t, m);
  for (auto& [key, value] : *fields) row[key] = std::move(value);
  return std::optional<Value>(std::move(row));
}

}  // namespace kavro::replica
