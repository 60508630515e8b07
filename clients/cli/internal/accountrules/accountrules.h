// The account's protected folders on this machine: the account settings that the server keeps
// (asked for directly, or read from the "account_settings" row that the sync stores in the
// replica) written into the account rules file account-protected.json, whose one writer is the
// protected package. The file remembers the server, whether that server has account settings at
// all and the settings version: an older version from the same server never replaces a newer one
// unless the caller forces it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "protected/protected.h"
#include "replica/store.h"
#include "serverapi/client.h"

namespace kavro::accountrules {

// One protected entry of the settings; a member the server left out or null is empty.
struct Entry {
  std::string path;
  std::string remote;
  std::string note;

  bool operator==(const Entry&) const = default;
};

// The account settings of the server (GET /v1/me/settings).
struct Settings {
  std::string id;
  std::string org_id;
  std::string account_id;
  std::vector<Entry> entries;  // the JSON member "protected"
  int64_t version = 0;         // higher is newer
  std::string updated_at;      // empty when absent

  // Rules turns the entries into account rules, in order: the path with white space trimmed, the
  // remote normalised as the protected rules compare remotes, the note as it is. An entry left
  // with neither path nor remote is dropped.
  std::vector<protected_::Rule> Rules() const;
  bool operator==(const Settings&) const = default;
};

// DecodeSettings reads the settings as the server writes them: names matched leniently, unknown
// members ignored, null as absent; a member of the wrong type fails.
base::Result<Settings> DecodeSettings(const base::json::Value& doc);
// ParseSettings is DecodeSettings of a JSON text.
base::Result<Settings> ParseSettings(std::string_view text);

// FromRow reads the effective object of an "account_settings" row, taking only what has the
// right type: texts, the integer part of a numeric version, a non-empty updated_at, and of the
// entries only objects, each member only when it is a non-empty text.
Settings FromRow(const base::json::Value& row);

// What the server said about the account settings.
struct Fetched {
  std::optional<Settings> settings;  // none when unsupported
  bool supported = true;
};

// Fetch asks GET /v1/me/settings. A 404 or 405 means the server has no account settings (no
// error); any other failure is returned.
base::Result<Fetched> Fetch(const base::Cancel& cancel, const serverapi::Client& client);

// Save writes the account rules file for the server: the settings' rules (none without
// settings), account id, version and updated_at, synced_at = now, and unsupported when the server
// has no settings. Unless forced, a stored file of the same server (letters compared in lower
// case, trailing "/" cut) that is supported and holds a higher version is kept: false without
// error. True once written (or already holding the same rules).
base::Result<bool> Save(std::string_view home, std::string_view server, const Settings* settings,
                        bool supported, bool force, base::SysTime now);

// Refresh fetches the settings through the client and saves them unforced for the client's
// server. Without a client: "not signed in".
base::Status Refresh(const base::Cancel& cancel, std::string_view home,
                     const serverapi::Client* client, base::SysTime now);

// FromReplica writes the file from the replica: the account's "account_settings" row in the
// personal organisation, forced (the row is the account's current state); with no row but the
// personal organisation synced with the group "account:<account id>" held, empty settings of the
// account, unforced. Does nothing without a full identity or a synced personal organisation.
base::Status FromReplica(const base::Cancel& cancel, std::string_view home, replica::Store& store,
                         base::SysTime now);

// What the watcher needs.
struct WatchOptions {
  std::string home;
  replica::Store* store = nullptr;
  // Receives failure lines; absent: discarded.
  std::function<void(std::string_view line)> log;
  // The clock; absent: the system's.
  std::function<base::SysTime()> now;
  // Called on the watcher's thread after each "reset" event was handled, with its reason, for the
  // daemon's own work on resets.
  std::function<void(std::string_view reason)> on_reset;
  // Called on the watcher's thread with each "changes" event, after the file was looked after,
  // for the daemon's own work on changed rows.
  std::function<void(const replica::Event& event)> on_changes;
};

// Watch keeps the file in step with the replica until cancel ends: FromReplica once at start,
// after every "reset" event of the replica's bus and after every "changes" event holding an
// "account_settings" item. A failure is logged as "account protected folders: <error>" unless
// cancel has ended.
void Watch(const base::Cancel& cancel, const WatchOptions& options);

}  // namespace kavro::accountrules
