#include "attach/attach.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "auth/manager.h"
#include "base/filewatch.h"
#include "base/sha256.h"
#include "base/sqlite.h"
#include "fakeserver/fakeserver.h"
#include "replica/id.h"
#include "syncer/syncer_testutil.h"
#include "testsupport/tempdir.h"

namespace kavro::attach {
namespace {

using fakeserver::JSONAnswer;
using std::chrono::milliseconds;

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

int Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// A home folder with the agent signed in at the fake server, its replica and an uploader whose
// clients and clock the test controls.
class Attachments : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = replica::Open(f_.home.Join("cache.db"));
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = std::move(*opened);
    uploader_ = std::make_unique<Uploader>(Uploader::Options{
        .store = store_.get(),
        .home = f_.home.path(),
        .client = [this](std::string_view participant) -> std::optional<serverapi::AccountClient> {
          if (participant != replica::kAgent || !agent_signed_in_) return std::nullopt;
          return serverapi::AccountClient{
              f_.client,
              agent_account_.value_or(store_->Identity(base::Cancel()).Account(participant))};
        },
        .log =
            [this](std::string_view line) {
              std::lock_guard<std::mutex> lock(log_mu_);
              log_.emplace_back(line);
            },
        .now = [this] { return now_; }});
  }

  replica::Upload Staged(std::string data, std::string name = "shot.png",
                         std::string principal = "agent") {
    replica::Upload u{.org_id = "org-1",
                      .project_id = "proj-1",
                      .issue_id = "issue-1",
                      .name = std::move(name),
                      .principal = std::move(principal),
                      .via = "mcp"};
    auto staged = Stage(base::Cancel(), *store_, f_.home.path(), data, u);
    EXPECT_TRUE(staged) << staged.error().message;
    return staged ? *staged : replica::Upload{};
  }

  replica::Upload Record(const std::string& id) {
    auto r = store_->uploads().Get(base::Cancel(), id);
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : replica::Upload{};
  }

  std::string Outbox(const std::string& id) { return *replica::OutboxPath(f_.home.path(), id); }
  std::string Downloaded(const std::string& id, const std::string& name) {
    return *replica::CachedPath(f_.home.path(), id, name);
  }

  serverapi::ClientFixture f_;
  std::unique_ptr<replica::Store> store_;
  std::unique_ptr<Uploader> uploader_;
  bool agent_signed_in_ = true;
  // The account of the agent's sign-in; none: the one the replica's identity names.
  std::optional<std::string> agent_account_;
  base::Clock::time_point now_ = base::Clock::now();
  std::mutex log_mu_;  // guards log_, which the uploader's thread may write
  std::vector<std::string> log_;
};

TEST_F(Attachments, StagingRecordsTheFileWithItsDigestAndType) {
  const replica::Upload u = Staged(kPNG, "shot.txt");
  EXPECT_TRUE(replica::ValidAttachmentID(u.id)) << u.id;
  EXPECT_EQ(u.sha256, base::Sha256Hex(kPNG));
  EXPECT_EQ(u.size, static_cast<int64_t>(kPNG.size()));
  EXPECT_EQ(u.content_type, "image/png");
  EXPECT_EQ(u.state, "pending");
  EXPECT_EQ(u.principal, "agent");
  EXPECT_EQ(f_.home.Read("files/outbox/" + u.id), kPNG);
  EXPECT_EQ(Mode(Outbox(u.id)), 0600);
  EXPECT_EQ(Record(u.id), u);

  // A given id is kept.
  const std::string id = replica::NewID();
  replica::Upload given{.id = id,
                        .org_id = "o",
                        .issue_id = "i",
                        .name = "a.json",
                        .principal = "human",
                        .via = "web"};
  auto staged = Stage(base::Cancel(), *store_, f_.home.path(), R"({"a":1})", given);
  ASSERT_TRUE(staged) << staged.error().message;
  EXPECT_EQ(staged->id, id);
  EXPECT_EQ(staged->content_type, "application/json");
}

