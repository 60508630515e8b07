/*
 * Exercises the work links and two outbox queries on a store file, with time that moves only when
 * a test calls Advance. The tests write through the store's own interface or queue rows directly
 * through the raw connection, then check both the returned values and the stored columns. The
 * expected stamps count from 2026-01-01T00:00:00, so a bind after three one-second advances is
 * stamped 00:00:03.
 */
#include "replica/worklinks.h"

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "replica/internal/testutil.h"

namespace kavro::replica {
namespace {

using namespace testutil;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

class WorkLinksTest : public OutboxFixture {
 protected:
  // An issue link without session, state or creation time; Add stamps the creation time from the
  // store's clock, so a test sets a link's age by advancing after Add.
  static WorkLink Link(const std::string& ws, const std::string& issue = "i1") {
    return {.ws_id = ws, .org_id = "o1", .project_id = "p1", .issue_id = issue, .role = "issue"};
  }
  void Add(const WorkLink& link) {
    auto st = store_->work_links().Add(c_, link);
    ASSERT_TRUE(st) << st.error().message;
  }
  // The id of the link bound, or "" for none.
  std::string Bind(const std::string& session, const std::string& issue = "i1") {
    // A failed call is recorded as a test failure and also gives "", so "" alone does not tell an
    // error from no link.
    auto got = store_->work_links().BindSession(c_, session, issue);
    EXPECT_TRUE(got) << got.error().message;
    return got && *got ? (*got)->ws_id : "";
  }
  // Reads the stored value past the interface, which shows NULL as empty text; here NULL comes
  // back as the word NULL. The column name is joined into the SQL because a parameter can only
  // stand for a value.
  std::string Column(const std::string& ws, const std::string& column) {
    return Text(*raw_, "SELECT coalesce(" + column + ", 'NULL') FROM work_links WHERE ws_id = ?",
                {ws});
  }
};

// The window's end is inclusive. At exactly 15 minutes created_at equals the lower bound and still
// matches; one millisecond later it falls below it.
TEST_F(WorkLinksTest, BindsOnlyWithinFifteenMinutesOfCreation) {
  struct {
    milliseconds age;
    bool bound;
  } cases[] = {
      {minutes(14), true},
      {minutes(15), true},
      {minutes(15) + milliseconds(1), false},
      {minutes(16), false},
  };
  int n = 0;
  for (const auto& tc : cases) {
    // Each case has its own issue, so links left unbound by earlier cases cannot be candidates
    // here.
    const std::string issue = "i" + std::to_string(++n);
    Add(Link("ws-" + issue, issue));
    Advance(tc.age);
    EXPECT_EQ(Bind("s1", issue), tc.bound ? "ws-" + issue : "") << tc.age.count();
    EXPECT_EQ(Column("ws-" + issue, "session"), tc.bound ? "s1" : "NULL");
  }
}

// The links are made at 0 s (ws-old), 1 s (other issue, project, other role) and 2 s (ws-new), and
// the first bind comes at 3 s. Only ws-old and ws-new qualify for i1, so the third session gets
// nothing.
TEST_F(WorkLinksTest, BindsTheOldestUnboundIssueLinkAndRecordsTheTime) {
  Add(Link("ws-old"));
  Advance(seconds(1));
  Add(Link("ws-other-issue", "i2"));
  WorkLink project = Link("ws-project", "");
  project.role = "project";
  Add(project);
  WorkLink other_role = Link("ws-role");
  other_role.role = "main";
  Add(other_role);
  Advance(seconds(1));
  Add(Link("ws-new"));
  Advance(seconds(1));

  auto got = store_->work_links().BindSession(c_, "s1", "i1");
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_TRUE(*got);
  WorkLink want = Link("ws-old");
  want.session = "s1";
  want.created_at = "2026-01-01T00:00:00.000000Z";
  EXPECT_EQ(**got, want);  // bound_at as read: empty
  EXPECT_EQ(Column("ws-old", "bound_at"), "2026-01-01T00:00:03.000000Z");

  EXPECT_EQ(Bind("s2"), "ws-new");
  EXPECT_EQ(Bind("s3"), "");  // the role and the other issue do not count
  EXPECT_EQ(Column("ws-role", "session"), "NULL");
  EXPECT_EQ(Column("ws-other-issue", "session"), "NULL");

  // ws-other-issue is still unbound and within its window, so the empty session is turned away for
  // being empty and not for want of a link.
  for (const auto& [session, issue] : {std::pair{"", "i2"}, std::pair{"s4", ""}}) {
    EXPECT_EQ(Bind(session, issue), "") << session << "/" << issue;
  }
  EXPECT_EQ(Column("ws-other-issue", "session"), "NULL");
}

// Two sessions that find the same unbound link: one binds it, the other binds the next link or
// none, and every answer names a link bound to its own session. Binders in several processes
// share the file; three stores on it stand for them.
TEST_F(WorkLinksTest, ConcurrentBindersEachGetALinkOfTheirOwn) {
  // With fewer links than binders, eight of the twelve must come away with nothing, which makes
  // them compete for the same rows.
  constexpr int kLinks = 4, kBinders = 12;
  for (int i = 0; i < kLinks; ++i) {
    Add(Link("ws-" + std::to_string(i)));
    // Distinct creation times give the links a definite order, so the binders all try the same
    // link first.
    Advance(milliseconds(1));
  }
  std::vector<std::unique_ptr<Store>> stores;
  for (int i = 0; i < 2; ++i) stores.push_back(MustOpen(path_, options_));
  ASSERT_TRUE(stores[0] && stores[1]);

  std::mutex mu;
  std::map<std::string, std::string> answers;  // session -> ws id
  std::latch start(kBinders);
  std::vector<std::thread> threads;
  for (int i = 0; i < kBinders; ++i) {
    // Remainder 0 takes the fixture's store, 1 takes stores[0] and 2 takes stores[1], so each
    // store serves four binders.
    Store& s = i % 3 == 0 ? *store_ : *stores[i % 3 - 1];
    // The index is copied because the loop changes it while the threads run.
    threads.emplace_back([&, i] {
      const std::string session = "s" + std::to_string(i);
      // Holds every thread until all twelve have arrived, so that the binds overlap.
      start.arrive_and_wait();
      auto got = s.work_links().BindSession(base::Cancel(), session, "i1");
      // Taken only after the bind, so the lock protects the map and the assertions without putting
      // the binds in sequence.
      std::lock_guard lock(mu);
      EXPECT_TRUE(got) << got.error().message;
      if (got && *got) {
        EXPECT_EQ((*got)->session, session);
        answers[session] = (*got)->ws_id;
      }
    });
  }
  for (auto& t : threads) t.join();

  // Four sessions with an answer and, below, four distinct link ids together show that no link was
  // given out twice and none was left over.
  ASSERT_EQ(answers.size(), static_cast<size_t>(kLinks));
  std::set<std::string> bound;
  for (const auto& [session, ws] : answers) {
    EXPECT_EQ(Column(ws, "session"), session) << ws;
    bound.insert(ws);
  }
  EXPECT_EQ(bound.size(), static_cast<size_t>(kLinks));
}

// Adds ws1 again with every other column different, so a column that the upsert overwrote would
// show in the comparison with the first link.
TEST_F(WorkLinksTest, AddingAKnownWorkSessionChangesOnlyItsSession) {
  WorkLink first = Link("ws1");
  first.session = "s1";
  first.state = "starting";
  Add(first);
  Advance(seconds(5));

  // The cases build on one another in the same row: an empty session keeps s1, s2 replaces it, and
  // another empty one keeps s2.
  struct {
    std::string session, want;
  } cases[] = {{"", "s1"}, {"s2", "s2"}, {"", "s2"}};
  for (const auto& tc : cases) {
    WorkLink again = Link("ws1", "i9");
    again.org_id = "o2";
    again.project_id = "p9";
    again.role = "main";
    again.session = tc.session;
    again.state = "working";
    Add(again);
    auto links = store_->work_links().SessionLinks(c_, tc.want);
    ASSERT_TRUE(links) << links.error().message;
    ASSERT_EQ(links->size(), 1u) << tc.session;
    // The creation time is that of the first Add, although five seconds have passed, and bound_at
    // stays empty because Add does not set it.
    WorkLink want = first;
    want.session = tc.want;
    want.created_at = "2026-01-01T00:00:00.000000Z";
    EXPECT_EQ((*links)[0], want) << tc.session;
  }
  // A link added with a session is not bound by the binder: it has its session already.
  EXPECT_EQ(Bind("s3"), "");
}

// One session may hold several links. ws-b is made before ws-a, so the expected order can come
// only from the creation time and not from the id.
TEST_F(WorkLinksTest, SessionLinksAndMarks) {
  Add(Link("ws-b"));
  Advance(seconds(1));
  Add(Link("ws-a"));
  Add(Link("ws-c", "i2"));
  ASSERT_EQ(Bind("s1"), "ws-b");
  ASSERT_EQ(Bind("s1"), "ws-a");
  ASSERT_EQ(Bind("s2", "i2"), "ws-c");

  auto links = store_->work_links().SessionLinks(c_, "s1");
  ASSERT_TRUE(links) << links.error().message;
  ASSERT_EQ(links->size(), 2u);
  EXPECT_EQ((*links)[0].ws_id, "ws-b");
  EXPECT_EQ((*links)[1].ws_id, "ws-a");
  EXPECT_EQ((*links)[0].bound_at, "2026-01-01T00:00:01.000000Z");
  auto none = store_->work_links().SessionLinks(c_, "");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  Advance(seconds(1));
  ASSERT_TRUE(store_->work_links().Mark(c_, "ws-b", "working", false));
  EXPECT_EQ(Column("ws-b", "state"), "working");
  EXPECT_EQ(Column("ws-b", "seen_sent_at"), "NULL");
  ASSERT_TRUE(store_->work_links().Mark(c_, "ws-b", "stale", true));
  EXPECT_EQ(Column("ws-b", "state"), "stale");
  EXPECT_EQ(Column("ws-b", "seen_sent_at"), "2026-01-01T00:00:02.000000Z");
  // The clock moves before the last mark, so a wrongly rewritten seen_sent_at would read 00:00:03
  // and not 00:00:02.
  Advance(seconds(1));
  ASSERT_TRUE(store_->work_links().Mark(c_, "ws-b", "finished", false));
  EXPECT_EQ(Column("ws-b", "seen_sent_at"), "2026-01-01T00:00:02.000000Z");
  EXPECT_EQ(Column("ws-a", "state"), "NULL");
}

// Add and Mark must fail with kWiped, Mark even though its row is gone, where a plain update would
// just change nothing. BindSession succeeds with no link: its read finds no candidates, so it
// never reaches the fenced update.
TEST_F(WorkLinksTest, WritesAreRefusedOnAWipedCopy) {
  Add(Link("ws1"));
  ASSERT_TRUE(store_->WipeMachine("machine_revoked"));
  auto bound = store_->work_links().BindSession(c_, "s1", "i1");
  std::vector<std::pair<std::string, base::Status>> writes;
  writes.emplace_back("add", store_->work_links().Add(c_, Link("ws2")));
  writes.emplace_back("mark", store_->work_links().Mark(c_, "ws1", "working", true));
  for (const auto& [name, st] : writes) {
    ASSERT_FALSE(st) << name;
    EXPECT_TRUE(base::Is(st.error(), kWiped)) << name;
  }
  // The wipe emptied the table: there is nothing left to bind.
  ASSERT_TRUE(bound);
  EXPECT_FALSE(*bound);
}

using PendingTest = OutboxFixture;

// A rejected insert still counts as pending until it is discarded, while an applied one no longer
// does. The same id under another model must not match.
TEST_F(PendingTest, InsertPendingCountsUnsentAndUndiscardedRejectedInserts) {
  struct {
    std::string op, state;
    bool want;
  } cases[] = {
      {"insert", "pending", true},    {"insert", "sending", true},  {"insert", "stuck", true},
      {"insert", "rejected", true},   {"insert", "applied", false}, {"insert", "done", false},
      {"insert", "discarded", false}, {"update", "pending", false},
  };
  int n = 0;
  for (const auto& tc : cases) {
    const std::string id = "r" + std::to_string(++n);
    Queue(*raw_, {.cmid = "c" + id, .model = "issue", .op = tc.op, .id = id, .state = tc.state});
    auto got = store_->outbox().InsertPending(c_, "issue", id);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, tc.want) << tc.op << " " << tc.state;
    auto other_model = store_->outbox().InsertPending(c_, "comment", id);
    ASSERT_TRUE(other_model);
    EXPECT_FALSE(*other_model);
  }
}

// Here an applied change still counts and a rejected one does not, the reverse of InsertPending. A
// null value does not count as setting the field, but empty text and 0 do, and data that cannot be
// decoded is passed over without hiding a later change.
TEST_F(PendingTest, PendingFieldFindsAnUnsettledChangeThatSetsTheField) {
  struct Change {
    std::string data, state = "pending";
  };
  struct {
    std::string name;
    std::vector<Change> changes;
    bool want;
  } cases[] = {
      {"set to null", {{R"({"title":null})"}}, false},
      {"set to empty text", {{R"({"title":""})"}}, true},
      {"set to a number", {{R"({"title":0})"}}, true},
      {"other field", {{R"({"body":"x"})"}}, false},
      {"no data", {{""}}, false},
      {"not an object", {{R"(["title"])"}}, false},
      {"undecodable then set", {{"{oops"}, {R"({"title":"t"})"}}, true},
      {"null then set", {{R"({"title":null})"}, {R"({"title":"t"})", "applied"}}, true},
      {"sending", {{R"({"title":"t"})", "sending"}}, true},
      {"stuck", {{R"({"title":"t"})", "stuck"}}, true},
      {"done", {{R"({"title":"t"})", "done"}}, false},
      {"rejected", {{R"({"title":"t"})", "rejected"}}, false},
      {"discarded", {{R"({"title":"t"})", "discarded"}}, false},
  };
  int n = 0;
  for (const auto& tc : cases) {
    const std::string id = "r" + std::to_string(++n);
    int k = 0;
    for (const Change& ch : tc.changes) {
      // The rows go in through the raw connection, so a case can start in a given state without
      // the sending steps that lead to it.
      Queue(*raw_, {.cmid = id + "-" + std::to_string(++k),
                    .model = "issue",
                    .id = id,
                    .data = ch.data,
                    .state = ch.state});
    }
    EXPECT_EQ(store_->outbox().PendingField(c_, "issue", id, "title"), tc.want) << tc.name;
    EXPECT_FALSE(store_->outbox().PendingField(c_, "project", id, "title")) << tc.name;
  }
}

}  // namespace
}  // namespace kavro::replica
