// The notes cache: the tables of cache.db that hold memory notes ready for reading and full-text
// search, with their links, MEMORY.md entries and sections, stored versions, archived notes,
// bindings of remotes and folders to spaces, and the organisation of each space.
//
// The schema version is the file's user_version. The same file holds the replica's own tables;
// the replica runs its statements on the pools of the handles opened here, so that every write of
// a process goes through one writer connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sqlite.h"
#include "memfmt/version.h"

namespace kavro::cache {

// OpenRead's two errors that callers test: "cache does not exist" and "cache schema version
// mismatch".
inline constexpr base::Kind kNoCache{"cache does not exist"};
inline constexpr base::Kind kSchemaMismatch{"cache schema version mismatch"};
base::Error ErrNoCache();
base::Error ErrSchemaMismatch();

inline constexpr int kSchemaVersion = 2;

// How long a search may run, whatever its caller's token allows.
inline constexpr std::chrono::seconds kSearchTimeout{10};

// The statements that make, complete and remove the notes-cache schema, in running order.
extern const std::vector<std::string_view> kCreateSchema;
extern const std::vector<std::string_view> kLateSchema;
extern const std::vector<std::string_view> kDropSchema;

// A space bound to a git remote ("remote") or a folder ("folder").
struct Binding {
  std::string kind;
  std::string key;
  std::string space;
  std::vector<std::string> candidates;  // the claiming spaces when two or more claim the key
};

struct SpaceStat {
  std::string space;
  int64_t notes = 0;
};

// One note with its place in MEMORY.md.
struct NoteRow {
  std::string space, slug, file_name, name, description, type;
  bool pinned = false;
  std::string trust, author_type, updated, body;
  bool in_index = false;
  std::string index_title, index_hook, section;
  int64_t section_pos = -1;  // -1: no entry, or its section is not listed
  int64_t position = 0;      // 0 when there is no entry
};

// One ranked match; lower rank is better.
struct Match {
  std::string space, slug;
  double rank = 0;
};

struct Hit {
  std::string space, slug, name, description, type, trust, snippet;
  double rank = 0;
};

struct ArchivedNote {
  std::string slug, file_name, name, description, type, archived_at, commit, message;
};

// JSON forms as the agent tools and the command line print them (members in field order, the
// optional ones left out when empty).
base::json::Value ToJSON(const Binding& b);
base::json::Value ToJSON(const SpaceStat& s);
base::json::Value ToJSON(const NoteRow& n);
base::json::Value ToJSON(const Match& m);
base::json::Value ToJSON(const Hit& h);
// A version without its content and commit time.
base::json::Value ToJSON(const memfmt::NoteVersion& v);
base::json::Value ToJSON(const ArchivedNote& a);

struct Opened;

// Tests: called between the steps of opening the file for writing, with the step's name:
// "waiting" when the writer first waits for another connection's lock on the file (see
// base::sqlite::Options::on_wait, also called later on), "cache checked" once the upgrade's
// transaction has read the schema version again and changed nothing yet.
using OpenHook = std::function<void(std::string_view step)>;

// How OpenWrite opens the file.
struct WriteOptions {
  // Copying the write-ahead log back into the file happens on a thread of the writer's own
  // (base::sqlite::Options::checkpoint_apart), not in the commit that filled it.
  bool checkpoint_apart = false;
  OpenHook on_step;
};

// A handle on the notes cache: a pool, the querier every query goes through (the pool, or the
// transaction of a snapshot) and the file's path. Copies share the pool; a handle may be used from
// several threads, a snapshot view only inside its function.
class DB {
 public:
  // Closes the pool; handles sharing it fail afterwards.
  base::Status Close() const;
  // The pool, for callers that run their own statements.
  std::shared_ptr<base::sqlite::Pool> SQL() const { return pool_; }
  const std::string& path() const { return path_; }

  // Runs fn with a view whose queries all read one state of the file, then ends that read
  // transaction; returns fn's error, or the error of beginning.
  base::Status Snapshot(const base::Cancel& c,
                        const std::function<base::Status(const DB&)>& fn) const;

  // Stores a binding (kind "remote" or "folder", else "unknown binding kind %q") and drops the
  // key's candidates; its candidates field is not read.
  base::Status Bind(const base::Cancel& c, const Binding& b) const;
  // Every binding by kind and key, with its candidates when two or more spaces claim it.
  base::Result<std::vector<Binding>> Bindings(const base::Cancel& c) const;
  // Space key to the slug of its organisation.
  base::Result<std::map<std::string, std::string>> SpaceOrgs(const base::Cancel& c) const;
  // Note counts of the spaces that have notes and show, by space.
  base::Result<std::vector<SpaceStat>> Stats(const base::Cancel& c) const;
  // The space keys no read finds while a first sync moves their notes in (HideSpace, write.h).
  // The reads below that take keys leave that to their caller but Search.
  base::Result<std::set<std::string, std::less<>>> HiddenSpaces(const base::Cancel& c) const;

