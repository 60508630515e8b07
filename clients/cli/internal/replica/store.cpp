#include "replica/store.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "replica/id.h"
#include "replica/internal/core.h"
#include "replica/internal/meta.h"
#include "replica/internal/purge.h"
#include "replica/internal/queuewrites.h"
#include "replica/internal/schema.h"
#include "replica/internal/txcontext.h"
#include "replica/mutation.h"
#include "replica/outbox.h"
#include "replica/pages.h"
#include "replica/tx.h"
#include "replica/uploads.h"
#include "replica/worklinks.h"

namespace kavro::replica {
namespace {

constexpr std::string_view kSQLPutOrg = R"sql(
INSERT INTO sync_orgs (org_id, slug, name, kind, role, guest, position)
VALUES (?, ?, ?, ?, ?, ?, ?)
ON CONFLICT (org_id) DO UPDATE SET slug = excluded.slug, name = excluded.name,
  kind = excluded.kind, role = excluded.role, guest = excluded.guest,
  position = excluded.position
WHERE (slug, name, kind, role, guest, position) IS NOT
  (excluded.slug, excluded.name, excluded.kind, excluded.role, excluded.guest, excluded.position))sql";

// How often a caller waiting for the copy of the agent's new sign-in looks at the identity again.
constexpr auto kCopyPoll = std::chrono::milliseconds(50);

// How long AwaitWriters waits for a write transaction that stays open: as the writer waits.
constexpr int kProbeBusyMs = 5000;

// Stores a new device id unless one is stored; an empty stored value counts as none.
constexpr std::string_view kSQLPutDeviceID = R"sql(
INSERT INTO replica_meta (key, value) VALUES (?, ?)
ON CONFLICT (key) DO UPDATE SET value = excluded.value WHERE value = '')sql";

}  // namespace

base::Error ErrWiped() { return base::Error(kWiped, std::string(kWipedText)); }
base::Error ErrNotFound() { return base::Error(kNotFound, "not found"); }

base::Result<std::unique_ptr<Store>> Open(const std::string& path, Options opts) {
  auto core = internal::Core::Open(path, std::move(opts));
  if (!core) return base::Fail(std::move(core.error()));
  return std::unique_ptr<Store>(new Store(std::move(*core)));
}

base::Result<bool> ProjectsSpaceKey(const base::Cancel& c, base::sqlite::Querier& q,
                                    std::string_view key) {
  auto replica =
      q.QueryRow(c, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'space_keys'", {},
                 [](const base::sqlite::Row&) {});
  if (!replica || !*replica) return replica;
  return q.QueryRow(c, "SELECT 1 FROM space_keys WHERE key = ?", {key},
                    [](const base::sqlite::Row&) {});
}

base::Result<std::optional<WipeRecord>> ReadLastWipe(const base::Cancel& c,
                                                     base::sqlite::Querier& q) {
  std::string text;
  auto found = q.QueryRow(c, internal::kSQLMetaRead, {internal::kMetaWipe},
                          [&](const base::sqlite::Row& row) { text = row.Text(0); });
  if (!found) return base::Fail(std::move(found.error()));
  if (!*found) return std::optional<WipeRecord>();
  auto v = base::json::Parse(text);
  if (!v || !v->is_object()) return base::Fail("the record of the last wipe is damaged");
  WipeRecord record;
  if (auto it = v->find("reason"); it != v->end() && it->is_string()) {
    record.reason = it->get<std::string>();
  }
  if (auto it = v->find("unsent"); it != v->end() && it->is_number_integer()) {
    record.unsent = it->get<int64_t>();
  }
  return std::optional<WipeRecord>(std::move(record));
}

Store::Store(std::unique_ptr<internal::Core> core)
    : core_(std::move(core)),
      outbox_(std::make_unique<replica::Outbox>(*this, *core_)),
      uploads_(std::make_unique<replica::Uploads>(*core_)),
      work_links_(std::make_unique<replica::WorkLinks>(*core_)) {}

Store::~Store() = default;

base::Status Store::Close() {
  {
    std::lock_guard lock(probe_mu_);
    probe_.reset();
  }
  return core_->Close();
}

void Store::ReleaseMemory() {
  core_->writer().ReleaseMemory();
  core_->readers().ReleaseMemory();
}

const std::string& Store::path() const { return core_->path(); }
base::SysTime Store::Now() const { return core_->Now(); }
Bus& Store::bus() { return core_->bus(); }
cache::DB& Store::cache() { return core_->read_cache(); }

base::Result<std::string> Store::Meta(const base::Cancel& c, std::string_view key) {
  return core_->ReadMeta(c, key);
}

base::Status Store::SetMeta(const base::Cancel& c, std::string_view key, std::string_view value) {
  // The event sequence and the marks of ended sessions outlive a wipe; they are written unfenced.
  const bool unfenced =
      key == internal::kMetaEventSeq || key.starts_with(internal::kMetaRevokedPrefix);
  const std::string_view sql = value.empty() ? internal::kSQLMetaDelete : internal::kSQLMetaUpsert;
  base::sqlite::Args args =
      value.empty() ? base::sqlite::Args{key} : base::sqlite::Args{key, value};
  auto r = unfenced ? core_->writer().Exec(c, sql, args) : core_->Exec(c, sql, args);
  if (!r) return base::Fail(std::move(r.error()));
  return {};
}

