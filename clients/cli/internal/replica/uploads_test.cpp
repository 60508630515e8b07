/*
 * Tests how uploads waiting to be sent are recorded, listed, marked failed or done, and cleaned
 * from disk. A case usually adds records through the store, writes the matching files under
 * files/outbox or files/<id>, runs a clean-up, a wipe or a server page, and compares what is left
 * in the database and on disk. The two sides are separate, so a staged file outlives its record
 * until a clean-up runs. Times come from a clock the tests move by hand, and file ages are set
 * against it. Raw SQL puts in place what the store's own calls would not write, such as another
 * account's record.
 */
#include "replica/uploads.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <set>

#include "base/path.h"
#include "replica/internal/testutil.h"
#include "replica/pages.h"
#include "replica/tx.h"

namespace kavro::replica {
namespace {

using namespace testutil;
using std::chrono::seconds;

// Alike up to the last digit and rising from kA to kD, so the listing tests can tell order by id
// from order of insertion.
constexpr const char* kA = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kB = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5c";
constexpr const char* kC = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5d";
constexpr const char* kD = "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5e";

// True for folders as well as files. access follows symbolic links, so a link whose target is gone
// counts as missing.
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// Sets a file's modification time.
void Touch(const std::string& path, base::SysTime when) {
  // Split into whole seconds and the nanoseconds left over: 1.5 s after the epoch becomes {1,
  // 500000000}. This holds for times from the epoch on, since an earlier one would leave a
  // negative remainder.
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
  // utimensat takes the access time first and the modification time second; both get the same
  // value.
  const struct timespec times[2] = {{ns / 1000000000, ns % 1000000000},
                                    {ns / 1000000000, ns % 1000000000}};
  // A failed ASSERT only leaves this helper, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // to stop the test as well.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Short forms for the steps the cases share. The helpers that write assert success themselves, so
// a broken setup is reported where it happens.
class UploadsTest : public OutboxFixture {
 protected:
  // Leaves state, created_at and account unset, because the store fills them in when the record is
  // added. The digest has the length of a SHA-256 in hexadecimal but belongs to no file written
  // here.
  static Upload Record(const std::string& id, const std::string& issue = "i1") {
    Upload u;
    u.id = id;
    u.org_id = "o1";
    u.issue_id = issue;
    u.name = "shot.png";
    u.sha256 = std::string(64, 'a');
    u.content_type = "image/png";
    u.size = 42;
    u.principal = "agent";
    u.via = "mcp";
    return u;
  }
  // Drops the record that the store answers with; a test that needs it calls the store directly.
  void Add(const Upload& u) {
    auto st = store_->uploads().Add(c_, u);
    ASSERT_TRUE(st) << st.error().message;
  }
  // Puts a row in place as if the server had sent it to the agent in the group project:p1, without
  // going through a page.
  void Server(const std::string& model, const std::string& id) {
    auto st = store_->Update(c_, [&](Tx& tx) {
      return tx.PutServerRow("agent", "o1", "project:p1", model,
                             nlohmann::ordered_json{{"id", id}, {"project_id", "p1"}}, 1);
    });
    ASSERT_TRUE(st) << st.error().message;
  }
  // Takes the server's row away directly in a transaction. No delta page is applied, so the upload
  // records of a deleted issue stay, unlike in the test that uses PageWriter.
  void Gone(const std::string& model, const std::string& id) {
    auto st = store_->Update(c_, [&](Tx& tx) { return tx.DeleteServerRow("o1", model, id); });
    ASSERT_TRUE(st) << st.error().message;
  }
  std::string Home() const { return dir_.path(); }
  // The fixture's time, not the machine's. File ages must be counted back from it, or the limit of
  // 60 seconds would depend on when the tests run.
  base::SysTime Now() const {
    return base::SysTime(seconds(kEpoch)) + std::chrono::milliseconds(clock_ms_.load());
  }
};

TEST(SafeName, ReplacesSeparatorsAndNamesThatAreNoFile) {
  // Each slash, backslash and NUL becomes one underscore, while dots stay: "../x" gives ".._x".
  // Only an empty name, "." and ".." are replaced whole, so "..." passes unchanged. The NUL case
  // gives its length, as the string would otherwise end after "a".
  struct {
    std::string in, want;
  } cases[] = {
      {"../x", ".._x"}, {"a/b\\c", "a_b_c"}, {"..", "file"},
      {".", "file"},    {"", "file"},        {std::string("a\0b", 3), "a_b"},
      {"/", "_"},       {"...", "..."},      {"report v2.pdf", "report v2.pdf"},
  };
  for (const auto& tc : cases) EXPECT_EQ(SafeName(tc.in), tc.want) << tc.in;
}

TEST(AttachmentPaths, AreBuiltInsideTheFilesFolder) {
  auto staged = OutboxPath("/h", kA);
  ASSERT_TRUE(staged) << staged.error().message;
  EXPECT_EQ(*staged, std::string("/h/files/outbox/") + kA);
  // The three slashes turn into underscores, so the whole name stays a single component below the
  // attachment's folder.
  auto cached = CachedPath("/h", kA, "../../etc/passwd");
  ASSERT_TRUE(cached) << cached.error().message;
  EXPECT_EQ(*cached, std::string("/h/files/") + kA + "/.._.._etc_passwd");
  // Upper-case hexadecimal digits are accepted too. Only the acceptance is checked, not how the
  // path spells them.
  const std::string upper = "0190A1B2-C3D4-7E5F-8A9B-0C1D2E3F4A5B";
  EXPECT_TRUE(OutboxPath("/h", upper));
}

// Adds nothing to the fixture; it gives the refused ids a suite name of their own.
class RefusedIDs : public UploadsTest {};

TEST_F(RefusedIDs, BuildNoPathAndWriteNoRecord) {
  // Two of these have the right length of 36 and fail on content alone: one has 35 good characters
  // and a NUL, the other a slash where the first hyphen belongs. A check of the length only would
  // let both through.
  const std::string ids[] = {
      "../../x",
      "..",
      ".",
      "",
      "a/b",
      "outbox",
      std::string(kA) + "/..",
      std::string("0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5\0", 36),
      "0190a1b2/c3d4-7e5f-8a9b-0c1d2e3f4a5b",
      "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5",    // one digit short
      "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5bb",  // one digit long
      "0190a1b2c3d47e5f8a9b0c1d2e3f4a5b",       // no hyphens
      "0190a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5g",   // not hexadecimal
  };
  // Must listen before the loop starts, so that anything a refused Add published would be caught.
  Recorder events(store_->bus());
  // Each id goes through the validator, both path builders and Add, which must all agree; the last
  // three report the same kind of error.
  for (const std::string& id : ids) {
    EXPECT_FALSE(ValidAttachmentID(id)) << id;
    auto staged = OutboxPath(Home(), id);
    ASSERT_FALSE(staged) << id;
    EXPECT_TRUE(base::Is(staged.error(), kBadAttachmentID)) << id;
    auto cached = CachedPath(Home(), id, "x");
    ASSERT_FALSE(cached) << id;
    EXPECT_TRUE(base::Is(cached.error(), kBadAttachmentID)) << id;
    auto st = store_->uploads().Add(c_, Record(id));
    ASSERT_FALSE(st) << id;
    EXPECT_TRUE(base::Is(st.error(), kBadAttachmentID)) << id;
  }
  EXPECT_EQ(OutboxPath(Home(), "../../x").error().message, "invalid attachment id \"../../x\"");
  // The refusal comes before any effect: thirteen tries leave neither a row nor an event.
  EXPECT_EQ(Count(*raw_, "SELECT count(*) FROM uploads"), 0);
  EXPECT_TRUE(events.Take().empty());
}

TEST_F(UploadsTest, AddingTwiceKeepsTheFirstRecordAndAnnouncesBothTimes) {
  Recorder events(store_->bus());
  Upload first = Record(kA);
  // Only the first record has a comment and only the second a project, so a merge of the two would
  // show up in the comparison.
  first.comment_id = "c1";
  Add(first);
  // Moves the clock so that a rewritten created_at would differ from the first one.
  Advance(std::chrono::milliseconds(1500));
  Upload second = Record(kA, "i2");
  second.name = "other.txt";
  second.project_id = "p1";
  auto again = store_->uploads().Add(c_, second);
  ASSERT_TRUE(again) << again.error().message;

  auto got = store_->uploads().Get(c_, kA);
  ASSERT_TRUE(got) << got.error().message;
  // What is kept is the first record plus the two values the store filled in. No one is signed in,
  // so the account stays empty.
  Upload want = first;
  want.state = "pending";
  want.created_at = "2026-01-01T00:00:00.000000Z";
  EXPECT_EQ(*got, want);
  EXPECT_EQ(*again, want);  // the answer is the record kept
  // Empty project and comment ids are stored as NULL.
  EXPECT_EQ(Text(*raw_,
                 "SELECT coalesce(project_id, 'NULL') || coalesce(comment_id, 'NULL') || "
                 "coalesce(error, 'NULL') FROM uploads"),
            "NULLc1NULL");

  auto published = events.Take();
  ASSERT_EQ(published.size(), 2u);
  const std::vector<ChangeItem> first_items = {{"o1", "attachment", kA, "upsert"},
                                               {"o1", "issue", "i1", "upsert"}};
  // The second event names i2, although the record kept still belongs to i1: the issue announced
  // is the one in the request.
  const std::vector<ChangeItem> second_items = {{"o1", "attachment", kA, "upsert"},
                                                {"o1", "issue", "i2", "upsert"}};
  EXPECT_EQ(published[0].type, kEventChanges);
  EXPECT_EQ(published[0].items, first_items);
  EXPECT_EQ(published[1].type, kEventChanges);
  EXPECT_EQ(published[1].items, second_items);
}

TEST_F(UploadsTest, ListsFiltersAndCountsAttempts) {
  // Added before kA at the same clock time, so the expected order kA, kB can only come from the
  // id.
  Add(Record(kB, "i1"));
  Add(Record(kA, "i1"));  // same time: by id
  Advance(seconds(1));
  Add(Record(kC, "i2"));
  // The last argument says whether the failure is final. With false the upload stays pending and
  // only its attempts grow; with true it becomes failed.
  ASSERT_TRUE(store_->uploads().Failed(c_, kC, "", false));
  ASSERT_TRUE(store_->uploads().Failed(c_, kB, "413 too large", true));

  // An empty issue or state sets no condition. EXPECT is used because ASSERT cannot stand in a
  // lambda that returns a value.
  auto ids = [&](std::string_view issue, std::string_view state) {
    auto listed = store_->uploads().List(c_, issue, state);
    EXPECT_TRUE(listed) << listed.error().message;
    std::vector<std::string> out;
    if (listed) {
      for (const Upload& u : *listed) out.push_back(u.id);
    }
    return out;
  };
  // kB is failed by now, so "i1" with "pending" leaves kA alone, while "i1" with no state gives
  // both.
  struct {
    std::string issue, state;
    std::vector<std::string> want;
  } cases[] = {
      {"", "", {kA, kB, kC}},  {"i1", "", {kA, kB}}, {"", "pending", {kA, kC}},
      {"i1", "pending", {kA}}, {"", "failed", {kB}}, {"i3", "", {}},
  };
  for (const auto& tc : cases) EXPECT_EQ(ids(tc.issue, tc.state), tc.want) << tc.issue << tc.state;

  auto retried = store_->uploads().Get(c_, kC);
  ASSERT_TRUE(retried);
  EXPECT_EQ(retried->state, "pending");
  EXPECT_EQ(retried->attempts, 1);
  EXPECT_EQ(retried->error, "");
  // The record reads back an empty error, but the column holds NULL, as with the other optional
  // texts.
  EXPECT_EQ(Text(*raw_, "SELECT coalesce(error, 'NULL') FROM uploads WHERE id = ?", {kC}), "NULL");
  auto refused = store_->uploads().Get(c_, kB);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->state, "failed");
  EXPECT_EQ(refused->attempts, 1);
  EXPECT_EQ(refused->error, "413 too large");
  EXPECT_EQ(refused->created_at, "2026-01-01T00:00:00.000000Z");

  // Done deletes the record instead of marking it, whatever its state: kB had failed for good and
  // is not found afterwards.
  ASSERT_TRUE(store_->uploads().Done(c_, kB));
  auto gone = store_->uploads().Get(c_, kB);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), kNotFound));
}