TEST_F(Attachments, StagingRefusesOver25MiBAndOnAWipedCopyWritingNothing) {
  const std::string limit(kMaxSize, 'x');
  EXPECT_EQ(Staged(limit, "big.txt").size, kMaxSize);

  replica::Upload u{.id = replica::NewID(),
                    .org_id = "o",
                    .issue_id = "i",
                    .name = "n",
                    .principal = "agent",
                    .via = "mcp"};
  auto over = Stage(base::Cancel(), *store_, f_.home.path(), limit + "x", u);
  ASSERT_FALSE(over);
  EXPECT_TRUE(base::Is(over.error(), kTooLarge));
  EXPECT_EQ(over.error().message, "attachment_too_large");
  EXPECT_FALSE(Exists(Outbox(u.id)));
  EXPECT_FALSE(store_->uploads().Get(base::Cancel(), u.id));

  ASSERT_TRUE(store_->WipeMachine("machine_revoked"));
  auto wiped = Stage(base::Cancel(), *store_, f_.home.path(), "x", u);
  ASSERT_FALSE(wiped);
  EXPECT_TRUE(base::Is(wiped.error(), replica::kWiped));
  EXPECT_FALSE(Exists(Outbox(u.id)));
}

TEST_F(Attachments, APassSendsTheBytesAndKeepsThemAsTheDownloadedCopy) {
  const replica::Upload u = Staged(kPNG);
  replica::Upload comment = Staged("words", "note.md", "human");
  uploader_->Once(base::Cancel());

  const auto held = f_.fake->store().GetAttachment(u.id);
  ASSERT_TRUE(held);
  EXPECT_EQ(held->data, kPNG);
  EXPECT_EQ(held->issue, "issue-1");
  EXPECT_EQ(held->name, "shot.png");
  EXPECT_EQ(held->org, "org-1");
  EXPECT_EQ(held->content_type, "image/png");
  EXPECT_EQ(held->via, "mcp");
  auto requests = f_.fake->RequestsTo("/v1/attachments");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].raw_query, "id=" + u.id + "&issue=issue-1&name=shot.png");
  EXPECT_EQ(requests[0].headers.Get("Authorization"), "Bearer " + f_.signin.tokens.access_token);
  // The person's upload goes out with the agent's client when the person is not signed in.
  EXPECT_EQ(f_.fake->store().GetAttachment(comment.id)->data, "words");

  EXPECT_FALSE(store_->uploads().Get(base::Cancel(), u.id));
  EXPECT_FALSE(Exists(Outbox(u.id)));
  EXPECT_TRUE(Cached(f_.home.path(), u.id, "shot.png"));
  EXPECT_EQ(f_.home.Read("files/" + u.id + "/shot.png"), kPNG);
  EXPECT_TRUE(log_.empty());
}

// An upload goes only under the sign-in of its participant to the account it was staged under:
// not while the agent is signed in to another account, and a person's upload not with the agent's
// sign-in for want of the person's. One that waits so holds none of the others back.
TEST_F(Attachments, AnUploadGoesOnlyUnderTheSignInOfItsAccount) {
  ASSERT_TRUE(store_->UpdateIdentity(base::Cancel(), [](replica::Identity& id) {
    id.server = "https://a";
    id.account_id = "acc";
    id.human_id = "hu1";
  }));
  const replica::Upload persons = Staged("theirs", "theirs.txt", "human");
  const replica::Upload agents = Staged(kPNG);
  EXPECT_EQ(persons.account, "https://a hu1");
  EXPECT_EQ(agents.account, "https://a acc");

  agent_account_ = "https://a bob";
  uploader_->Once(base::Cancel());
  EXPECT_TRUE(f_.fake->RequestsTo("/v1/attachments").empty());

  agent_account_.reset();
  uploader_->Once(base::Cancel());
  EXPECT_TRUE(f_.fake->store().GetAttachment(agents.id));
  EXPECT_FALSE(f_.fake->store().GetAttachment(persons.id));
  EXPECT_EQ(f_.fake->RequestsTo("/v1/attachments").size(), 1u);
  EXPECT_EQ(Record(persons.id).state, "pending");
  EXPECT_EQ(Record(persons.id).attempts, 0);
  EXPECT_TRUE(log_.empty());
}

