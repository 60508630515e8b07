// Hooks in the AI clients' settings files: files that are not JSON, hooks of this program left
// from earlier versions, and hooks of other memory systems.
#include <algorithm>
#include <set>

#include "base/fd.h"
#include "base/path.h"
#include "base/unicode.h"
#include "base/utf8.h"
#include "connect/connect.h"
#include "connect/edits.h"
#include "doctor/internal/steps.h"
#include "fsutil/fsutil.h"
#include "snapshot/snapshot.h"

namespace kavro::doctor {
namespace {

// Counted in characters and applied to the report line only; the conflict entry keeps the full
// command.
constexpr size_t kShownCommand = 120;

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

}  // namespace

std::vector<std::string> HookFiles(std::string_view user_home, std::string_view codex_home,
                                   std::string_view project) {
  std::vector<std::string> files;
  auto add = [&](std::string path) {
    // A linear search keeps the files in the order they were added, which is also the order of the
    // report lines.
    if (std::find(files.begin(), files.end(), path) == files.end()) files.push_back(path);
  };
  for (std::string_view base : {user_home, project}) {
    if (base.empty()) continue;
    add(base::path::Join(base, ".claude", "settings.json"));
    add(base::path::Join(base, ".claude", "settings.local.json"));
  }
  if (!codex_home.empty()) add(base::path::Join(codex_home, "hooks.json"));
  return files;
}

// Matches substrings, not whole words, and one word may satisfy both lists: "mem-sync" also
// contains "sync".
bool MemorySyncHook(std::string_view command) {
  const std::string lower = base::ToLowerText(command);
  return ContainsAny(lower, {"memory", "memories", ".claude/projects", "mem-sync", "memsync",
                             "mem_sync"}) &&
         ContainsAny(lower, {"git", "sync", "push", "pull", "commit", "fetch", "rsync", "mirror"});
}

// Text within the limit is returned as it is; longer text comes back one character over the limit
// because of the ellipsis.
std::string Clip(std::string_view text, size_t length) {
  if (base::RuneCount(text) <= length) return std::string(text);
  return std::string(base::TruncateRunes(text, length)) + "…";
}

std::string Display(std::string_view path, std::string_view user_home) {
  if (!user_home.empty()) {
    // The home folder itself is handled here, also when it is spelled differently, since its
    // relative path is then ".".
    if (auto rel = base::path::Rel(user_home, path); rel && *rel == ".") return "~";
  }
  return connect::Display(path, user_home);
}

void HookChecks(Diagnosis& run, const std::string& user_home) {
  std::string codex = base::Env(run.opts.getenv, "CODEX_HOME");
  // CODEX_HOME wins over the default folder. If both are unknown, codex stays empty and HookFiles
  // skips it.
  if (codex.empty() && !user_home.empty()) codex = base::path::Join(user_home, ".codex");
  int ours = 0;
  for (const std::string& file : HookFiles(user_home, codex, run.opts.dir)) {
    auto bytes = fsutil::ReadIfExists(file);
    if (!bytes && base::Is(bytes.error(), base::kNotRegularFile)) {
      run.Add("hooks", kWarn, "doctor.hooks.notfile", file);
    }
    // Absent files and other read errors are passed over without a line.
    if (!bytes || !*bytes) continue;
    for (const snapshot::Hook& hook : snapshot::ParseHooks(file, **bytes)) {
      // ParseHooks reports a broken file as an entry of this type, so it is tested before the
      // command is looked at.
      if (hook.type == "invalid-json") {
        run.Add("hooks", kWarn, "doctor.hooks.invalid", file);
      } else if (connect::OurHook(hook.command)) {
        ++ours;
      } else if (MemorySyncHook(hook.command)) {
        run.report.conflicts.push_back(Conflict{"memory-sync", file, hook.event, hook.command});
        run.Add("hooks-conflict", kWarn, "doctor.hooks.conflict", Display(file, user_home),
                hook.event, Clip(hook.command, kShownCommand));
      }
    }
  }
  // Added after the loop, so our hooks in all the files give one line with their total.
  if (ours > 0) run.Add("hooks", kWarn, "doctor.hooks.ours", ours);
}

}  // namespace kavro::doctor
