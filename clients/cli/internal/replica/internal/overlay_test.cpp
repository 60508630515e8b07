/*
 * Checks the overlay at two levels. The first tests call the plain functions with small JSON
 * literals from tables of cases and compare the results. The MemoryOverlayTest cases go through
 * the store: they put a server row where one is needed, queue mutations, run the recompute for the
 * row, and then load what was stored, so that the stored state, columns and change events can be
 * checked together with the effective row. Queue entries are written to the database directly,
 * which is why a recompute has to come before the row is looked at.
 */
#include "replica/internal/overlay.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "replica/internal/testutil.h"

namespace kavro::replica::internal {
namespace {

using namespace testutil;
using Value = base::json::Value;
using nlohmann::json;

Value J(std::string_view text) { return Value::parse(text); }
// Compared without regard to member order.
json U(const Value& v) { return json::parse(v.dump()); }

// The name is there to be lost: a stamped decided_by has to hold only the type and id.
const Value kActor = J(R"({"type":"human","id":"h1","name":"Ann"})");

TEST(ApplyPatch, FollowsTheRuleOfEachMember) {
  struct Case {
    const char* name;
    const char* model;
    const char* row;
    const char* patch;
    const char* want;
  };
  // Where a rule depends on the model, it is tried on two of them: "active" clears
  // superseded_by_id of a note but leaves "x" on a space, and a decision status stamps a proposal
  // but not a note.
  const Case cases[] = {
      {"index merges one level and keeps nulls", "memory_note",
       R"({"index":{"title":"T","hook":"h","order":1}})", R"({"index":{"title":null,"x":2}})",
       R"({"index":{"title":null,"hook":"h","order":1,"x":2}})"},
      {"index that is no object makes a missing index empty", "memory_note", R"({"a":1})",
       R"({"index":5})", R"({"a":1,"index":{}})"},
      {"index that is no object keeps an existing one", "memory_note", R"({"index":{"title":"T"}})",
       R"({"index":"x"})", R"({"index":{"title":"T"}})"},
      {"index_limits merges one level", "memory_space",
       R"({"index_limits":{"max_lines":200,"max_bytes":24576}})",
       R"({"index_limits":{"max_lines":50}})",
       R"({"index_limits":{"max_lines":50,"max_bytes":24576}})"},
      {"extra_header merges as a merge patch", "memory_note",
       R"({"extra_header":{"gone":1,"obj":{"a":1,"b":2},"keep":true}})",
       R"({"extra_header":{"gone":null,"obj":{"b":null,"c":3}}})",
       R"({"extra_header":{"obj":{"a":1,"c":3},"keep":true}})"},
      {"extra_header on a row without one", "memory_note", R"({})",
       R"({"extra_header":{"a":{"b":1},"n":null}})", R"({"extra_header":{"a":{"b":1}}})"},
      {"active note clears archive and successor", "memory_note",
       R"({"status":"superseded","archived_at":"t0","superseded_by_id":"n2"})",
       R"({"status":"active"})",
       R"({"status":"active","archived_at":null,"superseded_by_id":null})"},
      {"active space clears only the archive time", "memory_space",
       R"({"status":"archived","archived_at":"t0","superseded_by_id":"x"})",
       R"({"status":"active"})",
       R"({"status":"active","archived_at":null,"superseded_by_id":"x"})"},
      {"status and archive time in one patch: the status rule comes last", "memory_note",
       R"({"status":"archived"})", R"({"status":"active","archived_at":"t9"})",
       R"({"status":"active","archived_at":null,"superseded_by_id":null})"},
      {"withdrawn proposal is stamped with the reduced actor", "memory_proposal",
       R"({"status":"pending"})", R"({"status":"withdrawn"})",
       R"({"status":"withdrawn","decided_at":"2026-03-01T10:00:00.000000Z",
           "decided_by":{"type":"human","id":"h1"}})"},
      {"pending proposal is not stamped", "memory_proposal", R"({"status":"accepted"})",
       R"({"status":"pending"})", R"({"status":"pending"})"},
      {"accepted note is not stamped", "memory_note", R"({})", R"({"status":"accepted"})",
       R"({"status":"accepted"})"},
      {"provenance and target space are not laid over", "memory_note",
       R"({"provenance":{"via":"mcp"}})",
       R"({"provenance":{"via":"web"},"target_space_id":"s2","name":"N"})",
       R"({"provenance":{"via":"mcp"},"name":"N"})"},
      {"other members are written, null included", "memory_note", R"({"name":"A","body":"b"})",
       R"({"name":null,"body":{"x":1}})", R"({"name":null,"body":{"x":1}})"},
      {"a patch that is no object changes nothing", "memory_note", R"({"name":"A"})", R"([1])",
       R"({"name":"A"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value row = J(c.row);
    ApplyPatch(c.model, row, J(c.patch), "2026-03-01T10:00:00.000000Z", kActor);
    // The whole row is compared, so a member that should not have been written fails the case too.
    EXPECT_EQ(U(row), json::parse(c.want));
  }
}

TEST(MergeDelete, FollowsTheMergePatchRules) {
  struct Case {
    const char* target;
    const char* patch;
    const char* want;
  };
  // The last two cases set a null in the target apart from one in the patch: {"e":null} in the
  // target survives an unrelated patch, while the nested null of the patch is dropped and leaves
  // an empty object for bb.
  const Case cases[] = {
      {R"({"a":"b"})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":"b"})", R"({"b":"c"})", R"({"a":"b","b":"c"})"},
      {R"({"a":"b"})", R"({"a":null})", R"({})"},
      {R"({"a":"b","b":"c"})", R"({"a":null})", R"({"b":"c"})"},
      {R"({"a":["b"]})", R"({"a":"c"})", R"({"a":"c"})"},
      {R"({"a":{"b":"c"}})", R"({"a":{"b":"d","c":null}})", R"({"a":{"b":"d"}})"},
      {R"({"a":[{"b":"c"}]})", R"({"a":[1]})", R"({"a":[1]})"},
      {R"({"e":null})", R"({"a":1})", R"({"e":null,"a":1})"},
      {R"({})", R"({"a":{"bb":{"ccc":null}}})", R"({"a":{"bb":{}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.patch);
    Value target = J(c.target);
    MergeDelete(target, J(c.patch));
    EXPECT_EQ(U(target), json::parse(c.want));
  }
}

TEST(MergePatches, LaterEditsWinAndObjectsMerge) {
  struct Case {
    const char* earlier;
    const char* later;
    const char* want;
  };
  // In the fourth case the null under y is kept, where MergeDelete would drop it, because the
  // result is still a patch. The last two show that a null on either side counts as an empty
  // patch, not as a request to clear.
  const Case cases[] = {
      {R"({"index":{"title":"T"}})", R"({"index":{"hook":"h"}})",
       R"({"index":{"title":"T","hook":"h"}})"},
      {R"({"index":{"title":"T","hook":"h"}})", R"({"index":null})", R"({"index":null})"},
      {R"({"name":"A","body":"b"})", R"({"name":null})", R"({"name":null,"body":"b"})"},
      {R"({"extra_header":{"a":{"x":1}}})", R"({"extra_header":{"a":{"y":null}}})",
       R"({"extra_header":{"a":{"x":1,"y":null}}})"},
      {R"({"index":"flat"})", R"({"index":{"title":"T"}})", R"({"index":{"title":"T"}})"},
      {"null", R"({"name":"A"})", R"({"name":"A"})"},
      {R"({"name":"A"})", "null", R"({"name":"A"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.earlier) + " + " + c.later);
    const Value earlier = J(c.earlier), later = J(c.later);
    const std::string before = earlier.dump() + later.dump();
    EXPECT_EQ(U(MergePatches(earlier, later)), json::parse(c.want));
    EXPECT_EQ(earlier.dump() + later.dump(), before);
  }
  // Three edits: the third's null index replaces what the first two merged.
  Value merged = MergePatches(J(R"({"index":{"title":"T"}})"), J(R"({"index":{"hook":"h"}})"));
  EXPECT_EQ(U(MergePatches(merged, J(R"({"index":null})"))), json::parse(R"({"index":null})"));
}

TEST(FoldIntoInsert, KeepsTheInsertsOwnRules) {
  struct Case {
    const char* name;
    const char* insert;
    const char* patch;
    const char* want;
  };
  // What a null does depends on where it stands: under index it removes the member, under
  // provenance it stays, and at the top level it removes the member from the insert. In the last
  // case the values that are not objects leave the existing index alone and turn the missing
  // members into empty objects.
  const Case cases[] = {
      {"an index null removes the member", R"({"index":{"title":"T","hook":"h"}})",
       R"({"index":{"title":null,"order":3}})", R"({"index":{"hook":"h","order":3}})"},
      {"status is dropped", R"({"status":"active","name":"A"})", R"({"status":"archived"})",
       R"({"status":"active","name":"A"})"},
      {"provenance merges and keeps nulls", R"({"provenance":{"client":"x","source":"s"}})",
       R"({"provenance":{"client":null,"session_id":"q"}})",
       R"({"provenance":{"client":null,"source":"s","session_id":"q"}})"},
      {"target space replaces", R"({"name":"A"})", R"({"target_space_id":"s2"})",
       R"({"name":"A","target_space_id":"s2"})"},
      {"extra header merges as a merge patch", R"({"extra_header":{"a":1,"b":{"c":1}}})",
       R"({"extra_header":{"a":null,"b":{"d":2}}})", R"({"extra_header":{"b":{"c":1,"d":2}}})"},
      {"other null removes", R"({"name":"A","body":"b"})", R"({"body":null,"pinned":true})",
       R"({"name":"A","pinned":true})"},
      {"objects that are no object leave or make empty ones", R"({"index":{"title":"T"}})",
       R"({"index":1,"provenance":"p","extra_header":[]})",
       R"({"index":{"title":"T"},"provenance":{},"extra_header":{}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Value insert = J(c.insert), patch = J(c.patch);
    const std::string before = insert.dump() + patch.dump();
    EXPECT_EQ(U(FoldIntoInsert(insert, patch)), json::parse(c.want));
    EXPECT_EQ(insert.dump() + patch.dump(), before);
  }
}

TEST(ContentHash, MatchesGoldenValues) {
  struct Case {
    const char* row;
    const char* hash;
  };
  // The golden hashes fix the exact bytes that are hashed, so a change of key order, spacing,
  // escaping or defaults shows up here. The first row lists its index members unsorted and carries
  // a slug, neither of which affects the hash. The second hashes the defaults alone.
  const Case cases[] = {
      {R"({"name":"Deploy","description":"How to deploy","type":"procedure",
           "body":"Run make deploy.\n","pinned":true,
           "index":{"title":"Deploy","order":2,"section":"Ops","hook":"make deploy"},
           "header_style":"root","extra_header":{"tags":["a","b"]},"slug":"deploy"})",
       "sha256:fe5f9d831aa349bebbb88b447b109db8ee9afa0b3dd84ba5b61d7e37bfa6f299"},
      {"{}", "sha256:2cf5bf7852ce138bc10ff65cc0acb33ddf1c11b799e6e2f2dba3c7482e38d2aa"},
      // HTML characters stay as they are, U+2028 is escaped, control characters take \u00xx,
      // members of index beyond the four are left out, header_style keeps its type.
      {"{\"name\":\"Caf\xc3\xa9 <b>&</b>\",\"description\":\"a\xe2\x80\xa8"
       "b\",\"body\":\"line\\ttab\\u0001\\\"q\\\"\\\\\",\"pinned\":\"true\","
       "\"index\":{\"order\":1.5,\"title\":null,\"other\":1},\"header_style\":7,"
       "\"extra_header\":\"x\"}",
       "sha256:1707af41105fa47943fe273f75bcb0d4e96df049b1c11777bf664a8d075c8001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(ContentHash(J(c.row)), c.hash);
  }
}

TEST(ContentHash, SeesOnlyTheNotesContent) {
  const Value base = J(R"({"name":"N","body":"B","index":{"title":"T"}})");
  const std::string hash = ContentHash(base);
  // The prefix "sha256:" has 7 characters and the hex digest 64, which makes 71.
  EXPECT_EQ(hash.size(), 71u);
  struct Case {
    const char* name;
    const char* patch;
    bool same;
  };
  // Each case changes the same base note, and same tells whether the hash must stay. The first
  // three spell out values the hash puts in by itself: "root" for a null style, an empty
  // extra_header, and false for a pinned that is not a JSON true.
  const Case cases[] = {
      {"defaults spelled out", R"({"header_style":"root","extra_header":{},"pinned":false})", true},
      {"null header style", R"({"header_style":null})", true},
      {"pinned as text", R"({"pinned":"true"})", true},
      {"author, status and other index members", R"({"display_author":{"login":"x"},
        "status":"archived","index":{"title":"T","extra":1},"updated_at":"t"})",
       true},
      {"another header style", R"({"header_style":"none"})", false},
      {"pinned", R"({"pinned":true})", false},
      {"index order", R"({"index":{"title":"T","order":1}})", false},
      {"extra header", R"({"extra_header":{"k":"v"}})", false},
      {"body", R"({"body":"C"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Value row = base;
    const Value patch = J(c.patch);
    // Members are replaced whole, not merged, which is why the index cases repeat the title:
    // without it the index would lose "T" and the hash would change for that reason.
    for (const auto& [k, v] : patch.items()) row[k] = v;
    EXPECT_EQ(ContentHash(row) == hash, c.same);
  }
}

// --- The overlay inside the recompute ---

class MemoryOverlayTest : public testutil::StoreTest {
 protected:
  void SetUp() override {
    // A fatal assertion in a helper only leaves that helper, so the wrapper is needed to stop the
    // set-up here as well.
    ASSERT_NO_FATAL_FAILURE(StoreTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(SignIn([](Identity& id) {
      id.human_name = "Ann";
      id.account_id = "acc1";
      id.login = "ann";
    }));
  }
  void PutServer(const std::string& model, const std::string& object,
                 const std::string& grp = "memory:s1") {
    ASSERT_TRUE(store_->Update(c_, [&](Tx& tx) {
      return tx.PutServerRow("agent", "o1", grp, model, Value::parse(object), 5);
    }));
  }
  void Touch(const std::string& model, const std::string& id) {
    // Queue and Sql write through raw_, so the tests ask for the recompute themselves, for the one
    // row under test.
    auto st = Recompute(*store_, *raw_, {{"o1", model, id}});
    ASSERT_TRUE(st) << st.error().message;
  }
  std::vector<ChangeItem> TouchItems(const std::string& model, const std::string& id) {
    // The recorder has to be on the bus before the recompute, or the events would be missed; their
    // items are then joined in the order they came.
    Recorder rec(store_->bus());
    Touch(model, id);
    std::vector<ChangeItem> items;
    for (const Event& e : rec.Take()) items.insert(items.end(), e.items.begin(), e.items.end());
    return items;
  }
  void SetState(const std::string& cmid, const std::string& state) {
    // This changes only the queue entry. The tests call Touch or TouchItems afterwards, and only
    // then load the row again.
    Sql(*raw_, "UPDATE queue SET state = ? WHERE cmid = ?", {state, cmid});
  }
};

// The hash is not a real digest and the author is not the signed-in user, so a test can tell a row
// taken over as it is from one the overlay has stamped anew.
constexpr const char* kServerNote =
    R"({"id":"n1","space_id":"s1","slug":"deploy","name":"Deploy","description":"d",
        "type":"procedure","body":"old","status":"active","version":3,
        "content_hash":"sha256:server","display_author":{"login":"bob"},
        "updated_by":{"type":"human","id":"other"},"via":"web"})";

TEST_F(MemoryOverlayTest, QueuedNoteInsertIsVisibleAtOnce) {
  Queue(*raw_, {.cmid = "d:1",
                .op = "insert",
                .id = "n1",
                .data = R"({"space_id":"s1","slug":"deploy","name":"Deploy","body":"b",
                            "index":{"title":"Deploy","order":1}})"});
  EXPECT_EQ(TouchItems("memory_note", "n1"),
            (std::vector<ChangeItem>{{"o1", "memory_note", "n1", "upsert"}}));
  Stored s = Load(*raw_, "memory_note", "n1");
  EXPECT_EQ(s.state, "pending_insert");
  EXPECT_TRUE(s.data.is_null());
  EXPECT_EQ(s.grp, "memory:s1");
  EXPECT_EQ(s.principal, "agent");
  EXPECT_EQ(s.space_id, "s1");
  EXPECT_EQ(s.slug, "deploy");
  EXPECT_EQ(s.kind, "");
  EXPECT_EQ(s.status, "active");
  json want = json::parse(R"({
    "id":"n1","org_id":"o1","version":1,
    "created_at":"2026-03-01T10:00:00.000000Z","updated_at":"2026-03-01T10:00:00.000000Z",
    "created_by":{"type":"agent","id":"ag1"},"updated_by":{"type":"agent","id":"ag1"},
    "via":"mcp","space_id":"s1","slug":"deploy","name":"Deploy","description":"","type":"",
    "body":"b","pinned":false,
    "index":{"section":null,"title":"Deploy","hook":null,"order":1},
    "header_style":"root","extra_header":{},"status":"active","review_after":null,
    "trust":"medium",
    "provenance":{"client":null,"model":null,"machine_id":"m1","machine_name":"laptop",
                  "session_id":null,"issue":null,"source":null,"proposal_id":null,
                  "imported":null,"actor":{"type":"agent","id":"ag1","name":"Agent One"},
                  "via":"mcp","external_content":false},
    "archived_at":null,"superseded_by_id":null,
    "display_author":{"account_id":"acc1","login":"ann","name":"Ann"}})");
  // The hash is worked out from the stored row itself, which already has display_author and
  // content_hash. That works because ContentHash reads neither, and it shows that the stored hash
  // fits the row's final content.
  want["content_hash"] = ContentHash(Value::parse(s.eff.dump()));
  EXPECT_EQ(s.eff, want);