base::Status Store::UpdateMeta(const base::Cancel& c, std::string_view key,
                               const std::function<std::string(const std::string&)>& fn) {
  return core_->Write(c, [&](internal::TxContext& tx) -> base::Status {
    std::string text;
    auto found = tx.QueryRow(internal::kSQLMetaRead, {key},
                             [&](const base::sqlite::Row& row) { text = row.Text(0); });
    if (!found) return base::Fail(std::move(found.error()));
    const std::string value = fn(text);
    if (value.empty()) return tx.Run(internal::kSQLMetaDelete, {key});
    return tx.Run(internal::kSQLMetaUpsert, {key, value});
  });
}

replica::Identity Store::Identity(const base::Cancel& c) { return core_->ReadIdentity(c); }

bool Store::AwaitCopyOf(const base::Cancel& c, std::string_view signin,
                        const std::function<bool()>& follow, base::Clock::duration wait) {
  if (Identity(c).CopyOf(signin)) return true;
  if (!follow || !follow()) return false;
  const auto deadline = base::Clock::now() + wait;
  for (auto now = base::Clock::now(); now < deadline; now = base::Clock::now()) {
    if (!c.SleepFor(std::min<base::Clock::duration>(kCopyPoll, deadline - now))) return false;
    if (Identity(c).CopyOf(signin)) return true;
  }
  return false;
}

base::Status Store::UpdateIdentity(const base::Cancel& c,
                                   const std::function<void(replica::Identity&)>& fn) {
  // The sync engine's identity refresh and the machine registration both change the identity:
  // reading it inside the write transaction keeps either from overwriting the other's change.
  return core_->Write(c, [&](internal::TxContext& tx) -> base::Status {
    std::string text;
    auto found = tx.QueryRow(internal::kSQLMetaRead, {internal::kMetaIdentity},
                             [&](const base::sqlite::Row& row) { text = row.Text(0); });
    if (!found) return base::Fail(std::move(found.error()));
    replica::Identity id = text.empty() ? replica::Identity{} : ParseIdentity(text);
    fn(id);
    // The periodic refresh mostly finds the identity unchanged: then the file is not written.
    std::string changed = IdentityJSON(id);
    if (changed == text) return {};
    return tx.Run(internal::kSQLMetaUpsert, {internal::kMetaIdentity, std::move(changed)});
  });
}

base::Result<std::string> Store::DeviceID(const base::Cancel& c) {
  if (auto id = Identity(c); !id.machine_id.empty()) return id.machine_id;
  // An unreadable local id counts as none.
  if (auto local = Meta(c, internal::kMetaLocalDeviceID); local && !local->empty()) return *local;
  // Processes of the machine may get here at once: the first id stored wins, and each reads back
  // the stored one in its own transaction, so that all of them use one device id.
  std::string id;
  auto st = core_->Write(c, [&](internal::TxContext& tx) -> base::Status {
    auto put = tx.Run(kSQLPutDeviceID, {internal::kMetaLocalDeviceID, NewID()});
    if (!put) return put;
    auto found = tx.QueryRow(internal::kSQLMetaRead, {internal::kMetaLocalDeviceID},
                             [&](const base::sqlite::Row& row) { id = row.Text(0); });
    if (!found) return base::Fail(std::move(found.error()));
    return {};
  });
  if (!st) return base::Fail(std::move(st.error()));
  return id;
}

base::Result<std::vector<Org>> Store::Orgs(const base::Cancel& c) {
  return internal::ReadOrgs(c, core_->readers());
}

base::Result<std::vector<std::string>> Store::SetOrgs(const base::Cancel& c,
                                                      const std::vector<Org>& orgs,
                                                      std::string_view keeper) {
  std::set<std::string> listed;
  for (const Org& o : orgs) listed.insert(o.id);
  // The rows a bootstrap kept of an organisation that goes are many (hundreds of MB at most): they
  // go first, a part at a time, so that the transaction below does not hold the writer for them.
  auto old = Orgs(c);
  if (!old) return base::Fail(std::move(old.error()));
  for (const Org& o : *old) {
    if (listed.count(o.id)) continue;
    if (auto st = DropOrgStagedRows(*this, c, o.id); !st) return base::Fail(std::move(st.error()));
  }

  std::vector<std::string> dropped;
  auto st = core_->Write(c, [&](internal::TxContext& ctx) -> base::Status {
    // Read inside the transaction, so that two callers never both drop, and announce, one
    // organisation.
    auto old = internal::ReadOrgs(c, ctx.sql());
    if (!old) return base::Fail(std::move(old.error()));
    for (size_t i = 0; i < orgs.size(); ++i) {
      const Org& o = orgs[i];
      auto put = ctx.Run(kSQLPutOrg, {o.id, o.slug, o.name, o.kind, o.role, o.guest ? 1 : 0,
                                      static_cast<int64_t>(i)});
      if (!put) return put;
    }
    auto whose = ctx.Run(internal::kSQLMetaUpsert,
                         {internal::kMetaOrgsAccount, ctx.Ident().AccountOfSignIn(keeper)});
    if (!whose) return whose;
    auto judged = internal::JudgedByOrgList(ctx);
    if (!judged) return base::Fail(std::move(judged.error()));
    Tx tx(ctx);
    for (const Org& o : *old) {
      if (listed.count(o.id)) continue;
      dropped.push_back(o.id);
      for (std::string_view who : {kAgent, kHuman}) {
        if (auto s = tx.PurgeOrg(who, o.id); !s) return s;
        // The writes of another account than the keeper's wait for that account's own sign-in,
        // which may still be a member.
        if (std::find(judged->begin(), judged->end(), who) == judged->end()) continue;
        if (auto s = tx.ForgetOrgQueue(who, o.id); !s) return s;
        if (auto s = tx.RejectUnsentOfOrg(who, o.id, ProblemNotAMember); !s) return s;
      }
      if (auto s = tx.DropOrg(o.id); !s) return s;
      tx.Reset(o.id, "not_a_member");
    }
    // An organisation's slug can be part of a space key, so the keys are recomputed whether or
    // not anything changed.
    ctx.state().spaces_changed = true;
    return {};
  });
  if (!st) return base::Fail(std::move(st.error()));
  return dropped;
}

