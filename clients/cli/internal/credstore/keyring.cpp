#include <chrono>

#include "base/base64.h"
#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "credstore/credstore.h"
#include "home/home.h"

namespace kavro::credstore {

namespace {

constexpr char kService[] = "kavro";
constexpr char kProbeAccount[] = "kavro-probe";
// The tool's answer when no item matches.
constexpr int kItemNotFound = 44;
// The tool reads one command of its interactive mode into a buffer of this size.
constexpr size_t kMaxCommand = 4096;
// Secrets are stored base64-encoded behind this mark, so that no quoting of the tool's command
// language can meet them.
constexpr std::string_view kEncodedMark = "base64:";

base::Error ToolFailure(std::string_view what, const ToolRun& run, bool show_stderr) {
  std::string detail = show_stderr ? std::string(base::TrimSpace(run.err)) : std::string();
  if (detail.empty()) detail = "exit status " + std::to_string(run.exit_code);
  return base::Error("keychain: " + std::string(what) + ": " + detail);
}

// Account names travel quoted in the tool's command language; only names that need no escape
// are passed.
base::Status CheckAccount(const std::string& account) {
  for (unsigned char c : account) {
    if (c < 0x20 || c == 0x7f || c == '"' || c == '\\') {
      return base::Fail("keychain: account name " + base::Quote(account) +
                        " cannot be passed to the keychain tool");
    }
  }
  return {};
}

std::string Decode(std::string_view stored) {
  if (!stored.starts_with(kEncodedMark)) return std::string(stored);
  auto plain = base::base64::Decode(stored.substr(kEncodedMark.size()));
  return plain ? *plain : std::string(stored);
}

}  // namespace

base::Error ErrSandboxKeyring() {
  return base::Error(kSandboxKeyring,
                     "the OS keyring is not used in a sandbox (KAVRO_SANDBOX): credentials go to "
                     "the file store");
}

base::Result<ToolRun> RunSecurityTool(const std::vector<std::string>& args,
                                      const std::string& input) {
  base::Command cmd;
  cmd.argv = {"/usr/bin/security"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = base::CurrentEnvironment();
  base::RunOptions opts;
  opts.input = input;
  opts.timeout = std::chrono::seconds(15);
  auto run = base::RunCommand(cmd, opts);
  if (!run) return base::Fail(base::Wrap("keychain", run.error()));
  if (run->stopped) return base::Fail(base::Wrap("keychain", *run->stopped));
  return ToolRun{run->exit_code, std::move(run->out), std::move(run->err)};
}

KeyringStore::KeyringStore(Env env) : env_(std::move(env)) {
  if (!env_.tool) env_.tool = RunSecurityTool;
}

base::Status KeyringStore::CheckSandbox() const {
  if (!home::Sandbox(env_.getenv).empty()) return base::Fail(ErrSandboxKeyring());
  return {};
}

base::Result<ToolRun> KeyringStore::Run(const std::vector<std::string>& args,
                                        const std::string& input) {
  if (auto st = CheckSandbox(); !st) return base::Fail(st.error());
  return env_.tool(args, input);
}

base::Status KeyringStore::Probe() {
  auto run = Run({"find-generic-password", "-s", kService, "-a", kProbeAccount});
  if (!run) return base::Fail(run.error());
  if (run->exit_code != 0 && run->exit_code != kItemNotFound) {
    return base::Fail(ToolFailure("probe", *run, true));
  }
  return {};
}

base::Result<std::string> KeyringStore::Get(const std::string& account) {
  auto run = Run({"find-generic-password", "-s", kService, "-a", account, "-w"});
  if (!run) return base::Fail(run.error());
  if (run->exit_code == kItemNotFound) return base::Fail(ErrNotFound());
  if (run->exit_code != 0) return base::Fail(ToolFailure("read " + account, *run, true));
  std::string stored = std::move(run->out);
  if (!stored.empty() && stored.back() == '\n') stored.pop_back();
  return Decode(stored);
}

base::Status KeyringStore::Set(const std::string& account, const std::string& secret) {
  if (auto st = CheckSandbox(); !st) return st;
  if (auto st = CheckAccount(account); !st) return st;
  // The secret goes on standard input in the tool's interactive mode: an argument would show in
  // the process list.
  const std::string command = "add-generic-password -U -s " + std::string(kService) + " -a \"" +
                              account + "\" -w \"" + std::string(kEncodedMark) +
                              base::base64::Encode(secret) + "\"\n";
  if (command.size() > kMaxCommand) {
    base::Error refusal("the keychain tool takes commands of at most " +
                        std::to_string(kMaxCommand) + " bytes");
    return base::Fail(
        base::WrapAs(base::Sprintf("the token is too large for the OS keyring (%d bytes): %s",
                                   secret.size(), refusal.message),
                     refusal));
  }
  auto run = Run({"-i"}, command);
  if (!run) return base::Fail(run.error());
  // The tool's messages may repeat the command, so they are not shown.
  if (run->exit_code != 0) return base::Fail(ToolFailure("write " + account, *run, false));
  // The interactive mode may report a failed command only on its error output; reading the item
  // back tells for sure.
  auto stored = Get(account);
  if (!stored && !base::Is(stored.error(), kNotFound)) {
    return base::Fail(base::Wrap("keychain: write " + account, stored.error()));
  }
  if (!stored || *stored != secret) {
    return base::Fail("keychain: write " + account + ": the item was not stored");
  }
  return {};
}

base::Status KeyringStore::Delete(const std::string& account) {
  auto run = Run({"delete-generic-password", "-s", kService, "-a", account});
  if (!run) return base::Fail(run.error());
  if (run->exit_code != 0 && run->exit_code != kItemNotFound) {
    return base::Fail(ToolFailure("delete " + account, *run, true));
  }
  return {};
}

}  // namespace kavro::credstore
