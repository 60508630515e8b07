// A generated tracker stored in a replica as the sync engine stores it, and given to a fake server.
#include <nlohmann/json.hpp>

#include "fakeserver/fakeserver.h"
#include "replica/pages.h"
#include "replica/store.h"
#include "trackgen/trackgen.h"

namespace kavro::trackgen {

namespace {

// The rows kept in one transaction while a bootstrap arrives.
constexpr size_t kPartRows = 2000;
// The sync ids of the bootstrap and of the page of deletes after it.
constexpr int64_t kBootstrapSyncID = 1;
constexpr int64_t kDeletesSyncID = 2;

// Streams the rows to the writer in parts, so that at most kPartRows of them are held here at
// once. Of 4,500 rows, two parts of 2,000 are staged during the walk and the last 500 after it. A
// failed stage ends the walk and skips FinishBootstrap.
base::Status Bootstrap(const base::Cancel& c, replica::PageWriter& writer, const Tracker& tracker,
                       const std::string& org_id) {
  if (auto st = writer.BeginBootstrap(c); !st) return st;
  writer.BootstrapHeader({.sync_id = kBootstrapSyncID, .groups = tracker.Groups(org_id)}, {});
  std::vector<replica::SnapshotRow> part;
  // Empties the part even when staging failed, and reuses the vector for the next rows.
  const auto keep = [&]() -> base::Status {
    auto st = writer.StageRows(c, part);
    part.clear();
    return st;
  };
  auto st = tracker.EachRow(org_id, [&](ServerRow row) -> base::Status {
    part.push_back({std::move(row.group), std::move(row.model), std::move(row.row)});
    return part.size() < kPartRows ? base::Status() : keep();
  });
  // The remainder is staged only if the walk succeeded. The part may be empty here, when the
  // number of rows is a multiple of kPartRows.
  if (!st || !(st = keep())) return st;
  return writer.FinishBootstrap(c);
}

// Puts the deleted rows of one organisation into a single delta page. It has to run after
// Bootstrap, which sends those rows as live ones, so that each delete meets its row.
base::Status Deletes(const base::Cancel& c, replica::Store& store, replica::PageWriter& writer,
                     const Tracker& tracker, const std::string& org_id) {
  replica::DeltaPage page{.sync_id = kDeletesSyncID, .groups = tracker.Groups(org_id)};
  for (DeletedRow& gone : tracker.Deleted(org_id)) {
    page.changes.push_back({.sync_id = kDeletesSyncID,
                            .group = std::move(gone.group),
                            .op = "delete",
                            .model = std::move(gone.model),
                            .id = std::move(gone.id)});
  }
  // ApplyDelta is given the state that the store holds after the bootstrap, so this cannot be read
  // any earlier.
  auto state = store.State(c, replica::kAgent, org_id);
  if (!state) return base::Fail(state.error());
  auto applied = writer.ApplyDelta(c, page, *state);
  if (!applied) return base::Fail(applied.error());
  return {};
}

}  // namespace

// Fills the store in the order identity, organisations, rows, queued writes. A failure returns at
// once, wrapped with the step it came from; nothing here undoes the steps before it.
base::Status BuildReplica(const base::Cancel& c, replica::Store& store, const Tracker& tracker) {
  auto st = store.UpdateIdentity(c, [&](replica::Identity& id) { id = tracker.Identity(); });
  if (!st) return base::Fail(base::Wrap("store the identity", st.error()));
  if (auto set = store.SetOrgs(c, tracker.Orgs()); !set) {
    return base::Fail(base::Wrap("store the organisations", set.error()));
  }
  for (const replica::Org& org : tracker.Orgs()) {
    // The first callback accepts whatever it is asked about, and the second does nothing.
    replica::PageWriter writer(
        store, std::string(replica::kAgent), org.id, [](std::string_view) { return true; }, [] {});
    if (st = Bootstrap(c, writer, tracker, org.id); !st) {
      return base::Fail(base::Wrap("bootstrap " + org.slug, st.error()));
    }
    if (st = Deletes(c, store, writer, tracker, org.id); !st) {
      return base::Fail(base::Wrap("delete in " + org.slug, st.error()));
    }
  }
  for (replica::NewMutation& write : tracker.PendingWrites()) {
    // Built before the enqueue, because the move hands the write over and its fields may be empty
    // by the time an error is worded.
    const std::string what = write.op + " " + write.model + " " + write.id;
    if (auto queued = store.outbox().Enqueue(c, std::move(write)); !queued) {
      return base::Fail(base::Wrap("queue " + what, queued.error()));
    }
  }
  return {};
}

// Gives the fake server the identity, organisations, rows and deletes that BuildReplica stores, so
// that both describe the same tracker. Pending writes are left out, since BuildReplica only queues
// them.
void Preload(fakeserver::Server& fake, const Tracker& tracker) {
  const replica::Identity me = tracker.Identity();
  nlohmann::json orgs = nlohmann::json::array();
  for (const replica::Org& o : tracker.Orgs()) {
    orgs.push_back({{"id", o.id},
                    {"slug", o.slug},
                    {"name", o.name},
                    {"kind", o.kind},
                    {"role", o.role},
                    {"guest", o.guest}});
  }
  // The scopes are kept as JSON text in the identity, so they are parsed here to go in as an
  // array; malformed text would throw.
  const nlohmann::json answer = {
      {"actor", {{"type", "agent"}, {"id", me.agent_id}, {"name", me.agent_name}}},
      {"org_id", me.personal_org_id},
      {"account_id", me.account_id},
      {"machine_id", me.machine_id},
      {"login", me.login},
      {"name", me.name},
      {"scopes", nlohmann::json::parse(me.agent_scopes)},
      {"features", me.features},
      {"timezone", me.time_zone},
      {"orgs", std::move(orgs)}};
  fake.Script("GET /v1/me", fakeserver::JSONAnswer(200, answer.dump()));
  for (const replica::Org& org : tracker.Orgs()) {
    (void)tracker.EachRow(org.id, [&](ServerRow row) -> base::Status {
      // A copy, since the row is marshalled below with its id still in it. A row without an id
      // gives an empty string.
      std::string id = row.row.value("id", "");
      fake.sync().AddChange(org.id, {.group = std::move(row.group),
                                     .op = "insert",
                                     .model = std::move(row.model),
                                     .id = std::move(id),
                                     .row = base::json::Marshal(row.row).value()});
      return {};
    });
    // Added after the inserts, because the deleted rows are among those: a delete that came first
    // would be followed by its row again.
    for (DeletedRow& gone : tracker.Deleted(org.id)) {
      fake.sync().AddChange(org.id, {.group = std::move(gone.group),
                                     .op = "delete",
                                     .model = std::move(gone.model),
                                     .id = std::move(gone.id)});
    }
  }
}

}  // namespace kavro::trackgen
