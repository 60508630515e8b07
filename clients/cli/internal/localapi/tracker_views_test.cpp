/*
 * Checks the read-only tracker answers from stored row to JSON text. Each test builds a ViewsRig,
 * which opens a replica under the served home, pairs for an app key and fills in two organisations
 * and three projects; the test then puts rows, sends GETs and compares the parsed answer. The
 * clock is fixed, so snooze results do not depend on when the tests run. Rows must be in the store
 * before the GET that should show them, and a later change shows in the next GET.
 */
#include <gtest/gtest.h>

#include "base/timefmt.h"
#include "localapi/localapi_testutil.h"
#include "localapi/tracker_testutil.h"
#include "replica/outbox.h"
#include "replica/store.h"
#include "replica/tx.h"
#include "web/url.h"

namespace kavro::localapi {
namespace {

using base::json::Value;

// The member names of an object, in its order.
std::vector<std::string> Names(const Value& object) {
  // The walk goes by iterator because the tests compare the order of the members as well as their
  // names.
  std::vector<std::string> names;
  for (auto it = object.begin(); it != object.end(); ++it) names.push_back(it.key());
  return names;
}

// The API over a replica of a few tracker rows, its clock stopped at noon of 1 March 2026.
class ViewsRig {
 public:
  // The store is opened inside the callback because its path depends on the home the server was
  // given. The options get only a raw pointer, while the rig keeps the ownership.
  ViewsRig() {
    Options options;
    options.now = [] { return base::ParseRFC3339("2026-03-01T12:00:00Z")->instant; };
    served_ = std::make_unique<Served>(options, [&](const std::string& home, Options& o) {
      auto opened = replica::Open(home + "/cache.db");
      EXPECT_TRUE(opened) << opened.error().message;
      if (opened) store_ = std::move(*opened);
      o.store = store_.get();
    });
    key_ = served_->Pair();
    // The last value marks a guest organisation: false for o1, true for oG. The people test relies
    // on this to show that members of guest projects are left out.
    EXPECT_TRUE(store_->SetOrgs(c_, {{"o1", "acme", "Acme", "team", "member", false},
                                     {"oG", "guests", "Guests", "", "", true}}));
    // By default the person has an account id and no human id; tests that need another identity
    // call Me again.
    Me("me", "");
    Put("o1", "project", R"({"id":"p1","key":"ALP","slug":"alpha","name":"Alpha"})");
    Put("o1", "project", R"({"id":"p2","key":"BET","slug":"beta","name":"Beta"})");
    Put("oG", "project", R"({"id":"p3","key":"GUE","slug":"guest","name":"Guest work"})");
  }

  // Replaces both ids at once, so an id from an earlier call never lingers beside the new one.
  void Me(const std::string& account_id, const std::string& human_id) {
    EXPECT_TRUE(store_->UpdateIdentity(c_, [&](replica::Identity& id) {
      id.account_id = account_id;
      id.human_id = human_id;
    }));
  }

  // Stores the object as a row that came from the server, so it reads as synced until Edit queues
  // a change. A failed ASSERT leaves only this helper, and the test that called it runs on.
  void Put(const std::string& org, const std::string& model, const std::string& object) {
    auto st = store_->Update(c_, [&](replica::Tx& tx) {
      return tx.PutServerRow("human", org, "project:p1", model, Value::parse(object), 1);
    });
    ASSERT_TRUE(st) << st.error().message;
  }

  // Queues the person's edit of a row; its client mutation id.
  std::string Edit(const std::string& org, const std::string& model, const std::string& id,
                   const std::string& data) {
    // The edit goes through the outbox and leaves the server's row alone, which is how a test gets
    // a row with a pending change. The id returned is what the row's "mutations" list should then
    // hold.
    auto queued = store_->outbox().Enqueue(c_, {.principal = "human",
                                                .org_id = org,
                                                .model = model,
                                                .op = "update",
                                                .id = id,
                                                .data = Value::parse(data),
                                                .via = "web"});
    EXPECT_TRUE(queued) << queued.error().message;
    return queued ? queued->client_mutation_id : "";
  }

