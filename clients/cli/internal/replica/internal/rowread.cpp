// Reads of other rows' effective values for the tracker overlay, and the sync groups of tracker
// rows that exist only locally.
#include <nlohmann/json.hpp>

#include "replica/id.h"
#include "replica/internal/rowjson.h"
#include "replica/internal/tracker.h"
#include "replica/models.h"

namespace kavro::replica::internal {
namespace {

constexpr std::string_view kSQLEffRow = "SELECT eff FROM rows WHERE model = ? AND id = ?";
// The JSON path is bound, never pasted into the statement: a member name can then change only
// which member is compared, not what the statement does. The wanted values are bound as one JSON
// array, so one pass over the model's rows serves them all.
constexpr std::string_view kSQLEffRows = R"sql(
SELECT id, eff FROM rows WHERE org_id = ? AND model = ? AND eff IS NOT NULL
  AND json_extract(eff, ?) IN (SELECT value FROM json_each(?))
ORDER BY id)sql";
// The issues that hold a relation to one of the wanted issues, and those whose parent is one of
// them, each found through its own index (rows_related, rows_parent) rather than by reading every
// relation and issue of the organisation. Only a text member names an issue.
constexpr std::string_view kSQLLinkedIssues = R"sql(
SELECT json_extract(eff, '$.issue_id') FROM rows
WHERE org_id = ? AND model = 'issue_relation' AND eff IS NOT NULL
  AND json_extract(eff, '$.related_issue_id') IN (SELECT value FROM json_each(?))
  AND json_type(eff, '$.issue_id') = 'text'
UNION
SELECT json_extract(eff, '$.id') FROM rows
WHERE org_id = ? AND model = 'issue' AND eff IS NOT NULL
  AND json_extract(eff, '$.parent_id') IN (SELECT value FROM json_each(?))
  AND json_type(eff, '$.id') = 'text')sql";
constexpr std::string_view kSQLIssueRow =
    "SELECT grp, data FROM rows WHERE org_id = ? AND model = 'issue' AND id = ?";

// A member name that addresses one top-level member as a JSON path.
bool PlainName(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_')) return false;
  }
  return true;
}

// The stored effective value of a row: nothing for a deleted row (eff is null), an error for
// text that is not JSON.
base::Result<std::optional<Value>> Decode(const std::optional<std::string>& text,
                                          std::string_view model, std::string_view id) {
  if (!text) return std::nullopt;
  auto v = base::json::Parse(*text);
  if (!v) {
    return base::Fail(
        base::Wrap("decode row " + std::string(model) + " " + std::string(id), v.error()));
  }
  return std::optional<Value>(std::move(*v));
}

}  // namespace

base::Result<std::optional<Value>> TrackerRows::EffRow(std::string_view org, std::string_view model,
                                                       std::string_view id) {
  if (id.empty()) return std::nullopt;
  std::string sql(kSQLEffRow);
  base::sqlite::Args args{std::string(model), std::string(id)};
  if (!org.empty()) {
    sql += " AND org_id = ?";
    args.emplace_back(std::string(org));
  }
  std::optional<std::string> eff;
  auto found =
      sql_.QueryRow(cancel_, sql, args, [&](const base::sqlite::Row& r) { eff = r.OptText(0); });
  if (!found) {
    return base::Fail(base::Wrap("read row " + std::string(model) + " " + std::string(id),
                                 std::move(found.error())));
  }
  if (!*found) return std::nullopt;
  return Decode(eff, model, id);
}

base::Result<std::vector<Value>> TrackerRows::EffRows(std::string_view org, std::string_view model,
                                                      std::string_view member,
                                                      std::string_view value) {
  return EffRows(org, model, member, std::set<std::string>{std::string(value)});
}

base::Result<std::vector<Value>> TrackerRows::EffRows(std::string_view org, std::string_view model,
                                                      std::string_view member,
                                                      const std::set<std::string>& values) {
  std::vector<Value> out;
  if (!PlainName(member) || values.empty()) return out;
  std::string path = "$.";
  path += member;
  auto wanted = base::json::Marshal(Value(values));
  if (!wanted) return base::Fail(std::move(wanted.error()));
  std::optional<base::Error> bad;
  auto st = sql_.Query(cancel_, kSQLEffRows, {std::string(org), std::string(model), path, *wanted},
                       [&](const base::sqlite::Row& r) {
                         if (bad) return;
                         auto v = Decode(r.OptText(1), model, r.Text(0));
                         if (!v) {
                           bad = std::move(v.error());
                         } else if (*v) {
                           out.push_back(std::move(**v));
                         }
                       });
  if (!st) {
    return base::Fail(
        base::Wrap("read rows " + std::string(model) + " by " + path, std::move(st.error())));
  }
  if (bad) return base::Fail(std::move(*bad));
  return out;
}

base::Result<std::set<std::string>> TrackerRows::LinkedIssues(std::string_view org,
                                                              const std::set<std::string>& issues) {
  std::set<std::string> ids;
  if (issues.empty()) return ids;
  auto wanted = base::json::Marshal(Value(issues));
  if (!wanted) return base::Fail(std::move(wanted.error()));
  auto st =
      sql_.Query(cancel_, kSQLLinkedIssues, {std::string(org), *wanted, std::string(org), *wanted},
                 [&](const base::sqlite::Row& r) { ids.insert(r.Text(0)); });
  if (!st) return base::Fail(base::Wrap("read issues linked to issues", std::move(st.error())));
  return ids;
}

base::Result<std::string> TrackerRows::IssueGroup(std::string_view org, std::string_view issue) {
  std::string grp;
  bool has_data = false;
  auto found = sql_.QueryRow(cancel_, kSQLIssueRow, {std::string(org), std::string(issue)},
                             [&](const base::sqlite::Row& r) {
                               grp = r.Text(0);
                               has_data = !r.IsNull(1);
                             });
  if (!found) {
    return base::Fail(base::Wrap("read row issue " + std::string(issue), std::move(found.error())));
  }
  if (*found && has_data) return grp;
  auto eff = EffRow(org, "issue", issue);
  if (!eff) return base::Fail(std::move(eff.error()));
  if (*eff) return "project:" + MemberText(**eff, "project_id");
  return grp;
}

Value TrackerRows::Actor(std::string_view principal) const {
  const bool human = principal == kHuman;
  const std::string& id = human ? ident_.human_id : ident_.agent_id;
  Value ref = Value::object();
  ref["type"] = human ? "human" : "agent";
  ref["id"] = id.empty() ? std::string(kZeroID) : id;
  return ref;
}

base::Result<std::string> TrackerGroup(TrackerRows& rows, const Target& t, const Value& eff) {
  const std::string_view m = t.model;
  if (m == "project") return "project:" + t.id;
  if (m == "project_member" || m == "workflow_state" || m == "label" || m == "milestone" ||
      m == "issue" || m == "work_session") {
    return "project:" + MemberText(eff, "project_id");
  }
  if (m == "comment" || m == "reaction" || m == "attachment" || m == "issue_link" ||
      m == "issue_activity" || m == "issue_relation") {
    return rows.IssueGroup(t.org, MemberText(eff, "issue_id"));
  }
  if (m == "reminder" || m == "preferences" || m == "notification" || m == "subscription") {
    return "user:" + MemberText(eff, "account_id");
  }
  if (m == "saved_view") {
    if (auto owner = MemberText(eff, "owner_account_id"); !owner.empty()) return "user:" + owner;
    if (auto project = MemberText(eff, "project_id"); !project.empty()) return "project:" + project;
    return "org:" + t.org;
  }
  return std::string();
}

}  // namespace kavro::replica::internal
