// `app unpair`, `app folder` and the hidden `app memory-package`: the desktop app's pairing reset,
// and what the app asks of a folder, as JSON documents.
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <ostream>

#include "auth/manager.h"
#include "base/cancel.h"
#include "base/foldercheck.h"
#include "base/json.h"
#include "base/path.h"
#include "cli/commands.h"
#include "cli/internal.h"
#include "connect/connect.h"
#include "gitinfo/gitinfo.h"
#include "guard/guard.h"
#include "home/home.h"
#include "i18n/i18n.h"
#include "importer/importer.h"
#include "localapi/localapi.h"
#include "protected/protected.h"

namespace kavro::cli {
namespace {

// An absolute argument is only tidied as text, while a relative one is joined to the run's current
// folder: with /home/u as that folder, "gone" becomes /home/u/gone. It needs io.getwd to be set,
// which Execute sees to, and passes on its failure.
base::Result<std::string> Absolute(const IO& io, const std::string& path) {
  if (base::path::IsAbs(path)) return base::path::Clean(path);
  auto wd = io.getwd();
  if (!wd) return base::Fail(wd.error());
  return base::path::Join(*wd, path);
}

// Members are added in a fixed order that the written document keeps. A path that does not exist
// is a normal answer with "exists" and "dir" false, not an error.
base::json::Value FolderJSON(const IO& io, const std::string& path) {
  const std::string user_home = base::Env(io.getenv, "HOME");
  base::json::Value doc = base::json::Value::object();
  doc["path"] = path;
  doc["display"] = connect::Display(path, user_home);
  struct stat st {};
  // stat follows links, so a link to a folder counts as a folder and a dangling link as missing.
  // Any other failure of stat also reads as "exists": false.
  const bool exists = ::stat(path.c_str(), &st) == 0;
  doc["exists"] = exists;
  doc["dir"] = exists && S_ISDIR(st.st_mode);
  // Set to null first, so that the member keeps its place and is present even when no repository
  // is found.
  doc["git"] = nullptr;
  if (const gitinfo::Info git = gitinfo::Detect(path); !git.root.empty()) {
    base::json::Value remotes = base::json::Value::array();
    for (const gitinfo::Remote& r : git.remotes) remotes.push_back(gitinfo::ToJSON(r));
    doc["git"] = {{"root", git.root}, {"remotes", std::move(remotes)}};
  }
  doc["rule"] = nullptr;
  // Without a home folder there are no rules to load, so the document goes out with "rule" null
  // and without "silent"; the command still succeeds.
  auto dir = home::Dir(io.getenv);
  if (!dir) return doc;
  const protected_::Set set = protected_::LoadDir(dir->dir);
  const auto hit = set.MakeMatcher(user_home).Match(path);
  // A match made only because the git files could not be read names no rule for certain, so "rule"
  // stays null for it.
  if (hit && hit->kind != protected_::kReasonGitUnreadable && hit->rule) {
    doc["rule"] = hit->rule->ToJSON();
  }
  // This member is optional: it appears only when the rule set as a whole keeps folders silent,
  // with the reason as its value, for example "account_pending".
  if (auto silent = set.Silent()) doc["silent"] = silent->first;
  return doc;
}

base::Status RunUnpair(const IO& io, std::string_view lang) {
  auto dir = home::Dir(io.getenv);
  if (!dir) return base::Fail(dir.error());
  auth::Manager human = auth::NewHumanManager(dir->dir);
  // Set before Unpair uses the manager, so that the credential store is looked up through the
  // run's environment, like the home folder above.
  human.store_env.getenv = io.getenv;
  bool removed = false;
  // A failure returns here, before the daemon is told and before anything is printed.
  if (auto st = localapi::Unpair(base::Cancel(), dir->dir, &human, removed); !st) return st;
  // A running daemon drops the pairing and the person's session.
  ReloadDaemon(dir->dir);
  *io.out << i18n::T(lang, removed ? "cli.app.unpair.done" : "cli.app.unpair.none") << "\n";
  return {};
}

base::Status RunFolder(const IO& io, const Call& call) {
  // Checked before the path is resolved, so a call without --json fails the same way whatever the
  // folder.
  if (!call.Bool("json")) return base::Fail("kavro app folder: --json is required");
  auto path = Absolute(io, call.Args()[0]);
  if (!path) return base::Fail(path.error());
  return WriteJSON(*io.out, FolderJSON(io, *path));
}

// PackageError writes the error document with code and ends the command with exit code 1.
base::Status PackageError(const IO& io, std::string_view code) {
  base::json::Value doc = {{"error", {{"code", code}}}};
  (void)WriteJSON(*io.out, doc);
  // An ExitCode prints nothing itself, so the JSON document is the command's whole answer.
  return base::Fail(ExitCode(1));
}

base::Status RunMemoryPackage(const IO& io, const Call& call) {
  if (!call.Bool("json")) return base::Fail("kavro app memory-package: --json is required");
  const std::string folder = guard::Expand(call.Args()[0], base::Env(io.getenv, "HOME"));
  // Unlike `app folder`, a relative path is refused rather than resolved against the current
  // folder: "relative/notes" gives validation_failed.
  if (folder.empty() || !base::path::IsAbs(folder)) return PackageError(io, "validation_failed");
  if (protected_::CheckEnv(io.getenv, {folder}).is_protected) {
    return PackageError(io, "folder_protected");
  }
  // Checked again where the folder is opened for reading: a link in its path may lead elsewhere
  // by then.
  bool refused = false;
  base::FolderCheck check{.check = [&](std::string_view opened) -> base::Status {
    // The path tested is the one passed to the check, not the argument, and `refused` remembers a
    // hit, because the returned error alone would not tell the code below which of its two codes
    // to report.
    const protected_::Verdict verdict = protected_::CheckEnv(io.getenv, {std::string(opened)});
    if (!verdict.is_protected) return {};
    refused = true;
    return base::Fail(protected_::Hint(verdict));
  }};
  auto package = importer::PrepareAppFolder(base::Cancel(), folder, check);
  if (!package) return PackageError(io, refused ? "folder_protected" : "validation_failed");
  // The desktop app reads this one document as a plain encoder writes it: compact, with "<",
  // ">" and "&" escaped.
  auto text = base::json::Encode(importer::ToJSON(*package), {.escape_html = true});
  if (!text) return base::Fail(text.error());
  *io.out << *text << std::flush;
  // The flush above pushes buffered text out first, so a write that fails late is seen in the
  // stream's state here.
  if (!*io.out) return base::Fail("write standard output: failed");
  return {};
}

}  // namespace

Command NewAppCommand(const IO& io, std::string_view lang) {
  Command group("app", i18n::T(lang, "cli.app.short"));
  // The handlers run after this function has returned, so they hold their own copy of the
  // language, not the view, and their own copy of io.
  const std::string l(lang);
  Command unpair("unpair", i18n::T(lang, "cli.app.unpair.short"));
  unpair.Run([io, l](const Call&) { return RunUnpair(io, l); });
  Command folder("folder <path>", i18n::T(lang, "cli.app.folder.short"));
  // Exactly one argument is what lets the handlers read Args()[0] without a check.
  folder.Args(ArgCount::Exactly(1))
      .AddFlag(Flag::Bool("json", i18n::T(lang, "cli.flag.json")))
      .Run([io](const Call& call) { return RunFolder(io, call); });
  Command package("memory-package <path>", "");
  package.Args(ArgCount::Exactly(1))
      .Hide()
      .AddFlag(Flag::Bool("json", i18n::T(lang, "cli.flag.json")))
      .Run([io](const Call& call) { return RunMemoryPackage(io, call); });
  group.Add(std::move(unpair)).Add(std::move(folder)).Add(std::move(package));
  return group;
}

}  // namespace kavro::cli
