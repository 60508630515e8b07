#include "gitread/gitread.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include "base/format.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/unquote.h"

namespace kavro::gitread {

using base::Cancel;
using base::Error;
using base::Fail;
using base::Result;

namespace {

constexpr std::string_view kAllowed[] = {"log",          "cat-file",     "ls-tree",
                                         "rev-parse",    "for-each-ref", "status",
                                         "symbolic-ref", "config",       "rev-list"};

// The configuration keys Remotes reads, as git names them once read: section and key in lower
// case, the sub-section as written. The format version is in the configuration of nearly every
// repository; read from it, it shows that git read the repository's own configuration.
constexpr std::string_view kRemoteKeys =
    R"(^remote\..*\.(url|promisor)$|^url\..*\.insteadof$|^extensions\.partialclone$|)"
    R"(^core\.repositoryformatversion$)";

// How much of git's answer Remotes reads, and how many settings it takes from it: far above the
// remotes and rewrites of any real repository. A configuration may include a file of any size, and
// matching remotes with rewrites grows with the product of their numbers.
constexpr size_t kMaxRemotesAnswer = 1 << 20;
constexpr size_t kMaxRemoteSettings = 10'000;

// Settings that keep git from writing anything, paging, colouring, watching the file system or
// starting background maintenance, whatever the user's configuration says.
const std::vector<std::string> kPrefixOptions = {
    "--no-pager",
    "-c",
    "core.quotepath=off",
    "-c",
    "core.fsmonitor=false",
    "-c",
    "core.untrackedCache=false",
    "-c",
    "log.showSignature=false",
    "-c",
    "color.ui=false",
    "-c",
    "core.pager=cat",
    "-c",
    "gc.auto=0",
    "-c",
    "maintenance.auto=false",
};

// Inherited variables git may see: where to find programs and the user's own configuration, and
// who and where the user is. Every GIT_* variable is left out: GIT_DIR, GIT_WORK_TREE,
// GIT_INDEX_FILE, GIT_CONFIG_* and GIT_EXEC_PATH would change which repository, index,
// configuration or helper programs git uses.
const std::vector<std::string> kInherited = {"PATH",   "HOME",  "USER",           "LOGNAME",
                                             "TMPDIR", "SHELL", "XDG_CONFIG_HOME"};

const std::vector<std::pair<std::string, std::string>> kOverrides = {
    {"GIT_OPTIONAL_LOCKS", "0"},
    {"GIT_TERMINAL_PROMPT", "0"},
    {"GIT_PAGER", "cat"},
    {"LC_ALL", "C"},
    {"LANG", "C"},
    {"GIT_NO_REPLACE_OBJECTS", "1"},
    // A partial clone's git fetches an object it lacks from its promisor remote as soon as a
    // command needs it, running the upload program the configuration names. No transport is
    // named "(none)", so every fetch, a lazy one included, ends before it starts anything; the
    // gits that know it leave the objects missing.
    {"GIT_ALLOW_PROTOCOL", "(none)"},
    {"GIT_NO_LAZY_FETCH", "1"},
};

bool IsExecutableFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// LookPath finds a program on this process's PATH; an empty element means the working folder.
std::string LookPath(std::string_view name) {
  const char* env = std::getenv("PATH");
  for (const std::string& dir : base::Split(env ? env : "", ":")) {
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + std::string(name);
    if (IsExecutableFile(candidate)) return candidate;
  }
  return "";
}

std::string ListText(const std::vector<std::string>& args) {
  return "[" + base::JoinStrings(args, " ") + "]";
}

// WritesFiles: the argument is the diff option that sends output to a file ("--output=<file>" or
// "--output <file>"), spelled out or shortened as git accepts it.
bool WritesFiles(std::string_view arg) {
  if (!arg.starts_with("--")) return false;
  std::string_view name = arg.substr(2, arg.find('=') - 2);
  return !name.empty() && std::string_view("output").starts_with(name);
}

Result<void> CheckAllowed(const std::vector<std::string>& args) {
  if (args.empty() ||
      std::find(std::begin(kAllowed), std::end(kAllowed), args[0]) == std::end(kAllowed)) {
    return Fail("gitread: git " + ListText(args) + " is not a read-only command");
  }
  if (args[0] == "config" && (args.size() < 2 || (args[1] != "--get" && args[1] != "--get-all" &&
                                                  args[1] != "--get-regexp"))) {
    return Fail("gitread: only `git config --get` is allowed");
  }
  for (size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    if (WritesFiles(args[i])) {
      return Fail("gitread: option " + base::Quote(args[i]) + " would write a file");
    }
  }
  return {};
}

// Failed is the error of a git command that failed: git's own words, else how it ended.
Error Failed(std::string_view sub_command, const base::RunResult& res, const Error& failure) {
  std::string_view err = base::TrimSpace(res.err);
  std::string text =
      "git " + std::string(sub_command) + ": " + (err.empty() ? failure.message : std::string(err));
  return base::WrapAs(std::move(text), failure);
}

// SplitNul cuts s at NUL bytes and drops empty fields.
std::vector<std::string> SplitNul(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t nul = s.find('\0', start);
    if (nul == std::string_view::npos) nul = s.size();
    if (nul > start) out.emplace_back(s.substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

// UnquotePath decodes a path git wrote in C-style double quotes; anything else, or a quoted path
// that does not decode, stays as it is.
std::string UnquotePath(std::string_view p) {
  if (p.size() >= 2 && p.front() == '"' && p.back() == '"') {
    if (auto decoded = base::Unquote(p)) return *decoded;
  }
  return std::string(p);
}

// A url.<base>.insteadOf rule: its base and the prefixes it replaces, in the order read.
struct Rewrite {
  std::string base;
  std::vector<std::string> prefixes;
};

// Rewritten applies insteadOf rules as git applies them: of every prefix that begins the url the
// longest is replaced by its base; of equally long ones, the first found taking the rules in the
// order their bases were first read.
std::string Rewritten(const std::string& url, const std::vector<Rewrite>& rewrites) {
  const Rewrite* best = nullptr;
  size_t best_length = 0;
  for (const Rewrite& rewrite : rewrites) {
    for (const std::string& prefix : rewrite.prefixes) {
      if (url.starts_with(prefix) && (!best || prefix.size() > best_length)) {
        best = &rewrite;
        best_length = prefix.size();
      }
    }
  }
  return best ? best->base + url.substr(best_length) : url;
}

// GitTrue reads a configuration value as git reads a boolean; a key without a value is true. A
// value git would refuse counts as true.
bool GitTrue(std::string_view value, bool valueless) {
  if (valueless) return true;
  const std::string lower = base::ToLowerASCII(value);
  if (lower.empty() || lower == "false" || lower == "no" || lower == "off") return false;
  int64_t number = 0;
  auto [end, ec] = std::from_chars(lower.data(), lower.data() + lower.size(), number);
  return !(ec == std::errc() && end == lower.data() + lower.size() && number == 0);
}

// The name between a key's section and its last part: "remote.<name>.url" gives <name>.
std::optional<std::string> SubSection(std::string_view key, std::string_view section,
                                      std::string_view last) {
  if (key.size() < section.size() + last.size() + 2 || !key.starts_with(section) ||
      key[section.size()] != '.' || !key.ends_with(last) ||
      key[key.size() - last.size() - 1] != '.') {
    return std::nullopt;
  }
  return std::string(key.substr(section.size() + 1, key.size() - section.size() - last.size() - 2));
}

// One setting of `config --get-regexp -z --show-scope`: "scope", NUL, then "key\nvalue" ended by
// a NUL, "key" alone for a key without a value.
struct Setting {
  std::string scope;
  std::string entry;
};

base::Result<std::vector<Setting>> SettingsOf(std::string_view answer) {
  std::vector<std::string> fields = SplitNul(answer);
  if (fields.size() % 2 != 0) return Fail("git config: unexpected answer " + base::Quote(answer));
  std::vector<Setting> settings;
  for (size_t i = 0; i < fields.size(); i += 2) {
    settings.push_back({std::move(fields[i]), std::move(fields[i + 1])});
  }
  return settings;
}

// ReadItsOwn: some setting came from the repository's own configuration, which git reads only
// once it has found and accepted the repository.
bool ReadItsOwn(const std::vector<Setting>& settings) {
  return std::any_of(settings.begin(), settings.end(),
                     [](const Setting& s) { return s.scope == "local" || s.scope == "worktree"; });
}

// RemotesOf reads the remote keys of the settings.
std::vector<Remote> RemotesOf(const std::vector<Setting>& settings) {
  std::vector<Remote> remotes;
  std::unordered_set<std::string> named;  // the names of `remotes`
  std::vector<Rewrite> rewrites;
  std::unordered_map<std::string, size_t> rewrite_of;  // base → its place in `rewrites`
  std::unordered_set<std::string> promisors;
  for (const Setting& setting : settings) {
    const std::string& entry = setting.entry;
    const size_t nl = entry.find('\n');
    const std::string key = entry.substr(0, nl);
    const std::string value = nl == std::string::npos ? "" : entry.substr(nl + 1);
    if (auto name = SubSection(key, "remote", "url")) {
      // The first address is the one git fetches from.
      if (nl != std::string::npos && named.insert(*name).second) remotes.push_back({*name, value});
    } else if (auto name = SubSection(key, "remote", "promisor")) {
      if (GitTrue(value, nl == std::string::npos)) promisors.insert(*name);
    } else if (auto base = SubSection(key, "url", "insteadof")) {
      auto [at, added] = rewrite_of.try_emplace(*base, rewrites.size());
      if (added) rewrites.push_back({*base, {}});
      rewrites[at->second].prefixes.push_back(value);
    } else if (key == "extensions.partialclone") {
      promisors.insert(value);
    }
  }
  // A promisor with no address of its own is fetched from by its name, as git takes any name
  // that is no remote.
  for (const std::string& name : promisors) {
    if (named.insert(name).second) remotes.push_back({name, name});
  }
  for (Remote& r : remotes) {
    r.url = Rewritten(r.url, rewrites);
    r.promisor = promisors.contains(r.name);
  }
  return remotes;
}

// PercentDecoded decodes %XX escapes, as git decodes a URL before taking its path; a "%" not
// followed by two hexadecimal digits stays.
std::string PercentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned value = 0;
    if (s[i] == '%' && i + 2 < s.size() &&
        std::from_chars(s.data() + i + 1, s.data() + i + 3, value, 16).ptr == s.data() + i + 3) {
      out.push_back(static_cast<char>(value));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One running "cat-file --batch" answer, parsed chunk by chunk as it arrives.
class BatchReader {
 public:
  explicit BatchReader(size_t expected) : expected_(expected) {}

  // Takes the next chunk; false when the answer cannot be read further (error() says why).
  bool Take(std::string_view chunk) {
    buf_.append(chunk);
    while (error_.empty() && answered_ < expected_) {
      if (!Step()) break;
    }
    if (pos_ > 0 && (pos_ == buf_.size() || pos_ > (1 << 20))) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    return error_.empty();
  }

  bool Complete() const { return answered_ == expected_; }
  const std::string& error() const { return error_; }
  std::unordered_map<std::string, std::string>& objects() { return objects_; }

 private:
  // Consumes one header or one object body; false when more input is needed.
  bool Step() {
    if (!in_body_) {
      size_t nl = buf_.find('\n', pos_);
      if (nl == std::string::npos) return false;
      std::string_view line(buf_.data() + pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      return Header(line);
    }
    if (buf_.size() - pos_ < size_ + 1) return false;
    objects_[id_] = buf_.substr(pos_, size_);
    pos_ += size_ + 1;
    in_body_ = false;
    ++answered_;
    return true;
  }

  bool Header(std::string_view line) {
    std::vector<std::string> fields;
    for (std::string& f : base::Split(base::TrimSpace(line), " ")) {
      if (!f.empty()) fields.push_back(std::move(f));
    }
    if (fields.size() == 2 && fields[1] == "missing") {
      ++answered_;
      return true;
    }
    if (fields.size() != 3) {
      error_ = "git cat-file: unexpected header " + base::Quote(line);
      return false;
    }
    const std::string& size = fields[2];
    auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), size_);
    if (ec != std::errc() || end != size.data() + size.size()) {
      error_ = "git cat-file: invalid object size " + base::Quote(size);
      return false;
    }
    id_ = fields[0];
    in_body_ = true;
    return true;
  }

  const size_t expected_;
  size_t answered_ = 0;
  std::string buf_;
  size_t pos_ = 0;
  bool in_body_ = false;
  size_t size_ = 0;
  std::string id_;
  std::string error_;
  std::unordered_map<std::string, std::string> objects_;
};

}  // namespace

std::vector<std::string> Environment(const std::vector<std::string>& inherited) {
  return base::BuildEnvironment(inherited, kInherited, kOverrides);
}

std::string GitProgram() { return LookPath("git"); }

Result<Repo> Repo::Open(std::string_view dir) {
  std::string git = GitProgram();
  if (git.empty()) return Fail(kNoGit, "git is not installed");
  auto abs = base::path::Abs(dir);
  if (!abs) return Fail(abs.error());
  Repo repo(*abs, std::move(git));
  if (auto out = repo.Output(Cancel(), {"rev-parse", "--git-dir"}); !out) {
    return Fail(base::WrapAs(std::string(dir) + " is not a git repository: " + out.error().message,
                             out.error()));
  }
  return repo;
}

Result<base::RunResult> Repo::Run(const Cancel& c, const std::vector<std::string>& args,
                                  base::RunOptions opts) const {
  if (auto ok = CheckAllowed(args); !ok) return Fail(ok.error());
  base::Command cmd;
  cmd.argv = {git_, "-C", dir_};
  cmd.argv.insert(cmd.argv.end(), kPrefixOptions.begin(), kPrefixOptions.end());
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = Environment(base::CurrentEnvironment());
  opts.cancel = c;
  opts.timeout = timeout_;
  auto res = base::RunCommand(cmd, std::move(opts));
  if (!res) return Fail(base::Wrap("git " + args[0], res.error()));
  return res;
}

Result<std::string> Repo::Output(const Cancel& c, const std::vector<std::string>& args) const {
  auto res = Run(c, args);
  if (!res) return Fail(res.error());
  if (auto failure = res->Failure()) return Fail(Failed(args[0], *res, *failure));
  return std::move(res->out);
}

Result<std::string> Repo::Line(const Cancel& c, const std::vector<std::string>& args) const {
  auto out = Output(c, args);
  if (!out) return Fail(out.error());
  return std::string(base::TrimSpace(*out));
}

bool Repo::IsBare(const Cancel& c) const {
  auto line = Line(c, {"rev-parse", "--is-bare-repository"});
  return line && *line == "true";
}

Result<std::string> Repo::Toplevel(const Cancel& c) const {
  if (IsBare(c)) return std::string();
  return Line(c, {"rev-parse", "--show-toplevel"});
}

std::string Repo::Head(const Cancel& c) const {
  return Line(c, {"rev-parse", "--verify", "-q", "HEAD"}).value_or("");
}

std::string Repo::Branch(const Cancel& c) const {
  return Line(c, {"symbolic-ref", "-q", "--short", "HEAD"}).value_or("");
}

Result<std::vector<std::string>> Repo::Status(const Cancel& c) const {
  auto out = Output(
      c, {"status", "--porcelain=v1", "-z", "--untracked-files=all", "--ignore-submodules=none"});
  if (!out) return Fail(out.error());
  std::vector<std::string> fields = SplitNul(*out);
  std::vector<std::string> entries;
  for (size_t i = 0; i < fields.size(); ++i) {
    std::string entry = std::move(fields[i]);
    if (entry.size() > 3 && (entry[0] == 'R' || entry[0] == 'C') && i + 1 < fields.size()) {
      entry += " <- " + fields[++i];
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

Result<std::vector<Ref>> Repo::Refs(const Cancel& c) const {
  auto out = Output(c, {"for-each-ref", "--format=%(refname)%00%(objectname)"});
  if (!out) return Fail(out.error());
  std::vector<Ref> refs;
  for (const std::string& line : base::Split(base::TrimSpace(*out), "\n")) {
    size_t nul = line.find('\0');
    if (nul == std::string::npos) continue;
    refs.push_back(Ref{line.substr(0, nul), line.substr(nul + 1)});
  }
  return refs;
}

// FromDir makes a path git printed absolute. git prints relative ones from the folder it ran in,
// which it reached through any link in dir_: a ".." climbs from where that link leads.
std::string Repo::FromDir(std::string_view printed) const {
  if (base::path::IsAbs(printed)) return base::path::Physical(printed);
  return base::path::Physical(dir_ + "/" + std::string(printed));
}

Result<Places> Repo::WhereRead(const Cancel& c) const {
  auto out = Output(c, {"rev-parse", "--absolute-git-dir", "--git-common-dir", "--git-path",
                        "objects", "--show-cdup"});
  if (!out) return Fail(out.error());
  // One line per question, but --show-cdup prints nothing at all where there is no work tree.
  std::vector<std::string> lines = base::Split(*out, "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 3 && lines.size() != 4) {
    return Fail("git rev-parse: unexpected answer " + base::Quote(*out));
  }
  Places places;
  places.git_dir = FromDir(lines[0]);
  places.common_dir = FromDir(lines[1]);
  places.objects = FromDir(lines[2]);
  if (lines.size() == 4) places.top = FromDir(lines[3]);
  return places;
}

std::string Repo::GitPath(const Cancel& c, std::string_view name) const {
  auto line = Line(c, {"rev-parse", "--git-path", std::string(name)});
  if (!line || line->empty()) return "";
  return FromDir(*line);
}

Result<std::vector<Remote>> Repo::Remotes(const Cancel& c) const {
  std::string answer;
  base::RunOptions opts;
  // Reading stops past the bound: the runner then ends git, which may have more to write.
  opts.on_stdout = [&answer](std::string_view chunk) {
    answer.append(chunk.substr(0, kMaxRemotesAnswer + 1 - answer.size()));
    return answer.size() <= kMaxRemotesAnswer;
  };
  auto res = Run(c, {"config", "--get-regexp", "-z", "--show-scope", std::string(kRemoteKeys)},
                 std::move(opts));
  if (!res) return Fail(res.error());
  if (answer.size() > kMaxRemotesAnswer) {
    return Fail("git config: answer longer than " + std::to_string(kMaxRemotesAnswer) + " bytes");
  }
  // Status 1 and no answer: none of the keys is set in any file git read.
  if (auto failure = res->Failure(); failure && !(res->exit_code == 1 && answer.empty())) {
    return Fail(Failed("config", *res, *failure));
  }
  auto settings = SettingsOf(answer);
  if (!settings) return Fail(settings.error());
  if (settings->size() > kMaxRemoteSettings) {
    return Fail("git config: more than " + std::to_string(kMaxRemoteSettings) + " settings");
  }
  // git reads the configuration without a repository where it finds none, and also where it
  // refuses the one it finds (another owner's, a bare one the person's settings forbid), without
  // a word: only its setup tells whether the repository's own settings were read.
  if (!ReadItsOwn(*settings)) {
    if (auto found = Found(c); !found) return Fail(found.error());
  }
  return RemotesOf(*settings);
}

base::Status Repo::Found(const Cancel& c) const {
  auto res = Run(c, {"rev-parse", "--git-dir"});
  if (!res) return Fail(res.error());
  if (auto failure = res->Failure()) return Fail(Failed("rev-parse", *res, *failure));
  if (base::TrimSpace(res->out).empty()) return Fail("git rev-parse: no answer");
  return {};
}

Result<std::string> Repo::WorkTreeNamed(const Cancel& c, std::string_view file) const {
  // git sets up the repository it runs in before it reads a given file, and the setup of this one
  // ends where its work tree is gone: git runs from the root folder. The empty default has git
  // answer a line even where the file names none, so that a git that answers nothing is no
  // answer.
  auto res = Repo("/", git_, timeout_)
                 .Run(c, {"config", "--get", "--default", "", "--file",
                          base::path::Join(dir_, file), "core.worktree"});
  if (!res) return Fail(res.error());
  if (auto failure = res->Failure()) return Fail(Failed("config", *res, *failure));
  std::string_view named = res->out;
  if (!named.ends_with('\n')) return Fail("git config: no answer");
  named.remove_suffix(1);
  if (named.empty()) return std::string();
  // git takes a relative work tree from the git folder.
  return base::path::Physical(base::path::IsAbs(named) ? std::string(named)
                                                       : dir_ + "/" + std::string(named));
}

Result<std::unordered_set<std::string>> Repo::Present(const Cancel& c,
                                                      const std::vector<std::string>& ids) const {
  std::unordered_set<std::string> present;
  if (ids.empty()) return present;
  base::RunOptions opts;
  opts.input = base::JoinStrings(ids, "\n") + "\n";
  // --missing=print keeps rev-list from fetching; --ignore-missing leaves a lacking one out.
  auto out = Run(
      c, {"rev-list", "--objects", "--no-walk", "--ignore-missing", "--missing=print", "--stdin"},
      std::move(opts));
  if (!out) return Fail(out.error());
  if (auto failure = out->Failure()) return Fail(Failed("rev-list", *out, *failure));
  const std::unordered_set<std::string> asked(ids.begin(), ids.end());
  for (const std::string& line : base::Split(out->out, "\n")) {
    const std::string id = line.substr(0, line.find(' '));
    if (asked.contains(id)) present.insert(id);
  }
  return present;
}

Result<std::vector<std::string>> Repo::ListFiles(const Cancel& c, std::string_view treeish,
                                                 std::string_view folder) const {
  if (treeish.empty() || treeish.front() == '-') {
    return Fail("gitread: tree-ish " + base::Quote(treeish) + " is not allowed");
  }
  std::vector<std::string> args = {"ls-tree",     "-r",          "-z",
                                   "--name-only", "--full-tree", std::string(treeish)};
  if (!folder.empty()) args.insert(args.end(), {"--", std::string(folder) + "/"});
  auto out = Output(c, args);
  if (!out) return Fail(out.error());
  return SplitNul(*out);
}

Result<std::unordered_map<std::string, std::string>> Repo::Blobs(
    const Cancel& c, const std::vector<std::string>& ids) const {
  if (ids.empty()) return std::unordered_map<std::string, std::string>{};
  std::string request;
  for (const std::string& id : ids) request += id + "\n";
  BatchReader reader(ids.size());
  base::RunOptions opts;
  // Feeding runs on its own thread beside the reading, so neither side waits on a full pipe.
  opts.feed = [&request](base::StdinWriter& w) { return w.Write(request); };
  // A refused header stops the reading: the runner then ends git (which may be blocked writing
  // the rest of the answer) and reaps it, so nothing waits on a pipe nobody drains.
  opts.on_stdout = [&reader](std::string_view chunk) { return reader.Take(chunk); };
  auto res = Run(c, {"cat-file", "--batch"}, std::move(opts));
  if (!res) return Fail(res.error());

  std::string_view err = base::TrimSpace(res->err);
  if (!reader.error().empty()) return Fail(reader.error());
  if (res->stopped)
    return Fail(base::WrapAs("git cat-file: " + res->stopped->message, *res->stopped));
  if (!reader.Complete()) {
    return Fail(
        "git cat-file: " + std::string(reader.objects().empty() ? "EOF" : "unexpected EOF") + " " +
        std::string(err));
  }
  if (res->feed_error) return Fail(*res->feed_error);
  if (auto failure = res->Failure()) {
    return Fail(
        base::WrapAs("git cat-file: " + failure->message + " " + std::string(err), *failure));
  }
  return std::move(reader.objects());
}

Result<std::vector<Change>> Repo::FollowFile(const Cancel& c, std::string_view path) const {
  auto out = Output(c, {"log", "--follow", "--no-abbrev", "--raw", "--no-color",
                        "--format=\x1e%H\x1f%an\x1f%ae\x1f%aI\x1f%cn\x1f%ce\x1f%cI\x1f%B\x1f", "--",
                        std::string(path)});
  if (!out) return Fail(out.error());
  return ParseLog(*out);
}

Result<std::vector<std::string>> Repo::DeletedPaths(const Cancel& c,
                                                    std::string_view folder) const {
  std::vector<std::string> args = {"log", "--no-color",      "--format=", "--name-only",
                                   "-z",  "--diff-filter=D", "-M"};
  if (!folder.empty()) args.insert(args.end(), {"--", std::string(folder) + "/"});
  auto out = Output(c, args);
  if (!out) return Fail(out.error());
  std::vector<std::string> paths;
  std::unordered_set<std::string> seen;
  for (std::string& field : SplitNul(*out)) {
    size_t b = field.find_first_not_of('\n');
    size_t e = field.find_last_not_of('\n');
    if (b == std::string::npos) continue;
    std::string p = field.substr(b, e - b + 1);
    if (seen.insert(p).second) paths.push_back(std::move(p));
  }
  return paths;
}

std::string LocalFolder(std::string_view url, std::string_view from) {
  std::string local;
  if (url.starts_with("file://")) {
    // file://<host>/<path>: git reads the path, decoded.
    const std::string_view rest = url.substr(7);
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return "";
    local = PercentDecoded(rest.substr(slash));
  } else {
    // An address (scheme://, <helper>::) or host:path before any "/" is no folder.
    const size_t colon = url.find(':');
    const size_t slash = url.find('/');
    if (url.empty() ||
        (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash))) {
      return "";
    }
    local = std::string(url);
  }
  return base::path::Physical(base::path::IsAbs(local) ? local : std::string(from) + "/" + local);
}

std::vector<Change> ParseLog(std::string_view out) {
  std::vector<Change> changes;
  for (const std::string& part : base::Split(out, "\x1e")) {
    if (base::TrimSpace(part).empty()) continue;
    std::vector<std::string> fields;
    size_t start = 0;
    for (int i = 0; i < 8; ++i) {
      size_t sep = part.find('\x1f', start);
      if (sep == std::string::npos) break;
      fields.push_back(part.substr(start, sep - start));
      start = sep + 1;
    }
    if (fields.size() < 8) continue;
    std::string_view raw = std::string_view(part).substr(start);

    Change ch;
    ch.commit = fields[0];
    ch.author_name = fields[1];
    ch.author_email = fields[2];
    ch.author_date = fields[3];
    ch.committer_name = fields[4];
    ch.committer_email = fields[5];
    ch.commit_date = fields[6];
    ch.message = std::string(base::TrimSpace(fields[7]));
    bool found = false;
    for (const std::string& line : base::Split(raw, "\n")) {
      size_t tab = line.find('\t');
      if (line.empty() || line[0] != ':' || tab == std::string::npos) continue;
      std::vector<std::string> meta;
      std::string meta_text = line.substr(0, tab);
      for (size_t i = 0; i < meta_text.size();) {
        size_t j = meta_text.find_first_of(" \t", i);
        if (j == std::string::npos) j = meta_text.size();
        if (j > i) meta.push_back(meta_text.substr(i, j - i));
        i = j + 1;
      }
      if (meta.size() < 5) continue;
      ch.status = meta[4][0];
      if (meta[3].find_first_not_of('0') != std::string::npos) ch.blob = meta[3];
      std::vector<std::string> paths = base::Split(std::string_view(line).substr(tab + 1), "\t");
      for (std::string& p : paths) p = UnquotePath(p);
      ch.path = paths[0];
      if ((ch.status == 'R' || ch.status == 'C') && paths.size() > 1) {
        ch.old_path = paths[0];
        ch.path = paths[1];
      }
      found = true;
      break;
    }
    if (found) changes.push_back(std::move(ch));
  }
  std::reverse(changes.begin(), changes.end());
  return changes;
}

}  // namespace kavro::gitread
