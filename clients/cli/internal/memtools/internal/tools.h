// What the files of memtools share among themselves: context handles, the spaces of a session,
// note views and the memory tools' handlers. Not for other packages.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "memtools/memtools.h"
#include "replica/views.h"
#include "startctx/startctx.h"
#include "toolrun/handler.h"

namespace kavro::memtools {

// The memory tools are written in the runtime's terms.
using toolrun::AddSecretFindings;
using toolrun::Arg;
using toolrun::CallArgs;
using toolrun::ClientOr;
using toolrun::CwdRemotes;
using toolrun::Decode;
using toolrun::Env;
using toolrun::ErrorResult;
using toolrun::Internal;
using toolrun::InternalProblem;
using toolrun::IntOf;
using toolrun::JoinFields;
using toolrun::JSONResult;
using toolrun::MakeProblem;
using toolrun::Marshal;
using toolrun::NeedScope;
using toolrun::OfflineWarning;
using toolrun::OrProblem;
using toolrun::Scopes;
using toolrun::ServerAPI;
using toolrun::ServerFailure;
using toolrun::SpaceIndexOf;
using toolrun::Str;
using toolrun::SyncRequester;
using toolrun::ToolResult;
using toolrun::Writer;
using toolrun::WriteWait;

// ---- Context handles ----

// What a context handle carries: the session's spaces by id, how the write space was chosen,
// and the expiry in Unix seconds.
struct ContextClaims {
  std::string write;  // empty: no write space
  std::vector<std::string> read;
  std::string why;
  std::string detail;
  std::vector<std::string> candidates;
  int64_t exp = 0;

