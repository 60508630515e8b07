/*
 * Checks the path of a tracker write: queuing it and reading the server's answer, waiting for the
 * written row to come back, and the warnings, summary counts and access check around it. A second
 * fixture checks how calls report on the work session they belong to, through a local work link
 * and the server's row for that session. Tests script the writer's answers and set the clock
 * before the call under test, then read the queued mutations and the link's state. The waiting
 * tests use real time and threads, so their bounds leave room for a slow machine.
 */
#include "tracktools/internal/write.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "replica/worklinks.h"
#include "tracktools/write_testutil.h"

namespace kavro::tracktools {
namespace {

using namespace std::chrono_literals;
using testutil::TrackerWriteTest;
using Value = nlohmann::json;

// A valid insert in which only the name varies, so each test can spoil or script exactly one thing
// about it.
replica::NewMutation ProjectInsert(const std::string& name) {
  return {.principal = "agent",
          .org_id = "oA",
          .model = "project",
          .op = "insert",
          .data = base::json::Value{{"name", name}, {"key", "NEW"}},
          .via = "mcp"};
}

TEST_F(TrackerWriteTest, WriteAnswersEveryFailureAsOneProblem) {
  // Nothing queued: the replica's refusal.
  replica::NewMutation bad = ProjectInsert("x");
  // The replica refuses an unknown model before anything is queued, so no answer of the server is
  // scripted for this case.
  bad.model = "no_such_model";
  auto refused = TrackerWrite(c_, env_, bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(Plain(refused.error())["code"], "validation_failed");

  // Queued, then refused by the server for good: the server's problem as it wrote it.
  writer_->ScriptNext({"rejected",
                       R"({"status":"rejected","retryable":false,)"
                       R"("error":{"code":"field_policy_violation","field":"title"}})"});
  // ScriptNext sets the answer to the next write, so it has to come right before it. Only the
  // answer's `error` object becomes the problem; `status` and `retryable` are dropped, as the full
  // comparison below shows.
  auto final_refusal = TrackerWrite(c_, env_, ProjectInsert("a"));
  ASSERT_FALSE(final_refusal);
  EXPECT_EQ(Plain(final_refusal.error()), Value::parse(R"({"code":"field_policy_violation",
                                                          "field":"title"})"));

  // A refusal the server will retry is still queued.
  writer_->ScriptNext({"rejected", R"({"status":"rejected","retryable":true,)"
                                   R"("error":{"code":"rate_limited"}})"});
  auto retried = TrackerWrite(c_, env_, ProjectInsert("b"));
  // The caller sees a success with `queued` set, not a problem, because the write can still go
  // through.
  ASSERT_TRUE(retried);
  EXPECT_TRUE(retried->queued);

  // Applied: final, with the server's result.
  writer_->ScriptNext({"applied", R"({"status":"applied","outcome":"version_created"})"});
  auto applied = TrackerWrite(c_, env_, ProjectInsert("c"));
  ASSERT_TRUE(applied);
  EXPECT_FALSE(applied->queued);
  EXPECT_EQ(applied->result->outcome, "version_created");
}

// The time is checked between tests, not during a step: at 90 ms the 100 ms are not over, so the
// wait sleeps once more and makes its last test at about 120 ms.
TEST_F(TrackerWriteTest, WaitTestsTheConditionEveryStepUntilTheWriteWait) {
  struct Case {
    std::chrono::nanoseconds wait;
    size_t min_tests, max_tests;
  };
  // 100 ms: tests at about 0, 30, 60, 90 and 120 ms (fewer when the machine is slow); 1 ns: the
  // one test the wait always makes.
  for (const Case& tc : {Case{100ms, 2, 5}, Case{1ns, 1, 1}}) {
    SCOPED_TRACE(tc.wait.count());
    env_.write_wait = tc.wait;
    std::vector<std::chrono::steady_clock::time_point> tests;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(WaitUntil(c_, env_, [&] {
      tests.push_back(std::chrono::steady_clock::now());
      return false;
    }));
    EXPECT_GE(tests.size(), tc.min_tests);
    EXPECT_LE(tests.size(), tc.max_tests);
    // Only a lower bound: a busy machine can stretch a step but not shorten it.
    for (size_t i = 1; i < tests.size(); ++i) EXPECT_GE(tests[i] - tests[i - 1], 30ms);
    if (tc.wait == 100ms) {
      EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    }
  }
}

TEST_F(TrackerWriteTest, WaitEndsWithTheCallAndWhenTheConditionHolds) {
  env_.write_wait = 10s;
  int tests = 0;
  // The third test comes after two steps, about 60 ms, far from the 10 s allowed.
  EXPECT_TRUE(WaitUntil(c_, env_, [&] { return ++tests == 3; }));
  EXPECT_EQ(tests, 3);

  // A child is stopped, so that c_ itself stays usable for the rest of the test.
  base::Cancel call = c_.Child();
  call.Stop();
  tests = 0;
  // Even a stopped call gets its first test, and no more. The condition would hold at test 101, so
  // a wait that missed the stop would return true after about 3 s and fail here.
  EXPECT_FALSE(WaitUntil(call, env_, [&] { return ++tests > 100; }));
  EXPECT_EQ(tests, 1);
}

// The sync page that brings a written row back is committed by this process: its commit ends the
// wait at once, however long the step. Another process's write raises no event here; the step
// finds it.
TEST_F(TrackerWriteTest, AWaitEndsAtThisProcesssCommitAndFindsAnotherProcesssByItsStep) {
  // A second store on the same file stands in for the other process: it shares the data but not
  // the events of store_.
  auto other = replica::Open(dir_.Join("cache.db"));
  ASSERT_TRUE(other) << other.error().message;
  struct Case {
    const char* name;
    replica::Store* writer;
    // With an hour as the step, only the commit can end the first case in time. The second case
    // has the usual step, since nothing else would wake it.
    std::chrono::milliseconds step;
  } cases[] = {
      {"this process", store_.get(), std::chrono::hours(1)},
      {"another process", other->get(), kWaitStep},
  };
  // Longer than the 20 s limit of the call, so the write wait is never what ends a case.
  env_.write_wait = 1h;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case needs its own id, or the second would find the first one's row at once.
    const std::string id = std::string("p-") + tc.name;
    // A wait that nothing ends within this fails the test instead of holding it for the step.
    const base::Cancel call = c_.WithTimeout(20s);
    // Shared between the waiting thread and the one that writes.
    std::atomic<int> tests{0};
    std::thread page([&] {
      // Written once the wait has found nothing and sleeps.
      while (tests.load() == 0 && !call.Done()) std::this_thread::sleep_for(1ms);
      auto st = tc.writer->Update(c_, [&](replica::Tx& tx) {
        // Stored as a row from the server, the way a sync page would bring it.
        return tx.PutServerRow("agent", "oA", "memory:oA", "project", {{"id", id}}, 1);
      });
      EXPECT_TRUE(st) << st.error().message;
    });
    EXPECT_TRUE(WaitUntil(
        call, env_,
        [&] {
          // Read through store_ in both cases, so the other store's commit has to be seen through
          // the file.
          const bool found = store_->Row(c_, "project", id).has_value();
          // Counted after the lookup, so that the row cannot be written before the first test has
          // missed it. The commit may still land before the wait falls asleep, and it must end the
          // wait then too.
          ++tests;
          return found;
        },
        tc.step));
    // The thread uses locals of this loop by reference, so it must end before they go.
    page.join();
    // Shows that the condition ended the wait and not the time limit.
    EXPECT_FALSE(call.Done());
  }
}

// Zero and negative waits mean "not set" and give the default; a positive one is used as it is.
TEST_F(TrackerWriteTest, WriteWaitDefaultsToFourSeconds) {
  for (auto [given, want] :
       {std::pair{0ns, 4000ms}, {-5ns, 4000ms}, {std::chrono::nanoseconds(100ms), 100ms}}) {
    env_.write_wait = given;
    EXPECT_EQ(WriteWait(env_), want);
  }
}

TEST_F(TrackerWriteTest, WaitRowWaitsForTheServersCopy) {
  env_.write_wait = 100ms;
  // An empty id counts as no memory space.
  const auto has_space = [](const base::json::Value& row) {
    return !trackview::Str(row, "memory_space_id").empty();
  };
  // Only the local insert exists.
  auto queued = store_->outbox().Enqueue(c_, ProjectInsert("local"));
  ASSERT_TRUE(queued) << queued.error().message;
  // The outbox already knows this id, but a local insert is not the server's copy, so the wait
  // runs out.
  EXPECT_FALSE(WaitRow(c_, env_, "project", queued->id));
  // Synced, but the predicate wants a memory space.
  PutProject("p1", "ONE", R"(,"memory_space_id":"")");
  EXPECT_FALSE(WaitRow(c_, env_, "project", "p1", has_space));
  EXPECT_TRUE(WaitRow(c_, env_, "project", "p1"));
  EXPECT_FALSE(WaitRow(c_, env_, "project", "missing"));

  // The server's copy arrives during the wait, as a sync page would store it.
  env_.write_wait = 5s;
  std::thread page([&] {
    // Gives the wait time to start on the old row, which lacks the space. The new row has the same
    // id and replaces it.
    std::this_thread::sleep_for(100ms);
    PutProject("p1", "ONE", R"(,"memory_space_id":"sp1")");
  });
  EXPECT_TRUE(WaitRow(c_, env_, "project", "p1", has_space));
  page.join();
}

// Whatever the server sent, callers get a list they can walk: absent, empty, unreadable and
// non-list values all become an empty one. A real list is passed on unchanged, with its order and
// its mixed element types.
TEST_F(TrackerWriteTest, WarningsAreAlwaysAList) {
  struct Case {
    std::optional<std::string> warnings;
    Value want;
  };
  const Case cases[] = {
      {std::nullopt, Value::array()},
      {"", Value::array()},
      {"null", Value::array()},
      {R"({"code":"x"})", Value::array()},
      {"not json", Value::array()},
      {R"([{"code":"b"},"a",3])", Value::parse(R"([{"code":"b"},"a",3])")},
  };
  for (const Case& tc : cases) {
    WriteOutcome out;
    out.result = replica::MutationResult{.warnings = tc.warnings};
    EXPECT_EQ(Plain(WarningsOf(out)), tc.want) << tc.warnings.value_or("(absent)");
  }
  // A write that is still queued has no result at all, which must not fail either.
  EXPECT_EQ(Plain(WarningsOf(WriteOutcome{})), Value::array());
}

// Only c2 and c5 count for i1. The list in c3 and the missing kind in c4 are neither summaries nor
// errors.
TEST_F(TrackerWriteTest, SummariesCountOnlySummaryComments) {
  PutProject("p1", "ONE");
  PutOf("issue", "p1", R"("id":"i1","title":"A")");
  PutOf("issue", "p1", R"("id":"i2","title":"B")");
  Put("comment", "oA", R"({"id":"c1","issue_id":"i1","kind":"comment"})");
  Put("comment", "oA", R"({"id":"c2","issue_id":"i1","kind":"summary"})");
  Put("comment", "oA", R"({"id":"c3","issue_id":"i1","kind":["summary"]})");
  Put("comment", "oA", R"({"id":"c4","issue_id":"i1"})");
  Put("comment", "oA", R"({"id":"c5","issue_id":"i1","kind":"summary"})");
  Put("comment", "oA", R"({"id":"c6","issue_id":"i2","kind":"comment"})");
  trackview::Snapshot snap = Snap();
  EXPECT_EQ(Summaries(snap, *snap.IssueByID("i1")), 2);
  EXPECT_EQ(Summaries(snap, *snap.IssueByID("i2")), 0);
}

// Only the exact role "viewer" is refused. An empty role, an unknown one and "Viewer" with a
// capital all pass, so a new role can write unless the check is extended.
TEST_F(TrackerWriteTest, OnlyViewersAreRefusedWrites) {
  const std::pair<std::string, bool> cases[] = {{"lead", false},  {"member", false},
                                                {"", false},      {"guest", false},
                                                {"viewer", true}, {"Viewer", false}};
  int n = 0;
  for (const auto& [role, refused] : cases) {
    // A project for each role keeps a single member row for the signed-in account "me" in it.
    const std::string project = "p" + std::to_string(++n);
    PutProject(project, "K" + std::to_string(n));
    PutOf("project_member", project,
          R"("id":"m)" + project + R"(","role":")" + role + R"(","person":{"account_id":"me"})");
    trackview::Snapshot snap = Snap();
    std::optional<Problem> denied = AccessDenied(snap, *snap.ProjectByID(project));
    EXPECT_EQ(denied.has_value(), refused) << role;
    if (denied) {
      EXPECT_EQ(Plain(*denied), Value::parse(R"({"type":"about:blank","title":"Read only",
        "status":403,"code":"project_access_denied",
        "hint":"Tell the person; the project's lead can give write access."})"));
    }
  }
}

// ---- Work sessions ----

class WorkReportTest : public TrackerWriteTest {
 protected:
  // A work link of the session in acme, with the work session's row as the server has it.
  void Link(const std::string& ws, const std::string& session, const std::string& state,
            const std::string& row_state = "working") {
    // A failed assertion only leaves this helper; the calling test goes on.
    ASSERT_TRUE(store_->work_links().Add(c_, {.ws_id = ws,
                                              .org_id = "oA",
                                              .project_id = "p1",
                                              .issue_id = "i1",
                                              .role = "issue",
                                              .session = session,
                                              .state = state}));
    // An empty `row_state` leaves out the server's row, for tests where the copy does not hold the
    // work session.
    if (!row_state.empty()) {
      Put("work_session", "oA",
          R"({"id":")" + ws + R"(","issue_id":"i1","state":")" + row_state + R"("})");
    }
  }

