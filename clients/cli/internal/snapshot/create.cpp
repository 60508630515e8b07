/*
 * Records the state of a folder tree and, on request, of a git repository and of settings folders,
 * as one Snapshot. Create runs the three readers in turn, and the first error ends the whole call,
 * so a caller never gets a partial record. The tree walk, the hook listing and the settings reader
 * share ReadNames for sorted names and Describe for the record of one entry. Entries are examined
 * with lstat, so a symlink is recorded as itself with its target text and is never entered.
 * Sorting keeps the result independent of the order in which the file system lists names.
 */
#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <memory>

#include "base/fd.h"
#include "base/path.h"
#include "fsutil/fsutil.h"
#include "gitread/gitread.h"
#include "snapshot/snapshot.h"

namespace kavro::snapshot {

using base::Errno;
using base::Fail;
using base::Result;

namespace {

// JoinPath appends a plain name or relative path to a folder without cleaning, so that the
// entries keep the names they have on disk.
std::string JoinPath(std::string_view dir, std::string_view rel) {
  // The slash is added only when missing, so "/" and "etc" give "/etc" and not "//etc".
  std::string out(dir);
  if (out.empty() || out.back() != '/') out += '/';
  out += rel;
  return out;
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// ReadNames lists a folder's entry names (without "." and ".."), sorted by bytes. The folder is
// closed before returning, so a deep walk holds one descriptor at a time.
Result<std::vector<std::string>> ReadNames(const std::string& dir) {
  auto fd = base::OpenFd(dir, O_RDONLY | O_DIRECTORY);
  if (!fd) return Fail(fd.error());
  // The descriptor stays with fd until fdopendir has succeeded; on failure fd still closes it, and
  // after the release closedir does. Releasing earlier would leak it, and not releasing would
  // close it twice.
  std::unique_ptr<DIR, DirCloser> d(::fdopendir(fd->get()));
  if (!d) return Fail(Errno("open", dir, errno));
  (void)fd->release();  // owned by the DIR stream now
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on an error and leaves errno alone at the end, so
    // errno must be cleared before each call to tell the two apart.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (e == nullptr) {
      if (errno != 0) return Fail(Errno("readdirent", dir, errno));
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

Result<struct stat> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return Fail(Errno("lstat", path, errno));
  return st;
}

Result<std::string> ReadLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(Errno("readlink", path, errno));
    // readlink cuts a long target without an error, so a full buffer may hold only part of it. A
    // target of 256 bytes fills the first buffer and is read again with 512; only a result shorter
    // than the buffer is known to be whole.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::string MtimeText(const struct stat& st) {
  using namespace std::chrono;
  base::SysTime t{seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)};
  return base::FormatRFC3339Nano(t);
}

// describe builds the record of one entry from its (not followed) file information.
Result<File> Describe(const std::string& path, std::string rel, const struct stat& st) {
  // Only a regular file is opened. Links, folders and special files are sorted out by mode first,
  // because opening a FIFO could block the walk. Fields that don't apply to a type, such as the
  // digest of a folder, keep their defaults.
  File f;
  f.path = std::move(rel);
  f.mode = ModeText(st.st_mode);
  f.mtime = MtimeText(st);
  if (S_ISLNK(st.st_mode)) {
    f.type = "symlink";
    auto target = ReadLink(path);
    if (!target) return Fail(target.error());
    f.target = std::move(*target);
  } else if (S_ISDIR(st.st_mode)) {
    f.type = "dir";
  } else if (!S_ISREG(st.st_mode)) {
    f.type = "other";
  } else {
    f.type = "file";
    auto digest = fsutil::SHA256File(path);
    if (!digest) return Fail(digest.error());
    f.sha256 = std::move(digest->hex);
    // The size comes with the digest and not from st, which was taken earlier, so a file that grew
    // in between does not get the old size beside the new digest.
    f.size = digest->size;
  }
  return f;
}

// Visit records every entry below dir (named rel_prefix relative to the walked root), depth first.
base::Status Visit(const std::string& dir, const std::string& rel_prefix, bool with_git_dir,
                   std::vector<File>& files) {
  auto names = ReadNames(dir);
  if (!names) return Fail(names.error());
  for (const std::string& name : *names) {
    // This holds at every depth, so nested repositories lose their ".git" too, and it also covers
    // a ".git" that is a plain file, as in a linked worktree.
    if (!with_git_dir && name == ".git") continue;
    std::string full = JoinPath(dir, name);
    std::string rel = rel_prefix.empty() ? name : rel_prefix + "/" + name;
    // An entry removed between the listing and this call fails the walk instead of being left out
    // silently.
    auto st = Lstat(full);
    if (!st) return Fail(st.error());
    auto f = Describe(full, rel, *st);
    if (!f) return Fail(f.error());
    files.push_back(std::move(*f));
    // The mode comes from lstat, so a symlink to a folder is not entered. That keeps the walk
    // inside the root and free of link cycles.
    if (S_ISDIR(st->st_mode)) {
      if (auto ok = Visit(full, rel, with_git_dir, files); !ok) return ok;
    }
  }
  return {};
}

Result<Tree> Walk(const std::string& root, bool with_git_dir) {
  struct stat st;
  // Unlike the entries below it, the root is followed, so a symlink to a folder can be walked. The
  // root itself gets no record.
  if (::stat(root.c_str(), &st) != 0) return Fail(Errno("stat", root, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(root + " is not a folder");
  Tree tree;
  tree.root = root;
  tree.with_git_dir = with_git_dir;
  if (auto ok = Visit(root, "", with_git_dir, tree.files); !ok) return Fail(ok.error());
  // The walk's own order is not the order of whole paths. With a folder "a" and a file "a.txt" it
  // yields "a", "a/b", "a.txt", but "." sorts before "/", so by path "a.txt" comes before "a/b".
  std::sort(tree.files.begin(), tree.files.end(),
            [](const File& a, const File& b) { return a.path < b.path; });
  return tree;
}

bool HasSuffix(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// HooksDir is where git looks for hooks: core.hooksPath when set (recorded as configured),
// else the git folder's "hooks". Empty when neither gives a folder.
std::string HooksDir(const base::Cancel& c, const gitread::Repo& repo, GitState& g) {
  auto configured = repo.Line(c, {"config", "--get", "core.hooksPath"});
  if (configured && !configured->empty()) {
    g.hooks_path = *configured;
    if (base::path::IsAbs(*configured)) return *configured;
    // A relative setting is resolved against the top of the work tree: ".githooks" in /w is read
    // from /w/.githooks, while hooks_path keeps ".githooks".
    auto top = repo.Toplevel(c);
    if (top && !top->empty()) return base::path::Join(*top, *configured);
    return *configured;
  }
  return repo.GitPath(c, "hooks");
}

Result<std::vector<File>> HookFiles(const std::string& dir) {
  std::vector<File> hooks;
  auto names = ReadNames(dir);
  if (!names) {
    // A missing hooks folder simply means no hooks; other failures, such as a denied permission,
    // are reported.
    if (names.error().sys_errno == ENOENT) return hooks;
    return Fail(names.error());
  }
  for (const std::string& name : *names) {
    if (HasSuffix(name, ".sample")) continue;
    std::string full = JoinPath(dir, name);
    auto st = Lstat(full);
    if (!st) return Fail(st.error());
    // A symlink to a folder passes this test and is recorded as a symlink.
    if (S_ISDIR(st->st_mode)) continue;
    auto f = Describe(full, name, *st);
    if (!f) return Fail(f.error());
    hooks.push_back(std::move(*f));
  }
  return hooks;
}

Result<GitState> ReadGitState(const base::Cancel& c, const std::string& folder) {
  auto repo = gitread::Repo::Open(folder);
  if (!repo) return Fail(repo.error());
  GitState g;
  g.repo = repo->Dir();
  g.head = repo->Head(c);
  g.branch = repo->Branch(c);
  // A bare repository has no work tree to compare, so its status stays at the default.
  if (!repo->IsBare(c)) {
    auto status = repo->Status(c);
    if (!status) return Fail(status.error());
    g.status = std::move(*status);
  }
  auto refs = repo->Refs(c);
  if (!refs) return Fail(refs.error());
  for (gitread::Ref& r : *refs) g.refs.push_back({std::move(r.name), std::move(r.object)});
  // HooksDir also fills g.hooks_path, so a configured path is recorded even when its folder
  // doesn't exist.
  std::string hooks_dir = HooksDir(c, *repo, g);
  if (hooks_dir.empty()) return g;
  auto hooks = HookFiles(hooks_dir);
  if (!hooks) return Fail(hooks.error());
  g.hooks = std::move(*hooks);
  return g;
}

// MatchingNames lists the names in dir that match the pattern ("*" also matches a leading dot);
// a folder that cannot be listed has none.
std::vector<std::string> MatchingNames(const std::string& dir, const char* pattern) {
  std::vector<std::string> out;
  auto names = ReadNames(dir);
  if (!names) return out;
  for (const std::string& name : *names) {
    if (::fnmatch(pattern, name.c_str(), 0) == 0) out.push_back(name);
  }
  return out;
}

// ReadWhole reads a settings file that the look-up found regular; one swapped for a FIFO since
// fails instead of blocking.
Result<std::string> ReadWhole(const std::string& path) {
  auto file = base::OpenRegular(path);
  if (!file) return Fail(file.error());
  return base::ReadAll(file->fd.get(), path);
}

Result<ClaudeSettings> ReadClaudeSettings(const std::string& folder) {
  auto abs = base::path::Abs(folder);
  if (!abs) return Fail(abs.error());
  ClaudeSettings cs;
  cs.dir = *abs;

  struct Pattern {
    const char* sub;  // literal folder below the settings folder
    const char* name;
  };
  static constexpr std::array<Pattern, 4> kPatterns{{
      {"", "settings*.json"},
      {"hooks", "*.json"},
      {".claude", "settings*.json"},
      {".claude/hooks", "*.json"},
  }};
  // Candidates are gathered from all patterns before any is examined, so that one sort can order
  // them across folders: ".claude/settings.json", ".mcp.json", "hooks/a.json", "settings.json".
  // The hooks in the result follow that order.
  std::vector<std::string> candidates;  // relative to the settings folder
  for (const Pattern& p : kPatterns) {
    std::string sub(p.sub);
    for (std::string& name : MatchingNames(sub.empty() ? cs.dir : JoinPath(cs.dir, sub), p.name)) {
      candidates.push_back(sub.empty() ? name : sub + "/" + name);
    }
  }
  // Added without looking, since it is a fixed name; when absent, the ENOENT case below skips it.
  candidates.push_back(".mcp.json");
  std::sort(candidates.begin(), candidates.end());

  for (const std::string& rel : candidates) {
    std::string full = JoinPath(cs.dir, rel);
    struct stat st;
    if (::lstat(full.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Fail(Errno("lstat", full, errno));
    }
    auto f = Describe(full, rel, st);
    if (!f) return Fail(f.error());
    // Decided before f is moved from. Symlinks and special files are recorded but not parsed. The
    // test uses the base name, so a "hooks/.mcp.json" caught by the "*.json" pattern is not parsed
    // either.
    bool parse = f->type == "file" && base::path::Base(rel) != ".mcp.json";
    cs.files.push_back(std::move(*f));
    if (!parse) continue;
    auto data = ReadWhole(full);
    if (!data) return Fail(data.error());
    for (Hook& h : ParseHooks(rel, *data)) cs.hooks.push_back(std::move(h));
  }
  return cs;
}

}  // namespace

std::string ModeText(unsigned mode) {
  const bool chr = S_ISCHR(mode);
  // The entries pair with kLetters by position, so both must keep the same order and length. A
  // character device sets two of them and yields "Dc".
  const bool bits[] = {
      S_ISDIR(mode),
      false,  // append-only: not reported by stat here
      false,  // exclusive use
      false,  // temporary
      S_ISLNK(mode),
      S_ISBLK(mode) || chr,
      S_ISFIFO(mode),
      S_ISSOCK(mode),
      (mode & S_ISUID) != 0,
      (mode & S_ISGID) != 0,
      chr,
      (mode & S_ISVTX) != 0,
      false,  // irregular
  };
  static constexpr std::string_view kLetters = "dalTLDpSugct?";
  std::string out;
  for (size_t i = 0; i < kLetters.size(); ++i) {
    if (bits[i]) out += kLetters[i];
  }
  // The dash stands in only when no letter was written: a plain file with 0644 gives "-rw-r--r--",
  // a folder with 01777 gives "dtrwxrwxrwx".
  if (out.empty()) out = "-";
  static constexpr std::string_view kRwx = "rwxrwxrwx";
  // Runs from the owner's read bit (i = 0, mask 0400) down to the others' execute bit (i = 8, mask
  // 1).
  for (int i = 0; i < 9; ++i) {
    out += (mode & (1u << (8 - i))) ? kRwx[static_cast<size_t>(i)] : '-';
  }
  return out;
}

Result<Snapshot> Create(const base::Cancel& cancel, const CreateOptions& opts) {
  // The time is taken before the walk, so created_at marks the start of the reading and not its
  // end.
  base::SysTime at = opts.at ? *opts.at : base::Now();
  auto abs = base::path::Abs(opts.dir);
  if (!abs) return Fail(abs.error());
  auto tree = Walk(*abs, opts.with_git_dir);
  if (!tree) return Fail(tree.error());

  Snapshot s;
  s.created_at = base::FormatRFC3339Nano(at);
  s.dir = std::move(*tree);
  if (!opts.repo.empty()) {
    auto git = ReadGitState(cancel, opts.repo);
    if (!git) return Fail(git.error());
    s.git = std::move(*git);
  }
  // Folders are read in the order given, and one named twice is recorded twice.
  for (const std::string& folder : opts.claude) {
    auto cs = ReadClaudeSettings(folder);
    if (!cs) return Fail(cs.error());
    s.claude_settings.push_back(std::move(*cs));
  }
  return s;
}

}  // namespace kavro::snapshot
