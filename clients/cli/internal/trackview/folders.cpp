/*
 * Finds the project for a working folder by matching git remotes first and folder paths second,
 * and keeps the map of remembered folders in the replica's metadata. Evidence comes from three
 * places: the remotes in project rows, the memory_binding rows that reach a project through its
 * memory space, and the remembered map. ForFolder and BoundHere gather matches from these,
 * possibly with repeats, and pass them through Live, which drops archived projects and duplicates.
 * ForFolder then reports one project or several candidates, while BoundHere accepts a single
 * project or nothing.
 */
#include "trackview/folders.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/path.h"
#include "replica/store.h"
#include "trackview/trackview.h"

namespace kavro::trackview {
namespace {

// The metadata key shared by LocalFolders and RememberFolder; under another name, folders already
// remembered would no longer be found.
constexpr std::string_view kFoldersMeta = "project_folders";

// The remote as rules compare it: normalised, or as written when that gives nothing.
std::string RemoteKey(std::string_view remote) {
  std::string n = gitinfo::NormalizeRemote(remote);
  return n.empty() ? std::string(remote) : n;
}

// The folder is the root or inside it; both cleaned.
bool Under(std::string_view folder, std::string_view root) {
  const std::string f = base::path::Clean(folder), r = base::path::Clean(root);
  // The check for '/' right after the root keeps "/workshop" from counting as inside "/work".
  return f == r || (f.size() > r.size() && f.starts_with(r) && f[r.size()] == '/');
}

// The binding rows of a kind; none when they cannot be read.
std::vector<replica::RowView> Bindings(const base::Cancel& c, replica::Store* store,
                                       std::string_view kind) {
  // Without a store, or when the query fails, callers go on as if nothing were bound, so a lookup
  // can still answer from its other sources.
  if (!store) return {};
  base::Result<std::vector<replica::RowView>> rows =
      store->Rows(c, "memory_binding", "json_extract(eff, '$.kind') = ?", {std::string(kind)});
  return rows ? std::move(*rows) : std::vector<replica::RowView>{};
}

// Live projects once each, by qualified name.
std::vector<const Project*> Live(std::vector<const Project*> found) {
  std::erase_if(found, [](const Project* p) { return p->IsArchived(); });
  // std::unique drops only neighbours, so the sort has to bring equal pointers together first. The
  // id breaks ties between projects with the same qualified name.
  std::sort(found.begin(), found.end(), [](const Project* a, const Project* b) {
    return a->Qualified() != b->Qualified() ? a->Qualified() < b->Qualified()
                                            : a->row.id < b->row.id;
  });
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

// Callers check for an empty list first; with one, the match would name a way of finding but
// neither a project nor candidates.
FolderMatch Answer(std::vector<const Project*> found, std::string how) {
  FolderMatch m{.how = std::move(how)};
  if (found.size() == 1) {
    m.project = found[0];
  } else {
    for (const Project* p : found) m.candidates.push_back(p->Qualified());
  }
  return m;
}

// FoldersOf reads the stored value of the remembered folders; none when it is missing or is not
// a JSON object of texts.
std::map<std::string, std::string> FoldersOf(std::string_view text) {
  std::map<std::string, std::string> folders;
  if (text.empty()) return folders;
  base::Result<base::json::Value> v = base::json::Parse(text);
  if (!v || !v->is_object()) return folders;
  for (const auto& [folder, project] : v->items()) {
    // One value that is not a text discards the entries already read too, so callers get the whole
    // map or none of it.
    if (!project.is_string()) return {};
    folders[folder] = project.get<std::string>();
  }
  return folders;
}

}  // namespace

std::map<std::string, std::string> LocalFolders(const base::Cancel& c, replica::Store& store) {
  base::Result<std::string> text = store.Meta(c, kFoldersMeta);
  return text ? FoldersOf(*text) : std::map<std::string, std::string>{};
}

base::Status RememberFolder(const base::Cancel& c, replica::Store& store, std::string_view folder,
                            std::string_view project_id) {
  // Read, change and write in one transaction: two folders remembered at the same moment, by
  // requests of the daemon or by another process, both stay.
  return store.UpdateMeta(c, kFoldersMeta, [&](const std::string& stored) {
    // A missing or unreadable value reads as an empty map, so the write below then stores just the
    // new folder.
    std::map<std::string, std::string> folders = FoldersOf(stored);
    // Cleaning makes "/work/app/" and "/work//app" the same key, so remembering either again
    // replaces the project.
    folders[base::path::Clean(folder)] = std::string(project_id);
    base::json::Value v = base::json::Value::object();
    for (const auto& [f, p] : folders) v[f] = p;
    return v.dump();
  });
}

const Project* BySpace(const Snapshot& s, std::string_view space_id) {
  const Project* found = nullptr;
  for (const Project* p : s.projects) {
    // The loop goes on after a match, which is what lets the last project win. The check for an
    // empty id keeps projects without a memory space from matching it.
    if (!space_id.empty() && Str(p->row.row, "memory_space_id") == space_id) found = p;
  }
  return found;
}

FolderMatch ForFolder(const Snapshot& s, const base::Cancel& c, const gitinfo::KnownFacts& known,
                      std::string_view dir, const std::vector<std::string>& remotes) {
  std::vector<std::string> given = remotes;
  // The folder's repository is examined only when the caller gave no remotes; given remotes
  // replace the detected ones.
  if (!dir.empty() && given.empty()) given = gitinfo::DetectCtx(known, dir).NormalizedRemotes();
  std::set<std::string, std::less<>> wanted;
  for (const std::string& r : given) wanted.insert(RemoteKey(r));

  if (!wanted.empty()) {
    std::vector<const Project*> found;
    for (const Project* p : s.projects) {
      for (const base::json::Value& r : List(p->row.row, "git_remotes")) {
        if (r.is_string() && wanted.contains(r.get<std::string>())) found.push_back(p);
      }
    }
    for (const replica::RowView& b : Bindings(c, s.store, "git_remote")) {
      if (!wanted.contains(RemoteKey(Str(b.row, "pattern")))) continue;
      if (const Project* p = BySpace(s, Str(b.row, "space_id"))) found.push_back(p);
    }
    found = Live(std::move(found));
    // When the remotes lead to no live project, the search goes on with folders instead of ending
    // here.
    if (!found.empty()) {
      std::vector<const Project*> members = found;
      // Guest organisations are left out when a member project matches as well; if all matches are
      // guests, the full list is answered.
      std::erase_if(members, [](const Project* p) { return p->org.guest; });
      return Answer(members.empty() ? found : members, "git_remote");
    }
  }
  if (dir.empty()) return {};

  size_t best = 0;
  std::vector<const Project*> deepest;
  const auto consider = [&](const std::string& folder, const Project* p) {
    // The folders considered all contain dir, so the longer path is the deeper one. For
    // "/work/app/src", a binding to "/work" is collected first, then "/work/app/" clears it; a
    // folder of equal length joins the list.
    if (!p || !Under(dir, folder) || folder.size() < best) return;
    if (folder.size() > best) deepest.clear();
    best = folder.size();
    deepest.push_back(p);
  };
  for (const replica::RowView& b : Bindings(c, s.store, "folder")) {
    // With a known machine id, bindings of other machines are skipped; without one, bindings count
    // whatever their machine.
    if (!s.me.machine_id.empty() && Str(b.row, "machine_id") != s.me.machine_id) continue;
    consider(Str(b.row, "pattern"), BySpace(s, Str(b.row, "space_id")));
  }
  if (s.store) {
    // Remembered folders go through the same contest as bindings, so neither source outranks the
    // other at equal length.
    for (const auto& [folder, project] : LocalFolders(c, *s.store)) {
      consider(folder, s.ProjectByID(project));
    }
  }
  std::vector<const Project*> found = Live(std::move(deepest));
  if (found.empty()) return {};
  return Answer(std::move(found), "folder");
}

const Project* BoundHere(const Snapshot& s, const base::Cancel& c, std::string_view dir) {
  if (dir.empty()) return nullptr;
  const std::string here = base::path::Clean(dir);
  std::vector<const Project*> found;
  for (const replica::RowView& b : Bindings(c, s.store, "folder")) {
    if (!s.me.machine_id.empty() && Str(b.row, "machine_id") != s.me.machine_id) continue;
    const Project* p = BySpace(s, Str(b.row, "space_id"));
    // Equality of cleaned paths, not containment: a binding to a parent folder does not count
    // here, unlike in ForFolder.
    if (p && base::path::Clean(Str(b.row, "pattern")) == here) found.push_back(p);
  }
  if (s.store) {
    for (const auto& [folder, project] : LocalFolders(c, *s.store)) {
      const Project* p = s.ProjectByID(project);
      if (p && base::path::Clean(folder) == here) found.push_back(p);
    }
  }
  found = Live(std::move(found));
  // A binding and a remembered entry for the same project were merged by Live and still count as
  // one; two different projects give null.
  return found.size() == 1 ? found[0] : nullptr;
}

base::json::Value Remotes(const Snapshot& s, const base::Cancel& c, const Project& project) {
  base::json::Value out = base::json::Value::array();
  std::set<std::string, std::less<>> seen;
  const auto add = [&](std::string_view remote) {
    std::string key = RemoteKey(remote);
    // Spellings that normalise alike yield one entry, at the place of the first; empty keys are
    // left out.
    if (!key.empty() && seen.insert(key).second) out.push_back(std::move(key));
  };
  for (const base::json::Value& r : List(project.row.row, "git_remotes")) {
    add(r.is_string() ? r.get<std::string>() : "");
  }
  const std::string space = Str(project.row.row, "memory_space_id");
  // Without this return, bindings with an empty space_id would be taken for this project's.
  if (space.empty()) return out;
  for (const replica::RowView& b : Bindings(c, s.store, "git_remote")) {
    if (Str(b.row, "space_id") == space) add(Str(b.row, "pattern"));
  }
  return out;
}

}  // namespace kavro::trackview
