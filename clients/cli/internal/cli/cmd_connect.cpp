// `connect <client>...` and `disconnect <client>`: plan every file edit, show it as diffs, ask
// once, then apply or undo through the connect store under its lock.
#include <ostream>

#include "base/strings.h"
#include "base/timefmt.h"
#include "cli/commands.h"
#include "cli/connect_cmds.h"
#include "cli/env.h"
#include "connect/connect.h"
#include "connect/state.h"
#include "home/home.h"
#include "i18n/i18n.h"

namespace kavro::cli {
namespace {

// The flags of one command; `command` belongs to connect only.
struct ConnectFlags {
  // AddCommonFlags gives this a default of "project", so a user-wide claude-code connection has to
  // be asked for by name.
  std::string scope;
  std::string dir;
  // Empty means that RunConnect falls back to KavroCommand.
  std::string command;
  bool yes = false;
  bool dry_run = false;
};

// Disconnect does not register the "command" flag, so with_command keeps this function from asking
// for it there.
ConnectFlags ReadFlags(const Call& call, bool with_command) {
  return {.scope = call.String("scope"),
          .dir = call.String("dir"),
          .command = with_command ? call.String("command") : "",
          .yes = call.Bool("yes"),
          .dry_run = call.Bool("dry-run")};
}

base::Error UnknownClient(const Env& env, std::string_view name) {
  return base::Error(env.T("cli.connect.unknown", name));
}

// What a command changing client files holds: the locked store, then the state loaded under it.
struct HeldState {
  // Members are destroyed in reverse order, so the state goes first and the lock is held for as
  // long as the state exists.
  LockedStore locked;
  connect::State state;
};

// The lock comes before Load, so the state that plans are built from is the one read under that
// lock. If Load fails, the local lock object goes away with the return.
base::Result<HeldState> LockState(const Env& env) {
  base::Result<LockedStore> locked = LockStore(env);
  if (!locked) return base::Fail(locked.error());
  base::Result<connect::State> state = locked->store.Load();
  if (!state) return base::Fail(state.error());
  return HeldState{std::move(*locked), std::move(*state)};
}

// Expects a name already passed through NormClient; whatever is not matched by the first two tests
// is planned as claude-code.
base::Result<connect::Plan> PlanClient(const Env& env, std::string_view client,
                                       const connect::Options& o) {
  if (client == "codex") return connect::PlanCodex(o);
  if (client == "claude-desktop") return connect::PlanDesktop(o);
  // A project-scope plan has its whole project folder checked before planning. RunConnect still
  // checks each planned file afterwards.
  if (o.scope == "project") {
    if (base::Status st = env.CheckWrite({o.project}); !st) return base::Fail(st.error());
  }
  return connect::PlanClaude(o);
}

// Codex is not named in the first test, so a codex plan with scope "user" shows its project path
// if it has one, and otherwise the machine label.
std::string ScopeLabel(const Env& env, const connect::Plan& plan) {
  if (plan.scope == "user" && (plan.client == "claude-code" || plan.client == "claude-desktop")) {
    return env.T("cli.connect.scope.user");
  }
  if (!plan.project.empty()) return plan.project;
  return env.T("cli.connect.scope.machine");
}

// Works in two phases: every name is resolved, planned and checked before the first file is
// written. With `connect codex foo`, the codex plan is already built when foo is refused as
// unknown, and the return leaves codex untouched.
base::Status RunConnect(const Env& env, const ConnectFlags& flags,
                        const std::vector<std::string>& names) {
  std::ostream& out = *env.io.out;
  const std::string bin = flags.command.empty() ? KavroCommand(env) : flags.command;
  base::Result<std::string> project = ProjectDir(env, flags.dir, /*folder_check=*/true);
  if (!project) return base::Fail(project.error());
  // Held until the function returns, through the printing and the question too, so the plans are
  // applied to the same loaded state they were made from.
  base::Result<HeldState> held = LockState(env);
  if (!held) return base::Fail(held.error());

  // `known` points into held->state, so that state must stay in place while plans are being made.
  const connect::Options options{.home = env.user_home,
                                 .codex_home = CodexHome(env),
                                 .desktop_config = connect::DesktopConfigPath(DetectOptions(env)),
                                 .project = *project,
                                 .scope = flags.scope,
                                 .bin = bin,
                                 .known = &held->state.files};
  std::vector<connect::Plan> plans;
  for (const std::string& name : names) {
    std::optional<std::string> client = NormClient(name);
    if (!client) return base::Fail(UnknownClient(env, name));
    base::Result<connect::Plan> plan = PlanClient(env, *client, options);
    if (!plan) return base::Fail(plan.error());
    // Goes through all files of the plan, not just the changed ones, so a refusal comes before any
    // diff is shown.
    for (const connect::Change& file : plan->files) {
      if (base::Status st = env.CheckWrite({file.path}); !st) return st;
    }
    plans.push_back(std::move(*plan));
  }

  // Sums the changed files over all plans for the single question. Plans with 2 and 0 changed
  // files give 2, and the second prints the no-change line instead of a diff.
  size_t changed = 0;
  for (const connect::Plan& plan : plans) {
    const std::vector<const connect::Change*> changes = plan.Changes();
    if (changes.empty()) {
      out << env.T("cli.connect.nochange", plan.client, ScopeLabel(env, plan)) << "\n";
      continue;
    }
    changed += changes.size();
    out << env.T("cli.connect.plan", plan.client, ScopeLabel(env, plan), changes.size()) << "\n";
    PrintDiffs(out, env, changes);
  }
  // Must come before ConfirmChanges, so a dry run shows the diffs but asks nothing and writes
  // nothing.
  if (flags.dry_run) {
    out << env.T("cli.connect.dryrun") << "\n";
    return {};
  }
  if (base::Status st = ConfirmChanges(env, changed, flags.yes); !st) return st;

  for (connect::Plan& plan : plans) {
    // Apply also runs for a plan without changes; just the messages below are skipped for it. On
    // failure the loop stops and does not itself undo the clients applied before.
    base::Result<std::string> backup = held->locked.store.Apply(held->state, plan, base::Now());
    if (!backup) return base::Fail(backup.error());
    if (!plan.Changes().empty()) {
      out << env.T("cli.connect.done", plan.client) << "\n";
      // Apply may succeed with an empty backup name, and then there is nothing to print.
      if (!backup->empty()) out << env.T("cli.connect.backup", *backup) << "\n";
    }
    ConnectNotes(out, env, plan);
  }
  return {};
}

// CodexConnectionID picks the one recorded Codex connection; none gives the empty id.
base::Result<std::string> CodexConnectionID(const Env& env, const connect::State& state) {
  // The count decides: none gives an empty id, one gives its id, and two or more is an error that
  // lists the choices, because picking one would be a guess.
  const std::vector<const connect::Connection*> codex = state.ByClient("codex");
  if (codex.empty()) return std::string();
  if (codex.size() == 1) return codex.front()->id;
  std::vector<std::string> which;
  for (const connect::Connection* conn : codex) {
    // A connection recorded without a project is shown with the machine label, so the list has no
    // blank entry.
    which.push_back(conn->project.empty() ? env.T("cli.connect.scope.machine") : conn->project);
  }
  return base::Fail(env.T("cli.disconnect.which", base::JoinStrings(which, "; ")));
}

// Rebuilds the id from the client, scope and project, so these parts must match the ones used when
// connecting. The desktop client ignores both --scope and --dir.
base::Result<std::string> DisconnectID(const Env& env, const ConnectFlags& flags,
                                       std::string_view client, const connect::State& state) {
  if (client == "claude-desktop") return connect::ConnectionID(client, "user", "");
  if (client == "claude-code") {
    // Scopes other than "project" go into the id as typed, with an empty project, so --dir has no
    // effect on them.
    if (flags.scope != "project") return connect::ConnectionID(client, flags.scope, "");
    base::Result<std::string> project = ProjectDir(env, flags.dir, /*folder_check=*/false);
    if (!project) return project;
    return connect::ConnectionID(client, "project", *project);
  }
  // Without --dir the recorded state decides for codex. With it, the id uses scope "user" plus
  // that folder, whatever --scope says.
  if (flags.dir.empty()) return CodexConnectionID(env, state);
  base::Result<std::string> project = ProjectDir(env, flags.dir, /*folder_check=*/false);
  if (!project) return project;
  return connect::ConnectionID(client, "user", *project);
}

base::Status RunDisconnect(const Env& env, const ConnectFlags& flags, const std::string& name) {
  std::ostream& out = *env.io.out;
  std::optional<std::string> client = NormClient(name);
  if (!client) return base::Fail(UnknownClient(env, name));
  base::Result<HeldState> held = LockState(env);
  if (!held) return base::Fail(held.error());
  base::Result<std::string> id = DisconnectID(env, flags, *client, held->state);
  if (!id) return base::Fail(id.error());
  // Three outcomes are told apart: an error, success without a plan (nothing recorded to undo,
  // which still ends as success), and a plan.
  base::Result<std::optional<connect::UndoPlan>> undo =
      held->locked.store.PlanDisconnect(held->state, *id, env.user_home);
  if (!undo) return base::Fail(undo.error());
  if (!undo->has_value()) {
    out << env.T("cli.disconnect.none", *client) << "\n";
    return {};
  }

  // `plan` refers into `undo`, and `changes` holds pointers to its files, so `undo` must stay
  // alive and unmoved until the end.
  const connect::UndoPlan& plan = **undo;
  std::vector<const connect::Change*> changes;
  for (const connect::UndoChange& file : plan.files) {
    // Files that the undo leaves alone are neither checked nor diffed, but they still get their
    // line below.
    if (file.Changed()) {
      if (base::Status st = env.CheckWrite({file.path}); !st) return st;
      changes.push_back(&file);
    }
    // The text key is built from the undo method, so a new value of `how` needs its own catalog
    // entry.
    out << env.T("cli.disconnect.file." + file.how, file.display) << "\n";
  }
  PrintDiffs(out, env, changes);
  if (flags.dry_run) {
    out << env.T("cli.connect.dryrun") << "\n";
    return {};
  }
  if (base::Status st = ConfirmChanges(env, changes.size(), flags.yes); !st) return st;
  // Runs on the state loaded under the lock that is still held here.
  if (base::Status st = held->locked.store.ApplyDisconnect(held->state, plan); !st) return st;
  out << env.T("cli.disconnect.done", *client) << "\n";
  return {};
}

void AddCommonFlags(Command& cmd, std::string_view lang) {
  cmd.AddFlag(Flag::String("scope", i18n::T(lang, "cli.connect.flag.scope"), "project"))
      .AddFlag(Flag::String("dir", i18n::T(lang, "cli.connect.flag.dir")));
}

void AddAnswerFlags(Command& cmd, std::string_view lang) {
  cmd.AddFlag(Flag::Bool("yes", i18n::T(lang, "cli.connect.flag.yes")).Short('y'))
      .AddFlag(Flag::Bool("dry-run", i18n::T(lang, "cli.connect.flag.dryrun")));
}

}  // namespace

Command NewConnectCommand(const IO& io, std::string_view lang) {
  Command cmd("connect <claude-code|claude-desktop|codex>... | connect auto",
              i18n::T(lang, "cli.connect.short"));
  cmd.Long(i18n::T(lang, "cli.connect.long")).Args(ArgCount::AtLeast(1));
  AddCommonFlags(cmd, lang);
  cmd.AddFlag(Flag::String("command", i18n::T(lang, "cli.connect.flag.command")));
  AddAnswerFlags(cmd, lang);
  // The handler runs after this function has returned, so it keeps its own copy of io and an owned
  // string in place of the string_view. The environment is loaded when the command runs, not when
  // it is built.
  cmd.Run([io, l = std::string(lang)](const Call& call) -> base::Status {
    base::Result<Env> env = LoadEnv(io, l);
    if (!env) return base::Fail(env.error());
    return RunConnect(*env, ReadFlags(call, /*with_command=*/true), call.Args());
  });
  cmd.Add(NewConnectAutoCommand(io, lang));
  return cmd;
}

Command NewDisconnectCommand(const IO& io, std::string_view lang) {
  Command cmd("disconnect <claude-code|claude-desktop|codex> | disconnect auto",
              i18n::T(lang, "cli.disconnect.short"));
  // Exactly one argument is what makes Args()[0] in the handler valid.
  cmd.Long(i18n::T(lang, "cli.disconnect.long")).Args(ArgCount::Exactly(1));
  AddCommonFlags(cmd, lang);
  AddAnswerFlags(cmd, lang);
  cmd.Run([io, l = std::string(lang)](const Call& call) -> base::Status {
    base::Result<Env> env = LoadEnv(io, l);
    if (!env) return base::Fail(env.error());
    return RunDisconnect(*env, ReadFlags(call, /*with_command=*/false), call.Args()[0]);
  });
  cmd.Add(NewDisconnectAutoCommand(io, lang));
  return cmd;
}

}  // namespace kavro::cli
