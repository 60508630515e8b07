/*
 * Builds the context of one command run and tests paths against the protected folders. LoadEnv
 * sets home and user_home first, since the configuration, the rules and the matcher are built from
 * them. The checks then ask that matcher and turn its refusal into catalog text, with the first
 * refused path ending the check.
 */
#include "cli/env.h"

#include "guard/guard.h"
#include "home/home.h"

namespace kavro::cli {

base::Status Env::CheckWrite(std::initializer_list<std::string_view> paths) const {
  for (std::string_view p : paths) {
    if (auto st = guard.CheckWrite(p); !st) return base::Fail(ProtectedError(st.error()));
  }
  return {};
}

base::Status Env::CheckFolder(std::initializer_list<std::string_view> paths) const {
  // Asked before the matcher, because rules that lack the account's folders cannot refuse a path
  // inside them.
  if (auto silent = prot.Silent(); silent && (silent->first == protected_::kReasonAccountError ||
                                              silent->first == protected_::kReasonAccountPending)) {
    return base::Fail(base::WrapAs(T("cli.protected.account", silent->second), silent->second));
  }
  return CheckWrite(paths);
}

base::Result<std::string> Env::NeedUserHome() const {
  if (user_home.empty()) return base::Fail(T("cli.home.unknown"));
  return user_home;
}

base::Error Env::ProtectedError(base::Error err) const {
  const guard::Error* refused = base::As<guard::Error>(err);
  if (refused == nullptr) return err;
  // refused points into err, so the text must be built before err is moved into the wrapper.
  std::string text = T("cli.protected", refused->path, refused->root, config::Path(home));
  return base::WrapAs(std::move(text), std::move(err));
}

base::Result<Env> LoadEnv(const IO& io, std::string_view lang) {
  auto dir = home::Dir(io.getenv);
  if (!dir) return base::Fail(dir.error());
  Env env;
  env.io = io;
  env.lang = std::string(lang);
  env.home = dir->dir;
  env.user_home = UserHome(io);
  if (auto st = config::Load(env.home, env.cfg); !st) {
    return base::Fail(base::WrapAs(env.T("cli.config.error", st.error()), st.error()));
  }
  env.prot = protected_::LoadDir(env.home);
  env.guard = env.prot.MakeMatcher(env.user_home);
  return env;
}

}  // namespace kavro::cli
