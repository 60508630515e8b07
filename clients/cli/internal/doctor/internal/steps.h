// The state of one diagnostics run and its steps, shared by the files of the package.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "doctor/doctor.h"
#include "i18n/i18n.h"

namespace kavro::doctor {

struct Diagnosis {
  explicit Diagnosis(const Options& o)
      : opts(o), timeout(o.timeout.count() > 0 ? o.timeout : std::chrono::milliseconds(200)) {}

  // T is the catalog text of key in the run's language.
  template <class... A>
  std::string T(std::string_view key, const A&... args) const {
    return i18n::T(opts.lang, key, args...);
  }
  // Add appends a check whose text is the catalog text of key.
  template <class... A>
  void Add(std::string_view id, std::string_view status, std::string_view key, const A&... args) {
    report.checks.push_back(Check{std::string(id), std::string(status), T(key, args...)});
  }

  const Options& opts;
  const std::chrono::milliseconds timeout;
  Report report;
};

// What the daemon can read of the usual folders and the project folder (the daemon answered).
void AccessChecks(Diagnosis& run, const std::string& socket);
// The operating-system service as the manager reported it; sets the service section.
void ServiceChecks(Diagnosis& run, const service::StatusReport& got);
// The copies of the program on PATH.
void PathChecks(Diagnosis& run);
// The configuration, the protected folders, the sign-in, then the hooks and the connections;
// fills the protected section.
void SetupChecks(Diagnosis& run, const std::string& home);
// The token store, the sign-in and the server.
void AuthChecks(Diagnosis& run, const std::string& home, const config::Config& cfg);
// The hooks of the clients' settings files; fills the conflicts.
void HookChecks(Diagnosis& run, const std::string& user_home);
// The recorded connections against the files on disk; fills the connections.
void ConnectionChecks(Diagnosis& run, const std::string& home, const std::string& user_home);
// The clients detection finds, with their connection state.
std::vector<ClientInfo> ClientsInfo(const connect::DetectOptions& detect, const std::string& home,
                                    const std::vector<ConnectionInfo>& connections);

// HasOurParts tells whether a client file of the kind still holds this program's parts.
bool HasOurParts(std::string_view kind, std::string_view bytes);
// Clip keeps the first length characters of text and appends "…" when it had more.
std::string Clip(std::string_view text, size_t length);
// Display shows path below the user's home folder as "~/…" ("~" for the folder itself).
std::string Display(std::string_view path, std::string_view user_home);

// Under tells whether path lies in root (letter case ignored) and gives the rest below it.
std::optional<std::string> Under(std::string_view path, std::string_view root);
// HasNosync tells whether a component of rest ends with ".nosync".
bool HasNosync(std::string_view rest);
// ICloudPath is "icloud-drive", "desktop-documents", or "" for a path outside iCloud.
std::string ICloudPath(std::string_view path, const base::Getenv& getenv);

}  // namespace kavro::doctor
