/*
 * Checks how the names a caller gives are turned into tracker ids, how issues with similar titles
 * are found and how the kind of a link is chosen. The resolver fixture stores the rows of two
 * projects and then takes a snapshot; lookups read that snapshot, so rows added later need a new
 * one. Expected values are JSON, either ids or the whole problem, so hints and lists of known
 * names are compared too. The title tests have a fixture with one project of their own and take a
 * new snapshot for each search. The link test needs no store.
 */
#include <gtest/gtest.h>

#include "tracktools/internal/write.h"
#include "tracktools/write_testutil.h"

namespace kavro::tracktools {
namespace {

using Value = nlohmann::json;

// Project KAV: five workflow states and an archived one, labels with a group of the same name as
// a label, two labels whose names differ only in case, milestones and a member. Project BARE:
// only a label group, no milestones, and states without a "completed" or "backlog" category.
class ResolverTest : public testutil::TrackerWriteTest {
 protected:
  void SetUp() override {
    // A fatal assertion in the base SetUp only returns from that function; this check stops here
    // as well, before rows are put into a store that may not exist.
    ASSERT_NO_FATAL_FAILURE(TrackerWriteTest::SetUp());
    PutProject("pK", "KAV");
    // Two started states make in_progress (the first, sP) and in_review (the last, sR) tell apart.
    // The strings are members of a JSON object without its braces, as PutOf takes them.
    const char* states[] = {
        R"("id":"sB","name":"Backlog","category":"backlog","position":0)",
        R"("id":"sT","name":"Todo","category":"unstarted","position":1,"is_default":true)",
        R"("id":"sP","name":"in progress","category":"started","position":2)",
        R"("id":"sR","name":"Review","category":"started","position":3)",
        R"("id":"sD","name":"Done","category":"completed","position":4)",
        R"("id":"sX","name":"Canceled","category":"canceled","position":5)",
        R"("id":"sO","name":"Old","category":"backlog","position":6,"archived_at":"2026-01-01T00:00:00Z")",
    };
    for (const char* s : states) PutOf("workflow_state", "pK", s);
    const char* labels[] = {
        R"("id":"gF","name":"Frontend","is_group":true)",
        R"("id":"lF","name":"frontend","parent_id":"gF")",
        R"("id":"lD1","name":"Design")",
        R"("id":"lD2","name":"design")",
        R"("id":"lB","name":"Bug")",
        R"("id":"lL","name":"Legacy","archived_at":"2026-01-01T00:00:00Z")",
    };
    for (const char* l : labels) PutOf("label", "pK", l);
    PutOf("milestone", "pK", R"("id":"m1","name":"Beta","sort_order":1)");
    PutOf("milestone", "pK",
          R"("id":"m2","name":"Old","sort_order":2,)"
          R"("archived_at":"2026-01-01T00:00:00Z")");
    // The login is stored as "Bob" so that lookups by "bob" and "BOB" both depend on case folding.
    // The expected result is account_id, not the row's own id pm1.
    PutOf("project_member", "pK",
          R"("id":"pm1","role":"member","person":{"login":"Bob","account_id":"acc-bob"})");

    PutProject("pE", "BARE");
    PutOf("workflow_state", "pE", R"("id":"eT","name":"Todo","category":"unstarted")");
    // The name says done but the category is started, so the alias can reach this state by its
    // name only.
    PutOf("workflow_state", "pE", R"("id":"eD","name":"done","category":"started")");
    PutOf("label", "pE", R"("id":"gA","name":"Area","is_group":true)");
    // Taken last, so that it holds all the rows above.
    snap_ = std::make_unique<trackview::Snapshot>(Snap());
  }

  Resolver In(const std::string& project) const {
    // The project must be in snap_: the pointer is dereferenced without a check.
    return Resolver{*snap_, *snap_->ProjectByID(project)};
  }

  // The id, or the problem's JSON.
  template <class T>
  static Value Out(const OrProblem<T>& r) {
    // An id becomes a JSON string and a list of ids a JSON array, so one comparison serves State,
    // Labels and the other lookups.
    return r ? Value(*r) : Plain(r.error());
  }

  // The status is fixed at 422, so a problem with another status, such as the 404 of an unknown
  // issue, has to be written out in full.
  static Value Problem(const std::string& title, const std::string& code, const std::string& hint,
                       Value extras) {
    Value p = {
        {"type", "about:blank"}, {"title", title}, {"status", 422}, {"code", code}, {"hint", hint}};
    // The extras go in last: a key they share with the standard members would replace it.
    p.update(extras);
    return p;
  }

