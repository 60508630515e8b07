/*
 * Decodes JSON, TOML and property lists in a python3 child, so that a parser other than the
 * program's own judges the bytes. Both entry points go through Run, which hands the child the
 * script and a format word, gives it the data by path or on standard input, and parses the JSON it
 * prints.
 */
#include "testsupport/python.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/process.h"

namespace kavro::testsupport {

namespace {

// Debian's python3 (scripts/install-deps), not whatever wrapper PATH finds first.
constexpr char kPython[] = "/usr/bin/python3";

// Reads the file named by the second argument, or standard input without one, and prints what
// it decodes to as JSON.
constexpr char kDecoder[] = R"(import json, sys
kind = sys.argv[1]
if len(sys.argv) > 2:
    with open(sys.argv[2], "rb") as f:
        data = f.read()
else:
    data = sys.stdin.buffer.read()
def refuse(word):
    raise ValueError("not JSON: " + word)
if kind == "json":
    value = json.loads(data.decode("utf-8"), parse_constant=refuse)
elif kind == "toml":
    import tomllib
    value = tomllib.loads(data.decode("utf-8"))
else:
    import plistlib
    value = plistlib.loads(data)
sys.stdout.write(json.dumps(value, default=str))
)";

// These words must match the ones the script compares; it takes any word but json and toml as a
// plist.
const char* KindName(PeerFormat format) {
  switch (format) {
    case PeerFormat::kJSON:
      return "json";
    case PeerFormat::kTOML:
      return "toml";
    case PeerFormat::kPlist:
      return "plist";
  }
  return "";
}

base::Result<base::json::Value> Run(std::string_view path, std::optional<std::string> input,
                                    PeerFormat format) {
  base::Command cmd{.argv = {kPython, "-c", kDecoder, KindName(format)},
                    .env = base::CurrentEnvironment()};
  // The script chooses its source by the number of arguments, so an empty path must add none.
  if (!path.empty()) cmd.argv.emplace_back(path);
  base::RunOptions opts;
  opts.input = std::move(input);
  opts.timeout = std::chrono::seconds(60);
  base::Result<base::RunResult> ran = base::RunCommand(cmd, std::move(opts));
  if (!ran) return base::Fail(ran.error());
  // The child can start and still fail, as when the script raises on refused input; its standard
  // error then holds the traceback.
  if (std::optional<base::Error> failed = ran->Failure()) {
    return base::Fail("python3 " + std::string(KindName(format)) + ": " + failed->message + ": " +
                      ran->err);
  }
  return base::json::Parse(ran->out);
}

}  // namespace

base::Result<base::json::Value> PythonDecodeFile(std::string_view path, PeerFormat format) {
  return Run(path, std::nullopt, format);
}

base::Result<base::json::Value> PythonDecode(std::string_view data, PeerFormat format) {
  return Run("", std::string(data), format);
}

}  // namespace kavro::testsupport