TEST_F(UploadsTest, WritesAreRefusedOnAWipedCopy) {
  Add(Record(kA));
  ASSERT_TRUE(store_->WipeMachine("machine_revoked"));
  std::vector<std::pair<std::string, base::Status>> writes;
  auto added = store_->uploads().Add(c_, Record(kB));
  // Add answers with a record and the other two with a plain status, so its outcome is turned into
  // a status for the shared loop.
  writes.emplace_back("add", added ? base::Status() : base::Fail(added.error()));
  writes.emplace_back("failed", store_->uploads().Failed(c_, kA, "x", true));
  writes.emplace_back("done", store_->uploads().Done(c_, kA));
  for (const auto& [name, st] : writes) {
    ASSERT_FALSE(st) << name;
    // The error must name the wipe itself, so that a caller can tell it from a record that is
    // simply missing.
    EXPECT_TRUE(base::Is(st.error(), kWiped)) << name;
  }
}

TEST_F(UploadsTest, WipeFilesRemovesTheFilesFolder) {
  dir_.Write(std::string("files/outbox/") + kA, "bytes");
  dir_.Write(std::string("files/") + kB + "/a.txt", "bytes");
  dir_.Write("kept", "x");
  // The free function knows only the home folder and asks for no records, so staged and downloaded
  // files go alike. The store's method of the same name spares some of them.
  ASSERT_TRUE(WipeFiles(Home()));
  EXPECT_FALSE(Exists(dir_.Join("files")));
  EXPECT_EQ(dir_.Read("kept"), "x");
  EXPECT_TRUE(WipeFiles(Home()));  // nothing left: no error
}