// A file of an earlier version, whose uploads named no account, holds the agent's and the
// person's uploads staged for the account "a". Opened by this version, each names the account it
// was made for, and none goes under a sign-in to another account, whichever participant switched
// and however: the agent signed in elsewhere with no sign-out before, the app signing the person
// in elsewhere, or the agent signed out and in elsewhere while the person has no sign-in. Back on
// "a", both go.
TEST_F(Attachments, AnOlderFilesUploadsGoOnlyUnderTheAccountTheyWereMadeFor) {
  const std::string agent_a = "https://a acc", person_a = "https://a hu1";
  struct Case {
    const char* name;
    std::optional<std::string> agent;   // the account of the agent's sign-in; none: signed out
    std::optional<std::string> person;  // the person's
  } cases[] = {
      {"the agent signed in to b, with or without a sign-out before, the person not signed in",
       "https://b bob", std::nullopt},
      {"the person signed in to b through the app", "https://b bob", "https://b hu2"},
      {"the person alone, signed in to b", std::nullopt, "https://b hu2"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testsupport::TempDir home;
    std::vector<std::string> ids;
    {
      auto opened = replica::Open(home.Join("cache.db"));
      ASSERT_TRUE(opened) << opened.error().message;
      replica::Store& store = **opened;
      ASSERT_TRUE(store.UpdateIdentity(base::Cancel(), [](replica::Identity& id) {
        id.server = "https://a";
        id.account_id = "acc";
        id.human_id = "hu1";
      }));
      for (const char* who : {"agent", "human"}) {
        auto staged = Stage(base::Cancel(), store, home.path(), who,
                            {.org_id = "org-1",
                             .issue_id = "issue-1",
                             .name = std::string(who) + ".txt",
                             .principal = who,
                             .via = "mcp"});
        ASSERT_TRUE(staged) << staged.error().message;
        ids.push_back(staged->id);
      }
    }
    // As the version before made them.
    {
      auto pool = base::sqlite::Pool::OpenWriter(home.Join("cache.db"));
      ASSERT_TRUE(pool);
      ASSERT_TRUE((*pool)->Exec(base::Cancel(), "UPDATE uploads SET account = ''"));
      ASSERT_TRUE(
          (*pool)->Exec(base::Cancel(), "DELETE FROM replica_meta WHERE key = 'accounts_named'"));
    }
    auto opened = replica::Open(home.Join("cache.db"));
    ASSERT_TRUE(opened) << opened.error().message;
    replica::Store& store = **opened;
    for (const std::string& id : ids) {
      auto u = store.uploads().Get(base::Cancel(), id);
      ASSERT_TRUE(u);
      EXPECT_EQ(u->account, u->principal == "agent" ? agent_a : person_a);
    }

    std::optional<std::string> agent = tc.agent, person = tc.person;
    Uploader uploader(
        {.store = &store,
         .home = home.path(),
         .client = [&](std::string_view who) -> std::optional<serverapi::AccountClient> {
           const std::optional<std::string>& account = who == replica::kAgent ? agent : person;
           if (!account) return std::nullopt;
           return serverapi::AccountClient{f_.client, *account};
         }});
    const size_t posted = f_.fake->RequestsTo("/v1/attachments").size();
    uploader.Once(base::Cancel());
    EXPECT_EQ(f_.fake->RequestsTo("/v1/attachments").size(), posted);

    agent = agent_a;
    person = person_a;
    uploader.Once(base::Cancel());
    for (const std::string& id : ids) EXPECT_TRUE(f_.fake->store().GetAttachment(id)) << id;
  }
}

// A refusal for good is logged once, where it happens; one for the moment is not.
TEST_F(Attachments, RefusalsForTheMomentStayPendingAndOthersFail) {
  struct Case {
    int status;
    std::string body;
    std::string state;
    std::string error;  // as the record keeps it
    std::string log;    // after "attachment <id>: "; empty: no line
    bool kept = true;   // its staged file stays
  };
  const std::string refused = R"({"code":"refused"})";
  const std::string issue_gone = R"({"status":404,"code":"issue_not_found"})";
  const Case cases[] = {
      {503, refused, "pending", refused, ""},
      {500, refused, "pending", refused, ""},
      {429, refused, "pending", refused, ""},
      {401, refused, "pending", refused, ""},
      {400, refused, "failed", refused, "refused for good: HTTP 400 refused"},
      {413, refused, "failed", refused, "refused for good: HTTP 413 refused"},
      {404, "", "failed", "HTTP 404", "refused for good: HTTP 404"},
      {404, issue_gone, "failed", issue_gone, "refused for good: HTTP 404 issue_not_found", false},
      {403, "forbidden", "failed", "forbidden", "refused for good: HTTP 403"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    log_.clear();
    f_.fake->Script("POST /v1/attachments", JSONAnswer(c.status, c.body));
    const replica::Upload u = Staged(kPNG);
    uploader_->Once(base::Cancel());
    const replica::Upload after = Record(u.id);
    EXPECT_EQ(after.state, c.state);
    EXPECT_EQ(after.attempts, 1);
    EXPECT_EQ(after.error, c.error);
    // Refused for good, nothing sends it again, but its bytes stay readable beside its record
    // unless its issue is gone.
    if (c.kept) {
      EXPECT_EQ(f_.home.Read("files/outbox/" + u.id), kPNG);
    } else {
      EXPECT_FALSE(Exists(Outbox(u.id)));
    }
    EXPECT_EQ(log_, c.log.empty() ? std::vector<std::string>{}
                                  : std::vector<std::string>{"attachment " + u.id + ": " + c.log});
    // Done with this case: the next one's pass must not see it.
    ASSERT_TRUE(store_->uploads().Failed(base::Cancel(), u.id, "", true));
  }
  // Nothing sends a failed upload again, nor logs it again.
  log_.clear();
  const size_t sent = f_.fake->RequestsTo("/v1/attachments").size();
  uploader_->Once(base::Cancel());
  EXPECT_EQ(f_.fake->RequestsTo("/v1/attachments").size(), sent);
  EXPECT_TRUE(log_.empty());
}

// An upload refused for good keeps its staged file for as long as its record, unless the server
// said its issue is gone: such a file that an earlier version kept goes as the uploader starts,
// while its record stays to say so. A staging again under the id of a record writes nothing: the
// record and its file, or its lack of one, stay as they were.
TEST_F(Attachments, ARefusedUploadKeepsItsStagedFileUnlessItsIssueIsGone) {
  f_.fake->Script("POST /v1/attachments", JSONAnswer(503, "{}"));
  const replica::Upload pending = Staged(kPNG);
  const replica::Upload refused = Staged("refused before", "old.txt");
  const replica::Upload orphan = Staged("of a gone issue", "gone.txt");
  ASSERT_TRUE(store_->uploads().Failed(base::Cancel(), refused.id, "HTTP 413", true));
  ASSERT_TRUE(store_->uploads().Failed(base::Cancel(), orphan.id,
                                       R"({"status":404,"code":"issue_not_found"})", true));
  base::Cancel cancel;
  std::thread runner([&] { uploader_->Run(cancel, std::chrono::hours(1)); });
  // Expectations only while the runner lives: a failed assertion would leave it unjoined. Its
  // first pass comes after what it does as it starts.
  EXPECT_TRUE(syncer::Rig::WaitFor([&] { return Record(pending.id).attempts == 1; }));
  cancel.Stop();
  runner.join();
  const struct {
    replica::Upload upload;
    std::optional<std::string> file;  // none: no staged file
  } cases[] = {{pending, kPNG}, {refused, "refused before"}, {orphan, std::nullopt}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.upload.name);
    const replica::Upload before = Record(tc.upload.id);
    auto staged = Stage(base::Cancel(), *store_, f_.home.path(), "staged again", tc.upload);
    ASSERT_TRUE(staged) << staged.error().message;
    EXPECT_EQ(*staged, before);
    EXPECT_EQ(Record(tc.upload.id), before);
    if (tc.file) {
      EXPECT_EQ(f_.home.Read("files/outbox/" + tc.upload.id), *tc.file);
    } else {
      EXPECT_FALSE(Exists(Outbox(tc.upload.id)));
    }
  }
}

TEST_F(Attachments, ARefusedUploadWaitsLongerAfterEveryAttempt) {
  f_.fake->Script("POST /v1/attachments", JSONAnswer(503, "{}"));
  const replica::Upload u = Staged(kPNG);
  const auto posts = [&] { return f_.fake->RequestsTo("/v1/attachments").size(); };

  uploader_->Once(base::Cancel());
  ASSERT_EQ(posts(), 1u);
  // One attempt: 2 s.
  now_ += milliseconds(1900);
  uploader_->Once(base::Cancel());
  EXPECT_EQ(posts(), 1u);
  now_ += milliseconds(200);
  uploader_->Once(base::Cancel());
  EXPECT_EQ(posts(), 2u);
  EXPECT_EQ(Record(u.id).attempts, 2);
  // Two attempts: 4 s.
  now_ += milliseconds(3900);
  uploader_->Once(base::Cancel());
  EXPECT_EQ(posts(), 2u);
  // A new upload is not held up by the one that waits.
  f_.fake->Unscript("POST /v1/attachments");
  const replica::Upload fresh = Staged("new", "new.txt");
  uploader_->Once(base::Cancel());
  EXPECT_EQ(posts(), 3u);
  EXPECT_TRUE(f_.fake->store().GetAttachment(fresh.id));
  now_ += milliseconds(200);
  uploader_->Once(base::Cancel());
  EXPECT_EQ(posts(), 4u);
  EXPECT_FALSE(store_->uploads().Get(base::Cancel(), u.id));
}

TEST_F(Attachments, APassEndsWhenNotSignedInOrOfflineAndFailsAMissingFile) {
  const replica::Upload first = Staged(kPNG);
  const replica::Upload second = Staged("two", "two.txt");
  agent_signed_in_ = false;
  uploader_->Once(base::Cancel());
  f_.fake->Stop();
  agent_signed_in_ = true;
  uploader_->Once(base::Cancel());
  for (const replica::Upload& u : {first, second}) {
    EXPECT_EQ(Record(u.id).state, "pending");
    EXPECT_EQ(Record(u.id).attempts, 0);
  }
  EXPECT_TRUE(log_.empty());

  std::filesystem::remove(Outbox(first.id));
  uploader_->Once(base::Cancel());
  EXPECT_EQ(Record(first.id).state, "failed");
  EXPECT_EQ(Record(first.id).error, "the staged file is gone");
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0], "attachment " + first.id + ": open " + Outbox(first.id) +
                         ": no such file or directory");
}

