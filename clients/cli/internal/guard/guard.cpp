/*
 * Tells whether a path lies in a configured folder by comparing text, with each side spelled both
 * cleaned and symlink-resolved. New computes the folders' forms once and stores them, while
 * Guard::Protected computes the path's forms on each call, so a link changed later is noticed only
 * on the path's side. Both go through Forms and Resolve, and Inside then tests the pairs of forms
 * until one matches.
 */
#include "guard/guard.h"

#include <sys/stat.h>

#include <utility>

#include "base/path.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace kavro::guard {
namespace {

// Forms returns the cleaned path and, when different, its resolved form.
std::vector<std::string> Forms(std::string cleaned) {
  std::string resolved = Resolve(cleaned);
  // Resolve has to run before this line, because the move leaves cleaned without a usable value.
  std::vector<std::string> forms{std::move(cleaned)};
  if (resolved != forms.front()) forms.push_back(std::move(resolved));
  return forms;
}

// Inside compares lower-cased forms: equal, or below root. A root "/" covers every absolute path.
bool Inside(std::string_view path, std::string_view root) {
  std::string p = base::ToLowerText(path);
  std::string r = base::ToLowerText(root);
  if (p == r) return true;
  if (r.ends_with('/')) r.pop_back();
  // The slash test keeps "/srv/database" out of "/srv/data": index 9 holds 'b'. For the root "/"
  // the pop leaves r empty, so a leading slash is enough.
  return p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/';
}

}  // namespace

std::string Resolve(const std::string& r) {
  std::string existing = r;
  std::vector<std::string> tail;
  struct stat st;
  while (lstat(existing.c_str(), &st) != 0) {
    std::string parent = base::path::Dir(existing);
    if (parent == existing) return r;
    tail.push_back(base::path::Base(existing));
    existing = std::move(parent);
  }
  base::Result<std::string> resolved = base::path::EvalSymlinks(existing);
  if (!resolved) return r;
  std::string out = std::move(*resolved);
  // tail was filled from the deepest name upwards, so it is read backwards: with /l linked to /r,
  // a missing /l/a/b leaves {b, a} and gives /r/a/b.
  for (auto it = tail.rbegin(); it != tail.rend(); ++it) out = base::path::Join(out, *it);
  return base::path::Clean(out);
}

base::Error MakeError(std::string path, std::string root) {
  // The text is built before path and root are moved into the payload.
  std::string text =
      path + " is inside the protected folder " + root + " (config.toml: protected_paths)";
  return base::WithPayload(std::move(text), Error{std::move(path), std::move(root)}, &kProtected);
}

bool IsProtected(const base::Error& err) { return base::As<Error>(err) != nullptr; }

std::string Expand(std::string_view p, std::string_view home) {
  if (home.empty()) return std::string(p);
  if (p == "~") return std::string(home);
  if (p.starts_with("~/") || p.starts_with("~\\")) return base::path::Join(home, p.substr(2));
  return std::string(p);
}

Guard New(const std::vector<std::string>& configured, std::string_view home) {
  Guard guard;
  for (const std::string& raw : configured) {
    std::string expanded = Expand(base::TrimSpace(raw), home);
    if (expanded.empty() || expanded.front() != '/') {
      guard.invalid_.push_back(raw);
      continue;
    }
    guard.entries_.push_back({raw, Forms(base::path::Clean(expanded))});
  }
  return guard;
}

std::optional<std::string> Guard::Protected(std::string_view path) const {
  if (entries_.empty() || path.empty()) return std::nullopt;
  base::Result<std::string> abs = base::path::Abs(path);
  if (!abs) return std::nullopt;
  std::vector<std::string> path_forms = Forms(std::move(*abs));
  // Entries form the outer loop, so configuration order decides between nested folders, not which
  // one is closest.
  for (const Entry& entry : entries_) {
    for (const std::string& root : entry.forms) {
      for (const std::string& form : path_forms) {
        if (Inside(form, root)) return entry.raw;
      }
    }
  }
  return std::nullopt;
}

std::vector<std::string> Guard::Paths() const {
  std::vector<std::string> paths;
  paths.reserve(entries_.size());
  for (const Entry& entry : entries_) paths.push_back(entry.raw);
  return paths;
}

}  // namespace kavro::guard
