// The configuration, the protected folders, the token store, the sign-in and the server, as the
// diagnostics see them.
#include <memory>
#include <nlohmann/json.hpp>

#include "auth/manager.h"
#include "auth/oauth.h"
#include "base/cancel.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/unicode.h"
#include "config/config.h"
#include "credstore/credstore.h"
#include "doctor/internal/steps.h"
#include "protected/protected.h"
#include "snapshot/snapshot.h"

namespace kavro::doctor {
namespace {

constexpr std::chrono::seconds kServerProbe{3};

// The first value that is not empty once trimmed, trimmed; empty when there is none.
std::string FirstNonEmpty(std::initializer_list<std::string_view> values) {
  // The order of the values is their precedence. With {"  ", " file "} the first trims to nothing
  // and is passed over, and the result is "file".
  for (std::string_view v : values) {
    std::string_view trimmed = base::TrimWhiteSpace(v);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "";
}

// A load error does not end the run: cfg goes on to AuthChecks with whatever Load left in it. A
// load that succeeds without an existing file adds no check, as having no configuration is a
// normal state.
void ConfigChecks(Diagnosis& run, const std::string& home, config::Config& cfg) {
  if (auto st = config::Load(home, cfg); !st) {
    run.Add("config", kFail, "doctor.config.error", st.error());
  } else if (cfg.exists) {
    run.Add("config", kOK, "doctor.config.ok", cfg.path);
  }
  if (!cfg.unknown.empty()) {
    run.Add("config", kWarn, "doctor.config.unknown", base::JoinStrings(cfg.unknown, ", "));
  }
}

// One loaded set serves both the listing and the verdict on the run's folder, so the two cannot
// disagree because a file changed in between.
void ProtectedChecks(Diagnosis& run, const std::string& home, const std::string& user_home) {
  const protected_::Set set = protected_::LoadDir(home);
  const protected_::Matcher matcher = set.MakeMatcher(user_home);
  ProtectedInfo& info = run.report.protected_folders;
  info.paths = matcher.Paths();
  info.rules = set.Rules();
  info.account.state = set.account_state;
  if (set.account_info) {
    info.account.version = set.account_info->settings_version;
    info.account.synced_at = set.account_info->synced_at;
  }
  info.invalid = matcher.Invalid();
  info.cwd = run.opts.dir;

  std::vector<std::string> lines;
  for (const protected_::Rule& rule : info.rules) {
    // The rule's source is part of the catalog key, so a new kind of source needs its own
    // "doctor.protected.rule." text.
    lines.push_back(run.T("doctor.protected.rule." + rule.source, rule.Label()));
  }
  if (!lines.empty())
    run.Add("protected", kInfo, "doctor.protected", base::JoinStrings(lines, ", "));
  for (const std::string& entry : info.invalid) {
    run.Add("protected", kWarn, "doctor.protected.invalid", entry);
  }
  if (set.account_state == protected_::kStateError) {
    info.silent = std::string(protected_::kReasonAccountError);
    const base::Error err = set.account_err.value_or(base::Error("unknown error"));
    info.account.error = err.message;
    run.Add("protected", kFail, "doctor.protected.accounterror",
            base::path::Join(home, protected_::kAccountFileName), err);
  } else if (set.account_state == protected_::kStatePending) {
    info.silent = std::string(protected_::kReasonAccountPending);
    run.Add("protected", kWarn, "doctor.protected.pending");
  }

  // The verdict is asked for the run's folder alone. It can also report a configuration error,
  // which is tested first because then there is no answer about the folder.
  const protected_::Verdict v = set.Check(user_home, {run.opts.dir});
  if (v.reason == protected_::kReasonConfigError) {
    const base::Error err = v.err.value_or(base::Error("unknown error"));
    info.config_error = err.message;
    // Replaces a reason that the account state may have set above, so the configuration error is
    // the one shown when both apply.
    info.silent = std::string(protected_::kReasonConfigError);
    run.Add("protected", kFail, "doctor.protected.config", err);
  } else if (v.is_protected && v.rule) {
    // Reached only when the verdict carries a rule, because the check's text takes its label from
    // it.
    info.cwd_protected = true;
    info.cwd_rule = v.rule;
    run.Add("protected", kInfo, "doctor.protected.cwd", run.opts.dir, v.rule->Label());
  }
}

// What the token store will be once someone signs in.
void StorePreview(Diagnosis& run, const std::string& home, const config::Config& cfg) {
  const std::string creds = credstore::FilePath(home);
  // The environment variable comes before the configuration, so it can override the configured
  // store for one run.
  const std::string kind =
      FirstNonEmpty({base::Env(run.opts.getenv, "KAVRO_CREDENTIAL_STORE"), cfg.credential_store});
  // Only the exact word "file" selects the file store; any other value, or none, leads to the
  // keyring probe.
  if (kind == "file") {
    run.Add("credentials", kWarn, "doctor.creds.fileconfigured", creds);
  } else if (credstore::KeyringStore keyring(credstore::Env{.getenv = run.opts.getenv});
             !keyring.Probe()) {
    run.Add("credentials", kWarn, "doctor.creds.nokeyring", creds);
  } else {
    // The keyring is declared in the condition of the branch above and is still in scope here,
    // after its probe succeeded.
    run.Add("credentials", kOK, "doctor.creds.keyring", keyring.Location());
  }
}

// The store the session names and the tokens in it.
void SessionChecks(Diagnosis& run, const auth::Manager& m, const auth::Session& session) {
  std::unique_ptr<credstore::Store> store = m.StoreFor(session.store);
  if (const auto* file = dynamic_cast<const credstore::FileStore*>(store.get())) {
    run.Add("credentials", kWarn, "doctor.creds.file", file->Location());
    // The mask 077 keeps the permission bits of group and others. Mode 0600 gives 0 and passes;
    // 0640 gives 040 and fails. When no mode can be read, the check is skipped.
    if (std::optional<mode_t> perm = file->Perm(); perm && (*perm & 077) != 0) {
      run.Add("credentials", kFail, "doctor.creds.perm", file->Location(),
              snapshot::ModeText(*perm));
    }
  } else {
    run.Add("credentials", kOK, "doctor.creds.keyring", store->Location());
  }
  auto tokens = m.LoadTokens(session);
  if (!tokens) {
    run.Add("login", kFail, "doctor.login.tokens", tokens.error());
    return;
  }
  // An ended session is tested before the expiry, because no remaining lifetime matters once it is
  // over; a revoked machine only gets a different text.
  if (!tokens->ended.empty()) {
    run.Add(
        "login", kFail,
        tokens->ended == auth::kEndedMachineRevoked ? "doctor.login.revoked" : "doctor.login.ended",
        session.server);
    return;
  }
  // A past expiry counts only without a refresh token, since with one a new access token can be
  // had. Zero time means that no expiry is known. With an expiry of 12:00 and a clock at 12:05, an
  // empty refresh token warns, while a present one goes on to the ok check.
  const bool expired = tokens->refresh_token.empty() && tokens->expires_at != base::ZeroTime() &&
                       m.Now() > tokens->expires_at;
  if (expired) {
    run.Add("login", kWarn, "doctor.login.expired", session.server);
    return;
  }
  const std::string label = session.account.Label();
  run.Add("login", kOK, "doctor.login.ok", session.server, label.empty() ? "?" : label);
}

// Whether the server answers with its OAuth metadata, within 3 seconds in all.
void ServerCheck(Diagnosis& run, const std::string& address) {
  // The steady clock is used because a change of the system time must not distort the measured
  // duration.
  const auto started = std::chrono::steady_clock::now();
  const base::Cancel deadline = base::Cancel().WithTimeout(kServerProbe);
  auto server = auth::NormalizeServer(address);
  if (!server) {
    // An address that cannot be normalized ends the check before any request is made.
    run.Add("server", kWarn, "doctor.server.bad", address, server.error());
    return;
  }
  const std::shared_ptr<httpc::Client> http = auth::NewHTTPClient(kServerProbe);
  if (auto meta = auth::Discover(deadline, *http, *server); !meta) {
    run.Add("server", kWarn, "doctor.server.down", *server, meta.error());
    return;
  }
  const auto took = std::chrono::steady_clock::now() - started;
  // Rounded to whole milliseconds, so 123.6 ms is shown as 124 ms.
  run.Add("server", kOK, "doctor.server.ok", *server,
          base::FormatDuration(base::RoundDuration(took, std::chrono::milliseconds(1))));
}

}  // namespace

// The configured address is only the starting value: a session replaces it with its own server, so
// the probe goes to the server that the tokens belong to. Signed out, or with an unreadable
// session, the configured one is probed.
void AuthChecks(Diagnosis& run, const std::string& home, const config::Config& cfg) {
  const auth::Manager m = auth::NewManager(home);
  auto session = m.Load();
  std::string server = FirstNonEmpty({base::Env(run.opts.getenv, "KAVRO_API_URL"), cfg.server});
  // Not being signed in is told apart from a failed load: it is only information, and the store
  // preview takes the place of the session's checks.
  if (!session && base::Is(session.error(), auth::kNotLoggedIn)) {
    run.Add("login", kInfo, "doctor.login.none");
    StorePreview(run, home, cfg);
  } else if (!session) {
    run.Add("login", kFail, "doctor.login.error", session.error());
  } else {
    server = session->server;
    SessionChecks(run, m, *session);
  }
  // With neither a session nor a configured address there is nothing to probe, so no server check
  // is added.
  if (!server.empty()) ServerCheck(run, server);
}

// ConfigChecks has to run before AuthChecks, because it fills the cfg that AuthChecks reads for
// the server and the store. Checks are appended as they are made, so the order of these calls is
// also their order in the report.
void SetupChecks(Diagnosis& run, const std::string& home) {
  const std::string user_home = base::Env(run.opts.getenv, "HOME");
  config::Config cfg;
  ConfigChecks(run, home, cfg);
  ProtectedChecks(run, home, user_home);
  AuthChecks(run, home, cfg);
  HookChecks(run, user_home);
  ConnectionChecks(run, home, user_home);
}

}  // namespace kavro::doctor
