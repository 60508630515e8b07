/*
 * Runs the whole diagnosis of one machine and folds the results into a single report. Collect
 * creates one Diagnosis and hands it to the steps in turn; they append lines and fill report
 * sections through it, so the call order is also the order of the lines. A home folder that cannot
 * be resolved ends the run at once, since the cache, the socket and the connect state are all
 * found through it. Daemon follow-up questions are asked only after a successful ping. The overall
 * status is computed last, from the finished list of lines.
 */
#include "doctor/doctor.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/path.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/unicode.h"
#include "cache/cache.h"
#include "daemonclient/daemonclient.h"
#include "doctor/binaries.h"
#include "doctor/internal/steps.h"
#include "home/home.h"
#include "i18n/i18n.h"

namespace kavro::doctor {
namespace {

using std::chrono::milliseconds;

int Rank(std::string_view status) {
  if (status == kWarn) return 1;
  if (status == kFail) return 2;
  return 0;
}

// Writable creates and removes a probe file ".doctor-*" in dir.
bool Writable(const std::string& dir) {
  // mkstemp replaces the X's in place, so name must be a mutable buffer and afterwards holds the
  // real file name that unlink needs. Creating a file also detects a read-only mount, which
  // permission bits alone would not show.
  std::string name = base::path::Join(dir, ".doctor-XXXXXX");
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(name.c_str());
  return true;
}

void HomeCheck(Diagnosis& run, const home::DirResult& dir) {
  const std::string source = dir.from_env ? "KAVRO_HOME" : run.T("doctor.home.default");
  struct stat st {};
  // Each branch relies on the one before: the probe file makes sense only in an existing
  // directory. stat follows symbolic links, so a link to a folder passes as a folder.
  if (::stat(dir.dir.c_str(), &st) != 0) {
    run.Add("home", kInfo, "doctor.home.missing", dir.dir, source);
  } else if (!S_ISDIR(st.st_mode)) {
    run.Add("home", kFail, "doctor.home.notdir", dir.dir);
  } else if (!Writable(dir.dir)) {
    run.Add("home", kFail, "doctor.home.readonly", dir.dir);
  } else {
    run.Add("home", kOK, "doctor.home.ok", dir.dir, source);
  }
}

void CacheCheck(Diagnosis& run, const std::string& home) {
  auto db = cache::OpenRead(home::CachePath(home));
  if (!db) {
    const base::Error& err = db.error();
    // A cache that does not exist yet is only info and a different schema is a warn; any other
    // open error is a fail.
    if (base::Is(err, cache::kNoCache)) {
      run.Add("cache", kInfo, "doctor.cache.missing");
    } else if (base::Is(err, cache::kSchemaMismatch)) {
      run.Add("cache", kWarn, "doctor.cache.schema");
    } else {
      run.Add("cache", kFail, "doctor.cache.error", err);
    }
    return;
  }
  auto stats = db->Stats(base::Cancel());
  if (!stats) {
    run.Add("cache", kFail, "doctor.cache.error", stats.error());
    return;
  }
  std::vector<std::string> parts;
  for (const cache::SpaceStat& s : *stats)
    parts.push_back(s.space + ": " + std::to_string(s.notes));
  // The line lists notes by space, for example "work: 12, home: 3"; a cache with no spaces shows a
  // dash instead of an empty text.
  run.Add("cache", kOK, "doctor.cache.ok", parts.empty() ? "—" : base::JoinStrings(parts, ", "));
}

// AppCheck says why the desktop app cannot connect while the answering daemon cannot start its
// app API (it tries again by itself).
void AppCheck(Diagnosis& run, const std::string& socket) {
  auto status = daemonclient::Call(socket, daemonclient::Request{.op = "sync_status"}, run.timeout);
  // No line is added when this request fails or has no sync section: the ping has already been
  // reported as ok.
  if (!status || !status->sync) return;
  if (const std::string why = daemonclient::AppError(*status->sync); !why.empty()) {
    run.Add("daemon", kWarn, "doctor.daemon.app", why);
  }
}

void DaemonCheck(Diagnosis& run, const std::string& socket) {
  run.report.daemon.socket = socket;
  const auto started = std::chrono::steady_clock::now();
  auto pong = daemonclient::Call(socket, daemonclient::Request{.op = "ping"}, run.timeout);
  if (!pong && daemonclient::IsBusy(pong.error())) {
    // It took the ping and runs, but did not answer in time: no reason to start another.
    run.report.daemon.answers = true;
    run.Add("daemon", kWarn, "doctor.daemon.busy", socket);
    return;
  }
  if (!pong) {
    run.Add("daemon", kWarn, "doctor.daemon.down", socket);
    return;
  }
  // Taken before the follow-up requests, so the time shown covers the ping alone.
  const auto took = std::chrono::steady_clock::now() - started;
  run.report.daemon.answers = true;
  run.report.daemon.version = pong->version;
  run.report.daemon.pid = pong->pid;
  run.Add("daemon", kOK, "doctor.daemon.ok", pong->version, pong->pid,
          base::FormatDuration(base::RoundDuration(took, std::chrono::microseconds(10))));
  AccessChecks(run, socket);
  AppCheck(run, socket);
}

}  // namespace

// Asks the daemon instead of probing the folders here, because the question is what the daemon's
// own process can reach. Without HOME only the project folder is asked about, and with neither no
// request is sent.
void AccessChecks(Diagnosis& run, const std::string& socket) {
  std::vector<std::string> folders;
  if (const std::string home = base::Env(run.opts.getenv, "HOME"); !home.empty()) {
    for (const char* name : {"Documents", "Desktop", "Downloads"}) {
      folders.push_back(base::path::Join(home, name));
    }
  }
  if (!run.opts.dir.empty()) folders.push_back(run.opts.dir);
  if (folders.empty()) return;
  auto answer = daemonclient::Call(socket, daemonclient::Request{.op = "access", .paths = folders},
                                   run.timeout);
  if (!answer) return;
  run.report.daemon.access = answer->access;
  std::vector<std::string> readable, refused;
  // Answers other than "ok" and "denied" stay in the report section but add nothing to the line.
  for (const daemonclient::FolderAccess& a : answer->access) {
    if (a.access == "ok") readable.push_back(a.path);
    if (a.access == "denied") refused.push_back(a.path);
  }
  // One refused folder is enough to replace the ok line, so readable folders are then not listed
  // in the text.
  if (!refused.empty()) {
    run.Add("daemon-access", kInfo, "doctor.daemon.access.denied",
            base::JoinStrings(refused, ", "));
  } else if (!readable.empty()) {
    run.Add("daemon-access", kOK, "doctor.daemon.access.ok", base::JoinStrings(readable, ", "));
  }
}

void PathChecks(Diagnosis& run) {
  const std::vector<Binary> copies =
      FindBinaries(base::Env(run.opts.getenv, "PATH"), run.opts.executable);
  if (copies.empty()) {
    run.Add("path", kInfo, "doctor.path.none");
    return;
  }
  // The copy with order 0 decides the severity. Ours gives ok there and info further back; a
  // foreign one gives fail there and warn further back.
  for (const Binary& b : copies) {
    const bool first = b.order == 0;
    if (b.ours) {
      run.Add("path", first ? kOK : kInfo, first ? "doctor.path.ours" : "doctor.path.shadowed",
              b.path);
    } else {
      run.Add("path", first ? kFail : kWarn,
              first ? "doctor.path.foreign.first" : "doctor.path.foreign", b.path);
    }
  }
}

// Compares without letter case but returns the rest in its original spelling. With root
// "/u/Documents", the path "/u/documents/Src" gives "Src", while "/u/Documents2" gives nothing
// because the next character is not a slash. The root must not end in a slash, or paths below it
// would not match.
std::optional<std::string> Under(std::string_view path, std::string_view root) {
  const std::string p = base::ToLowerText(path);
  const std::string r = base::ToLowerText(root);
  // An empty rest means the path is the root itself, so callers must test the optional and not the
  // string.
  if (p == r) return "";
  if (p.size() > r.size() && p.starts_with(r) && p[r.size()] == '/') {
    return std::string(path.substr(root.size() + 1));
  }
  return std::nullopt;
}

// Looks at whole path parts: "a/build.nosync/x" matches, "a/x.nosync.txt" does not.
bool HasNosync(std::string_view rest) {
  for (const std::string& part : base::Split(rest, "/")) {
    if (part.ends_with(".nosync")) return true;
  }
  return false;
}

std::string ICloudPath(std::string_view path, const base::Getenv& getenv) {
  auto abs = base::path::Abs(path);
  const std::string home = base::Env(getenv, "HOME");
  if (!abs || home.empty()) return "";
  const std::string root = base::path::Join(home, "Library", "Mobile Documents");
  // A path below this root is settled here, and a .nosync part on the way clears it.
  if (auto rest = Under(*abs, root)) return HasNosync(*rest) ? "" : "icloud-drive";
  for (const char* name : {"Documents", "Desktop"}) {
    auto rest = Under(*abs, base::path::Join(home, name));
    if (!rest || HasNosync(*rest)) continue;
    struct stat st {};
    // Being in Documents or Desktop is not enough: the path counts only when a folder of that name
    // also exists inside iCloud Drive.
    const std::string synced = base::path::Join(root, "com~apple~CloudDocs", name);
    if (::stat(synced.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "desktop-documents";
  }
  return "";
}

std::string Worst(const std::vector<Check>& checks) {
  std::string worst(kOK);
  for (const Check& c : checks) {
    // The strict comparison keeps the first of equal ranks, so info never replaces ok.
    if (Rank(c.status) > Rank(worst)) worst = c.status;
  }
  return worst;
}

Report Collect(const Options& opts) {
  Diagnosis run(opts);
  auto dir = home::Dir(opts.getenv);
  if (!dir) {
    run.Add("home", kFail, "doctor.home.error", dir.error());
    run.report.status = Worst(run.report.checks);
    return std::move(run.report);
  }
  const std::string& home = dir->dir;
  HomeCheck(run, *dir);
  if (!ICloudPath(home, opts.getenv).empty())
    run.Add("home-icloud", kWarn, "doctor.home.icloud", home);
  CacheCheck(run, home);
  const std::string socket = home::SocketPath(home);
  // A long path only adds a warn; the daemon is still tried below.
  if (socket.size() > static_cast<size_t>(home::kMaxSocketPath)) {
    run.Add("socket-path", kWarn, "doctor.socket.long", static_cast<int>(socket.size()),
            home::kMaxSocketPath);
  }
  DaemonCheck(run, socket);
  if (opts.manager != nullptr) ServiceChecks(run, opts.manager->Status());
  SetupChecks(run, home);
  if (opts.detect != nullptr) {
    // Must follow SetupChecks, because it reads run.report.connections; called earlier, it would
    // find no client connected.
    run.report.clients = ClientsInfo(*opts.detect, home, run.report.connections);
  }
  PathChecks(run);
  if (!opts.dir.empty()) {
    if (ICloudPath(opts.dir, opts.getenv).empty()) {
      run.Add("project-icloud", kOK, "doctor.project.ok");
    } else {
      run.Add("project-icloud", kWarn, "doctor.project.icloud", opts.dir);
    }
  }
  run.report.status = Worst(run.report.checks);
  // report is a member, not a local variable, so without std::move it would be copied.
  return std::move(run.report);
}

}  // namespace kavro::doctor
