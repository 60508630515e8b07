// The tool contract (toolset.json, built into the program) and the tool sets derived from it.
//
// The contract names every MCP tool with its title, description, input and output schemas and
// annotations, holds both server instruction texts and the manual, and describes under "next" the
// tracker set. A connection is served the set of 11 tools (memory and kavro_whoami) or, when the
// account has the "tracker" feature, the tracker set of 28; the choice is made anew for every
// message that needs it.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace kavro::replica {
class Store;
}

namespace kavro::mcpserve {

using base::Result;
using Value = base::json::Value;

// The tool set in force for one message. Its tool objects belong to the Toolset that made it
// and live as long as it does.
struct Set {
  bool next = false;  // the tracker set
  std::string instructions;
  std::vector<const Value*> tools;
};

// The loaded contract; read-only once loaded, so any number of threads may share it.
struct Toolset {
  Value server_info = Value::object();
  std::string instructions;
  std::vector<Value> tools;  // the set of 11, in order
  struct Next {
    std::string instructions;
    std::vector<std::string> tools;  // the 28 names of the tracker set, in order
    std::vector<Value>
        new_tools;  // tool objects new in the tracker set or replacing one of `tools`
    std::vector<Value> resources;
    std::vector<Value> prompts;
  } next;

  // Current is the set of 11 tools, or with next the tracker set: the objects of next.tools' names
  // in that order, an object of new_tools taking the place of the one of tools with the same name;
  // a name without an object is left out.
  Set Current(bool next) const;

  // Manual is the "text" of the resource "kavro://manual"; empty when there is none.
  std::string Manual() const;
};

// ToolsetDocument is the embedded contract, as toolset.json holds it.
std::string_view ToolsetDocument();

// LoadToolset reads the embedded contract, or the given document. Members it has no field for are
// skipped; a member of the wrong type, or a tool object without a text "name", is an error.
[[nodiscard]] Result<Toolset> LoadToolset();
[[nodiscard]] Result<Toolset> LoadToolset(std::string_view document);

// ProposeAsWrite turns the raw arguments of a "memory_propose" call into those of "memory_write":
// the object without "rationale" and "evidence", its members sorted by name. Arguments that are
// not one JSON object come back unchanged, for the validator to report.
std::string ProposeAsWrite(std::string_view arguments);

// How long the tool-set choice waits for the daemon's answer.
inline constexpr std::chrono::seconds kFeaturesTimeout{2};

// Where the tool-set choice learns the account's features. The MCP server supplies both routes.
struct FeatureSources {
  std::string home;        // the home folder
  bool no_daemon = false;  // never ask the daemon
  // Asks the daemon at socket_path for the account's features (the request {"op":"features"}),
  // waiting at most timeout; an error when it cannot be asked, does not answer in time or answers
  // with "ok" false.
  std::function<Result<std::vector<std::string>>(const std::string& socket_path,
                                                 std::chrono::milliseconds timeout)>
      daemon_features;
  // The replica through the MCP server's direct store, which opens it on first use and keeps it;
  // an error when it cannot be opened.
  std::function<Result<replica::Store*>()> direct_store;
};

// HasTracker reports whether the account has the "tracker" feature. A daemon that answers decides
// alone, also with an empty list; it is asked only when its socket path is acceptable and the
// socket file exists. Without its answer, the identity stored in the replica decides, read only
// when "cache.db" exists. Every failure means false.
bool HasTracker(const FeatureSources& sources);

}  // namespace kavro::mcpserve
