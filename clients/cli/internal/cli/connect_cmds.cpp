/*
 * Helpers for commands that edit client configuration: they settle the client name, the project
 * folder, the command to write and where to look for clients, then show the changes, ask for
 * consent and lock the store. They keep no state between calls. Environment variables, the working
 * directory and the console are reached through the caller's IO.
 */
#include "cli/connect_cmds.h"

#include <istream>
#include <ostream>

#include "base/path.h"
#include "base/strings.h"
#include "base/testbuild.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "cli/selfbin.h"
#include "connect/connect.h"
#include "doctor/binaries.h"
#include "gitinfo/gitinfo.h"
#include "home/home.h"
#include "udiff/udiff.h"

namespace kavro::cli {

namespace {

// An empty value means no directories, decided before Split so that it cannot yield an empty
// entry.
std::vector<std::string> SplitDirs(const std::string& value) {
  if (value.empty()) return {};
  return base::Split(value, ":");
}

}  // namespace

// Case is ignored, so "Claude_Code" gives "claude-code"; plain "claude" means that client too, not
// the desktop one. Any other name gives nullopt.
std::optional<std::string> NormClient(std::string_view name) {
  const std::string lower = base::ToLowerText(name);
  if (lower == "codex") return "codex";
  if (lower == "claude" || lower == "claude-code" || lower == "claude_code") return "claude-code";
  if (lower == "desktop" || lower == "claude-desktop" || lower == "claude_desktop") {
    return "claude-desktop";
  }
  return std::nullopt;
}

base::Result<std::string> ProjectDir(const Env& env, std::string_view dir, bool folder_check) {
  std::string folder(dir);
  if (folder.empty() || !base::path::IsAbs(folder)) {
    base::Result<std::string> wd = env.io.getwd();
    if (!wd) return base::Fail(wd.error());
    folder = base::path::Join(*wd, folder);
  }
  folder = base::path::Clean(folder);
  // The check sees the absolute, cleaned path and comes before Detect looks at the folder:
  // "/a/b/../c" is checked as "/a/c".
  base::Status allowed = folder_check ? env.CheckFolder({folder}) : env.CheckWrite({folder});
  if (!allowed) return base::Fail(allowed.error());
  // Inside a repository its root replaces the folder; an empty root keeps the folder as it is.
  if (std::string root = gitinfo::Detect(folder).root; !root.empty()) folder = std::move(root);
  base::Result<std::string> resolved = base::path::EvalSymlinks(folder);
  // Failing to resolve links is not an error; the unresolved path is returned.
  return resolved ? *resolved : folder;
}

// The bare name is used only if the first match on PATH is ours, otherwise the binary's own path;
// with that path unknown, the bare name is the fallback.
std::string KavroCommand(const Env& env) {
  const std::string self = SelfBin();
  std::vector<doctor::Binary> on_path = doctor::FindBinaries(env.io.getenv("PATH"), self);
  if (!on_path.empty() && on_path.front().ours) return "kavro";
  return self.empty() ? "kavro" : self;
}

// An empty CODEX_HOME counts as unset. Without a user home the result is empty, not a relative
// ".codex".
std::string CodexHome(const IO& io, std::string_view user_home) {
  if (std::string codex = io.getenv("CODEX_HOME"); !codex.empty()) return codex;
  if (user_home.empty()) return "";
  return base::path::Join(user_home, ".codex");
}

std::string CodexHome(const Env& env) { return CodexHome(env.io, env.user_home); }

connect::DetectOptions DetectOptionsFor(const IO& io, std::string_view user_home,
                                        std::string_view codex_home) {
  connect::DetectOptions o{.home = std::string(user_home),
                           .codex_home = std::string(codex_home),
                           .app_data = io.getenv("APPDATA")};
  // A test build takes these directories only from its variables; unset ones give empty lists, so
  // installed clients do not affect results.
  if (base::IsTestBuild()) {
    o.app_dirs = SplitDirs(io.getenv("KAVRO_TEST_APP_DIRS"));
    o.bin_dirs = SplitDirs(io.getenv("KAVRO_TEST_BIN_DIRS"));
  } else {
    o.app_dirs = connect::SystemAppDirs(user_home);
    o.bin_dirs = connect::SystemBinDirs(user_home, io.getenv("PATH"));
  }
  return o;
}

connect::DetectOptions DetectOptions(const Env& env) {
  return DetectOptionsFor(env.io, env.user_home, CodexHome(env));
}

void PrintDiffs(std::ostream& out, const Env& env,
                const std::vector<const connect::Change*>& changes) {
  for (const connect::Change* change : changes) {
    const std::string& shown = change->display;
    const bool relative = !shown.starts_with("/") && !shown.starts_with("~");
    std::string old_name = relative ? "a/" + shown : shown;
    std::string new_name = relative ? "b/" + shown : shown;
    // Overrides the prefixed names: a new "x.json" is shown as "/dev/null" against "b/x.json".
    if (!change->existed) old_name = "/dev/null";
    if (change->delete_file) new_name = "/dev/null";
    if (!base::IsValidUTF8(change->before) || !base::IsValidUTF8(change->after)) {
      out << env.T("cli.connect.binary", shown) << "\n";
      continue;
    }
    out << udiff::Diff(old_name, new_name, change->before, change->after);
  }
}

// The flush puts the question on screen before the read blocks. A null stream or end of input
// leaves the line empty, which counts as no.
bool Confirm(const Env& env) {
  *env.io.out << env.T("cli.connect.confirm") << std::flush;
  std::string line;
  if (env.io.in) std::getline(*env.io.in, line);
  const std::string answer = base::ToLowerText(base::TrimWhiteSpace(line));
  return answer == "y" || answer == "yes" || answer == "д" || answer == "да";
}

// The order matters: the question is asked only when there are changes and yes is not set.
base::Status ConfirmChanges(const Env& env, size_t changes, bool yes) {
  if (changes == 0 || yes || Confirm(env)) return {};
  *env.io.out << env.T("cli.connect.canceled") << "\n";
  return base::Fail(ExitCode(1));
}

// The home folder is ensured before the store in it is locked. Store and lock are returned
// together so the caller holds both.
base::Result<LockedStore> LockStore(const Env& env) {
  if (base::Status st = home::Ensure(env.home); !st) return base::Fail(st.error());
  connect::Store store(env.home);
  base::Result<filelock::Locked> lock = store.Lock();
  if (!lock) return base::Fail(lock.error());
  return LockedStore{std::move(store), std::move(*lock)};
}

// Codex gets no note of its own, only the two shared lines at the end.
void ConnectNotes(std::ostream& out, const Env& env, const connect::Plan& plan) {
  if (plan.client == "claude-code") {
    out << env.T(plan.scope == "project" ? "cli.connect.note.claude.approve"
                                         : "cli.connect.note.claude.restart")
        << "\n";
  } else if (plan.client == "claude-desktop") {
    out << env.T("cli.auto.note.restart", connect::ClientNames().at(plan.client)) << "\n";
  }
  out << env.T("cli.auto.explicit") << "\n";
  out << env.T("cli.connect.note.undo", plan.client) << "\n";
}

}  // namespace kavro::cli
