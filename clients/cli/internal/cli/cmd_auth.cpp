// `login`, `logout` and `status`: the machine's agent signed in with the device flow, signed out,
// and its sign-in shown. The token manager runs the protocol and keeps the files; these commands
// choose the server, print the prompts and results and decide the exit code.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>

#include "accountrules/accountrules.h"
#include "auth/login.h"
#include "auth/manager.h"
#include "base/cancel.h"
#include "base/escape.h"
#include "base/format.h"
#include "base/json.h"
#include "base/signals.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/unicode.h"
#include "browser/browser.h"
#include "cache/cache.h"
#include "cli/commands.h"
#include "cli/env.h"
#include "cli/internal.h"
#include "cli/signin.h"
#include "credstore/credstore.h"
#include "home/home.h"
#include "i18n/i18n.h"
#include "replica/outbox.h"
#include "replica/store.h"
#include "serverapi/client.h"

namespace kavro::cli {
namespace {

using std::chrono::seconds;

// Line prints one message; names and addresses in it come from servers and files, so control
// characters are shown as escapes.
void Line(std::ostream& out, std::string_view text) { out << base::EscapeControls(text) << "\n"; }

// Shown gives a server's words as they are when they are plain printable text, else quoted with
// escapes: a line break in them could draw a line of its own ("[ok] ...").
std::string Shown(std::string_view text) {
  return base::IsPrintText(text) ? std::string(text) : base::Quote(text);
}

// AccountLabel names the account by the server's claims.
std::string AccountLabel(const Env& env, const auth::Session& session) {
  std::string label = session.account.Label();
  if (label.empty()) return env.T("cli.status.account.unknown");
  return Shown(label);
}

// The home folder's replica when cache.db exists; null without one, and none is made. Fails when
// the file is there but cannot be looked at or opened.
base::Result<std::unique_ptr<replica::Store>> ExistingReplica(const Env& env) {
  const std::string path = home::CachePath(env.home);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return nullptr;
    return base::Fail(base::Errno("stat", path, errno));
  }
  return replica::Open(path);
}

// A sign-in again to the account whose copy the replica holds (its tokens ran out, say) makes the
// copy its own at once: the tools wait for the copy of a new sign-in, and without a running daemon
// nothing else would take it up. The copy of another account stays the sign-in's before, until
// the sync brings the new account's. Whatever fails leaves that wait as it is.
void TakeCopyOfTheSameAccount(const Env& env, const serverapi::Client& client,
                              const auth::Session& session) {
  auto store = ExistingReplica(env);
  if (!store || !*store) return;
  const base::Cancel c = base::Cancel().WithTimeout(seconds(10));
  const replica::Identity held = (*store)->Identity(c);
  const std::string mark = auth::SignInMark(session);
  if (!held.agent_signin.empty() && held.agent_signin != mark && held.server == session.server &&
      !held.account_id.empty()) {
    auto me = client.GetMe(c);
    if (me && me->account_id == held.account_id) {
      (void)(*store)->UpdateIdentity(c, [&](replica::Identity& id) {
        // Unless the copy changed hands since it was looked at.
        if (id.agent_signin == held.agent_signin && id.server == held.server &&
            id.account_id == held.account_id) {
          id.agent_signin = mark;
        }
      });
    }
  }
  (void)(*store)->Close();
}

base::Status RunLogin(const IO& io, std::string_view lang, const Call& call) {
  auto env = LoadEnv(io, lang);
  if (!env) return base::Fail(env.error());
  const auth::Manager m = AgentManager(*env);

  std::string server =
      FirstNonEmpty({call.String("server"), io.getenv("KAVRO_API_URL"), env->cfg.server});
  if (server.empty()) {
    if (auto current = m.Load()) server = current->server;
  }
  if (server.empty()) return base::Fail(env->T("cli.login.noserver"));
  if (auto st = home::Ensure(env->home); !st) return st;

  const bool no_browser = call.Bool("no-browser");
  auth::LoginOptions options;
  options.server = server;
  options.client_id = call.String("client-id");
  options.scopes = call.List("scope");
  options.store = credstore::ChosenKind(io.getenv, env->cfg.credential_store);
  options.on_store = [&](credstore::Store& store, bool fell_back) {
    if (fell_back) Line(*io.err, env->T("cli.login.filestore", store.Location()));
  };
  options.on_code = [&](const auth::DeviceAuthorization& da) {
    Line(*io.out, env->T("cli.login.open", da.verification_uri));
    Line(*io.out, env->T("cli.login.code", da.user_code));
    Line(*io.out, env->T(no_browser ? "cli.login.nobrowser" : "cli.login.browser"));
    Line(*io.out, env->T("cli.login.waiting"));
    io.out->flush();
  };
  if (!no_browser) {
    options.open = [](const std::string& url) { return browser::Open(url); };
    options.on_open_error = [&](const base::Error& err) {
      Line(*io.err, env->T("cli.login.openfail", err));
    };
  }

  // Ctrl+C while the browser confirmation is awaited ends the sign-in, not the process.
  const base::Cancel interrupted;
  auto result = [&] {
    const base::SignalCatcher interrupt(interrupted, {SIGINT});
    Line(*io.out, env->T("cli.login.start", server));
    return m.Login(interrupted, options);
  }();
  if (!result) {
    const base::Error& err = result.error();
    if (base::Is(err, auth::kAccessDenied)) return base::Fail(env->T("cli.login.denied"));
    if (base::Is(err, auth::kExpiredToken)) return base::Fail(env->T("cli.login.expired"));
    if (const auth::UnsafeText* unsafe = base::As<auth::UnsafeText>(err)) {
      return base::Fail(env->T("cli.login.unsafe", unsafe->field, unsafe->text));
    }
    if (interrupted.Done() && base::Is(err, base::kCanceled)) {
      return base::Fail(env->T("cli.login.canceled"));
    }
    return base::Fail(err);
  }
  const auth::Session& session = result->session;
  // A running daemon signs in now, so that the tools wait for this account's copy rather than
  // the time it takes the daemon to look at the session files again.
  ReloadDaemon(env->home);
  Line(*io.out, env->T("cli.login.done", AccountLabel(*env, session),
                       m.StoreFor(session.store)->Location()));
  if (!session.refresh_token_issued) Line(*io.err, env->T("cli.login.norefresh"));
  // The account's protected folders, so that the tools know them before any daemon has run.
  const serverapi::Client client{.base = session.server,
                                 .tokens = std::make_shared<serverapi::ManagerTokens>(
                                     std::make_shared<const auth::Manager>(m)),
                                 .http = m.http,
                                 .via = "cli"};
  if (auto st = accountrules::Refresh(base::Cancel().WithTimeout(seconds(10)), env->home, &client,
                                      m.Now());
      !st) {
    Line(*io.err, env->T("cli.login.protected.pending", st.error()));
  }
  TakeCopyOfTheSameAccount(*env, client, session);
  return {};
}

// The agent's unsent writes of the sign-in `session` ending, kept for its account's next sign-in
// (see Outbox::KeepForSignOut), and how many; 0 without cache.db, and none is made. Fails when
// the replica does not open or the queue cannot be changed: the writes would then go under
// whichever account signs in next.
base::Result<int64_t> KeepUnsentWrites(const Env& env, const auth::Session& session) {
  auto store = ExistingReplica(env);
  if (!store) return base::Fail(store.error());
  if (!*store) return 0;
  auto kept =
      (*store)->outbox().KeepForSignOut(base::Cancel(), replica::kAgent, auth::SignInMark(session));
  auto closed = (*store)->Close();
  if (!kept) return base::Fail(kept.error());
  if (!closed) return base::Fail(closed.error());
  return *kept;
}

base::Status RunLogout(const IO& io, std::string_view lang, const Call& call) {
  auto env = LoadEnv(io, lang);
  if (!env) return base::Fail(env.error());
  const auth::Manager m = AgentManager(*env);
  // Before the session goes: the writes still waiting are this account's, whoever signs in next.
  // Unless that is sure, the sign-in stays, and the sign-out can be tried again.
  int64_t unsent = 0;
  if (auto session = m.Load()) {
    auto kept = KeepUnsentWrites(*env, *session);
    if (!kept) return base::Fail(env->T("cli.logout.keepfail", kept.error()));
    unsent = *kept;
  }
  auth::LogoutResult result;
  auto signed_out = m.Logout(base::Cancel().WithTimeout(seconds(30)), result);
  // What is signed out: a running daemon stops sending and answering under it now.
  ReloadDaemon(env->home);
  if (!signed_out) return signed_out;
  if (call.Bool("json")) {
    base::json::Value doc = result.ToJSON();
    if (unsent > 0) doc["unsent_writes"] = unsent;
    return WriteJSON(*io.out, doc);
  }
  if (result.was_logged_out) {
    Line(*io.out, env->T("cli.logout.none"));
  } else if (result.revoked) {
    Line(*io.out, env->T("cli.logout.done", result.server));
  } else if (result.no_endpoint) {
    Line(*io.out, env->T("cli.logout.noendpoint", result.server));
  } else {
    Line(*io.out, env->T("cli.logout.revokefail", result.revoke_error));
  }
  if (unsent > 0) Line(*io.out, env->T("cli.logout.unsent", unsent));
  return {};
}

// What `status` learned: the token set or the error of reading it, the error of a refresh, and
// the unsent writes that the wipe of a revoked machine's copy discarded.
struct StatusFacts {
  const auth::Session& session;
  const base::Result<auth::Tokens>& tokens;
  const std::optional<base::Error>& refresh_error;
  std::optional<int64_t> discarded_writes;
};

// The unsent writes that the wipe of this machine's copy discarded when the server revoked the
// machine; none when the replica recorded no such wipe since the last sign-in.
std::optional<int64_t> DiscardedByRevocation(const Env& env) {
  // Read-only: a status opens nothing for writing.
  auto db = cache::OpenRead(home::CachePath(env.home));
  if (!db) return std::nullopt;
  auto wipe = replica::ReadLastWipe(base::Cancel(), *db->SQL());
  (void)db->Close();
  if (!wipe || !*wipe || (*wipe)->reason != auth::kEndedMachineRevoked) return std::nullopt;
  return (*wipe)->unsent;
}

// The status document, a map: members in the order of their names.
base::json::Value StatusJSON(const StatusFacts& f, const credstore::Store& store,
                             base::SysTime now) {
  base::json::Value doc = base::json::Value::object();
  if (f.tokens) {
    const base::SysTime expiry = f.tokens->expires_at;
    doc["access_expires_at"] = base::FormatRFC3339Nano(expiry);
    // The server no longer takes a token of an ended session, whatever its expiry says.
    doc["access_valid"] = f.tokens->ended.empty() && (base::IsZero(expiry) || now < expiry);
    if (!f.tokens->ended.empty()) doc["ended"] = f.tokens->ended;
  }
  doc["account"] = f.session.account.ToJSON();
  doc["credential_location"] = store.Location();
  doc["credential_store"] = store.Kind();
  if (f.discarded_writes) doc["discarded_writes"] = *f.discarded_writes;
  doc["issuer"] = f.session.issuer;
  doc["logged_in"] = true;
  doc["logged_in_at"] = base::FormatRFC3339Nano(f.session.logged_in_at);
  if (f.refresh_error) doc["refresh_error"] = f.refresh_error->message;
  if (f.tokens && !base::IsZero(f.tokens->refresh_expires_at)) {
    doc["refresh_expires_at"] = base::FormatRFC3339Nano(f.tokens->refresh_expires_at);
  }
  if (f.tokens) doc["refresh_token"] = !f.tokens->refresh_token.empty();
  doc["scope"] = f.session.scope;
  doc["server"] = f.session.server;
  if (!f.tokens) doc["tokens_error"] = f.tokens.error().message;
  return doc;
}

std::string EndedLine(const Env& env, std::string_view reason) {
  return env.T(reason == auth::kEndedMachineRevoked ? "cli.status.ended.revoked"
                                                    : "cli.status.ended");
}

std::string AccessLine(const Env& env, const base::Result<auth::Tokens>& tokens,
                       base::SysTime now) {
  if (!tokens) return env.T("cli.status.tokens.error", tokens.error());
  if (!tokens->ended.empty()) return env.T("cli.status.access.ended");
  const base::SysTime expiry = tokens->expires_at;
  if (base::IsZero(expiry)) return env.T("cli.status.access.unknown");
  if (now < expiry) {
    return env.T("cli.status.access.valid", base::FormatLocalMinute(expiry),
                 HumanDuration(expiry - now));
  }
  if (tokens->refresh_token.empty()) return env.T("cli.status.access.expired");
  return env.T("cli.status.access.expired.refresh");
}

base::Status PrintStatus(std::ostream& out, const Env& env, const auth::Manager& m,
                         const StatusFacts& f, bool as_json) {
  const base::SysTime now = m.Now();
  const std::unique_ptr<credstore::Store> store = m.StoreFor(f.session.store);
  const bool ended = f.tokens && !f.tokens->ended.empty();
  const bool failed = !f.tokens || f.refresh_error || ended;
  if (as_json) {
    if (auto st = WriteJSON(out, StatusJSON(f, *store, now)); !st) return st;
  } else {
    Line(out, env.T("cli.status.server", f.session.server));
    Line(out, env.T("cli.status.account", AccountLabel(env, f.session)));
    Line(out, env.T("cli.status.store", store->Location()));
    if (!f.session.scope.empty()) Line(out, env.T("cli.status.scope", Shown(f.session.scope)));
    Line(out, AccessLine(env, f.tokens, now));
    // The refresh token of an ended session is worth nothing.
    if (f.tokens && !ended) {
      Line(out, env.T(f.tokens->refresh_token.empty() ? "cli.status.refresh.no"
                                                      : "cli.status.refresh.yes"));
    }
    Line(out, env.T("cli.status.since", base::FormatLocalMinute(f.session.logged_in_at)));
    if (ended) {
      Line(out, EndedLine(env, f.tokens->ended));
      if (f.discarded_writes) Line(out, env.T("cli.status.wiped", *f.discarded_writes));
    } else if (f.refresh_error) {
      Line(out, base::Is(*f.refresh_error, auth::kSessionEnded)
                    ? EndedLine(env, base::Is(*f.refresh_error, auth::kMachineRevoked)
                                         ? auth::kEndedMachineRevoked
                                         : auth::kEndedSession)
                    : env.T("cli.status.refresh.error", *f.refresh_error));
    }
  }
  if (failed) return base::Fail(ExitCode(1));
  return {};
}

base::Status RunStatus(const IO& io, std::string_view lang, const Call& call) {
  auto env = LoadEnv(io, lang);
  if (!env) return base::Fail(env.error());
  const auth::Manager m = AgentManager(*env);
  const bool as_json = call.Bool("json");
  auto session = m.Load();
  if (!session) {
    if (!base::Is(session.error(), auth::kNotLoggedIn)) return base::Fail(session.error());
    if (as_json) {
      base::json::Value doc = base::json::Value::object();
      doc["logged_in"] = false;
      (void)WriteJSON(*io.out, doc);
    } else {
      Line(*io.out, env->T("cli.status.none"));
    }
    return base::Fail(ExitCode(1));
  }
  std::optional<base::Error> refresh_error;
  if (call.Bool("refresh")) {
    if (auto r = m.Refresh(base::Cancel().WithTimeout(seconds(30)), true); !r) {
      refresh_error = r.error();
    }
  }
  const base::Result<auth::Tokens> tokens = m.LoadTokens(*session);
  std::optional<int64_t> discarded;
  if (tokens && tokens->ended == auth::kEndedMachineRevoked) {
    discarded = DiscardedByRevocation(*env);
  }
  return PrintStatus(*io.out, *env, m, StatusFacts{*session, tokens, refresh_error, discarded},
                     as_json);
}

}  // namespace