TEST_F(UploadsTest, CleanFilesKeepsWhatIsStillNeeded) {
  Server("issue", "i1");
  Server("issue", "i2");
  Server("attachment", kA);
  Server("attachment", kD);
  Gone("attachment", kD);  // deleted on the server: its folder goes
  Add(Record(kB, "i1"));   // staged for a live issue
  Add(Record(kC, "i2"));   // staged for an issue the copy lacks below
  Gone("issue", "i2");

  const std::string files = dir_.Join("files");
  // rel is a path below files, age is counted back from the fixture's clock, and kept is what the
  // clean-up must decide.
  struct File {
    std::string rel;
    seconds age;
    bool kept;
  } cases[] = {
      {std::string(kA) + "/shot.png", seconds(3600), true},  // a live attachment
      {std::string(kB) + "/shot.png", seconds(3600), true},  // an upload record
      {std::string(kD) + "/shot.png", seconds(0), false},    // attachment row deleted
      {"stray/inner/file", seconds(3600), false},            // a folder of nothing known
      {"plain.txt", seconds(3600), true},                    // a plain file stays
      {std::string("outbox/") + kB, seconds(3600), true},    // its record exists
      {std::string("outbox/") + kC, seconds(3600), true},    // its record stays, issue or not
      {"outbox/orphan-old", seconds(61), false},             // no record, older than 60 s
      {"outbox/orphan-young", seconds(59), true},            // may be staged just now
  };
  for (const File& f : cases) {
    // The file is written first and aged afterwards, because writing sets its modification time to
    // the machine's present.
    const std::string path = dir_.Write("files/" + f.rel, "bytes");
    ASSERT_NO_FATAL_FAILURE(Touch(path, Now() - f.age));
  }
  // A folder inside the outbox is judged like a file there: at 120 seconds and without a record,
  // it is past the limit of 60 and goes.
  ASSERT_TRUE(::mkdir(dir_.Join("files/outbox/old-folder").c_str(), 0700) == 0);
  ASSERT_NO_FATAL_FAILURE(Touch(dir_.Join("files/outbox/old-folder"), Now() - seconds(120)));

  auto st = store_->uploads().CleanFiles(c_, Home());
  ASSERT_TRUE(st) << st.error().message;
  // The folder of kD goes at age 0, so the waiting time protects only entries of the outbox, not
  // the attachment folders.
  for (const File& f : cases) {
    EXPECT_EQ(Exists(base::path::Join(files, f.rel)), f.kept) << f.rel;
  }
  EXPECT_FALSE(Exists(dir_.Join("files/stray")));
  EXPECT_FALSE(Exists(dir_.Join("files/outbox/old-folder")));
  EXPECT_TRUE(Exists(dir_.Join("files/outbox")));

  // The clean-up deletes files, not records: the upload for i2 is still listed though its issue is
  // gone.
  auto left = store_->uploads().List(c_, "", "");
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 2u);
  EXPECT_EQ((*left)[0].id, kB);
  EXPECT_EQ((*left)[1].id, kC);

  // An empty outbox folder stays too, and a missing files folder is nothing to do.
  ASSERT_TRUE(store_->uploads().Done(c_, kB));
  ASSERT_TRUE(store_->uploads().Done(c_, kC));
  (void)::unlink(dir_.Join(std::string("files/outbox/") + kC).c_str());
  // Now that its record is done, this file is an orphan, and at an hour old it is well past the
  // limit.
  ASSERT_NO_FATAL_FAILURE(Touch(dir_.Join("files/outbox/") + kB, Now() - seconds(3600)));
  ASSERT_TRUE(store_->uploads().CleanFiles(c_, Home()));
  EXPECT_TRUE(Exists(dir_.Join("files/outbox")));
  EXPECT_FALSE(Exists(dir_.Join("files/outbox/") + kB));
  ASSERT_TRUE(WipeFiles(Home()));
  EXPECT_TRUE(store_->uploads().CleanFiles(c_, Home()));
}

