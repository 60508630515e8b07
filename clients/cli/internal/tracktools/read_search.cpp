// The search tool: issues and projects from the tracker, then notes from the notes cache, all on
// this machine.
#include <nlohmann/json.hpp>

#include "cache/cache.h"
#include "replica/store.h"
#include "tracktools/internal/read.h"

namespace kavro::tracktools {
namespace {

// Uses the same nine keys as the note hits, so that clients can read the merged list uniformly. A
// tracker hit has no space, and its state is null unless it is an issue.
base::json::Value TrackerHit(const trackview::Hit& h) {
  return {{"id", h.id},
          {"key", trackview::TextOrNull(h.key)},
          {"project", h.project},
          {"score", h.score / 10},
          {"snippet", h.snippet},
          {"space", nullptr},
          {"state", h.type == "issue" ? base::json::Value(h.state) : base::json::Value(nullptr)},
          {"title", h.title},
          {"type", h.type}};
}

// The note hits of the query, in the cache's order; none when the spaces or the cache cannot be
// read. With a project, only its memory space is searched.
base::json::Value NoteHits(const base::Cancel& c, const Env& env, const trackview::Snapshot& snap,
                           const trackview::Project* project, const std::string& query,
                           int64_t limit) {
  // Returned empty on early failure, so a search that cannot reach the notes still answers with
  // its tracker hits.
  base::json::Value hits = base::json::Value::array();
  base::Result<replica::SpaceIndex> index = SpaceIndexOf(c, env);
  if (!index) return hits;
  // Unset means that no project narrows the search. Set but empty is a different case, so the
  // emplace below has to happen even when no space is found; otherwise a project without a space
  // would search them all.
  std::optional<std::vector<std::string>> keys;
  if (project) {
    // A project without a space of its own here searches no space at all.
    keys.emplace();
    const replica::Space* space = index->ByID(trackview::Str(project->row.row, "memory_space_id"));
    if (space && !space->key.empty()) keys->push_back(space->key);
  }
  base::Result<std::vector<cache::Hit>> found = env.store->cache().Search(c, query, keys, limit);
  if (!found) return hits;
  for (const cache::Hit& hit : *found) {
    const replica::Space* space = index->ByKey(hit.space);
    // A hit in a space that the index does not know is dropped, as there is no space id to look
    // the note up with.
    if (!space) continue;
    base::Result<std::vector<replica::RowView>> rows =
        env.store->Rows(c, "memory_note", "space_id = ? AND slug = ?", {space->row.id, hit.slug});
    // The cache names a note only by space and slug, while id and title come from the stored row.
    // A hit whose row is missing or cannot be read is left out, so fewer hits than the limit may
    // come back.
    if (!rows || rows->empty()) continue;
    const replica::RowView& note = rows->front();
    // May be null for a space that belongs to no project; the hit is then kept with a null
    // project.
    const trackview::Project* owner = trackview::BySpace(snap, space->row.id);
    hits.push_back(
        {{"id", note.id},
         {"key", hit.slug},
         {"project", owner ? base::json::Value(owner->Qualified()) : base::json::Value(nullptr)},
         {"score", 0.5},
         {"snippet", JoinFields(hit.snippet)},
         {"space", space->qualified},
         {"state", nullptr},
         {"title", trackview::Str(note.row, "name")},
         {"type", "note"}});
  }
  return hits;
}

}  // namespace

// Searches the tracker first and the notes second, and joins the two lists without sorting them
// again by score.
ToolResult TrackerSearch(const base::Cancel& c, const Env& env, std::string_view args) {
  std::string query, project;
  std::vector<std::string> types;
  int64_t limit = 0;
  if (auto bad = Decode(
          args, {{"query", &query}, {"types", &types}, {"project", &project}, {"limit", &limit}})) {
    return ErrorResult(*bad);
  }
  if (auto missing = NeedScope(c, env, {"issues:read", "memory:read"})) {
    return ErrorResult(*missing);
  }
  // A limit out of range becomes 20 and is not clamped: 80 gives 20, not 50. The upper bound also
  // keeps the cast to int below within range.
  if (limit < 1 || limit > 50) limit = 20;
  std::set<std::string, std::less<>> wanted(types.begin(), types.end());
  // Without types all three kinds are searched.
  if (wanted.empty()) wanted = {"issue", "project", "note"};

  OrProblem<trackview::Snapshot> snap = LoadSnapshot(c, env);
  if (!snap) return ErrorResult(snap.error());
  OrProblem<const trackview::Project*> scoped = ScopeProject(c, env, *snap, project);
  if (!scoped) return ErrorResult(scoped.error());
  const trackview::Project* scope = *scoped;

  base::json::Value hits = base::json::Value::array();
  for (const trackview::Hit& h : trackview::Search(*snap, query, wanted, static_cast<int>(limit),
                                                   scope ? scope->Qualified() : "")) {
    hits.push_back(TrackerHit(h));
  }
  // Notes are fetched with the full limit of their own, so up to twice the limit can be gathered
  // before the cut below.
  if (wanted.contains("note")) {
    for (base::json::Value& h : NoteHits(c, env, *snap, scope, query, limit)) {
      hits.push_back(std::move(h));
    }
  }
  // Cuts from the end, where the notes are. With limit 20, 15 tracker hits and 20 notes make 35,
  // and only the first 5 notes stay; 20 tracker hits leave no room for notes.
  if (hits.size() > static_cast<size_t>(limit)) {
    hits.erase(hits.begin() + limit, hits.end());
  }
  return JSONResult({{"hits", std::move(hits)}, {"notice", kDataNotice}});
}

}  // namespace kavro::tracktools
