// Protected folders: the local rules of config.toml and the account rules of
// account-protected.json, the state of the account rules, and the checks of paths, folders with
// their git remotes and bare remotes against them.
//
// The design fails closed: an unreadable config.toml, an unreadable account file, a home folder
// that cannot be found, or a sign-in whose account rules have not arrived makes every folder
// count as protected. A Set and a Matcher are built once and then only read, from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"
#include "base/json.h"
#include "gitinfo/gitinfo.h"
#include "guard/guard.h"

namespace kavro::protected_ {

// "protected" is a C++ keyword, so the package's namespace carries a trailing underscore.

inline constexpr std::string_view kSourceLocal = "local";
inline constexpr std::string_view kSourceAccount = "account";

// Account states.
inline constexpr std::string_view kStateNone = "none";
inline constexpr std::string_view kStatePending = "pending";
inline constexpr std::string_view kStateKnown = "known";
inline constexpr std::string_view kStateError = "error";

// Reasons of a Verdict: the three states that protect every folder, then the match kinds.
inline constexpr std::string_view kReasonConfigError = "config_error";
inline constexpr std::string_view kReasonAccountError = "account_error";
inline constexpr std::string_view kReasonAccountPending = "account_pending";
inline constexpr std::string_view kReasonPath = "path";
inline constexpr std::string_view kReasonRemote = "remote";
inline constexpr std::string_view kReasonGitUnreadable = "git_unreadable";

inline constexpr std::string_view kAccountFileName = "account-protected.json";

// One rule: a folder (Path, may begin with "~") or a repository (Remote, normalised).
struct Rule {
  std::string path;
  std::string remote;
  std::string note;
  std::string source;  // kSourceLocal or kSourceAccount

  // Label is the path when there is one, else the remote.
  const std::string& Label() const { return path.empty() ? remote : path; }
  // path, remote and note left out when empty, then source.
  base::json::Value ToJSON() const;
  bool operator==(const Rule&) const = default;
};

// The content of account-protected.json.
struct AccountFile {
  int64_t format = 0;
  std::string server;
  std::string account_id;
  int64_t settings_version = 0;
  std::string updated_at;
  std::string synced_at;  // RFC 3339, UTC, whole seconds
  bool unsupported = false;
  std::vector<Rule> rules;

  bool operator==(const AccountFile&) const = default;
};

// One thing to check: a path and, when the caller already knows them, its git facts.
struct Target {
  std::string path;
  std::optional<gitinfo::Info> git;
};

// The answer of a check.
struct Verdict {
  bool is_protected = false;
  std::string reason;  // a kReason* value; empty when not protected
  std::string path;    // what matched; empty for the state reasons
  std::string root;    // the matching rule's label
  std::string source;  // the matching rule's source
  std::optional<Rule> rule;
  std::optional<base::Error> err;  // for the state reasons
  // kReasonGitUnreadable: why git could not read the repository; empty where the system denied
  // reading one of its files.
  std::string cause;
};

// A match of one path.
struct Hit {
  std::optional<Rule> rule;  // none for kReasonGitUnreadable
  std::string kind;          // kReasonPath, kReasonRemote or kReasonGitUnreadable
  std::string cause;         // as Verdict::cause
};

// Rules compiled for matching; built once, then only read.
class Matcher {
 public:
  // Match matches a path against the path rules, then the repository around it (its Facts):
  // every folder git reads it from against the path rules and, when remote rules exist, its
  // remotes.
  std::optional<Hit> Match(std::string_view path) const;
  // MatchInfo is Match with the git facts of the path given instead of read.
  std::optional<Hit> MatchInfo(std::string_view path,
                               const std::optional<gitinfo::Info>& git) const;
  // Facts reads the git facts of the repository around folder as the matcher judges them: with
  // what git decides of its folders where path rules exist, and with its remotes as git reads
  // them where remote rules do (gitread::Judged).
  gitinfo::Info Facts(std::string_view folder) const;
  // RemoteProtected looks a remote up among the remote rules after NormalizeRemote.
  std::optional<Rule> RemoteProtected(std::string_view remote) const;
  // CheckWrite returns a guard::Error when a write to path must be refused.
  base::Status CheckWrite(std::string_view path) const;
  // Paths lists the valid configured folders, then each distinct remote, in rule order.
  std::vector<std::string> Paths() const;
  // Invalid lists the configured folders that are not absolute after "~" expansion.
  const std::vector<std::string>& Invalid() const { return paths_.Invalid(); }