  // A pointer, so that SetUp can fill it after the rows are stored and a test can replace it after
  // adding more.
  std::unique_ptr<trackview::Snapshot> snap_;
};

// Names and aliases are matched without regard to case or outer spaces, but an id must match
// exactly. "sR " fails because it is not the id as given, and trimmed to "sR" it is no state's
// name. The problem repeats the input with its space.
TEST_F(ResolverTest, States) {
  const std::string hint =
      "Use one of the states in `known` or an alias (in_progress, in_review, done…).";
  // In order of position and spelled as stored. The archived "Old" is left out, though its name
  // and id still resolve.
  const Value known_kav = {"Backlog", "Todo", "in progress", "Review", "Done", "Canceled"};
  struct Case {
    std::string project, name;
    Value want;
  };
  const Case cases[] = {
      {"pK", "In Progress ", "sP"},  // trailing space and mixed case
      {"pK", "IN_PROGRESS", "sP"},   // the alias in capitals: the first started state
      {"pK", "in_review", "sR"},     // the last started state
      {"pK", "backlog", "sB"},
      {"pK", "done", "sD"},
      {"pK", " todo\t", "sT"},
      {"pK", "REVIEW", "sR"},
      {"pK", "sR", "sR"},   // an exact id
      {"pK", "old", "sO"},  // archived, still resolvable
      {"pK", "sO", "sO"},
      {"pK", "sR ",
       Problem("Unknown state", "state_not_found", hint, {{"known", known_kav}, {"state", "sR "}})},
      {"pK", "Shipped",
       Problem("Unknown state", "state_not_found", hint,
               {{"known", known_kav}, {"state", "Shipped"}})},
      // No completed state: the alias falls back to the state named "done".
      {"pE", "DONE", "eD"},
      {"pE", "backlog",
       Problem("Unknown state", "state_not_found", hint,
               {{"known", {"Todo", "done"}}, {"state", "backlog"}})},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(Out(In(tc.project).State(tc.name)), tc.want) << tc.project << " " << tc.name;
  }
}

// The result has one id for each name, in the order given and with repeats kept: bug and Bug give
// lB twice. One unknown name fails the whole list, and the first one is reported, "nope" here.
// Unlike states, label names are not trimmed, so "bug " is unknown. A project with only a group
// counts as having no labels and gets another hint, while an empty list of names is no error.
TEST_F(ResolverTest, Labels) {
  const std::string use_known =
      "Use a label from `known`, or ask the person before creating labels.";
  // Neither the group Frontend nor the archived Legacy is offered. Design and design both are,
  // though they differ only in case.
  const Value known_kav = {"Bug", "Design", "design", "frontend"};
  struct Case {
    std::string project;
    std::vector<std::string> names;
    Value want;
  };
  const Case cases[] = {
      {"pK", {"FRONTEND"}, {"lF"}},  // the group of that name is never chosen
      {"pK", {"design"}, {"lD2"}},   // Design and design: the later one wins
      {"pK", {"lD1", "bug", "Bug"}, {"lD1", "lB", "lB"}},
      {"pK", {"legacy"}, {"lL"}},  // archived, still resolvable
      {"pK",
       {"Bug", "nope", "also-nope"},
       Problem("Unknown label", "label_not_found", use_known,
               {{"known", known_kav}, {"label", "nope"}})},
      {"pK",
       {"bug "},
       Problem("Unknown label", "label_not_found", use_known,
               {{"known", known_kav}, {"label", "bug "}})},
      {"pE",
       {"Area"},
       Problem("Unknown label", "label_not_found",
               "This project has no labels: leave them out; the person creates labels in the app.",
               {{"known", Value::array()}, {"label", "Area"}})},
      {"pE", {}, Value::array()},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(Out(In(tc.project).Labels(tc.names)), tc.want) << Value(tc.names);
  }
}

// A milestone is found by id or by name in any case, even when archived. Only active ones are
// offered, so "Old" is missing from `known`, and the hint changes when that list is empty.
TEST_F(ResolverTest, Milestones) {
  struct Case {
    std::string project, name;
    Value want;
  };
  const Case cases[] = {
      {"pK", "beta", "m1"},
      {"pK", "m2", "m2"},
      {"pK", "OLD", "m2"},
      {"pK", "Gamma",
       Problem("Unknown milestone", "milestone_not_found",
               "Use a milestone from `known` (milestone_list).",
               {{"known", {"Beta"}}, {"milestone", "Gamma"}})},
      {"pE", "Beta",
       Problem("Unknown milestone", "milestone_not_found",
               "This project has no milestones: leave it out; create one "
               "(milestone_create) only if the person asks.",
               {{"known", Value::array()}, {"milestone", "Beta"}})},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(Out(In(tc.project).Milestone(tc.name)), tc.want) << tc.name;
  }
}

TEST_F(ResolverTest, People) {
  // The problem repeats the login exactly as it was given.
  const auto not_found = [](const std::string& login) {
    return Problem("No such person in the project", "person_not_found",
                   "Assign a person from project_get `people`, `me`, or nobody.",
                   {{"login", login}});
  };
  struct Case {
    std::string login;
    Value want;
  };
  // The expected "me" is the account id of the signed-in person, which the login "ann" gives too;
  // it is not the input passed through.
  const Case cases[] = {
      {"me", "me"},   // no member row of mine
      {"ann", "me"},  // my own login
      {"bob", "acc-bob"},
      {"BOB", "acc-bob"},
      {"acc-bob", "acc-bob"},
      {"ACC-BOB", not_found("ACC-BOB")},  // account ids compare exactly
      {"Ann", not_found("Ann")},          // my own login compares exactly
      {"carol", not_found("carol")},
  };
  for (const Case& tc : cases) EXPECT_EQ(Out(In("pK").Person(tc.login)), tc.want) << tc.login;
}

// With no account id to return, "me" falls back to the human id.
TEST_F(ResolverTest, MeWithoutAccountIsThePerson) {
  ASSERT_TRUE(store_->UpdateIdentity(c_, [](replica::Identity& id) {
    id.account_id = "";
    id.human_id = "h-1";
  }));
  // snap_ was taken before the identity changed, so it would still answer with the old account.
  trackview::Snapshot snap = Snap();
  EXPECT_EQ(Out(Resolver{snap, *snap.ProjectByID("pK")}.Person("me")), "h-1");
}

// One project with an unstarted, a completed and a canceled state, so that a test can make an
// issue open or closed by its state alone.
class SimilarTest : public testutil::TrackerWriteTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TrackerWriteTest::SetUp());
    PutProject("pS", "SIM");
    PutOf("workflow_state", "pS", R"("id":"t","name":"Todo","category":"unstarted")");
    PutOf("workflow_state", "pS", R"("id":"d","name":"Done","category":"completed")");
    PutOf("workflow_state", "pS", R"("id":"x","name":"Canceled","category":"canceled")");
  }

  void Issue(const std::string& id, const std::string& title, const std::string& state = "t",
             const std::string& extra = "") {
    // The values are joined in without escaping, so a title must not hold quotes or backslashes.
    // `extra` has to start with its own comma, since it follows the state's closing quote.
    PutOf("issue", "pS",
          R"("id":")" + id + R"(","title":")" + title + R"(","state_id":")" + state + "\"" + extra);
  }

  std::vector<std::string> Similar(const std::string& title, const std::string& leave_out = "") {
    // Taken at each call because the tests add issues after SetUp. The ids are copied out while
    // the snapshot behind the issue pointers still exists.
    trackview::Snapshot snap = Snap();
    std::vector<std::string> ids;
    for (const trackview::Issue* is :
         SimilarIssues(snap, *snap.ProjectByID("pS"), title, leave_out)) {
      ids.push_back(is->ID());
    }
    return ids;
  }
};

