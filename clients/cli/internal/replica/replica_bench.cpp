// Applying one page of server rows in one write transaction, as a sync stream does: tracker
// issues, and memory notes, for which the recompute also projects every note into the notes cache
// and its full-text index and rebuilds the space's memory index; a first sync's bootstrap; and a
// write answered while the rows a failed bootstrap kept are dropped.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/sqlite.h"
#include "replica/outbox.h"
#include "replica/pages.h"
#include "replica/store.h"
#include "replica/tx.h"
#include "testsupport/notegen.h"
#include "testsupport/tempdir.h"

namespace kavro::replica {
namespace {

constexpr const char* kOrg = "org-1";

// A store in a temporary folder whose published events are dropped after each page.
class PageBench {
 public:
  explicit PageBench(benchmark::State& state) : state_(state) {
    auto opened = Open(dir_.Join("cache.db"));
    if (!opened) {
      state.SkipWithError(opened.error().message.c_str());
      return;
    }
    store_ = std::move(*opened);
    sub_ = store_->bus().Subscribe(0);
  }

  bool ok() const { return store_ != nullptr; }
  Store& store() { return *store_; }
  std::string path() const { return dir_.Join("cache.db"); }

  // Runs a write of the store, then drops the events it published; false (and the benchmark
  // skipped) on a failure.
  bool Write(const std::function<base::Status(Store&)>& write) {
    const base::Status st = write(*store_);
    while (sub_.ch->TryRecv()) {
    }
    if (!st) state_.SkipWithError(st.error().message.c_str());
    return bool(st);
  }

  // Stores `rows` of `model` in group `grp` and moves the cursor past them, in one transaction.
  bool Apply(const std::string& grp, const std::string& model,
             const std::vector<base::json::Value>& rows) {
    return Write([&](Store& store) {
      return store.Update(base::Cancel(), [&](Tx& tx) -> base::Status {
        for (const auto& row : rows) {
          if (auto ok = tx.PutServerRow("agent", kOrg, grp, model, row, ++sync_id_); !ok) {
            return ok;
          }
        }
        return tx.SetCursor("agent", kOrg, sync_id_);
      });
    });
  }

