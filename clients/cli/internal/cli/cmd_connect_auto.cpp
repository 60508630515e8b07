// `connect auto` and `disconnect auto`: every detected AI client connected at the user level (or
// those named with --client), and taken out again with the choice remembered. For the desktop app
// --json prints one document and, without --yes, writes nothing.
#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <ostream>

#include "base/path.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/unicode.h"
#include "cli/connect_cmds.h"
#include "cli/errorinfo.h"
#include "cli/selfbin.h"
#include "connect/connect.h"
#include "connect/state.h"
#include "guard/guard.h"
#include "home/home.h"
#include "i18n/i18n.h"
#include "service/manager.h"

namespace kavro::cli {
namespace {

using base::json::Value;

struct AutoFlags {
  // Empty means this program's own path; see MCPCommand.
  std::string bin;
  // Raw --client text, split and checked by PickClients.
  std::string clients;
  bool yes = false;
  bool dry_run = false;
  bool as_json = false;
  // Read for disconnect alone, where the flag defaults to true; connect leaves it false.
  bool remember = false;
};

// One file in the report. It copies its values out of the plan, so it stays usable after the plan
// has been moved.
struct FileReport {
  std::string path;
  std::string kind;
  bool existed = false;
  bool changed = false;
  std::string how;  // the undo method; disconnect only

  Value ToJSON() const {
    Value v = Value::object();
    v["path"] = path;
    v["kind"] = kind;
    v["existed"] = existed;
    v["changed"] = changed;
    base::json::PutIfNotEmpty(v, "how", how);
    return v;
  }
};

struct ClientReport {
  std::string client;
  std::string name;
  bool found = false;
  std::vector<std::string> evidence;
  // Set while planning and updated by the apply step. Connecting uses declined, not_found,
  // protected, error, would_connect, already_connected and connected; disconnecting uses
  // not_connected, would_disconnect, error and disconnected. The printers and AnyError branch on
  // these exact strings.
  std::string status;
  std::vector<FileReport> files;
  std::string backup;
  std::vector<std::string> notes;
  // Set together with status "error" or "protected"; the printers dereference it on the strength
  // of that.
  std::optional<ErrorInfo> error;

  Value ToJSON() const {
    Value v = Value::object();
    v["client"] = client;
    v["name"] = name;
    v["found"] = found;
    // Left out when empty, as are files, backup and notes, so a reader of the JSON must treat
    // these keys as optional.
    if (!evidence.empty()) v["evidence"] = evidence;
    v["status"] = status;
    if (!files.empty()) {
      v["files"] = Value::array();
      for (const FileReport& f : files) v["files"].push_back(f.ToJSON());
    }
    base::json::PutIfNotEmpty(v, "backup", backup);
    if (!notes.empty()) v["notes"] = notes;
    if (error) v["error"] = error->ToJSON();
    return v;
  }
};

struct AutoReport {
  std::string action;
  std::string bin;
  bool dry_run = false;
  std::vector<ClientReport> clients;
  std::vector<std::string> protected_paths;
  // Filled by AutoFail for a run that ended before planning. Failures of a single client go into
  // that client's own entry.
  std::optional<ErrorInfo> error;