TEST_F(SimilarTest, PrefixesOfTitleWordsFindOpenIssues) {
  Issue("open", "Login redirects broken");
  // This issue, the canceled one and the archived one match at least as well as "open" does, so
  // only their state or archive date can keep them out.
  Issue("done", "Login redirect loop", "d");
  Issue("canceled", "Fix login redirect", "x");
  Issue("archived", "Login redirect", "t", R"(,"archived_at":"2026-01-01T00:00:00Z")");
  Issue("new", "Fix login redirect");
  Issue("other", "Dark mode for settings");
  // fix, log and redire: two of three prefixes occur in the open issue's title.
  EXPECT_EQ(Similar("Fix login redirect", "new"), std::vector<std::string>{"open"});
  // Case and punctuation do not matter. With nothing left out, "new" matches three of three words
  // and comes before "open" with two of three.
  EXPECT_EQ(Similar("fix LOGIN-redirect!"), (std::vector<std::string>{"new", "open"}));
  EXPECT_EQ(Similar("dark"), std::vector<std::string>{"other"});
}

TEST_F(SimilarTest, ShortWordsAreIgnored) {
  Issue("short", "Go to db");
  Issue("io", "UI of db io");
  // The stored title has the same words, yet nothing is found: words of two letters do not count,
  // which leaves nothing to compare.
  EXPECT_TRUE(Similar("go to db").empty());
  EXPECT_TRUE(Similar("ui io").empty());
}

