// The memory read routes over a replica of two organisations (read_testutil.h).
#include <gtest/gtest.h>

#include <algorithm>

#include "base/json.h"
#include "localapi/read_testutil.h"

namespace kavro::localapi {
namespace {

using base::json::Value;

// Every JSON test below reads through this helper. Its checks are EXPECT rather than ASSERT
// because gtest's fatal assertions need a function that returns void. A request that gets no
// answer yields a null Value; an answer with the wrong status is recorded as a failure but still
// parsed, so the caller's own checks run too.
Value Get(const AppRig& rig, const std::string& target, int want = 200) {
  auto answer = rig.Client().Do("GET", target);
  EXPECT_TRUE(answer) << target << ": " << answer.error().message;
  if (!answer) return Value();
  EXPECT_EQ(answer->status, want) << target << ": " << answer->body;
  return JSONOf(*answer);
}

// The member of every item, in order.
std::vector<std::string> Members(const Value& doc, const std::string& member) {
  std::vector<std::string> out;
  EXPECT_TRUE(doc.contains("items") && doc["items"].is_array()) << doc.dump();
  // The EXPECT above has already failed the test here, so a case that expects no items cannot pass
  // on a document that lacks the list.
  if (!doc.contains("items")) return out;
  for (const Value& item : doc["items"]) {
    // Some items carry their data in a nested "row" with computed members such as "space" beside
    // it. The item itself is tried first and the row only when the item lacks the member, so one
    // helper reads both shapes.
    const Value& v = item.contains("row") && !item.contains(member) ? item["row"] : item;
    // The placeholder keeps the position of an item without the member, so the comparison shows
    // which one lacks it instead of a shorter list.
    out.push_back(v.value(member, "<missing>"));
  }
  return out;
}

using Names = std::vector<std::string>;

class AppMemoryReads : public ::testing::Test {
 protected:
  // An ASSERT inside PutMemory leaves only that helper. The wrapper turns it into a fatal failure
  // of SetUp, and gtest then skips the test body instead of running it over a half-filled replica.
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(PutMemory(rig_)); }
  AppRig rig_;
};

// By default both sX (archived) and sN (no status at all) are left out, so a space must be active
// to be listed. TRUE and 1 leave the default in place, an unknown organisation gives an empty list
// rather than an error, and of two org_id values the first one counts.
TEST_F(AppMemoryReads, SpacesListFollowsTheOrganisationAndOnlyTheExactArchivedFlag) {
  struct Case {
    std::string query;
    Names spaces;
  } cases[] = {
      {"", {"acme/notes", "beta/notes"}},
      {"?include_archived=true", {"acme/bare", "acme/notes", "acme/old", "beta/notes"}},
      {"?include_archived=TRUE", {"acme/notes", "beta/notes"}},
      {"?include_archived=1", {"acme/notes", "beta/notes"}},
      {"?org_id=oB", {"beta/notes"}},
      {"?org_id=oA&include_archived=true", {"acme/bare", "acme/notes", "acme/old"}},
      {"?org_id=nobody", {}},
      {"?org_id=oA&org_id=oB", {"acme/notes"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Members(Get(rig_, "/v1/spaces" + c.query), "space"), c.spaces) << c.query;
  }
}

TEST_F(AppMemoryReads, OneSpaceIsAnsweredWhateverItsStatus) {
  auto answer = rig_.Client().Do("GET", "/v1/spaces/sA");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->headers.Get("Content-Type"), "application/json");
  // Comparing the raw text fixes the order of the members and the closing newline as well as the
  // values. The note count is 3 because n1, n2 and n3 are active, while the archived n4 is not
  // counted.
  EXPECT_EQ(answer->body,
            R"({"row":{"id":"sA","kind":"team","slug":"notes","status":"active",)"
            R"("write_policy":"direct"},"org":{"id":"oA","slug":"acme","name":"Acme",)"
            R"("kind":"team","role":"member","guest":false},"space":"acme/notes",)"
            R"("my_access":"read","note_count":3,)"
            R"("local":{"state":"synced","pending":false,"mutations":[]}})"
            "\n");

  // sN has no status, no notes and no recorded access: the space is still answered, with a null
  // access and a count of 0.
  const Value bare = Get(rig_, "/v1/spaces/sN");
  EXPECT_EQ(bare["space"], "acme/bare");
  EXPECT_TRUE(bare["my_access"].is_null()) << bare.dump();
  EXPECT_EQ(bare["note_count"], 0);
  EXPECT_EQ(Get(rig_, "/v1/spaces/sX")["row"]["status"], "archived");
  // beta is stored with an empty kind and role, and such members are left out of the answer
  // instead of being sent as empty strings.
  EXPECT_EQ(Get(rig_, "/v1/spaces/sB")["org"].dump(),
            R"({"id":"oB","slug":"beta","name":"Beta","guest":true})");

  const Value missing = Get(rig_, "/v1/spaces/nope", 404);
  EXPECT_EQ(missing["code"], "not_found");
  EXPECT_EQ(missing["hint"], "The space is not in the replica of this machine.");
}

TEST_F(AppMemoryReads, TheSignedInPersonsAccessIsShownFirst) {
  // Reads the access to both spaces afresh on each call, so the same lambda serves before and
  // after the sign-in. A null is turned into the text "null" to fit the list of names.
  auto access = [&] {
    Names out;
    for (const char* id : {"sA", "sB"}) {
      const Value view = Get(rig_, std::string("/v1/spaces/") + id);
      out.push_back(view["my_access"].is_null() ? "null" : view["my_access"].get<std::string>());
    }
    return out;
  };
  // The replica already holds the person's admin level for sA, yet it does not show until the
  // person has signed in. For sB only the agent has a level, so write stays in both rounds.
  EXPECT_EQ(access(), (Names{"read", "write"})) << "without the person: the agent's access";
  rig_.SignIn(/*as_human=*/true, {.subject = "person-1"});
  EXPECT_EQ(access(), (Names{"admin", "write"})) << "the person's first, then the agent's";
}

// The cursor acts as an offset into the ordered list: with limit=2 and cursor=2 the first two of
// three notes are skipped, solo remains and no cursor follows. A limit that is not a number is
// ignored. Without a status the archived note stays out; "all" brings it in between deploy and
// rollback.
TEST_F(AppMemoryReads, NotesArePagedFilteredAndSearched) {
  struct Case {
    std::string query;
    Names slugs;
    Value next;  // null or the cursor's text
  } cases[] = {
      {"", {"deploy", "rollback", "solo", "deploy"}, nullptr},
      {"?space_id=sA", {"deploy", "rollback", "solo"}, nullptr},
      {"?space_id=sA&limit=1", {"deploy"}, "1"},
      {"?space_id=sA&limit=1&cursor=1", {"rollback"}, "2"},
      {"?space_id=sA&limit=2&cursor=2", {"solo"}, nullptr},
      {"?space_id=sA&limit=abc", {"deploy", "rollback", "solo"}, nullptr},
      {"?space_id=sA&status=all", {"deploy", "gone", "rollback", "solo"}, nullptr},
      {"?space_id=sA&status=archived", {"gone"}, nullptr},
      {"?space_id=sA&type=fact", {"rollback", "solo"}, nullptr},
      {"?space_id=sB&q=walrus", {"deploy"}, nullptr},
      {"?space_id=nope", {}, nullptr},
      // Values are bound, never part of the statement.
      {"?space_id=sA%27%20OR%20%271%27%3D%271", {}, nullptr},
      {"?type=x%27%20OR%20kind%20IS%20NOT%20NULL%20--", {}, nullptr},
  };
  for (const Case& c : cases) {
    const Value doc = Get(rig_, "/v1/notes" + c.query);
    EXPECT_EQ(Members(doc, "slug"), c.slugs) << c.query;
    EXPECT_EQ(doc["next_cursor"], c.next) << c.query;
  }

  const Value found = Get(rig_, "/v1/notes?space_id=sA&q=walrus");
  Names slugs = Members(found, "slug");
  // The order of search hits is not part of this check, so the slugs are sorted before comparing.
  // The body of n1 does not hold the word, which leaves n2 and n3.
  std::sort(slugs.begin(), slugs.end());
  EXPECT_EQ(slugs, (Names{"rollback", "solo"}));
  for (const Value& note : found["items"]) {
    EXPECT_EQ(note["space"], "acme/notes");
    EXPECT_NE(note.value("snippet", "").find("walrus"), std::string::npos) << note.dump();
  }
  const Value first = Get(rig_, "/v1/notes?space_id=sA&limit=1")["items"][0];
  EXPECT_EQ(first["id"], "n1");
  EXPECT_EQ(first["version"], 3);
  // A snippet belongs to a search hit; the plain list leaves the member out.
  EXPECT_FALSE(first.contains("snippet")) << first.dump();
}

// The one stored link runs from n1 to n2. It appears on n1 as an object without its space and
// source ids, and on n2 as the bare slug of the note that links to it. n3 has neither and still
// gets two empty lists.
TEST_F(AppMemoryReads, OneNoteCarriesItsLinksAndBacklinksAsLists) {
  struct Case {
    std::string id;
    std::string links, backlinks;
  } cases[] = {
      {"n1", R"([{"id":"l1","to_slug":"rollback","to_note_id":"n2","origin":"body"}])", "[]"},
      {"n2", "[]", R"(["deploy"])"},
      {"n3", "[]", "[]"},
  };
  for (const Case& c : cases) {
    const Value note = Get(rig_, "/v1/notes/" + c.id);
    EXPECT_EQ(note["row"]["id"], c.id);
    EXPECT_EQ(note["space"], "acme/notes") << c.id;
    EXPECT_EQ(note["local"]["state"], "synced") << c.id;
    EXPECT_EQ(note["links"].dump(), c.links) << c.id;
    EXPECT_EQ(note["backlinks"].dump(), c.backlinks) << c.id;
  }
  EXPECT_EQ(Get(rig_, "/v1/notes/nope", 404)["hint"],
            "The note is not in the replica of this machine.");
  EXPECT_EQ(Get(rig_, "/v1/notes/p1", 404)["code"], "not_found") << "a proposal is no note";
}

// PutMemory stores the proposals as p2, p1, p0, so the expected order is not that of insertion.
// The bindings come as branch main, folder /work/a, folder /work/z, which fits an order by kind
// and then pattern.
TEST_F(AppMemoryReads, ProposalsAndBindingsFollowTheirFiltersAndOrder) {
  struct Case {
    std::string target;
    Names ids, spaces;
  } cases[] = {
      {"/v1/proposals", {"p0", "p1", "p2"}, {"s-gone", "acme/notes", "acme/notes"}},
      {"/v1/proposals?space_id=sA", {"p1", "p2"}, {"acme/notes", "acme/notes"}},
      {"/v1/proposals?status=pending", {"p0", "p2"}, {"s-gone", "acme/notes"}},
      {"/v1/proposals?space_id=sA&status=pending", {"p2"}, {"acme/notes"}},
      {"/v1/proposals?space_id=s-gone", {"p0"}, {"s-gone"}},
      {"/v1/proposals?status=pending%27%20OR%201%3D1%20--", {}, {}},
      {"/v1/bindings", {"b3", "b2", "b1"}, {"beta/notes", "acme/notes", "acme/notes"}},
      {"/v1/bindings?space_id=sA", {"b2", "b1"}, {"acme/notes", "acme/notes"}},
      {"/v1/bindings?space_id=sA%27%20OR%20%271%27%3D%271", {}, {}},
  };
  for (const Case& c : cases) {
    const Value doc = Get(rig_, c.target);
    EXPECT_EQ(Members(doc, "id"), c.ids) << c.target;
    EXPECT_EQ(Members(doc, "space"), c.spaces) << c.target;
  }

  const Value lost = Get(rig_, "/v1/proposals/p0");
  EXPECT_EQ(lost["space"], "s-gone") << "a space the index lacks is named by its id";
  EXPECT_EQ(lost["row"]["action"], "create");
  // Links are a member of the note view; a proposal's view has none.
  EXPECT_FALSE(lost.contains("links"));
  EXPECT_EQ(Get(rig_, "/v1/proposals/nope", 404)["hint"],
            "The proposal is not in the replica of this machine.");
}

TEST_F(AppMemoryReads, OrganisationsInTheirOrder) {
  EXPECT_EQ(Get(rig_, "/v1/orgs").dump(),
            R"({"items":[{"id":"oA","slug":"acme","name":"Acme","kind":"team","role":"member",)"
            R"("guest":false},{"id":"oB","slug":"beta","name":"Beta","guest":true}]})");
}

TEST(AppMemoryReadsEmpty, AnEmptyReplicaAnswersEmptyLists) {
  AppRig rig;
  // Neither organisations nor rows are stored in this rig. The check looks at the start of the
  // body because the notes answer has next_cursor after its items.
  for (const char* target : {"/v1/orgs", "/v1/spaces", "/v1/notes", "/v1/notes?q=walrus",
                             "/v1/proposals", "/v1/bindings"}) {
    auto answer = rig.Client().Do("GET", target);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200) << target;
    EXPECT_TRUE(answer->body.starts_with(R"({"items":[])")) << target << ": " << answer->body;
  }
  EXPECT_EQ(Get(rig, "/v1/notes").dump(), R"({"items":[],"next_cursor":null})");
}

