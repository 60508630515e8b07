/*
 * Finds the git repository around a folder by reading git's own files, without running git. Detect
 * climbs from the folder to the nearest .git entry or bare repository, then collects the common
 * folder, branch or commit, remotes and object folders, carrying on past files it cannot read and
 * setting denied where permission was the reason. The Visit functions walk the folders that make
 * up a repository and stop at the first error their callback returns. NormalizeRemote and TaskKey
 * turn remote addresses and branch names into comparable text. Facts may also be supplied from a
 * table, which DetectCtx asks before it touches the disk, and the JSON functions carry an Info out
 * and back in.
 */
#include "gitinfo/gitinfo.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>

#include "base/fd.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/unicode.h"
#include "base/unquote.h"
#include "base/utf8.h"

namespace kavro::gitinfo {
namespace {

namespace path = base::path;
using base::json::Value;

// HEAD, commondir and a .git file hold one short line; this is far above any real one.
constexpr size_t kSmallFileLimit = 64 * 1024;
// A configuration line, with its line break, must fit into this many bytes.
constexpr size_t kMaxLine = 64 * 1024;
// An alternates file lists a few folders; one larger than this is no file git wrote.
constexpr size_t kMaxAlternates = 1 << 20;
// git reads the alternates files of object folders this many alternates files away from the
// repository's own, and no further.
constexpr int kAlternatesDepth = 5;

// Lower-case words that TaskKey refuses as the letters of a key, so release-12 is not taken for a
// task. The declared size must follow the list: a larger one would add empty entries.
constexpr std::array<std::string_view, 12> kBranchWords = {
    "release", "hotfix", "feature", "bugfix",     "fix",      "feat",
    "chore",   "revert", "v",       "dependabot", "renovate", "rc"};

const RE2& DriveLetter() {
  static const RE2 re(R"(^[A-Za-z]:[\\/])");
  return re;
}

// Group 1 is the letters of a key, 2 to 10 characters, and group 2 its number of 1 to 6 digits.
// The separators on both sides belong to the match, so in feature/abc-42-login the whole match is
// "/abc-42-".
const RE2& TaskKeyPattern() {
  static const RE2 re(R"((?i)(?:^|[/_-])([a-z][a-z0-9]{1,9})-(\d{1,6})(?:$|[-_/]))");
  return re;
}

bool IsPermission(int err) { return err == EACCES || err == EPERM; }

// Strips every quote at either end, paired or not, and leaves inner quotes and escapes as they
// are.
std::string_view TrimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// Opens a regular file for reading. O_NONBLOCK keeps a FIFO planted in a repository from
// blocking the caller; anything but a regular file is refused.
base::Result<base::UniqueFd> OpenRegular(const std::string& file) {
  auto fd = base::OpenFd(file, O_RDONLY | O_NONBLOCK);
  if (!fd) return fd;
  // The kind is checked on the open descriptor, not the path, so it is that of the very file that
  // gets read even if the path is replaced meanwhile.
  struct stat st;
  if (fstat(fd->get(), &st) != 0) return base::Fail(base::Errno("stat", file, errno));
  if (!S_ISREG(st.st_mode)) return base::Fail(base::Errno("open", file, EINVAL));
  return fd;
}

// Reads at most kSmallFileLimit bytes of a small file.
base::Result<std::string> ReadSmall(const std::string& file) {
  auto fd = OpenRegular(file);
  if (!fd) return base::Fail(fd.error());
  std::string text;
  char chunk[4096];
  while (text.size() < kSmallFileLimit) {
    const size_t want = std::min(sizeof chunk, kSmallFileLimit - text.size());
    const ssize_t n = base::RetryEintr([&] { return ::read(fd->get(), chunk, want); });
    if (n < 0) return base::Fail(base::Errno("read", file, errno));
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

// ResolveNamed is where git takes a folder named in a file of `dir`: an absolute one as it stands,
// a relative one from `dir`, and either walked as the system walks it.
std::string ResolveNamed(std::string_view dir, std::string_view named) {
  // The parts are glued with a bare slash so that any ".." reaches Physical as written: after a
  // symbolic link it means the parent of the link's target, which shortening the text would get
  // wrong.
  return path::Physical(path::IsAbs(named) ? std::string(named)
                                           : std::string(dir) + "/" + std::string(named));
}

// The git folder named by d/.git, or "" when the repository is not here.
std::string GitDirAt(const std::string& d, bool& denied) {
  const std::string dotgit = path::Join(d, ".git");
  struct stat st;
  if (stat(dotgit.c_str(), &st) != 0) {
    // A missing .git is the ordinary case on the way up and leaves no trace; only a refusal is
    // remembered.
    if (IsPermission(errno)) denied = true;
    return "";
  }
  if (S_ISDIR(st.st_mode)) return dotgit;
  auto text = ReadSmall(dotgit);
  if (!text) {
    if (IsPermission(base::ErrnoOf(text.error()))) denied = true;
    return "";
  }
  std::string_view line = *text;
  // Only the first line counts; without a line break find gives npos and substr takes the whole
  // text.
  line = base::TrimSpace(line.substr(0, line.find('\n')));
  if (!line.starts_with("gitdir:")) return "";
  const std::string_view target = base::TrimSpace(line.substr(7));
  if (target.empty()) return "";
  // In /r/w, "gitdir: ../.git/worktrees/w" gives /r/.git/worktrees/w.
  return ResolveNamed(d, target);
}

// ValidHead tells whether a HEAD file's text is one git accepts: a symbolic ref below refs/ or an
// object id.
bool ValidHead(std::string_view head) {
  if (head.starts_with("ref:")) return base::TrimSpace(head.substr(4)).starts_with("refs/");
  constexpr size_t kShortestId = 40;
  // Only the first 40 characters must be hexadecimal, so a longer id or a trailing line break
  // passes. The size test has to come first, as it keeps begin() + 40 within the text.
  return head.size() >= kShortestId &&
         std::all_of(head.begin(), head.begin() + kShortestId,
                     [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); });
}

// Follows symbolic links, and takes any failure of stat as no.
bool IsFolder(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// IsGitFolder tells whether git takes d itself for a git folder, as it takes a bare repository or
// a folder a .git file names: a valid HEAD, and the folders objects and refs, in the common folder
// when a commondir names one.
bool IsGitFolder(const std::string& d) {
  auto head = ReadSmall(path::Join(d, "HEAD"));
  if (!head || !ValidHead(*head)) return false;
  std::string common = d;
  // A commondir that is missing or blank leaves d as its own common folder, the usual case for a
  // bare repository.
  if (auto text = ReadSmall(path::Join(d, "commondir"))) {
    if (const std::string_view named = base::TrimSpace(*text); !named.empty()) {
      common = ResolveNamed(d, named);
    }
  }
  return IsFolder(path::Join(common, "objects")) && IsFolder(path::Join(common, "refs"));
}

// ReadAlternates lists the object folders objects/info/alternates in `objects` names, as git
// reads the file: no blanks trimmed, "#" begins a comment line, a quoted entry is unquoted, a
// relative one is taken from where `objects` really is, and each is walked as the system walks
// it. A missing file names none.
base::Result<std::vector<std::string>> ReadAlternates(const std::string& objects) {
  const std::string file = path::Join(objects, "info/alternates");
  auto opened = base::OpenRegular(file);
  // Only a missing file means no alternates. Other errors are passed on, so the caller learns that
  // its list would be incomplete.
  if (!opened && base::ErrnoOf(opened.error()) == ENOENT) return std::vector<std::string>{};
  if (!opened) return base::Fail(opened.error());
  // One byte more than the limit is asked for, so that a file of exactly 1048576 bytes passes and
  // a longer one can be told from it.
  auto text = base::ReadAtMost(opened->fd.get(), kMaxAlternates + 1, file);
  if (!text) return base::Fail(text.error());
  if (text->size() > kMaxAlternates) return base::Fail(file + ": longer than git reads");
  const std::string from = path::EvalSymlinks(objects).value_or(objects);
  std::vector<std::string> folders;
  for (const std::string& line : base::Split(*text, "\n")) {
    if (line.empty() || line.front() == '#') continue;
    std::string entry = line;
    // The length test keeps a lone quote from counting as both the opening and the closing one. An
    // entry that cannot be unquoted is used literally.
    if (line.size() >= 2 && line.front() == '"' && line.back() == '"') {
      if (auto decoded = base::Unquote(line)) entry = std::move(*decoded);
    }
    folders.push_back(ResolveNamed(from, entry));
  }
  return folders;
}

// Takes a configuration line by line and appends a Remote for the first url of each remote name.
// Its state is the section it is in, so lines must come in file order, and the vector it refers to
// must outlive it.
class RemoteParser {
 public:
  explicit RemoteParser(std::vector<Remote>& remotes) : remotes_(remotes) {}

  void Line(std::string_view raw) {
    const std::string_view line = base::TrimSpace(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') return;
    if (line[0] == '[') {
      Section(line);
      return;
    }
    // done_ outlasts a section, so a second url is passed over even when the same remote is opened
    // again further down.
    if (!in_remote_ || done_.count(name_)) return;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return;
    const std::string_view key = base::TrimSpace(line.substr(0, eq));
    // Length and prefix together make a whole-word comparison without regard to case: URL matches,
    // pushurl does not.
    if (key.size() != 3 || !base::HasPrefixFold(key, "url")) return;
    // The split was at the first equals sign, so later ones stay part of the address.
    const std::string url(TrimQuotes(base::TrimSpace(line.substr(eq + 1))));
    remotes_.push_back(Remote{name_, url, NormalizeRemote(url)});
    done_.insert(name_);
  }

 private:
  void Section(std::string_view line) {
    // Cleared before anything is parsed, so any other header, even a broken one, ends the remote
    // and its keys are not credited to it.
    in_remote_ = false;
    const size_t close = line.find(']');
    if (close == std::string_view::npos) return;
    const std::string_view inner = base::TrimSpace(line.substr(1, close - 1));
    // Both spellings give the name origin: [remote "origin"] with its quotes stripped, and the
    // dotted [remote.origin] as it stands. Each prefix is 7 characters long.
    if (inner.starts_with("remote ")) {
      name_ = std::string(TrimQuotes(base::TrimSpace(inner.substr(7))));
      in_remote_ = true;
    } else if (inner.starts_with("remote.")) {
      name_ = std::string(inner.substr(7));
      in_remote_ = true;
    }
  }

  std::vector<Remote>& remotes_;
  std::set<std::string> done_;
  std::string name_;
  bool in_remote_ = false;
};

// A missing or null member is no error and leaves out as it was; any other kind than a string
// fails with the member's name.
base::Status TextMember(const Value& object, std::string_view name, std::string& out) {
  const Value* v = base::json::Member(object, name);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return base::Fail("git facts: " + std::string(name) + " is not a text");
  out = v->get<std::string>();
  return {};
}

}  // namespace

// Puts origin first and the others in byte order of their names: upstream, origin, fork becomes
// origin, fork, upstream. Equal names keep their order.
void SortRemotes(std::vector<Remote>& remotes) {
  std::stable_sort(remotes.begin(), remotes.end(), [](const Remote& a, const Remote& b) {
    const bool ao = a.name == "origin";
    const bool bo = b.name == "origin";
    if (ao != bo) return ao;
    return !ao && a.name < b.name;
  });
}

// Keeps the order of remotes and any repeats, and drops those without a normalized form, such as
// local paths.
std::vector<std::string> Info::NormalizedRemotes() const {
  std::vector<std::string> out;
  for (const Remote& r : remotes) {
    if (!r.normalized.empty()) out.push_back(r.normalized);
  }
  return out;
}

Info Detect(std::string_view folder) {
  Info info;
  auto abs = path::Abs(folder);
  if (!abs) return info;
  std::string d = *abs;
  std::string gitdir;
  // At each level a .git entry is tried before the folder itself, so a working tree wins over a
  // bare layout in the same place.
  for (;;) {
    gitdir = GitDirAt(d, info.denied);
    if (!gitdir.empty()) break;
    if (IsGitFolder(d)) {
      gitdir = d;
      break;
    }
    std::string parent = path::Dir(d);
    // The top folder is its own parent. The climb ends there with an empty root, though denied may
    // have been set on the way.
    if (parent == d) return info;
    d = std::move(parent);
  }
  // For a bare repository this is the git folder itself, since there is no working tree above it.
  info.root = d;

  // Other errors, such as a missing file, only leave their field empty.
  const auto note = [&info](const base::Error& err) {
    if (IsPermission(base::ErrnoOf(err))) info.denied = true;
  };

  info.common_dir = gitdir;
  if (auto text = ReadSmall(path::Join(gitdir, "commondir"))) {
    const std::string_view common = base::TrimSpace(*text);
    // A linked worktree's git folder /r/.git/worktrees/w usually holds "../..", which leads to
    // /r/.git.
    if (!common.empty()) info.common_dir = ResolveNamed(gitdir, common);
  } else {
    note(text.error());
  }

  if (auto text = ReadSmall(path::Join(gitdir, "HEAD"))) {
    const std::string_view head = base::TrimSpace(*text);
    if (head.starts_with("ref:")) {
      std::string_view ref = base::TrimSpace(head.substr(4));
      // refs/heads/main becomes main; a ref outside refs/heads/ is kept in full.
      if (ref.starts_with("refs/heads/")) ref.remove_prefix(11);
      info.branch = std::string(ref);
    } else if (base::RuneCount(head) >= 7) {
      info.head = std::string(base::TruncateRunes(head, 7));
    }
  } else {
    note(text.error());
  }

  // The configuration is read from the common folder because linked worktrees share it. Remotes
  // found before a failure are kept.
  if (auto st = ReadRemotes(path::Join(info.common_dir, "config"), info.remotes); !st) {
    note(st.error());
  }

  const auto gather = [&info](const std::string& folder) {
    info.git_folders.push_back(folder);
    return base::Status();
  };
  // gather cannot fail, so an error here comes from an alternates file. Whatever its errno, it
  // sets denied, because git_folders is then incomplete.
  if (!VisitGitFolders(gitdir, info.common_dir, path::Join(info.common_dir, "objects"), gather)) {
    info.denied = true;
  }
  return info;
}

// Walks the object folders breadth first, using the growing vector as its queue. Each folder is
// visited before its alternates file is read, and a failed visit or read ends the walk with that
// error.
base::Status VisitObjectFolders(std::string_view objects, const FolderVisit& visit) {
  struct Folder {
    std::string path;
    int depth;  // 0 for `objects`, one more per alternates file on the way
  };
  std::vector<Folder> folders = {{path::Physical(objects), 0}};
  std::set<std::string> seen;
  for (size_t i = 0; i < folders.size(); ++i) {
    // A copy, since the push_back below may move the vector's elements and leave a reference
    // dangling.
    const Folder folder = folders[i];
    // Ends cycles, such as two repositories that name each other. As nearer folders come first, a
    // folder reached by two ways is handled at its smaller depth.
    if (!seen.insert(folder.path).second) continue;
    if (auto st = visit(folder.path); !st) return st;
    // The file of a folder at depth 5 is still read; the folders it names, at depth 6, are visited
    // but their own files are not read.
    if (folder.depth > kAlternatesDepth) continue;
    auto more = ReadAlternates(folder.path);
    if (!more) return base::Fail(more.error());
    for (std::string& p : *more) folders.push_back({std::move(p), folder.depth + 1});
  }
  return {};
}

base::Status VisitGitFolders(std::string_view git_dir, std::string_view common_dir,
                             std::string_view objects, const FolderVisit& visit) {
  // Both paths are made physical before they are compared, so two spellings of one folder do not
  // cause two visits.
  const std::string git = path::Physical(git_dir);
  if (auto st = visit(git); !st) return st;
  if (const std::string common = path::Physical(common_dir); common != git) {
    if (auto st = visit(common); !st) return st;
  }
  return VisitObjectFolders(objects, visit);
}

// Non-empty facts give a new table holding only their own entries, not those of current, whose
// other holders see no change. Keys are made absolute, as Known looks them up that way; a folder
// without an absolute form is left out.
KnownFacts WithKnown(KnownFacts current, const std::map<std::string, Info>& facts) {
  if (facts.empty()) return current;
  auto table = std::make_shared<std::map<std::string, Info>>();
  for (const auto& [folder, info] : facts) {
    if (auto abs = path::Abs(folder)) (*table)[*abs] = info;
  }
  return table;
}

std::optional<Info> Known(const KnownFacts& known, std::string_view folder) {
  if (!known || folder.empty()) return std::nullopt;
  auto abs = path::Abs(folder);
  if (!abs) return std::nullopt;
  // Only the exact folder matches: facts for a repository's root are not found from a folder below
  // it.
  const auto it = known->find(*abs);
  if (it == known->end()) return std::nullopt;
  return it->second;
}

Info DetectCtx(const KnownFacts& known, std::string_view folder) {
  if (auto info = Known(known, folder)) return std::move(*info);
  return Detect(folder);
}

// Reads the file in chunks and hands over whole lines, with pending holding the unfinished one
// between reads. Remotes are appended to those already there, and the whole list is sorted even
// after a failure, so a caller may use what was found.
base::Status ReadRemotes(std::string_view config_path, std::vector<Remote>& remotes) {
  const std::string file(config_path);
  auto fd = OpenRegular(file);
  if (!fd) return base::Fail(fd.error());
  RemoteParser parser(remotes);
  base::Status result;
  std::string pending;
  char chunk[16 * 1024];
  for (;;) {
    const ssize_t n = base::RetryEintr([&] { return ::read(fd->get(), chunk, sizeof chunk); });
    if (n < 0) {
      result = base::Fail(base::Errno("read", file, errno));
      break;
    }
    if (n == 0) {
      if (pending.size() >= kMaxLine) {
        result = base::Fail("read " + file + ": line too long");
      } else if (!pending.empty()) {
        // The last line may lack a line break.
        parser.Line(pending);
      }
      break;
    }
    pending.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      // Leaving the loop keeps start at the long line, so it survives the erase and the size check
      // below reports it. With its break, a line of 65535 characters just fits and one of 65536
      // does not.
      if (nl - start >= kMaxLine) break;
      parser.Line(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    if (pending.size() >= kMaxLine) {
      result = base::Fail("read " + file + ": line too long");
      break;
    }
  }
  SortRemotes(remotes);
  return result;
}

// Reduces an address to host/path in lower case, so that different ways to reach one repository
// compare equal. git@host:Team/App.git becomes host/team/app, and so does an ssh address with host
// part git@host:2222 and path Team/App.git/. Empty text, local paths and text without a host give
// "".
std::string NormalizeRemote(std::string_view address) {
  const std::string_view s = base::TrimSpace(address);
  if (s.empty() || s[0] == '/' || s[0] == '.' || s[0] == '~' || s.starts_with("file:") ||
      RE2::PartialMatch(s, DriveLetter())) {
    return "";
  }
  std::string_view host;
  std::string_view rest;
  if (const size_t scheme = s.find("://"); scheme != std::string_view::npos) {
    const std::string_view after = s.substr(scheme + 3);
    const size_t slash = after.find('/');
    host = after.substr(0, slash);
    rest = slash == std::string_view::npos ? "" : after.substr(slash + 1);
    // The last @ is the one that counts, so a user name or password containing another is removed
    // whole.
    if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    // An IPv6 host in brackets has colons of its own; cutting at the last one could break the
    // address, so it is left as it stands.
    if (host.find(']') == std::string_view::npos) {
      if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
        host = host.substr(0, colon);
      }
    }
  } else {
    // user@host:path has no port: what follows the colon is all path.
    const size_t colon = s.find(':');
    if (colon == std::string_view::npos) return "";
    host = s.substr(0, colon);
    rest = s.substr(colon + 1);
    // Makes host:/path and host:path equal.
    if (rest.starts_with('/')) rest.remove_prefix(1);
    if (const size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  }
  const std::string joined = std::string(host) + "/" + std::string(rest);
  std::string_view trimmed = joined;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  // Slashes are trimmed on both sides of this step, so app.git/ and app/.git both end as app.
  if (trimmed.ends_with(".git")) trimmed.remove_suffix(4);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  return base::ToLowerText(trimmed);
}

// Returns the first key in the branch whose letters are not a common branch word, in upper case,
// or "" when there is none. feature/abc-42-login gives ABC-42; release-12/ui/abc-7 first matches
// release-12, skips it and gives ABC-7. The digits are kept as written, leading zeros included.
std::string TaskKey(std::string_view branch) {
  const RE2& re = TaskKeyPattern();
  const re2::StringPiece text(branch.data(), branch.size());
  re2::StringPiece groups[3];
  size_t pos = 0;
  // A match is never empty, so pos grows in every round and the loop must end.
  while (pos <= text.size() && re.Match(text, pos, text.size(), RE2::UNANCHORED, groups, 3)) {
    const std::string_view prefix(groups[1].data(), groups[1].size());
    const std::string lower = base::ToLowerText(prefix);
    if (std::find(kBranchWords.begin(), kBranchWords.end(), lower) == kBranchWords.end()) {
      return base::ToUpperText(prefix) + "-" + std::string(groups[2].data(), groups[2].size());
    }
    // Matches do not overlap: the next search starts where this one ended.
    pos = static_cast<size_t>(groups[0].data() + groups[0].size() - text.data());
  }
  return "";
}

Value ToJSON(const Remote& remote) {
  Value v = Value::object();
  v["name"] = remote.name;
  v["url"] = remote.url;
  v["normalized"] = remote.normalized;
  return v;
}

// Empty fields and a false denied are left out; InfoFromJSON gives a missing member the same
// default, so nothing is lost on the way back.
Value ToJSON(const Info& info) {
  Value v = Value::object();
  if (!info.root.empty()) v["root"] = info.root;
  if (!info.branch.empty()) v["branch"] = info.branch;
  if (!info.head.empty()) v["head"] = info.head;
  if (!info.remotes.empty()) {
    Value list = Value::array();
    for (const Remote& r : info.remotes) list.push_back(ToJSON(r));
    v["remotes"] = std::move(list);
  }
  if (!info.common_dir.empty()) v["common_dir"] = info.common_dir;
  if (!info.git_folders.empty()) v["git_folders"] = info.git_folders;
  if (info.denied) v["denied"] = true;
  if (!info.git_failure.empty()) v["git_failure"] = info.git_failure;
  return v;
}

// null gives an empty Info, and missing or null members keep their defaults. A member of the wrong
// kind fails the whole call, so no half-filled Info is returned.
base::Result<Info> InfoFromJSON(const Value& value) {
  Info info;
  if (value.is_null()) return info;
  if (!value.is_object()) return base::Fail("git facts: not an object");
  // Each name is paired with the address of its field, so one loop fills all five; a new text
  // field needs its pair here and its line in ToJSON.
  for (auto [name, field] : {std::pair<std::string_view, std::string*>{"root", &info.root},
                             {"branch", &info.branch},
                             {"head", &info.head},
                             {"common_dir", &info.common_dir},
                             {"git_failure", &info.git_failure}}) {
    if (auto st = TextMember(value, name, *field); !st) return base::Fail(st.error());
  }
  if (const Value* denied = base::json::Member(value, "denied"); denied && !denied->is_null()) {
    if (!denied->is_boolean()) return base::Fail("git facts: denied is not a boolean");
    info.denied = denied->get<bool>();
  }
  if (const Value* folders = base::json::Member(value, "git_folders");
      folders && !folders->is_null()) {
    if (!folders->is_array()) return base::Fail("git facts: git_folders is not a list");
    for (const Value& folder : *folders) {
      if (!folder.is_string()) return base::Fail("git facts: a git folder is not a text");
      info.git_folders.push_back(folder.get<std::string>());
    }
  }
  const Value* remotes = base::json::Member(value, "remotes");
  if (!remotes || remotes->is_null()) return info;
  if (!remotes->is_array()) return base::Fail("git facts: remotes is not a list");
  // Remotes are taken over in the order given, with normalized as stored: nothing is sorted or
  // worked out anew here.
  for (const Value& item : *remotes) {
    if (!item.is_object()) return base::Fail("git facts: a remote is not an object");
    Remote r;
    for (auto [name, field] : {std::pair<std::string_view, std::string*>{"name", &r.name},
                               {"url", &r.url},
                               {"normalized", &r.normalized}}) {
      if (auto st = TextMember(item, name, *field); !st) return base::Fail(st.error());
    }
    info.remotes.push_back(std::move(r));
  }
  return info;
}

}  // namespace kavro::gitinfo