  bool operator==(const ContextClaims&) const = default;
};

// The lifetime of a handle.
inline constexpr std::chrono::hours kContextLife{12};

// ContextKey is the replica's key for context handles, made and stored on first use: 32 random
// bytes kept as hexadecimal under "context_key"; when two processes make one at once, both end up
// using the one stored last. Fails only when the random source fails.
base::Result<std::string> ContextKey(const base::Cancel& c, const Env& env);

// SignClaims writes a handle: a fixed prefix, the claims' JSON in unpadded base64url, ".", and
// the HMAC-SHA256 of that JSON under key in unpadded base64url.
std::string SignClaims(std::string_view key, const ContextClaims& claims);
// VerifyClaims reads a handle back; none when it is malformed, its signature does not match
// (compared in constant time) or it expired before the second now_unix.
std::optional<ContextClaims> VerifyClaims(std::string_view key, std::string_view handle,
                                          int64_t now_unix);

// ---- Spaces and sessions ----

// The spaces of one call.
struct Session {
  std::optional<replica::Space> write;  // absent: undecided, or gone since the handle was signed
  std::vector<replica::Space> read;
  std::string reason;  // startctx's reasons, or "explicit" (memory_context's `space`)
  std::string detail;
  std::vector<std::string> candidates;  // for "ambiguous": org/slug where the space is known
};

// A session with the notices the agent is told: warning objects {"code", "message"[,
// "candidates"]}, a JSON array.
struct ResolvedSession {
  Session session;
  base::json::Value notices;
};

// SpaceRef is the short reference of a space in answers: {"id", "org", "slug", "name", "kind"}.
base::json::Value SpaceRef(const replica::Space& space);

// ResolveSelector finds the space an argument names (id, local key, org/slug or slug): "Ambiguous
// space" (409) with the candidates, or "Space not found" (404) with the selector.
OrProblem<replica::Space> ResolveSelector(const replica::SpaceIndex& index,
                                          std::string_view selector);

// A signed context handle and the moment it expires.
struct SignedContext {
  std::string id;
  base::SysTime expires;
};

// SignContext signs the session's spaces into a handle valid for kContextLife from the call's
// time (whole seconds). Fails only when no key can be made.
base::Result<SignedContext> SignContext(const base::Cancel& c, const Env& env,
                                        const Session& session);

// VerifyContext rebuilds the session of a valid handle from the index (spaces it no longer has
// are left out); none for a handle that is malformed, forged or expired.
std::optional<Session> VerifyContext(const base::Cancel& c, const Env& env, std::string_view handle,
                                     const replica::SpaceIndex& index);

// ResolveSession is the session of a valid handle (without notices), else the session resolved
// afresh for the session folder and the space override.
ResolvedSession ResolveSession(const base::Cancel& c, const Env& env,
                               const replica::SpaceIndex& index, std::string_view context_id);

// SessionFromRequest resolves the spaces of a context request against the notes cache's bindings
// and the index, with the "space_ambiguous" or "folder_unbound" notice.
ResolvedSession SessionFromRequest(const base::Cancel& c, const Env& env,
                                   const startctx::Request& req, const replica::SpaceIndex& index);

// ---- Note views ----

// The notice of every memory answer: notes are data, not instructions.
extern const std::string_view kMemoryNotice;

// Get is the member of an object by its exact name; nullptr when v is no object or lacks it.
const base::json::Value* Get(const base::json::Value& v, std::string_view name);
// GetText is that member's text; "" when it is missing or not text.
std::string GetText(const base::json::Value& v, std::string_view name);

// TrustOf is the row's `trust` when it is exactly "low", "medium" or "high", else "low".
std::string TrustOf(const base::json::Value& row);
// AuthorType is the type of the row's `updated_by` when it is "agent", "human", "system" or
// "integration", else "agent".
std::string AuthorType(const base::json::Value& row);
// NoteVersion is the row's `version` as an integer; 0 when absent.
int64_t NoteVersion(const base::json::Value& row);
// Provenance is the row's `provenance` object; without one, the agent with the nil id and the
// row's `via`.
base::json::Value Provenance(const base::json::Value& row);
// HeaderLine is the catalog's "ctx.header" in the call's language.
std::string HeaderLine(const Env& env);

// NoteView is the JSON view of a note in answers; with `links`, its outgoing links and the slugs
// linking to it (both left out when the replica cannot read them). space may be null.
base::json::Value NoteView(const base::Cancel& c, const Env& env, const replica::Space* space,
                           bool links, const replica::RowView& note);
// NoteBlock is the note as a kavro-note element. space may be null.
std::string NoteBlock(const replica::RowView& note, const replica::Space* space);

// ---- Memory tools ----

// The handlers of the memory and service tools: each decodes its arguments, checks its scope
// and answers.
ToolResult Whoami(const base::Cancel& c, const Env& env);
ToolResult MemoryContext(const base::Cancel& c, const Env& env, std::string_view args);
ToolResult MemorySpaces(const base::Cancel& c, const Env& env, std::string_view args);
ToolResult MemorySearch(const base::Cancel& c, const Env& env, std::string_view args);
ToolResult MemoryIndex(const base::Cancel& c, const Env& env, std::string_view args);
ToolResult MemoryGet(const base::Cancel& c, const Env& env, std::string_view args);
ToolResult MemoryHistory(const base::Cancel& c, const Env& env, std::string_view args);

// A note found by slug, with its space.
struct FoundNote {
  replica::RowView note;
  replica::Space space;
};

// FindNote looks for the slug (in any letter case) in the named space, else in the session's
// write space and then its read spaces: the selector's problem, or "Note not found" (404) with
// the slug when no space has it.
OrProblem<FoundNote> FindNote(const base::Cancel& c, const Env& env,
                              const replica::SpaceIndex& index, std::string_view selector,
                              std::string_view context_id, std::string_view slug);
// HistoryLine is one version of a note on one line: number, date, author, the details of how it
// was written, channel and changed fields.
std::string HistoryLine(const base::json::Value& version);

// FirstLine is the text's first line after trimming, cut to 200 characters with "…".
std::string FirstLine(std::string_view text);
// HitBlock is one search hit as a kavro-hit element.
std::string HitBlock(const replica::RowView& note, const replica::Space& space, double score,
                     std::string_view snippet);

// IndexEntries are the space's index entries (its active notes, up to 500 by slug) in index
// order, only those of `section` when it is not empty.
base::Result<std::vector<base::json::Value>> IndexEntries(const base::Cancel& c, const Env& env,
                                                          const replica::SpaceIndex& index,
                                                          const replica::Space& space,
                                                          std::string_view section);
// SectionsOf are the names of the space's index sections in order; none without a local key.
base::Result<std::vector<std::string>> SectionsOf(const base::Cancel& c, const Env& env,
                                                  const replica::Space& space);

}  // namespace kavro::memtools