// Repeats two reads with the curl program over the served socket, which covers the HTTP framing
// and the bearer key without the test client.
TEST(AppCurl, ReadsSpacesAndSearchesNotes) {
  AppRig rig;
  ASSERT_NO_FATAL_FAILURE(PutMemory(rig));
  const std::string auth = "Authorization: Bearer " + rig.key;
  auto spaces = Curl(rig.served->Socket(), {"-H", auth, "http://app/v1/spaces"});
  ASSERT_EQ(spaces.exit_code, 0) << spaces.err;
  ASSERT_TRUE(spaces.out.starts_with("HTTP/1.1 200")) << spaces.out;
  EXPECT_EQ(Members(base::json::Parse(BodyOf(spaces.out)).value(), "space"),
            (Names{"acme/notes", "beta/notes"}));

  // With -G curl moves the encoded pairs into the query string, so the space in "walrus in"
  // travels escaped and must be decoded before the search. It finds n5, whose body is "a walrus in
  // beta".
  auto notes =
      Curl(rig.served->Socket(), {"-G", "-H", auth, "--data-urlencode", "space_id=sB",
                                  "--data-urlencode", "q=walrus in", "http://app/v1/notes"});
  ASSERT_EQ(notes.exit_code, 0) << notes.err;
  ASSERT_TRUE(notes.out.starts_with("HTTP/1.1 200")) << notes.out;
  const Value doc = base::json::Parse(BodyOf(notes.out)).value();
  EXPECT_EQ(Members(doc, "id"), (Names{"n5"}));
  EXPECT_EQ(doc["items"][0]["space"], "beta/notes");
  EXPECT_TRUE(doc["next_cursor"].is_null());
}

}  // namespace
}  // namespace kavro::localapi
