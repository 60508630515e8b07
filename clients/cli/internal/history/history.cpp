#include "history/history.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/fd.h"
#include "base/format.h"
#include "base/parallel.h"
#include "base/path.h"
#include "base/sha256.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "gitinfo/gitinfo.h"
#include "gitread/gitread.h"
#include "memfmt/memfmt.h"

namespace kavro::history {

using base::Cancel;
using base::Fail;

namespace {

struct Job {
  std::string slug;
  std::string file;
  std::string repo_path;  // from the repository root
  bool deleted = false;
};

// The folder part of a slash-separated path: everything before its last "/", or "".
std::string FolderOf(std::string_view p) {
  size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(p.substr(0, slash));
}

std::string LastElement(std::string_view p) {
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

bool EndsWithMd(std::string_view name) {
  return name.size() >= 3 && base::ToLowerASCII(name.substr(name.size() - 3)) == ".md";
}

// OpenedRelInside gives the path of the open folder relative to top when the place it was opened
// at lies inside top, whose links are resolved too.
std::optional<std::string> OpenedRelInside(const std::string& top, int folder) {
  auto real_top = base::path::EvalSymlinks(top);
  auto opened = base::OpenedPath(folder);
  if (!real_top || !opened) return std::nullopt;
  return base::path::RelInside(*real_top, *opened);
}

base::Status Judge(const Options& opts, std::string_view folder) {
  if (!opts.check.check) return {};
  return opts.check.check(folder);
}

// OpenJudged opens the repository's folder once, has the place it was opened at judged, and
// opens git on that place: every git process then reads the folder that was judged, wherever
// the repository's name leads by then.
base::Result<gitread::Repo> OpenJudged(const Options& opts) {
  if (opts.check.before_open) opts.check.before_open(opts.repo);
  auto folder = base::OpenFd(opts.repo, O_RDONLY | O_DIRECTORY);
  if (!folder) return Fail(base::Wrap(opts.repo + " is not a git repository", folder.error()));
  auto opened = base::OpenedPath(folder->get());
  if (!opened) return Fail(opened.error());
  if (auto st = Judge(opts, *opened); !st) return Fail(st.error());
  return gitread::Repo::Open(*opened);
}

// GivenSubdir normalises a sub-folder the caller named to a path relative to the top level. A
// name beginning or ending with a dot keeps it: it names the folder as the repository has it.
std::string GivenSubdir(std::string_view subdir) {
  std::string clean = base::path::Clean(subdir);
  if (clean == "." || clean == "/") return "";
  while (clean.starts_with("/")) clean.erase(0, 1);
  return clean;
}

// JudgePlaces has every folder git reads the repository from judged before git reads a note:
// the git folder and the common folder, which a .git file or link, a linked work tree or a
// submodule may put anywhere, every object folder, alternates included, and the folder of each
// promisor remote, which a partial clone's git would fetch the objects it lacks from.
base::Status JudgePlaces(const Options& opts, const gitread::Places& places,
                         const std::vector<gitread::Remote>& remotes) {
  if (!opts.check.check) return {};
  auto judge = [&opts](const std::string& folder) { return Judge(opts, folder); };
  if (auto st = gitinfo::VisitGitFolders(places.git_dir, places.common_dir, places.objects, judge);
      !st) {
    return st;
  }
  // git fetches from where it runs: the top of the work tree, or the git folder of a bare one.
  const std::string from = places.top.empty() ? places.git_dir : places.top;
  for (const gitread::Remote& remote : remotes) {
    const std::string folder = remote.promisor ? gitread::LocalFolder(remote.url, from) : "";
    if (folder.empty()) continue;
    if (auto st = judge(folder); !st) return st;
  }
  return {};
}

// KeepPresent leaves out the objects a partial clone lacks: git is not let fetch them, and a
// version whose content is not here is left out.
base::Status KeepPresent(const Cancel& c, const gitread::Repo& repo,
                         const std::vector<gitread::Remote>& remotes,
                         std::vector<std::string>& ids) {
  if (std::none_of(remotes.begin(), remotes.end(),
                   [](const gitread::Remote& r) { return r.promisor; })) {
    return {};
  }
  auto present = repo.Present(c, ids);
  if (!present) return Fail(present.error());
  std::erase_if(ids, [&present](const std::string& id) { return !present->contains(id); });
  return {};
}

base::Result<std::string> DetectSubdir(const Cancel& c, const gitread::Repo& repo,
                                       const Options& opts, const std::string& top,
                                       const std::string& head) {
  if (!opts.subdir.empty()) return GivenSubdir(opts.subdir);
  if (!top.empty()) {
    if (auto rel = OpenedRelInside(top, opts.folder)) return *rel == "." ? std::string() : *rel;
  }
  if (head.empty()) return std::string();
  auto files = repo.ListFiles(c, "HEAD", "");
  if (!files) return Fail(files.error());
  std::vector<std::string> folders;
  for (const std::string& f : *files) {
    if (base::ToLowerASCII(LastElement(f)) != "memory.md") continue;
    std::string folder = FolderOf(f);
    // An index in two letter cases in one folder is still one folder.
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
      folders.push_back(folder);
    }
  }
  if (folders.empty()) return std::string();
  if (folders.size() == 1) return folders[0];
  return Fail(kAmbiguousSubdir, std::string(kAmbiguousSubdir.name()) + ": " +
                                    base::JoinStrings(folders, ", ") + " — pass --git-subdir");
}

base::Result<std::vector<Job>> MakeJobs(const Cancel& c, const gitread::Repo& repo,
                                        const Options& opts, const std::string& subdir,
                                        bool has_head) {
  std::vector<Job> jobs;
  std::unordered_set<std::string> known;
  for (const std::string& name : opts.files) {
    known.insert(base::ToLowerASCII(name));
    jobs.push_back(
        {memfmt::SlugFromFile(name), name, subdir.empty() ? name : subdir + "/" + name, false});
  }
  if (!has_head) return jobs;
  auto deleted = repo.DeletedPaths(c, subdir);
  if (!deleted) return Fail(deleted.error());
  for (const std::string& p : *deleted) {
    std::string name = LastElement(p);
    std::string lower = base::ToLowerASCII(name);
    if (FolderOf(p) != subdir || !EndsWithMd(name) || lower == "memory.md" ||
        known.contains(lower)) {
      continue;
    }
    known.insert(lower);
    jobs.push_back({memfmt::SlugFromFile(name), name, p, true});
  }
  return jobs;
}

// DropProtectedVersions leaves out every change whose path, in its commit, lies in a folder the
// check refuses: a note moved out of a protected folder keeps the versions it had since, and what
// it held before is read by nothing. A protected file may have been moved on unchanged before it
// was cleaned, so every change that holds the content of a refused one goes too, wherever it
// lay. `judged` is the notes folder, already judged; each other folder is judged once.
void DropProtectedVersions(const Options& opts, const std::string& top, const std::string& judged,
                           std::vector<std::vector<gitread::Change>>& changes) {
  if (!opts.check.check) return;
  std::unordered_map<std::string, bool> allowed{{judged, true}};
  auto refused = [&](const gitread::Change& ch) {
    const std::string folder = base::path::Join(top, FolderOf(ch.path));
    auto [it, fresh] = allowed.emplace(folder, true);
    if (fresh) it->second = Judge(opts, folder).has_value();
    return !it->second;
  };
  std::unordered_set<std::string> refused_blobs;
  for (const std::vector<gitread::Change>& list : changes) {
    for (const gitread::Change& ch : list) {
      if (!ch.blob.empty() && refused(ch)) refused_blobs.insert(ch.blob);
    }
  }
  for (std::vector<gitread::Change>& list : changes) {
    std::erase_if(list, [&](const gitread::Change& ch) {
      return refused(ch) || refused_blobs.contains(ch.blob);
    });
  }
}

memfmt::NoteVersion GitVersion(const gitread::Change& ch, const std::string& content) {
  memfmt::NoteVersion v;
  v.source = "git";
  v.created_at = Utc(ch.author_date);
  v.commit = ch.commit;
  v.author_name = ch.author_name;
  v.author_email = ch.author_email;
  v.committed_at = Utc(ch.commit_date);
  v.message = ch.message;
  v.path = ch.path;
  v.content_sha256 = base::Sha256Hex(content);
  v.content = content;
  return v;
}

// AddWorktreeVersion adds the current file's content, read through the folder the caller opened,
// when it differs from the last version.
base::Status AddWorktreeVersion(const Options& opts, const Job& job, Note& note) {
  std::string full = base::path::Join(opts.dir, job.file);
  auto file = base::OpenRegularAt(opts.folder, job.file, full);
  if (!file) return Fail(file.error());
  auto data = base::ReadAll(file->fd.get(), full);
  if (!data) return Fail(data.error());
  std::string sum = base::Sha256Hex(*data);
  if (!note.versions.empty() && note.versions.back().content_sha256 == sum) return {};
  struct stat st;
  base::SysTime when = base::Now();
  if (::fstat(file->fd.get(), &st) == 0) {
    when = base::SysTime(std::chrono::seconds(st.st_mtim.tv_sec) +
                         std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  }
  memfmt::NoteVersion v;
  v.source = "worktree";
  v.created_at = base::FormatRFC3339(when);
  v.path = job.file;
  v.content_sha256 = std::move(sum);
  v.content = std::move(*data);
  note.versions.push_back(std::move(v));
  return {};
}

}  // namespace

std::string Utc(std::string_view text) {
  auto t = base::ParseRFC3339(text);
  if (!t) return std::string(text);
  return base::FormatRFC3339(t->instant);
}

base::Result<FolderHistory> Collect(const Cancel& c, const Options& opts) {
  auto named = base::path::Abs(opts.repo);
  if (!named) return Fail(named.error());
  auto repo = OpenJudged(opts);
  if (!repo) return Fail(repo.error());
  auto places = repo->WhereRead(c);
  if (!places) return Fail(places.error());
  auto remotes = repo->Remotes(c);
  if (!remotes) return Fail(remotes.error());
  if (auto st = JudgePlaces(opts, *places, *remotes); !st) return Fail(st.error());
  FolderHistory res;
  res.repo = std::move(*named);
  res.head = repo->Head(c);
  res.branch = repo->Branch(c);
  // Head and Branch read a failure as "none"; an ended token must not pass for an empty history.
  if (auto st = c.Check(); !st) return Fail(st.error());
  auto subdir = DetectSubdir(c, *repo, opts, places->top, res.head);
  if (!subdir) return Fail(subdir.error());
  res.subdir = *subdir;
  const std::string notes_folder = base::path::Join(repo->Dir(), res.subdir);
  if (auto st = Judge(opts, notes_folder); !st) return Fail(st.error());

  auto jobs = MakeJobs(c, *repo, opts, res.subdir, !res.head.empty());
  if (!jobs) return Fail(jobs.error());
  std::vector<std::vector<gitread::Change>> changes(jobs->size());
  if (!res.head.empty()) {
    auto st = base::Parallel(c, jobs->size(), [&](size_t i) -> base::Status {
      auto followed = repo->FollowFile(c, (*jobs)[i].repo_path);
      if (!followed) return Fail(followed.error());
      changes[i] = std::move(*followed);
      if (opts.followed) opts.followed->fetch_add(1, std::memory_order_relaxed);
      return {};
    });
    if (!st) return Fail(st.error());
  }
  // The paths of a commit are from the top of the work tree; a bare repository has none.
  DropProtectedVersions(opts, places->top.empty() ? repo->Dir() : places->top, notes_folder,
                        changes);

  std::vector<std::string> ids;
  std::unordered_set<std::string> gathered;
  for (const auto& list : changes) {
    for (const gitread::Change& ch : list) {
      if (!ch.blob.empty() && gathered.insert(ch.blob).second) ids.push_back(ch.blob);
    }
  }
  if (auto st = KeepPresent(c, *repo, *remotes, ids); !st) return Fail(st.error());
  auto blobs = repo->Blobs(c, ids);
  if (!blobs) return Fail(blobs.error());

  for (size_t i = 0; i < jobs->size(); ++i) {
    const Job& job = (*jobs)[i];
    Note note{job.slug, job.file, std::nullopt, {}};
    std::string last_blob;
    std::optional<gitread::Change> last_deletion;
    for (const gitread::Change& ch : changes[i]) {
      if (ch.status == 'D') {
        last_deletion = ch;
        last_blob.clear();  // a re-creation with the same content is a new version
        continue;
      }
      last_deletion.reset();
      if (ch.blob.empty() || ch.blob == last_blob) continue;
      last_blob = ch.blob;
      auto content = blobs->find(ch.blob);
      if (content == blobs->end()) continue;
      note.versions.push_back(GitVersion(ch, content->second));
    }
    if (job.deleted) {
      if (!last_deletion || note.versions.empty()) continue;
      note.archived = memfmt::Archive{Utc(last_deletion->author_date), last_deletion->commit,
                                      last_deletion->author_name, last_deletion->author_email,
                                      last_deletion->message};
      res.archived.push_back(job.slug);
    } else if (auto st = AddWorktreeVersion(opts, job, note); !st) {
      return Fail(st.error());
    }
    for (size_t k = 0; k < note.versions.size(); ++k)
      note.versions[k].seq = static_cast<int>(k + 1);
    res.notes[job.slug] = std::move(note);
  }
  std::sort(res.archived.begin(), res.archived.end());
  return res;
}

}  // namespace kavro::history