  // Every note of the spaces, by space, then slug.
  base::Result<std::vector<NoteRow>> Notes(const base::Cancel& c,
                                           const std::vector<std::string>& spaces) const;
  // Up to limit matches of a ready full-text query in the spaces, best first (ties by slug). An
  // empty query or space list gives nothing without touching the file.
  base::Result<std::vector<cache::Match>> Match(const base::Cancel& c, std::string_view query,
                                                const std::vector<std::string>& spaces,
                                                int64_t limit) const;
  // Up to limit hits for free text, best first (ties by space, then slug): all terms first, and
  // when two or more terms find nothing together, any of them. No spaces given searches all that
  // show; an empty list finds nothing; a hidden space is not searched; a negative limit takes
  // every hit. Snippets are made for the hits returned only, from a window of a long body, and
  // hold at most 400 characters. The search reads one state of the file and ends with
  // kDeadlineExceeded after kSearchTimeout.
  base::Result<std::vector<Hit>> Search(const base::Cancel& c, std::string_view text,
                                        const std::optional<std::vector<std::string>>& spaces,
                                        int64_t limit) const;
  // Reads for a caller that shows a few notes of many, in the order it shows them; `types`, when
  // not empty, keeps only notes of those types. Each streamed read calls `each` with one note
  // until `each` returns false, and reads no further.

  // Whether the space holds a note (of the types).
  base::Result<bool> HasNotes(const base::Cancel& c, std::string_view space,
                              const std::vector<std::string>& types) const;
  // The number of notes of the space (of the types).
  base::Result<int64_t> CountNotes(const base::Cancel& c, std::string_view space,
                                   const std::vector<std::string>& types) const;
  // The pinned notes of the spaces, with their space, slug, type and updated time only.
  base::Result<std::vector<NoteRow>> PinnedNotes(const base::Cancel& c,
                                                 const std::vector<std::string>& spaces) const;
  // One note with its index placement, as Notes gives it; nothing when there is none.
  base::Result<std::optional<NoteRow>> Note(const base::Cancel& c, std::string_view space,
                                            std::string_view slug) const;
  // The space's notes newest first (ties by slug), without their index placement: all of them,
  // or, with a type, the ones of that type that are not pinned. A note whose body `wanted` (when
  // given) refuses is passed over without the rest of its row being read.
  base::Status NewestNotes(const base::Cancel& c, std::string_view space,
                           std::optional<std::string_view> type,
                           const std::function<bool(NoteRow&&)>& each,
                           const std::function<bool(std::string_view body)>& wanted = {}) const;
  // The space's notes (of the types) without their bodies, in the order of the memory index:
  // notes with an index entry by the position of its section (-1 for a section that is not
  // listed), then its position, then slug; then the others newest first, then by slug.
  base::Status IndexOrder(const base::Cancel& c, std::string_view space,
                          const std::vector<std::string>& types,
                          const std::function<bool(NoteRow&&)>& each) const;

  // The note's stored versions by sequence number; the cache keeps no commit time.
  base::Result<std::vector<memfmt::NoteVersion>> Versions(const base::Cancel& c,
                                                          std::string_view space,
                                                          std::string_view slug) const;
  // The archived note, or nothing when the slug was never archived.
  base::Result<std::optional<ArchivedNote>> Archived(const base::Cancel& c, std::string_view space,
                                                     std::string_view slug) const;

 private:
  friend base::Result<Opened> OpenWrite(const std::string& path, WriteOptions options);
  friend base::Result<DB> OpenRead(const std::string& path, int64_t map_bytes);
  DB(std::shared_ptr<base::sqlite::Pool> pool, base::sqlite::Querier* q, std::string path)
      : pool_(std::move(pool)), q_(q), path_(std::move(path)) {}
  // Runs fn on this view, or on a snapshot when this handle is not one, so that several
  // statements read one state of the file.
  base::Status OneState(const base::Cancel& c,
                        const std::function<base::Status(const DB&)>& fn) const;
  // The spaces a search of `spaces` (none: all) reads: those given, or all those holding notes
  // while some are hidden, without the hidden ones.
  base::Result<std::optional<std::vector<std::string>>> SearchedSpaces(
      const base::Cancel& c, const std::optional<std::vector<std::string>>& spaces) const;
  base::Result<std::vector<Hit>> RunSearch(const base::Cancel& c,
                                           const std::vector<std::string>& terms,
                                           std::string_view op,
                                           const std::optional<std::vector<std::string>>& spaces,
                                           int64_t limit) const;

  std::shared_ptr<base::sqlite::Pool> pool_;
  base::sqlite::Querier* q_;  // pool_ itself, or a snapshot's transaction
  std::string path_;
};

struct Opened {
  DB db;
  bool recreated = false;  // the file held another schema version, whose tables were dropped
};

// Opens or creates the file for writing (its folders 0700, the file 0600) and brings the schema
// to version 2; reports whether another version's tables were dropped. Any number of processes
// may open one file at once: the schema is changed in a write transaction that reads the version
// again, so only the first of them changes it. Fails with "open cache: …", "drop old cache
// schema: …" or "create cache schema: …", leaving nothing open.
base::Result<Opened> OpenWrite(const std::string& path, WriteOptions options = {});

// Opens an existing file of schema version 2 read-only. Fails with kNoCache when it does not
// exist (creating nothing), kSchemaMismatch at another version, or "open cache: …". With
// map_bytes, reads map that much of the file (base::sqlite::ReaderOptions).
base::Result<DB> OpenRead(const std::string& path, int64_t map_bytes = 0);

// The search terms of free text: lower-cased runs of letters and digits of at least two
// characters, each once, in order of first appearance.
std::vector<std::string> Terms(std::string_view text);

// One quoted full-text term: Cyrillic terms lose their last 2 characters from 6 characters on
// and their last 1 at 4 or 5; a "*" (prefix match) follows when the term has 4 or more characters.
std::string PrefixTerm(std::string_view term);

// The full-text query of terms joined by op ("AND" or "OR"); a term with a blank is a phrase.
std::string BuildQuery(const std::vector<std::string>& terms, std::string_view op);

}  // namespace kavro::cache
