// `memory bind <space>`: ties a git remote or a folder to a memory space. A space the local
// replica knows gets a "memory_binding" mutation of the agent, handed to the daemon's queue or,
// when the daemon surely did not take it, put straight into the replica's queue; any other
// binding is kept only in this machine's notes cache.
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/escape.h"
#include "base/json.h"
#include "base/path.h"
#include "base/strings.h"
#include "cache/cache.h"
#include "cli/commands.h"
#include "cli/env.h"
#include "cli/internal.h"
#include "cli/memory.h"
#include "cli/signin.h"
#include "daemonclient/daemonclient.h"
#include "gitinfo/gitinfo.h"
#include "guard/guard.h"
#include "home/home.h"
#include "i18n/i18n.h"
#include "replica/outbox.h"
#include "replica/store.h"

namespace kavro::cli {
namespace {

constexpr std::chrono::milliseconds kDaemonTimeout{10000};
// How long the daemon waits for the binding's outcome, and the command for the copy of a new
// sign-in.
constexpr std::chrono::milliseconds kDaemonWait{3000};

// Where a binding went: into a queue (with the mutation's state), or nowhere yet, so that the
// caller keeps it in the notes cache.
struct Queued {
  bool queued = false;
  std::string state;
};

// The remote's repository must not lie in a protected folder: the remote rules are looked up by
// the remote, the configured folders by the remotes of the repository each of them is in.
base::Status CheckRemote(const Env& env, const std::string& remote) {
  if (auto rule = env.guard.RemoteProtected(remote)) {
    return base::Fail(env.T("cli.bind.protectedremote", remote, rule->Label()));
  }
  std::vector<std::string> folders;
  std::set<std::string, std::less<>> seen;
  for (const protected_::Rule& rule : env.prot.Rules()) {
    if (!rule.path.empty() && seen.insert(rule.path).second) folders.push_back(rule.path);
  }
  // Only the usable folder entries, as configured; Matcher::Paths would add the remote rules'
  // texts, which are no folders.
  for (const std::string& entry : guard::New(folders, env.user_home).Paths()) {
    const std::string folder = guard::Expand(base::TrimSpace(entry), env.user_home);
    for (const gitinfo::Remote& r : gitinfo::Detect(folder).remotes) {
      if (!r.normalized.empty() && r.normalized == remote) {
        return base::Fail(env.T("cli.bind.protectedremote", remote, entry));
      }
    }
  }
  return {};
}

base::Result<cache::Binding> RemoteBinding(const Env& env, const std::string& address,
                                           const std::string& space) {
  std::string remote = gitinfo::NormalizeRemote(address);
  if (remote.empty()) return base::Fail(env.T("cli.bind.badremote", address));
  if (auto st = CheckRemote(env, remote); !st) return base::Fail(st.error());
  return cache::Binding{"remote", remote, space, {}};
}

base::Result<cache::Binding> FolderBinding(const Env& env, const std::string& given,
                                           const std::string& space) {
  std::string folder = given;
  if (folder.empty()) {
    auto wd = env.io.getwd();
    if (!wd) return base::Fail(wd.error());
    folder = *wd;
  }
  auto abs = base::path::Abs(folder);
  if (!abs) return base::Fail(abs.error());
  folder = *abs;
  if (auto resolved = base::path::EvalSymlinks(folder)) folder = *resolved;
  if (auto st = env.CheckFolder({folder}); !st) return base::Fail(st.error());
  return cache::Binding{"folder", base::path::Clean(folder), space, {}};
}

// The state text of a daemon's answer that carries a mutation; none otherwise.
std::optional<std::string> AnsweredState(const daemonclient::Response& answer) {
  if (!answer.mutation || !answer.mutation->is_object()) return std::nullopt;
  auto state = answer.mutation->find("state");
  if (state == answer.mutation->end() || !state->is_string()) return std::string();
  return state->get<std::string>();
}

// Hands the mutation to the daemon. None: the daemon surely queued nothing (no daemon, a request
// that was not wholly written, a refusal, an answer without a mutation), so it may be queued
// directly. A request the daemon read but did not answer may be queued already: that fails, so
// that the binding is never queued twice.
base::Result<std::optional<std::string>> ThroughDaemon(const Env& env,
                                                       const replica::NewMutation& m) {
  if (!home::CheckSocketPath(env.home)) return std::optional<std::string>();
  daemonclient::Request request;
  request.op = "enqueue";
  request.enqueue = daemonclient::EnqueueRequest{m.org_id,     m.model, m.op,  "",
                                                 std::nullopt, m.data,  m.via, kDaemonWait.count()};
  auto answer = daemonclient::Call(home::SocketPath(env.home), request, kDaemonTimeout);
  if (answer) return AnsweredState(*answer);
  if (base::Is(answer.error(), daemonclient::kNoAnswer)) {
    return base::Fail(env.T("cli.bind.unconfirmed", answer.error().message));
  }
  // The agent signed in anew just now: queued directly, the binding would go to the account of
  // the copy the replica still holds.
  if (const auto* refused = base::As<daemonclient::Response>(answer.error());
      refused != nullptr && refused->code == daemonclient::kSignInPending) {
    return base::Fail(env.T("cli.bind.signinpending"));
  }
  return std::optional<std::string>();
}

// Queues the binding as a mutation of the agent when the replica knows the space. A missing
// cache.db, a replica that does not open, an unknown space or, for a folder, an identity without a
// machine id leave it unqueued; an ambiguous space fails.
base::Result<Queued> BindSynced(const base::Cancel& c, const Env& env, const cache::Binding& b) {
  const std::string path = home::CachePath(env.home);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Queued{};
  auto opened = replica::Open(path);
  if (!opened) return Queued{};
  std::unique_ptr<replica::Store> store = std::move(*opened);
  // The space is looked up in the copy the replica holds, and the binding queued for its account:
  // after a sign-in to another account, the copy of the one before, which must not get it. A
  // running daemon is asked to take the sign-in up and waited for as long as for the binding's
  // outcome.
  const std::string signin = AgentManager(env).SignInMark();
  if (!store->AwaitCopyOf(
          c, signin, [&env] { return ReloadDaemon(env.home); }, kDaemonWait)) {
    return base::Fail(env.T("cli.bind.signinpending"));
  }

  auto index = store->SpaceIndex(c, {std::string(replica::kAgent)}, replica::NoteCounts::kSkip);
  if (!index) return base::Fail(index.error());
  auto space = index->Resolve(b.space);
  if (!space) {
    if (base::Is(space.error(), replica::kAmbiguous)) return base::Fail(space.error());
    return Queued{};
  }
  base::json::Value data = base::json::Value::object();
  data["space_id"] = space->row.id;
  data["pattern"] = b.key;
  if (b.kind == "remote") {
    data["kind"] = "git_remote";
  } else {
    const replica::Identity id = store->Identity(c);
    if (id.machine_id.empty()) return Queued{};
    data["kind"] = "folder";
    data["machine_id"] = id.machine_id;
  }
  replica::NewMutation m;
  m.principal = std::string(replica::kAgent);
  m.org_id = space->row.org_id;
  m.model = "memory_binding";
  m.op = "insert";
  m.data = std::move(data);
  m.via = "cli";

  auto through = ThroughDaemon(env, m);
  if (!through) return base::Fail(through.error());
  if (*through) return Queued{true, **through};
  auto queued = store->outbox().Enqueue(c, std::move(m));
  if (!queued) return base::Fail(queued.error());
  return Queued{true, queued->state};
}

base::Status RunBind(const IO& io, std::string_view lang, const Call& call) {
  auto env = LoadEnv(io, lang);
  if (!env) return base::Fail(env.error());
  // A session in a protected folder binds nothing, whatever the flags name.
  if (auto wd = io.getwd()) {
    if (auto st = env->CheckFolder({*wd}); !st) return st;
  }
  const std::string& space = call.Args()[0];
  const std::string& remote = call.String("remote");
  const std::string& folder = call.String("folder");
  if (!remote.empty() && !folder.empty()) return base::Fail(env->T("cli.bind.both"));
  auto binding =
      remote.empty() ? FolderBinding(*env, folder, space) : RemoteBinding(*env, remote, space);
  if (!binding) return base::Fail(binding.error());

  auto queued = BindSynced(base::Cancel(), *env, *binding);
  if (!queued) return base::Fail(queued.error());
  std::string text;
  if (queued->queued) {
    text = env->T("cli.bind.done", binding->kind, binding->key, binding->space) + "\n" +
           env->T("cli.bind.synced", queued->state) + "\n";
  } else {
    auto cache = OpenCacheWrite(io, lang, *io.err);
    if (!cache) return base::Fail(cache.error());
    if (auto st = cache->db().Bind(base::Cancel(), *binding); !st) return st;
    text = env->T("cli.bind.done", binding->kind, binding->key, binding->space) + "\n" +
           env->T("cli.bind.localonly") + "\n";
  }
  // The space and a daemon's state are typed or outside texts: they must not drive the terminal.
  *io.out << base::EscapeControls(text);
  return {};
}

}  // namespace

Command NewMemoryBindCommand(const IO& io, std::string_view lang) {
  std::string l(lang);
  return Command("bind <space>", i18n::T(lang, "cli.bind.short"))
      .Long(i18n::T(lang, "cli.bind.long"))
      .Args(ArgCount::Exactly(1))
      .AddFlag(Flag::String("remote", i18n::T(lang, "cli.bind.flag.remote")))
      .AddFlag(Flag::String("folder", i18n::T(lang, "cli.bind.flag.folder")))
      .Run([io, l](const Call& call) { return RunBind(io, l, call); });
}

}  // namespace kavro::cli
