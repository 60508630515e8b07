// A stand-in for the macOS keychain tool in tests: generic passwords by service and account,
// read, written in interactive mode and deleted, as far as the keyring store uses the tool.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "credstore/credstore.h"

namespace kavro::credstore {

class FakeKeychain {
 public:
  struct Call {
    std::vector<std::string> args;
    std::string input;
  };

  // Answers one run of the tool: exit status 44 when no item matches.
  base::Result<ToolRun> Run(const std::vector<std::string>& args, const std::string& input);

  // An Env whose tool is this keychain and whose KAVRO_SANDBOX is sandbox; the keychain must
  // outlive what uses the Env.
  Env MakeEnv(std::string sandbox = "");

  std::map<std::string, std::string> items;  // "service/account" -> stored password
  std::vector<Call> calls;
  bool unusable = false;       // every run fails as without a default keychain
  bool ignore_writes = false;  // interactive writes are accepted and dropped
};

}  // namespace kavro::credstore
