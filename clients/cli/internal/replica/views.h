// What the agent tools, the tracker views and the desktop app read of the replica (Store's read
// views, store.h): effective rows with their local state, memory spaces with their keys and
// access levels and the resolution of a typed space reference, note summaries and links, and the
// display order of workflow states. Views read committed state through the reader connections.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "replica/account.h"

namespace kavro::replica {

// The local side of an effective row.
struct Local {
  std::string state;     // "synced", "pending_update", "pending_insert" or "pending_delete"
  bool pending = false;  // state is not "synced", or an entry is unfinished
  std::vector<std::string> mutations;  // the row's unfinished queue entries, in queue order
};

// The local sides of rows, by organisation id and id.
using Locals = std::map<std::pair<std::string, std::string>, Local>;

// One effective row: a row that exists locally, with its server data and pending edits laid over.
struct RowView {
  std::string org_id;
  std::string model;
  std::string id;
  std::string group;
  base::json::Value row;  // the effective object
  Local local;
};

// A memory space as the tools show it.
struct Space {
  RowView row;             // its "memory_space" row
  Org org;                 // its organisation; an unlisted one as its id, named by its id
  std::string qualified;   // organisation slug, "/", space slug
  std::string key;         // its local space key; empty when it has none
  std::string access;      // the first asked participant's access level that is recorded
  int64_t note_count = 0;  // its active notes; 0 when they were not counted

  // The row's members of those names as text (empty when missing or not text).
  std::string Slug() const;
  std::string Kind() const;
  std::string Status() const;
  std::string Name() const;
};

// Whether a space list counts each space's active notes. Counting reads every note row of the
// replica, so only what shows the counts asks for them.
enum class NoteCounts { kSkip, kCount };

// A space reference that names several spaces; the payload of the error is the candidates.
inline constexpr base::Kind kAmbiguous{"ambiguous space"};
struct Ambiguous {
  std::vector<std::string> candidates;  // qualified names, ascending
};
// "ambiguous space: " and the candidates joined with ", ".
base::Error ErrAmbiguous(std::vector<std::string> candidates);

// The spaces in display order (the personal space first, then by qualified name), by id and by
// key.
class SpaceIndex {
 public:
  explicit SpaceIndex(std::vector<Space> spaces);

  const std::vector<Space>& List() const { return list_; }
  // The space with the id or key; nullptr when there is none.
  const Space* ByID(std::string_view id) const;
  const Space* ByKey(std::string_view key) const;

  // The space a user or agent typed, compared exactly: an id, else a key, else "org/slug", else
  // a slug that one space has. kNotFound for an empty or unknown reference, kAmbiguous for a slug
  // that several spaces have.
  base::Result<Space> Resolve(std::string_view ref) const;

 private:
  std::vector<Space> list_;
  std::map<std::string, size_t, std::less<>> by_id_;
  std::map<std::string, size_t, std::less<>> by_key_;
};

// One note as listings and searches show it.
struct NoteSummary {
  std::string id, space_id;
  std::string space;  // the qualified name of its space
  std::string slug, name, description, type;
  bool pinned = false;
  std::string status, trust;
  int64_t version = 0;
  std::string updated_at;
  base::json::Value display_author;  // as stored; null when missing
  base::json::Value index;           // an object
  std::string snippet;               // search hits only
  Local local;
};

// What Store::Notes lists or searches.
struct NoteQuery {
  std::string space_id;  // empty: every space
  std::string status;    // empty: "active"; "all": any; a search ignores it
  std::string type;      // empty: any
  std::string query;     // empty: a listing by space and slug; else a full-text search
  int limit = 100;       // 1..500; anything else is 100
  std::string cursor;    // the next cursor of the page before; empty or unreadable: the start
};

// A page of notes and the cursor of the next page (empty when there is none).
struct NotePage {
  std::vector<NoteSummary> notes;
  std::string next;
};

// A link of a note to a slug.
struct LinkView {
  std::string id;  // the link row's id
  std::string to_slug;
  std::string to_note_id;  // empty: null in JSON
  std::string origin;
};

// A note's links: its own, ordered by target slug, and the slugs of the notes linking to it,
// ascending.
struct Links {
  std::vector<LinkView> outgoing;
  std::vector<std::string> incoming;
};

// The summary of a note's row: its text members, pinned only when true, version cut to an
// integer, index an object; no snippet.
NoteSummary Summary(const RowView& note, std::string_view qualified);

// JSON forms, members in field order: Local as "state", "pending", "mutations" (never null);
// NoteSummary with "snippet" left out when empty; LinkView with "to_note_id" null when empty.
base::json::Value ToJSON(const Local& local);
base::json::Value ToJSON(const NoteSummary& note);
base::json::Value ToJSON(const LinkView& link);

// Sorts workflow state rows, stably: by category (triage, backlog, unstarted, started,
// completed, canceled; any other counts as triage), then position (0 when not a number), then
// name in byte order.
void SortStates(std::vector<base::json::Value>& states);

}  // namespace kavro::replica