// A 25 MiB file takes long on a slow link: only a stalled transfer may end it, not the limit
// that the daemon's engine puts on a whole exchange.
TEST_F(Attachments, AnUploadOutlastsTheWholeExchangeLimit) {
  f_.client.http = auth::NewHTTPClient(milliseconds(500));
  // The server answers only once it has the whole file, well after the exchange limit.
  fakeserver::Answer slow = JSONAnswer(201, R"({"id":"a"})");
  slow.delay = milliseconds(1500);
  f_.fake->Script("POST /v1/attachments", slow);
  const replica::Upload u = Staged(kPNG);
  uploader_->Once(base::Cancel());
  EXPECT_FALSE(store_->uploads().Get(base::Cancel(), u.id)) << Record(u.id).error;
  EXPECT_TRUE(Cached(f_.home.path(), u.id, "shot.png"));
  EXPECT_TRUE(log_.empty()) << log_[0];
}

TEST_F(Attachments, ATransferThatBreaksCountsAnAttemptAndHoldsNoOtherUploadBack) {
  const replica::Upload broken = Staged(kPNG);
  const replica::Upload next = Staged("two", "two.txt");
  f_.fake->ScriptOnce("POST /v1/attachments", fakeserver::Answer{.status = 0, .drop = true});
  uploader_->Once(base::Cancel());
  const replica::Upload after = Record(broken.id);
  EXPECT_EQ(after.state, "pending");
  EXPECT_EQ(after.attempts, 1);
  EXPECT_NE(after.error, "");
  EXPECT_TRUE(Exists(Outbox(broken.id)));
  EXPECT_TRUE(f_.fake->store().GetAttachment(next.id));
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_TRUE(log_[0].starts_with("attachment " + broken.id + ": server unreachable: ")) << log_[0];

  // It waits its back-off like any refusal for the moment, then goes.
  uploader_->Once(base::Cancel());
  EXPECT_EQ(f_.fake->RequestsTo("/v1/attachments").size(), 2u);
  now_ += milliseconds(2100);
  uploader_->Once(base::Cancel());
  EXPECT_TRUE(f_.fake->store().GetAttachment(broken.id));
  EXPECT_FALSE(store_->uploads().Get(base::Cancel(), broken.id));
}