 private:
  benchmark::State& state_;
  testsupport::TempDir dir_;
  std::unique_ptr<Store> store_;
  Subscription sub_;
  int64_t sync_id_ = 0;
};

void BM_ApplyServerPage(benchmark::State& state) {
  PageBench bench(state);
  if (!bench.ok()) return;
  const int page = static_cast<int>(state.range(0));
  std::vector<base::json::Value> rows;
  for (int i = 0; i < page; ++i) {
    rows.push_back({{"id", "issue-" + std::to_string(i)},
                    {"title", "Issue number " + std::to_string(i)},
                    {"state_id", "s1"},
                    {"labels", {"a", "b"}},
                    {"version", i}});
  }
  for (auto _ : state) {
    if (!bench.Apply("project:p1", "issue", rows)) return;
  }
  state.SetItemsProcessed(state.iterations() * page);
}
BENCHMARK(BM_ApplyServerPage)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// Every round changes each note's body, so every note is projected again.
// The memory space the notes of these benchmarks are in.
base::json::Value TeamSpace() {
  return {{"id", "space-1"}, {"slug", "team"}, {"status", "active"}};
}

std::vector<base::json::Value> MemoryNotes(int page, int round) {
  std::vector<base::json::Value> notes;
  for (int i = 0; i < page; ++i) {
    notes.push_back(
        {{"id", "note-" + std::to_string(i)},
         {"space_id", "space-1"},
         {"slug", "note-" + std::to_string(i)},
         {"name", "Note " + std::to_string(i)},
         {"description", "What note " + std::to_string(i) + " is about"},
         {"status", "active"},
         {"body", "Round " + std::to_string(round) + ": deploy with make, then check the logs."},
         {"index", {{"section", "Section " + std::to_string(i % 7)}, {"order", i}}},
         {"content_hash", "sha256:0123"},
         {"updated_by", {{"type", "agent"}}}});
  }
  return notes;
}

void BM_ApplyMemoryPage(benchmark::State& state) {
  PageBench bench(state);
  if (!bench.ok()) return;
  const int page = static_cast<int>(state.range(0));
  if (!bench.Apply("memory:space-1", "memory_space", {TeamSpace()})) return;
  int round = 0;
  for (auto _ : state) {
    if (!bench.Apply("memory:space-1", "memory_note", MemoryNotes(page, ++round))) return;
  }
  state.SetItemsProcessed(state.iterations() * page);
}
BENCHMARK(BM_ApplyMemoryPage)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// Every round gives each note a slug of its own that no note had: each note leaves its place in
// the notes cache, which is looked up first in case a note of the same page took it. Beside it,
// BM_ApplyMemoryPageTradingSlugs: the whole page trades slugs, each note taking the place that
// the next one leaves.
void ApplyRenamedPages(benchmark::State& state, bool trading) {
  PageBench bench(state);
  if (!bench.ok()) return;
  const int page = static_cast<int>(state.range(0));
  if (!bench.Apply("memory:space-1", "memory_space", {TeamSpace()})) return;
  if (!bench.Apply("memory:space-1", "memory_note", MemoryNotes(page, 0))) return;
  int round = 0;
  for (auto _ : state) {
    std::vector<base::json::Value> notes = MemoryNotes(page, ++round);
    for (int i = 0; i < page; ++i) {
      notes[i]["slug"] = trading ? "note-" + std::to_string((i + round) % page)
                                 : "note-" + std::to_string(i) + "-" + std::to_string(round);
    }
    if (!bench.Apply("memory:space-1", "memory_note", notes)) return;
  }
  state.SetItemsProcessed(state.iterations() * page);
}
void BM_ApplyMemoryPageRenamingEach(benchmark::State& state) { ApplyRenamedPages(state, false); }
void BM_ApplyMemoryPageTradingSlugs(benchmark::State& state) { ApplyRenamedPages(state, true); }
BENCHMARK(BM_ApplyMemoryPageRenamingEach)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApplyMemoryPageTradingSlugs)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// The same notes as a delta page of the agent in kOrg, group "memory:space-1".
DeltaPage NotePage(int page, int round, int64_t sync_id) {
  DeltaPage delta{.sync_id = sync_id + page};
  int64_t n = sync_id;
  for (auto& note : MemoryNotes(page, round)) {
    const std::string id = note["id"];
    delta.changes.push_back({.sync_id = ++n,
                             .group = "memory:space-1",
                             .op = "update",
                             .model = "memory_note",
                             .id = id,
                             .row = std::move(note)});
  }
  return delta;
}

// A store holding the space whose notes the pages change, and the page writer of its stream.
class DeltaBench {
 public:
  explicit DeltaBench(benchmark::State& state) : bench_(state) {
    if (!bench_.ok()) return;
    writer_ = std::make_unique<PageWriter>(
        bench_.store(), "agent", kOrg, [](std::string_view) { return true; }, [] {});
    const bool seeded = bench_.Write([](Store& store) {
      return store.Update(base::Cancel(),
                          [](Tx& tx) { return tx.AddGroup("agent", kOrg, "memory:space-1"); });
    });
    if (!seeded || !Apply({.sync_id = 1,
                           .changes = {{.sync_id = 1,
                                        .group = "memory:space-1",
                                        .op = "insert",
                                        .model = "memory_space",
                                        .id = "space-1",
                                        .row = TeamSpace()}}})) {
      writer_.reset();
    }
  }

  bool ok() const { return writer_ != nullptr; }

  // Applies the page over the stored state.
  bool Apply(const DeltaPage& page) {
    return bench_.Write([&](Store& store) -> base::Status {
      auto state = store.State(base::Cancel(), "agent", kOrg);
      if (!state) return base::Fail(std::move(state.error()));
      auto follow_ups = writer_->ApplyDelta(base::Cancel(), page, *state);
      if (!follow_ups) return base::Fail(std::move(follow_ups.error()));
      return {};
    });
  }

 private:
  PageBench bench_;
  std::unique_ptr<PageWriter> writer_;
};

constexpr std::string_view kPlainRow = R"sql(
INSERT INTO rows (org_id, model, id, grp, principal, data, sync_id, eff, state, space_id, slug,
  kind, status, proj_key, proj_slug)
VALUES (?, 'memory_note', ?, 'memory:space-1', 'agent', ?, ?, ?, 'synced', 'space-1', ?, '',
  'active', 'team', ?)
ON CONFLICT (org_id, model, id) DO UPDATE SET data = excluded.data, sync_id = excluded.sync_id,
  eff = excluded.eff)sql";

