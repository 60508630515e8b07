/*
 * Decides whether a path, a git repository or a bare remote falls under a protection rule, and
 * words the refusal. A Set first settles what needs no path: a failed load or account rules still
 * pending protect everything, and an empty rule list protects nothing. Otherwise it compiles its
 * rules into a Matcher, which tests the path's own text, then the folders git reads the repository
 * from, then its remotes, and stops at the first match. The Hit it returns becomes a Verdict, from
 * which Hint and RefusedBy build their text.
 */
#include "protected/protected.h"

#include <sys/stat.h>

#include <set>
#include <utility>

#include "base/path.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "gitread/facts.h"

namespace kavro::protected_ {
namespace {

constexpr std::string_view kPendingText =
    "the machine is signed in, but the protected folders of the account have not arrived yet";
constexpr std::string_view kUnreadableRoot = "(its git repository cannot be read)";

// NearestExisting is the folder whose git facts describe path: the path itself when it is a
// folder, the folder of a file, else the nearest existing folder above; the absolute path itself
// when nothing up to the root exists.
std::string NearestExisting(const std::string& abs) {
  std::string dir = abs;
  struct stat st;
  // Climbs one parent per failed stat, so a file not yet created is judged by the repository it
  // would land in: with only /w/repo on disk, /w/repo/a/b.txt gives /w/repo. A folder that is its
  // own parent is the root and ends the climb.
  while (stat(dir.c_str(), &st) != 0) {
    std::string parent = base::path::Dir(dir);
    if (parent == dir) return abs;
    dir = std::move(parent);
  }
  return S_ISDIR(st.st_mode) ? dir : base::path::Dir(dir);
}

// Unreadable is what a refusal names in place of a rule for a repository that cannot be read.
std::string Unreadable(std::string_view cause) {
  if (cause.empty()) return std::string(kUnreadableRoot);
  return "(git could not read this repository: " + std::string(cause) + ")";
}

Verdict Refusal(const Hit& hit, std::string_view path) {
  Verdict r;
  r.is_protected = true;
  r.reason = hit.kind;
  r.path = std::string(path);
  r.cause = hit.cause;
  // A hit on an unreadable repository carries no rule, so root, source and rule stay empty and the
  // texts must go by reason and cause instead.
  if (hit.rule) {
    r.root = hit.rule->Label();
    r.source = hit.rule->source;
    r.rule = hit.rule;
  }
  return r;
}

}  // namespace

// ---- Matcher ----

Matcher NewMatcher(std::vector<Rule> rules, std::string_view user_home) {
  Matcher m;
  std::vector<std::string> folders;
  for (const Rule& rule : rules) {
    // The first rule of a repeated path text wins, and a failed emplace also keeps the repeat out
    // of the guard. Keys are the raw text, so "~/a" and its expanded form are two entries.
    if (!rule.path.empty() && m.by_raw_.emplace(rule.path, rule).second) {
      folders.push_back(rule.path);
    }
    // Remotes are stored as given, while lookups use normalised ones: rules must arrive
    // normalised, as LoadDir leaves them. A rule with both a path and a remote enters both maps.
    if (!rule.remote.empty()) m.remotes_.emplace(rule.remote, rule);
  }
  m.paths_ = guard::New(folders, user_home);
  // Moved only after the loop, which still copies from these rules.
  m.rules_ = std::move(rules);
  return m;
}

std::optional<Hit> Matcher::Match(std::string_view path) const { return MatchWith(path, nullptr); }

std::optional<Hit> Matcher::MatchInfo(std::string_view path,
                                      const std::optional<gitinfo::Info>& git) const {
  return MatchWith(path, git ? &*git : nullptr);
}

std::optional<Hit> Matcher::MatchWith(std::string_view path, const gitinfo::Info* git) const {
  if (path.empty()) return std::nullopt;
  // The text check comes first because it needs no git. The lookup is dereferenced unchecked,
  // which relies on the guard answering with the exact text it was given in NewMatcher, a key of
  // by_raw_.
  if (std::optional<std::string> raw = paths_.Protected(path)) {
    auto it = by_raw_.find(*raw);
    return Hit{it->second, std::string(kReasonPath)};
  }
  if (remotes_.empty() && by_raw_.empty()) return std::nullopt;
  // Lives outside the block below because git points at it until the method returns.
  gitinfo::Info detected;
  if (!git) {
    base::Result<std::string> abs = base::path::Abs(path);
    detected = Facts(NearestExisting(abs ? *abs : std::string(path)));
    git = &detected;
  }
  // A work tree whose repository lies in a protected folder is read from there: a linked work
  // tree, a submodule checked out elsewhere, a .git that is a link, objects borrowed through
  // alternates.
  if (std::optional<std::string> raw = RepositoryProtected(*git)) {
    return Hit{by_raw_.find(*raw)->second, std::string(kReasonPath)};
  }
  if (remotes_.empty()) {
    // Path rules need git only for the work trees and object folders it alone names: where it
    // could not tell them, the repository might be read from a protected folder.
    if (git->git_failure.empty()) return std::nullopt;
    return Hit{std::nullopt, std::string(kReasonGitUnreadable), git->git_failure};
  }
  // Remotes are compared before the denied flag is looked at, so a repository that is partly
  // unreadable but has a matching remote is refused by its rule, not by the vaguer reason.
  for (const std::string& remote : git->NormalizedRemotes()) {
    auto it = remotes_.find(remote);
    if (it != remotes_.end()) return Hit{it->second, std::string(kReasonRemote)};
  }
  // A repository that cannot be read might be a protected one.
  if (git->denied) return Hit{std::nullopt, std::string(kReasonGitUnreadable), git->git_failure};
  return std::nullopt;
}

gitinfo::Info Matcher::Facts(std::string_view folder) const {
  // MatchWith returns before this case when there are no rules, so it serves direct callers.
  if (remotes_.empty() && by_raw_.empty()) return gitinfo::Detect(folder);
  return gitread::Judged(folder, !remotes_.empty());
}

std::optional<std::string> Matcher::RepositoryProtected(const gitinfo::Info& git) const {
  // Facts a peer sent without their git folders still name the common one.
  if (!git.common_dir.empty()) {
    if (std::optional<std::string> raw = paths_.Protected(git.common_dir)) return raw;
  }
  for (const std::string& folder : git.git_folders) {
    // Already tested above; when common_dir is empty this skips empty entries instead.
    if (folder == git.common_dir) continue;
    if (std::optional<std::string> raw = paths_.Protected(folder)) return raw;
  }
  return std::nullopt;
}

std::optional<Rule> Matcher::RemoteProtected(std::string_view remote) const {
  std::string normalized = NormalizeRemote(remote);
  if (normalized.empty()) return std::nullopt;
  auto it = remotes_.find(normalized);
  if (it == remotes_.end()) return std::nullopt;
  return it->second;
}

base::Status Matcher::CheckWrite(std::string_view path) const {
  // Sees only the compiled rules. The states that Set::Silent reports are unknown to a Matcher, so
  // a caller must deal with them before relying on this answer.
  std::optional<Hit> hit = Match(path);
  if (!hit) return {};
  std::string root = hit->rule ? hit->rule->Label() : Unreadable(hit->cause);
  return base::Fail(guard::MakeError(std::string(path), std::move(root)));
}

std::vector<std::string> Matcher::Paths() const {
  std::vector<std::string> out = paths_.Paths();
  // The views point into rules_, which does not change during the call.
  std::set<std::string_view> seen;
  for (const Rule& rule : rules_) {
    if (!rule.remote.empty() && seen.insert(rule.remote).second) out.push_back(rule.remote);
  }
  return out;
}

// ---- Set ----

std::vector<Rule> Set::Rules() const {
  // Local rules must come first: NewMatcher keeps the first of two equal rules, so a folder named
  // in both places is reported with source "local".
  std::vector<Rule> all = local;
  all.insert(all.end(), account.begin(), account.end());
  return all;
}

std::optional<std::pair<std::string, base::Error>> Set::Silent() const {
  // A config error outranks the account states, so only one reason is reported when both loads
  // failed.
  if (local_err) return std::pair{std::string(kReasonConfigError), *local_err};
  if (account_state == kStateError) {
    return std::pair{std::string(kReasonAccountError),
                     account_err.value_or(base::Error("account rules cannot be read"))};
  }
  if (account_state == kStatePending) {
    return std::pair{std::string(kReasonAccountPending), base::Error(std::string(kPendingText))};
  }
  return std::nullopt;
}

Matcher Set::MakeMatcher(std::string_view user_home) const {
  return NewMatcher(Rules(), user_home);
}

namespace {

// The part of Check and CheckTargets before any path is looked at: a state that protects every
// folder, or no rules at all.
std::optional<Verdict> Settled(const Set& set) {
  // Must precede the test for empty lists: an unreadable config.toml also leaves local empty, and
  // would otherwise pass for a home without rules.
  if (auto silent = set.Silent()) {
    Verdict r;
    r.is_protected = true;
    r.reason = std::move(silent->first);
    r.err = std::move(silent->second);
    return r;
  }
  if (set.local.empty() && set.account.empty()) return Verdict{};
  return std::nullopt;
}

}  // namespace

Verdict Set::Check(std::string_view user_home, const std::vector<std::string>& paths) const {
  if (auto settled = Settled(*this)) return *settled;
  Matcher m = MakeMatcher(user_home);
  // A session's folders are often one folder named thrice; its repository is read once.
  std::set<std::string_view> checked;
  for (const std::string& path : paths) {
    // Compares exact text, so "/a" and "/a/" are both matched.
    if (path.empty() || !checked.insert(path).second) continue;
    if (std::optional<Hit> hit = m.Match(path)) return Refusal(*hit, path);
  }
  return {};
}

Verdict Set::CheckTargets(std::string_view user_home, const std::vector<Target>& targets,
                          const std::vector<std::string>& remotes) const {
  if (auto settled = Settled(*this)) return *settled;
  Matcher m = MakeMatcher(user_home);
  for (const Target& target : targets) {
    if (target.path.empty()) continue;
    // A target without git facts has them read from disk here.
    if (std::optional<Hit> hit = m.MatchInfo(target.path, target.git)) {
      return Refusal(*hit, target.path);
    }
  }
  for (const std::string& remote : remotes) {
    if (std::optional<Rule> rule = m.RemoteProtected(remote)) {
      // The verdict's path holds the remote as the caller wrote it, not its normalised form.
      return Refusal(Hit{std::move(rule), std::string(kReasonRemote)}, remote);
    }
  }
  return {};
}

// ---- Environment helpers ----

Verdict CheckEnv(const base::Getenv& getenv, const std::vector<std::string>& paths) {
  return LoadSet(getenv).Check(UserHome(getenv), paths);
}

std::vector<std::string> SessionPaths(const base::Getenv& getenv, const Getwd& getwd,
                                      const std::vector<std::string>& extra) {
  // Check reports the first match, so the caller's own folders take precedence over those of the
  // environment. Empty entries are harmless there, since Check skips them.
  std::vector<std::string> paths = extra;
  paths.push_back(base::Env(getenv, "CLAUDE_PROJECT_DIR"));
  paths.push_back(base::Env(getenv, "PWD"));
  base::Result<std::string> wd = getwd ? getwd() : base::path::Abs(".");
  if (wd) paths.push_back(std::move(*wd));
  return paths;
}

std::string UserHome(const base::Getenv& getenv) { return base::Env(getenv, "HOME"); }

std::string Hint(const Verdict& result) {
  // The reasons without a rule must be handled before the last sentence, which needs root and
  // source. A verdict that protects nothing would also reach that sentence, so call this for
  // refusals only.
  if (result.reason == kReasonConfigError) {
    return "Kavro's config.toml cannot be read, so every folder counts as protected; fix the file "
           "(kavro doctor).";
  }
  if (result.reason == kReasonAccountError) {
    return "The protected folders of the account cannot be read on this machine, so every folder "
           "counts as protected (kavro doctor).";
  }
  if (result.reason == kReasonAccountPending) {
    return "This machine has not received the protected folders of the account yet, so every "
           "folder counts as protected until the daemon syncs (kavro doctor).";
  }
  if (result.reason == kReasonGitUnreadable) {
    const std::string why = result.cause.empty()
                                ? std::string("the system denied access")
                                : "git could not read this repository: " + result.cause;
    return "Kavro cannot read the git repository of " + result.path + " (" + why +
           "), so it cannot tell whether a protected repository is there: the folder counts as "
           "protected.";
  }
  std::string source = result.source == kSourceAccount ? "the account settings" : "config.toml";
  return "This folder is protected in Kavro (" + result.root + ", " + source +
         "): memory is neither read nor written here.";
}

std::string RefusedBy(const Verdict& result) {
  // Empty for the three state reasons, where no rule was matched.
  return result.reason == kReasonGitUnreadable ? Unreadable(result.cause) : result.root;
}

std::string NormalizeRemote(std::string_view remote) {
  std::string_view s = base::TrimSpace(remote);
  // Known address forms go first, because the test below rejects whatever contains ":".
  if (std::string known = gitinfo::NormalizeRemote(s); !known.empty()) return known;
  if (s.empty() || s.front() == '/' || s.front() == '.' || s.front() == '~' ||
      s.find(':') != std::string_view::npos || s.find('/') == std::string_view::npos) {
    return "";
  }
  auto trim_slashes = [&s] {
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  };
  // Trimmed twice: first so that ".git" is found at the end, then to drop a slash it leaves
  // behind. "Example.com/Team/App.git/" becomes "example.com/team/app".
  trim_slashes();
  if (s.ends_with(".git")) s.remove_suffix(4);
  trim_slashes();
  // Trimming can use up the only slash: "host/.git" shrinks to "host", a bare word.
  if (s.find('/') == std::string_view::npos) return "";
  return base::ToLowerText(s);
}

}  // namespace kavro::protected_
