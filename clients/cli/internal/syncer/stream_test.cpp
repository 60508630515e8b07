#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/sqlite.h"
#include "cache/cache.h"
#include "fakeserver/fakeserver_testutil.h"
#include "replica/mutation.h"
#include "syncer/engine.h"
#include "syncer/syncer_testutil.h"

namespace kavro::syncer {
namespace {

using serverapi::kBootBatchRows;

using fakeserver::Answer;
using fakeserver::JSONAnswer;
using fakeserver::SyncChange;
using nlohmann::json;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The memory space "s1" of "o1", which the agent may write to.
void SeedSpace(fakeserver::Server& fake) {
  fake.sync().SetSpaces("o1", {{"s1", "write"}});
  fake.sync().AddChange("o1", {.group = "memory:s1",
                               .op = "insert",
                               .model = "memory_space",
                               .id = "s1",
                               .row = R"({"id":"s1","slug":"team","status":"active"})"});
}

SyncChange Note(const std::string& id, const std::string& body) {
  return {.group = "memory:s1",
          .op = "insert",
          .model = "memory_note",
          .id = id,
          .row = json{{"id", id},
                      {"space_id", "s1"},
                      {"slug", id},
                      {"name", "Note " + id},
                      {"description", "About " + id},
                      {"status", "active"},
                      {"body", body},
                      {"content_hash", "sha256:0123"}}
                     .dump()};
}

bool Searchable(Rig& r, std::string_view word) {
  auto hits = r.store_->cache().Search(r.c_, word, std::nullopt, 10);
  return hits && !hits->empty();
}

// The one stream's status once `pred` holds for it; the last one read
// otherwise.
StreamStatus WaitForStream(Rig& r, const std::function<bool(const StreamStatus&)>& pred) {
  StreamStatus last;
  Rig::WaitFor([&] {
    auto all = r.engine_->Streams();
    if (all.size() != 1) return false;
    last = all[0];
    return pred(last);
  });
  return last;
}

bool Synced(const StreamStatus& s) { return s.state == "live" || s.state == "polling"; }

// Nothing arrives for an hour but through the push.
void PushOnly(Options& o) {
  o.poll_interval = hours(1);
  o.safety_interval = hours(1);
}

// A note with the word in its body, announced on the push channels.
void Announce(Rig& r, const std::string& id, const std::string& word) {
  r.fake_->sync().AddChange("o1", Note(id, "Use the " + word + " script."));
  r.fake_->push().AnnounceSync("o1");
}

TEST(Stream, APushedNoteReachesTheNotesSearch) {
  Rig r;
  SeedSpace(*r.fake_);
  r.StartEngine(PushOnly);
  ASSERT_TRUE(r.fake_->push().WaitForWebSockets(1, Rig::kWait));
  ASSERT_TRUE(Synced(WaitForStream(r, Synced)));
  Announce(r, "deploy", "zebra");
  EXPECT_TRUE(Rig::WaitFor([&] { return Searchable(r, "zebra"); }));
  const StreamStatus s = WaitForStream(r, [](const StreamStatus& s) { return s.state == "live"; });
  EXPECT_EQ(s.principal, "agent");
  EXPECT_EQ(s.org_id, "o1");
  EXPECT_EQ(s.transport, "ws");
  EXPECT_EQ(s.last_error, "");
  EXPECT_FALSE(s.last_sync_at.empty());
  // Nothing but the first pass and the pushed one asked for pages.
  EXPECT_LE(r.fake_->RequestsTo("/v1/sync/delta").size(), 3u);
  const auto ws = r.fake_->RequestsTo(std::string(fakeserver::kWebSocketPath));
  ASSERT_EQ(ws.size(), 1u);
  EXPECT_EQ(ws[0].raw_query, "org=o1");
}

TEST(Stream, UsesTheEventStreamWhenTheWebSocketIsNotOffered) {
  Rig r;
  SeedSpace(*r.fake_);
  r.fake_->Script("GET " + std::string(fakeserver::kWebSocketPath), Answer{.status = 404});
  // The event stream opens again after the bye's wait and a short back-off.
  r.StartEngine([](Options& o) {
    PushOnly(o);
    o.max_backoff = milliseconds(50);
  });
  ASSERT_TRUE(r.fake_->push().WaitForEventStreams(1, Rig::kWait));
  ASSERT_TRUE(Synced(WaitForStream(r, Synced)));
  Announce(r, "build", "okapi");
  EXPECT_TRUE(Rig::WaitFor([&] { return Searchable(r, "okapi"); }));
  StreamStatus s = WaitForStream(r, [](const StreamStatus& s) { return s.transport == "sse"; });
  EXPECT_EQ(s.state, "live");

  // A bye polls for the time it asks, then the event stream is opened again
  // after the cursor; the WebSocket is not asked for again.
  r.fake_->push().Events(
      "event: bye\ndata: "
      "{\"reason\":\"maintenance\",\"retry_after_seconds\":1}\n\n");
  s = WaitForStream(r, [](const StreamStatus& s) { return s.transport == "poll"; });
  EXPECT_EQ(s.state, "polling");
  ASSERT_TRUE(r.fake_->WaitForRequests(fakeserver::kEventsPath, 2, Rig::kWait));
  const auto events = r.fake_->RequestsTo(fakeserver::kEventsPath);
  EXPECT_EQ(events[1].headers.Get("Last-Event-ID"), std::to_string(r.fake_->sync().ID("o1")));
  EXPECT_EQ(events[1].headers.Get("Accept"), "text/event-stream");
  EXPECT_EQ(r.fake_->RequestsTo(fakeserver::kWebSocketPath).size(), 1u);
}

TEST(Stream, AnswersEachByeOfTheServer) {
  struct Case {
    std::string name;
    std::string bye;
    std::optional<Answer> me;  // the identity's answer from then on
    std::function<bool(Rig&)> done;
  } cases[] = {
      {"revoked organisation", R"({"type":"bye","reason":"revoked"})", std::nullopt,
       [](Rig& r) {
         return r.Logged("sync agent: revoked in organization o1; its copy is wiped");
       }},
      {"revoked session", R"({"type":"bye","reason":"revoked"})",
       JSONAnswer(401, R"({"code":"token_revoked"})"),
       [](Rig& r) {
         return r.Logged(
                    "sync: the server no longer accepts the agent "
                    "session; sign in again") &&
                !r.engine_->Active("agent");
       }},
      {"expired token", R"({"type":"bye","reason":"token_expired"})", std::nullopt,
       [](Rig& r) {
         return r.fake_->auth().RefreshCount() >= 1 &&
                r.fake_->push().WaitForWebSockets(2, milliseconds(0));
       }},
      {"another reason", R"({"type":"bye","reason":"maintenance","retry_after_seconds":1})",
       std::nullopt, [](Rig& r) { return r.fake_->push().WaitForWebSockets(2, milliseconds(0)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // A reconnection without a wait named by the server takes a short back-off.
    r.StartEngine([](Options& o) { o.max_backoff = milliseconds(50); });
    ASSERT_TRUE(r.fake_->push().WaitForWebSockets(1, Rig::kWait));
    ASSERT_TRUE(Synced(WaitForStream(r, Synced)));
    if (c.me) r.fake_->Script("GET /v1/me", *c.me);
    r.fake_->push().WebSocket(c.bye);
    EXPECT_EQ(r.fake_->push().WaitForWebSocketCloses(1, Rig::kWait), std::vector<int>{1000});
    EXPECT_TRUE(Rig::WaitFor([&] { return c.done(r); }));
  }
}

TEST(Stream, ShowsTheOutcomeOfEachPass) {
  struct Case {
    std::string name;
    Answer delta;
    std::string state;
    std::string error;  // the code of the stream's last error
    bool online;
  } cases[] = {
      {"server problem", JSONAnswer(500, "oops"), "error", "http_500", true},
      {"broken answer", Answer{.status = 200, .drop = true}, "offline", "offline", false},
      {"refused group list", JSONAnswer(422, R"({"code":"bad_groups","title":"Bad"})"), "error",
       "bad_groups", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    // Push is not offered: the stream polls.
    r.fake_->Script("GET " + std::string(fakeserver::kEventsPath), Answer{.status = 404});
    r.StartEngine([](Options& o) { o.push = {"sse"}; });
    StreamStatus s = WaitForStream(r, [](const StreamStatus& s) { return s.transport == "poll"; });
    s = WaitForStream(r, Synced);
    EXPECT_EQ(s.state, "polling");
    EXPECT_EQ(s.transport, "poll");

    r.fake_->Script("GET /v1/sync/delta", c.delta);
    r.engine_->SyncNow();
    s = WaitForStream(r, [&](const StreamStatus& s) { return s.state == c.state; });
    EXPECT_EQ(s.state, c.state);
    auto problem = base::json::Parse(s.last_error);
    ASSERT_TRUE(problem) << s.last_error;
    EXPECT_EQ((*problem)["code"], c.error);
    EXPECT_TRUE(r.engine_->Active("agent"));
    EXPECT_EQ(r.engine_->Online(), c.online);

    // The next success clears the error.
    r.fake_->Unscript("GET /v1/sync/delta");
    r.engine_->SyncNow();
    s = WaitForStream(r, [](const StreamStatus& s) { return s.state == "polling"; });
    EXPECT_EQ(s.last_error, "");
    EXPECT_TRUE(Rig::WaitFor([&] { return r.engine_->Online(); }));
  }
}

TEST(Stream, ARefusedSessionStopsTheRunnerAndAMembershipRefusalLeavesTheOrganisation) {
  struct Case {
    std::string name;
    Answer delta;
    std::string log;
    bool active;
  } cases[] = {
      {"session ended", JSONAnswer(401, R"({"code":"token_revoked"})"),
       "sync: the server no longer accepts the agent session; sign in again", false},
      {"membership ended", JSONAnswer(403, R"({"code":"not_a_member"})"),
       "sync agent: not_a_member in organization o1; its copy is wiped", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    r.StartEngine();
    ASSERT_TRUE(Synced(WaitForStream(r, Synced)));
    r.fake_->Script("GET /v1/sync/delta", c.delta);
    r.engine_->SyncNow();
    EXPECT_TRUE(Rig::WaitFor([&] { return r.Logged(c.log); }));
    if (!c.active) {
      EXPECT_TRUE(Rig::WaitFor([&] { return !r.engine_->Active("agent"); }));
    }
    EXPECT_EQ(r.engine_->Active("agent"), c.active);
  }
}

TEST(Stream, ExpiredCursorBootstrapsAgain) {
  Rig r;
  r.fake_->sync().AddChange("o1", {.group = "project:p1",
                                   .op = "insert",
                                   .model = "issue",
                                   .id = "i1",
                                   .row = R"({"id":"i1","title":"First"})"});
  r.StartEngine();
  ASSERT_TRUE(Synced(WaitForStream(r, Synced)));
  ASSERT_EQ(r.fake_->RequestsTo("/v1/sync/bootstrap").size(), 1u);
  r.fake_->ScriptOnce("GET /v1/sync/delta", JSONAnswer(410, R"({"code":"sync_cursor_expired"})"));
  r.engine_->SyncNow();
  EXPECT_TRUE(Rig::WaitFor([&] { return r.fake_->RequestsTo("/v1/sync/bootstrap").size() == 2; }));
  auto state = r.store_->State(r.c_, "agent", "o1");
  EXPECT_TRUE(Rig::WaitFor([&] {
    state = r.store_->State(r.c_, "agent", "o1");
    return state && state->cursor == 1;
  }));
}

// The rows of bootstraps still arriving that the replica keeps apart, read from its file.
int64_t StagedRows(Rig& r) {
  auto db = base::sqlite::Pool::OpenReader(r.home_.Join("cache.db"));
  if (!db) return -1;
  int64_t n = -1;
  auto found = (*db)->QueryRow(r.c_, "SELECT count(*) FROM boot_rows", {},
                               [&](const base::sqlite::Row& row) { n = row.Int(0); });
  return found ? n : -1;
}

// A space of one note whose bootstraps never end, and the engine started over it.
void StartAnEndlessBootstrap(Rig& r) {
  SeedSpace(*r.fake_);
  r.fake_->sync().AddChange("o1", Note("n1", "Use the gravel script."));
  r.fake_->sync().SetEndlessBootstrap("o1");
  r.StartEngine(PushOnly);
}

TEST(Stream, AnEndlessBootstrapIsWrittenAsItArrivesAndShowsNothing) {
  Rig r;
  StartAnEndlessBootstrap(r);
  const int64_t want = 20 * static_cast<int64_t>(kBootBatchRows);
  ASSERT_TRUE(Rig::WaitFor([&] { return StagedRows(r) >= want; }));
  EXPECT_EQ(WaitForStream(r, [](const StreamStatus&) { return true; }).state, "bootstrapping");
  // The space is still arriving: not synced yet, and nothing of it can be found.
  auto state = r.store_->State(r.c_, "agent", "o1");
  ASSERT_TRUE(state) << state.error().message;
  EXPECT_FALSE(state->cursor.has_value());
  auto index = r.store_->SpaceIndex(r.c_, {"agent"});
  ASSERT_TRUE(index) << index.error().message;
  EXPECT_EQ(index->ByID("s1"), nullptr);
  EXPECT_FALSE(Searchable(r, "gravel"));
}

// How many lines of the sync log hold the text.
size_t LoggedTimes(Rig& r, std::string_view text) {
  std::lock_guard<std::mutex> lock(r.log_mu_);
  return static_cast<size_t>(std::count_if(r.log_.begin(), r.log_.end(), [&](const std::string& l) {
    return l.find(text) != std::string::npos;
  }));
}

// The bytes of a file of the home folder; 0 when there is none.
uint64_t FileBytes(Rig& r, const char* name) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(r.home_.Join(name), ec);
  return ec ? 0 : size;
}

// The failure a stream shows: its problem document's hint.
std::string FailureHint(const StreamStatus& s) {
  auto problem = base::json::Parse(s.last_error);
  if (!problem || !problem->is_object()) return "";
  return problem->value("hint", "");
}

// A server that never ends a bootstrap is given up at the ceiling, once per attempt, with a line
// that names it; each attempt drops the rows it kept, the next takes the pages they held, and
// the write-ahead log that grew with them is cut.
TEST(Stream, ABootstrapThatNeverEndsIsGivenUpAtItsCeilingAndTakesNoMoreRoomEachTime) {
  Rig r;
  SeedSpace(*r.fake_);
  r.fake_->sync().AddChange("o1", Note("n1", std::string(2000, 'g')));
  r.fake_->sync().SetEndlessBootstrap("o1");
  r.StartEngine([](Options& o) {
    PushOnly(o);
    o.bootstrap_ceiling.bytes = 8 << 20;
    // Each next attempt is asked for below.
    o.backoff = [](int, milliseconds) { return hours(1); };
  });
  const std::string given_up =
      "sync agent o1: bootstrap given up at its ceiling of 8.4 MB of text: the server sent no end "
      "line by then";
  std::vector<uint64_t> room;
  for (size_t attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    ASSERT_TRUE(Rig::WaitFor([&] { return LoggedTimes(r, given_up) == attempt; }));
    const StreamStatus s =
        WaitForStream(r, [](const StreamStatus& s) { return s.state == "error"; });
    EXPECT_EQ(s.state, "error");
    EXPECT_EQ(FailureHint(s), given_up.substr(std::string_view("sync agent o1: ").size()));
    EXPECT_EQ(StagedRows(r), 0);
    // Once the log is cut, every page is in the file.
    EXPECT_TRUE(Rig::WaitFor([&] { return FileBytes(r, "cache.db-wal") < (1 << 20); }));
    room.push_back(FileBytes(r, "cache.db"));
    r.engine_->SyncNow();
    ASSERT_TRUE(Rig::WaitFor(
        [&] { return r.fake_->RequestsTo("/v1/sync/bootstrap").size() == attempt + 1; }));
  }
  // Each attempt kept some 8 MB of rows: a file that grew with each would have doubled.
  EXPECT_LT(room[2], room[0] + room[0] / 10) << testing::PrintToString(room);
  EXPECT_EQ(LoggedTimes(r, given_up), 3u);
}

// A refetch held in memory has a far lower ceiling, and the heap it filled goes back at once.
TEST(Stream, ARefetchThatNeverEndsIsGivenUpAtItsCeilingAndItsMemoryGoesBack) {
  Rig r;
  SeedSpace(*r.fake_);
  r.fake_->sync().AddChange("o1", Note("n1", std::string(2000, 'g')));
  std::atomic<int> trims{0};
  r.StartEngine([&](Options& o) {
    PushOnly(o);
    o.refetch_ceiling.bytes = 1 << 20;
    o.backoff = [](int, milliseconds) { return hours(1); };
    o.trim_heap = [&] { ++trims; };
  });
  ASSERT_TRUE(Synced(WaitForStream(r, Synced)));
  // A note in a group the agent did not receive before: its page asks for the group whole.
  r.fake_->sync().SetEndlessBootstrap("o1");
  SyncChange other = Note("n2", std::string(2000, 'h'));
  other.group = "memory:s2";
  r.fake_->sync().AddChange("o1", other);
  const int trimmed = trims.load();
  r.engine_->SyncNow();
  const std::string given_up =
      "sync agent o1: bootstrap given up at its ceiling of 1.0 MB of text: the server sent no end "
      "line by then";
  ASSERT_TRUE(Rig::WaitFor([&] { return r.Logged(given_up); }));
  EXPECT_EQ(WaitForStream(r, [](const StreamStatus& s) { return s.state == "error"; }).state,
            "error");
  EXPECT_TRUE(Rig::WaitFor([&] { return trims.load() > trimmed; }));
  EXPECT_EQ(r.fake_->RequestsTo("/v1/sync/bootstrap").back().Query().Get("groups"), "memory:s2");
}

// A daemon stopped during a bootstrap leaves its kept rows; the next start drops them, also when
// the organisation is not bootstrapped again (here: the agent signed out meanwhile).
TEST(Stream, RowsKeptByABootstrapThatAStopCutOffGoAtTheNextStart) {
  Rig r;
  StartAnEndlessBootstrap(r);
  ASSERT_TRUE(Rig::WaitFor([&] { return StagedRows(r) >= 1; }));
  r.StopEngine();
  ASSERT_GE(StagedRows(r), 1);
  r.run_ = base::Cancel();
  r.StartEngine([](Options& o) { o.agent = nullptr; });
  EXPECT_TRUE(Rig::WaitFor([&] { return StagedRows(r) == 0; }));
}

// The header and `rows` rows of a bootstrap of notes about a phantom step, the one at `refused`
// (if any) with the id "bad".
std::string PhantomRows(size_t rows, size_t refused = std::numeric_limits<size_t>::max()) {
  std::string body = R"({"type":"header","sync_id":1,"groups":["memory:s1"]})"
                     "\n";
  for (size_t i = 0; i < rows; ++i) {
    const std::string id = i == refused ? "bad" : "ghost" + std::to_string(i);
    body += json{{"type", "row"},
                 {"group", "memory:s1"},
                 {"model", "memory_note"},
                 {"row", json::parse(Note(id, "The phantom step.").row)}}
                .dump() +
            "\n";
  }
  return body;
}

// Runs the engine over a space of one note whose first bootstrap answers `first`, and expects
// that bootstrap to fail whole: the next one, after a short back-off, is all that shows.
void ExpectOnlyTheNextBootstrapShows(Rig& r, const std::string& first) {
  SeedSpace(*r.fake_);
  r.fake_->sync().AddChange("o1", Note("n1", "Use the gravel script."));
  r.fake_->ScriptOnce("GET /v1/sync/bootstrap", Answer{.status = 200, .body = first});
  r.StartEngine([](Options& o) {
    PushOnly(o);
    o.max_backoff = milliseconds(50);
  });
  ASSERT_TRUE(Synced(WaitForStream(r, Synced)));
  EXPECT_EQ(r.fake_->RequestsTo("/v1/sync/bootstrap").size(), 2u);
  EXPECT_TRUE(Searchable(r, "gravel"));
  EXPECT_FALSE(Searchable(r, "phantom"));
  EXPECT_EQ(StagedRows(r), 0);
}

TEST(Stream, ARowOfABootstrapThatBrokeOffNeverShows) {
  Rig r;
  // Enough rows that some are written before the stream breaks off.
  ExpectOnlyTheNextBootstrapShows(r, PhantomRows(2 * kBootBatchRows));
}

TEST(Stream, ABatchOfABootstrapThatCannotBeKeptFailsItWhereverTheBatchLies) {
  // Batches are kept while the next one arrives: the failure of the first batch must stop the
  // stream, and that of the last one, still being kept when the body ended, must fail its end.
  const size_t rows = kBootBatchRows + 10;
  for (size_t refused : {size_t{5}, rows - 1}) {
    SCOPED_TRACE(refused);
    Rig r;
    {
      // The file refuses the row "bad", as a full disk would refuse a write.
      auto db = base::sqlite::Conn::Open(r.home_.Join("cache.db"), base::sqlite::Mode::kReadWrite,
                                         {"busy_timeout(5000)"});
      ASSERT_TRUE(db) << db.error().message;
      auto made = (*db)->Exec(r.c_,
                              "CREATE TRIGGER refuse_bad BEFORE INSERT ON boot_rows "
                              "WHEN NEW.id = 'bad' BEGIN SELECT RAISE(ABORT, 'no room'); END");
      ASSERT_TRUE(made) << made.error().message;
    }
    const std::string end = json{{"type", "end"}, {"rows", rows}}.dump() + "\n";
    ExpectOnlyTheNextBootstrapShows(r, PhantomRows(rows, refused) + end);
  }
}

// A whole bootstrap of the space "s1" and `rows` notes about a phantom step, its end line after
// `blank` empty lines.
std::string PhantomBootstrap(size_t rows, size_t blank = 0) {
  std::string body = PhantomRows(rows);
  const size_t header_end = body.find('\n') + 1;
  const std::string space = json{{"type", "row"},
                                 {"group", "memory:s1"},
                                 {"model", "memory_space"},
                                 {"row", {{"id", "s1"}, {"slug", "team"}, {"status", "active"}}}}
                                .dump() +
                            "\n";
  body.insert(header_end, space);
  return body + std::string(blank, '\n') + json{{"type", "end"}, {"rows", rows + 1}}.dump() + "\n";
}

// A bootstrap may take longer than its ceiling's time as long as its rows keep coming: one over a
// slow link comes in whole. One whose rows stop coming while its bytes still do is given up, with
// a line that names what it was allowed.
TEST(Stream, ABootstrapThatKeepsBringingRowsGoesOnPastItsTimeAndOneWhoseRowsStopIsGivenUp) {
  struct Case {
    std::string name;
    std::string body;  // sent in ten pieces, half a second before each
    bool whole;
  } cases[] = {
      // Every piece brings some 50 kB of rows, some fifty seconds more.
      {"a slow link", PhantomBootstrap(2000), true},
      // Its rows come in the first piece, empty lines after them.
      {"rows that stop", PhantomBootstrap(3, 20000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig r;
    SeedSpace(*r.fake_);
    r.fake_->ScriptOnce("GET /v1/sync/bootstrap",
                        Answer{.status = 200, .body = c.body, .trickle = milliseconds(500)});
    r.StartEngine([](Options& o) {
      PushOnly(o);
      o.bootstrap_ceiling.time = seconds(2);
      o.bootstrap_ceiling.row_rate = 1000;
      o.backoff = [](int, milliseconds) { return hours(1); };
    });
    const std::string given_up = "sync agent o1: bootstrap given up at its ceiling of 2s and ";
    if (c.whole) {
      ASSERT_TRUE(Synced(WaitForStream(r, Synced)));
      EXPECT_TRUE(Searchable(r, "phantom"));
      EXPECT_EQ(LoggedTimes(r, "given up"), 0u);
    } else {
      ASSERT_TRUE(Rig::WaitFor([&] { return r.Logged(given_up); }));
      EXPECT_EQ(WaitForStream(r, [](const StreamStatus& s) { return s.state == "error"; }).state,
                "error");
      EXPECT_FALSE(Searchable(r, "phantom"));
      EXPECT_EQ(LoggedTimes(r, "given up"), 1u);
    }
  }
}

// Network failures of a pass go unlogged, but one that cuts a bootstrap loses all it brought: it
// is logged with how far it came, shown as the stream's failure at once, and still shown while the
// next bootstrap runs, until that one ends.
TEST(Stream, ABootstrapCutByTheNetworkIsLoggedAndShownUntilTheNextOneEnds) {
  Rig r;
  SeedSpace(*r.fake_);
  const std::string body = PhantomBootstrap(2 * kBootBatchRows);
  // Past the first batch of rows, short of the second.
  r.fake_->ScriptOnce("GET /v1/sync/bootstrap",
                      Answer{.status = 200, .body = body, .cut_after = body.size() * 3 / 4});
  const base::Cancel next_answers;
  r.fake_->ScriptOnce("GET /v1/sync/bootstrap",
                      Answer{.status = 200, .body = body, .gate = next_answers});
  r.StartEngine([](Options& o) {
    PushOnly(o);
    o.backoff = [](int, milliseconds) { return hours(1); };
  });
  const std::string cut = "bootstrap cut after 1000 rows (";
  ASSERT_TRUE(Rig::WaitFor([&] { return r.Logged("sync agent o1: " + cut); }));
  StreamStatus s = WaitForStream(r, [](const StreamStatus& s) { return s.state == "offline"; });
  EXPECT_EQ(s.state, "offline");
  EXPECT_EQ(FailureHint(s).rfind(cut, 0), 0u) << s.last_error;

  r.engine_->SyncNow();
  ASSERT_TRUE(r.fake_->WaitForRequests("/v1/sync/bootstrap", 2, Rig::kWait));
  s = WaitForStream(r, [](const StreamStatus& s) { return s.state == "bootstrapping"; });
  EXPECT_EQ(s.state, "bootstrapping");
  EXPECT_EQ(FailureHint(s).rfind(cut, 0), 0u) << s.last_error;

  next_answers.Stop();
  s = WaitForStream(r, Synced);
  EXPECT_TRUE(Synced(s));
  EXPECT_EQ(s.last_error, "");
  EXPECT_TRUE(Searchable(r, "phantom"));
  EXPECT_EQ(LoggedTimes(r, cut), 1u);
}

TEST(Stream, AnAccessMessageReadsTheMemoryAccessAgain) {
  Rig r;
  SeedSpace(*r.fake_);
  r.StartEngine([](Options& o) { o.safety_interval = hours(1); });
  ASSERT_TRUE(r.fake_->push().WaitForWebSockets(1, Rig::kWait));
  ASSERT_TRUE(Synced(WaitForStream(r, Synced)));
  const size_t reads = r.fake_->RequestsTo("/v1/memory/spaces").size();
  ASSERT_GE(reads, 1u);
  r.fake_->push().WebSocket(R"({"type":"access","rights":true})");
  EXPECT_TRUE(r.fake_->WaitForRequests("/v1/memory/spaces", reads + 1, Rig::kWait));
}

// A live push connection lets a stream wait long; once it is lost, changes must come by polling.
TEST(Stream, LosingThePushConnectionWakesTheStreamToPoll) {
  Rig r;
  SeedSpace(*r.fake_);
  r.StartEngine([](Options& o) {
    o.poll_interval = milliseconds(100);
    o.safety_interval = hours(1);
  });
  ASSERT_TRUE(r.fake_->push().WaitForWebSockets(1, Rig::kWait));
  Announce(r, "deploy", "zebra");
  ASSERT_TRUE(Rig::WaitFor([&] { return Searchable(r, "zebra"); }));
  ASSERT_EQ(WaitForStream(r, [](const StreamStatus& s) { return s.state == "live"; }).state,
            "live");

  // Neither push transport answers from now on; the changes are not announced.
  r.fake_->Script("GET " + std::string(fakeserver::kWebSocketPath), JSONAnswer(500, "{}"));
  r.fake_->Script("GET " + std::string(fakeserver::kEventsPath), JSONAnswer(500, "{}"));
  r.fake_->push().Bye("maintenance", 1);
  ASSERT_EQ(WaitForStream(r, [](const StreamStatus& s) { return s.transport == "poll"; }).transport,
            "poll");
  r.fake_->sync().AddChange("o1", Note("first", "Use the heron script."));
  EXPECT_TRUE(Rig::WaitFor([&] { return Searchable(r, "heron"); }));
  r.fake_->sync().AddChange("o1", Note("second", "Use the ibis script."));
  EXPECT_TRUE(Rig::WaitFor([&] { return Searchable(r, "ibis"); }));
  EXPECT_EQ(WaitForStream(r, Synced).state, "polling");
}

// A stream that passed while polling and then gets its push connection waits as a live stream
// does: the poll that was due is not made, since the connection announces what is new.
TEST(Stream, APushConnectionThatComesUpEndsThePollingOfAnIdleStream) {
  Rig r;
  SeedSpace(*r.fake_);
  r.StartEngine([](Options& o) {
    o.poll_interval = seconds(2);
    o.safety_interval = hours(1);
  });
  ASSERT_TRUE(r.fake_->push().WaitForWebSockets(1, Rig::kWait));
  // The first pass is over; the next poll is due two seconds after it.
  ASSERT_EQ(WaitForStream(r, Synced).state, "polling");
  const size_t asked = r.fake_->RequestsTo("/v1/sync/delta").size();
  r.fake_->push().AnnounceSync("o1");  // nothing new: the message only makes the connection live
  ASSERT_EQ(WaitForStream(r, [](const StreamStatus& s) { return s.state == "live"; }).state,
            "live");
  std::this_thread::sleep_for(seconds(3));
  EXPECT_EQ(r.fake_->RequestsTo("/v1/sync/delta").size(), asked);

  Announce(r, "deploy", "zebra");
  EXPECT_TRUE(Rig::WaitFor([&] { return Searchable(r, "zebra"); }));
}

// A bye's wait beyond what a clock holds must not wrap into no wait at all.
TEST(Stream, AByeWithTheLongestWaitPollsInsteadOfReconnecting) {
  Rig r;
  r.StartEngine([](Options& o) {
    o.poll_interval = milliseconds(100);
    o.safety_interval = hours(1);
  });
  ASSERT_TRUE(r.fake_->push().WaitForWebSockets(1, Rig::kWait));
  r.fake_->push().AnnounceSync("o1");  // the first message makes the connection the transport
  ASSERT_EQ(WaitForStream(r, [](const StreamStatus& s) { return s.state == "live"; }).state,
            "live");
  r.fake_->push().Bye("maintenance", std::numeric_limits<int64_t>::max());
  ASSERT_EQ(WaitForStream(r, [](const StreamStatus& s) { return s.transport == "poll"; }).transport,
            "poll");
  const size_t polled = r.fake_->RequestsTo("/v1/sync/delta").size();
  ASSERT_TRUE(r.fake_->WaitForRequests("/v1/sync/delta", polled + 5, Rig::kWait));
  EXPECT_EQ(r.fake_->RequestsTo(std::string(fakeserver::kWebSocketPath)).size(), 1u);
}

// Byes in a row each ask for a short wait; the passes between them succeed, so the push is back
// after that wait and the shortest back-off, never after one that grew with every bye.
TEST(Stream, APassThatSucceedsResetsThePushBackOff) {
  Rig r;
  std::mutex counts_mu;
  std::vector<int> counts;  // the failure counts the back-offs were asked for; under counts_mu
  r.StartEngine([&](Options& o) {
    o.poll_interval = milliseconds(100);
    o.safety_interval = hours(1);
    o.backoff = [&](int failures, milliseconds) {
      std::lock_guard<std::mutex> lock(counts_mu);
      counts.push_back(failures);
      return milliseconds(10);
    };
  });
  constexpr size_t kByes = 4;
  for (size_t opened = 1; opened <= kByes; ++opened) {
    ASSERT_TRUE(r.fake_->push().WaitForWebSockets(opened, Rig::kWait)) << opened - 1 << " byes";
    // The bye's own wait gives the hello's pass time to end before the back-off is counted.
    r.fake_->push().Bye("maintenance", 1);
  }
  ASSERT_TRUE(r.fake_->push().WaitForWebSockets(kByes + 1, Rig::kWait));
  std::lock_guard<std::mutex> lock(counts_mu);
  ASSERT_GE(counts.size(), kByes);
  // Without the reset the counts would climb to the number of byes; a pass that ends only after
  // its bye's wait leaves one count of two.
  EXPECT_LE(*std::max_element(counts.begin(), counts.end()), 2) << testing::PrintToString(counts);
}

TEST(Stream, StoppingEndsEveryThreadAtOnce) {
  Rig r;
  r.StartEngine([](Options& o) { o.poll_interval = milliseconds(50); });
  ASSERT_TRUE(r.fake_->push().WaitForWebSockets(1, Rig::kWait));
  ASSERT_TRUE(Synced(WaitForStream(r, Synced)));
  // A delta request hangs while the WebSocket stays open.
  r.fake_->Script("GET /v1/sync/delta", Answer{.status = 200, .delay = hours(1)});
  const size_t asked = r.fake_->RequestsTo("/v1/sync/delta").size();
  ASSERT_TRUE(r.fake_->WaitForRequests("/v1/sync/delta", asked + 1, Rig::kWait));
  r.StopEngine();
  EXPECT_TRUE(r.engine_->Streams().empty());
  EXPECT_FALSE(r.engine_->Active("agent"));
}

}  // namespace
}  // namespace kavro::syncer