std::string FirstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view text : texts) {
    std::string_view cut = base::TrimSpace(text);
    if (!cut.empty()) return std::string(cut);
  }
  return "";
}

std::string HumanDuration(std::chrono::nanoseconds d) {
  using std::chrono::minutes;
  const minutes half_up =
      std::chrono::duration_cast<minutes>(d + (d < d.zero() ? -seconds(30) : seconds(30)));
  const int64_t total = half_up.count();
  const int64_t hours = total / 60;
  const int64_t mins = total % 60;
  if (hours > 0) return base::Sprintf("%dh%02dm", hours, mins);
  return base::Sprintf("%dm", mins);
}

auth::Manager AgentManager(const Env& env) {
  auth::Manager m = auth::NewManager(env.home);
  m.store_env.getenv = env.io.getenv;
  return m;
}

Command NewLoginCommand(const IO& io, std::string_view lang) {
  std::string l(lang);
  Command cmd("login", i18n::T(lang, "cli.login.short"));
  cmd.Long(i18n::T(lang, "cli.login.long"))
      .AddFlag(Flag::String("server", i18n::T(lang, "cli.login.flag.server")))
      .AddFlag(Flag::Bool("no-browser", i18n::T(lang, "cli.login.flag.nobrowser")))
      .AddFlag(
          Flag::String("client-id", i18n::T(lang, "cli.login.flag.clientid"), "kavro-cli").Hide())
      .AddFlag(Flag::List("scope", i18n::T(lang, "cli.login.flag.scope")))
      .Run([io, l](const Call& call) { return RunLogin(io, l, call); });
  return cmd;
}

Command NewLogoutCommand(const IO& io, std::string_view lang) {
  std::string l(lang);
  Command cmd("logout", i18n::T(lang, "cli.logout.short"));
  cmd.AddFlag(Flag::Bool("json", i18n::T(lang, "cli.flag.json"))).Run([io, l](const Call& call) {
    return RunLogout(io, l, call);
  });
  return cmd;
}

Command NewStatusCommand(const IO& io, std::string_view lang) {
  std::string l(lang);
  Command cmd("status", i18n::T(lang, "cli.status.short"));
  cmd.AddFlag(Flag::Bool("json", i18n::T(lang, "cli.flag.json")))
      .AddFlag(Flag::Bool("refresh", i18n::T(lang, "cli.status.flag.refresh")))
      .Run([io, l](const Call& call) { return RunStatus(io, l, call); });
  return cmd;
}

}  // namespace kavro::cli
