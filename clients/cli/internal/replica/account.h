// The account as the replica keeps it: its organisations and each participant's sync state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kavro::replica {

// One organisation of the account.
struct Org {
  std::string id;
  std::string slug;
  std::string name;
  std::string kind;  // left out of the JSON when empty
  std::string role;  // left out of the JSON when empty
  bool guest = false;

  bool operator==(const Org&) const = default;
};

// OrgJSON writes {"id","slug","name","kind","role","guest"} compactly, empty kind and role left
// out.
std::string OrgJSON(const Org& org);

// Per participant and organisation: how far the participant has received the organisation.
struct SyncState {
  std::string principal;
  std::string org_id;
  std::optional<int64_t> cursor;                     // none until the first full download is stored
  std::map<std::string, std::string> schema_hashes;  // model -> hash of its schema
  std::vector<std::string> groups;                   // ascending
  std::map<std::string, int64_t> floors;             // "group|model" -> sync id
  std::string last_sync_at;                          // left out of the JSON when empty

  bool operator==(const SyncState&) const = default;
};

// SyncStateJSON writes the state compactly, members in field order; cursor is null when none and
// schema_hashes, groups and floors are never null.
std::string SyncStateJSON(const SyncState& state);

}  // namespace kavro::replica
