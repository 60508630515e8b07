/*
 * Answers keychain tool runs from memory: Run records each call, then works on the items map,
 * which tests can also read and fill directly. A write arrives as a command line on the input of a
 * "-i" run and is split by Words, while reads and deletes are taken from the arguments. MakeEnv
 * binds Run into an Env.
 */
#include "credstore/keychain_testutil.h"

#include <algorithm>

namespace kavro::credstore {

namespace {

// Stops one short of the end, so a name in last place, like the "-w" of a read, has no value and
// yields "".
std::string Option(const std::vector<std::string>& args, const std::string& name) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == name) return args[i + 1];
  }
  return "";
}

// Words of an interactive command line, double quotes grouping; false when a quote is open.
bool Words(const std::string& input, std::vector<std::string>& words) {
  std::string word;
  bool quoted = false, in_word = false;
  for (char c : input) {
    if (c == '"') {
      quoted = !quoted;
      // Set here too, so that an empty pair of quotes still counts as a word.
      in_word = true;
    } else if ((c == ' ' || c == '\n') && !quoted) {
      // Words are stored only at an unquoted blank or newline: "a b" without a final newline
      // yields just "a".
      if (in_word) words.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  return !quoted;
}

}  // namespace

base::Result<ToolRun> FakeKeychain::Run(const std::vector<std::string>& args,
                                        const std::string& input) {
  calls.push_back({args, input});
  if (unusable) return ToolRun{51, "", "security: SecKeychainCopyDefault: no default keychain\n"};
  if (args.at(0) == "-i") {
    std::vector<std::string> words;
    if (!Words(input, words) || words.empty() || words[0] != "add-generic-password") {
      // The exit status stays 0, so a caller learns of the failure only from the error text or by
      // reading back.
      return ToolRun{0, "", "security: unknown command\n"};
    }
    if (!ignore_writes)
      items[Option(words, "-s") + "/" + Option(words, "-a")] = Option(words, "-w");
    return ToolRun{0, "", ""};
  }
  const std::string key = Option(args, "-s") + "/" + Option(args, "-a");
  auto it = items.find(key);
  if (it == items.end()) {
    return ToolRun{44, "", "security: The specified item could not be found in the keychain.\n"};
  }
  if (args[0] == "delete-generic-password") {
    items.erase(it);
    return ToolRun{0, "", ""};
  }
  const bool password_only = std::find(args.begin(), args.end(), "-w") != args.end();
  return ToolRun{0, password_only ? it->second + "\n" : "keychain: item\n", ""};
}

Env FakeKeychain::MakeEnv(std::string sandbox) {
  return Env{[sandbox](const std::string& name) { return name == "KAVRO_SANDBOX" ? sandbox : ""; },
             [this](const std::vector<std::string>& args, const std::string& input) {
               return Run(args, input);
             }};
}

}  // namespace kavro::credstore
