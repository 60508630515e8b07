// The memory context a session receives when it starts: which spaces the session writes to and
// reads from (space resolution), how untrusted note text is made safe to stand inside the memory
// tags that agents receive (safe text), and the assembly of header, memory index, mandatory notes
// and relevant notes from the notes cache within a size budget (Build).
//
// Everything here is stateless: the tables are constants and Build reads the notes cache inside
// one read snapshot, so any thread may call any function at any time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "gitinfo/gitinfo.h"

namespace kavro::cache {
class DB;
struct Binding;
}  // namespace kavro::cache

namespace kavro::startctx {

// ---- Budgets ----

inline constexpr std::string_view kUnitChars = "chars";
inline constexpr std::string_view kUnitTokens = "tokens";

// A size budget. In "chars" a character costs its UTF-16 code units; in "tokens" the budget is
// counted in quarter tokens, an ASCII character costing one quarter and any other character two.
// Any unit but "tokens" counts as "chars".
struct Budget {
  std::string unit;
  int64_t limit = 0;

  // The budget with its limit lowered to n (n is taken as given).
  Budget Lower(int64_t n) const;
  // Whether the text's cost is within the budget.
  bool Fits(std::string_view text) const;
  // The text's size in the budget's unit, rounded up.
  int64_t Measure(std::string_view text) const;

  // The text's cost in the budget's small units (UTF-16 code units or quarter tokens).
  int64_t Cost(std::string_view text) const;
  // The budget in small units: limit times 1 (chars) or 4 (tokens).
  int64_t Max() const;
  // The text unchanged when it fits; else its longest start whose cost leaves room for "…",
  // followed by "…".
  std::string Clip(std::string_view text) const;

  bool operator==(const Budget&) const = default;
};

// The default budget of a client not in the table: 2000 tokens.
Budget DefaultBudget();
// The client's default budget: "claude-code" 9000 chars, "codex" 2000 tokens, "claude-desktop"
// 4000 tokens, any other client DefaultBudget().
Budget BudgetFor(std::string_view client);
// The budget of a request: the default for a limit of 0 or less, the limit when it is lower than
// the default, and above the default only up to the client's maximum ("claude-desktop": 20000).
Budget BudgetWithLimit(std::string_view client, int64_t limit);
// The most relevant notes a client's context shows: 8, 3, 6, else 3.
int NoteCount(std::string_view client);

// Size is the text's length in UTF-16 code units; EstimateTokens its estimated tokens, rounded up.
int64_t Size(std::string_view text);
int64_t EstimateTokens(std::string_view text);

// ---- Space resolution ----

inline constexpr std::string_view kPersonal = "personal";

// The reasons a write space was chosen.
inline constexpr std::string_view kReasonEnv = "env";
inline constexpr std::string_view kReasonConfig = "config";
inline constexpr std::string_view kReasonRemote = "remote";
inline constexpr std::string_view kReasonFolder = "folder";
inline constexpr std::string_view kReasonAmbiguous = "ambiguous";
inline constexpr std::string_view kReasonDefault = "default";

// What decided the spaces of one working folder.
struct Resolution {
  std::string write;                    // space key new notes go to; "personal" by default
  std::vector<std::string> read;        // spaces the session reads, no empties or repeats
  std::string reason;                   // one of the kReason* texts
  std::string detail;                   // "KAVRO_SPACE", ".kavro/config.toml", a remote, a folder
  std::vector<std::string> candidates;  // the competing spaces of an ambiguous decision, sorted

  bool operator==(const Resolution&) const = default;
};

// The JSON form: write, read, reason, detail and candidates (the last two left out when empty).
base::json::Value ToJSON(const Resolution& r);

// The top-level keys of a repository's .kavro/config.toml.
struct RepoConfig {
  std::string space;
  std::vector<std::string> read;
  bool found = false;  // the space is set or the read list has an entry