  Value ToJSON() const {
    Value v = Value::object();
    v["action"] = action;
    base::json::PutIfNotEmpty(v, "bin", bin);
    v["dry_run"] = dry_run;
    // Set to an array up front, so a report without clients prints [] and not null.
    v["clients"] = Value::array();
    for (const ClientReport& c : clients) v["clients"].push_back(c.ToJSON());
    v["protected_paths"] = protected_paths;
    if (error) v["error"] = error->ToJSON();
    return v;
  }
};

// AutoFail ends a run that failed before planning: the error as it is, or with --json the
// failure document and exit code 1.
base::Status AutoFail(const IO& io, bool as_json, std::string_view action, std::string_view code,
                      base::Error err) {
  if (!as_json) return base::Fail(std::move(err));
  // Fields not named here keep their defaults, so the document has an empty client list and
  // dry_run false.
  const AutoReport failure{.action = std::string(action),
                           .error = ErrorInfo{std::string(code), err.message}};
  if (base::Status st = WriteJSON(*io.out, failure.ToJSON()); !st) return st;
  // The message is already in the document, so what goes back to the caller is just the exit code.
  return base::Fail(ExitCode(1));
}

struct Picked {
  std::vector<std::string> clients;  // in the fixed order, each once
  bool named = false;                // given with --client
};

// Splits the text at commas and white space, then returns the names in the order of
// connect::Clients. "codex, claude-code codex" is read as three names and gives two clients. Blank
// text selects every known client and leaves `named` false.
base::Result<Picked> PickClients(const Env& env, std::string_view text) {
  Picked picked;
  if (base::TrimWhiteSpace(text).empty()) {
    picked.clients.assign(connect::Clients.begin(), connect::Clients.end());
    return picked;
  }
  picked.named = true;
  std::vector<std::string> named;
  std::string piece;
  auto take = [&]() -> base::Status {
    // Makes runs of separators harmless: in "a, b" the space after the comma finds an empty piece
    // and adds nothing.
    if (piece.empty()) return {};
    std::optional<std::string> client = NormClient(piece);
    if (!client) return base::Fail(env.T("cli.connect.unknown", piece));
    named.push_back(*client);
    piece.clear();
    return {};
  };
  for (char c : text) {
    if (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (base::Status st = take(); !st) return base::Fail(st.error());
    } else {
      piece += c;
    }
  }
  // The last name has no separator after it, so it has to be taken here.
  if (base::Status st = take(); !st) return base::Fail(st.error());
  // Walking the fixed list, and not the typed one, is what sorts the result and drops duplicates.
  for (std::string_view client : connect::Clients) {
    if (std::find(named.begin(), named.end(), client) != named.end()) {
      picked.clients.emplace_back(client);
    }
  }
  return picked;
}

// Plans one client with scope "user" and no project, which is why auto needs neither a folder nor
// a scope flag. The last return handles codex, the one client left after the two tests.
base::Result<connect::Plan> PlanUser(const Env& env, std::string_view client,
                                     const std::string& bin, const connect::FileStates& known,
                                     const std::string& desktop_config) {
  const connect::Options o{.home = env.user_home,
                           .codex_home = CodexHome(env),
                           .desktop_config = desktop_config,
                           .scope = "user",
                           .bin = bin,
                           .known = &known};
  if (client == "claude-code") return connect::PlanClaude(o);
  if (client == "claude-desktop") return connect::PlanDesktop(o);
  return connect::PlanCodex(o);
}

// Info classifies an error for the app; a protected-folder refusal carries its catalog text.
ErrorInfo Info(const Env& env, const base::Error& err) {
  std::string code = "error";
  if (base::Is(err, connect::kForeignMCP)) {
    code = "foreign_mcp";
  } else if (base::Is(err, connect::kCodexForm)) {
    code = "manual_edit_needed";
  } else if (base::Is(err, connect::kChanged)) {
    code = "changed_meanwhile";
  } else if (base::Is(err, connect::kInvalidFile)) {
    code = "invalid_file";
  }
  // Tested last but takes precedence over the codes above. PlanConnect compares against this
  // "protected" code to choose the client's status.
  if (base::As<guard::Error>(err)) return {"protected", env.ProtectedError(err).message};
  return {std::move(code), err.message};
}

// ApplyConnect calls this again after applying, so the report then reflects the plan as it stands
// at that point.
std::vector<FileReport> FileReports(const std::vector<connect::Change>& files) {
  std::vector<FileReport> reports;
  for (const connect::Change& f : files) {
    reports.push_back(
        {.path = f.path, .kind = f.kind, .existed = f.existed, .changed = f.Changed()});
  }
  return reports;
}

// CheckFiles refuses the first file that lies in a protected folder.
base::Status CheckFiles(const Env& env, const std::vector<const connect::Change*>& files) {
  for (const connect::Change* f : files) {
    // The guard's error is passed on unchanged, so Info can still recognise its type.
    if (base::Status st = env.guard.CheckWrite(f->path); !st) return st;
  }
  return {};
}

// The pointers refer into the plan and are valid just as long as it is neither moved nor
// destroyed.
std::vector<const connect::Change*> AllFiles(const connect::Plan& plan) {
  std::vector<const connect::Change*> all;
  for (const connect::Change& f : plan.files) all.push_back(&f);
  return all;
}

// Converts the undo entries to the base type that CheckFiles and PrintDiffs take. As in AllFiles,
// the pointers belong to the plan.
std::vector<const connect::Change*> ChangedFiles(const connect::UndoPlan& plan) {
  std::vector<const connect::Change*> changed;
  for (const connect::UndoChange* f : plan.Changes()) changed.push_back(f);
  return changed;
}

// Prints one block for each client from its status, before anything is written. It reads the plans
// again for the diffs, since the report holds no file contents.
void PrintAutoPlan(std::ostream& out, const Env& env, const AutoReport& report,
                   const std::map<std::string, connect::Plan>& plans) {
  out << env.T("cli.auto.bin", report.bin) << "\n";
  bool none = true;
  for (const ClientReport& c : report.clients) {
    if (c.status == "declined") {
      out << env.T("cli.auto.declined", c.name, c.client) << "\n";
      continue;
    }
    if (c.status == "not_found") {
      out << env.T("cli.auto.notfound", c.name) << "\n";
      continue;
    }
    // Reached by clients that were neither declined nor missing, failed ones included, so the
    // closing "none" line appears when there was nothing at all to work on.
    none = false;
    if (!c.evidence.empty()) {
      std::vector<std::string> shown;
      // Evidence is shortened for display against the user's home; the JSON report keeps it as
      // detected.
      for (const std::string& e : c.evidence) shown.push_back(connect::Display(e, env.user_home));
      out << env.T("cli.auto.found", c.name, base::JoinStrings(shown, ", ")) << "\n";
    }
    if (c.status == "error" || c.status == "protected") {
      out << env.T("cli.auto.error", c.name, c.error->message) << "\n";
    } else if (c.status == "would_connect") {
      // at() finds an entry because PlanConnect stores a plan whenever it sets "would_connect".
      const std::vector<const connect::Change*> changes = plans.at(c.client).Changes();
      out << env.T("cli.auto.plan", c.name, changes.size()) << "\n";
      PrintDiffs(out, env, changes);
    } else if (c.status == "already_connected") {
      out << env.T("cli.auto.already", c.name) << "\n";
    }
  }
  if (none) out << env.T("cli.auto.none") << "\n";
}

// Reports what the apply step did. Clients already connected or refused as protected get no line
// here, as the plan output has covered them.
void PrintAutoDone(std::ostream& out, const Env& env, const AutoReport& report) {
  for (const ClientReport& c : report.clients) {
    if (c.status == "error") {
      out << env.T("cli.auto.error", c.name, c.error->message) << "\n";
    } else if (c.status == "connected") {
      out << env.T("cli.auto.done", c.name) << "\n";
      if (!c.backup.empty()) out << env.T("cli.connect.backup", c.backup) << "\n";
      // The text counterpart of the "restart_client" note that ApplyConnect puts in the JSON.
      out << env.T("cli.auto.note.restart", c.name) << "\n";
    }
  }
  out << env.T("cli.auto.explicit") << "\n";
  if (!report.protected_paths.empty()) {
    out << env.T("cli.auto.protected", base::JoinStrings(report.protected_paths, ", ")) << "\n";
  }
  out << env.T("cli.auto.undo") << "\n";
}

// MCPCommand is --bin or this copy's path, made absolute against the working folder when it can
// be, and refused unless it names an existing executable file.
base::Result<std::string> MCPCommand(const Env& env, const std::string& flag) {
  // With the working folder /work, "tools/app" becomes /work/tools/app. The path is written into
  // client settings, where a relative one would depend on the folder the client starts in.
  std::string bin = flag.empty() ? SelfBin() : flag;
  if (!bin.empty() && !base::path::IsAbs(bin)) {
    // If the working folder can't be read, the path stays relative and CheckBin decides on it.
    if (base::Result<std::string> wd = env.io.getwd()) bin = base::path::Join(*wd, bin);
  }
  base::Status usable = service::CheckBin(bin);
  if (usable) return bin;
  // A BinError is turned into catalog text through its reason, so each reason needs a
  // "cli.service.badbin." entry; other errors pass through unchanged.
  if (const service::BinError* bad = base::As<service::BinError>(usable.error())) {
    return base::Fail(env.T("cli.service.badbin." + bad->reason, bad->path));
  }
  return base::Fail(usable.error());
}

// The plans of one run, by client, and how many files they change.
template <class P>
struct Planned {
  // Holds just the clients whose planning and checks succeeded, so a missing key tells the apply
  // step to leave that client alone.
  std::map<std::string, P> plans;
  // The sum over all plans, which ConfirmChanges gets for its one question.
  size_t changes = 0;
};

// Adds a report entry for every picked client, then either stores a plan or records why there is
// none. A failing client does not stop the others. report.bin must be set before the call, as it
// becomes the command in each plan.
Planned<connect::Plan> PlanConnect(const Env& env, const Picked& picked,
                                   const connect::State& state, AutoReport& report) {
  const connect::DetectOptions detect = DetectOptions(env);
  const std::vector<connect::Found> found = connect::Detect(detect);
  const std::string desktop_config = connect::DesktopConfigPath(detect);
  Planned<connect::Plan> planned;
  for (const std::string& client : picked.clients) {
    // The result is dereferenced directly, so Detect has to return an entry for each picked
    // client, whether it was found or not.
    const connect::Found& f = *std::find_if(found.begin(), found.end(),
                                            [&](const auto& x) { return x.client == client; });
    // This reference is good until the next emplace_back into the same vector, so it must not be
    // kept beyond this pass of the loop.
    ClientReport& c = report.clients.emplace_back(
        ClientReport{.client = client, .name = f.name, .found = f.found, .evidence = f.evidence});
    // Naming a client with --client overrides both an earlier decline and failed detection; these
    // two skips apply to the default selection.
    if (!picked.named && state.declined.contains(client)) {
      c.status = "declined";
      continue;
    }
    if (!picked.named && !f.found) {
      c.status = "not_found";
      continue;
    }
    base::Result<connect::Plan> plan =
        PlanUser(env, client, report.bin, state.files, desktop_config);
    // Folds a planning error and a protected-folder refusal into one status, so both take the same
    // path below. All files are checked here, changed or not.
    base::Status checked = plan ? CheckFiles(env, AllFiles(*plan)) : base::Fail(plan.error());
    if (!checked) {
      c.error = Info(env, checked.error());
      // A protected folder gets its own status so that AnyError does not count it and the run can
      // still end with success.
      c.status = c.error->code == "protected" ? "protected" : "error";
      continue;
    }
    c.files = FileReports(plan->files);
    // Counted before the plan is moved into the map below. A plan with 0 changed files is stored
    // as well, so ApplyConnect still applies it and clears a decline.
    const size_t changed = plan->Changes().size();
    c.status = changed > 0 ? "would_connect" : "already_connected";
    planned.changes += changed;
    planned.plans.emplace(client, std::move(*plan));
  }
  return planned;
}

// ApplyConnect applies every plan; a client whose apply fails ends with status "error".
void ApplyConnect(const Env& env, const connect::Store& store, connect::State& state,
                  Planned<connect::Plan>& planned, AutoReport& report) {
  for (ClientReport& c : report.clients) {
    auto plan = planned.plans.find(c.client);
    // No plan means the client was declined, not found or failed in planning, and its status must
    // stay as it is.
    if (plan == planned.plans.end()) continue;
    base::Result<std::string> backup = store.Apply(state, plan->second, base::Now());
    if (!backup) {
      c.error = Info(env, backup.error());
      c.status = "error";
      // Goes on with the next client, so one failure does not block the rest; RunConnectAuto turns
      // it into exit code 1 at the end.
      continue;
    }
    // Comes after a successful Apply, so a failed attempt leaves an earlier decline in force.
    state.Undecline(c.client);
    c.files = FileReports(plan->second.files);
    c.backup = *backup;
    // A client that was already connected keeps that status and gets no restart note, as none of
    // its files changed.
    if (c.status == "would_connect") {
      c.status = "connected";
      c.notes = {"restart_client"};
    }
  }
}

// Counts "error" alone; "protected", "declined" and "not_found" do not make a run fail.
bool AnyError(const AutoReport& report) {
  return std::any_of(report.clients.begin(), report.clients.end(),
                     [](const ClientReport& c) { return c.status == "error"; });
}

// Settles the binary, home and client names before taking the lock, so bad input ends the run
// without touching the store. Then it plans, shows the plan, asks, applies and reports, with the
// lock held to the end.
base::Status RunConnectAuto(const Env& env, const AutoFlags& flags) {
  std::ostream& out = *env.io.out;
  const IO& io = env.io;
  base::Result<std::string> bin = MCPCommand(env, flags.bin);
  if (!bin) return AutoFail(io, flags.as_json, "connect", "bad_bin", bin.error());
  base::Result<std::string> user_home = env.NeedUserHome();
  if (!user_home) return AutoFail(io, flags.as_json, "connect", "no_home", user_home.error());
  base::Result<Picked> picked = PickClients(env, flags.clients);
  if (!picked) return AutoFail(io, flags.as_json, "connect", "bad_client", picked.error());
  base::Result<LockedStore> held = LockStore(env);
  if (!held) return base::Fail(held.error());
  base::Result<connect::State> state = held->store.Load();
  if (!state) return AutoFail(io, flags.as_json, "connect", "state", state.error());

  AutoReport report{.action = "connect", .bin = *bin, .protected_paths = env.guard.Paths()};
  Planned<connect::Plan> planned = PlanConnect(env, *picked, *state, report);
  // Without --yes, text mode goes on to the question while JSON mode stays a preview. So --json
  // alone gives false, --json --yes gives true, and --dry-run gives false in each case.
  const bool apply = !flags.dry_run && (flags.yes || !flags.as_json);
  if (!flags.as_json) {
    PrintAutoPlan(out, env, report, planned.plans);
    if (flags.dry_run) out << env.T("cli.connect.dryrun") << "\n";
  }
  if (apply) {
    // A refusal returns here, before ApplyConnect has touched a file.
    if (base::Status st = ConfirmChanges(env, planned.changes, flags.yes); !st) return st;
    ApplyConnect(env, held->store, *state, planned, report);
    // An unnamed run skips declined clients, so Undecline has nothing to clear there. A named run
    // may have taken a client off the list, and that change is saved here.
    if (picked->named) {
      if (base::Status st = held->store.Save(*state); !st) return st;
    }
  }
  // Also true for --json without --yes, so a reader can tell a preview from a run that wrote.
  report.dry_run = !apply;
  if (flags.as_json) {
    if (base::Status st = WriteJSON(out, report.ToJSON()); !st) return st;
  } else if (apply) {
    PrintAutoDone(out, env, report);
  }
  // Planning errors count here even in a preview, unlike in RunDisconnectAuto.
  return AnyError(report) ? base::Fail(ExitCode(1)) : base::Status();
}

// Looks up the user-level connection of each client, with no project in the id, so connections
// recorded for a project are left alone. The plans come from the recorded state, without
// detection.
Planned<connect::UndoPlan> PlanDisconnect(const Env& env, const Picked& picked,
                                          const connect::Store& store, const connect::State& state,
                                          AutoReport& report) {
  Planned<connect::UndoPlan> planned;
  for (const std::string& client : picked.clients) {
    ClientReport& c = report.clients.emplace_back(ClientReport{
        .client = client, .name = connect::ClientNames().at(client), .status = "not_connected"});
    base::Result<std::optional<connect::UndoPlan>> undo =
        store.PlanDisconnect(state, connect::ConnectionID(client, "user", ""), env.user_home);
    // Nothing recorded: the status stays "not_connected" as set above. A failed lookup must not
    // leave here, so `undo` is tested first.
    if (undo && !undo->has_value()) continue;
    // Checks just the files the undo would change, where PlanConnect checks them all.
    base::Status checked = undo ? CheckFiles(env, ChangedFiles(**undo)) : base::Fail(undo.error());
    if (!checked) {
      c.error = Info(env, checked.error());
      // A protected folder counts as "error" here, unlike when connecting; the code inside c.error
      // still tells the two apart.
      c.status = "error";
      continue;
    }
    c.status = "would_disconnect";
    for (const connect::UndoChange& f : (**undo).files) {
      c.files.push_back({.path = f.path,
                         .kind = f.kind,
                         .existed = f.existed,
                         .changed = f.Changed(),
                         .how = f.how});
    }
    // Both this count and the file list above must be read before the undo plan is moved away on
    // the next line.
    planned.changes += (**undo).Changes().size();
    planned.plans.emplace(client, std::move(**undo));
  }
  return planned;
}

void PrintDisconnectPlan(std::ostream& out, const Env& env, const AutoReport& report,
                         const Planned<connect::UndoPlan>& planned) {
  for (const ClientReport& c : report.clients) {
    if (c.status == "error") {
      out << env.T("cli.auto.error", c.name, c.error->message) << "\n";
    } else if (c.status == "not_connected") {
      out << env.T("cli.autooff.none", c.name) << "\n";
    } else {
      // The status left is "would_disconnect", which PlanDisconnect sets just before it stores the
      // plan, so at() finds it.
      const connect::UndoPlan& plan = planned.plans.at(c.client);
      const std::vector<const connect::Change*> changes = ChangedFiles(plan);
      out << env.T("cli.autooff.plan", c.name, changes.size()) << "\n";
      for (const connect::UndoChange& f : plan.files) {
        out << env.T("cli.disconnect.file." + f.how, f.display) << "\n";
      }
      PrintDiffs(out, env, changes);
    }
  }
}

// ApplyDisconnect undoes every plan and puts each client whose undo did not fail on the declined
// list (remember) or takes it off. Returns the clients whose undo failed.
std::vector<const ClientReport*> ApplyDisconnect(const Env& env, const connect::Store& store,
                                                 connect::State& state,
                                                 const Planned<connect::UndoPlan>& planned,
                                                 AutoReport& report, bool remember) {
  // Holds pointers into report.clients, so that vector must not grow while the result is in use.
  std::vector<const ClientReport*> failed;
  for (ClientReport& c : report.clients) {
    // Clients that failed in planning keep their place on or off the declined list. They are not
    // added to `failed` either, since the plan output has already shown their error.
    if (c.status == "error") continue;
    if (auto plan = planned.plans.find(c.client); plan != planned.plans.end()) {
      if (base::Status st = store.ApplyDisconnect(state, plan->second); !st) {
        c.error = Info(env, st.error());
        c.status = "error";
        failed.push_back(&c);
        continue;
      }
      c.status = "disconnected";
    }
    // Also reached by clients with nothing to undo, so `disconnect auto` can decline a client that
    // was never connected, and a later `connect auto` without --client skips it.
    if (remember) {
      state.Decline(c.client, base::Now());
    } else {
      state.Undecline(c.client);
    }
  }
  return failed;
}

// Follows the same course as RunConnectAuto, but needs no binary.
base::Status RunDisconnectAuto(const Env& env, const AutoFlags& flags) {
  std::ostream& out = *env.io.out;
  base::Result<Picked> picked = PickClients(env, flags.clients);
  if (!picked) return AutoFail(env.io, flags.as_json, "disconnect", "bad_client", picked.error());
  base::Result<LockedStore> held = LockStore(env);
  if (!held) return base::Fail(held.error());
  base::Result<connect::State> state = held->store.Load();
  if (!state) return AutoFail(env.io, flags.as_json, "disconnect", "state", state.error());

  AutoReport report{.action = "disconnect", .protected_paths = env.guard.Paths()};
  const Planned<connect::UndoPlan> planned =
      PlanDisconnect(env, *picked, held->store, *state, report);
  const bool apply = !flags.dry_run && (flags.yes || !flags.as_json);
  if (!flags.as_json) {
    PrintDisconnectPlan(out, env, report, planned);
    if (flags.dry_run) out << env.T("cli.connect.dryrun") << "\n";
  }
  std::vector<const ClientReport*> failed_now;
  if (apply) {
    if (base::Status st = ConfirmChanges(env, planned.changes, flags.yes); !st) return st;
    failed_now = ApplyDisconnect(env, held->store, *state, planned, report, flags.remember);
    // Saved after every applied run, even if some undos failed or no file changed, because the
    // declined list may have changed for the other clients.
    if (base::Status st = held->store.Save(*state); !st) return st;
  }
  report.dry_run = !apply;
  if (flags.as_json) {
    if (base::Status st = WriteJSON(out, report.ToJSON()); !st) return st;
  } else if (apply) {
    // Prints just the failures that came up while applying; those from planning were printed with
    // the plan.
    for (const ClientReport* c : failed_now) {
      out << env.T("cli.auto.error", c->name, c->error->message) << "\n";
    }
    for (const ClientReport& c : report.clients) {
      if (c.status == "disconnected") out << env.T("cli.autooff.done", c.name) << "\n";
    }
    if (flags.remember) out << env.T("cli.autooff.remembered") << "\n";
  }
  // A preview ends with success even if a client could not be planned; its error is then found in
  // the output alone.
  return apply && AnyError(report) ? base::Fail(ExitCode(1)) : base::Status();
}

void AddAutoFlags(Command& cmd, std::string_view lang) {
  cmd.AddFlag(Flag::String("client", i18n::T(lang, "cli.auto.flag.client")))
      .AddFlag(Flag::Bool("yes", i18n::T(lang, "cli.connect.flag.yes")).Short('y'))
      .AddFlag(Flag::Bool("dry-run", i18n::T(lang, "cli.connect.flag.dryrun")))
      .AddFlag(Flag::Bool("json", i18n::T(lang, "cli.auto.flag.json")));
}

// `connecting` guards the two flags that differ: "bin" is registered for connect alone and
// "remember" for disconnect alone, so each is read just where it exists.
AutoFlags ReadAutoFlags(const Call& call, bool connecting) {
  return {.bin = connecting ? call.String("bin") : "",
          .clients = call.String("client"),
          .yes = call.Bool("yes"),
          .dry_run = call.Bool("dry-run"),
          .as_json = call.Bool("json"),
          .remember = connecting ? false : call.Bool("remember")};
}

}  // namespace

Command NewConnectAutoCommand(const IO& io, std::string_view lang) {
  Command cmd("auto", i18n::T(lang, "cli.auto.short"));
  // Takes no positional names; clients are chosen with --client.
  cmd.Long(i18n::T(lang, "cli.auto.long")).Args(ArgCount::None());
  cmd.AddFlag(Flag::String("bin", i18n::T(lang, "cli.auto.flag.bin")));
  AddAutoFlags(cmd, lang);
  cmd.Run([io, l = std::string(lang)](const Call& call) -> base::Status {
    // Read before LoadEnv, so that a failure to load the environment can still be reported as JSON
    // when --json was given.
    const AutoFlags flags = ReadAutoFlags(call, /*connecting=*/true);
    base::Result<Env> env = LoadEnv(io, l);
    if (!env) return AutoFail(io, flags.as_json, "connect", "config", env.error());
    return RunConnectAuto(*env, flags);
  });
  return cmd;
}

Command NewDisconnectAutoCommand(const IO& io, std::string_view lang) {
  Command cmd("auto", i18n::T(lang, "cli.autooff.short"));
  cmd.Long(i18n::T(lang, "cli.autooff.long")).Args(ArgCount::None());
  AddAutoFlags(cmd, lang);
  // Defaults to true, so a plain `disconnect auto` declines the clients for later automatic runs.
  // Turning it off makes ApplyDisconnect take them off the list instead.
  cmd.AddFlag(Flag::Bool("remember", i18n::T(lang, "cli.autooff.flag.remember"), true));
  cmd.Run([io, l = std::string(lang)](const Call& call) -> base::Status {
    const AutoFlags flags = ReadAutoFlags(call, /*connecting=*/false);
    base::Result<Env> env = LoadEnv(io, l);
    // Uses the captured io, because there is no Env to take it from when loading failed.
    if (!env) return AutoFail(io, flags.as_json, "disconnect", "config", env.error());
    return RunDisconnectAuto(*env, flags);
  });
  return cmd;
}

}  // namespace kavro::cli