  // Get answers a GET with the app key; the status is checked against want.
  Value Get(const std::string& target, int want = 200) const {
    // Parses whatever body came back, even after a wrong status, since Answer only records that
    // failure.
    return JSONOf(Answer(target, want));
  }

  testsupport::HTTPAnswer Answer(const std::string& target, int want = 200) const {
    // Returns the raw answer for tests that compare the body byte by byte, where a parsed value
    // would hide the spacing.
    testsupport::HTTPAnswer a = served_->Request("GET", target, Bearer(key_));
    EXPECT_EQ(a.status, want) << target << ": " << a.body;
    return a;
  }

 private:
  base::Cancel c_;
  // Declared before served_, so destroyed after it: the server holds a raw pointer to this store
  // until it is gone.
  std::unique_ptr<replica::Store> store_;
  std::unique_ptr<Served> served_;
  std::string key_;
};

TEST(AppTrackerViews, ViewsAreOrderedAndFilteredByProject) {
  ViewsRig rig;
  // v1 and v2 share position 1, and their names run against the order they are put in, so only the
  // tie-break by name can place v2 first.
  rig.Put("o1", "saved_view", R"({"id":"v1","name":"b","position":1,"project_id":"p1"})");
  rig.Put("o1", "saved_view", R"({"id":"v2","name":"a","position":1,"project_id":"p2"})");
  rig.Put("o1", "saved_view", R"({"id":"v3","name":"z"})");
  // The text "9" is not read as a number: v4 lands at 0 beside v3 and goes before it because "c"
  // sorts before "z".
  rig.Put("o1", "saved_view", R"({"id":"v4","name":"c","position":"9","project_id":null})");
  // A project id that is the number 5 matches no filter, so v5 shows only when no project is asked
  // for.
  rig.Put("o1", "saved_view", R"({"id":"v5","name":"d","position":2,"project_id":5})");
  rig.Put("o1", "saved_view", R"({"id":"v6","position":-1,"project_id":"p1"})");
  struct Case {
    std::string target;
    std::vector<std::string> ids;
  } cases[] = {
      // No position, or one that is not a number, counts as 0; equal positions go by name.
      {"/v1/views", {"v6", "v4", "v3", "v2", "v1", "v5"}},
      {"/v1/views?project_id=", {"v6", "v4", "v3", "v2", "v1", "v5"}},
      // A project's views, and those of no project; not another project's, nor a number's.
      {"/v1/views?project_id=p1", {"v6", "v4", "v3", "v1"}},
      {"/v1/views?project_id=p9", {"v4", "v3"}},
  };
  for (const Case& c : cases) {
    const Value answer = rig.Get(c.target);
    EXPECT_EQ(ItemIDs(answer), c.ids) << c.target;
  }
  const Value first = rig.Get("/v1/views")["items"][0];
  // A row without queued edits still carries the whole "local" object, with an empty list instead
  // of a missing member.
  EXPECT_EQ(first["local"], Value::parse(R"({"state":"synced","pending":false,"mutations":[]})"));
  EXPECT_EQ(first["row"]["position"], -1);
}

// With the clock at 12:00, four of the seven notifications count as unread: n1, n3, n6 and n7. n2
// sleeps until 13:00, n4 is read and n5 is archived.
TEST(AppTrackerViews, TheInboxCountsUnreadAroundSnoozesWhateverItLists) {
  ViewsRig rig;
  rig.Put("o1", "issue",
          R"({"id":"i1","project_id":"p1","key":"ALP-1","title":"Crash","priority":2})");
  // Its issue id matches no row and it names no project, so both briefs must come out as null
  // while the entry itself stays listed.
  rig.Put("o1", "notification",
          R"({"id":"n1","created_at":"2026-03-01T10:00:00Z","issue_id":"gone"})");
  rig.Put(
      "o1", "notification",
      R"({"id":"n2","created_at":"2026-03-01T09:00:00Z","snoozed_until":"2026-03-01T13:00:00Z"})");
  rig.Put(
      "o1", "notification",
      R"({"id":"n3","created_at":"2026-03-01T08:00:00Z","snoozed_until":"2026-03-01T11:00:00Z"})");
  rig.Put("o1", "notification",
          R"({"id":"n4","created_at":"2026-03-01T07:00:00Z","read_at":"2026-03-01T07:30:00Z"})");
  rig.Put(
      "o1", "notification",
      R"({"id":"n5","created_at":"2026-03-01T06:00:00Z","archived_at":"2026-03-01T06:30:00Z"})");
  rig.Put("org-elsewhere-1", "notification",
          R"({"id":"n6","created_at":"2026-03-01T05:00:00Z","issue_id":"i1","project_id":"p1"})");
  // Snoozed until this very second: due, so counted.
  rig.Put(
      "o1", "notification",
      R"({"id":"n7","created_at":"2026-03-01T04:00:00Z","snoozed_until":"2026-03-01T12:00:00Z",)"
      R"("read_at":null,"archived_at":null})");
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  } cases[] = {
      {"", {"n1", "n2", "n3", "n4", "n6", "n7"}},
      {"?unread=true", {"n1", "n2", "n3", "n6", "n7"}},
      {"?include_archived=true", {"n1", "n2", "n3", "n4", "n5", "n6", "n7"}},
      {"?include_archived=true&unread=true", {"n1", "n2", "n3", "n5", "n6", "n7"}},
      {"?include_archived=TRUE&unread=1", {"n1", "n2", "n3", "n4", "n6", "n7"}},
  };
  // The last case shows that only the exact text "true" switches a flag on: "TRUE" and "1" give
  // the same list as no query.
  for (const Case& c : cases) {
    const Value answer = rig.Get("/v1/inbox" + c.query);
    EXPECT_EQ(ItemIDs(answer), c.ids) << c.query;
    // The count is 4 for every query, even where the list leaves entries out.
    EXPECT_EQ(answer["unread"], 4) << c.query;
  }