constexpr std::string_view kPlainNote = R"sql(
INSERT INTO notes (space, slug, file_name, name, description, index_text, type, pinned, trust,
  author_type, channel, updated, header_raw, has_header, fields_json, body, content_hash,
  imported_at)
VALUES ('team', ?, ?, ?, ?, ?, '', 0, 'low', 'agent', '', '', '', 1, '{}', ?, '0123', ?)
ON CONFLICT (space, slug) DO UPDATE SET name = excluded.name, description = excluded.description,
  index_text = excluded.index_text, body = excluded.body, imported_at = excluded.imported_at)sql";

// The same rows written with plain statements, one for the row and one for the note (and its
// full-text entry) each, in one transaction, into the tables of another store's file.
class PlainBench {
 public:
  explicit PlainBench(benchmark::State& state) : state_(state) {
    const std::string path = dir_.Join("cache.db");
    auto opened = Open(path);
    if (!opened || !(*opened)->Close()) {
      state.SkipWithError("open the plain store");
      return;
    }
    auto pool = base::sqlite::Pool::OpenWriter(path);
    if (!pool) {
      state.SkipWithError(pool.error().message.c_str());
      return;
    }
    pool_ = std::move(*pool);
  }

  bool ok() const { return pool_ != nullptr; }

  bool Write(const DeltaPage& page) {
    auto st = pool_->Write(base::Cancel(), [&](base::sqlite::Tx& tx) -> base::Status {
      for (const ServerChange& ch : page.changes) {
        const base::json::Value& note = *ch.row;
        auto text = base::json::Marshal(note, {.sort_keys = true});
        if (!text) return base::Fail(std::move(text.error()));
        const std::string slug = note["slug"];
        auto r =
            tx.Exec(base::Cancel(), kPlainRow, {kOrg, ch.id, *text, ch.sync_id, *text, slug, slug});
        if (!r) return base::Fail(std::move(r.error()));
        const std::string name = note["name"], description = note["description"],
                          body = note["body"];
        r = tx.Exec(base::Cancel(), kPlainNote,
                    {slug, slug + ".md", name, description, name + " " + description, body,
                     "2026-01-01T00:00:00.000000Z"});
        if (!r) return base::Fail(std::move(r.error()));
      }
      return {};
    });
    if (!st) {
      state_.SkipWithError(st.error().message.c_str());
      pool_.reset();
    }
    return bool(st);
  }

 private:
  benchmark::State& state_;
  testsupport::TempDir dir_;
  std::shared_ptr<base::sqlite::Pool> pool_;
};

using Clock = std::chrono::steady_clock;

double MedianMillis(std::vector<Clock::duration> times) {
  auto middle = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2);
  std::nth_element(times.begin(), middle, times.end());
  return std::chrono::duration<double, std::milli>(*middle).count();
}

// A step of one iteration, given the round (from 1); false when it failed.
using Step = std::function<bool(int round)>;

// Runs both steps one after the other in every iteration, so that a busier moment slows both
// alike, and sets the counters: both medians (`first` and `second`, in ms) and the ratio of the
// first to the second.
void Beside(benchmark::State& state, const std::string& first, const Step& run_first,
            const std::string& second, const Step& run_second) {
  std::vector<Clock::duration> first_times, second_times;
  int round = 0;
  for (auto _ : state) {
    ++round;
    const std::pair<const Step*, std::vector<Clock::duration>*> steps[] = {
        {&run_first, &first_times}, {&run_second, &second_times}};
    for (auto [run, times] : steps) {
      const auto start = Clock::now();
      if (!(*run)(round)) return;
      times->push_back(Clock::now() - start);
    }
  }
  const double first_ms = MedianMillis(first_times), second_ms = MedianMillis(second_times);
  state.counters[first] = first_ms;
  state.counters[second] = second_ms;
  state.counters["ratio"] = first_ms / second_ms;
}

// Applies pages of `size` changed notes, each moving the cursor past it.
Step Pages(DeltaBench& bench, int size) {
  return [&bench, size, sync_id = int64_t{1}](int round) mutable {
    const DeltaPage page = NotePage(size, round, sync_id);
    sync_id = page.sync_id;
    return bench.Apply(page);
  };
}

