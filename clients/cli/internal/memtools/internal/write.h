// The path every memory tool that writes shares, from the agent's arguments to a queued change of
// the replica and back to an answer: the target space, the writability of a space, the
// enrichment of a version conflict and the answer of a note write (the submission with its
// bounded wait is the runtime's). Not for other packages (the secret check, which the app's
// routes use too, is in memtools.h).
//
// Everything runs on the thread of the tool call.
#pragma once

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "memtools/internal/tools.h"
#include "replica/batch.h"
#include "replica/outbox.h"
#include "replica/views.h"

namespace kavro::memtools {

using toolrun::Key;
using toolrun::Outcome;
using toolrun::Submit;
using toolrun::WriteOutcome;

// ---- The shared path ----

// Where a write goes. Candidates are set only for a session that could not decide between
// several spaces: the space is then the personal space, and the caller decides what that means.
struct WriteTarget {
  replica::Space space;
  std::vector<std::string> candidates;  // org/slug where the index knows the space
};

// FindWriteTarget is the space named by the `space` argument (never with candidates), else the
// session's write space, else the personal space; "Space not found" (404) when the replica holds
// no personal space.
OrProblem<WriteTarget> FindWriteTarget(const base::Cancel& c, const Env& env,
                                       const replica::SpaceIndex& index, std::string_view space,
                                       std::string_view context_id);

// WriteTargetOfCall is the start of every note write: the scope check (any of `scopes`), the
// agent's space index and the target space.
OrProblem<WriteTarget> WriteTargetOfCall(const base::Cancel& c, const Env& env,
                                         std::initializer_list<std::string_view> scopes,
                                         std::string_view space, std::string_view context_id);

// WritableNote is the start of every change of an existing note: the scope check (any of
// "memory:write" and "memory:propose"), the agent's space index, the note by its slug and the
// writability of its space.
OrProblem<FoundNote> WritableNote(const base::Cancel& c, const Env& env, std::string_view space,
                                  std::string_view context_id, std::string_view slug);

// ReadOnlyForAgents refuses a space whose row switches agents to read-only ("space_read_only").
std::optional<Problem> ReadOnlyForAgents(const replica::Space& space);
// CheckWritable refuses a space that is read-only for agents, then one where the agent has exactly
// the access "read" ("space_access_denied"); any other level, none included, passes.
std::optional<Problem> CheckWritable(const replica::Space& space);

// ConflictProblem adds `current` (the memory notice and the note's view) to a refusal of the
// server whose code is "version_conflict" (others are returned as they are), once the note's row
// reached the conflict's current_version or after the conflict wait (Env::conflict_wait; 0: 1.5 s)
// of polling every 100 ms, whichever comes first; the problem unchanged when the row cannot be
// read.
Problem ConflictProblem(const base::Cancel& c, const Env& env, Problem problem,
                        std::string_view note_id, const replica::Space& space);

// CopyFindings sets the answer's `findings` to those of the server's result, as it sent them,
// when it sent any.
void CopyFindings(const replica::MutationResult& result, base::json::Value& answer);

// FillOutcome writes the server's final result into a memory_write answer: findings, the status
// and reason the outcome gives, version, proposal and note ids, and the note's trust. `updated`:
// the write changed an existing note.
void FillOutcome(const base::Cancel& c, const Env& env, base::json::Value& answer,
                 const replica::MutationResult& result, bool updated);

// What the writer tells about itself in `provenance`; empty members were not given.
struct ProvenanceInput {
  std::string client, model, session_id, issue, source;
  std::optional<bool> external_content;
};

// DecodeProvenance reads the `provenance` argument strictly; absent or null gives no members.
OrProblem<ProvenanceInput> DecodeProvenance(const std::optional<base::json::Value>& raw);

// GivenProvenance is the object of the provenance members the agent gave, and no others.
base::json::Value GivenProvenance(const ProvenanceInput& given);

// ProvenanceOf is the provenance object of a note write or proposal: the tool as "source", the
// client's description as "client", then every member the agent gave.
base::json::Value ProvenanceOf(const Env& env, std::string_view tool, const ProvenanceInput& given);

// QueuedWarning is the answer's warning list of a note write or proposal that stayed queued: that
// the sign-in sending it has ended, when the server ended it (the entry waits for the next
// sign-in), else that Kavro is offline.
base::json::Value QueuedWarning(const Env& env);

// ---- The memory write tools ----

// The arguments of memory_propose, and of the proposal a memory_write of an undecided session
// becomes.
struct ProposeArgs {
  std::string space;
  std::string slug;
  std::optional<std::string> name, description, type, body;
  std::optional<int64_t> base_version;
  std::optional<std::string> section;
  std::string rationale;
  std::optional<std::string> evidence;
  std::string idempotency_key;
  ProvenanceInput provenance;
  std::string context_id;
};

// Propose checks and submits a proposal about the slug in `space` (its `space` and
// `context_id` are not looked at) and answers as memory_propose does.
ToolResult Propose(const base::Cancel& c, const Env& env, const replica::Space& space,
                   const ProposeArgs& args);

ToolResult MemoryWrite(const base::Cancel& c, const Env& env, std::string_view args);
ToolResult MemoryPropose(const base::Cancel& c, const Env& env, std::string_view args);
ToolResult MemoryLink(const base::Cancel& c, const Env& env, std::string_view args);
ToolResult MemoryArchive(const base::Cancel& c, const Env& env, std::string_view args);

}  // namespace kavro::memtools
