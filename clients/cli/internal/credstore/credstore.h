// The credential store: one secret per account name, kept either in the macOS Keychain (through
// the system's keychain command-line tool) or in the JSON file `credentials` in the home folder
// (mode 0600 in a 0700 folder). A sign-in chooses the kind once (Open) and records it in its
// session file; later readers reopen the recorded kind (ByKind). In a sandboxed run
// (KAVRO_SANDBOX set) the keychain is never touched.
//
// A store keeps nothing in memory between operations. File-store writes hold the lock file
// `credentials.lock` (the file's path with ".lock" added) for their whole read-modify-write, so
// writers in several processes never lose each other's secrets.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.h"
#include "base/error.h"

namespace kavro::credstore {

inline constexpr base::Kind kNotFound{"secret not found"};
inline constexpr base::Kind kSandboxKeyring{"keyring refused in a sandbox"};

// ErrNotFound: "secret not found", for an account name without a secret, in either kind.
base::Error ErrNotFound();
// ErrSandboxKeyring: "the OS keyring is not used in a sandbox (KAVRO_SANDBOX): credentials go to
// the file store".
base::Error ErrSandboxKeyring();

class Store {
 public:
  virtual ~Store() = default;
  // Delete removes the account's secret; a missing one is no error.
  virtual base::Status Delete(const std::string& account) = 0;
  // Get returns the account's secret, or ErrNotFound.
  virtual base::Result<std::string> Get(const std::string& account) = 0;
  // "keyring" or "file".
  virtual std::string Kind() const = 0;
  // Where the secrets live, for messages.
  virtual std::string Location() const = 0;
  // Set creates or replaces the account's secret.
  virtual base::Status Set(const std::string& account, const std::string& secret) = 0;
};

class FileStore : public Store {
 public:
  explicit FileStore(std::string path) : path_(std::move(path)) {}

  // A file that is not JSON or not of the credentials shape fails every operation with
  // "<path>: <reason>" and is never overwritten.
  base::Status Delete(const std::string& account) override;
  base::Result<std::string> Get(const std::string& account) override;
  std::string Kind() const override { return "file"; }
  std::string Location() const override { return path_; }
  base::Status Set(const std::string& account, const std::string& secret) override;

  // Perm returns the file's permission bits, or nothing when it cannot be examined.
  std::optional<mode_t> Perm() const;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What one run of the keychain tool gave back.
struct ToolRun {
  int exit_code = 0;
  std::string out;
  std::string err;
};
// Runs the keychain tool with args, feeding input on its standard input. Fails only when the tool
// cannot be run at all.
using KeychainTool = std::function<base::Result<ToolRun>(const std::vector<std::string>& args,
                                                         const std::string& input)>;

// RunSecurityTool runs /usr/bin/security with a time limit of 15 s.
base::Result<ToolRun> RunSecurityTool(const std::vector<std::string>& args,
                                      const std::string& input);

// What the stores read from their surroundings; null members mean the process environment and
// the real keychain tool.
struct Env {
  base::Getenv getenv;
  KeychainTool tool;
};

// Items are generic passwords of the keychain service "kavro", one per account name. Secrets
// reach the tool on its standard input, never on its command line.
class KeyringStore : public Store {
 public:
  explicit KeyringStore(Env env = {});

  base::Status Delete(const std::string& account) override;
  base::Result<std::string> Get(const std::string& account) override;
  std::string Kind() const override { return "keyring"; }
  std::string Location() const override { return "macOS Keychain"; }
  // A secret too long for one command of the tool fails with
  // "the token is too large for the OS keyring (N bytes): ...".
  base::Status Set(const std::string& account, const std::string& secret) override;

  // Probe fails when the keychain cannot be used (a missing probe item still means it works).
  base::Status Probe();

 private:
  base::Status CheckSandbox() const;
  base::Result<ToolRun> Run(const std::vector<std::string>& args, const std::string& input = "");
  Env env_;
};

struct Opened {
  std::unique_ptr<Store> store;
  bool fell_back = false;  // "auto" found no usable keychain and chose the file
};

// Open chooses the store for a sign-in: kind "", "auto" (the keychain when it works, else the
// file, fell_back set), "keyring" (fails with "OS keyring is unavailable: ..." when it does not
// work) or "file"; any other kind fails with "unknown credential store %q". In a sandboxed run
// "keyring" fails with ErrSandboxKeyring and every other kind gives the file store.
base::Result<Opened> Open(std::string_view kind, std::string_view home, const Env& env = {});

// ByKind reopens the kind a session recorded: "file" gives the file store in home, every other
// kind the keychain store. Never probes.
std::unique_ptr<Store> ByKind(std::string_view kind, std::string_view home, const Env& env = {});

// ChosenKind is the kind a sign-in asks Open for: KAVRO_CREDENTIAL_STORE when it is not empty,
// else the configured credential_store.
std::string ChosenKind(const base::Getenv& getenv, std::string_view configured);

// FilePath is the credentials file of a home folder.
std::string FilePath(std::string_view home);

}  // namespace kavro::credstore
