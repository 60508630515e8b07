// The desktop app's reads of the account's organisations and memory: spaces, notes, proposals
// and bindings, straight from the replica. They need no sign-in and show whatever it holds.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "localapi/internal/api.h"
#include "localapi/internal/memory.h"

namespace kavro::localapi {

namespace {

// The wrapper pairs the stored row with the name of its space, which the row itself holds only as
// an id.
base::json::Value RowView(const replica::SpaceIndex& index, const replica::RowView& row) {
  return {
      {"row", row.row}, {"space", Qualified(index, row)}, {"local", replica::ToJSON(row.local)}};
}

base::Error NoReplica() { return base::Error("no replica"); }

// The organisation in the replica's own JSON form.
base::json::Value OrgView(const replica::Org& org) {
  // An organisation whose JSON does not parse shows as an empty object, so one bad entry does not
  // fail the whole list.
  return base::json::Parse(replica::OrgJSON(org)).value_or(base::json::Value::object());
}

}  // namespace

// The note count comes from the index, so the handlers that show a space load it with kCount; the
// others skip the counting.
base::json::Value SpaceView(const replica::Space& space) {
  return {{"row", space.row.row},           {"org", OrgView(space.org)},
          {"space", space.qualified},       {"my_access", Optional(space.access)},
          {"note_count", space.note_count}, {"local", replica::ToJSON(space.row.local)}};
}

// A memory_space row is its own space; other rows point to theirs through "space_id". When the
// index does not know the space, the bare id is returned, so the row can still be shown and
// traced.
std::string Qualified(const replica::SpaceIndex& index, const replica::RowView& row) {
  std::string space_id;
  if (row.model == "memory_space") {
    space_id = row.id;
  } else if (auto it = row.row.find("space_id"); it != row.row.end() && it->is_string()) {
    space_id = it->get<std::string>();
  }
  const replica::Space* space = index.ByID(space_id);
  return space ? space->qualified : space_id;
}

// Lists whose view of a space to use, in order: the person's before the agent's, and the agent's
// alone when the manager is absent or its Load fails.
std::vector<std::string> Prefer(const Context& ctx) {
  if (ctx.options.human && ctx.options.human->Load()) return {"human", "agent"};
  return {"agent"};
}

// Fails when there is no store. Handlers that call this first may therefore use the store without
// a test of their own once it has succeeded.
base::Result<replica::SpaceIndex> Index(const Context& ctx, const base::Cancel& c,
                                        replica::NoteCounts counts) {
  if (ctx.options.store == nullptr) return base::Fail(NoReplica());
  return ctx.options.store->SpaceIndex(c, Prefer(ctx), counts);
}

void MemoryRoutes::Register(httpserver::Router& router) {
  Route(router, "GET /v1/orgs", this, &MemoryRoutes::HandleOrgs);
  Route(router, "GET /v1/spaces", this, &MemoryRoutes::HandleSpaces);
  Route(router, "GET /v1/spaces/{id}", this, &MemoryRoutes::HandleSpace);
  Route(router, "GET /v1/notes", this, &MemoryRoutes::HandleNotes);
  Route(router, "GET /v1/notes/{id}", this, &MemoryRoutes::HandleNote);
  Route(router, "GET /v1/proposals", this, &MemoryRoutes::HandleProposals);
  Route(router, "GET /v1/proposals/{id}", this, &MemoryRoutes::HandleProposal);
  Route(router, "GET /v1/bindings", this, &MemoryRoutes::HandleBindings);
}

// Condition and order are SQL text, so callers pass only fixed strings there and hand over values
// from the request through args, one for each question mark. The answer is built in full before
// anything is written, so a failure can still be sent as an error.
void MemoryRoutes::RowViews(httpserver::Request& r, httpserver::ResponseWriter& w,
                            std::string_view model, std::string_view condition,
                            const base::sqlite::Args& args, std::string_view order) {
  // The store is used before Index gets a chance to report that it is missing, hence the separate
  // test.
  if (ctx_.options.store == nullptr) return InternalError(w, NoReplica());
  auto rows = ctx_.options.store->Rows(r.cancel(), model, condition, args, order);
  if (!rows) return InternalError(w, rows.error());
  auto index = Index(ctx_, r.cancel(), replica::NoteCounts::kSkip);
  if (!index) return InternalError(w, index.error());
  base::json::Value items = base::json::Value::array();
  for (const replica::RowView& row : *rows) items.push_back(RowView(*index, row));
  WriteJSON(w, 200, {{"items", std::move(items)}});
}

void MemoryRoutes::HandleOrgs(httpserver::Request& r, httpserver::ResponseWriter& w) {
  if (ctx_.options.store == nullptr) return InternalError(w, NoReplica());
  auto orgs = ctx_.options.store->Orgs(r.cancel());
  if (!orgs) return InternalError(w, orgs.error());
  base::json::Value items = base::json::Value::array();
  for (const replica::Org& org : *orgs) items.push_back(OrgView(org));
  WriteJSON(w, 200, {{"items", std::move(items)}});
}

void MemoryRoutes::HandleSpaces(httpserver::Request& r, httpserver::ResponseWriter& w) {
  auto index = Index(ctx_, r.cancel(), replica::NoteCounts::kCount);
  if (!index) return InternalError(w, index.error());
  const web::Values query = r.Query();
  const std::string org_id = query.Get("org_id");
  // Only the exact text "true" counts; "1" or "TRUE" leaves the filter on.
  const bool archived_too = query.Get("include_archived") == "true";
  base::json::Value items = base::json::Value::array();
  for (const replica::Space& space : index->List()) {
    if (!org_id.empty() && space.org.id != org_id) continue;
    // The filter keeps active spaces only, so any other status is hidden by default, not just
    // archived ones.
    if (!archived_too && space.Status() != "active") continue;
    items.push_back(SpaceView(space));
  }
  WriteJSON(w, 200, {{"items", std::move(items)}});
}

// No status filter applies here: a space that the default list hides can still be opened by its
// id.
void MemoryRoutes::HandleSpace(httpserver::Request& r, httpserver::ResponseWriter& w) {
  auto index = Index(ctx_, r.cancel(), replica::NoteCounts::kCount);
  if (!index) return InternalError(w, index.error());
  const replica::Space* space = index->ByID(r.PathValue("id"));
  if (space == nullptr) return NotFound(w, "The space");
  WriteJSON(w, 200, SpaceView(*space));
}

void MemoryRoutes::HandleNotes(httpserver::Request& r, httpserver::ResponseWriter& w) {
  auto index = Index(ctx_, r.cancel(), replica::NoteCounts::kSkip);
  if (!index) return InternalError(w, index.error());
  const web::Values query = r.Query();
  // Limits out of 1..500 all read as the default; clamping keeps them out of it as an int.
  const int limit = static_cast<int>(std::clamp<int64_t>(DecimalOr0(query.Get("limit")), 0, 501));
  const replica::NoteQuery q{.space_id = query.Get("space_id"),
                             .status = query.Get("status"),
                             .type = query.Get("type"),
                             .query = query.Get("q"),
                             .limit = limit,
                             .cursor = query.Get("cursor")};
  // The index is passed along, so it has to be loaded first; its success also proves that the
  // store exists.
  auto page = ctx_.options.store->Notes(r.cancel(), q, *index);
  if (!page) return InternalError(w, page.error());
  base::json::Value items = base::json::Value::array();
  for (const replica::NoteSummary& note : page->notes) items.push_back(replica::ToJSON(note));
  WriteJSON(w, 200, {{"items", std::move(items)}, {"next_cursor", Optional(page->next)}});
}

void MemoryRoutes::HandleNote(httpserver::Request& r, httpserver::ResponseWriter& w) {
  OneRow(r, w, "memory_note", "The note", true);
}

void MemoryRoutes::HandleProposal(httpserver::Request& r, httpserver::ResponseWriter& w) {
  OneRow(r, w, "memory_proposal", "The proposal", false);
}

// Serves both the note and the proposal. The text in what is the subject of the 404 message, so it
// is written like the start of a sentence. Only the replica's not-found error gives a 404; any
// other failure of the lookup is a 500.
void MemoryRoutes::OneRow(httpserver::Request& r, httpserver::ResponseWriter& w,
                          std::string_view model, std::string_view what, bool with_links) {
  if (ctx_.options.store == nullptr) return InternalError(w, NoReplica());
  auto row = ctx_.options.store->Row(r.cancel(), model, r.PathValue("id"));
  if (!row) {
    if (base::Is(row.error(), replica::kNotFound)) return NotFound(w, what);
    return InternalError(w, row.error());
  }
  auto index = Index(ctx_, r.cancel(), replica::NoteCounts::kSkip);
  if (!index) return InternalError(w, index.error());
  base::json::Value view = RowView(*index, *row);
  // Only a note gets the two link keys. A failure to load the links fails the whole request, so
  // the app cannot mistake it for a note without links.
  if (with_links) {
    auto links = ctx_.options.store->NoteLinks(r.cancel(), *row);
    if (!links) return InternalError(w, links.error());
    // Both keys are set to an array before the loops, so a note without links shows empty lists
    // and not missing keys. Outgoing links are objects, backlinks plain slugs.
    view["links"] = base::json::Value::array();
    for (const replica::LinkView& link : links->outgoing) {
      view["links"].push_back(replica::ToJSON(link));
    }
    view["backlinks"] = base::json::Value::array();
    for (const std::string& slug : links->incoming) view["backlinks"].push_back(slug);
  }
  WriteJSON(w, 200, view);
}

void MemoryRoutes::HandleProposals(httpserver::Request& r, httpserver::ResponseWriter& w) {
  const web::Values query = r.Query();
  // The condition that is always true lets each filter add itself with AND, whichever ones are
  // present. With space_id=s1 and status=x the text becomes "1 = 1 AND space_id = ? AND status =
  // ?" with the arguments s1 and x; each placeholder must be added in step with its argument.
  std::string condition = "1 = 1";
  base::sqlite::Args args;
  if (const std::string space_id = query.Get("space_id"); !space_id.empty()) {
    condition += " AND space_id = ?";
    args.emplace_back(space_id);
  }
  if (const std::string status = query.Get("status"); !status.empty()) {
    condition += " AND status = ?";
    args.emplace_back(status);
  }
  RowViews(r, w, "memory_proposal", condition, args, "ORDER BY space_id, id");
}

// Without a space_id, or with an empty one, the bindings of all spaces are listed. The order is
// the same in both cases: by kind, then by slug.
void MemoryRoutes::HandleBindings(httpserver::Request& r, httpserver::ResponseWriter& w) {
  constexpr std::string_view kOrder = "ORDER BY kind, slug";
  const std::string space_id = r.Query().Get("space_id");
  if (space_id.empty()) return RowViews(r, w, "memory_binding", "1 = 1", {}, kOrder);
  RowViews(r, w, "memory_binding", "space_id = ?", {space_id}, kOrder);
}

}  // namespace kavro::localapi