// A page of changed notes applied beside the same rows written with plain statements.
void BM_DeltaPageBesidePlainInserts(benchmark::State& state) {
  DeltaBench pages(state);
  PlainBench plain(state);
  if (!pages.ok() || !plain.ok()) return;
  const int size = static_cast<int>(state.range(0));
  Beside(state, "page_median_ms", Pages(pages, size), "plain_median_ms",
         [&](int round) { return plain.Write(NotePage(size, round, 1)); });
}
BENCHMARK(BM_DeltaPageBesidePlainInserts)
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

// Pages of 1,000 and of 100 changed notes on two stores; linear is a ratio of 10.
void BM_DeltaPage1000Beside100(benchmark::State& state) {
  DeltaBench large(state), small(state);
  if (!large.ok() || !small.ok()) return;
  Beside(state, "page1000_median_ms", Pages(large, 1000), "page100_median_ms", Pages(small, 100));
}
BENCHMARK(BM_DeltaPage1000Beside100)->Iterations(20)->Unit(benchmark::kMillisecond);

// The rows of a first sync of `notes` generated notes in one memory space, as the server sends
// them: the space, then its notes.
Snapshot FirstSnapshot(int notes) {
  Snapshot snapshot{.sync_id = 2, .groups = {"memory:space-1"}};
  snapshot.rows.push_back({"memory:space-1", "memory_space", TeamSpace()});
  const testsupport::NoteGenerator gen;
  for (int i = 0; i < notes; ++i) {
    snapshot.rows.push_back({"memory:space-1", "memory_note", gen.Row(i, "space-1")});
  }
  return snapshot;
}

// A first sync's bootstrap into an empty store, as its stream writes it: the rows kept in parts
// as they arrive, then moved in at the end in one transaction. Each iteration has a store of its
// own; its time is that of the two steps, whose medians are the counters "keep_ms" and
// "move_in_ms".
void BM_FirstBootstrap(benchmark::State& state) {
  const Snapshot snapshot = FirstSnapshot(static_cast<int>(state.range(0)));
  // The parts as the stream hands them over, cut before the clock starts.
  constexpr size_t kPart = 1000;
  std::vector<std::vector<SnapshotRow>> parts;
  for (size_t at = 0; at < snapshot.rows.size(); at += kPart) {
    const auto begin = snapshot.rows.begin() + static_cast<std::ptrdiff_t>(at);
    parts.emplace_back(
        begin, begin + static_cast<std::ptrdiff_t>(std::min(kPart, snapshot.rows.size() - at)));
  }
  std::vector<Clock::duration> keep_times, move_in_times;
  for (auto _ : state) {
    PageBench bench(state);
    if (!bench.ok()) return;
    if (!bench.Write([](Store& store) -> base::Status {
          auto set = store.SetOrgs(base::Cancel(), {{kOrg, "acme", "Acme", "", "", false}});
          if (!set) return base::Fail(std::move(set.error()));
          return {};
        })) {
      return;
    }
    PageWriter writer(
        bench.store(), "agent", kOrg, [](std::string_view) { return true; }, [] {});
    const auto start = Clock::now();
    if (!bench.Write([&](Store&) { return writer.BeginBootstrap(base::Cancel()); })) return;
    writer.BootstrapHeader({.sync_id = snapshot.sync_id, .groups = snapshot.groups}, {});
    for (const std::vector<SnapshotRow>& part : parts) {
      if (!bench.Write([&](Store&) { return writer.StageRows(base::Cancel(), part); })) return;
    }
    const auto kept = Clock::now();
    if (!bench.Write([&](Store&) { return writer.FinishBootstrap(base::Cancel()); })) return;
    const auto moved_in = Clock::now();
    keep_times.push_back(kept - start);
    move_in_times.push_back(moved_in - kept);
    state.SetIterationTime(std::chrono::duration<double>(moved_in - start).count());
  }
  state.counters["keep_ms"] = MedianMillis(keep_times);
  state.counters["move_in_ms"] = MedianMillis(move_in_times);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FirstBootstrap)
    ->Arg(10000)
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// Fills the kept rows of a first bootstrap of the agent in kOrg that never ended with `mb` MB of
// note rows of about 3 KB, as a server would have sent them; false (and the benchmark skipped) on
// a failure.
bool KeepRowsOfAFailedBootstrap(benchmark::State& state, const std::string& path, int64_t mb) {
  auto conn =
      base::sqlite::Conn::Open(path, base::sqlite::Mode::kReadWrite, {"busy_timeout(5000)"});
  if (!conn) {
    state.SkipWithError(conn.error().message.c_str());
    return false;
  }
  constexpr int64_t kRowBytes = 3000;
  auto kept = (*conn)->Exec(base::Cancel(), R"sql(
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)
INSERT INTO boot_rows (principal, org_id, grp, model, id, data)
SELECT 'agent', ?, 'memory:space-1', 'memory_note', 'note-' || i,
  printf('{"id":"note-%d","space_id":"space-1","slug":"note-%d","body":"%s"}', i, i,
         hex(randomblob(1450)))
FROM n)sql",
                            {mb * 1'000'000 / kRowBytes, kOrg});
  if (!kept) state.SkipWithError(kept.error().message.c_str());
  return bool(kept);
}

