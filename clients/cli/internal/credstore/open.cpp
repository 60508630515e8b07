/*
 * Picks the credential store for a home folder. Open tests the keyring with a probe before handing
 * it out and can fall back to the file, whereas ByKind builds the named store without any check.
 */
#include "base/format.h"
#include "base/path.h"
#include "credstore/credstore.h"
#include "home/home.h"

namespace kavro::credstore {

base::Error ErrNotFound() { return base::Error(kNotFound, "secret not found"); }

std::string FilePath(std::string_view home) { return base::path::Join(home, "credentials"); }

base::Result<Opened> Open(std::string_view kind, std::string_view home, const Env& env) {
  auto file = std::make_unique<FileStore>(FilePath(home));
  // Checked before the kind, so in a sandbox everything but an explicit "keyring" gets the file
  // store.
  if (!home::Sandbox(env.getenv).empty()) {
    if (kind == "keyring") return base::Fail(ErrSandboxKeyring());
    return Opened{std::move(file), false};
  }
  if (kind == "file") return Opened{std::move(file), false};
  if (kind == "" || kind == "auto" || kind == "keyring") {
    auto keyring = std::make_unique<KeyringStore>(env);
    auto probe = keyring->Probe();
    if (probe) return Opened{std::move(keyring), false};
    if (kind == "keyring") {
      return base::Fail(base::Wrap("OS keyring is unavailable", probe.error()));
    }
    // True marks the fallback: the keyring was tried and its probe failed.
    return Opened{std::move(file), true};
  }
  return base::Fail(base::Sprintf("unknown credential store %q", kind));
}

// Any kind other than "file", the empty one included, gives the keyring store.
std::unique_ptr<Store> ByKind(std::string_view kind, std::string_view home, const Env& env) {
  if (kind == "file") return std::make_unique<FileStore>(FilePath(home));
  return std::make_unique<KeyringStore>(env);
}

// A non-empty environment value wins over the configured one.
std::string ChosenKind(const base::Getenv& getenv, std::string_view configured) {
  const std::string from_env = base::Env(getenv, "KAVRO_CREDENTIAL_STORE");
  return from_env.empty() ? std::string(configured) : from_env;
}

}  // namespace kavro::credstore