  // Discarding the insert removes the row again.
  SetState("d:1", "discarded");
  // With the only mutation discarded and no server row, nothing is left to show, so the recompute
  // reports a delete and removes the stored row.
  EXPECT_EQ(TouchItems("memory_note", "n1"),
            (std::vector<ChangeItem>{{"o1", "memory_note", "n1", "delete"}}));
  EXPECT_FALSE(Load(*raw_, "memory_note", "n1").exists);
}

TEST_F(MemoryOverlayTest, QueuedUpdatesAreLaidOverTheServerNoteInQueueOrder) {
  PutServer("memory_note", kServerNote);
  Queue(*raw_, {.cmid = "d:1", .id = "n1", .data = R"({"name":"First","body":"new"})"});
  Queue(*raw_, {.cmid = "d:2",
                .id = "n1",
                .data = R"({"name":"Second"})",
                .principal = "human",
                .via = "web",
                .created_at = "2026-03-01T11:00:00.000000Z"});
  EXPECT_EQ(TouchItems("memory_note", "n1"),
            (std::vector<ChangeItem>{{"o1", "memory_note", "n1", "upsert"}}));
  Stored s = Load(*raw_, "memory_note", "n1");
  EXPECT_EQ(s.state, "pending_update");
  EXPECT_EQ(s.data, json::parse(kServerNote));
  // The name comes from the second edit and the body from the first, which the second does not
  // touch. The version stays the server's 3, as a local update does not raise it.
  EXPECT_EQ(s.eff["name"], "Second");
  EXPECT_EQ(s.eff["body"], "new");
  EXPECT_EQ(s.eff["version"], 3);
  // The stamps are those of the last edit: its time, its channel, and the human as actor without
  // the name.
  EXPECT_EQ(s.eff["updated_at"], "2026-03-01T11:00:00.000000Z");
  EXPECT_EQ(s.eff["updated_by"], json::parse(R"({"type":"human","id":"hu1"})"));
  EXPECT_EQ(s.eff["via"], "web");
  EXPECT_EQ(s.eff["display_author"],
            json::parse(R"({"account_id":"acc1","login":"ann","name":"Ann"})"));
  EXPECT_EQ(s.eff["content_hash"], ContentHash(Value::parse(s.eff.dump())));
  EXPECT_NE(s.eff["content_hash"], "sha256:server");
  EXPECT_EQ(s.grp, "memory:s1");

  // The first settles: the later edit still shows.
  SetState("d:1", "done");
  Touch("memory_note", "n1");
  s = Load(*raw_, "memory_note", "n1");
  EXPECT_EQ(s.state, "pending_update");
  EXPECT_EQ(s.eff["name"], "Second");
  // The body falls back to the server's "old" since the overlay is built again from the server
  // row, and the settled edit that set "new" is no longer part of it.
  EXPECT_EQ(s.eff["body"], "old");

  // Both settled: the server row as it is.
  SetState("d:2", "done");
  Touch("memory_note", "n1");
  s = Load(*raw_, "memory_note", "n1");
  EXPECT_EQ(s.state, "synced");
  EXPECT_EQ(s.eff, json::parse(kServerNote));
}

