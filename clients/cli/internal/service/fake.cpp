// The emulated service manager: a few launchctl and systemctl commands over a state file.
#include <re2/re2.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/strings.h"
#include "filelock/filelock.h"
#include "fsutil/fsutil.h"
#include "service/runner.h"

namespace kavro::service {
namespace {

// Numbering starts here when no process is spawned: in an empty state the first bootstrap records
// 4242 and the next kickstart 4243.
constexpr int kFirstPid = 4242;
// A Run may stop and start a daemon (up to 3 s each): other users of the state wait this long.
constexpr std::chrono::milliseconds kStateLockWait{30000};

CmdResult Exit(int code, std::string err = "") {
  return CmdResult{.err = std::move(err), .code = code};
}

CmdResult Output(std::string out) { return CmdResult{.out = std::move(out), .code = 0}; }

// Entries are added in the key order of the std::map, so the same content gives the same text on
// each save.
template <class T>
base::json::Value MapToJSON(const std::map<std::string, T>& m) {
  base::json::Value obj = base::json::Value::object();
  for (const auto& [key, value] : m) obj[key] = value;
  return obj;
}

// Reads leniently: a key that is absent or holds no object leaves m as it was, and an entry of the
// wrong type is skipped while its neighbours are kept.
template <class T>
void ReadMap(const base::json::Value& root, std::string_view key, std::map<std::string, T>& m) {
  const base::json::Value* obj = base::json::Member(root, key);
  if (obj == nullptr || !obj->is_object()) return;
  for (const auto& [name, value] : obj->items()) {
    if constexpr (std::is_same_v<T, std::string>) {
      if (value.is_string()) m[name] = value.template get<std::string>();
    } else {
      if (value.is_number_integer()) m[name] = value.template get<T>();
    }
  }
}

// The key under which fail_next plans failures: "launchctl bootstrap", "systemctl restart".
std::string CommandKey(const std::string& program, const std::vector<std::string>& args) {
  // The --user flag comes first for systemctl, so the verb is args[1]: "systemctl --user restart
  // kavro.service" becomes "systemctl restart". Other programs use args[0], so args must not be
  // empty; Emulate checks that before calling.
  if (program == "systemctl" && args.size() >= 2) return program + " " + args[1];
  return program + " " + args[0];
}

// A pid of zero or less means a job that is loaded but not running. It changes the count, the
// state and the exit code, and leaves out the pid line.
std::string PrintText(const std::string& target, const std::string& path, int pid) {
  std::string out = target + " = {\n";
  out += pid > 0 ? "\tactive count = 1\n" : "\tactive count = 0\n";
  out += "\tpath = " + path + "\n";
  out += "\ttype = LaunchAgent\n";
  if (pid > 0) {
    out += "\tstate = running\n";
    out += "\tpid = " + std::to_string(pid) + "\n";
    out += "\tlast exit code = 0\n";
  } else {
    out += "\tstate = not running\n";
    out += "\tlast exit code = 1\n";
  }
  out += "}\n";
  return out;
}

}  // namespace

// The order of the assignments is the order of the keys in the file, which a test compares as
// exact text. An emptied plan is different from a used one: fail_next is left out when the map has
// no entries, but an entry counted down to 0 is still written.
std::string FakeState::Encode() const {
  base::json::Value root = base::json::Value::object();
  root["loaded"] = MapToJSON(loaded);
  root["enabled"] = enabled;
  root["active"] = active;
  root["calls"] = calls;
  if (!fail_next.empty()) root["fail_next"] = MapToJSON(fail_next);
  root["next_pid"] = next_pid;
  root["pids"] = MapToJSON(pids);
  // Every value here can be written.
  return base::json::Marshal(root, {.indent = true}).value();
}

// Decoding has no failure result: text that is not a JSON object gives a default state, and a
// field of the wrong type keeps its default without harming the others. Unknown keys are not kept,
// so the next save drops them.
FakeState FakeState::Decode(std::string_view text) {
  FakeState st;
  auto root = base::json::Parse(text);
  if (!root || !root->is_object()) return st;
  ReadMap(*root, "loaded", st.loaded);
  ReadMap(*root, "fail_next", st.fail_next);
  ReadMap(*root, "pids", st.pids);
  if (const auto* v = base::json::Member(*root, "enabled"); v && v->is_boolean()) {
    st.enabled = v->get<bool>();
  }
  if (const auto* v = base::json::Member(*root, "active"); v && v->is_boolean()) {
    st.active = v->get<bool>();
  }
  if (const auto* v = base::json::Member(*root, "next_pid"); v && v->is_number_integer()) {
    st.next_pid = v->get<int>();
  }
  if (const auto* v = base::json::Member(*root, "calls"); v && v->is_array()) {
    for (const auto& call : *v) {
      if (call.is_string()) st.calls.push_back(call.get<std::string>());
    }
  }
  return st;
}

// An empty state_path keeps the state in this object only, with no file and no file lock. spawn
// decides whether launchctl jobs are real processes or just numbers.
Fake::Fake(std::string state_path, bool spawn) : state_path_(std::move(state_path)), spawn_(spawn) {
  st_.next_pid = kFirstPid;
}

// Loading, emulating and saving form one unit under two locks: the mutex orders threads sharing
// this object, the lock file orders other processes. If the file lock is not obtained, the command
// is neither emulated nor recorded.
CmdResult Fake::Run(const std::string& program, const std::vector<std::string>& args) {
  std::lock_guard lock(mu_);
  // Declared outside the if so that the lock is still held when Save runs; released earlier,
  // another process could write between Load and Save and lose its update.
  filelock::Locked file_lock;
  if (!state_path_.empty()) {
    auto locked = filelock::Lock(state_path_ + ".lock", kStateLockWait);
    if (!locked) return CmdResult{.run_error = base::Wrap("fake: lock the state", locked.error())};
    file_lock = std::move(*locked);
  }
  Load();
  CmdResult result = Emulate(program, args);
  Save();
  return result;
}

// Runs before each command, so changes made by another process are seen. A file that is read
// replaces the whole of st_; one that is missing or cannot be read leaves the state in memory.
void Fake::Load() {
  if (!state_path_.empty()) {
    if (auto data = fsutil::ReadIfExists(state_path_); data && *data) {
      st_ = FakeState::Decode(**data);
    }
  }
  if (st_.next_pid == 0) st_.next_pid = kFirstPid;
}

void Fake::Save() const {
  if (state_path_.empty()) return;
  // A state that cannot be written is the emulator's loss only; the command's answer stands.
  (void)fsutil::WriteFileAtomic(state_path_, st_.Encode(), 0600);
}

CmdResult Fake::Emulate(const std::string& program, const std::vector<std::string>& args) {
  std::string line = program;
  for (const std::string& arg : args) line += " " + arg;
  // Recorded before any check, so planned failures and unknown commands appear in calls too.
  st_.calls.push_back(std::move(line));
  if (!args.empty()) {
    auto planned = st_.fail_next.find(CommandKey(program, args));
    // Each planned failure is used up once: with a count of 1 the first matching command exits
    // with 5 and the second is emulated. Looking up with find avoids adding entries for commands
    // without a plan.
    if (planned != st_.fail_next.end() && planned->second > 0) {
      --planned->second;
      return Exit(5, "fake failure");
    }
  }
  if (program == "launchctl") return Launchctl(args);
  if (program == "systemctl") return Systemctl(args);
  return CmdResult{.run_error = base::Error("fake: unknown command " + program)};
}

CmdResult Fake::Launchctl(const std::vector<std::string>& args) {
  // The handlers below index args[1] without checking, relying on this test.
  if (args.size() < 2) return Exit(64, "usage");
  const std::string& command = args[0];
  if (command == "print") return Print(args[1]);
  if (command == "bootout") return Bootout(args[1]);
  if (command == "bootstrap") return Bootstrap(args);
  if (command == "kickstart") return Kickstart(args);
  return Exit(64, "fake: unsupported launchctl " + command);
}

CmdResult Fake::Print(const std::string& target) {
  auto loaded = st_.loaded.find(target);
  if (loaded == st_.loaded.end()) {
    return Exit(113, "Bad request.\nCould not find service in domain for port");
  }
  auto pid = st_.pids.find(target);
  // Only spawned pids are checked against the system; the invented ones belong to no process of
  // ours. A dead one is forgotten, and the iterator is set to end() because the line below still
  // reads it after the erase.
  if (spawn_ && pid != st_.pids.end() && !ProcessAlive(pid->second)) {
    st_.pids.erase(pid);
    pid = st_.pids.end();
  }
  return Output(PrintText(target, loaded->second, pid == st_.pids.end() ? 0 : pid->second));
}

CmdResult Fake::Bootout(const std::string& target) {
  if (!st_.loaded.contains(target)) {
    return Exit(113, "Boot-out failed: 113: Could not find specified service");
  }
  // The process is stopped while its pid is still on record. Zero and negative numbers are
  // skipped, since to POSIX kill they mean process groups.
  if (auto pid = st_.pids.find(target); spawn_ && pid != st_.pids.end() && pid->second > 0) {
    StopProcess(pid->second);
  }
  st_.loaded.erase(target);
  st_.pids.erase(target);
  return Exit(0);
}

// The job's name comes from the plist, not the command line: domain "gui/501" and label
// "dev.kavro.daemon" give "gui/501/dev.kavro.daemon". An unreadable plist and one without a label
// get the same answer.
CmdResult Fake::Bootstrap(const std::vector<std::string>& args) {
  if (args.size() != 3) return Exit(64);
  const std::string& plist = args[2];
  static const RE2 label_pattern(R"(<key>Label</key>\s*<string>([^<]+)</string>)");
  auto data = fsutil::ReadIfExists(plist);
  std::string label;
  if (!data || !*data || !RE2::PartialMatch(**data, label_pattern, &label)) {
    return Exit(5, "Bootstrap failed: 5: Input/output error");
  }
  std::string target = args[1] + "/" + label;
  // Refused before spawning, so a duplicate bootstrap starts no second process.
  if (st_.loaded.contains(target)) {
    return Exit(37, "Bootstrap failed: 37: Operation already in progress");
  }
  if (spawn_) {
    // The job is entered in pids and loaded only after the spawn succeeds, so a refused plist
    // leaves nothing loaded.
    auto pid = SpawnJob(plist);
    if (!pid)
      return Exit(5, "Bootstrap failed: 5: Input/output error (" + pid.error().message + ")");
    st_.pids[target] = *pid;
  } else {
    st_.pids[target] = st_.next_pid++;
  }
  st_.loaded[target] = plist;
  return Exit(0);
}

CmdResult Fake::Kickstart(const std::vector<std::string>& args) {
  // Taking the last argument finds the target both with and without -k before it.
  const std::string& target = args.back();
  auto loaded = st_.loaded.find(target);
  if (loaded == st_.loaded.end()) return Exit(113);
  if (!spawn_) {
    // Without spawning, each kickstart counts as a restart and takes a new number, whether or not
    // -k is given.
    st_.pids[target] = st_.next_pid++;
    return Exit(0);
  }
  auto pid = st_.pids.find(target);
  if (pid != st_.pids.end() && pid->second > 0 && ProcessAlive(pid->second)) {
    // A live process is replaced only with -k; a dead or unrecorded one is started either way.
    if (args[1] != "-k") return Exit(0);
    StopProcess(pid->second);
  }
  auto started = SpawnJob(loaded->second);
  if (!started) return Exit(5, started.error().message);
  st_.pids[target] = *started;
  return Exit(0);
}

// Models a single unit with two flags, enabled and active. Unit names are not looked at, and no
// process is started even when spawn_ is set.
CmdResult Fake::Systemctl(const std::vector<std::string>& args) {
  if (args.size() < 2 || args[0] != "--user") return Exit(1, "fake: only --user");
  const std::string& command = args[1];
  if (command == "show") {
    return Output(
        base::Sprintf("LoadState=%s\nActiveState=%s\nSubState=%s\nMainPID=%d\nExecMainStatus=0\n"
                      "UnitFileState=%s\n",
                      st_.enabled || st_.active ? "loaded" : "not-found",
                      st_.active ? "active" : "inactive", st_.active ? "running" : "dead",
                      st_.active ? 4343 : 0, st_.enabled ? "enabled" : "disabled"));
  }
  if (command == "start" || command == "restart") {
    st_.active = true;
  } else if (command == "enable") {
    st_.enabled = true;
  } else if (command == "disable") {
    st_.enabled = false;
    // Plain disable leaves a running unit active; --now must directly follow the verb to clear
    // both flags.
    if (args.size() >= 3 && args[2] == "--now") st_.active = false;
  } else if (command != "daemon-reload") {
    return Exit(1, "fake: unsupported systemctl " + command);
  }
  return Exit(0);
}

}  // namespace kavro::service