// Only the server's word drops an upload for its issue: the deletion of the issue, received in a
// delta page, takes the records of its uploads that were refused for good, announced as deleted
// attachments, whose staged files then go. Those still pending stay, for the server to answer
// their writers; those of a live issue, or of one the copy lacks, stay.
TEST_F(UploadsTest, AnIssueDeletedOnTheServerTakesItsFailedUploads) {
  Server("issue", "i1");
  Server("issue", "i2");
  ASSERT_TRUE(store_->Update(c_, [](Tx& tx) { return tx.AddGroup("agent", "o1", "project:p1"); }));
  Add(Record(kA, "i1"));
  Add(Record(kB, "i2"));
  Add(Record(kC, "i2"));
  Add(Record(kD, "i-not-here"));
  // kC is left out on purpose: it shares issue i2 with kB but is still pending, so state alone
  // decides between them.
  for (const char* id : {kA, kB, kD}) {
    ASSERT_TRUE(store_->uploads().Failed(c_, id, "HTTP 404", true));
  }
  for (const char* id : {kA, kB, kC, kD}) dir_.Write(std::string("files/outbox/") + id, "bytes");
  // Subscribed before the page is applied, so that its announcements are waiting when the loop
  // below drains them.
  Subscription sub = store_->bus().Subscribe(0);

  // The callbacks have no influence here: the first answers true to everything and the second does
  // nothing.
  PageWriter writer(
      *store_, "agent", "o1", [](std::string_view) { return true; }, [] {});
  auto state = store_->State(c_, "agent", "o1");
  ASSERT_TRUE(state) << state.error().message;
  // One change, the deletion of i2, in the group the agent was given above.
  DeltaPage page{
      .sync_id = 5,
      .changes = {
          {.sync_id = 5, .group = "project:p1", .op = "delete", .model = "issue", .id = "i2"}}};
  ASSERT_TRUE(writer.ApplyDelta(c_, page, *state));
  std::set<std::string> announced;
  // TryRecv does not wait, so this relies on the events being published by the time ApplyDelta
  // returns.
  while (auto e = sub.ch->TryRecv()) {
    for (const ChangeItem& item : e->items) {
      if (item.model == "attachment" && item.op == "delete") announced.insert(item.id);
    }
  }
  EXPECT_EQ(announced, std::set<std::string>{kB});
  // Gets all four ids and must find out itself which have lost their record; only the file of kB
  // may go.
  store_->uploads().RemoveUnrecorded(Home(), {kA, kB, kC, kD});
  const struct {
    const char* id;
    bool kept;
  } cases[] = {{kA, true}, {kB, false}, {kC, true}, {kD, true}};
  for (const auto& tc : cases) {
    EXPECT_EQ(store_->uploads().Get(c_, tc.id).has_value(), tc.kept) << tc.id;
    EXPECT_EQ(Exists(dir_.Join("files/outbox/") + tc.id), tc.kept) << tc.id;
  }
}