// The record says "done" before the file moves: a delivered upload whose outcome could not be
// stored is sent again, never marked failed for a file that is gone.
TEST_F(Attachments, AnUploadWhoseOutcomeCannotBeStoredKeepsItsFile) {
  const replica::Upload u = Staged(kPNG);
  const std::string db = f_.home.Join("cache.db");
  const auto exec = [&](const char* sql) {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &conn), SQLITE_OK);
    sqlite3_busy_timeout(conn, 5000);
    char* err = nullptr;
    EXPECT_EQ(sqlite3_exec(conn, sql, nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(conn);
  };
  exec(
      "CREATE TRIGGER refuse_done BEFORE DELETE ON uploads BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END");
  uploader_->Once(base::Cancel());
  ASSERT_TRUE(f_.fake->store().GetAttachment(u.id));
  EXPECT_EQ(Record(u.id).state, "pending");
  EXPECT_TRUE(Exists(Outbox(u.id)));

  exec("DROP TRIGGER refuse_done");
  uploader_->Once(base::Cancel());
  EXPECT_FALSE(store_->uploads().Get(base::Cancel(), u.id)) << Record(u.id).error;
  EXPECT_EQ(f_.home.Read("files/" + u.id + "/shot.png"), kPNG);
  EXPECT_EQ(f_.fake->RequestsTo("/v1/attachments").size(), 2u);
}

