// The daemon socket's records: one request line from a client, one answer line from the daemon.
//
// Both sides read leniently (unknown members ignored, names matched without regard to letter case
// when no exact match exists, a repeated member's last value wins, invalid UTF-8 read as U+FFFD;
// a member of the wrong type makes the record invalid) and write members in the order below, with
// "<", ">", "&", U+2028 and U+2029 escaped. A member marked "omitted" is left out when empty,
// zero, false or absent.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "gitinfo/gitinfo.h"

namespace kavro::daemonclient {

// An agent tool call forwarded by the MCP server ("mcp_call").
struct MCPCall {
  std::string tool;
  std::optional<base::json::Value> arguments;  // omitted; written compactly
  std::string client;                          // omitted
  std::string client_info;                     // omitted
  std::string cwd;                             // omitted
  std::string space_override;                  // omitted
  std::string lang;                            // omitted
  std::string session;                         // omitted
  std::map<std::string, gitinfo::Info> git;    // omitted; folder -> facts already read
  std::map<std::string, std::string> files;    // omitted; path -> bytes (base64 on the wire)

  base::json::Value ToJSON() const;
  static base::Result<MCPCall> FromJSON(const base::json::Value& v);
};

// One mutation from the command line ("enqueue").
struct EnqueueRequest {
  std::string org_id;  // omitted
  std::string model;
  std::string op;
  std::string id;                         // omitted
  std::optional<int64_t> base_version;    // omitted when absent (0 is written)
  std::optional<base::json::Value> data;  // omitted
  std::string via;
  int64_t wait_ms = 0;  // omitted

  base::json::Value ToJSON() const;
  static base::Result<EnqueueRequest> FromJSON(const base::json::Value& v);
};

struct Request {
  std::string op;
  std::optional<MCPCall> mcp;             // omitted
  std::optional<EnqueueRequest> enqueue;  // omitted
  std::vector<std::string> paths;         // omitted

  base::json::Value ToJSON() const;
  static base::Result<Request> FromJSON(const base::json::Value& v);
};

struct MemInfo {
  uint64_t heap_alloc_bytes = 0;  // live heap allocations
  uint64_t sys_bytes = 0;         // memory obtained from the operating system
  int64_t goroutines = 0;         // threads the process runs, at least 1

  base::json::Value ToJSON() const;
  static base::Result<MemInfo> FromJSON(const base::json::Value& v);
};

// One folder of "access": "ok", "denied", "missing" or "error".
struct FolderAccess {
  std::string path;
  std::string access;

  bool operator==(const FolderAccess&) const = default;
};

// The code of an "enqueue" refused because the replica does not hold the copy of the agent's
// sign-in now (the one an agent's tool answers as well).
inline constexpr std::string_view kSignInPending = "sign_in_pending";

struct Response {
  bool ok = false;
  std::string code;     // omitted; "bad_request", "no_sync", "busy" or kSignInPending
  std::string error;    // omitted
  std::string version;  // omitted
  int64_t pid = 0;      // omitted
  std::string uptime;   // omitted
  std::optional<MemInfo> mem;
  // The answers of the sync operations, carried as the JSON values they are; integers stay
  // exact (no detour through doubles) and objects keep their member order.
  std::optional<base::json::Value> mcp_result;  // omitted
  std::optional<base::json::Value> mutation;    // omitted
  std::optional<base::json::Value> sync;        // omitted
  std::vector<std::string> features;            // omitted
  std::vector<FolderAccess> access;             // omitted

  base::json::Value ToJSON() const;
  static base::Result<Response> FromJSON(const base::json::Value& v);
};

// Failure answers of the server.
Response BadRequest(std::string error);
Response NoSync();
// The replica still holds the copy of the agent's sign-in before the current one: nothing was
// queued, which would go to that sign-in's account.
Response SignInPending();
// Why the daemon does not take a request now.
enum class BusyWith {
  kConnections,    // a connection over the cap, answered before it is closed unread
  kLargeRequests,  // a large line that found no room in the budget for reading them
};
Response Busy(BusyWith why = BusyWith::kConnections);

// EncodeLine writes a record as the socket carries it: compact JSON with HTML characters
// escaped, followed by one newline.
[[nodiscard]] base::Result<std::string> EncodeLine(const base::json::Value& record);

}  // namespace kavro::daemonclient