 private:
  friend Matcher NewMatcher(std::vector<Rule> rules, std::string_view user_home);

  std::optional<Hit> MatchWith(std::string_view path, const gitinfo::Info* git) const;
  // The configured text of the path rule that holds a folder git reads the repository from.
  std::optional<std::string> RepositoryProtected(const gitinfo::Info& git) const;

  std::vector<Rule> rules_;
  guard::Guard paths_;
  std::map<std::string, Rule, std::less<>> by_raw_;   // first rule of each Path text
  std::map<std::string, Rule, std::less<>> remotes_;  // first rule of each Remote
};

// NewMatcher compiles rules; user_home expands a leading "~" of the path rules.
Matcher NewMatcher(std::vector<Rule> rules, std::string_view user_home);

// The loaded rules of one home folder: a snapshot, loaded again whenever it is needed.
struct Set {
  std::string home;
  std::vector<Rule> local;
  std::optional<base::Error> local_err;  // config.toml could not be read or decoded
  std::vector<Rule> account;             // only in state "known"
  std::string account_state = std::string(kStateNone);
  std::optional<base::Error> account_err;   // state "error"
  std::optional<AccountFile> account_info;  // state "known": the file as read

  // Rules returns the local rules, then the account rules.
  std::vector<Rule> Rules() const;
  // Silent returns the reason (and its error) that protects every folder, or none.
  std::optional<std::pair<std::string, base::Error>> Silent() const;
  Matcher MakeMatcher(std::string_view user_home) const;
  // Check checks paths in order (empty ones skipped); the first match decides.
  Verdict Check(std::string_view user_home, const std::vector<std::string>& paths) const;
  // CheckTargets checks targets (with their known git facts), then bare remotes.
  Verdict CheckTargets(std::string_view user_home, const std::vector<Target>& targets,
                       const std::vector<std::string>& remotes) const;
};

// Getwd returns the working folder.
using Getwd = std::function<base::Result<std::string>()>;

// LoadDir loads the rules and the account state of the home folder home. Never fails: failures
// are recorded in the set and protect every folder.
Set LoadDir(std::string_view home);

// LoadSet finds the home folder (an empty getenv means the process environment) and loads it.
// When the home folder cannot be found the set is in state "error", so every folder counts as
// protected.
Set LoadSet(const base::Getenv& getenv = nullptr);

// ReadAccountFile reads account-protected.json in home; none without error when the file is
// missing or home is not a folder. A read error, bad JSON or a value of the wrong type fails.
base::Result<std::optional<AccountFile>> ReadAccountFile(std::string_view home);

// WriteAccountFile writes account-protected.json in home (mode 0600, atomically) with format 1
// and every rule's source "account", and synced_at set to now when empty. When the file on disk
// differs from f only in synced_at, nothing is written.
base::Status WriteAccountFile(std::string_view home, AccountFile f);

// SameServer is true when two server addresses are equal once lower-cased and without trailing
// "/".
bool SameServer(std::string_view a, std::string_view b);

// CheckEnv loads the set from the environment and checks paths with HOME as the user's home.
Verdict CheckEnv(const base::Getenv& getenv, const std::vector<std::string>& paths);

// SessionPaths lists the folders of an agent session: extra, then CLAUDE_PROJECT_DIR and PWD
// (even when empty), then the working folder when it can be read. Empty getenv and getwd mean
// the process's own.
std::vector<std::string> SessionPaths(const base::Getenv& getenv, const Getwd& getwd,
                                      const std::vector<std::string>& extra);

// UserHome returns the value of HOME.
std::string UserHome(const base::Getenv& getenv);

// Hint is the English explanation of a refusal shown to agents.
std::string Hint(const Verdict& result);

// RefusedBy names what a refusal of a folder points at, as the refused write's error does: the
// matching rule's label, or, for a repository that cannot be read, why.
std::string RefusedBy(const Verdict& result);

// NormalizeRemote normalises a remote rule: any address gitinfo::NormalizeRemote knows, or
// host/owner/name written without a scheme (lower-cased, ".git" dropped); empty for a bare word,
// a local path or anything with ":" that is no address.
std::string NormalizeRemote(std::string_view remote);

}  // namespace kavro::protected_