TEST_F(MemoryOverlayTest, QueuedDeleteHidesTheRowUntilALaterInsert) {
  PutServer("memory_note", kServerNote);
  Queue(*raw_, {.cmid = "d:1", .op = "delete", .id = "n1"});
  // This update comes after the delete and finds no row, so it must not bring the note back.
  Queue(*raw_, {.cmid = "d:2", .id = "n1", .data = R"({"name":"Edited"})"});
  EXPECT_EQ(TouchItems("memory_note", "n1"),
            (std::vector<ChangeItem>{{"o1", "memory_note", "n1", "delete"}}));
  Stored s = Load(*raw_, "memory_note", "n1");
  EXPECT_EQ(s.state, "pending_delete");
  EXPECT_TRUE(s.eff.is_null());
  // The server's row is kept under the delete, while the columns taken from the effective row are
  // emptied.
  EXPECT_EQ(s.data, json::parse(kServerNote));
  EXPECT_EQ(s.space_id, std::nullopt);
  EXPECT_EQ(s.slug, std::nullopt);
  EXPECT_EQ(s.kind, std::nullopt);
  EXPECT_EQ(s.status, std::nullopt);

  // A later insert of the same id builds a fresh row over the hidden one.
  Queue(*raw_, {.cmid = "d:3",
                .op = "insert",
                .id = "n1",
                .data = R"({"space_id":"s1","slug":"again","name":"Again"})"});
  Touch("memory_note", "n1");
  s = Load(*raw_, "memory_note", "n1");
  // The state is "pending_update", not "pending_insert", because there is still a server row of
  // this id. The version is 1 all the same, since the insert builds a whole new row instead of
  // going on from the server's 3.
  EXPECT_EQ(s.state, "pending_update");
  EXPECT_EQ(s.eff["name"], "Again");
  EXPECT_EQ(s.eff["version"], 1);
  EXPECT_EQ(s.slug, "again");
}

