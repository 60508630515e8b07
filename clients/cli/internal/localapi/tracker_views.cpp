// The app's read-only tracker screens besides projects and issues: saved views, the inbox with its
// unread count, the people who share projects with the person, the person's preferences, and the
// tracker search. Each answers from the request's own snapshot and writes nothing.
#include <algorithm>
#include <map>

#include "base/strings.h"
#include "base/unicode.h"
#include "localapi/internal/api.h"
#include "localapi/internal/tracker.h"
#include "trackview/trackview.h"

namespace kavro::localapi {

namespace {

// The search answers at most this many hits.
constexpr int kSearchLimit = 50;

base::json::Value RowEntry(const replica::RowView& view) {
  return {{"row", view.row}, {"local", replica::ToJSON(view.local)}};
}

// The views of a project also show the views that belong to no project; a "project_id" that is
// not text belongs to neither.
bool ShownFor(const base::json::Value& view, std::string_view project_id) {
  if (project_id.empty()) return true;
  const base::json::Value* of = trackview::Field(view, "project_id");
  if (of == nullptr || of->is_null()) return true;
  return of->is_string() && of->get_ref<const std::string&>() == project_id;
}

base::json::Value OrgOf(const trackview::Snapshot& s, const std::string& org_id) {
  if (auto it = s.orgs.find(org_id); it != s.orgs.end()) return trackview::OrgView(it->second);
  replica::Org unknown;
  unknown.id = org_id;
  unknown.slug = org_id.substr(0, std::min<size_t>(org_id.size(), 8));
  unknown.name = org_id;
  return trackview::OrgView(unknown);
}

// The org views of an answer as JSON text, each written once.
using OrgTexts = std::map<std::string, std::string, std::less<>>;

// The text Marshal writes of an object member by member: each name and its value's text, in order.
base::Result<std::string> ObjectText(
    std::initializer_list<std::pair<std::string_view, base::Result<std::string>>> members) {
  std::string text = "{";
  for (const auto& [name, value] : members) {
    if (!value) return base::Fail(value.error());
    if (text.size() > 1) text += ',';
    base::json::AppendString(text, name, false);
    text += ':';
    text += *value;
  }
  return text + "}";
}

// The inbox entry of a notification, written as WriteJSON writes it: the views of thousands of
// rows written one at a time take far less time and memory than the values of all of them.
base::Result<std::string> InboxItem(const trackview::Snapshot& s, const trackview::Notification& n,
                                    OrgTexts& orgs) {
  const trackview::NotificationFacts& facts = *n.facts;
  const trackview::Issue* issue = s.IssueByID(facts.issue_id);
  const trackview::Project* project = s.ProjectByID(facts.project_id);
  auto [org, fresh] = orgs.try_emplace(facts.org_id);
  if (fresh) org->second = base::json::Marshal(OrgOf(s, facts.org_id)).value_or("");
  base::json::Value brief = issue ? trackview::IssueBrief(*issue) : base::json::Value(nullptr);
  base::json::Value project_brief =
      project == nullptr ? base::json::Value(nullptr)
                         : base::json::Value{{"id", project->row.id},
                                             {"key", trackview::Stored(project->row.row, "key")},
                                             {"name", trackview::Stored(project->row.row, "name")}};
  return ObjectText({{"row", facts.text},
                     {"local", base::json::Marshal(replica::ToJSON(n.local))},
                     {"org", org->second},
                     {"issue", base::json::Marshal(brief)},
                     {"project", base::json::Marshal(project_brief)}});
}

// A person who shares projects with me, and those projects in the order found.
struct Sharer {
  base::json::Value person;
  base::json::Value projects = base::json::Value::array();
};

}  // namespace

void TrackerRoutes::HandleViews(httpserver::Request& r, httpserver::ResponseWriter& w) {
  std::optional<trackview::Snapshot> s = TrackerSnapshot(ctx_, r, w);
  if (!s) return;
  std::vector<const replica::RowView*> views;
  for (const replica::RowView& v : s->Rows("saved_view")) views.push_back(&v);
  std::stable_sort(views.begin(), views.end(),
                   [](const replica::RowView* a, const replica::RowView* b) {
                     const double pa = trackview::Num(a->row, "position");
                     const double pb = trackview::Num(b->row, "position");
                     if (pa != pb) return pa < pb;
                     return trackview::Str(a->row, "name") < trackview::Str(b->row, "name");
                   });
  const std::string project_id = r.Query().Get("project_id");
  base::json::Value items = base::json::Value::array();
  for (const replica::RowView* v : views) {
    if (ShownFor(v->row, project_id)) items.push_back(RowEntry(*v));
  }
  WriteJSON(w, 200, {{"items", std::move(items)}});
}

void TrackerRoutes::HandleInbox(httpserver::Request& r, httpserver::ResponseWriter& w) {
  std::optional<trackview::Snapshot> s = TrackerSnapshot(ctx_, r, w);
  if (!s) return;
  // Snoozes end at a time written as text; they compare with the clock in the same form.
  const std::string now = base::FormatRFC3339(ctx_.Now());
  const web::Values query = r.Query();
  const bool include_archived = query.Get("include_archived") == "true";
  const bool unread_only = query.Get("unread") == "true";

  // Newest first.
  std::vector<trackview::Notification> notes = s->Notifications();
  std::stable_sort(notes.begin(), notes.end(), [](const auto& a, const auto& b) {
    return a.facts->created_at > b.facts->created_at;
  });
  int64_t unread = 0;
  OrgTexts orgs;
  ListAnswer items;
  for (const trackview::Notification& n : notes) {
    const trackview::NotificationFacts& facts = *n.facts;
    // The count covers every notification, whatever the list shows.
    if (!facts.read && !facts.archived && facts.snoozed_until <= now) ++unread;
    if (facts.archived && !include_archived) continue;
    if (unread_only && facts.read) continue;
    items.Add(InboxItem(*s, n, orgs));
  }
  items.Write(w, 200, {{"unread", unread}});
}

void TrackerRoutes::HandlePeople(httpserver::Request& r, httpserver::ResponseWriter& w) {
  std::optional<trackview::Snapshot> s = TrackerSnapshot(ctx_, r, w);
  if (!s) return;
  const std::string me = s->MyID();
  std::map<std::string, Sharer> by_account;
  std::vector<std::string> order;
  for (const trackview::Project* p : s->projects) {
    if (p->org.guest) continue;
    for (const base::json::Value& member : p->members) {
      if (trackview::Str(member, "source") != "shared") continue;
      const base::json::Value* person = trackview::Field(member, "person");
      if (person == nullptr || !person->is_object()) continue;
      const std::string account = trackview::Str(*person, "account_id");
      if (account.empty() || account == me) continue;
      auto [it, fresh] = by_account.try_emplace(account);
      if (fresh) {
        it->second.person = *person;
        order.push_back(account);
      }
      it->second.projects.push_back({{"project_id", p->row.id},
                                     {"key", p->Key()},
                                     {"memory", trackview::Flag(member, "memory")}});
    }
  }
  base::json::Value items = base::json::Value::array();
  for (const std::string& account : order) {
    Sharer& sharer = by_account[account];
    items.push_back(
        {{"person", std::move(sharer.person)}, {"projects", std::move(sharer.projects)}});
  }
  WriteJSON(w, 200, {{"items", std::move(items)}});
}

void TrackerRoutes::HandlePreferences(httpserver::Request& r, httpserver::ResponseWriter& w) {
  std::optional<trackview::Snapshot> s = TrackerSnapshot(ctx_, r, w);
  if (!s) return;
  const std::string me = s->MyID();
  for (const replica::RowView& row : s->Rows("preferences")) {
    if (me.empty() || row.id == me) {
      WriteJSON(w, 200, RowEntry(row));
      return;
    }
  }
  WriteJSON(w, 200,
            {{"row", nullptr}, {"local", replica::ToJSON(replica::Local{.state = "synced"})}});
}

void TrackerRoutes::HandleSearch(httpserver::Request& r, httpserver::ResponseWriter& w) {
  const web::Values query = r.Query();
  const std::string q(base::TrimWhiteSpace(query.Get("q")));
  if (q.empty()) {
    Problem(w, 422, "validation_failed", "Invalid request", "q is required");
    return;
  }
  std::optional<trackview::Snapshot> s = TrackerSnapshot(ctx_, r, w);
  if (!s) return;
  std::set<std::string, std::less<>> types;
  if (const std::string wanted = query.Get("types"); wanted.empty()) {
    types = {"issue", "project"};
  } else {
    for (const std::string& part : base::Split(wanted, ",")) {
      types.emplace(base::TrimWhiteSpace(part));
    }
  }
  std::vector<trackview::Hit> hits = trackview::Search(*s, q, types, kSearchLimit);
  base::json::Value shown_for = nullptr;
  if (hits.empty()) {
    // Typed with the other keyboard layout by mistake: the retyped words may find something.
    if (const std::string retyped = trackview::OtherLayout(q); retyped != q) {
      hits = trackview::Search(*s, retyped, types, kSearchLimit);
      if (!hits.empty()) shown_for = retyped;
    }
  }
  base::json::Value items = base::json::Value::array();
  for (const trackview::Hit& h : hits) {
    items.push_back({{"type", h.type},
                     {"id", h.id},
                     {"org_id", h.org_id},
                     {"key", trackview::TextOrNull(h.key)},
                     {"title", h.title},
                     {"snippet", h.snippet}});
  }
  WriteJSON(w, 200,
            {{"query", q}, {"shown_for", std::move(shown_for)}, {"items", std::move(items)}});
}

}  // namespace kavro::localapi
