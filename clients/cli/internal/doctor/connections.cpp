// The recorded connections of the AI clients against the files on disk, and the clients found on
// this machine with their connection state.
#include <sys/stat.h>

#include <algorithm>

#include "base/strings.h"
#include "connect/detect.h"
#include "connect/edits.h"
#include "connect/state.h"
#include "doctor/internal/steps.h"
#include "fsutil/fsutil.h"
#include "snapshot/snapshot.h"

namespace kavro::doctor {
namespace {

// Parses the hooks of a settings file and accepts it when connect::OurHook recognises at least one
// command; a file with no hooks gives false.
bool HasOurHook(std::string_view file, std::string_view bytes) {
  const std::vector<snapshot::Hook> hooks = snapshot::ParseHooks(file, bytes);
  return std::any_of(hooks.begin(), hooks.end(), [](const snapshot::Hook& h) {
    return connect::OurHook(h.command).has_value();
  });
}

// Checks absolute commands only: a bare name such as "kavro" is looked up through PATH when it
// runs, so it is not reported. Any stat failure counts as missing, not just a file that does not
// exist.
bool Missing(const std::string& command) {
  struct stat st;
  return command.starts_with("/") && ::stat(command.c_str(), &st) != 0;
}

// One recorded file: whether it still holds this program's parts, and its commands.
ConnFile Inspect(const connect::State& state, const std::string& path, bool& lacking) {
  ConnFile f{.path = path};
  auto record = state.files.find(path);
  if (record != state.files.end()) f.kind = record->second.kind;
  auto bytes = fsutil::ReadIfExists(path);
  // The order matters: the read result is tested before the optional inside it, and both before
  // the bytes are used. A path without a record, an unreadable or absent file, or one without our
  // parts returns with present false and no commands, so it adds nothing to the missing programs.
  if (record == state.files.end() || !bytes || !*bytes || !HasOurParts(f.kind, **bytes)) {
    lacking = true;
    return f;
  }
  f.present = true;
  f.commands = connect::KavroCommands(f.kind, **bytes);
  for (const std::string& command : f.commands) {
    if (Missing(command)) f.missing.push_back(command);
  }
  return f;
}

void ConnectionCheck(Diagnosis& run, const connect::State& state, const connect::Connection& conn,
                     const std::string& user_home) {
  const std::string place = conn.project.empty() ? conn.scope : conn.project;
  ConnectionInfo info{.client = conn.client,
                      .scope = conn.scope,
                      .project = conn.project,
                      .connected_at = conn.connected_at};
  std::vector<std::string> names, missing;
  int lacking = 0;
  for (const std::string& path : conn.files) {
    names.push_back(Display(path, user_home));
    bool lacks = false;
    ConnFile f = Inspect(state, path, lacks);
    lacking += lacks;
    // A program used by several files is named once in the report line, while each ConnFile keeps
    // its own list.
    for (const std::string& command : f.missing) {
      if (std::find(missing.begin(), missing.end(), command) == missing.end()) {
        missing.push_back(command);
      }
    }
    info.files.push_back(std::move(f));
  }
  info.ok = lacking == 0 && missing.empty();
  // info is moved from here, so the lines below read conn, names and missing instead.
  run.report.connections.push_back(std::move(info));

  const std::string repair = conn.scope == "user" && conn.project.empty()
                                 ? "kavro connect auto --client " + conn.client
                                 : "kavro connect " + conn.client;
  // Each connection gets one line, and lacking files win over missing programs. With two files,
  // one lacking our parts and one whose program is gone, the result is a single warn with count 1;
  // the missing program then shows only in the file's entry.
  if (lacking > 0) {
    run.Add("connect", kWarn, "doctor.connect.broken", conn.client, place, lacking, repair);
  } else if (!missing.empty()) {
    run.Add("connect", kFail, "doctor.connect.nobin", conn.client, place,
            base::JoinStrings(missing, ", "), repair);
  } else {
    run.report.checks.push_back(Check{
        "connect", std::string(kOK),
        run.T("doctor.connect.ok", conn.client, place) + ": " + base::JoinStrings(names, ", ")});
  }
}

}  // namespace

// The kind selects the test. An unknown or empty kind returns true, because there is no marker to
// look for.
bool HasOurParts(std::string_view kind, std::string_view bytes) {
  if (kind == "agents-md") {
    return bytes.find("<!-- kavro:memory:start -->") != std::string_view::npos;
  }
  if (kind == "claude-mcp" || kind == "desktop-mcp") {
    return !connect::KavroCommands(kind, bytes).empty();
  }
  if (kind == "codex-config") {
    // Either sign is enough, so a config that holds just the hooks switch still counts.
    return !connect::KavroCommands(kind, bytes).empty() ||
           bytes.find("hooks = true") != std::string_view::npos;
  }
  if (kind == "claude-settings" || kind == "codex-hooks") return HasOurHook(kind, bytes);
  return true;
}

void ConnectionChecks(Diagnosis& run, const std::string& home, const std::string& user_home) {
  auto state = connect::Store(home).Load();
  if (!state) {
    run.Add("connect", kFail, "doctor.connect.error", state.error());
    return;
  }
  for (const connect::Connection& conn : state->connections) {
    ConnectionCheck(run, *state, conn, user_home);
  }
  // The map is sorted by client id, which gives the declined clients a stable order.
  for (const auto& [client, when] : state->declined) {
    run.Add("connect", kInfo, "doctor.connect.declined", client);
  }
}

std::vector<ClientInfo> ClientsInfo(const connect::DetectOptions& detect, const std::string& home,
                                    const std::vector<ConnectionInfo>& connections) {
  auto state = connect::Store(home).Load();
  std::vector<ClientInfo> clients;
  for (connect::Found& found : connect::Detect(detect)) {
    ClientInfo c{.client = found.client,
                 .name = found.name,
                 .found = found.found,
                 .evidence = std::move(found.evidence)};
    // Reads the results of the connection checks, so connections must be filled before this runs.
    // A project connection or a broken one does not make the client connected.
    c.connected = std::any_of(connections.begin(), connections.end(), [&](const ConnectionInfo& i) {
      return i.client == c.client && i.scope == "user" && i.ok;
    });
    // A state that cannot be loaded reads as not declined; ConnectionChecks reports the load
    // error.
    c.declined = state && state->declined.count(c.client) > 0;
    clients.push_back(std::move(c));
  }
  return clients;
}

}  // namespace kavro::doctor
