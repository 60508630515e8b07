// How a pending mutation of a tracker row is laid over it: issue moves, state times, label
// groups, milestones, description operations, soft-deleted comments, preferences, and the mirror
// of a relation on the related issue.
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "replica/internal/rowjson.h"
#include "replica/internal/tracker.h"
#include "replica/mutation.h"
#include "replica/views.h"
#include "tracker/descops.h"
#include "tracker/text.h"

namespace kavro::replica::internal {
namespace {

bool Archived(const Value& row) { return Present(row, "archived_at") != nullptr; }

// Compares whole JSON values, so the string "1" and the number 1 are different items.
bool Contains(const Value& list, const Value& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// add_label_ids: a label of a group replaces the issue's other labels of that group.
base::Status AddLabels(TrackerRows& rows, std::string_view org, Value& issue, const Value& add) {
  // Works on a copy that is stored only at the end, so a failed read in the loop leaves the
  // issue's labels as they were.
  Value labels = ListMember(issue, "label_ids");
  if (add.is_array()) {
    for (const Value& id : add) {
      auto label = rows.EffRow(org, "label", TextValue(id));
      if (!label) return base::Fail(std::move(label.error()));
      // A label without a row is ignored. One the issue already has is skipped before the group
      // step, so adding it again neither moves it nor drops anything.
      if (!*label || Contains(labels, id)) continue;
      // Labels sharing a parent_id exclude each other. With labels [g1, x], where g1 has parent G,
      // adding g2 of the same parent gives [x, g2]. If one patch adds two labels of G, the later
      // one stays.
      if (auto group = MemberText(**label, "parent_id"); !group.empty()) {
        Value kept = Value::array();
        for (const Value& have : labels) {
          auto other = rows.EffRow(org, "label", TextValue(have));
          if (!other) return base::Fail(std::move(other.error()));
          // Only a label known to be in the group is dropped; one whose row is missing is kept,
          // since its group can't be told.
          if (*other && MemberText(**other, "parent_id") == group) continue;
          kept.push_back(have);
        }
        labels = std::move(kept);
      }
      labels.push_back(id);
    }
  }
  issue["label_ids"] = std::move(labels);
  return {};
}

// Needs no rows, so a label unknown to the replica can be removed as well. Only string ids match,
// and a value that is not an array removes nothing.
void RemoveLabels(Value& issue, const Value& remove) {
  Value kept = Value::array();
  for (const Value& id : ListMember(issue, "label_ids")) {
    bool drop = false;
    if (remove.is_array()) {
      for (const Value& r : remove) {
        if (r.is_string() && id.is_string() && r == id) drop = true;
      }
    }
    if (!drop) kept.push_back(id);
  }
  issue["label_ids"] = std::move(kept);
}

// Puts the issue in the given state or in its counterpart in `project`, which ApplyIssuePatch
// passes as the project after any move. An unknown state, or one without a counterpart, leaves
// both state and times alone and is not an error.
base::Status SetState(TrackerRows& rows, std::string_view org, Value& issue,
                      std::string_view project, const Value& value, std::string_view at) {
  auto read = rows.EffRow(org, "workflow_state", TextValue(value));
  if (!read) return base::Fail(std::move(read.error()));
  if (!*read) return {};
  Value st = std::move(**read);
  // A state of another project, or an archived one, can't be used as it is. For example, a
  // "started" state of project P on an issue now in Q becomes Q's first non-archived "started"
  // state.
  if (MemberText(st, "project_id") != project || Archived(st)) {
    auto states = StatesOf(rows, org, project);
    if (!states) return base::Fail(std::move(states.error()));
    const Value* same = FirstOfCategory(*states, MemberText(st, "category"));
    if (!same) return {};
    // Copied because same points into states, which is destroyed at the end of this block.
    st = *same;
  }
  issue["state_id"] = MemberOrNull(st, "id");
  SetTimes(issue, MemberText(st, "category"), at);
  return {};
}

// Appends only favourites whose FavKey is new, which also removes repeats within `add` itself. A
// favourite already listed keeps its place and its stored object.
void AddFavorites(Value& prefs, const Value& add) {
  Value favs = ListMember(prefs, "favorites");
  std::set<std::string> keys;
  for (const Value& f : favs) keys.insert(FavKey(f));
  if (add.is_array()) {
    for (const Value& f : add) {
      if (keys.insert(FavKey(f)).second) favs.push_back(f);
    }
  }
  prefs["favorites"] = std::move(favs);
}

// Matches by FavKey, so kind and id are enough to remove a favourite even if its other members
// differ.
void RemoveFavorites(Value& prefs, const Value& remove) {
  std::set<std::string> drop;
  if (remove.is_array()) {
    for (const Value& f : remove) drop.insert(FavKey(f));
  }
  Value kept = Value::array();
  for (const Value& f : ListMember(prefs, "favorites")) {
    if (!drop.count(FavKey(f))) kept.push_back(f);
  }
  prefs["favorites"] = std::move(kept);
}

}  // namespace

base::Result<std::vector<Value>> StatesOf(TrackerRows& rows, std::string_view org,
                                          std::string_view project) {
  // EffRows returns the rows in id order. Sorting them into state order is what gives "first" its
  // meaning in FirstOfCategory and DefaultState.
  auto states = rows.EffRows(org, "workflow_state", "project_id", project);
  if (states) SortStates(*states);
  return states;
}

// The result points into `states`, so the vector must outlive it and stay unchanged while it is
// used. The same holds for DefaultState.
const Value* FirstOfCategory(const std::vector<Value>& states, std::string_view category) {
  for (const Value& s : states) {
    if (MemberText(s, "category") == category && !Archived(s)) return &s;
  }
  return nullptr;
}

const Value* DefaultState(const std::vector<Value>& states) {
  for (const Value& s : states) {
    const Value* d = Present(s, "is_default");
    // The type is checked before get<bool>(), which throws for a JSON value that is not a boolean.
    if (d && d->is_boolean() && d->get<bool>() && !Archived(s)) return &s;
  }
  if (const Value* s = FirstOfCategory(states, "unstarted")) return s;
  return states.empty() ? nullptr : &states.front();
}

// started_at is written once and never cleared here, while completed_at and canceled_at always
// describe the latest move. An issue started at T1, moved back to "unstarted" and completed at T2
// keeps started_at T1 and gets completed_at T2. Completing it again at T3 changes completed_at to
// T3.
void SetTimes(Value& issue, std::string_view category, std::string_view at) {
  const Value now(std::string{at});
  auto stamp_once = [&](const char* key) {
    if (!Present(issue, key)) issue[key] = now;
  };
  if (category == "started") {
    stamp_once("started_at");
    issue["completed_at"] = nullptr;
    issue["canceled_at"] = nullptr;
  } else if (category == "completed") {
    stamp_once("started_at");
    issue["completed_at"] = now;
    issue["canceled_at"] = nullptr;
  } else if (category == "canceled") {
    // started_at is left alone: canceling an issue does not count as having started it.
    issue["completed_at"] = nullptr;
    issue["canceled_at"] = now;
  } else {
    issue["completed_at"] = nullptr;
    issue["canceled_at"] = nullptr;
  }
}

base::Result<std::optional<Value>> PersonOf(TrackerRows& rows, std::string_view org,
                                            std::string_view project, std::string_view account) {
  // Stops here because an empty account could otherwise equal an empty account_id below and give
  // an unassigned issue a person.
  if (account.empty()) return std::nullopt;
  Value me = rows.ident().Person();
  // Checked before the members, so the machine's own account resolves without a read and even when
  // it is not listed in the project.
  if (MemberText(me, "account_id") == account) return me;
  auto members = rows.EffRows(org, "project_member", "project_id", project);
  if (!members) return base::Fail(std::move(members.error()));
  for (const Value& member : *members) {
    const Value* person = Present(member, "person");
    if (person && person->is_object() && MemberText(*person, "account_id") == account)
      return *person;
  }
  return std::nullopt;
}

std::string FavKey(const Value& favourite) {
  return MemberText(favourite, "kind") + "|" + MemberText(favourite, "id");
}

base::Result<bool> MoveIssue(TrackerRows& rows, std::string_view org, Value& issue,
                             std::string_view to) {
  // Staying in the same project counts as success and keeps number, labels and milestone; only a
  // real move resets them.
  if (to.empty() || to == MemberText(issue, "project_id")) return true;
  auto project = rows.EffRow(org, "project", to);
  if (!project) return base::Fail(std::move(project.error()));
  if (!*project) return false;

  // The category is taken from the old state before state_id is replaced, and is "unstarted" when
  // that state has no row.
  std::string cat = "unstarted";
  auto st = rows.EffRow(org, "workflow_state", MemberText(issue, "state_id"));
  if (!st) return base::Fail(std::move(st.error()));
  if (*st) cat = MemberText(**st, "category");
  auto states = StatesOf(rows, org, to);
  if (!states) return base::Fail(std::move(states.error()));
  auto target_labels = rows.EffRows(org, "label", "project_id", to);
  if (!target_labels) return base::Fail(std::move(target_labels.error()));

  // Labels follow by name: the target project's label of the same folded name.
  std::map<std::string, Value> by_name;
  for (const Value& label : *target_labels) {
    // When two labels of the target project fold to the same name the later one wins, which is the
    // higher id because EffRows lists in ascending id order.
    by_name[tracker::Fold(MemberText(label, "name"))] = MemberOrNull(label, "id");
  }
  Value labels = Value::array();
  for (const Value& id : ListMember(issue, "label_ids")) {
    auto label = rows.EffRow(org, "label", TextValue(id));
    if (!label) return base::Fail(std::move(label.error()));
    if (!*label) continue;
    auto it = by_name.find(tracker::Fold(MemberText(**label, "name")));
    // Two old labels can fold to one target label, which is then added once. A label without a
    // namesake in the target project is dropped.
    if (it == by_name.end() || Contains(labels, it->second)) continue;
    labels.push_back(it->second);
  }

  // Every read is done: the issue changes only once none has failed.
  const Value* pick = FirstOfCategory(*states, cat);
  // DefaultState gives nothing only for a project without states; the issue then keeps its old
  // state_id.
  if (!pick) pick = DefaultState(*states);
  if (pick) issue["state_id"] = MemberOrNull(*pick, "id");
  issue["label_ids"] = std::move(labels);

  // These values belong to the old project. Since the move precedes the other members of a patch,
  // a milestone_id in the same patch can still set a new milestone afterwards.
  issue["milestone_id"] = nullptr;
  issue["project_id"] = std::string(to);
  issue["number"] = nullptr;
  issue["key"] = nullptr;
  issue["roadmap_position"] = nullptr;
  return true;
}

base::Status ApplyIssuePatch(TrackerRows& rows, std::string_view org, Value& issue,
                             const Value& patch, std::string_view at) {
  if (!patch.is_object()) return {};
  // Copied before the move, because MoveIssue overwrites project_id and `moving` has to compare
  // with the project the issue came from.
  const std::string old = MemberText(issue, "project_id");
  bool moving = false;
  if (patch.contains("project_id")) {
    const std::string to = TextValue(patch["project_id"]);
    moving = !to.empty() && to != old;
    // Whether it moved is not needed: an unknown project leaves the issue where it is until the
    // server row arrives.
    if (auto moved = MoveIssue(rows, org, issue, to); !moved) {
      return base::Fail(std::move(moved.error()));
    }
  }
  // Read again after the move, so that states and assignees in the patch are looked up in the
  // project the issue is in now.
  const std::string proj = MemberText(issue, "project_id");

  // The order decides between label members: add_label_ids, then label_ids, then remove_label_ids.
  // An explicit list therefore replaces what was added, and an id in both the add and remove lists
  // ends up removed.
  for (const std::string& key : SortedKeys(patch)) {
    const Value& v = patch[key];
    // The move has already dealt with project_id. The other two are never written to the row from
    // a patch.
    if (key == "project_id" || key == "summary" || key == "session_state") continue;
    if (key == "state_id") {
      if (auto st = SetState(rows, org, issue, proj, v, at); !st) return st;
    } else if (key == "assignee_id") {
      auto person = PersonOf(rows, org, proj, TextValue(v));
      if (!person) return base::Fail(std::move(person.error()));
      // The id is stored even when no person is found for it; the person reference then becomes
      // null rather than keeping the previous assignee's.
      issue["assignee_id"] = v;
      issue["assignee"] = *person ? **person : Value(nullptr);
    } else if (key == "milestone_id") {
      if (v.is_null()) {
        issue["milestone_id"] = nullptr;
        continue;
      }
      auto milestone = rows.EffRow(org, "milestone", TextValue(v));
      if (!milestone) return base::Fail(std::move(milestone.error()));
      // An unknown milestone leaves the present one in place; only an explicit null clears it.
      if (*milestone) issue["milestone_id"] = v;
    } else if (key == "add_label_ids") {
      if (auto st = AddLabels(rows, org, issue, v); !st) return st;
    } else if (key == "remove_label_ids") {
      RemoveLabels(issue, v);
    } else if (key == "description_ops") {
      // Warnings of operations that do not fit are dropped; the text keeps what did apply.
      issue["description"] =
          tracker::ApplyDescriptionOps(MemberText(issue, "description"), tracker::OpsFrom(v)).text;
    } else if (key == "roadmap_position") {
      // A position meant for another project's roadmap is not applied here, also when the
      // move could not be made locally.
      if (!moving) issue["roadmap_position"] = v;
    } else {
      issue[key] = v;
    }
  }
  return {};
}

base::Status ApplyTrackerPatch(TrackerRows& rows, const Target& t, Value& row, const Value& patch,
                               std::string_view at) {
  if (t.model == "issue") return ApplyIssuePatch(rows, t.org, row, patch, at);
  if (!patch.is_object()) return {};
  // Ascending key order: body before edited_at, resolved_at before resolved_by, add_favorites
  // before favorites before remove_favorites, finished_at before state.
  for (const std::string& key : SortedKeys(patch)) {
    const Value& v = patch[key];
    if (t.model == "comment" && key == "body") {
      row["body"] = v;
      row["edited_at"] = std::string(at);
    } else if (t.model == "comment" && key == "resolved_at") {
      row["resolved_at"] = v;
      // Clearing resolved_at clears the resolver too, so the row never names a resolver for a
      // reopened comment unless the patch sets resolved_by itself, which comes later in key order.
      row["resolved_by"] = v.is_null() ? Value(nullptr) : rows.ident().Person();
    } else if (t.model == "preferences" && key == "collapsed") {
      if (!v.is_object()) continue;
      Value collapsed = MemberOrNull(row, "collapsed");
      if (!collapsed.is_object()) collapsed = Value::object();
      // A JSON merge patch: null deletes a key and keys not named stay. {"a": true, "b": true}
      // patched with {"b": null, "c": true} gives {"a": true, "c": true}. The checks above keep a
      // non-object from replacing the whole value.
      collapsed.merge_patch(v);
      row["collapsed"] = std::move(collapsed);
    } else if (t.model == "preferences" && key == "add_favorites") {
      AddFavorites(row, v);
    } else if (t.model == "preferences" && key == "remove_favorites") {
      RemoveFavorites(row, v);
    } else if (t.model == "work_session" && key == "state") {
      row["state"] = v;
      // Only "finished" stamps the time; any other state leaves finished_at as it is.
      if (TextValue(v) == "finished") row["finished_at"] = std::string(at);
    } else {
      row[key] = v;
    }
  }
  return {};
}

// Applying it twice gives the first type back. A type outside the two pairs is its own inverse.
std::string InverseType(std::string_view type) {
  if (type == "blocks") return "blocked_by";
  if (type == "blocked_by") return "blocks";
  if (type == "duplicates") return "duplicated_by";
  if (type == "duplicated_by") return "duplicates";
  return std::string(type);
}

// Swaps the two issues and inverts the type. An insert r1 saying that A blocks B gives a mirror
// with issue_id B, related_issue_id A, type "blocked_by" and inverse_id r1.
Value MirrorRelation(TrackerRows& rows, const Target& mirror, const Mutation& insert) {
  const Value data = insert.data ? *insert.data : Value::object();
  Value row = BaseRow(rows, mirror, insert);
  row["issue_id"] = MemberOrNull(data, "related_issue_id");
  row["related_issue_id"] = MemberOrNull(data, "issue_id");
  row["type"] = InverseType(MemberText(data, "type"));
  row["inverse_id"] = insert.id;
  return row;
}

base::Result<std::optional<Value>> OverlayTracker(TrackerRows& rows, const Target& t,
                                                  std::optional<Value> cur, const Mutation& m) {
  const bool has_row = cur && cur->is_object();
  if (t.model == "issue_relation" && m.id != t.id) {
    // A mutation of the paired row: it shows or hides this mirror.
    if (m.op == "delete") return std::nullopt;
    // An existing mirror row is kept, so the pending insert can't overwrite it.
    if (m.op == "insert") return has_row ? cur : MirrorRelation(rows, t, m);
    return cur;
  }
  if (m.op == "delete") {
    // Deleting a comment without a row gives nothing. Otherwise control goes on to the end of the
    // function, so a soft delete also updates updated_at, updated_by and via.
    if (t.model != "comment" || !has_row) return std::nullopt;
    // Comments are deleted softly: the thread keeps its place.
    (*cur)["deleted_at"] = m.created_at;
    (*cur)["body"] = "";
  } else if (m.op == "insert") {
    // The row already exists, so it is returned as it stands, without the updated_at stamp at the
    // end.
    if (has_row) return cur;
    return SynthesizeTracker(rows, t, m);
  } else {
    if (!has_row) return std::nullopt;
    if (m.op == "update") {
      static const Value kNone = Value::object();
      const Value& patch = m.data ? *m.data : kNone;
      // A failure can leave *cur partly patched. That does no harm because cur was passed by value
      // and is dropped with the error.
      if (auto st = ApplyTrackerPatch(rows, t, *cur, patch, m.created_at); !st) {
        return base::Fail(std::move(st.error()));
      }
    } else if (m.op == "archive") {
      (*cur)["archived_at"] = m.created_at;
    }
  }
  (*cur)["updated_at"] = m.created_at;
  (*cur)["updated_by"] = rows.Actor(m.principal);
  (*cur)["via"] = m.via;
  return cur;
}

base::Result<std::vector<std::string>> RelatedIssues(TrackerRows& rows, std::string_view org,
                                                     const std::set<std::string>& issues) {
  auto ids = rows.LinkedIssues(org, issues);
  if (!ids) return base::Fail(std::move(ids.error()));
  // Drops the empty id, which names no issue, and does nothing when there is none. The set's order
  // carries over to the list, which makes it distinct and ascending.
  ids->erase("");
  return std::vector<std::string>(ids->begin(), ids->end());
}

}  // namespace kavro::replica::internal
