// The per-command context of the commands that write into folders: the program's home folder,
// its configuration and the protected-folder rules, loaded once for one command run.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/cli.h"
#include "config/config.h"
#include "i18n/i18n.h"
#include "protected/protected.h"

namespace kavro::cli {

struct Env {
  IO io;
  std::string lang;
  std::string home;       // the program's home folder
  std::string user_home;  // $HOME, possibly empty
  config::Config cfg;
  protected_::Set prot;
  protected_::Matcher guard;  // built from prot for user_home

  // CheckWrite refuses the first path that lies in a protected folder, with ProtectedError's
  // text.
  [[nodiscard]] base::Status CheckWrite(std::initializer_list<std::string_view> paths) const;

  // CheckFolder refuses every folder while the account's protected folders are unreadable or have
  // not arrived yet (the catalog text "cli.protected.account"); otherwise it is CheckWrite.
  [[nodiscard]] base::Status CheckFolder(std::initializer_list<std::string_view> paths) const;

  // ProtectedError turns a refusal of the protected folders (a guard::Error, also wrapped) into
  // the catalog text "cli.protected" that names the path, the folder and config.toml; the
  // refusal stays its cause. Any other error comes back unchanged.
  base::Error ProtectedError(base::Error err) const;

  // NeedUserHome returns the user's home folder, or the catalog text "cli.home.unknown" when
  // HOME is not set.
  [[nodiscard]] base::Result<std::string> NeedUserHome() const;

  // T is the catalog text of key in the run's language.
  template <class... A>
  std::string T(std::string_view key, const A&... args) const {
    return i18n::T(lang, key, args...);
  }
};

// LoadEnv resolves the home folder (its error unchanged), reads config.toml (failing with the
// catalog text "cli.config.error") and loads the protected-folder rules, which never fails.
[[nodiscard]] base::Result<Env> LoadEnv(const IO& io, std::string_view lang);

}  // namespace kavro::cli