  // Records a report of the link at `at` after the start.
  void ReportedAt(const std::string& ws, const std::string& state, std::chrono::seconds at) {
    // Moves the shared clock and leaves it there, so the caller has to set the time again before
    // its own call.
    At(at);
    ASSERT_TRUE(store_->work_links().Mark(c_, ws, state, true));
  }

  replica::WorkLink LinkOf(const std::string& session) {
    auto links = store_->work_links().SessionLinks(c_, session);
    // ASSERT cannot be used in a function that returns a value, so a wrong number of links is
    // recorded here and a blank link covers the empty case.
    EXPECT_TRUE(links && links->size() == 1);
    return links && !links->empty() ? links->front() : replica::WorkLink{};
  }

  // The work session updates queued since `from`, as {"id", "state", "last_seen_at"}.
  Value ReportsSince(size_t from) {
    Value reports = Value::array();
    const std::vector<replica::NewMutation> all = writer_->Mutations();
    for (size_t i = from; i < all.size(); ++i) {
      const replica::NewMutation& m = all[i];
      // These checks make the helper strict: any other kind of write since `from` fails the test,
      // even if the caller only counts the reports.
      EXPECT_EQ(m.model, "work_session");
      EXPECT_EQ(m.op, "update");
      EXPECT_EQ(m.principal, "agent");
      EXPECT_EQ(m.via, "mcp");
      EXPECT_EQ(m.org_id, "oA");
      EXPECT_FALSE(m.base_version);
      EXPECT_TRUE(m.on_conflict.empty() && m.idempotency_key.empty());
      Value report = Plain(*m.data);
      // The id stands beside the data in a mutation, so it is added to the copy for comparison.
      report["id"] = m.id;
      reports.push_back(report);
    }
    return reports;
  }
};

// A report is sent when the state changes or when the last one is at least five minutes old.
// Without a given state, "waiting" is kept, while an empty, starting or stale link becomes
// "working" at once, even one second after its last report. Naming the state the link already has
// is no change, so it sends nothing before the five minutes are over.
TEST_F(WorkReportTest, ReportsChangesAndEveryFiveMinutesOtherwise) {
  constexpr auto kLater = 1h;
  const std::string at_later = base::FormatRFC3339(base::SysTime(kStart + kLater));
  struct Case {
    std::string name;
    std::string state;                          // the link's state
    std::optional<std::chrono::seconds> since;  // its last report before the call; none: never
    std::string given;
    std::string want_report;  // the state reported; "" nothing
    std::string want_state;   // the link's state after the call
  };
  const Case cases[] = {
      {"4:59 ago, unchanged", "working", 4min + 59s, "", "", "working"},
      {"5:00 ago, unchanged", "working", 5min, "", "working", "working"},
      {"never stamped", "working", std::nullopt, "", "working", "working"},
      {"new link", "", std::nullopt, "", "working", "working"},
      {"starting", "starting", 1s, "", "working", "working"},
      {"stale", "stale", 1s, "", "working", "working"},
      {"waiting stays waiting", "waiting", 1min, "", "", "waiting"},
      {"waiting refreshed", "waiting", 6min, "", "waiting", "waiting"},
      {"explicit waiting", "working", 1s, "waiting", "waiting", "waiting"},
      {"explicit working, unchanged", "working", 1s, "working", "", "working"},
      {"explicit working on waiting", "waiting", 1s, "working", "working", "working"},
  };
  int n = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string ws = "w" + std::to_string(++n), session = "s" + std::to_string(n);
    At(0s);
    Link(ws, session, tc.state);
    std::string stamped;
    if (tc.since) {
      // For "4:59 ago" this sets the clock to 55:01 after the start; the call then comes at
      // 1:00:00.
      ReportedAt(ws, tc.state, kLater - *tc.since);
      stamped = LinkOf(session).seen_sent_at;
    }
    At(kLater);
    env_.session = session;
    // The writer keeps the mutations of earlier cases, so only those after this count belong to
    // this one.
    const size_t before = writer_->Mutations().size();
    TouchWork(c_, env_, tc.given);

    const replica::WorkLink after = LinkOf(session);
    EXPECT_EQ(after.state, tc.want_state);
    if (tc.want_report.empty()) {
      EXPECT_EQ(ReportsSince(before), Value::array());
      // The stamp must not move without a report, or frequent calls would keep putting off the
      // next one.
      EXPECT_EQ(after.seen_sent_at, stamped);
    } else {
      EXPECT_EQ(
          ReportsSince(before),
          Value::array({{{"id", ws}, {"state", tc.want_report}, {"last_seen_at", at_later}}}));
      // The same moment as at_later, one hour after the start.
      EXPECT_EQ(after.seen_sent_at, "2026-03-01T11:00:00.000000Z");
    }
  }
}

// The link still says "working" while the server's row says "finished". The call takes the state
// over from the row and sends nothing, not even the "waiting" it was given.
TEST_F(WorkReportTest, FinishedSessionsAreLearnedAndNeverReported) {
  Link("w1", "s1", "working", "finished");
  ReportedAt("w1", "working", 0s);
  const std::string stamped = LinkOf("s1").seen_sent_at;
  env_.session = "s1";
  // Both times are well past the five minutes, so a report would be due. The second round starts
  // from a link already marked finished.
  for (auto at : {1h, 2h}) {
    At(at);
    TouchWork(c_, env_, "waiting");
    EXPECT_EQ(LinkOf("s1").state, "finished");
    EXPECT_EQ(LinkOf("s1").seen_sent_at, stamped);
  }
  EXPECT_TRUE(writer_->Mutations().empty());
}

TEST_F(WorkReportTest, AWorkSessionTheServerDoesNotKnowIsPassedOver) {
  // Queued through the store's outbox and not through writer_, so the writer's list stays empty
  // unless the call itself reports.
  auto insert = store_->outbox().Enqueue(
      c_, {.principal = "agent",
           .org_id = "oA",
           .model = "work_session",
           .op = "insert",
           .data = base::json::Value{{"issue_id", "i1"}, {"state", "starting"}},
           .via = "mcp"});
  ASSERT_TRUE(insert) << insert.error().message;
  // The link has the id of the queued insert, and no row of the server is stored for it.
  Link(insert->id, "s1", "starting", "");
  env_.session = "s1";
  TouchWork(c_, env_, "");
  EXPECT_TRUE(writer_->Mutations().empty());
  EXPECT_EQ(LinkOf("s1").state, "starting");
}

// A link whose work session the copy does not hold (one of another account, signed in before, or
// one the server deleted) is not reported under the sign-in of now; it is once the copy holds it.
TEST_F(WorkReportTest, AWorkSessionTheCopyDoesNotHoldIsPassedOver) {
  Link("w1", "s1", "working", "");
  env_.session = "s1";
  TouchWork(c_, env_, "waiting");
  EXPECT_TRUE(writer_->Mutations().empty());
  // The link keeps its old state, so "waiting" still counts as a change for the next call.
  EXPECT_EQ(LinkOf("s1").state, "working");

  Put("work_session", "oA", R"({"id":"w1","issue_id":"i1","state":"working"})");
  TouchWork(c_, env_, "waiting");
  EXPECT_EQ(ReportsSince(0).size(), 1u);
  EXPECT_EQ(LinkOf("s1").state, "waiting");
}

TEST_F(WorkReportTest, AFailedReportIsRetriedByTheNextCall) {
  Link("w1", "s1", "working");
  ReportedAt("w1", "working", 0s);
  const std::string stamped = LinkOf("s1").seen_sent_at;
  // Ten minutes after the last report one is due, and "waiting" is a change as well.
  At(10min);
  env_.session = "s1";
  writer_->FailNextEnqueue(base::Error("disk full"));
  TouchWork(c_, env_, "waiting");
  // The link is marked only after the report is queued. Marked earlier, it would look up to date
  // and the next call would send nothing.
  EXPECT_EQ(LinkOf("s1").seen_sent_at, stamped);
  EXPECT_EQ(LinkOf("s1").state, "working");

  TouchWork(c_, env_, "waiting");
  EXPECT_EQ(LinkOf("s1").state, "waiting");
  EXPECT_EQ(writer_->Mutations().size(), 2u);  // the failed one and the retry
}

// Given the session s1, the same "working" on a starting link would be reported. An empty session
// must not fall back to a link of some other session.
TEST_F(WorkReportTest, NoSessionTouchesNothing) {
  Link("w1", "s1", "starting");
  env_.session = "";
  TouchWork(c_, env_, "working");
  BindWork(c_, env_, "i1");
  EXPECT_TRUE(writer_->Mutations().empty());
  EXPECT_EQ(LinkOf("s1").state, "starting");
}

TEST_F(WorkReportTest, EveryCallWithAWriterReports) {
  env_.session = "s1";
  Link("w1", "s1", "starting");
  Link("w2", "s2", "starting");
  // The report belongs to the call and not to the tool: tools that have nothing to do with issues
  // send one, and so does a name that does not exist.
  for (const char* tool : {"kavro_whoami", "memory_spaces", "no_such_tool"}) {
    SCOPED_TRACE(tool);
    At(0s);
    // Puts the link back to "starting" for each tool. Otherwise the first run would leave it
    // "working" and just reported, and the next would have nothing to send.
    ASSERT_TRUE(store_->work_links().Mark(c_, "w1", "starting", false));
    const size_t before = writer_->Mutations().size();
    Run(tool, "{}");
    EXPECT_EQ(ReportsSince(before).size(), 1u);
    EXPECT_EQ(LinkOf("s1").state, "working");
  }
  // Only the link of the calling session is touched.
  EXPECT_EQ(LinkOf("s2").state, "starting");

  // Without a writer nothing is reported.
  env_.writer = nullptr;
  ASSERT_TRUE(store_->work_links().Mark(c_, "w1", "starting", false));
  Run("kavro_whoami", "{}");
  EXPECT_EQ(LinkOf("s1").state, "starting");
}

// A link opened without a session is taken over by the first call that binds its issue, if it is
// recent enough: one opened 14 minutes ago is bound, one opened 16 minutes ago is left alone.
TEST_F(WorkReportTest, BindingTakesALinkOpenedWithinFifteenMinutes) {
  struct Case {
    std::chrono::seconds opened_ago;
    bool bound;
  };
  int n = 0;
  for (const Case& tc : {Case{14min, true}, Case{16min, false}}) {
    SCOPED_TRACE(tc.opened_ago.count());
    // Each case has its own issue, so the second cannot pick up the first one's link.
    const std::string ws = "w" + std::to_string(++n), issue = "i" + std::to_string(n);
    // The link takes its opening time from the clock: 46 minutes after the start for the first
    // case, 44 for the second.
    At(1h - tc.opened_ago);
    ASSERT_TRUE(store_->work_links().Add(c_, {.ws_id = ws,
                                              .org_id = "oA",
                                              .project_id = "p1",
                                              .issue_id = issue,
                                              .role = "issue",
                                              .state = "starting"}));
    Put("work_session", "oA", R"({"id":")" + ws + R"(","state":"starting"})");
    At(1h);
    env_.session = "s" + std::to_string(n);
    const size_t before = writer_->Mutations().size();
    BindWork(c_, env_, issue);
    auto links = store_->work_links().SessionLinks(c_, env_.session);
    ASSERT_TRUE(links);
    EXPECT_EQ(links->size(), tc.bound ? 1u : 0u);
    // Binding also reports, since the state changes from starting to working; a link that is not
    // bound sends nothing.
    EXPECT_EQ(ReportsSince(before).size(), tc.bound ? 1u : 0u);
    if (tc.bound) {
      EXPECT_EQ(links->front().state, "working");
    }
  }
}

}  // namespace
}  // namespace kavro::tracktools