  const Value items = rig.Get("/v1/inbox")["items"];
  const Value& gone = items[0];
  EXPECT_EQ(gone["org"], Value::parse(R"({"guest":false,"id":"o1","kind":"team","name":"Acme",)"
                                      R"("role":"member","slug":"acme"})"));
  EXPECT_TRUE(gone["issue"].is_null());
  EXPECT_TRUE(gone["project"].is_null());
  // Index 4 is n6, because the archived n5 is missing from the plain list.
  const Value& elsewhere = items[4];
  // The unknown organisation uses its id as the name and the first eight characters, "org-else",
  // as the slug; kind and role are null.
  EXPECT_EQ(elsewhere["org"],
            Value::parse(R"({"guest":false,"id":"org-elsewhere-1","kind":null,)"
                         R"("name":"org-elsewhere-1","role":null,"slug":"org-else"})"));
  EXPECT_EQ(elsewhere["issue"].value("key", ""), "ALP-1");
  EXPECT_EQ(elsewhere["issue"].value("title", ""), "Crash");
  EXPECT_EQ(elsewhere["project"], Value::parse(R"({"id":"p1","key":"ALP","name":"Alpha"})"));
  EXPECT_EQ(elsewhere["local"].value("state", ""), "synced");

  // Read here and not yet sent: shown read, with the edit on its way.
  const std::string cmid =
      rig.Edit("o1", "notification", "n3", R"({"read_at":"2026-03-01T12:00:00Z"})");
  // The pending edit counts at once: n3 leaves the unread list and the count falls from 4 to 3
  // before anything is sent.
  const Value after = rig.Get("/v1/inbox?unread=true");
  EXPECT_EQ(ItemIDs(after), (std::vector<std::string>{"n1", "n2", "n6", "n7"}));
  EXPECT_EQ(after["unread"], 3);
  // n3 keeps index 2, since the order follows created_at and reading does not change that.
  const Value all = rig.Get("/v1/inbox")["items"];
  EXPECT_EQ(
      all[2]["local"],
      Value::parse(R"({"state":"pending_update","pending":true,"mutations":[")" + cmid + R"("]})"));
  EXPECT_EQ(all[2]["row"].value("read_at", ""), "2026-03-01T12:00:00Z");