// Queues one write, as an agent's update of an issue does, and adds its answer time to `times`;
// false (and the benchmark skipped) on a failure. Each write is of an issue of its own.
bool TimedWrite(benchmark::State& state, Store& store, std::vector<Clock::duration>& times) {
  static int written = 0;
  NewMutation m;
  m.principal = "agent";
  m.org_id = kOrg;
  m.model = "issue";
  m.op = "update";
  m.id = "issue-" + std::to_string(++written);
  m.data = nlohmann::json{{"title", "Answer me"}};
  m.via = "mcp";
  const auto start = Clock::now();
  auto queued = store.outbox().Enqueue(base::Cancel(), std::move(m));
  times.push_back(Clock::now() - start);
  if (!queued) state.SkipWithError(queued.error().message.c_str());
  return bool(queued);
}

double MaxMillis(const std::vector<Clock::duration>& times) {
  return std::chrono::duration<double, std::milli>(*std::max_element(times.begin(), times.end()))
      .count();
}

// A write's answer time while the rows a failed first bootstrap kept (range(0) MB of them) are
// dropped, one write asked for every 20 ms, beside the same write at rest (50 of them, the rows
// kept before the drop): the drop goes a part at a time, each in a transaction of its own, so
// that a write waits for one part at most. The iteration's time is the drop's; counters:
// during_p50_ms and during_max_ms over `writes` writes, at_rest_p50_ms and at_rest_max_ms.
void BM_WriteWhileAFailedBootstrapIsDropped(benchmark::State& state) {
  constexpr auto kEvery = std::chrono::milliseconds(20);
  constexpr int kAtRest = 50;
  std::vector<Clock::duration> during, at_rest;
  for (auto _ : state) {
    PageBench bench(state);
    if (!bench.ok()) return;
    if (!KeepRowsOfAFailedBootstrap(state, bench.path(), state.range(0))) return;
    for (int i = 0; i < kAtRest; ++i) {
      if (!TimedWrite(state, bench.store(), at_rest)) return;
      std::this_thread::sleep_for(kEvery);
    }
    std::atomic<bool> dropped{false};
    base::Status drop;
    const auto start = Clock::now();
    std::thread dropping([&] {
      drop = DropStagedRows(bench.store(), base::Cancel(), "agent", kOrg);
      dropped = true;
    });
    bool written = true;
    while (written && !dropped.load()) {
      written = TimedWrite(state, bench.store(), during);
      std::this_thread::sleep_for(kEvery);
    }
    dropping.join();
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
    if (!written) return;
    if (!drop) {
      state.SkipWithError(drop.error().message.c_str());
      return;
    }
  }
  state.counters["during_p50_ms"] = MedianMillis(during);
  state.counters["during_max_ms"] = MaxMillis(during);
  state.counters["writes"] = static_cast<double>(during.size());
  state.counters["at_rest_p50_ms"] = MedianMillis(at_rest);
  state.counters["at_rest_max_ms"] = MaxMillis(at_rest);
}
BENCHMARK(BM_WriteWhileAFailedBootstrapIsDropped)
    ->Arg(300)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace kavro::replica