// An issue's score is the larger of two shares: the new title's words found in the issue's, or the
// reverse. For "Payment webhook retries", all1 covers two of three but is itself covered fully, so
// it ties with all2. All four "all" issues tie, and the limit of three drops all4.
TEST_F(SimilarTest, BestThreeFirstTiesInProjectOrder) {
  Issue("two_thirds", "Payment webhook signature check");  // 2/3 of the new title's words
  Issue("all1", "Webhook retries");
  Issue("all2", "Payment webhook retries");
  Issue("all3", "payment webhook");
  Issue("all4", "Retries of payment webhooks");
  Issue("third", "Payment gateway timeout");  // 1/3 either way
  EXPECT_EQ(Similar("Payment webhook retries"), (std::vector<std::string>{"all1", "all2", "all3"}));
  // two_thirds and all3 score 1 and stand in project order. all2 and all4 both have 2/3, and the
  // earlier all2 takes the last place.
  EXPECT_EQ(Similar("Payment webhook signature"),
            (std::vector<std::string>{"two_thirds", "all3", "all2"}));
}

// A given kind wins even over a pull request's address. Without one the address gives "pr" or
// "url": "/pulls" with no number is not a pull request, and a "docs" path does not give "doc".
TEST(LinkKindTest, GivenKindElseDerivedFromTheAddress) {
  struct Case {
    LinkArg link;
    std::string want;
  };
  const Case cases[] = {
      {{.url = "https://git.example.com/a/b/pull/12"}, "pr"},
      {{.url = "https://gitlab.example.com/a/b/-/merge_requests/3"}, "pr"},
      {{.url = "https://example.com/pulls"}, "url"},
      {{.url = "https://example.com/docs/page"}, "url"},
      {{.url = "https://git.example.com/a/b/pull/12", .kind = "url"}, "url"},
      {{.url = "https://example.com/spec", .kind = "doc"}, "doc"},
  };
  for (const Case& tc : cases) EXPECT_EQ(LinkKind(tc.link), tc.want) << tc.link.url;
}

}  // namespace
}  // namespace kavro::tracktools

namespace kavro::tracktools {
namespace {

TEST_F(ResolverTest, IssuesOfEveryProject) {
  PutOf("issue", "pE", R"("id":"iE","key":"BARE-1")");
  PutOf("issue", "pK", R"("id":"iK","key":"KAV-1")");
  // A second organization has a project with the same key, so KAV-1 alone names two issues.
  Put("project", "oB", R"({"id":"pB","key":"KAV","slug":"kav","name":"Beta KAV"})");
  Put("issue", "oB", R"({"id":"iB","project_id":"pB","key":"KAV-1"})");
  // The snapshot from SetUp has none of these issues.
  snap_ = std::make_unique<trackview::Snapshot>(Snap());
  struct Case {
    std::string ref;
    Value want;
  };
  // Keys and their organization prefix match in any case for the key. A bare key held by two
  // projects is refused, even though the resolver's own project pK has one of them.
  const Case cases[] = {
      {"bare-1", "iE"},  // another project than the resolver's
      {"iB", "iB"},
      {"beta/KAV-1", "iB"},
      {"acme/kav-1", "iK"},
      {"KAV-1", Value{{"type", "about:blank"},
                      {"title", "Ambiguous issue"},
                      {"status", 422},
                      {"code", "issue_ambiguous"},
                      {"hint", "Pass the issue as `org/KEY-12`."},
                      {"candidates", {"acme/KAV-1", "beta/KAV-1"}}}},
      {"KAV-99", Value{{"type", "about:blank"},
                       {"title", "Issue not found"},
                       {"status", 404},
                       {"code", "issue_not_found"},
                       {"hint",
                        "Check the key; the issue may be in a project you cannot see. Use "
                        "issue_list or search."},
                       {"issue", "KAV-99"}}},
  };
  for (const Case& tc : cases) EXPECT_EQ(Out(In("pK").Issue(tc.ref)), tc.want) << tc.ref;
}

}  // namespace
}  // namespace kavro::tracktools