TEST_F(MemoryOverlayTest, InsertOverAnExistingRowChangesNothing) {
  PutServer("memory_note", kServerNote);
  Queue(*raw_, {.cmid = "d:1", .op = "insert", .id = "n1", .data = R"({"name":"Local"})"});
  Touch("memory_note", "n1");
  Stored s = Load(*raw_, "memory_note", "n1");
  // The entry still counts as pending although it changes nothing in the row, so the state does
  // not tell whether eff differs from data.
  EXPECT_EQ(s.state, "pending_update");
  EXPECT_EQ(s.eff, json::parse(kServerNote));
}

TEST_F(MemoryOverlayTest, ArchiveSetsStatusAndSuccessor) {
  struct Case {
    const char* name;
    const char* model;
    const char* data;
    const char* status;
    json superseded_by;
  };
  // Only a note with a non-empty superseded_by_id becomes "superseded". The empty text counts as
  // no successor, and a space ignores the member, ends as "archived" and gets no superseded_by_id.
  const Case cases[] = {
      {"note replaced by another", "memory_note", R"({"superseded_by_id":"n9"})", "superseded",
       "n9"},
      {"note without a successor", "memory_note", R"({"superseded_by_id":""})", "archived",
       nullptr},
      {"space", "memory_space", R"({"superseded_by_id":"n9"})", "archived", nullptr},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id for each case, r1 to r3, keeps a case from working on the row and queue entry of
    // the one before.
    const std::string id = "r" + std::to_string(++n);
    PutServer(c.model, R"({"id":")" + id + R"(","space_id":"s1","status":"active"})");
    Queue(*raw_, {.cmid = "d:" + id,
                  .model = c.model,
                  .op = "archive",
                  .id = id,
                  .data = c.data,
                  .created_at = "2026-03-02T00:00:00.000000Z"});
    Touch(c.model, id);
    Stored s = Load(*raw_, c.model, id);
    EXPECT_EQ(s.eff["status"], c.status);
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.eff["archived_at"], "2026-03-02T00:00:00.000000Z");
    // A missing member reads as null here, so the cases without a successor pass whether the
    // member is null or absent.
    EXPECT_EQ(s.eff.value("superseded_by_id", json()), c.superseded_by);
  }
}