  bool operator==(const RepoConfig&) const = default;
};

// ReadRepoConfig reads `space` and `read` before the first table of .kavro/config.toml under
// root. An empty root or a file that cannot be opened (or is not a regular file) gives nothing.
RepoConfig ReadRepoConfig(std::string_view root);

// ---- The request ----

// What one context build is for.
struct Request {
  std::string client;                // AI client name; chooses the budget
  std::string dir;                   // working folder, absolute, links resolved
  std::string root;                  // repository root; empty outside a repository
  std::string branch;                // current branch; empty when detached or outside
  std::vector<std::string> remotes;  // normalised remote addresses, "origin" first
  std::string space;                 // the session's space override (KAVRO_SPACE); may be empty
  std::string lang;                  // message language of the text ("en", else Russian)
  int64_t limit = 0;                 // requested budget limit; 0 or less means the default
};

// NewRequestCtx fills client, dir, root, branch and remotes for folder: the folder made absolute
// and its links resolved (each step kept only when it succeeds), the git facts taken from known
// when the caller read them for that folder, else detected. Space, lang and limit stay empty.
Request NewRequestCtx(const gitinfo::KnownFacts& known, std::string_view client,
                      std::string_view folder);
// NewRequest is NewRequestCtx without known facts.
Request NewRequest(std::string_view client, std::string_view folder);

// Resolve decides the write and read spaces of the request's folder from its override, the
// repository's .kavro/config.toml (at root, else at dir) and the bindings. Never fails.
Resolution Resolve(const Request& req, const std::vector<cache::Binding>& bindings);

// ---- Safe text ----

// Invisible: the zero-width and bidirectional-control characters U+200B-U+200F, U+202A-U+202E,
// U+2060-U+2069 and U+FEFF.
bool Invisible(char32_t c);

// Clean is multi-line safe text: invisible characters and controls (all but tab and line feed)
// removed, and every "<" that would open or close a kavro-* element written as "&lt;".
std::string Clean(std::string_view text);
// Line is Clean on one line: controls become blanks and runs of white space one blank, with
// none at either end.
std::string Line(std::string_view text);
// Attr is one line for a double-quoted attribute value: invisible characters dropped, white space
// collapsed, and & " < > written as entities.
std::string Attr(std::string_view text);

// A note as RenderNote shows it.
struct NoteView {
  std::string space;  // as shown, organisation in front where the caller put it
  std::string slug;
  std::string type;
  std::string trust;
  std::string author_type;
  std::string updated;  // date or time as the caller chose to show it
  std::string reason;   // why the note is shown
  int64_t version = 0;  // 0: not shown
  std::string name;
  std::string description;
  std::string body;
};

// RenderNote writes one note as a kavro-note block: the opening tag with the non-empty
// attributes, a heading line of name and description where they add to the body, the body, and
// the closing tag. The text ends with a line feed.
std::string RenderNote(const NoteView& note);

// ---- Assembly ----

// The outcome of one build.
struct SessionContext {
  std::string text;                // the context text
  Budget budget;                   // the budget after the requested limit was applied
  int64_t used = 0;                // size of text in the budget's unit, rounded up
  int64_t chars = 0;               // size of text in UTF-16 code units
  int64_t tokens = 0;              // estimated tokens of text
  Resolution resolution;           // the spaces
  std::vector<std::string> notes;  // "space/slug: reason" per note, in text order
  int64_t index_shown = 0;         // memory-index lines in the text
  int64_t index_total = 0;         // memory-index lines of all read spaces
};

// The JSON forms: {unit, limit}; and text, budget, used, chars, tokens, resolution, notes,
// index_shown, index_total.
base::json::Value ToJSON(const Budget& b);
base::json::Value ToJSON(const SessionContext& r);

// Build assembles the session context of the request from the notes cache, all queries inside one
// read snapshot: header, memory index, mandatory notes (pinned, the user's profile and feedback)
// and the notes relevant to the branch, fitted into the client's budget. Fails only with an error
// of the notes cache.
base::Result<SessionContext> Build(const base::Cancel& c, const cache::DB& db, const Request& req);

}  // namespace kavro::startctx