// An upload is recorded under the account its participant is signed in to, as a queued write
// is; the sign-out of the agent gives its records that name no account (staged before records
// named one) its account, so that they wait for its next sign-in, and leaves the person's.
TEST_F(UploadsTest, AnUploadIsRecordedUnderItsParticipantsAccount) {
  Add(Record(kA));  // before anyone was signed in: no account
  Upload persons_before = Record(kB);
  persons_before.principal = "human";
  Add(persons_before);
  ASSERT_TRUE(store_->UpdateIdentity(c_, [](Identity& id) {
    id.server = "https://a";
    id.account_id = "acc";
    id.human_id = "hu1";
  }));
  Add(Record(kC));
  Upload persons = Record(kD);
  persons.principal = "human";
  Add(persons);
  // The "?" equals no account expected below, so a record that cannot be read fails the comparison
  // too.
  auto account_of = [&](const char* id) {
    auto u = store_->uploads().Get(c_, id);
    EXPECT_TRUE(u) << u.error().message;
    return u ? u->account : "?";
  };
  // Signing in does not reach back: a record added earlier keeps its empty account until the
  // sign-out below.
  EXPECT_EQ(account_of(kA), "");
  // An account is the server, a space and an id: account_id for the agent, human_id for the
  // person.
  EXPECT_EQ(account_of(kC), "https://a acc");
  EXPECT_EQ(account_of(kD), "https://a hu1");

  // Called on the outbox, yet it changes upload records too. Both kA and kB name no account, but
  // only kA is the agent's and is given one.
  ASSERT_TRUE(store_->outbox().KeepForSignOut(c_, kAgent, "signin-1"));
  EXPECT_EQ(account_of(kA), "https://a acc");
  EXPECT_EQ(account_of(kB), "");
}

