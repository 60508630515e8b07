// The issue list of the desktop app, with the filter language, saved views, ordering and paging,
// and the full view of one issue.
#include <algorithm>
#include <set>

#include "base/jsonread.h"
#include "localapi/internal/api.h"
#include "localapi/internal/tracker.h"
#include "tracker/filter.h"

namespace kavro::localapi {

namespace {

constexpr int64_t kDefaultPage = 500;
constexpr int64_t kMaxPage = 1000;

// One page of a list: where it starts, how many it holds, and whether more follow.
struct Page {
  size_t offset = 0;
  size_t count = 0;
  bool more = false;
};

// PageOf reads "limit" (1 to 1000, anything else 500) and "cursor" (an offset; not a number or
// negative: 0; past the end: the end) for a list of size items.
Page PageOf(std::string_view limit_text, std::string_view cursor_text, size_t size) {
  int64_t limit = DecimalOr0(limit_text);
  if (limit < 1 || limit > kMaxPage) limit = kDefaultPage;
  const int64_t cursor = std::max<int64_t>(DecimalOr0(cursor_text), 0);
  Page page;
  page.offset = static_cast<size_t>(std::min<int64_t>(cursor, static_cast<int64_t>(size)));
  page.count = std::min(static_cast<size_t>(limit), size - page.offset);
  page.more = page.offset + page.count < size;
  return page;
}

// InvalidFilter answers a filter that does not parse: 422 "invalid_filter" with its position,
// or the validation problem for any other error.
void InvalidFilter(httpserver::ResponseWriter& w, const base::Error& err) {
  const auto* bad = base::As<tracker::FilterError>(err);
  if (bad == nullptr) return BadRequest(w, err);
  Problem(w, 422, "invalid_filter", "Invalid filter", bad->Hint(), {{"position", bad->position}});
}

// AndFilters is the tree that holds both filters, the view's first.
tracker::FilterTree AndFilters(const tracker::FilterTree& view, const tracker::FilterTree& query) {
  return {{"and", tracker::FilterTree::array({view, query})}};
}

// What a saved view changes of a list request.
struct ListRequest {
  std::optional<tracker::FilterTree> filter;
  std::string order_by;
  std::string direction;
};

// ApplyView lays the saved view's filter over the request's and, when the request names no
// order, takes the view's order and direction.
void ApplyView(const base::json::Value& view, ListRequest& req) {
  if (const base::json::Value* filter = trackview::Field(view, "filter");
      filter != nullptr && filter->is_object()) {
    req.filter = req.filter ? AndFilters(*filter, *req.filter) : *filter;
  }
  if (const base::json::Value* order = trackview::Field(view, "order_by");
      order != nullptr && order->is_object() && req.order_by.empty()) {
    req.order_by = trackview::Str(*order, "field");
    req.direction = trackview::Str(*order, "direction");
  }
}

}  // namespace

void TrackerRoutes::HandleIssues(httpserver::Request& r, httpserver::ResponseWriter& w) {
  const web::Values query = r.Query();
  const std::string project_ref = query.Get("project_id");
  const bool relations = query.Get("include_relations") == "true";
  if (relations && project_ref.empty()) {
    return BadRequest(w, base::Error("include_relations=true requires project_id"));
  }
  const std::optional<trackview::Snapshot> s = TrackerSnapshot(ctx_, r, w);
  if (!s) return;
  const trackview::Project* project = nullptr;
  if (!project_ref.empty()) {
    project = ProjectOr(w, *s, project_ref);
    if (project == nullptr) return;
  }
  base::Result<std::optional<tracker::FilterTree>> filter =
      tracker::ParseFilter(query.Get("filter"));
  if (!filter) return InvalidFilter(w, filter.error());

  ListRequest req{std::move(*filter), query.Get("order_by"), query.Get("direction")};
  if (const std::string view_id = query.Get("view_id"); !view_id.empty()) {
    base::Result<replica::RowView> view =
        ctx_.options.store->Row(r.cancel(), "saved_view", view_id);
    if (!view) return NotFound(w, "The view");
    ApplyView(view->row, req);
  }
  if (req.order_by.empty()) req.order_by = "manual";
  if (req.direction.empty()) req.direction = "asc";

  std::vector<const trackview::Issue*> issues =
      s->Filter(req.filter, project, query.Get("include_archived") == "true", ctx_.Now());
  std::set<std::string, std::less<>> selected;
  if (relations) {
    for (const trackview::Issue* issue : issues) selected.insert(issue->ID());
  }
  trackview::SortIssues(issues, req.order_by, req.direction);

  const Page page = PageOf(query.Get("limit"), query.Get("cursor"), issues.size());
  const std::vector<const trackview::Issue*> shown(issues.begin() + page.offset,
                                                   issues.begin() + page.offset + page.count);
  base::json::Value items = base::json::Value::array();
  for (const trackview::Issue* issue : shown) items.push_back(trackview::IssueItem(*s, *issue));
  base::json::Value answer = {
      {"items", std::move(items)},
      {"next_cursor", page.more ? base::json::Value(std::to_string(page.offset + page.count))
                                : base::json::Value(nullptr)}};
  if (relations) answer["relations"] = trackview::IssueEdges(*s, shown, selected);
  WriteJSON(w, 200, answer);
}

void TrackerRoutes::HandleIssue(httpserver::Request& r, httpserver::ResponseWriter& w) {
  const std::optional<trackview::Snapshot> s = TrackerSnapshot(ctx_, r, w);
  if (!s) return;
  const trackview::Issue* issue = IssueOr(w, *s, r.PathValue("id"));
  if (issue == nullptr) return;
  // Without the upload records the view shows the attachments the server knows.
  base::Result<std::vector<replica::Upload>> uploads =
      ctx_.options.store->uploads().List(r.cancel(), issue->ID(), "");
  WriteJSON(w, 200,
            trackview::IssueView(*s, *issue, uploads ? *uploads : std::vector<replica::Upload>{},
                                 [this](std::string_view id, std::string_view name) {
                                   return Cached(ctx_, id, name);
                                 }));
}

}  // namespace kavro::localapi
