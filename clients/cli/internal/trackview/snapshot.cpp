/*
 * Builds one request's view of projects and issues, then answers lookups, reference resolution,
 * relation, access and progress questions from it. Load syncs the shared catalog first, reads the
 * identity, organisations and small models, and wires their rows into Project objects that
 * `projects` and later the issues point at. Afterwards small models come from the maps Load
 * filled, index entries from the catalog, and whole rows from the store on first request. Objects
 * handed out by pointer or reference on demand sit in Cache, which const methods fill, so
 * constness here does not mean that threads may share a snapshot.
 */
#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/strings.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "replica/models.h"
#include "replica/store.h"
#include "tracker/text.h"
#include "trackview/internal/catalog.h"
#include "trackview/trackview.h"

namespace kavro::trackview {
namespace {

// Takes the first 8 bytes of the id as the slug, or the whole id when it is shorter:
// "org_12345678" gives "org_1234". Role and guest are left at their defaults, which AccessOf then
// reads.
replica::Org FallbackOrg(const std::string& id) {
  return replica::Org{.id = id, .slug = id.substr(0, 8), .name = id};
}

// The category "unstarted" makes an issue whose state is not loaded count as open: AnyOpen sees it
// as a blocker and ProgressOf keeps it among the issues still to be done.
base::json::Value PlaceholderState(const std::string& id) {
  return {{"id", id}, {"name", ""}, {"category", "unstarted"}, {"color", "#8a8f98"}};
}

// The separator depends on whether any text was written yet, not on the position: {"a", "b"} gives
// "a, b", but {"", "a"} gives just "a".
template <class T>
std::string Joined(const std::vector<T>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

}  // namespace

// The pointer leads into row, so it is good only while row lives unchanged. A member that holds
// JSON null gives a pointer to that null, not nullptr; callers that care must test both.
const base::json::Value* Field(const base::json::Value& row, std::string_view name) {
  if (!row.is_object()) return nullptr;
  auto it = row.find(name);
  return it == row.end() ? nullptr : &*it;
}

// Returns a copy, which outlives the row. An absent member and an empty string cannot be told
// apart by the result.
std::string Str(const base::json::Value& row, std::string_view name) {
  const base::json::Value* m = Field(row, name);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

double Num(const base::json::Value& row, std::string_view name) {
  const base::json::Value* m = Field(row, name);
  return m && m->is_number() ? m->get<double>() : 0;
}

// The result refers either into row or to the one static empty array, so row must outlive its use;
// a temporary row would leave the reference dangling.
const base::json::Value& List(const base::json::Value& row, std::string_view name) {
  static const base::json::Value kEmpty = base::json::Value::array();
  const base::json::Value* m = Field(row, name);
  return m && m->is_array() ? *m : kEmpty;
}

bool Flag(const base::json::Value& row, std::string_view name) {
  const base::json::Value* m = Field(row, name);
  // The type test comes before get<bool>, which throws on another type. The number 1 and the text
  // "true" both give false.
  return m && m->is_boolean() && m->get<bool>();
}

base::json::Value Stored(const base::json::Value& row, std::string_view name) {
  const base::json::Value* m = Field(row, name);
  return m ? *m : base::json::Value(nullptr);
}

base::json::Value TextOrNull(const std::string& text) {
  return text.empty() ? base::json::Value(nullptr) : base::json::Value(text);
}

// The value passes through a double, so integers beyond 2^53 may be rounded: 9007199254740993
// reads as 9007199254740992.
int64_t Int(const base::json::Value& row, std::string_view name) {
  return Truncated(Num(row, name));
}

int64_t Truncated(double v) {
  // NaN has to go first: its comparisons are all false, so clamp would let it through to a cast
  // with undefined behaviour.
  if (std::isnan(v)) return 0;
  // The bounds lie just inside the 64-bit range (about 9.223e18), so the cast cannot overflow:
  // 1e30 gives 9200000000000000000, and -2.7 gives -2.
  return static_cast<int64_t>(std::clamp(std::trunc(v), -9.2e18, 9.2e18));
}

// Any value other than null counts, even false or an empty string; the value itself is not parsed
// as a time.
bool Archived(const base::json::Value& row) {
  const base::json::Value* m = Field(row, "archived_at");
  return m && !m->is_null();
}

base::Error ErrNotFound() { return base::Error(kNotFound, "not found"); }

// Cutting the ends lets inflected forms meet: "running" (7) becomes "runni", while "cats" and
// "cat" both become "cat"; "to" is dropped. The views point into `folded`, so that text must
// outlive them.
std::vector<std::string_view> TitleWords(std::string_view folded) {
  constexpr size_t kMinWord = 3;
  const auto not_word = [](char32_t c) { return !base::IsLetter(c) && !base::IsDigit(c); };
  std::vector<std::string_view> words;
  for (std::string_view word : base::FieldsFunc(folded, not_word)) {
    const size_t runes = base::RuneCount(word);
    if (runes < kMinWord) continue;
    // The length test above ensures that runes - 2 cannot wrap below zero. The lower bound keeps
    // words of 3 and 4 characters at 3.
    words.push_back(base::TruncateRunes(word, std::max<size_t>(runes - 2, kMinWord)));
  }
  return words;
}

base::Error ErrAmbiguous(std::vector<std::string> candidates) {
  // The message is built before the candidates move into the payload. Their order is kept as
  // given, so the resolvers sort the names before they call.
  base::Error err(kAmbiguous, "ambiguous: " + Joined(candidates));
  err.payload = Ambiguous{std::move(candidates)};
  return err;
}

std::string Project::Qualified() const { return org.slug + "/" + Slug(); }

std::string Issue::DisplayKey() const {
  if (!Key().empty()) return Key();
  return project ? project->Key() + "-…" : "…";
}

base::json::Value ToJSON(const Access& a) { return {{"role", a.role}, {"memory", a.memory}}; }

// What a snapshot reads on demand, kept for the rest of its life: what it handed out stays valid.
struct Snapshot::Cache {
  // The issues handed out, by their entry in the index: an issue whose entry changed while the
  // request ran may be handed out once more, as it is now.
  std::unordered_map<const IssueFacts*, Issue> issues;
  // The pointers lead into `issues`, whose elements keep their addresses when the table grows.
  std::unordered_map<std::string, std::vector<const Issue*>> of_project;  // by project id
  // Issue::state may point at a value in here; map nodes stay put as others are added.
  std::map<std::string, base::json::Value, std::less<>> placeholders;  // states not loaded, by id
  std::map<std::string, replica::RowView, std::less<>> rows;           // whole issue rows, by id
  // Sharing ownership keeps the rows that Relations hands out alive even if the catalog drops or
  // replaces its entries.
  std::map<std::string, std::vector<std::shared_ptr<const internal::Relation>>, std::less<>>
      relations;  // by issue
  // Rows of the per-issue models and of the models read whole on demand, by model and issue.
  std::map<std::pair<std::string, std::string>, std::vector<replica::RowView>> of_issue;
  // Points into the vectors of `of_issue` under the same key, so such a vector must not change
  // once its views are made.
  std::map<std::pair<std::string, std::string>, std::vector<const replica::RowView*>> views;
  std::map<std::string, std::vector<replica::RowView>, std::less<>> whole;
};

// These are defined here, not in the header, because destroying the unique_ptr needs the complete
// Cache. Moving a snapshot hands over the map nodes, so the pointers in `projects` stay good.
Snapshot::Snapshot(Snapshot&&) noexcept = default;
Snapshot& Snapshot::operator=(Snapshot&&) noexcept = default;
Snapshot::~Snapshot() = default;

namespace {

// The model a snapshot reads whole when first asked for; those of internal::kReadWhole come from
// the index when it is loaded.
constexpr std::string_view kWholeOnDemand = "preferences";

// The model's rows as the index holds them, with their local sides read now (a row gone since the
// index was brought up to date shows as synced).
base::Result<std::vector<replica::RowView>> WholeRows(const base::Cancel& c,
                                                      replica::Store& store,
                                                      const internal::Catalog& catalog,
                                                      std::string_view model) {
  std::vector<std::shared_ptr<const internal::WholeRow>> entries = catalog.Rows(model);
  std::vector<replica::RowView> rows;
  rows.reserve(entries.size());
  // Returning here spares an empty model the read of local sides, and any failure of that read.
  if (entries.empty()) return rows;
  base::Result<replica::Locals> locals = store.LocalsOf(c, model);
  if (!locals) return base::Fail(std::move(locals.error()));
  for (const auto& e : entries) {
    auto local = locals->find({e->org_id, e->id});
    rows.push_back({e->org_id, std::string(model), e->id, e->group, e->row,
                    local == locals->end() ? replica::Local{.state = "synced"}
                                           : std::move(local->second)});
  }
  return rows;
}

// Keeps ViewsOf from asking the store about models that do not hang off an issue.
bool PerIssue(std::string_view model) {
  return std::find(std::begin(kPerIssueModels), std::end(kPerIssueModels), model) !=
         std::end(kPerIssueModels);
}

}  // namespace

base::Result<Snapshot> Load(const base::Cancel& c, replica::Store& store) {
  Snapshot s;
  s.store = &store;
  s.cancel_ = c;
  s.cache_ = std::make_unique<Snapshot::Cache>();
  s.catalog_ = internal::Catalog::Of(store);
  // Must come before the WholeRows calls below: they take rows from the catalog and would
  // otherwise show what it held before this request.
  if (auto st = s.catalog_->Sync(c, store); !st) return base::Fail(std::move(st.error()));
  s.me = store.Identity(c);
  base::Result<std::vector<replica::Org>> orgs = store.Orgs(c);
  if (!orgs) return base::Fail(orgs.error());
  // The pair's key is copied before its value is moved from `o`, as a pair initialises its first
  // member first. If an id repeats, the first organisation stays.
  for (replica::Org& o : *orgs) s.orgs.emplace(o.id, std::move(o));
  for (std::string_view model : internal::kReadWhole) {
    base::Result<std::vector<replica::RowView>> rows = WholeRows(c, store, *s.catalog_, model);
    if (!rows) return base::Fail(rows.error());
    s.rows_[std::string(model)] = std::move(*rows);
  }

  for (const replica::RowView& r : s.Rows("project")) {
    auto org = s.orgs.find(r.org_id);
    // A map node keeps its address through later insertions, so &p can be kept in `projects` and
    // in every Issue.
    Project& p = s.project_[r.id];
    p.row = r;
    p.org = org == s.orgs.end() ? FallbackOrg(r.org_id) : org->second;
    s.projects.push_back(&p);
  }
  std::stable_sort(s.projects.begin(), s.projects.end(), [](const Project* a, const Project* b) {
    const std::string la = base::ToLowerText(a->Name()), lb = base::ToLowerText(b->Name());
    return la != lb ? la < lb : a->row.id < b->row.id;
  });
  // Depends on project_ being complete, hence after the project loop. A row that names no loaded
  // project joins no project's list, yet states, labels and milestones of that kind can still be
  // found by id.
  const auto owner = [&s](const base::json::Value& row) -> Project* {
    auto it = s.project_.find(Str(row, "project_id"));
    return it == s.project_.end() ? nullptr : &it->second;
  };
  for (const replica::RowView& r : s.Rows("workflow_state")) {
    // This copy serves lookups by id, and the project gets its own below. Sorting the project's
    // list therefore leaves pointers from StateRow untouched.
    s.states_[r.id] = r.row;
    if (Project* p = owner(r.row)) p->states.push_back(r.row);
  }
  for (const replica::RowView& r : s.Rows("label")) {
    s.labels_[r.id] = r.row;
    if (Project* p = owner(r.row)) p->labels.push_back(r.row);
  }
  for (const replica::RowView& r : s.Rows("milestone")) {
    s.miles_[r.id] = r.row;
    if (Project* p = owner(r.row)) p->milestones.push_back(r.row);
  }
  for (const replica::RowView& r : s.Rows("project_member")) {
    if (Project* p = owner(r.row)) p->members.push_back(r.row);
  }
  for (Project* p : s.projects) {
    replica::SortStates(p->states);
    // Labels whose folded names are equal keep replica order, because the sort is stable.
    std::stable_sort(p->labels.begin(), p->labels.end(), [](const auto& a, const auto& b) {
      return tracker::Fold(Str(a, "name")) < tracker::Fold(Str(b, "name"));
    });
    std::stable_sort(p->milestones.begin(), p->milestones.end(), [](const auto& a, const auto& b) {
      // A milestone without a numeric sort_order counts as 0, so it comes after negative values
      // and before 1.
      const double oa = Num(a, "sort_order"), ob = Num(b, "sort_order");
      return oa != ob ? oa < ob : Str(a, "name") < Str(b, "name");
    });
  }
  for (const replica::RowView& r : s.Rows("saved_view")) {
    // Keeps the whole row view, with its local side; the lists above keep only the JSON row.
    if (Project* p = owner(r.row)) p->views.push_back(r);
  }
  return s;
}

const Project* Snapshot::ProjectByID(std::string_view id) const {
  auto it = project_.find(id);
  return it == project_.end() ? nullptr : &it->second;
}

namespace {
// The pointer stays good for the snapshot's life because Load alone fills the maps searched here.
template <class Map>
const base::json::Value* Lookup(const Map& m, std::string_view id) {
  auto it = m.find(id);
  return it == m.end() ? nullptr : &it->second;
}

// Issues by number, then id.
void ByNumber(std::vector<const Issue*>& issues) {
  // The id breaks ties, which makes the order definite although std::sort is not stable. An issue
  // without a number holds 0 and so precedes positive numbers.
  std::sort(issues.begin(), issues.end(), [](const Issue* a, const Issue* b) {
    return a->facts->number != b->facts->number ? a->facts->number < b->facts->number
                                                : a->ID() < b->ID();
  });
}
}  // namespace

// Gives nullptr for an unknown id; StateOf is the form that falls back to a placeholder.
const base::json::Value* Snapshot::StateRow(std::string_view id) const {
  return Lookup(states_, id);
}
const base::json::Value* Snapshot::Label(std::string_view id) const { return Lookup(labels_, id); }
const base::json::Value* Snapshot::Milestone(std::string_view id) const {
  return Lookup(miles_, id);
}

const std::vector<replica::RowView>& Snapshot::Rows(std::string_view model) const {
  static const std::vector<replica::RowView> kNone;
  if (auto it = rows_.find(model); it != rows_.end()) return it->second;
  if (model != kWholeOnDemand || !store) return kNone;
  // The slot exists before the read, so an empty or failed read is remembered too and is not tried
  // again by this snapshot.
  auto [it, fresh] = cache_->whole.try_emplace(std::string(model));
  // Without the rows the answer shows none, as for a replica that has none.
  if (fresh) it->second = store->Rows(cancel_, model, "").value_or(std::vector<replica::RowView>{});
  return it->second;
}

// Nothing is cached here: each call copies the entries out of the catalog and reads the local
// sides afresh, so two calls may differ.
std::vector<Notification> Snapshot::Notifications() const {
  std::vector<std::shared_ptr<const NotificationFacts>> entries = catalog_->Notifications();
  std::vector<Notification> out;
  out.reserve(entries.size());
  if (entries.empty()) return out;
  // Without the local sides every entry shows as synced, as Row shows an issue it cannot read.
  replica::Locals locals =
      store ? store->LocalsOf(cancel_, "notification").value_or(replica::Locals{})
            : replica::Locals{};
  for (std::shared_ptr<const NotificationFacts>& facts : entries) {
    auto it = locals.find({facts->org_id, facts->id});
    // Moves the facts out of the entry, so the lookup by their ids has to come first.
    out.push_back({std::move(facts),
                   it == locals.end() ? replica::Local{.state = "synced"} : std::move(it->second)});
  }
  return out;
}

const std::vector<const replica::RowView*>& Snapshot::ViewsOf(std::string_view model,
                                                              std::string_view issue_id) const {
  static const std::vector<const replica::RowView*> kNone;
  if (!PerIssue(model) || !store) return kNone;
  const std::pair<std::string, std::string> key{model, issue_id};
  // An empty list is cached like a full one, so a failed read shows no rows for the rest of the
  // snapshot's life.
  auto [views, fresh] = cache_->views.try_emplace(key);
  if (!fresh) return views->second;
  std::vector<replica::RowView>& rows = cache_->of_issue[key];
  // Without the rows the answer shows none, as for an issue that has none.
  rows = store->RowsOfIssue(cancel_, model, issue_id).value_or(std::vector<replica::RowView>{});
  // Pointers are taken only once the vector is complete; adding rows later could move them.
  for (const replica::RowView& r : rows) views->second.push_back(&r);
  return views->second;
}

// The vector is new on each call, but its pointers lead to cached rows that live as long as the
// snapshot.
std::vector<const base::json::Value*> Snapshot::Of(std::string_view model,
                                                   std::string_view issue_id) const {
  std::vector<const base::json::Value*> rows;
  for (const replica::RowView* r : ViewsOf(model, issue_id)) rows.push_back(&r->row);
  return rows;
}

const Project* Snapshot::ProjectOf(const IssueFacts& facts) const {
  return ProjectByID(facts.project_id);
}

const base::json::Value& Snapshot::StateOf(const IssueFacts& facts) const {
  if (const base::json::Value* state = StateRow(facts.state_id)) return *state;
  // Building one placeholder per id gives all issues with that missing state the same lasting
  // address.
  auto [it, fresh] = cache_->placeholders.try_emplace(std::string(facts.state_id));
  if (fresh) it->second = PlaceholderState(it->first);
  return it->second;
}

const Issue& Snapshot::Wrap(const std::shared_ptr<const IssueFacts>& facts) const {
  // Keyed by the entry's address, which cannot be reused meanwhile because the stored Issue shares
  // ownership of the entry. If the catalog replaces an entry, the same id gets a second Issue, so
  // compare issues by ID(), not by pointer.
  auto [it, fresh] = cache_->issues.try_emplace(facts.get());
  if (fresh) it->second = Issue{facts, ProjectOf(*facts), &StateOf(*facts)};
  return it->second;
}

const Issue* Snapshot::IssueByID(std::string_view id) const {
  std::shared_ptr<const IssueFacts> facts = catalog_->Issue(id);
  return facts ? &Wrap(facts) : nullptr;
}

std::vector<const Issue*> Snapshot::IssuesOf(const Project& project) const {
  // The list is fixed at the first call, while IssueByID asks the catalog each time. Wrap adds to
  // other maps, so `it` stays valid during the fill. Callers get a copy they may reorder.
  auto [it, fresh] = cache_->of_project.try_emplace(project.row.id);
  if (fresh) {
    for (const auto& facts : catalog_->IssuesOf(project.row.id)) it->second.push_back(&Wrap(facts));
  }
  return it->second;
}

void Snapshot::VisitFactsOf(
    const Project& project,
    const std::function<void(const std::shared_ptr<const IssueFacts>&)>& visit) const {
  // Goes past the cache, so a pass over many entries builds no Issue objects.
  catalog_->VisitIssuesOf(project.row.id, visit);
}

const replica::RowView& Snapshot::Row(const Issue& issue) const {
  // Keyed by id, not by entry, so every Issue with this id shares the row read first. A fallback
  // is cached the same way and is not replaced by a later call.
  auto [it, fresh] = cache_->rows.try_emplace(issue.ID());
  if (!fresh) return it->second;
  base::Result<std::vector<replica::RowView>> rows =
      store ? store->RowsByKey(cancel_, "issue", {{issue.OrgID(), issue.ID()}})
            : base::Result<std::vector<replica::RowView>>(std::vector<replica::RowView>{});
  if (rows && !rows->empty()) {
    it->second = std::move(rows->front());
  } else {
    // Gone since the index was brought up to date, or unreadable: the row as the index knew it
    // is all there is.
    it->second = replica::RowView{issue.OrgID(),
                                  "issue",
                                  issue.ID(),
                                  "",
                                  base::json::Value::object(),
                                  replica::Local{.state = "synced"}};
  }
  return it->second;
}

std::vector<const Issue*> Snapshot::Children(const Issue& issue) const {
  std::vector<const Issue*> children;
  for (const auto& facts : catalog_->Children(issue.ID())) children.push_back(&Wrap(facts));
  ByNumber(children);
  return children;
}

std::vector<const base::json::Value*> Snapshot::Relations(const Issue& issue) const {
  auto [it, fresh] = cache_->relations.try_emplace(issue.ID());
  // Fetched once per issue, so later calls give the same rows even if the catalog has moved on.
  if (fresh) it->second = catalog_->RelationsOf(issue.ID());
  std::vector<const base::json::Value*> rows;
  for (const auto& rel : it->second) rows.push_back(&rel->row);
  return rows;
}

base::Result<const Project*> Snapshot::ResolveProject(std::string_view ref) const {
  // Without this, an empty reference would match projects that lack a slug or key.
  if (ref.empty()) return tl::unexpected(ErrNotFound());
  if (const Project* p = ProjectByID(ref)) return p;
  // A slash settles the matter here, with no fall back to bare slugs or keys. Only the first slash
  // splits: "acme/web/x" means organisation "acme" and slug "web/x".
  if (const size_t slash = ref.find('/'); slash != std::string_view::npos) {
    const std::string_view org = ref.substr(0, slash), slug = ref.substr(slash + 1);
    for (const Project* p : projects) {
      if (p->org.slug == org && p->Slug() == slug) return p;
    }
    return tl::unexpected(ErrNotFound());
  }
  std::vector<const Project*> found;
  for (const Project* p : projects) {
    const std::string key = p->Key();
    // One test for both names adds a project once even when its slug equals its key.
    if (p->Slug() == ref || (!key.empty() && key == ref)) found.push_back(p);
  }
  // Case is ignored only when nothing matched exactly. With one project's slug "web" and another's
  // key "WEB", "web" finds the first alone, while "Web" matches both and is ambiguous.
  if (found.empty()) {
    for (const Project* p : projects) {
      if (base::EqualFoldText(p->Key(), ref) || base::EqualFoldText(p->Slug(), ref))
        found.push_back(p);
    }
  }
  if (found.empty()) return tl::unexpected(ErrNotFound());
  if (found.size() == 1) return found[0];
  std::vector<std::string> names;
  for (const Project* p : found) names.push_back(p->Qualified());
  std::sort(names.begin(), names.end());
  return tl::unexpected(ErrAmbiguous(std::move(names)));
}

base::Result<const Issue*> Snapshot::ResolveIssue(std::string_view ref) const {
  if (const Issue* issue = IssueByID(ref)) return issue;
  const size_t slash = ref.find('/');
  // Without a slash the organisation stays empty and filters nothing: "ENG-12" searches
  // everywhere, "acme/ENG-12" only in "acme".
  const std::string_view org = slash == std::string_view::npos ? "" : ref.substr(0, slash);
  const std::string_view key = slash == std::string_view::npos ? ref : ref.substr(slash + 1);
  std::vector<const Issue*> found;
  for (const auto& facts : catalog_->WithKey(key)) {
    const Project* project = ProjectOf(*facts);
    // The organisation's slug is reached through the project, so an issue without a loaded project
    // cannot match once an organisation is given.
    if (!org.empty() && (!project || project->org.slug != org)) continue;
    found.push_back(&Wrap(facts));
  }
  if (found.empty()) return tl::unexpected(ErrNotFound());
  if (found.size() == 1) return found[0];
  std::vector<std::string> names;
  for (const Issue* i : found) {
    // Without a project the candidate starts with the slash, as in "/ENG-12".
    names.push_back((i->project ? i->project->org.slug : std::string()) + "/" + i->Key());
  }
  std::sort(names.begin(), names.end());
  return tl::unexpected(ErrAmbiguous(std::move(names)));
}

std::string Snapshot::MyID() const { return me.account_id.empty() ? me.human_id : me.account_id; }

std::string Snapshot::MyLogin() const {
  if (!me.login.empty()) return me.login;
  if (!me.human_login.empty()) return me.human_login;
  return "me";
}

tracker::Context Snapshot::Context(base::SysTime now) const {
  tracker::Context ctx{.me_id = MyID(), .me_login = MyLogin(), .now = now};
  // Turning an empty zone into a failure lets it share the fallback to the local zone with a name
  // that cannot be located.
  base::Result<const base::TimeZone*> zone =
      me.time_zone.empty() ? base::Fail("no time zone") : base::LocateZone(me.time_zone);
  ctx.loc = zone ? *zone : base::LocalZone();
  return ctx;
}

std::vector<tracker::Rel> Snapshot::RelsOf(const IssueFacts& facts, std::string_view type) const {
  std::vector<tracker::Rel> rels;
  for (const auto& rel : catalog_->RelationsOf(facts.id)) {
    if (rel->type != type) continue;
    std::shared_ptr<const IssueFacts> related = catalog_->Issue(rel->related_issue_id);
    if (!related) {
      // Keeps one result per relation of the type, so the count still includes issues that are not
      // loaded; AnyOpen passes over them as not visible.
      rels.push_back({});
      continue;
    }
    // The category comes through StateOf, so a related issue whose state is not loaded reads as
    // "unstarted" and counts as open.
    rels.push_back(
        {.key = related->key, .category = Str(StateOf(*related), "category"), .visible = true});
  }
  return rels;
}

std::vector<tracker::Rel> Snapshot::Rels(const Issue& issue, std::string_view type) const {
  return RelsOf(*issue.facts, type);
}

namespace {
// Whatever is not "completed" or "canceled" counts as open, including an empty or unknown
// category. An empty list gives false.
bool AnyOpen(const std::vector<tracker::Rel>& rels) {
  return std::any_of(rels.begin(), rels.end(), [](const tracker::Rel& r) {
    return r.visible && r.category != "completed" && r.category != "canceled";
  });
}

// Whether my subscription row among the issue's says so: the first that is mine, or the first at
// all when I have no id.
bool SubscribedBy(const std::vector<std::shared_ptr<const internal::Subscription>>& subs,
                  const std::string& my_id) {
  for (const auto& sub : subs) {
    if (my_id.empty() || sub->account_id == my_id) return sub->subscribed;
  }
  return false;
}
}  // namespace

bool Snapshot::Blocked(const Issue& issue) const { return AnyOpen(Rels(issue, "blocked_by")); }
bool Snapshot::Blocking(const Issue& issue) const { return AnyOpen(Rels(issue, "blocks")); }

bool Snapshot::Subscribed(const Issue& issue) const { return SubscribedTo(issue.ID()); }

bool Snapshot::SubscribedTo(const std::string& issue_id) const {
  return SubscribedBy(catalog_->SubscriptionsOf(issue_id), MyID());
}

std::optional<std::string> Snapshot::Work(const Issue& issue) const {
  std::shared_ptr<const internal::WorkSession> latest;
  for (const auto& session : catalog_->WorkOf(issue.ID())) {
    // The strict comparison keeps the session met first when creation times are equal.
    if (!latest || session->created_at > latest->created_at) latest = session;
  }
  // Only the latest session counts: a finished one hides an older session that is still
  // unfinished.
  if (!latest || latest->state == "finished") return std::nullopt;
  return std::string(latest->state);
}

// The first rule that applies wins: my member row, then an organisation role of admin or owner,
// then being the project's lead, then plain membership. An organisation owner whose member row
// says "member" without memory therefore gets exactly that.
Access Snapshot::AccessOf(const Project& project) const {
  const std::string my_id = MyID();
  for (const base::json::Value& m : project.members) {
    const base::json::Value* person = Field(m, "person");
    const base::json::Value* account = person ? Field(*person, "account_id") : nullptr;
    if (account && account->is_string() && *account == my_id) {
      return {Str(m, "role"), Flag(m, "memory")};
    }
  }
  if (project.org.role == "admin" || project.org.role == "owner") return {"lead", true};
  // The guard matters because Str gives "" for a project without a lead, which would equal an
  // empty id of mine.
  if (!my_id.empty() && Str(project.row.row, "lead_id") == my_id) return {"lead", true};
  return {"member", !project.org.guest};
}

Progress ProgressOf(const std::vector<const Issue*>& issues) {
  Progress p;
  // Seeding the five categories makes them appear with 0 even in an empty list; another category
  // is added when an issue has it.
  for (const char* c : {"backlog", "unstarted", "started", "completed", "canceled"}) {
    p.by_category[c] = 0;
  }
  for (const Issue* i : issues) {
    if (i->IsArchived()) continue;
    ++p.total;
    ++p.by_category[i->Category()];
  }
  p.completed = p.by_category["completed"];
  // Here `open` includes the completed issues. With 10 issues, 2 canceled and 5 completed, it is 8
  // and the percentage is 500 / 8 = 62. When all are canceled it is 0, and the test below avoids
  // dividing by it.
  const int64_t open = p.total - p.by_category["canceled"];
  p.percent = open > 0 ? 100 * p.completed / open : 0;
  return p;
}

// Gives one state per row, even for a malformed one: missing texts become "", a missing position 0
// and a missing is_default false.
std::vector<tracker::State> TrackerStates(const std::vector<base::json::Value>& rows) {
  std::vector<tracker::State> states;
  for (const base::json::Value& r : rows) {
    states.push_back({.id = Str(r, "id"),
                      .name = Str(r, "name"),
                      .category = Str(r, "category"),
                      .position = Num(r, "position"),
                      .is_default = Flag(r, "is_default")});
  }
  return states;
}

}  // namespace kavro::trackview