TEST_F(Attachments, AKickStartsAPassAtOnce) {
  // The first pass shows in the log: it finds this upload's file gone.
  const replica::Upload gone = Staged("gone", "gone.txt");
  std::filesystem::remove(Outbox(gone.id));
  base::Cancel cancel;
  std::thread runner([&] { uploader_->Run(cancel, std::chrono::hours(1)); });
  const auto logged = [&] {
    std::lock_guard<std::mutex> lock(log_mu_);
    return log_.size();
  };
  // Expectations only while the runner lives: a failed assertion would leave it unjoined.
  EXPECT_TRUE(syncer::Rig::WaitFor([&] { return logged() > 0; }));
  EXPECT_EQ(logged(), 1u);

  const replica::Upload u = Staged(kPNG);
  uploader_->Kick();
  // The record goes once the server has answered the upload; the server logs a request before
  // it stores the file, so the request alone does not say that the upload is done.
  EXPECT_TRUE(syncer::Rig::WaitFor([&] {
    auto record = store_->uploads().Get(base::Cancel(), u.id);
    return !record && base::Is(record.error(), replica::kNotFound);
  }));
  cancel.Stop();
  runner.join();
  EXPECT_TRUE(f_.fake->store().GetAttachment(u.id));
}

TEST_F(Attachments, StagingAnswersWithItsRecordWhenTheUploadIsDoneAtOnce) {
  // An uploader woken by the staging's touch may send the file and drop its record before the
  // staging returns. Here a watch drops every record as soon as it hears of a staging.
  auto watch =
      base::FileWatch::Open(f_.home.Join("files/outbox"), base::FileWatch::Change::kTouched);
  ASSERT_TRUE(watch) << watch.error().message;
  Staged("first");  // makes the outbox folder
  ASSERT_TRUE(watch->Watch());
  base::Cancel cancel;
  std::thread done_at_once([&] {
    watch->Run(
        cancel,
        [&] {
          auto pending = store_->uploads().List(base::Cancel(), "", "");
          for (const replica::Upload& u : pending.value_or(std::vector<replica::Upload>{})) {
            EXPECT_TRUE(store_->uploads().Done(base::Cancel(), u.id));
          }
        },
        std::chrono::seconds(5));
  });
  for (int i = 0; i < 300; ++i) {
    const std::string data = kPNG + std::to_string(i);
    auto staged = Stage(base::Cancel(), *store_, f_.home.path(), data,
                        {.org_id = "o", .issue_id = "i", .name = "shot.png", .principal = "agent"});
    EXPECT_TRUE(staged) << "staging " << i << ": " << staged.error().message;
    if (staged) {
      EXPECT_EQ(staged->sha256, base::Sha256Hex(data));
    }
  }
  cancel.Stop();
  done_at_once.join();
}