  // Written entry by entry, the answer is still the compact text of its value, in its order.
  const std::string body = rig.Answer("/v1/inbox?include_archived=true").body;
  const Value whole = Value::parse(body);
  // Parsing and writing the body again must give the same bytes, plus the closing newline. A stray
  // space or a badly escaped text in the hand-joined entries would show here.
  EXPECT_EQ(body, *base::json::Marshal(whole) + "\n");
  EXPECT_EQ(Names(whole), (std::vector<std::string>{"items", "unread"}));
  for (const Value& item : whole["items"]) {
    EXPECT_EQ(Names(item), (std::vector<std::string>{"row", "local", "org", "issue", "project"}));
  }
}

// Eight memberships leave two people: bob with two projects and erin with one. The others each
// fail one condition of HandlePeople.
TEST(AppTrackerViews, PeopleAreThoseWhoShareProjectsOnceEach) {
  ViewsRig rig;
  const auto member = [&](const std::string& org, const std::string& id, const std::string& project,
                          const std::string& rest) {
    rig.Put(org, "project_member",
            R"({"id":")" + id + R"(","project_id":")" + project + "\"," + rest + "}");
  };
  // bob's membership of p2 is stored before that of p1, yet p1 is expected first: the answer
  // follows the order of the projects.
  member("o1", "m1", "p2",
         R"("source":"shared","memory":true,"person":{"account_id":"bob","login":"bob"})");
  member("o1", "m2", "p1",
         R"("source":"shared","memory":false,"person":{"account_id":"bob","login":"bob"})");
  // The text "true" is not the boolean, so erin's memory reads as false.
  member("o1", "m3", "p1", R"("source":"shared","memory":"true","person":{"account_id":"erin"})");
  // These five are dropped in turn for being me, having another source, a person that is not an
  // object, a person without an account id, and a guest organisation.
  member("o1", "m4", "p1", R"("source":"shared","person":{"account_id":"me","login":"ann"})");
  member("o1", "m5", "p1", R"("source":"org","person":{"account_id":"carol"})");
  member("o1", "m6", "p1", R"("source":"shared","person":"dave")");
  member("o1", "m7", "p1", R"("source":"shared","person":{"login":"nobody"})");
  member("oG", "m8", "p3", R"("source":"shared","person":{"account_id":"frank"})");

  const Value items = rig.Get("/v1/people")["items"];
  EXPECT_EQ(items, Value::parse(R"([
    {"person":{"account_id":"bob","login":"bob"},
     "projects":[{"project_id":"p1","key":"ALP","memory":false},
                 {"project_id":"p2","key":"BET","memory":true}]},
    {"person":{"account_id":"erin"},
     "projects":[{"project_id":"p1","key":"ALP","memory":false}]}])"));
  // With both ids empty the comparison with my own account matches nobody, so ann joins bob and
  // erin.
  rig.Me("", "");
  EXPECT_EQ(rig.Get("/v1/people")["items"].size(), 3u) << "without my id, ann is another person";
}

