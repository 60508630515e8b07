#include "replica/id.h"
#include "replica/store.h"
#include "replica/store_internal.h"
#include "replica/tx.h"

namespace kavro::replica {

base::Result<std::string> Store::Meta(const base::Cancel& c, std::string_view key) {
  std::string value;
  auto found = r_->QueryRow(c, kSQLMetaRead, {key},
                            [&](const base::sqlite::Row& row) { value = row.Text(0); });
  if (!found) return base::Fail(std::move(found.error()));
  return value;
}

base::Status Store::SetMeta(const base::Cancel& c, std::string_view key, std::string_view value) {
  // The event sequence and the marks of ended sessions outlive a wipe; they are written unfenced.
  const bool unfenced = key == kMetaEventSeq || key.starts_with(kMetaRevokedPrefix);
  const std::string_view sql = value.empty() ? kSQLMetaDelete : kSQLMetaUpsert;
  base::sqlite::Args args =
      value.empty() ? base::sqlite::Args{key} : base::sqlite::Args{key, value};
  auto r = unfenced ? w_->Exec(c, sql, args) : exec(c, sql, args);
  if (!r) return base::Fail(std::move(r.error()));
  return {};
}

replica::Identity Store::Identity(const base::Cancel& c) {
  auto text = Meta(c, kMetaIdentity);
  if (!text || text->empty()) return {};
  return ParseIdentity(*text);
}

base::Status Store::UpdateIdentity(const base::Cancel& c,
                                   const std::function<void(replica::Identity&)>& fn) {
  // The sync engine's identity refresh and the machine registration both change the identity:
  // reading it inside the write transaction keeps either from overwriting the other's change.
  return update(
      c,
      [&](Tx& tx) -> base::Status {
        std::string text;
        auto found = tx.tx_.QueryRow(c, kSQLMetaRead, {kMetaIdentity},
                                     [&](const base::sqlite::Row& row) { text = row.Text(0); });
        if (!found) return base::Fail(std::move(found.error()));
        replica::Identity id = text.empty() ? replica::Identity{} : ParseIdentity(text);
        fn(id);
        if (auto r = tx.exec(kSQLMetaUpsert, {kMetaIdentity, IdentityJSON(id)}); !r) {
          return base::Fail(std::move(r.error()));
        }
        return {};
      },
      false);
}

base::Result<std::string> Store::DeviceID(const base::Cancel& c) {
  if (auto id = Identity(c); !id.machine_id.empty()) return id.machine_id;
  // An unreadable local id counts as none.
  if (auto local = Meta(c, kMetaLocalDeviceID); local && !local->empty()) return *local;
  std::string fresh = NewID();
  if (auto st = SetMeta(c, kMetaLocalDeviceID, fresh); !st)
    return base::Fail(std::move(st.error()));
  return fresh;
}

}  // namespace kavro::replica
