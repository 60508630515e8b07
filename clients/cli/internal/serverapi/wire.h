// The server's answers on the sync routes, read leniently: member names match exactly or else
// ignoring letter case, unknown members are ignored, absent and null members leave the field
// empty, a member of the wrong type fails the reading.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "replica/batch.h"

namespace kavro::serverapi {

struct Actor {
  std::string type;
  std::string id;
  std::string name;
};

struct MeOrg {
  std::string id;
  std::string slug;
  std::string name;
  std::string kind;
  bool guest = false;
  std::string role;
};

// GET /v1/me.
struct Me {
  Actor actor;
  std::string org_id;  // the default personal organisation
  std::string account_id;
  std::optional<std::vector<std::string>> scopes;  // absent when the answer had none
  std::string machine_id;
  std::vector<MeOrg> orgs;
  std::string login;
  std::string name;
  std::vector<std::string> features;
  std::string timezone;
};

// One change of a delta page.
struct Change {
  int64_t sync_id = 0;
  std::string group;
  std::string op;  // insert, update, archive, delete, group_added, group_removed, proposal_decided
  std::string model;
  std::string id;
  std::optional<base::json::Value> row;  // the row's server data, when sent
  std::string target_group;              // the group a group operation names
  bool purged = false;
  std::optional<base::json::Value> proposal;
};

// GET /v1/sync/delta.
struct Delta {
  int64_t protocol = 0;
  std::map<std::string, std::string> schema_hashes;
  std::string org_id;
  int64_t after = 0;
  int64_t sync_id = 0;
  bool has_more = false;
  std::optional<std::vector<std::string>> groups;  // absent when the page did not say
  std::vector<Change> changes;
};

// One line of the bootstrap stream: "header", "row" or "end".
struct BootLine {
  std::string type;
  int64_t protocol = 0;
  std::map<std::string, std::string> schema_hashes;
  std::string org_id;
  int64_t sync_id = 0;
  std::vector<std::string> groups;
  std::vector<std::string> models;
  std::string group;
  std::string model;
  std::optional<base::json::Value> row;
  int64_t rows = 0;
};

// A whole bootstrap: its header line and its row lines in order.
struct Snapshot {
  BootLine header;
  std::vector<BootLine> rows;
};

// The answer of POST /v1/sync/mutate.
struct MutateResponse {
  int64_t protocol = 0;
  std::map<std::string, std::string> schema_hashes;
  std::optional<int64_t> sync_id;
  std::vector<replica::MutationResult> results;
};

base::Result<Me> ReadMe(const base::json::Value& v);
base::Result<Delta> ReadDelta(const base::json::Value& v);
base::Result<BootLine> ReadBootLine(const base::json::Value& v);
base::Result<MutateResponse> ReadMutateResponse(const base::json::Value& v);

}  // namespace kavro::serverapi