TEST_F(Attachments, ReadingPrefersTheLocalCopies) {
  const replica::Upload u = Staged(kPNG);
  auto staged = Fetch(base::Cancel(), f_.home.path(), nullptr, "org-1", u.id, u.name);
  ASSERT_TRUE(staged) << staged.error().message;
  EXPECT_EQ(*staged, Outbox(u.id));

  uploader_->Once(base::Cancel());
  auto cached = Fetch(base::Cancel(), f_.home.path(), nullptr, "org-1", u.id, u.name);
  ASSERT_TRUE(cached) << cached.error().message;
  EXPECT_EQ(*cached, Downloaded(u.id, "shot.png"));
  EXPECT_TRUE(f_.fake->RequestsTo("/v1/attachments/" + u.id).empty());

  auto unsigned_in = Fetch(base::Cancel(), f_.home.path(), nullptr, "org-1", replica::NewID(), "x");
  ASSERT_FALSE(unsigned_in);
  EXPECT_TRUE(base::Is(unsigned_in.error(), kNotSignedIn));
}

TEST_F(Attachments, DownloadThroughARelativeLinkWithoutTheAPIsHeaders) {
  const std::string id = replica::NewID();
  f_.fake->store().AddAttachment({.id = id, .name = "server name.png", .data = kPNG});
  f_.client.base = f_.fake->URL() + "/";
  auto path = Fetch(base::Cancel(), f_.home.path(), &f_.client, "org-1", id, "");
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, Downloaded(id, "server name.png"));
  EXPECT_EQ(f_.home.Read("files/" + id + "/server name.png"), kPNG);
  EXPECT_EQ(Mode(*path), 0600);

  auto lookup = f_.fake->RequestsTo("/v1/attachments/" + id);
  ASSERT_EQ(lookup.size(), 1u);
  EXPECT_EQ(lookup[0].headers.Get("X-Kavro-Org"), "org-1");
  EXPECT_TRUE(lookup[0].headers.Has("Authorization"));
  auto file = f_.fake->RequestsTo("/files/" + id);
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].target, "/files/" + id);
  for (const char* name : {"Authorization", "X-Kavro-Org", "X-Kavro-Via"}) {
    EXPECT_FALSE(file[0].headers.Has(name)) << name;
  }

  // The caller's name wins; a redirect to the same loopback server is followed.
  f_.fake->ScriptOnce("GET /v1/attachments/" + id,
                      JSONAnswer(200, R"({"url":"/hop","name":"ignored"})"));
  fakeserver::Answer hop;
  hop.status = 302;
  hop.headers.Set("Location", "/files/" + id);
  f_.fake->ScriptOnce("GET /hop", hop);
  auto named = Fetch(base::Cancel(), f_.home.path(), &f_.client, "org-1", id, "mine.png");
  ASSERT_TRUE(named) << named.error().message;
  EXPECT_EQ(*named, Downloaded(id, "mine.png"));
  EXPECT_EQ(f_.home.Read("files/" + id + "/mine.png"), kPNG);
}