TEST(AppTrackerViews, PreferencesAreMineOrTheEmptyEntry) {
  ViewsRig rig;
  // Asked before any row exists, the route still answers 200 with a null row.
  EXPECT_EQ(
      rig.Get("/v1/preferences"),
      Value::parse(R"({"row":null,"local":{"state":"synced","pending":false,"mutations":[]}})"));
  // Put first on purpose: this is the row the case without any id must get.
  rig.Put("o1", "preferences", R"({"id":"someone","theme":"dark"})");
  rig.Put("o1", "preferences", R"({"id":"h1","theme":"light"})");
  rig.Put("o1", "preferences", R"({"id":"me","theme":"blue"})");
  struct Case {
    std::string account, human, theme;
  } cases[] = {
      {"me", "", "blue"},
      {"", "h1", "light"},
      {"", "", "dark"},  // without an id, the first row
      {"nobody", "", ""},
  };
  // The second case leaves the account id empty and finds the row by the human id. The last has an
  // id that no row carries and must get the empty entry, not the first row.
  for (const Case& c : cases) {
    rig.Me(c.account, c.human);
    const Value answer = rig.Get("/v1/preferences");
    if (c.theme.empty()) {
      EXPECT_TRUE(answer["row"].is_null()) << c.account;
      EXPECT_EQ(answer["local"]["mutations"], Value::array()) << c.account;
      continue;
    }
    EXPECT_EQ(answer["row"].value("theme", ""), c.theme) << c.account << c.human;
    EXPECT_EQ(answer["local"].value("state", ""), "synced");
  }
}

TEST(AppTrackerViews, SearchRetriesInTheOtherLayoutOnlyWhenNothingIsFound) {
  ViewsRig rig;
  rig.Put(
      "o1", "issue",
      R"({"id":"i1","project_id":"p1","key":"ALP-1","title":"Login fails","description":"after the update"})");
  rig.Put("o1", "issue", R"({"id":"i2","project_id":"p1","key":"ALP-2","title":"привет мир"})");
  // Three encoded spaces are trimmed to nothing, which must be refused just like a missing q.
  const Value spaces = rig.Get("/v1/search?q=%20%20%20", 422);
  EXPECT_EQ(spaces.value("code", ""), "validation_failed");
  EXPECT_EQ(spaces.value("hint", ""), "q is required");
  rig.Get("/v1/search", 422);

  struct Case {
    std::string query;
    Value shown_for;
    std::vector<std::string> ids;
  } cases[] = {
      {"login", nullptr, {"i1"}},
      {"%20login%20", nullptr, {"i1"}},
      {web::QueryEscape("дщпшт"), "login", {"i1"}},  // "login" typed on the Russian layout
      {"ghbdtn", "привет", {"i2"}},                  // and the other way round
      {"zzqx", nullptr, {}},                         // neither finds anything
      {"login&types=project", nullptr, {}},
      {"alpha&types=%20project%20,nothing", nullptr, {"p1"}},
  };
  // With types=project the word "login" finds nothing in either layout, so shown_for stays null.
  // In " project ,nothing" the spaces are trimmed and the unknown type adds no hits.
  for (const Case& c : cases) {
    const Value answer = rig.Get("/v1/search?q=" + c.query);
    EXPECT_EQ(answer["shown_for"], c.shown_for) << c.query;
    std::vector<std::string> ids;
    for (const Value& item : answer["items"]) ids.push_back(item.value("id", ""));
    EXPECT_EQ(ids, c.ids) << c.query;
  }
  const Value answer = rig.Get("/v1/search?q=%20login");
  // The answer repeats the trimmed text, not the one sent.
  EXPECT_EQ(answer["query"], "login");
  ASSERT_EQ(answer["items"].size(), 1u);
  const Value& hit = answer["items"][0];
  EXPECT_EQ(hit["type"], "issue");
  EXPECT_EQ(hit["org_id"], "o1");
  EXPECT_EQ(hit["key"], "ALP-1");
  EXPECT_EQ(hit["title"], "Login fails");
  EXPECT_TRUE(hit["snippet"].is_string());
  // The exact size makes the test fail when a member is added to a hit without being checked here.
  EXPECT_EQ(hit.size(), 6u) << hit.dump();
}

}  // namespace
}  // namespace kavro::localapi