// What the copy lacks says nothing of an upload's issue: the copy may be another account's, or
// the organisation's rows may be on their way, or another participant's group given up. No
// upload, of any participant or account, goes with the clean-up for an issue the copy lacks.
TEST_F(UploadsTest, NoUploadGoesForAnIssueTheCopyLacks) {
  Server("project", "p1");  // the copy holds rows of o1
  const struct Case {
    const char* name;
    const char* principal;
    const char* account;
  } cases[] = {
      {"the agent's own", "agent", "https://a acc"},
      {"the agent's, naming no account", "agent", ""},
      {"the person's, one account with the agent", "human", "https://a hu1"},
      {"another account's", "agent", "https://a bob"},
  };
  ASSERT_TRUE(store_->UpdateIdentity(c_, [&](Identity& id) {
    id.server = "https://a";
    id.account_id = "acc";
    id.human_id = "hu1";
    // The same value as account_id, which makes the person and the agent share one account, as the
    // third case needs.
    id.human_account_id = "acc";
  }));
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Upload u = Record(kA, "i-gone");
    u.principal = tc.principal;
    Add(u);
    // Add stamps the account signed in now, so the one of the case is written over it. No WHERE is
    // needed while the table holds a single record.
    Sql(*raw_, "UPDATE uploads SET account = ?", {tc.account});
    const std::string staged = dir_.Write(std::string("files/outbox/") + kA, "bytes");
    // An hour is past the limit for orphans, so only the record can be what keeps the file.
    ASSERT_NO_FATAL_FAILURE(Touch(staged, Now() - seconds(3600)));

    auto st = store_->uploads().CleanFiles(c_, Home());
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_TRUE(store_->uploads().Get(c_, kA).has_value());
    EXPECT_TRUE(Exists(staged));
    // The next case uses kA again, and Add would otherwise keep the record of this one.
    Sql(*raw_, "DELETE FROM uploads");
  }
}

// The wipe of a revoked machine's copy keeps the uploads another account staged, as it keeps the
// writes it queued, and the wipe of the files folder keeps their staged files; with none left the
// whole folder goes.
TEST_F(UploadsTest, AMachineWipeKeepsAnotherAccountsUploadsAndTheirStagedFiles) {
  ASSERT_TRUE(store_->UpdateIdentity(c_, [](Identity& id) {
    id.server = "https://a";
    id.account_id = "acc";
  }));
  for (const char* id : {kA, kB, kC}) {
    Add(Record(id));
    dir_.Write(std::string("files/outbox/") + id, "bytes");
  }
  // All three were stamped with the signed-in account. Now kB is another account's and kC names
  // none, which the wipe treats like the machine's own.
  Sql(*raw_, "UPDATE uploads SET account = 'https://a bob' WHERE id = ?", {kB});
  Sql(*raw_, "UPDATE uploads SET account = '' WHERE id = ?", {kC});
  // A downloaded attachment with no upload record; nothing spares it.
  dir_.Write(std::string("files/") + kD + "/a.txt", "downloaded");

  ASSERT_TRUE(store_->WipeMachine("machine_revoked"));
  // Reading still works on a wiped copy, though the store's upload writes are refused there.
  auto left = store_->uploads().List(c_, "", "");
  ASSERT_TRUE(left) << left.error().message;
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ((*left)[0].id, kB);
  // Looks at the records left before deleting, so it must run after the wipe of the copy: kB still
  // has a record and keeps its staged file.
  auto wiped = store_->uploads().WipeFiles(c_, Home());
  ASSERT_TRUE(wiped) << wiped.error().message;
  EXPECT_EQ(dir_.Read(std::string("files/outbox/") + kB), "bytes");
  for (const std::string& rel :
       {std::string("outbox/") + kA, std::string("outbox/") + kC, std::string(kD)}) {
    EXPECT_FALSE(Exists(dir_.Join("files/" + rel))) << rel;
  }

  // Done through raw SQL, because the store refuses its own upload writes once the copy is wiped.
  Sql(*raw_, "DELETE FROM uploads");
  ASSERT_TRUE(store_->uploads().WipeFiles(c_, Home()));
  EXPECT_FALSE(Exists(dir_.Join("files")));
}

