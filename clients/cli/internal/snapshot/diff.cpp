/*
 * Compares two snapshots and returns a flat list of differences, each with an area, a kind, a
 * subject and an optional detail. Diff handles the folder, then git, then the Claude settings, and
 * the parts append to one list, so its order follows the code and sorted keys rather than the
 * order of recording. File lists of all three parts go through DiffFiles, which groups entries by
 * path and compares the groups. The lookup maps hold pointers into the snapshots, so both must
 * stay alive and unmoved during the call.
 */
#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "base/path.h"
#include "base/strings.h"
#include "snapshot/snapshot.h"

namespace kavro::snapshot {
namespace {

constexpr std::string_view kArrow = " \u2192 ";

// UnionKeys returns every key of either map once, in ascending byte order.
template <class A, class B>
std::vector<std::string> UnionKeys(const std::map<std::string, A>& a,
                                   const std::map<std::string, B>& b) {
  std::vector<std::string> keys;
  keys.reserve(a.size() + b.size());
  for (const auto& [k, v] : a) keys.push_back(k);
  for (const auto& [k, v] : b) {
    if (!a.contains(k)) keys.push_back(k);
  }
  // Keys only in b were appended behind those of a, so the joined list needs its own sort: {a, c}
  // and {b, c} give a, c, b and then a, b, c.
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::string Short(std::string_view id) {
  if (id.empty()) return "-";
  // substr stops at the end of the text, so an id shorter than 12 characters is kept whole.
  return std::string(id.substr(0, 12));
}

std::string Arrow(std::string_view a, std::string_view b) {
  return std::string(a) + std::string(kArrow) + std::string(b);
}

// OneSide is the difference of something found in one snapshot only.
Difference OneSide(std::string area, bool in_before, std::string what, std::string detail = "") {
  return {std::move(area), in_before ? "removed" : "added", std::move(what), std::move(detail)};
}

// Aspects adds the names of the aspects in which a and b differ, in the fixed order.
void Aspects(const File& a, const File& b, std::set<std::string_view>& seen) {
  if (a.type != b.type) seen.insert("type");
  // Size and hash share one aspect, so a file whose size alone differs still counts as changed
  // content.
  if (a.sha256 != b.sha256 || a.size != b.size) seen.insert("content");
  if (a.target != b.target) seen.insert("target");
  if (a.mode != b.mode) seen.insert("mode");
  if (a.mtime != b.mtime) seen.insert("mtime");
}

auto SortKey(const File* f) {
  // The tuple holds references into *f and compares field by field. The path is left out because
  // the entries of a group share it; mtime comes last, so it decides the order only between
  // otherwise equal entries.
  return std::tie(f->type, f->sha256, f->size, f->target, f->mode, f->mtime);
}

// ChangedAspects compares the entries recorded under one path. Names that differ only in bytes
// that are not UTF-8 are all recorded with the same replacement text, so one path may stand for
// several entries: the groups are compared as sorted lists, and "count" leads the aspects when
// their sizes differ. Any change among the entries shows.
std::string ChangedAspects(std::vector<const File*> a, std::vector<const File*> b) {
  const auto by_key = [](const File* x, const File* y) { return SortKey(x) < SortKey(y); };
  std::sort(a.begin(), a.end(), by_key);
  std::sort(b.begin(), b.end(), by_key);
  std::set<std::string_view> seen;
  // Entries are paired by sorted position, not by identity. With groups of unequal size the
  // surplus at the end has no partner, and a removal can shift the pairs: hashes aa, bb against bb
  // alone pair aa with bb and give "count, content".
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) Aspects(*a[i], *b[i], seen);
  std::string out = a.size() != b.size() ? "count" : "";
  // The set is ordered alphabetically, so this list is what fixes the order in the text.
  for (std::string_view aspect : {"type", "content", "target", "mode", "mtime"}) {
    if (!seen.contains(aspect)) continue;
    if (!out.empty()) out += ", ";
    out += aspect;
  }
  return out;
}

std::map<std::string, std::vector<const File*>> ByPath(const std::vector<File>& files) {
  std::map<std::string, std::vector<const File*>> m;
  for (const File& f : files) m[f.path].push_back(&f);
  return m;
}

std::vector<Difference> DiffFiles(const std::string& area, const std::vector<File>& before,
                                  const std::vector<File>& after) {
  auto a = ByPath(before), b = ByPath(after);
  std::vector<Difference> out;
  for (const std::string& path : UnionKeys(a, b)) {
    auto ia = a.find(path), ib = b.find(path);
    if (ia == a.end() || ib == b.end()) {
      // A path missing on one side gives one difference, however many entries share it. Absent
      // from b means it was in the first snapshot, hence "removed".
      out.push_back(OneSide(area, ib == b.end(), path));
      continue;
    }
    std::string aspects = ChangedAspects(ia->second, ib->second);
    if (!aspects.empty()) out.push_back({area, "changed", path, aspects});
  }
  return out;
}

void DiffGit(const std::optional<GitState>& a, const std::optional<GitState>& b,
             std::vector<Difference>& out) {
  if (!a && !b) return;
  if (!a || !b) {
    out.push_back({"git", "changed", "repository recorded in one snapshot only", ""});
    return;
  }
  if (a->repo != b->repo) out.push_back({"git", "changed", "repository", Arrow(a->repo, b->repo)});
  // Full ids are compared and only the text is shortened, so two ids with the same first 12
  // characters still give a difference.
  if (a->head != b->head) {
    out.push_back({"git", "changed", "HEAD", Arrow(Short(a->head), Short(b->head))});
  }
  if (a->branch != b->branch) {
    out.push_back({"git", "changed", "branch", Arrow(a->branch, b->branch)});
  }

  // The maps serve as sets so that UnionKeys can be used; the bool is never read. Repeated lines
  // collapse, and a file whose status letters change shows as one line removed and another added.
  std::map<std::string, bool> sa, sb;
  for (const std::string& line : a->status) sa[line] = true;
  for (const std::string& line : b->status) sb[line] = true;
  for (const std::string& line : UnionKeys(sa, sb)) {
    if (sa.contains(line) != sb.contains(line)) {
      out.push_back(OneSide("git", sa.contains(line), "status " + line));
    }
  }

  std::map<std::string, std::string> ra, rb;
  // If a ref name is recorded twice, the later object replaces the earlier one.
  for (const Ref& r : a->refs) ra[r.name] = r.object;
  for (const Ref& r : b->refs) rb[r.name] = r.object;
  for (const std::string& name : UnionKeys(ra, rb)) {
    auto ia = ra.find(name), ib = rb.find(name);
    if (ia == ra.end() || ib == rb.end()) {
      out.push_back(OneSide("git", ib == rb.end(), "ref " + name));
    } else if (ia->second != ib->second) {
      out.push_back({"git", "changed", "ref " + name, Arrow(Short(ia->second), Short(ib->second))});
    }
  }

  if (a->hooks_path != b->hooks_path) {
    out.push_back({"git", "changed", "core.hooksPath", Arrow(a->hooks_path, b->hooks_path)});
  }
  for (Difference& d : DiffFiles("git", a->hooks, b->hooks)) {
    // The prefix is added after the comparison, so hooks keep the path order of DiffFiles.
    d.what = "hook " + d.what;
    out.push_back(std::move(d));
  }
}

std::string HookDetail(const Hook& h) {
  // Only the outer ends are trimmed. An empty matcher leaves two spaces between file and command.
  return std::string(base::TrimSpace(h.file + " " + h.matcher + " " + h.command));
}

void DiffClaude(const std::vector<ClaudeSettings>& before, const std::vector<ClaudeSettings>& after,
                std::vector<Difference>& out) {
  std::map<std::string, const ClaudeSettings*> a, b;
  for (const ClaudeSettings& cs : before) a[cs.dir] = &cs;
  for (const ClaudeSettings& cs : after) b[cs.dir] = &cs;
  for (const std::string& dir : UnionKeys(a, b)) {
    auto ia = a.find(dir), ib = b.find(dir);
    if (ia == a.end() || ib == b.end()) {
      // A settings folder found on one side is reported by its name alone; its files and hooks are
      // not listed.
      out.push_back(OneSide("claude", ib == b.end(), dir));
      continue;
    }
    for (Difference& d : DiffFiles("claude", ia->second->files, ib->second->files)) {
      d.what = base::path::Join(dir, d.what);
      out.push_back(std::move(d));
    }
    std::map<std::string, const Hook*> ha, hb;
    // The key covers all the fields of a hook that are compared, so there is no "changed" hook: an
    // edited command shows as one removed and one added. Reordered or repeated hooks show nothing.
    for (const Hook& h : ia->second->hooks) ha[h.Key()] = &h;
    for (const Hook& h : ib->second->hooks) hb[h.Key()] = &h;
    for (const std::string& key : UnionKeys(ha, hb)) {
      auto ja = ha.find(key), jb = hb.find(key);
      if (ja != ha.end() && jb != hb.end()) continue;
      const Hook& h = ja != ha.end() ? *ja->second : *jb->second;
      out.push_back(OneSide("claude", ja != ha.end(), "hook " + h.event, HookDetail(h)));
    }
  }
}

}  // namespace

std::string Difference::String() const {
  std::string s = "[" + area + "] " + kind + ": " + what;
  if (!detail.empty()) s += " (" + detail + ")";
  return s;
}

std::vector<Difference> Diff(const Snapshot& before, const Snapshot& after) {
  std::vector<Difference> out;
  // The time of taking and with_git_dir are not compared. After this test both folders are present
  // or both absent, so checking one of them below is enough.
  if (before.dir.has_value() != after.dir.has_value()) {
    out.push_back({"dir", "changed", "folder recorded in one snapshot only", ""});
  } else if (before.dir) {
    if (before.dir->root != after.dir->root) {
      out.push_back({"dir", "changed", "root", Arrow(before.dir->root, after.dir->root)});
    }
    for (Difference& d : DiffFiles("dir", before.dir->files, after.dir->files)) {
      out.push_back(std::move(d));
    }
  }
  DiffGit(before.git, after.git, out);
  DiffClaude(before.claude_settings, after.claude_settings, out);
  return out;
}

}  // namespace kavro::snapshot
