// The whole rows of local inserts of tracker models, so that views, filters and later pending
// edits see a complete row before the server confirms it. The issue's number and key stay null
// until the server row arrives.
#include <nlohmann/json.hpp>

#include "replica/id.h"
#include "replica/internal/overlay.h"
#include "replica/internal/rowjson.h"
#include "replica/internal/tracker.h"
#include "replica/mutation.h"

namespace kavro::replica::internal {
namespace {

// The fields of one model, written in order after the common ones.
using Fields = std::vector<std::pair<const char*, Value>>;

// Does every read (states, the given state, labels, assignee) before the row is started, so a
// failed read returns an error and never a half-filled row. SynthesizeTracker guarantees that d is
// an object.
base::Result<Value> Issue(TrackerRows& rows, const Target& t, const Mutation& m, const Value& d) {
  const std::string proj = MemberText(d, "project_id");
  auto states = StatesOf(rows, t.org, proj);
  if (!states) return base::Fail(std::move(states.error()));

  // The id written to the row and the category behind it are settled together: the category is
  // used only by SetTimes at the end. It stays "unstarted" when the given state has no row here or
  // the project has no states, and then no time is stamped.
  Value state;
  std::string cat = "unstarted";
  if (const Value* given = Present(d, "state_id")) {
    // The given id is kept even when the read below finds no row for it; only the category depends
    // on that row.
    state = *given;
    auto st = rows.EffRow(t.org, "workflow_state", TextValue(*given));
    if (!st) return base::Fail(std::move(st.error()));
    if (*st) cat = MemberText(**st, "category");
  } else if (const Value* def = DefaultState(*states)) {
    state = MemberOrNull(*def, "id");
    cat = MemberText(*def, "category");
  } else {
    // The project has no states in the replica, so the zero id fills the field until the server
    // row replaces it.
    state = kZeroID;
  }

  Value labels = Value::array();
  if (const Value* given = Present(d, "label_ids"); given && given->is_array()) {
    // Labels without a row here are left out and the rest keep their given order: ["a", "x", "b"]
    // with no row for x gives ["a", "b"].
    for (const Value& id : *given) {
      auto label = rows.EffRow(t.org, "label", TextValue(id));
      if (!label) return base::Fail(std::move(label.error()));
      if (*label) labels.push_back(id);
    }
  }
  auto assignee = PersonOf(rows, t.org, proj, MemberText(d, "assignee_id"));
  if (!assignee) return base::Fail(std::move(assignee.error()));

  // Set one by one rather than from a list: a list's members are copied out of it, and a title or
  // a description may be megabytes.
  Value row = BaseRow(rows, t, m);
  row["project_id"] = proj;
  row["number"] = nullptr;
  row["key"] = nullptr;
  row["title"] = MemberOrNull(d, "title");
  row["description"] = MemberOr(d, "description", "");
  row["state_id"] = state;
  row["priority"] = MemberOr(d, "priority", 0);
  row["assignee_id"] = MemberOrNull(d, "assignee_id");
  row["label_ids"] = labels;
  row["milestone_id"] = MemberOrNull(d, "milestone_id");
  row["parent_id"] = MemberOrNull(d, "parent_id");
  row["due_date"] = MemberOrNull(d, "due_date");
  row["estimate"] = MemberOrNull(d, "estimate");
  row["roadmap_position"] = MemberOrNull(d, "roadmap_position");
  row["sort_order"] = MemberOr(d, "sort_order", 0);
  // The person can be missing although assignee_id is set, when the account is neither the
  // machine's own nor a member of the project. The id is kept in that case and only the person
  // reference is null.
  row["assignee"] = *assignee ? **assignee : Value(nullptr);
  row["creator"] = rows.ident().Person();
  row["mentioned_issue_ids"] = Value::array();
  row["started_at"] = nullptr;
  row["completed_at"] = nullptr;
  row["canceled_at"] = nullptr;
  row["archived_at"] = nullptr;
  // Has to run after the four times were set to null above, or those lines would wipe what it
  // stamps. An issue created in a "canceled" state ends with canceled_at equal to the mutation's
  // created_at and completed_at null.
  SetTimes(row, cat, m.created_at);
  return row;
}

Fields Project(TrackerRows& rows, const Target& t, const Value& d) {
  const Value me = rows.ident().Person();
  // The check for an empty personal_org_id keeps an identity without a personal organisation from
  // matching a target whose org is empty too. Only a project in the personal organisation gets an
  // owner.
  const bool personal =
      !rows.ident().personal_org_id.empty() && t.org == rows.ident().personal_org_id;
  return {
      {"key", MemberOrNull(d, "key")},
      {"slug", MemberOrNull(d, "slug")},
      {"name", MemberOrNull(d, "name")},
      {"description", MemberOr(d, "description", "")},
      {"color", MemberOrNull(d, "color")},
      {"state", MemberOr(d, "state", "planned")},
      {"private", MemberOr(d, "private", false)},
      {"lead_id", MemberOr(d, "lead_id", me["account_id"])},
      {"start_date", MemberOrNull(d, "start_date")},
      {"target_date", MemberOrNull(d, "target_date")},
      {"auto_close_parent", MemberOr(d, "auto_close_parent", false)},
      {"session_prompt_template", MemberOrNull(d, "session_prompt_template")},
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

// Works from the data alone, without the identity: owner_account_id too comes from the mutation
// and is not filled in with the machine's own account.
Fields SavedView(const Value& d) {
  return {
      {"owner_account_id", MemberOrNull(d, "owner_account_id")},
      {"project_id", MemberOrNull(d, "project_id")},
      {"name", MemberOrNull(d, "name")},
      {"description", MemberOrNull(d, "description")},
      {"filter", MemberOrNull(d, "filter")},
      {"layout", MemberOr(d, "layout", "list")},
      {"group_by", MemberOrNull(d, "group_by")},
      {"group_label_id", MemberOrNull(d, "group_label_id")},
      {"order_by", MemberOrNull(d, "order_by")},
      {"show_completed", MemberOr(d, "show_completed", "all")},
      {"show_sub_issues", MemberOr(d, "show_sub_issues", true)},
      {"show_empty_groups", MemberOr(d, "show_empty_groups", false)},
      {"display_properties", MemberOr(d, "display_properties", Value::array())},
      {"position", MemberOr(d, "position", 0)},
  };
}

Fields WorkSession(TrackerRows& rows, const Value& d) {
  // A machine_id in the data wins over the identity's. When neither is known the field stays null
  // rather than becoming an empty string.
  Value machine = MemberOrNull(d, "machine_id");
  if (machine.is_null() && !rows.ident().machine_id.empty()) machine = rows.ident().machine_id;
  return {
      {"project_id", MemberOrNull(d, "project_id")},
      {"issue_id", MemberOrNull(d, "issue_id")},
      {"role", MemberOr(d, "role", "issue")},
      {"person", rows.ident().Person()},
      {"client", MemberOrNull(d, "client")},
      {"machine_id", machine},
      {"state", "starting"},
      {"last_seen_at", nullptr},
      {"finished_at", nullptr},
      {"summary_comment_id", nullptr},
  };
}

// The fields of a model other than issue; nothing for a model without a builder.
std::optional<Fields> FieldsOf(TrackerRows& rows, const Target& t, const Value& d) {
  // Issue is handled before this function because its builder reads other rows and can fail. The
  // fields here come only from the data and the identity, so the one negative result is an unknown
  // model.
  const std::string_view m = t.model;
  const Value me = rows.ident().Person();
  // Read for every model, also those that don't use it. Since me is const, operator[] can't add a
  // missing key, so Person() has to return an object that holds account_id.
  const Value my_account = me["account_id"];
  if (m == "project") return Project(rows, t, d);
  if (m == "label") {
    return Fields{{"project_id", MemberOrNull(d, "project_id")},
                  {"name", MemberOrNull(d, "name")},
                  {"color", MemberOr(d, "color", "#8a8f98")},
                  {"description", MemberOrNull(d, "description")},
                  {"parent_id", MemberOrNull(d, "parent_id")},
                  {"is_group", MemberOr(d, "is_group", false)},
                  {"archived_at", nullptr}};
  }
  if (m == "milestone") {
    return Fields{{"project_id", MemberOrNull(d, "project_id")},
                  {"name", MemberOrNull(d, "name")},
                  {"description", MemberOr(d, "description", "")},
                  {"target_date", MemberOrNull(d, "target_date")},
                  {"sort_order", MemberOr(d, "sort_order", 0)},
                  {"archived_at", nullptr}};
  }
  // The author is the machine's own person whatever the data says. The null times are filled later
  // by the overlay: edited_at with a new body, resolved_at and resolved_by with a resolve,
  // deleted_at with a delete.
  if (m == "comment") {
    return Fields{{"issue_id", MemberOrNull(d, "issue_id")},
                  {"parent_id", MemberOrNull(d, "parent_id")},
                  {"kind", MemberOr(d, "kind", "comment")},
                  {"body", MemberOrNull(d, "body")},
                  {"deleted_at", nullptr},
                  {"mentioned_issue_ids", Value::array()},
                  {"edited_at", nullptr},
                  {"resolved_at", nullptr},
                  {"resolved_by", nullptr},
                  {"display_author", me}};
  }
  if (m == "issue_link") {
    return Fields{{"issue_id", MemberOrNull(d, "issue_id")},
                  {"url", MemberOrNull(d, "url")},
                  {"title", MemberOrNull(d, "title")},
                  {"kind", MemberOr(d, "kind", "url")},
                  {"display_author", me}};
  }
  // inverse_id names the paired row on the related issue. MirrorRelation builds that row with its
  // own inverse_id set to this insert's id, so the two rows point at each other.
  if (m == "issue_relation") {
    return Fields{{"issue_id", MemberOrNull(d, "issue_id")},
                  {"related_issue_id", MemberOrNull(d, "related_issue_id")},
                  {"type", MemberOrNull(d, "type")},
                  {"inverse_id", MemberOrNull(d, "inverse_id")}};
  }
  if (m == "reaction") {
    return Fields{{"issue_id", MemberOrNull(d, "issue_id")},
                  {"comment_id", MemberOrNull(d, "comment_id")},
                  {"emoji", MemberOrNull(d, "emoji")},
                  {"person", me}};
  }
  // account_id is the machine's own account here and for subscriptions; a value for it in the data
  // is not looked at.
  if (m == "reminder") {
    return Fields{{"account_id", my_account},
                  {"issue_id", MemberOrNull(d, "issue_id")},
                  {"remind_at", MemberOrNull(d, "remind_at")},
                  {"note", MemberOrNull(d, "note")},
                  {"fired_at", nullptr}};
  }
  if (m == "subscription") {
    return Fields{{"account_id", my_account},
                  {"issue_id", MemberOrNull(d, "issue_id")},
                  {"subscribed", MemberOr(d, "subscribed", true)},
                  {"reason", "manual"}};
  }
  // Starts from empty values without using the insert's data. Later updates build on them:
  // add_favorites appends to the empty list and collapsed is merged into the empty object.
  if (m == "preferences") {
    return Fields{{"account_id", my_account},
                  {"favorites", Value::array()},
                  {"project_order", Value::array()},
                  {"collapsed", Value::object()}};
  }
  if (m == "saved_view") return SavedView(d);
  if (m == "work_session") return WorkSession(rows, d);
  // SynthesizeTracker turns this into "no row", so the insert shows nothing to the user until a
  // server row exists.
  return std::nullopt;
}

}  // namespace

// The target and the mutation are separate arguments because they can name different rows:
// MirrorRelation passes the mirror's target with the insert of the other relation row. The actor
// is the mutation's principal, not the machine's identity.
Value BaseRow(TrackerRows& rows, const Target& t, const Mutation& m) {
  return NewRow(t, m, rows.Actor(m.principal));
}

base::Result<std::optional<Value>> SynthesizeTracker(TrackerRows& rows, const Target& t,
                                                     const Mutation& m) {
  // Static and const so that both arms of the conditional below are const lvalues and d binds to
  // one of them directly. A temporary here would make the conditional copy the data. It also
  // stands in for data that is missing or not an object, which then yields defaults throughout.
  static const Value kNone = Value::object();
  // Read where it lies: the data may be megabytes.
  const Value& d = m.data && m.data->is_object() ? *m.data : kNone;
  if (t.model == "issue") {
    auto issue = Issue(rows, t, m, d);
    if (!issue) return base::Fail(std::move(issue.error()));
    return std::optional<Value>(std::move(*issue));
  }
  auto fields = FieldsOf(rows, t, d);
  if (!fields) return std::nullopt;
  Value row = BaseRow(rows, t, m);
  // Written after the common fields, so a model field of the same name would replace the common
  // one. Moving is fine because the list is local and not used again.
  for (auto& [key, value] : *fields) row[key] = std::move(value);
  return std::optional<Value>(std::move(row));
}

}  // namespace kavro::replica::internal