TEST_F(UploadsTest, FailedUploadsCountBesideTheirParticipantsRefusedWrites) {
  Upload human = Record(kC);
  human.principal = "human";
  for (const Upload& u : {Record(kA), Record(kB), human, Record(kD)}) Add(u);
  for (const char* id : {kA, kB}) ASSERT_TRUE(store_->uploads().Failed(c_, id, "HTTP 403", true));
  // Another account's failure waits for its sign-in, as its refused writes do.
  ASSERT_TRUE(store_->uploads().Failed(c_, kD, "HTTP 403", true));
  Sql(*raw_, "UPDATE uploads SET account = 'https://a bob' WHERE id = ?", {kD});
  // Not final, so kC stays pending. The person then has no entry in the result at all, rather than
  // one of zero.
  ASSERT_TRUE(store_->uploads().Failed(c_, kC, "HTTP 503", false));  // may still go

  auto failed = store_->uploads().FailedByPrincipal(c_);
  ASSERT_TRUE(failed) << failed.error().message;
  // The two are kA and kB: kD is left out for its account and kC for its state.
  EXPECT_EQ(*failed, (std::map<std::string, int64_t>{{"agent", 2}}));
  base::json::Value queue = {{"agent", {{"unsent", 0}, {"stuck", 0}, {"rejected", 1}}},
                             {"human", {{"unsent", 1}, {"stuck", 0}, {"rejected", 0}}}};
  // A count is added only where it is above zero and the queue already has the participant, so
  // "human" stays unchanged and "someone" gets no entry.
  PutFailedUploads(queue, {{"agent", 2}, {"human", 0}, {"someone", 3}});
  EXPECT_EQ(queue.dump(), R"({"agent":{"unsent":0,"stuck":0,"rejected":1,"failed_uploads":2},)"
                          R"("human":{"unsent":1,"stuck":0,"rejected":0}})");
}

TEST_F(UploadsTest, CleanFilesRemovesNothingWhenTheRecordsCannotBeRead) {
  Add(Record(kB, "i-gone"));
  // Nothing known stands behind this folder or the old orphan, so a clean-up that took unreadable
  // records for none would delete both.
  const std::string folder = dir_.Write(std::string("files/") + kA + "/a.txt", "x");
  const std::string orphan = dir_.Write("files/outbox/orphan", "x");
  ASSERT_NO_FATAL_FAILURE(Touch(orphan, Now() - seconds(3600)));
  // Makes reading the records fail while keeping the row, which is counted under the new name at
  // the end.
  Sql(*raw_, "ALTER TABLE uploads RENAME TO uploads_away");

  auto st = store_->uploads().CleanFiles(c_, Home());
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message.find("uploads"), std::string::npos) << st.error().message;
  EXPECT_TRUE(Exists(folder));
  EXPECT_TRUE(Exists(orphan));
  EXPECT_EQ(Count(*raw_, "SELECT count(*) FROM uploads_away"), 1);
}

TEST_F(UploadsTest, CleanFilesReportsAFilesFolderThatCannotBeListed) {
  // A plain file where the folder should be. A missing folder counts as success, but this must
  // come back as an error with its errno.
  dir_.Write("files", "not a folder");
  auto st = store_->uploads().CleanFiles(c_, Home());
  ASSERT_FALSE(st);
  EXPECT_EQ(base::ErrnoOf(st.error()), ENOTDIR);
}

}  // namespace
}  // namespace kavro::replica
