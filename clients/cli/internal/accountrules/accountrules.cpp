/*
 * Carries the account's settings from the server or the replica into the account rules file.
 * Refresh goes through Fetch and the strict DecodeSettings, while FromReplica uses the lenient
 * FromRow on a stored row. Both end in Save, which turns entries into rules and compares versions
 * with the file on disk. Watch calls FromReplica at the start and again on bus events. Nothing is
 * remembered in memory between calls: the file itself holds the version that the next unforced
 * Save is compared with.
 */
#include "accountrules/accountrules.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json.h"
#include "base/jsonread.h"
#include "base/unicode.h"
#include "replica/models.h"

namespace kavro::accountrules {

namespace {

using base::json::Value;

constexpr std::string_view kSettingsPath = "/v1/me/settings";

// Stops at the first bad entry and leaves the earlier ones in out, so a caller must discard out on
// failure, as DecodeSettings does by returning the error alone.
base::Status DecodeEntries(const Value& list, std::vector<Entry>& out) {
  if (list.is_null()) return {};
  if (!list.is_array()) {
    return base::Fail("json: cannot unmarshal " + std::string(base::json::KindName(list)) +
                      " into protected of type list");
  }
  for (const Value& item : list) {
    Entry entry;
    base::json::ObjectReader r(item);
    r.Text("path", entry.path).Text("remote", entry.remote).Text("note", entry.note);
    // The reads are chained, so this one check covers all three members.
    if (!r.status()) return base::Fail(base::Wrap("protected", r.status().error()));
    out.push_back(std::move(entry));
  }
  return {};
}

// Text gives a member that is a text; anything else counts as empty.
std::string RowText(const Value& row, const char* name) {
  auto it = row.find(name);
  return it != row.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string Describe(const base::Error& err) {
  return base::Sprintf("account protected folders: %v", err);
}

}  // namespace

std::vector<protected_::Rule> Settings::Rules() const {
  std::vector<protected_::Rule> rules;
  for (const Entry& e : entries) {
    protected_::Rule rule;
    rule.path = std::string(base::TrimWhiteSpace(e.path));
    rule.remote = protected_::NormalizeRemote(e.remote);
    rule.note = e.note;
    rule.source = std::string(protected_::kSourceAccount);
    // Tested after trimming and normalising, so an entry whose path is "   " and whose remote is
    // empty is dropped, even if it has a note.
    if (rule.path.empty() && rule.remote.empty()) continue;
    rules.push_back(std::move(rule));
  }
  return rules;
}

base::Result<Settings> DecodeSettings(const Value& doc) {
  Settings s;
  base::json::ObjectReader r(doc);
  // Starts as null, which DecodeEntries takes as an empty list.
  Value entries;
  r.Text("id", s.id)
      .Text("org_id", s.org_id)
      .Text("account_id", s.account_id)
      .Int("version", s.version)
      .Text("updated_at", s.updated_at)
      .Raw("protected", entries);
  if (!r.status()) return base::Fail(r.status().error());
  if (auto st = DecodeEntries(entries, s.entries); !st) return base::Fail(st.error());
  return s;
}

base::Result<Settings> ParseSettings(std::string_view text) {
  auto doc = base::json::ParseFirst(text);
  if (!doc) return base::Fail(doc.error());
  return DecodeSettings(*doc);
}

Settings FromRow(const Value& row) {
  Settings s;
  if (!row.is_object()) return s;
  s.id = RowText(row, "id");
  s.org_id = RowText(row, "org_id");
  s.account_id = RowText(row, "account_id");
  s.updated_at = RowText(row, "updated_at");
  if (auto it = row.find("version"); it != row.end()) {
    // A version with no integer reading keeps the default: 12.9 gives 12, the text "3" leaves 0.
    s.version = base::json::IntegerOf(*it).value_or(s.version);
  }
  if (auto it = row.find("protected"); it != row.end() && it->is_array()) {
    for (const Value& item : *it) {
      // Items that are not objects are skipped, but an object without a usable member still
      // becomes an empty entry, which Rules drops later.
      if (!item.is_object()) continue;
      s.entries.push_back({RowText(item, "path"), RowText(item, "remote"), RowText(item, "note")});
    }
  }
  return s;
}

base::Result<Fetched> Fetch(const base::Cancel& cancel, const serverapi::Client& client) {
  Value answer;
  auto status = client.JSON(cancel, "GET", kSettingsPath, {}, "", nullptr, &answer);
  if (!status) {
    const int code = serverapi::StatusOf(status.error());
    // Refresh hands this on to Save as a null settings pointer with supported false, so the answer
    // is recorded instead of reported as a failure.
    if (code == 404 || code == 405) return Fetched{std::nullopt, false};
    return base::Fail(status.error());
  }
  auto settings = DecodeSettings(answer);
  // An answer that cannot be decoded is an error, so Refresh returns before Save and the stored
  // file stays as it was.
  if (!settings) {
    return base::Fail(
        base::Wrap("GET " + std::string(kSettingsPath) + ": bad answer", settings.error()));
  }
  return Fetched{std::move(*settings), true};
}

base::Result<bool> Save(std::string_view home, std::string_view server, const Settings* settings,
                        bool supported, bool force, base::SysTime now) {
  protected_::AccountFile f;
  f.server = std::string(server);
  f.synced_at = base::FormatRFC3339(now);
  f.unsupported = !supported;
  // Without settings the version stays 0, so an unforced save then loses to a supported file of
  // the same server with version 1 or higher.
  if (settings) {
    f.rules = settings->Rules();
    f.account_id = settings->account_id;
    f.settings_version = settings->version;
    f.updated_at = settings->updated_at;
  }
  if (!force) {
    // A missing or unreadable file does not block the write. The comparison is strict: stored 7
    // against new 5 is kept, 7 against 7 goes on to the write.
    auto stored = protected_::ReadAccountFile(home);
    if (stored && *stored && protected_::SameServer((*stored)->server, server) &&
        !(*stored)->unsupported && (*stored)->settings_version > f.settings_version) {
      return false;
    }
  }
  if (auto st = protected_::WriteAccountFile(home, std::move(f)); !st) {
    return base::Fail(st.error());
  }
  return true;
}

base::Status Refresh(const base::Cancel& cancel, std::string_view home,
                     const serverapi::Client* client, base::SysTime now) {
  if (!client) return base::Fail("not signed in");
  auto fetched = Fetch(cancel, *client);
  if (!fetched) return base::Fail(fetched.error());
  // Points into fetched, which must therefore outlive the Save call; null when the server has no
  // settings.
  const Settings* settings = fetched->settings ? &*fetched->settings : nullptr;
  auto saved = Save(home, client->base, settings, fetched->supported, false, now);
  // Save's false, meaning a newer file was kept, counts as success here.
  if (!saved) return base::Fail(saved.error());
  return {};
}

base::Status FromReplica(const base::Cancel& cancel, std::string_view home, replica::Store& store,
                         base::SysTime now) {
  const replica::Identity id = store.Identity(cancel);
  if (id.server.empty() || id.account_id.empty() || id.personal_org_id.empty()) return {};
  auto row = store.AccountSettingsRow(cancel, id.personal_org_id, id.account_id);
  if (!row) return base::Fail(base::Wrap("read the account settings", row.error()));
  if (*row) {
    const Settings settings = FromRow(**row);
    auto saved = Save(home, id.server, &settings, true, true, now);
    if (!saved) return base::Fail(saved.error());
    return {};
  }
  auto state = store.State(cancel, replica::kAgent, id.personal_org_id);
  if (!state) return base::Fail(base::Wrap("read the sync state", state.error()));
  // Without a cursor the organisation is not synced yet, so the missing row proves nothing about
  // the account.
  if (!state->cursor) return {};
  const std::string group = "account:" + id.account_id;
  for (const std::string& held : state->groups) {
    if (held != group) continue;
    // The account's group is synced and holds no settings row: the account has none.
    Settings empty;
    empty.account_id = id.account_id;
    // Unforced with version 0, so a supported file of the same server with version 3 survives,
    // while a file of version 0 is replaced.
    auto saved = Save(home, id.server, &empty, true, false, now);
    if (!saved) return base::Fail(saved.error());
    return {};
  }
  return {};
}

void Watch(const base::Cancel& cancel, const WatchOptions& options) {
  replica::Bus& bus = options.store->bus();
  // Subscribed before the first refresh, so a change made between the two is not missed.
  const replica::Subscription sub = bus.Subscribe(0);
  const auto now = [&] { return options.now ? options.now() : base::Now(); };
  const auto refresh = [&] {
    auto st = FromReplica(cancel, options.home, *options.store, now());
    // A failure caused by stopping is not worth a line, hence the check of cancel.
    if (!st && !cancel.Done() && options.log) options.log(Describe(st.error()));
  };
  refresh();
  while (!cancel.Done()) {
    std::optional<replica::Event> event = sub.ch->Recv(cancel);
    if (!event) break;
    if (event->type == replica::kEventReset) {
      refresh();
      if (options.on_reset) options.on_reset(event->reason);
    } else if (event->type == replica::kEventChanges) {
      for (const replica::ChangeItem& item : event->items) {
        if (item.model != "account_settings") continue;
        refresh();
        // One refresh is enough for the whole event, since FromReplica reads the row's current
        // state and not the item.
        break;
      }
      if (options.on_changes) options.on_changes(*event);
    }
  }
  bus.Unsubscribe(sub.ch);
}

}  // namespace kavro::accountrules
