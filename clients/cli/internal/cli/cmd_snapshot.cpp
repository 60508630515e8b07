// `snapshot create` and `snapshot diff`: before/after records that prove a folder, its repository
// and the Claude Code settings were only read. `diff` tells the outcome through its exit code:
// 0 the same, 1 differences, 2 a snapshot that cannot be loaded (or JSON that cannot be written).
#include <date/date.h>

#include <nlohmann/json.hpp>
#include <ostream>

#include "base/escape.h"
#include "base/json.h"
#include "base/path.h"
#include "base/timefmt.h"
#include "cli/commands.h"
#include "cli/env.h"
#include "home/home.h"
#include "i18n/i18n.h"
#include "snapshot/snapshot.h"

namespace kavro::cli {
namespace {

// ShortHash is a commit id as the summary shows it: 7 characters, "-" when there is none.
std::string ShortHash(std::string_view id) {
  if (id.empty()) return "-";
  return std::string(id.substr(0, 7));
}

int64_t CountFiles(const snapshot::Snapshot& s) {
  return s.dir ? static_cast<int64_t>(s.dir->files.size()) : 0;
}

int64_t CountHooks(const snapshot::Snapshot& s) {
  int64_t n = 0;
  for (const snapshot::ClaudeSettings& cs : s.claude_settings) n += cs.hooks.size();
  return n;
}

// DefaultFileName is "<UTC time to the millisecond>-<folder name>.json"; the folder name loses
// its leading and trailing dots, and a name of dots only becomes "dir".
std::string DefaultFileName(std::string_view root, base::SysTime now) {
  std::string name = base::path::Base(root);
  size_t b = name.find_first_not_of('.');
  name = b == std::string::npos ? "" : name.substr(b, name.find_last_not_of('.') - b + 1);
  if (name.empty()) name = "dir";
  auto ms = std::chrono::floor<std::chrono::milliseconds>(now);
  return date::format("%Y%m%dT%H%M%SZ", ms) + "-" + name + ".json";
}

base::Status RunCreate(const IO& io, std::string_view lang, const Call& call) {
  auto env = LoadEnv(io, lang);
  if (!env) return base::Fail(env.error());
  snapshot::CreateOptions opts;
  opts.dir = call.Args()[0];
  opts.repo = call.String("git");
  opts.claude = call.List("claude-settings");
  opts.with_git_dir = call.Bool("with-git-dir");
  auto snap = snapshot::Create(base::Cancel(), opts);
  if (!snap) return base::Fail(snap.error());

  std::string out = call.String("out");
  if (out.empty()) {
    out = base::path::Join(env->home, "snapshots", DefaultFileName(snap->dir->root, base::Now()));
    if (auto st = home::Ensure(env->home); !st) return st;
  }
  auto abs = base::path::Abs(out);
  if (!abs) return base::Fail(abs.error());
  if (base::path::Inside(*abs, snap->dir->root) ||
      (snap->git && base::path::Inside(*abs, snap->git->repo))) {
    return base::Fail(env->T("cli.snapshot.inside", *abs));
  }
  if (auto st = env->CheckWrite({*abs}); !st) return st;
  if (auto st = snap->Write(*abs); !st) return st;

  if (call.Bool("json")) {
    base::json::Value doc = base::json::Value::object();
    doc["claude_hooks"] = CountHooks(*snap);
    doc["file"] = *abs;
    doc["files"] = CountFiles(*snap);
    doc["git"] = snap->git.has_value();
    return WriteJSON(*io.out, doc);
  }
  std::string text = env->T("cli.snapshot.created", *abs) + "\n";
  text += env->T("cli.snapshot.files", snap->dir->root, CountFiles(*snap)) + "\n";
  if (const auto& g = snap->git) {
    text += env->T("cli.snapshot.git", g->repo, ShortHash(g->head), g->branch,
                   static_cast<int64_t>(g->status.size()), static_cast<int64_t>(g->refs.size())) +
            "\n";
  }
  for (const snapshot::ClaudeSettings& cs : snap->claude_settings) {
    text += env->T("cli.snapshot.claude", cs.dir, static_cast<int64_t>(cs.files.size()),
                   static_cast<int64_t>(cs.hooks.size())) +
            "\n";
  }
  *io.out << base::EscapeControls(text);
  return {};
}

// Unreadable ends `diff` with its own "kavro:" line and exit code 2, which sets a failure to
// load or print apart from the exit code 1 of differences.
base::Status Unreadable(const IO& io, const base::Error& err) {
  *io.err << "kavro: " << base::EscapeControls(err.message) << "\n" << std::flush;
  return base::Fail(ExitCode(2));
}

base::Status RunDiff(const IO& io, std::string_view lang, const Call& call) {
  auto before = snapshot::Load(call.Args()[0]);
  if (!before) return Unreadable(io, before.error());
  auto after = snapshot::Load(call.Args()[1]);
  if (!after) return Unreadable(io, after.error());
  std::vector<snapshot::Difference> diffs = snapshot::Diff(*before, *after);

  if (call.Bool("json")) {
    base::json::Value doc = base::json::Value::object();
    doc["differences"] = snapshot::DifferencesJSON(diffs);
    doc["same"] = diffs.empty();
    if (auto st = WriteJSON(*io.out, doc); !st) return Unreadable(io, st.error());
  } else if (diffs.empty()) {
    *io.out << base::EscapeControls(i18n::T(lang, "cli.snapshot.same", CountFiles(*before),
                                            before->created_at, after->created_at))
            << "\n";
  } else {
    // Paths, hook commands and status lines are whatever the recorded folders held.
    std::string text =
        i18n::T(lang, "cli.snapshot.differ", static_cast<int64_t>(diffs.size())) + "\n";
    for (const snapshot::Difference& d : diffs) text += "  - " + d.String() + "\n";
    *io.out << base::EscapeControls(text);
  }
  if (diffs.empty()) return {};
  return base::Fail(ExitCode(1));
}

}  // namespace

Command NewSnapshotCommand(const IO& io, std::string_view lang) {
  std::string l(lang);
  Command group("snapshot", i18n::T(lang, "cli.snapshot.short"));
  group.Long(i18n::T(lang, "cli.snapshot.long"));
  group.Add(
      Command("create <folder>", i18n::T(lang, "cli.snapshot.create.short"))
          .Args(ArgCount::Exactly(1))
          .AddFlag(Flag::String("git", i18n::T(lang, "cli.snapshot.flag.git")))
          .AddFlag(Flag::Repeated("claude-settings", i18n::T(lang, "cli.snapshot.flag.claude")))
          .AddFlag(Flag::Bool("with-git-dir", i18n::T(lang, "cli.snapshot.flag.withgit")))
          .AddFlag(Flag::String("out", i18n::T(lang, "cli.snapshot.flag.out")).Short('o'))
          .AddFlag(Flag::Bool("json", i18n::T(lang, "cli.flag.json")))
          .Run([io, l](const Call& call) { return RunCreate(io, l, call); }));
  group.Add(Command("diff <before> <after>", i18n::T(lang, "cli.snapshot.diff.short"))
                .Args(ArgCount::Exactly(2))
                .AddFlag(Flag::Bool("json", i18n::T(lang, "cli.flag.json")))
                .Run([io, l](const Call& call) { return RunDiff(io, l, call); }));
  return group;
}

}  // namespace kavro::cli