TEST_F(Attachments, ADownloadOutlastsTheWholeExchangeLimit) {
  const std::string id = replica::NewID();
  f_.fake->store().AddAttachment({.id = id, .name = "big.png", .data = kPNG});
  f_.client.http = auth::NewHTTPClient(milliseconds(500));
  fakeserver::Answer slow{.status = 200, .body = kPNG};
  slow.trickle = milliseconds(150);
  f_.fake->Script("GET /files/" + id, slow);
  auto path = Fetch(base::Cancel(), f_.home.path(), &f_.client, "org-1", id, "");
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(f_.home.Read("files/" + id + "/big.png"), kPNG);
}

TEST_F(Attachments, DownloadFailures) {
  const std::string id = replica::NewID();
  f_.fake->store().AddAttachment({.id = id, .name = "a.png", .data = kPNG});
  fakeserver::Answer to_plain_http;
  to_plain_http.status = 302;
  to_plain_http.headers.Set("Location", "http://files.example/x");
  struct Case {
    std::string name;
    std::string link;  // the lookup's answer; empty: the fake's own
    std::optional<fakeserver::Answer> file;
    std::string error;  // the beginning of the error's text
  };
  const Case cases[] = {
      {"no link", R"({"url":"","name":"a.png"})", {}, "no link to the file"},
      {"plain http to another host",
       R"({"url":"http://files.example/a","name":"a.png"})",
       {},
       "download: "},
      {"another scheme", R"({"url":"ftp://files.example/a","name":"a.png"})", {}, "download: "},
      {"redirect to plain http", "", to_plain_http, "download: redirect: "},
      {"not found", "", JSONAnswer(404, "missing"), "download: 404 missing"},
      {"over 25 MiB", "", fakeserver::Answer{.body = std::string(kMaxSize + 1, 'x')},
       "download: the file is larger than 26214400 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.link.empty()) f_.fake->ScriptOnce("GET /v1/attachments/" + id, JSONAnswer(200, c.link));
    if (c.file) f_.fake->ScriptOnce("GET /files/" + id, *c.file);
    auto got = Fetch(base::Cancel(), f_.home.path(), &f_.client, "org-1", id, "a.png");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message.starts_with(c.error)) << got.error().message;
    EXPECT_FALSE(Cached(f_.home.path(), id, "a.png"));
  }
  // Refused addresses were never asked.
  for (const fakeserver::LoggedRequest& r : f_.fake->Requests()) {
    EXPECT_TRUE(r.path.starts_with("/v1/") || r.path == "/files/" + id) << r.path;
  }

  f_.fake->Stop();
  auto offline = Fetch(base::Cancel(), f_.home.path(), &f_.client, "org-1", id, "a.png");
  ASSERT_FALSE(offline);
  EXPECT_TRUE(serverapi::IsOffline(offline.error())) << offline.error().message;
}

}  // namespace
}  // namespace kavro::attach