base::Result<SyncState> Store::State(const base::Cancel& c, std::string_view principal,
                                     std::string_view org_id) {
  return internal::ReadState(c, core_->readers(), principal, org_id);
}

base::Result<std::optional<base::json::Value>> Store::AccountSettingsRow(const base::Cancel& c,
                                                                         std::string_view org_id,
                                                                         std::string_view id) {
  std::optional<std::string> eff;
  static const std::string kSQL =
      "SELECT eff FROM rows WHERE org_id = ? AND model = ? AND id = ? AND " +
      std::string(internal::kSQLShown);
  auto found =
      core_->readers().QueryRow(c, kSQL, {org_id, "account_settings", id},
                                [&](const base::sqlite::Row& row) { eff = row.OptText(0); });
  if (!found) return base::Fail(std::move(found.error()));
  if (!eff) return std::optional<base::json::Value>();
  auto v = base::json::Parse(*eff);
  if (!v) return base::Fail(std::move(v.error()));
  return std::optional<base::json::Value>(std::move(*v));
}

bool Store::WriteWanted() { return core_->writer().Wanted(); }

base::Status Store::Update(const base::Cancel& c, const std::function<base::Status(Tx&)>& fn) {
  return core_->Write(c, [&](internal::TxContext& ctx) {
    Tx tx(ctx);
    return fn(tx);
  });
}

base::Status Store::AwaitWriters(const base::Cancel& c) {
  std::lock_guard lock(probe_mu_);
  if (!probe_) {
    // Its waits are no write waiting: a long job of write transactions goes on (WriteWanted).
    auto opened = base::sqlite::Conn::Open(path(), base::sqlite::Mode::kReadWrite,
                                           {"busy_timeout(" + std::to_string(kProbeBusyMs) + ")"},
                                           /*marked=*/false);
    if (!opened) return base::Fail(std::move(opened.error()));
    probe_ = std::move(*opened);
  }
  // Beginning a write transaction waits for the one open, whoever holds it; nothing is written.
  if (auto begun = probe_->Exec(c, "BEGIN IMMEDIATE"); !begun) {
    return base::Fail(std::move(begun.error()));
  }
  if (auto ended = probe_->Exec(base::Cancel(), "ROLLBACK"); !ended) {
    probe_.reset();  // its close ends the transaction
    return base::Fail(std::move(ended.error()));
  }
  return {};
}

base::Result<int64_t> Store::WipeMachine(std::string_view reason, std::string_view principal,
                                         bool copy) {
  int64_t unsent = 0;
  // A token that never ends: a wipe asked for must not stop halfway through its caller's
  // cancellation.
  auto st = core_->Write(
      base::Cancel(),
      [&](internal::TxContext& ctx) -> base::Status {
        auto purged = internal::PurgeMachine(ctx, principal, copy);
        if (!purged) return base::Fail(std::move(purged.error()));
        unsent = *purged;
        ctx.Reset("", reason);
        if (!copy) return {};
        auto record = base::json::Marshal({{"reason", reason}, {"unsent", unsent}});
        if (!record) return base::Fail(std::move(record.error()));
        return ctx.Run(internal::kSQLMetaUpsert, {internal::kMetaWipe, *record});
      },
      /*force=*/true);
  if (!st) return base::Fail(std::move(st.error()));
  return unsent;
}

base::Result<std::optional<WipeRecord>> Store::LastWipe(const base::Cancel& c) {
  return ReadLastWipe(c, core_->readers());
}

bool Store::Wiped() const { return core_->fenced(); }
void Store::Lift() { core_->Lift(); }
void Store::Resume() {
  core_->Lift();
  (void)core_->writer().Exec(base::Cancel(), internal::kSQLMetaDelete, {internal::kMetaWipe});
}

}  // namespace kavro::replica
