/*
 * Tests the issue list, the view of one issue and the two session prompt routes, mostly by sending
 * requests to an API that TrackerRig serves over a filled replica. The expected ids come from the
 * rig's rows: project p1 has i1 to i5, of which i4 is archived and i5 has no key, and j1 belongs
 * to project p3 of organisation o2. The session tests also look behind the answer, at the queued
 * mutations, the work links and the calls the engine recorded. The prompt language depends on
 * KAVRO_LANG, which the whole process shares, so the test that sets it must put it back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "base/json.h"
#include "localapi/internal/api.h"
#include "localapi/tracker_testutil.h"
#include "web/url.h"

namespace kavro::localapi {
namespace {

using base::json::Value;

// For checks on which issues come back when their order is not the point. It sorts its own copy.
std::vector<std::string> Sorted(std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The project has 1,200 issues, more than the largest page of 1,000, so even the biggest request
// has to report a next cursor.
TEST(AppTrackerIssues, PagesByLimitAndCursor) {
  TrackerRig t;
  t.Put("o1", "project", {{"id", "big"}, {"slug", "big"}, {"key", "BIG"}, {"name", "Big"}});
  std::vector<Value> issues;
  for (int i = 0; i < 1200; ++i) {
    issues.push_back({{"id", "b" + std::to_string(10000 + i)},
                      {"project_id", "big"},
                      {"key", "BIG-" + std::to_string(i + 1)},
                      {"sort_order", i},
                      {"state_id", "todo"}});
  }
  t.PutAll("o1", "issue", issues);
  // The manual order follows sort_order: the item at offset n is b(10000 + n).
  const std::string list = "/v1/issues?project_id=big";
  // A limit outside 1 to 1000 falls back to 500 instead of being clamped, so 1001 gives 500 items.
  // A cursor past the end is clamped: 5000 becomes 1200, which leaves an empty page. With cursor
  // 700 and limit 500 the page ends at 1200, exactly the size of the list, so nothing follows and
  // next_cursor is null.
  struct Case {
    std::string query;
    size_t count;
    size_t first;  // offset of the first item in the whole list
    Value next;    // next_cursor
  } cases[] = {
      {"", 500, 0, "500"},
      {"&limit=1000", 1000, 0, "1000"},
      {"&limit=1001", 500, 0, "500"},
      {"&limit=0", 500, 0, "500"},
      {"&limit=-5", 500, 0, "500"},
      {"&limit=abc", 500, 0, "500"},
      {"&limit=2.5", 500, 0, "500"},
      {"&cursor=500", 500, 500, "1000"},
      {"&cursor=700&limit=500", 500, 700, nullptr},
      {"&cursor=1000", 200, 1000, nullptr},
      {"&cursor=1200", 0, 0, nullptr},
      {"&cursor=5000", 0, 0, nullptr},
      {"&cursor=-5", 500, 0, "500"},
      {"&cursor=abc", 500, 0, "500"},
  };
  for (const Case& tc : cases) {
    const Value page = t.Get(list + tc.query);
    const std::vector<std::string> ids = ItemIDs(page);
    EXPECT_EQ(ids.size(), tc.count) << tc.query;
    // The cursor is a string in the answer, so "500" must not come back as the number 500.
    EXPECT_EQ(page["next_cursor"], tc.next) << tc.query;
    EXPECT_FALSE(page.contains("relations")) << tc.query;
    // An empty page has no first or last item to look at. For cursor 700 the ends are b10700 and
    // b11199, that is 10000 + 700 + 500 - 1.
    if (!ids.empty()) {
      EXPECT_EQ(ids[0], "b" + std::to_string(10000 + tc.first)) << tc.query;
      EXPECT_EQ(ids.back(), "b" + std::to_string(10000 + tc.first + tc.count - 1)) << tc.query;
    }
  }
}

TEST(AppTrackerIssues, FilterErrorsRelationsAndArchivedIssues) {
  TrackerRig t;
  // Positions count from 0: the "a" is at 0, the space at 1 and the open parenthesis at 2.
  const testsupport::HTTPAnswer bad = t.Do("GET", "/v1/issues?filter=" + web::QueryEscape("a (b"));
  EXPECT_EQ(bad.status, 422);
  const Value problem = JSONOf(bad);
  EXPECT_EQ(problem["code"], "invalid_filter");
  EXPECT_EQ(problem["title"], "Invalid filter");
  EXPECT_EQ(problem["position"], 2);
  EXPECT_EQ(problem["hint"],
            "Fix the filter at position 2: a parenthesis is not closed. Terms: key:value (a "
            "comma means one of, - negates), is:, has:, no:, words or \"a phrase\"; OR (or |) "
            "between groups of terms, parentheses for a group: a (b OR c).");

  // The relations check comes first, even before a filter that does not parse.
  const testsupport::HTTPAnswer first =
      t.Do("GET", "/v1/issues?include_relations=true&filter=" + web::QueryEscape("a (b"));
  EXPECT_EQ(first.status, 422);
  EXPECT_EQ(JSONOf(first)["code"], "validation_failed");
  EXPECT_EQ(JSONOf(first)["hint"], "include_relations=true requires project_id");

  // Edges join only selected issues of the same project: i1 relates to j1 of beta/app too.
  const Value related = t.Get("/v1/issues?project_id=p1&include_relations=true&order_by=number");
  EXPECT_EQ(ItemIDs(related), (std::vector<std::string>{"i1", "i2", "i3", "i5"}));
  // One link between two issues is a pair of rows, one seen from each side, and each names the
  // other as its inverse. Both ends are selected here, so both rows appear.
  EXPECT_EQ(related["relations"],
            Value::parse(R"([{"id":"r1","inverse_id":"r2","issue_id":"i1","related_issue_id":"i2",)"
                         R"("type":"blocks"},{"id":"r2","inverse_id":"r1","issue_id":"i2",)"
                         R"("related_issue_id":"i1","type":"blocked_by"}])"));
  // With i1 alone selected, the other end of its link is outside the selection and no edge is
  // left. The field is still present, as an empty array, because the request asked for relations.
  const Value alone = t.Get("/v1/issues?project_id=p1&include_relations=true&filter=key:APP-1");
  EXPECT_EQ(ItemIDs(alone), std::vector<std::string>{"i1"});
  EXPECT_EQ(alone["relations"], Value::array());

  // Without project_id the list spans all projects, which brings in j1, while the archived i4
  // stays out.
  EXPECT_EQ(Sorted(ItemIDs(t.Get("/v1/issues"))),
            (std::vector<std::string>{"i1", "i2", "i3", "i5", "j1"}));
  EXPECT_EQ(Sorted(ItemIDs(t.Get("/v1/issues?project_id=p1&include_archived=true"))),
            (std::vector<std::string>{"i1", "i2", "i3", "i4", "i5"}));
  // The flag counts only when it is exactly "true". With "yes" archived issues stay hidden, so the
  // filter for APP-4 finds nothing.
  EXPECT_EQ(ItemIDs(t.Get("/v1/issues?project_id=p1&include_archived=yes&filter=key:APP-4")),
            std::vector<std::string>{});
}

TEST(AppTrackerIssues, SavedViewsAddTheirFilterAndOrder) {
  TrackerRig t;
  const std::string list = "/v1/issues?project_id=p1";
  // A view narrows the request and never replaces its filter: v1 alone gives i3 and i2, and adding
  // -key:APP-2 leaves i3. Order and direction are taken from the view as a pair, and only when the
  // request has no order_by. So with order_by=number the view's descending direction is not used
  // and the default, ascending, applies.
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  } cases[] = {
      {"&view_id=v1", {"i3", "i2"}},  // the view's filter and its order, title descending
      {"&view_id=v1&filter=-key:APP-2", {"i3"}},
      {"&filter=-key:APP-2&order_by=number", {"i1", "i3", "i5"}},
      {"&view_id=v1&order_by=number", {"i2", "i3"}},  // the request's order, ascending
      {"&view_id=v1&order_by=number&direction=desc", {"i3", "i2"}},
      {"&view_id=v2", {"i1", "i2", "i3", "i5"}},
      {"&view_id=v2&direction=desc", {"i1", "i2", "i3", "i5"}},  // the view's direction too
  };
  for (const Case& tc : cases) EXPECT_EQ(ItemIDs(t.Get(list + tc.query)), tc.ids) << tc.query;

  // An unknown view is refused. Ignoring it would show a longer list than the person asked for.
  const testsupport::HTTPAnswer missing = t.Do("GET", list + "&view_id=nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(JSONOf(missing)["code"], "not_found");
  EXPECT_EQ(JSONOf(missing)["hint"], "The view is not in the replica of this machine.");
}

TEST(AppTrackerIssues, TheIssueViewShowsTheIssueWithItsStagedUploads) {
  TrackerRig t;
  // The upload is written straight to the local store and no server attachment exists for it, so
  // the view can learn of the file from this record alone.
  ASSERT_TRUE(t.rig.store->uploads().Add(t.rig.c, {.id = "0190f2a4-0000-7000-8000-000000000001",
                                                   .org_id = "o1",
                                                   .project_id = "p1",
                                                   .issue_id = "i1",
                                                   .name = "shot.png",
                                                   .sha256 = std::string(64, 'a'),
                                                   .content_type = "image/png",
                                                   .size = 3,
                                                   .principal = "human",
                                                   .via = "web"}));
  // The slash in acme/APP-1 is sent as %2F so that the reference stays one segment of the path. It
  // leads to the same issue as the id i1.
  const Value view = t.Get("/v1/issues/acme%2FAPP-1");
  EXPECT_EQ(view["row"]["id"], "i1");
  ASSERT_EQ(view["attachments"].size(), 1u) << view.dump();
  EXPECT_EQ(view["attachments"][0]["file"], "pending_upload");
  // Unlike the edges of the list, the view of one issue also shows the relation that leaves its
  // project: one to i2 and one to j1.
  EXPECT_EQ(view["relations"].size(), 2u);
  EXPECT_EQ(t.Get("/v1/issues/i2")["attachments"], Value::array());
}

TEST(AppTrackerSession, OpenInSessionMovesTheIssueAndOpensAWorkSessionAsThePerson) {
  // The defaults describe a signed-in person on machine m1 with nothing moved or opened, so a
  // refused case needs to give little more than its status. Copy works while signed out because it
  // writes nothing. In the j1 case the project has no live started state, so the issue stays where
  // it is, yet the work session is still opened.
  struct Case {
    std::string name, issue, body;
    bool signed_in = true;
    std::string machine = "m1";
    int status = 200;
    Value issue_key = nullptr;
    bool moved = false;
    bool opened = false;
  } cases[] = {
      {"copy while signed out", "i1", R"({"client":"codex","mode":"copy"})", false, "m1", 200,
       "APP-1", false, false},
      {"open while signed out", "i1", R"({"client":"codex"})", false, "m1", 401},
      {"open from the backlog", "i1", R"({"client":"claude-code","mode":"open"})", true, "m1", 200,
       "APP-1", true, true},
      {"open from started", "i2", R"({"client":"codex"})", true, "m1", 200, "APP-2", false, true},
      {"open from completed", "i3", R"({"client":"codex"})", true, "m1", 200, "APP-3", false, true},
      {"no live started state", "j1", R"({"client":"codex"})", true, "m1", 200, "APP-1", false,
       true},
      {"no key and no machine id", "i5", R"({"client":"codex"})", true, "", 200, nullptr, true,
       true},
      {"a bad client", "i1", R"({"client":"vim"})", true, "m1", 422},
      {"no client", "i1", R"({"mode":"copy"})", true, "m1", 422},
      {"a bad mode", "i1", R"({"client":"codex","mode":"run"})", true, "m1", 422},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets a fresh rig, because a move or a queued mutation left by one case would
    // change the counts and states of the next.
    TrackerRig t;
    if (tc.signed_in) t.SignInPerson();
    if (!tc.machine.empty()) t.SetMachine(tc.machine);
    const testsupport::HTTPAnswer a =
        t.Do("POST", "/v1/issues/" + tc.issue + "/open-in-session", tc.body);
    ASSERT_EQ(a.status, tc.status) << a.body;
    const Value answer = JSONOf(a);
    const std::vector<replica::MutationState> queued = t.Queued();
    // A refused request must leave no trace, so the queue is checked as well as the code of the
    // answer.
    if (tc.status != 200) {
      EXPECT_EQ(answer["code"], tc.status == 401 ? "session_required" : "validation_failed");
      EXPECT_TRUE(queued.empty());
      continue;
    }
    EXPECT_EQ(answer["issue_key"], tc.issue_key);
    EXPECT_FALSE(answer["prompt"].get<std::string>().empty());
    EXPECT_FALSE(answer["branch_name"].get<std::string>().empty());
    EXPECT_EQ(answer["state_changed"], tc.moved);
    // One mutation for the move and one for the work session: i1 from the backlog gives two, i2,
    // already started, gives one, and copy gives none.
    ASSERT_EQ(queued.size(), (tc.moved ? 1u : 0u) + (tc.opened ? 1u : 0u));
    for (const replica::MutationState& m : queued) {
      EXPECT_EQ(m.principal, "human");
      EXPECT_EQ(m.via, "web");
      // The organisation comes from the issue, so opening j1 queues its change for o2.
      EXPECT_EQ(m.org_id, tc.issue == "j1" ? "o2" : "o1");
    }
    if (!tc.opened) {
      EXPECT_TRUE(answer["mutation"].is_null());
      EXPECT_TRUE(answer["work_session_id"].is_null());
      EXPECT_EQ(t.engine->Calls(), std::vector<std::string>{});
      continue;
    }
    if (tc.moved) {
      EXPECT_EQ(answer["mutation"]["client_mutation_id"], queued[0].client_mutation_id);
      EXPECT_EQ(queued[0].model, "issue");
      EXPECT_EQ(queued[0].op, "update");
      // The row read from the store shows the new state as soon as the mutation is queued; the
      // test runs no sync in between.
      EXPECT_EQ(t.rig.store->Row(t.rig.c, "issue", tc.issue)->row["state_id"], "doing");
    } else {
      EXPECT_TRUE(answer["mutation"].is_null());
    }
    // The work session is queued last, so back() finds it whether or not a move came before it.
    const replica::MutationState& ws = queued.back();
    EXPECT_EQ(ws.model, "work_session");
    EXPECT_EQ(ws.op, "insert");
    EXPECT_EQ(answer["work_session_id"], ws.id);
    Value data = {{"project_id", tc.issue == "j1" ? "p3" : "p1"},
                  {"issue_id", tc.issue},
                  {"role", "issue"},
                  {"client", Value::parse(tc.body)["client"]}};
    // Without a machine id the field must be absent, not empty. The comparison below covers the
    // whole object, so an extra field would fail it.
    if (!tc.machine.empty()) data["machine_id"] = tc.machine;
    EXPECT_EQ(t.QueuedData(ws.client_mutation_id), data);
    auto link = t.rig.store->work_links().BindSession(t.rig.c, "session-1", tc.issue);
    // Two things are checked before the link is used: that the call succeeded and that it found a
    // link for the issue.
    ASSERT_TRUE(link && *link) << "no work link to bind";
    EXPECT_EQ((*link)->ws_id, ws.id);
    EXPECT_EQ((*link)->state, "starting");
    EXPECT_EQ((*link)->role, "issue");
    // Exactly one kick is expected, even when two mutations were queued.
    EXPECT_EQ(t.engine->Calls(), std::vector<std::string>{"kick human"});
  }
}

// Copy mode needs no sign-in, so the rig is used as it is. Where the issue's key would stand, the
// prompt has the project's key followed by an ellipsis, and issue_key is null.
TEST(AppTrackerSession, AnIssueWithoutKeyIsNamedByItsProject) {
  TrackerRig t;
  const Value answer = t.Post("/v1/issues/i5/open-in-session",
                              R"({"client":"codex","mode":"copy","language":"en"})");
  EXPECT_TRUE(answer["issue_key"].is_null());
  EXPECT_NE(answer["prompt"].get<std::string>().find("APP-…"), std::string::npos)
      << answer["prompt"];
}

// A requested language is used only when it is exactly "en" or "ru"; "fr", "EN" and " en" fall
// through to KAVRO_LANG. That value counts as English when it starts with "en", so "en_US.UTF-8"
// and even "english" do, but "EN" and " en" do not. Everything else ends in Russian.
TEST(AppTrackerSession, LangTakesTheRequestThenKavroLangLetterCaseCounting) {
  struct Case {
    std::string requested, kavro_lang, want;
  } cases[] = {
      {"fr", "en_US.UTF-8", "en"}, {"", "", "ru"},        {"", "EN", "ru"},
      {"ru", "en_US", "ru"},       {"en", "ru_RU", "en"}, {"EN", "en", "en"},
      {" en", "ru", "ru"},         {"", " en", "ru"},     {"", "english", "en"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(Lang(tc.requested, tc.kavro_lang), tc.want) << tc.requested << " " << tc.kavro_lang;
  }
}

TEST(AppTrackerSession, MainSessionPromptsNeedNoSignInAndWriteNothing) {
  TrackerRig t;
  const char* old = std::getenv("KAVRO_LANG");
  // Copied into a string because the pointer from getenv may no longer be valid after setenv.
  const std::string kept = old ? old : "";
  struct Case {
    std::string language, kavro_lang, prompt;
  } cases[] = {
      {"en", "",
       "You are the main session of Kavro project APP. Load the state of the project "
       "from Kavro (memory_context, the manual kavro_manual) and go on.\n"},
      {"fr", "en_US.UTF-8",
       "You are the main session of Kavro project APP. Load the state of "
       "the project from Kavro (memory_context, the manual kavro_manual) "
       "and go on.\n"},
      {"", "EN",
       "Ты главная сессия проекта Kavro APP. Загрузи состояние проекта из Kavro "
       "(memory_context, мануал kavro_manual) и продолжай.\n"},
      {"ru", "en",
       "Ты главная сессия проекта Kavro APP. Загрузи состояние проекта из Kavro "
       "(memory_context, мануал kavro_manual) и продолжай.\n"},
  };
  for (const Case& tc : cases) {
    ::setenv("KAVRO_LANG", tc.kavro_lang.c_str(), 1);
    // The handler reads KAVRO_LANG during each request, so the value set just before takes effect.
    // It does not look at mode, which is why "anything" is accepted here although open-in-session
    // would refuse it.
    const Value answer =
        t.Post("/v1/projects/acme%2Fapp/main-session-prompt",
               R"({"client":"codex","mode":"anything","language":")" + tc.language + R"("})");
    EXPECT_EQ(answer, (Value{{"project_key", "APP"}, {"prompt", tc.prompt}})) << tc.language;
  }
  // An unset variable is not the same as an empty one, so it is removed again if it was not there
  // before the test.
  if (old) {
    ::setenv("KAVRO_LANG", kept.c_str(), 1);
  } else {
    ::unsetenv("KAVRO_LANG");
  }
  const testsupport::HTTPAnswer bad =
      t.Do("POST", "/v1/projects/p1/main-session-prompt", R"({"client":"emacs"})");
  EXPECT_EQ(bad.status, 422);
  EXPECT_EQ(JSONOf(bad)["hint"], "client must be claude-code or codex");
  // The rig is shared by all the requests above, so an empty queue and no engine calls hold for
  // the whole test.
  EXPECT_TRUE(t.Queued().empty());
  EXPECT_EQ(t.engine->Calls(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kavro::localapi