TEST_F(MemoryOverlayTest, OnlyUnsettledUnfoldedEntriesAreLaidOver) {
  struct Case {
    const char* state;
    const char* folded_into;
    int resolved;
    bool laid_over;
  };
  // The first seven cases go through the states alone; the last two keep the state "pending" and
  // show that a folded or a resolved entry is left out even so.
  const Case cases[] = {
      {"pending", nullptr, 0, true},    {"sending", nullptr, 0, true},
      {"applied", nullptr, 0, true},    {"stuck", nullptr, 0, true},
      {"done", nullptr, 0, false},      {"rejected", nullptr, 0, false},
      {"discarded", nullptr, 0, false}, {"pending", "d:head", 0, false},
      {"pending", nullptr, 1, false},
  };
  PutServer("memory_note", kServerNote);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + (c.folded_into ? " folded" : "") +
                 (c.resolved ? " resolved" : ""));
    // The cases share one server note, so the entry of the previous case has to go first;
    // otherwise its edit could still be laid over and hide a wrong result.
    Sql(*raw_, "DELETE FROM queue");
    const std::string cmid = "d:" + std::to_string(++n);
    Queue(*raw_, {.cmid = cmid, .id = "n1", .data = R"({"name":"Local"})", .state = c.state});
    Sql(*raw_, "UPDATE queue SET folded_into = ?, resolved = ? WHERE cmid = ?",
        {c.folded_into ? base::sqlite::Value(c.folded_into) : base::sqlite::Value(), c.resolved,
         cmid});
    Touch("memory_note", "n1");
    Stored s = Load(*raw_, "memory_note", "n1");
    EXPECT_EQ(s.eff["name"] == "Local", c.laid_over);
    EXPECT_EQ(s.state, c.laid_over ? "pending_update" : "synced");
  }
}

