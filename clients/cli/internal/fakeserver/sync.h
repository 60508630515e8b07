// The organisations' sync data that the fake server keeps: their logs of changes, the rows that
// bootstraps send, their schema hashes and memory spaces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancel.h"

namespace kavro::fakeserver {

// The server's shared state (internal/state.h).
struct State;

// A change of an organisation's sync log.
struct SyncChange {
  std::string group;
  std::string op = "update";  // insert, update, archive, delete, group_added, group_removed, ...
  std::string model;
  std::string id;
  std::string row;  // the row's server data as a JSON object; empty: none sent
  std::string target_group;
};

// What becomes of a mutate request that carries a mutation of a row (Sync::DropPostsOf).
enum class PostDrop {
  kNone,        // answered as ever
  kUnapplied,   // its connection is reset once it is read: nothing of it is applied
  kAnswerLost,  // applied as ever, its results kept, then its connection is reset unanswered
};

class Sync {
 public:
  explicit Sync(State& state) : state_(&state) {}
  Sync(const Sync&) = delete;
  Sync& operator=(const Sync&) = delete;

  // AddChange appends a change to the organisation's sync log under its next sync id, which it
  // returns. Row changes keep the rows that bootstraps send ("delete" drops the row) and list
  // their group; "group_added" and "group_removed" list and unlist their target group.
  // Delta pages (GET /v1/sync/delta) send the log after the caller's cursor.
  int64_t AddChange(std::string_view org, SyncChange change);
  // The organisation's current sync id (0 before its first change).
  int64_t ID(std::string_view org) const;
  // The row's server data as JSON text; none when the organisation has no such row.
  std::optional<std::string> Row(std::string_view org, std::string_view model,
                                 std::string_view id) const;
  // When the last whole bootstrap of the organisation had its last byte handed to the connection;
  // none before one.
  std::optional<base::Clock::time_point> BootstrapSent(std::string_view org) const;
  // The schema hashes that delta pages and bootstraps of the organisation send.
  void SetSchemaHashes(std::string_view org, std::map<std::string, std::string> hashes);
  // A fault: bootstraps of the organisation send their header and then their row lines over and
  // over, never an end line, until the client goes away.
  void SetEndlessBootstrap(std::string_view org);
  // The memory spaces that GET /v1/memory/spaces lists for the organisation, with the caller's
  // access ("my_access").
  void SetSpaces(std::string_view org, std::map<std::string, std::string> access);
  // A fault of a proxy in front of the server: a mutate request whose body is longer than `bytes`
  // is answered 413 with a page of text, not a problem; 0 lifts the limit.
  void SetMutateBodyLimit(size_t bytes);
  // The organisation's mutate requests are answered with a problem of this status and code, as
  // from a server that refuses the caller there; status 0 ends the refusal.
  void RefuseMutations(std::string_view org, int status, std::string code);
  // Whether the organisation refuses an update or archive of a memory note whose base version is
  // older than the row's as "stale_mutation" (409, not retryable), whatever its rule, as a server
  // that keeps the versions of notes does; off by default, when such an edit merges.
  void RefuseStaleNoteEdits(std::string_view org, bool refuse);
  // A mutate request that carries a mutation of the row is answered with a problem of this
  // status, as from a server that fails on that one write while it takes the others; status 0
  // ends the fault.
  void FailMutationsOf(std::string_view id, int status);
  // The connection of a mutate request that carries a mutation of the row is reset unanswered,
  // as by a network that always cuts that write's posts; before or after the server applied it.
  void DropPostsOf(std::string_view id, PostDrop drop);
  // The insert of the row is answered on its own with a retryable failure ("failed", problem
  // "try_again"), kept for nothing, while the others of its request are answered as ever, as
  // from a server that cannot make that one row for the moment; false ends the fault.
  void RetryInsertOf(std::string_view id, bool on);
  // As the server does, a mutation whose own row (but for an insert) or a row its data names
  // (issue_id, parent_id, related_issue_id, milestone_id, project_id, comment_id, from_note_id,
  // to_note_id) the organisation does not hold is answered "rejected" with the problem
  // "<model>_not_found" ("note_not_found" for a memory note), and an attachment of such an issue
  // or comment gets 404 with it; false (the default) takes them all.
  void RequireNamedRows(bool on);

 private:
  State* state_;
};

}  // namespace kavro::fakeserver