TEST_F(MemoryOverlayTest, EditOfARowThatDoesNotExistChangesNothing) {
  // An update and an archive both find nothing to work on, so no row is stored and no change is
  // reported for the id.
  Queue(*raw_, {.cmid = "d:1", .id = "ghost", .data = R"({"name":"X"})"});
  Queue(*raw_, {.cmid = "d:2", .op = "archive", .id = "ghost"});
  EXPECT_TRUE(TouchItems("memory_note", "ghost").empty());
  EXPECT_FALSE(Load(*raw_, "memory_note", "ghost").exists);
}

TEST_F(MemoryOverlayTest, LocalRowBelongsToTheParticipantOfItsLastMutation) {
  Queue(*raw_, {.cmid = "d:1",
                .model = "memory_space",
                .op = "insert",
                .id = "s9",
                .data = R"({"slug":"team","kind":"team"})"});
  Queue(*raw_, {.cmid = "d:2",
                .model = "memory_space",
                .id = "s9",
                .data = R"({"name":"Team"})",
                .principal = "human",
                .via = "web"});
  Touch("memory_space", "s9");
  Stored s = Load(*raw_, "memory_space", "s9");
  // The row goes to the human, who made the last mutation, while the state stays "pending_insert"
  // since there is no server row. A space is its own group and space: the id s9 gives both
  // "memory:s9" and the space_id.
  EXPECT_EQ(s.principal, "human");
  EXPECT_EQ(s.grp, "memory:s9");
  EXPECT_EQ(s.state, "pending_insert");
  EXPECT_EQ(s.eff["created_by"], json::parse(R"({"type":"agent","id":"ag1"})"));
  EXPECT_EQ(s.eff["updated_by"], json::parse(R"({"type":"human","id":"hu1"})"));
  EXPECT_EQ(s.space_id, "s9");
  EXPECT_EQ(s.kind, "team");
}

TEST_F(MemoryOverlayTest, GroupOfALocalRowFollowsItsModel) {
  struct Case {
    const char* model;
    const char* data;
    const char* grp;
  };
  // The two bindings differ in kind: the folder one is grouped by its machine even though it names
  // a space, the git_remote one by its space. A proposal's group has a prefix of its own, so space
  // s2 gives "memory_proposals:s2".
  const Case cases[] = {
      {"memory_binding", R"({"kind":"folder","machine_id":"m7","space_id":"s1"})", "machine:m7"},
      {"memory_binding", R"({"kind":"git_remote","pattern":"x","space_id":"s1"})", "memory:s1"},
      {"memory_proposal", R"({"space_id":"s2"})", "memory_proposals:s2"},
      {"memory_note", R"({"space_id":"s3"})", "memory:s3"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    const std::string id = "g" + std::to_string(++n);
    Queue(*raw_, {.cmid = "d:" + id, .model = c.model, .op = "insert", .id = id, .data = c.data});
    Touch(c.model, id);
    EXPECT_EQ(Load(*raw_, c.model, id).grp, c.grp);
  }
}

}  // namespace
}  // namespace kavro::replica::internal
