/*
 * Tests of the app's attachment routes, run over HTTP on a unix socket against a real replica and
 * a fake server. An upload is checked, staged as a row and a file in the outbox, and, when an
 * uploader runs, sent on to the fake. A read of a file is answered from the outbox or the download
 * cache, or else fetched from the server first. The rig owns the whole chain, and the tests look
 * at three places: the HTTP answer, what is staged in the store and on disk, and what the fake
 * received. Sign-ins are left to the tests, because several answers depend on who is signed in.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "attach/attach.h"
#include "base/base64.h"
#include "base/path.h"
#include "fakeserver/fakeserver.h"
#include "localapi/localapi_testutil.h"
#include "replica/store.h"
#include "replica/tx.h"
#include "serverapi/serverapi_testutil.h"

namespace kavro::localapi {
namespace {

using base::json::Value;
using std::chrono::milliseconds;

constexpr int64_t kMax = attach::kMaxSize;
constexpr std::string_view kIssue = "11111111-1111-4111-8111-111111111111";
// The id of an attachment that reaches the replica through Put instead of an upload, so its bytes
// have to come from the server.
constexpr std::string_view kServerFile = "22222222-2222-4222-8222-222222222222";
// 26 bytes, with a at offset 0 and z at offset 25, so a wrong range shows up as wrong letters:
// bytes 0-9 are a to j.
const std::string kAlphabet = "abcdefghijklmnopqrstuvwxyz";

// The API over a replica holding one issue, with the person's and the agent's managers and, when
// asked, the uploader running on a thread of its own; the server is the fake.
class AttachmentRig {
 public:
  // Builds the chain in the order its parts need: the callback fills the options with the store,
  // the managers and the uploader, then the app is paired for a key, then the rows are written,
  // and the uploader's thread starts last, when the project and the issue are already there.
  // Nobody is signed in at the end of this.
  explicit AttachmentRig(bool with_uploader = false,
                         std::function<void(std::string_view path)> before_upload_open = {}) {
    // The options receive bare pointers to the store and the uploader, while the rig keeps
    // ownership. Both must therefore outlive served_.
    served_ = std::make_unique<Served>(Options{}, [&](const std::string& home, Options& o) {
      auto opened = replica::Open(home + "/cache.db");
      EXPECT_TRUE(opened) << opened.error().message;
      if (opened) store_ = std::move(*opened);
      o.store = store_.get();
      o.before_upload_open = before_upload_open;
      o.human = std::make_shared<auth::Manager>(auth::NewHumanManager(home));
      o.agent = std::make_shared<auth::Manager>(auth::NewManager(home));
      // Without an uploader nothing takes staged files away, so the tests that count rows and
      // outbox files see stable numbers.
      if (with_uploader) {
        uploader_ = std::make_unique<attach::Uploader>(attach::Uploader::Options{
            .store = store_.get(),
            .home = home,
            .client =
                [this](std::string_view participant) -> std::optional<serverapi::AccountClient> {
              // The uploader gets a client for the person alone, and not before SignInPerson has
              // filled person_. For the agent it gets none, even after SignInAgent.
              if (participant != "human" || !person_) return std::nullopt;
              return serverapi::AccountClient{
                  serverapi::ClientForTest(*fake_, *person_, "web"),
                  store_->Identity(base::Cancel()).Account(participant)};
            }});
        o.uploader = uploader_.get();
      }
    });
    key_ = served_->Pair();
    Put("project", R"({"id":"p1","key":"WEB","slug":"web","name":"Web"})");
    // The issue can be named by this id or by its key; the tests use the id, WEB-1 and, in lower
    // case, web-1.
    Put("issue", R"({"id":")" + std::string(kIssue) +
                     R"(","project_id":"p1","key":"WEB-1","title":"Broken login","number":1})");
    if (uploader_)
      uploading_ = std::thread([this] { uploader_->Run(stop_, std::chrono::hours(1)); });
  }

  ~AttachmentRig() {
    // The order matters. The API goes first, since it holds pointers to the uploader and the
    // store; then the uploader is told to stop, and only then joined. Joining before Stop would
    // wait on a Run that nobody has ended, and destroying a thread that is still joinable
    // terminates the program.
    served_.reset();
    stop_.Stop();
    if (uploading_.joinable()) uploading_.join();
  }

  // The sign-in is kept because the uploader's client is built from it. The agent's is dropped, as
  // nothing in the rig needs it later.
  void SignInPerson() { person_ = serverapi::SignInForTest(*fake_, Home(), true); }
  void SignInAgent() { (void)serverapi::SignInForTest(*fake_, Home(), false); }

  void Put(const std::string& model, const std::string& object) {
    // The row goes in under the human participant, org o1 and project p1, the same values the
    // staged upload is later expected to carry.
    auto st = store_->Update(c_, [&](replica::Tx& tx) {
      return tx.PutServerRow("human", "o1", "project:p1", model, Value::parse(object), 1);
    });
    ASSERT_TRUE(st) << st.error().message;
  }

  testsupport::HTTPAnswer Upload(const Value& body) const { return UploadText(body.dump()); }
  // Takes the body as raw text, so that empty, malformed or very large bodies can be sent exactly
  // as written.
  testsupport::HTTPAnswer UploadText(std::string_view body) const {
    return Send(testsupport::HTTPRequestText("POST", "/v1/attachments", Bearer(key_), body));
  }
  // The id goes into the path as given, without escaping, which lets a test send sequences such as
  // %2F of its own.
  testsupport::HTTPAnswer File(std::string_view id, Fields fields = {}) const {
    for (const auto& f : Bearer(key_)) fields.push_back(f);
    return served_->Request("GET", "/v1/attachments/" + std::string(id) + "/file", fields);
  }
  // Send writes a request while its answer is read, so that a body refused halfway cannot block.
  testsupport::HTTPAnswer Send(std::string text) const {
    auto conn = testsupport::HTTPConn::DialUnix(served_->Socket());
    EXPECT_TRUE(conn) << conn.error().message;
    // A failed dial or read is recorded as a test failure and yields a default answer, so the
    // caller can go on to its own checks.
    if (!conn) return {};
    conn->SendInBackground(std::move(text));
    auto answer = conn->Read();
    EXPECT_TRUE(answer) << answer.error().message;
    return answer ? *answer : testsupport::HTTPAnswer{};
  }

  std::vector<replica::Upload> Staged() {
    auto list = store_->uploads().List(c_, "", "");
    // A listing that fails also returns an empty list, but the failed expectation marks the test,
    // so a check that nothing was staged cannot pass unnoticed on a broken store.
    EXPECT_TRUE(list) << list.error().message;
    return list.value_or(std::vector<replica::Upload>{});
  }
  // The files of the outbox folder.
  size_t OutboxFiles() const {
    const std::string outbox = Home() + "/files/outbox";
    // The folder may not exist before something is staged, and a directory_iterator on a missing
    // folder throws. What is counted is directory entries, so a leftover partial file would count
    // too.
    if (!std::filesystem::exists(outbox)) return 0;
    return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(outbox),
                                             std::filesystem::directory_iterator()));
  }

  std::string Home() const { return served_->Home(); }
  std::string Root() const { return served_->Root(); }
  std::string UserHome() const { return served_->UserHome(); }
  fakeserver::Server& fake() { return *fake_; }
  replica::Store& store() { return *store_; }

 private:
  base::Cancel c_;
  base::Cancel stop_;
  // Members are destroyed in reverse order: served_ before the uploader, the uploader before the
  // store, and the fake server after all of these. Keep that order when adding a member that
  // points to another one.
  std::unique_ptr<fakeserver::Server> fake_ = fakeserver::Server::Start().value();
  std::optional<serverapi::TestSignIn> person_;
  std::unique_ptr<replica::Store> store_;
  std::unique_ptr<attach::Uploader> uploader_;
  std::thread uploading_;
  std::unique_ptr<Served> served_;
  std::string key_;
};

void Write(const std::string& path, const std::string& data) {
  // Creates missing parent folders and replaces the content of an existing file. Opening follows
  // links, so writing to a path that is a link changes the file it leads to.
  std::filesystem::create_directories(base::path::Dir(path));
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
}

// A file of the size that holds no data until read, so a large one costs nothing to make.
void Sized(const std::string& path, int64_t size) {
  Write(path, "");
  ASSERT_EQ(::truncate(path.c_str(), size), 0) << path;
}

Value Body(std::initializer_list<std::pair<const std::string, Value>> members) {
  // Starts from the issue's id; a member of the same name passed by the caller would replace it.
  Value body = {{"issue_id", std::string(kIssue)}};
  for (const auto& [name, value] : members) body[name] = value;
  return body;
}

// Many cases are wrong in more than one way, and the expected code tells which check came first. A
// file that is both protected and too large must give 403 folder_protected, not 413, so the answer
// does not reveal its size; a missing file in that folder gets the same 403, so its absence is not
// revealed either.
TEST(AppAttachmentUpload, RefusalsComeInTheirOrderAndStageNothing) {
  AttachmentRig rig;
  const std::string root = rig.Root();
  Write(root + "/user/secret/key.txt", "secret");
  // The ~ stands for root/user here, which makes root/user/secret the protected folder. The file
  // is written after the API has started, so the cases also need the setting to be picked up later
  // than start-up.
  Write(rig.Home() + "/config.toml", "protected_paths = [\"~/secret\"]\n");
  Sized(root + "/user/secret/huge.bin", kMax + 1);
  Sized(root + "/big.bin", kMax + 1);
  // Nobody opens this pipe for writing, so an ordinary blocking open for reading would hang the
  // request. The case expects a prompt refusal instead.
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(rig.Home().c_str(), (root + "/home-link").c_str()), 0);
  auto cwd = base::path::Abs(".");
  ASSERT_TRUE(cwd);
  // The path is made relative to the working directory of the test process and leads to the same
  // key.txt as the absolute one. A check that compared the text of the path without resolving it
  // would miss the protected folder.
  auto relative = base::path::Rel(*cwd, root + "/user/secret/key.txt");
  ASSERT_TRUE(relative) << relative.error().message;
  const std::string both =
      R"({"name":"a.txt","path":"/x","data_base64":"eA==","issue_id":"WEB-1"})";
  const std::string missing_name = R"({"data_base64":"eA==","issue_id":"WEB-1"})";
  const std::string kOneOf = "name and exactly one of path / data_base64 are required";

  struct Case {
    std::string name;
    bool signed_in;
    std::string body;
    int status;
    std::string code;
    std::string hint;  // the start of it
  } cases[] = {
      // The body and its members are tested before the sign-in.
      {"empty body", false, "", 422, "validation_failed", "EOF"},
      {"blank body", false, "  \n", 422, "validation_failed", "EOF"},
      {"undeclared member", false, R"({"name":"a","data_base64":"eA==","size":1})", 422,
       "validation_failed", "json: unknown field \"size\""},
      {"path and data", false, both, 422, "validation_failed", kOneOf},
      {"neither", false, R"({"name":"a.txt"})", 422, "validation_failed", kOneOf},
      {"no name", false, missing_name, 422, "validation_failed", kOneOf},
      {"not signed in", false, Body({{"name", "a.txt"}, {"data_base64", "eA=="}}).dump(), 401,
       "session_required", "Sign in to the app"},
      {"bad base64", true, Body({{"name", "a.txt"}, {"data_base64", "e==A"}}).dump(), 422,
       "validation_failed", "illegal base64 data at input byte"},
      // The protected folders come before the size and the read.
      {"protected path", true,
       Body({{"name", "k"}, {"path", root + "/user/secret/key.txt"}}).dump(), 403,
       "folder_protected", "This folder is protected"},
      {"protected and too large", true,
       Body({{"name", "k"}, {"path", root + "/user/secret/huge.bin"}}).dump(), 403,
       "folder_protected", ""},
      {"protected and missing", true,
       Body({{"name", "k"}, {"path", root + "/user/secret/gone.txt"}}).dump(), 403,
       "folder_protected", ""},
      {"relative path into a protected folder", true,
       Body({{"name", "k"}, {"path", *relative}}).dump(), 403, "folder_protected", ""},
      // The program's own files hold both participants' tokens.
      {"a file of the home folder", true,
       Body({{"name", "c"}, {"path", rig.Home() + "/config.toml"}}).dump(), 403, "file_not_allowed",
       "Kavro does not attach files of its own home folder"},
      {"the home folder through a link", true,
       Body({{"name", "c"}, {"path", root + "/home-link/config.toml"}}).dump(), 403,
       "file_not_allowed", ""},
      {"missing file", true, Body({{"name", "k"}, {"path", root + "/gone.txt"}}).dump(), 422,
       "validation_failed", "open " + root + "/gone.txt: no such file or directory"},
      {"one byte over 25 MiB", true, Body({{"name", "b"}, {"path", root + "/big.bin"}}).dump(), 413,
       "attachment_too_large", "A file is at most 25 MB; send a video as a link."},
      {"a FIFO", true, Body({{"name", "p"}, {"path", root + "/pipe"}}).dump(), 422,
       "validation_failed", root + "/pipe is not a regular file"},
      {"a device", true, Body({{"name", "z"}, {"path", "/dev/zero"}}).dump(), 422,
       "validation_failed", "/dev/zero is not a regular file"},
      {"a folder", true, Body({{"name", "z"}, {"path", root}}).dump(), 422, "validation_failed",
       "read " + root + ": is a directory"},
      {"unknown issue", true,
       Value({{"issue_id", "WEB-9"}, {"name", "a.txt"}, {"data_base64", "eA=="}}).dump(), 404,
       "issue_not_found", "The issue is not in the replica of this machine."},
  };
  bool signed_in = false;
  for (const Case& c : cases) {
    // The cases share one rig and nobody signs out, so a case that needs no sign-in must stand
    // above the first one that needs it.
    if (c.signed_in && !signed_in) {
      rig.SignInPerson();
      signed_in = true;
    }
    const testsupport::HTTPAnswer a = rig.UploadText(c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    const Value doc = JSONOf(a);
    EXPECT_EQ(doc.value("code", ""), c.code) << c.name;
    EXPECT_TRUE(doc.value("hint", "").starts_with(c.hint)) << c.name << ": " << a.body;
    // A refusal must leave neither a row nor a file. They are checked apart, since a file written
    // before its row was refused would show only in the folder.
    EXPECT_TRUE(rig.Staged().empty()) << c.name;
    EXPECT_EQ(rig.OutboxFiles(), 0u) << c.name;
  }
}

// The file, or its folder, is swapped for a link between the check of its name and its opening:
// what was opened is what is judged, and nothing of a refused file is staged.
TEST(AppAttachmentUpload, AFileSwappedForALinkAfterItsCheckIsJudgedByWhatWasOpened) {
  // The hook reads this variable while a request is being served. It is declared before the rig so
  // that it outlives the API, and the test changes it between requests.
  struct Swap {
    std::string at, to;  // `at` is replaced by a link to `to`; `at` empty: nothing is swapped
  } swap;
  AttachmentRig rig(false, [&](std::string_view) {
    if (swap.at.empty()) return;
    std::filesystem::remove_all(swap.at);
    ASSERT_EQ(::symlink(swap.to.c_str(), swap.at.c_str()), 0) << swap.at;
  });
  const std::string root = rig.Root();
  // It has the same file name as the upload, so that when the folder shared is replaced by a link
  // to user/secret, the path shared/notes.txt still finds a file.
  Write(root + "/user/secret/notes.txt", "protected bytes");
  Write(rig.Home() + "/config.toml", "protected_paths = [\"~/secret\"]\n");
  rig.SignInPerson();
  const std::string shared = root + "/shared";
  // The request is the same in all the cases and names a path that is allowed; what lies behind it
  // on disk is what changes.
  const Value body = Body({{"name", "notes.txt"}, {"path", shared + "/notes.txt"}});
  struct Case {
    std::string name;
    Swap swap;
    std::string code;
  } cases[] = {
      {"the file, for a link into a protected folder",
       {shared + "/notes.txt", root + "/user/secret/notes.txt"},
       "folder_protected"},
      {"its folder, for a link to a protected folder",
       {shared, root + "/user/secret"},
       "folder_protected"},
      {"the file, for a link into the home folder",
       {shared + "/notes.txt", rig.Home() + "/config.toml"},
       "file_not_allowed"},
  };
  for (const Case& c : cases) {
    // This must come before Write. After the first case shared/notes.txt is a link into the
    // protected folder, and writing through it would overwrite the protected file. remove_all
    // deletes a link itself and not its target.
    std::filesystem::remove_all(shared);
    Write(shared + "/notes.txt", "plain notes");
    swap = c.swap;
    const testsupport::HTTPAnswer a = rig.Upload(body);
    EXPECT_EQ(a.status, 403) << c.name << ": " << a.body;
    EXPECT_EQ(JSONOf(a).value("code", ""), c.code) << c.name;
    EXPECT_TRUE(rig.Staged().empty()) << c.name;
    EXPECT_EQ(rig.OutboxFiles(), 0u) << c.name;
  }

  // The control: with no swap the same body is accepted, so the refusals above came from the swap
  // and not from the path or the request.
  swap = {};
  std::filesystem::remove_all(shared);
  Write(shared + "/notes.txt", "plain notes");
  const testsupport::HTTPAnswer a = rig.Upload(body);
  EXPECT_EQ(a.status, 202) << a.body;
  EXPECT_EQ(rig.Staged().size(), 1u);
}

TEST(AppAttachmentUpload, TheSizeLimitsOfFilesBodiesAndData) {
  AttachmentRig rig;
  rig.SignInPerson();
  // Exactly at the limit, which must pass; big.bin of the refusal test, one byte longer, must not.
  Sized(rig.Root() + "/exact.bin", kMax);

  const testsupport::HTTPAnswer exact =
      rig.Upload(Body({{"name", "exact.bin"}, {"path", rig.Root() + "/exact.bin"}}));
  EXPECT_EQ(exact.status, 202) << exact.body;
  EXPECT_EQ(JSONOf(exact)["row"].value("size", 0), kMax);
  ASSERT_EQ(rig.Staged().size(), 1u);

  // Decoded data over 25 MiB fits the body limit and is refused by the stager.
  // The big bodies are written by hand: the JSON writer takes long over tens of megabytes.
  const std::string over = base::base64::Encode(std::string(kMax + 1, 'x'));
  const testsupport::HTTPAnswer data =
      rig.UploadText(R"({"issue_id":"WEB-1","name":"d.txt","data_base64":")" + over + "\"}");
  EXPECT_EQ(data.status, 413) << data.body.substr(0, 300);
  EXPECT_EQ(JSONOf(data).value("code", ""), "attachment_too_large");

  // A body over 36 MiB is cut at the limit, which fails its decoding.
  const std::string huge =
      R"({"issue_id":"WEB-1","name":"h.txt","data_base64":")" + std::string(37 << 20, 'A') + "\"}";
  const testsupport::HTTPAnswer body = rig.UploadText(huge);
  EXPECT_EQ(body.status, 422) << body.body.substr(0, 300);
  EXPECT_EQ(JSONOf(body).value("hint", ""), "http: request body too large");
  // The one upload left is exact.bin; neither refused body added a row or a file.
  EXPECT_EQ(rig.Staged().size(), 1u);
  EXPECT_EQ(rig.OutboxFiles(), 1u);
}

TEST(AppAttachmentUpload, AStagedUploadShowsAsPendingAndIsServedFromTheOutboxOffline) {
  AttachmentRig rig;
  rig.SignInPerson();
  const testsupport::HTTPAnswer a =
      rig.Upload(Value({{"issue_id", "web-1"},
                        {"name", "notes.txt"},
                        {"comment_id", "c1"},
                        {"data_base64", base::base64::Encode(kAlphabet)}}));
  ASSERT_EQ(a.status, 202) << a.body;
  const Value entry = JSONOf(a);
  EXPECT_EQ(entry["local"],
            Value::parse(R"({"state":"pending_insert","pending":true,"mutations":[]})"));
  EXPECT_EQ(entry["file"], "pending_upload");
  const std::string id = entry["row"].value("id", "");
  EXPECT_EQ(entry["row"].value("name", ""), "notes.txt");
  EXPECT_EQ(entry["row"].value("issue_id", ""), kIssue);

  const std::vector<replica::Upload> staged = rig.Staged();
  ASSERT_EQ(staged.size(), 1u);
  EXPECT_EQ(staged[0].id, id);
  EXPECT_EQ(staged[0].principal, "human");
  EXPECT_EQ(staged[0].via, "web");
  // The request names neither the org nor the project; they have to be filled in on this side.
  EXPECT_EQ(staged[0].org_id, "o1");
  EXPECT_EQ(staged[0].project_id, "p1");
  EXPECT_EQ(staged[0].comment_id, "c1");

  // With the server stopped and no uploader in this rig, the bytes can only come from this
  // machine. The last check makes sure that the server was not asked for them earlier either.
  rig.fake().Stop();
  const testsupport::HTTPAnswer file = rig.File(id);
  EXPECT_EQ(file.status, 200) << file.body;
  EXPECT_EQ(file.body, kAlphabet);
  EXPECT_TRUE(rig.fake().RequestsTo("/v1/attachments/" + id).empty());
}

TEST(AppAttachmentUpload, TheUploaderIsWokenAndDeliversTheBytes) {
  AttachmentRig rig(/*with_uploader=*/true);
  rig.SignInPerson();
  // The uploader's own period is an hour: an upload that reaches the server within seconds went
  // with a pass at the start or on a wake-up.
  auto sent_soon = [&](const std::string& name) -> std::optional<fakeserver::Attachment> {
    const testsupport::HTTPAnswer a =
        rig.Upload(Body({{"name", name}, {"data_base64", base::base64::Encode(kAlphabet)}}));
    EXPECT_EQ(a.status, 202) << a.body;
    const std::string id = JSONOf(a)["row"].value("id", "");
    std::optional<fakeserver::Attachment> sent;
    // At most 2000 waits of 10 ms, which is the 20 s of the failure messages. On a timeout the
    // result stays empty, and the caller's assertion fails.
    for (int i = 0; i < 2000 && !sent; ++i) {
      sent = rig.fake().store().GetAttachment(id);
      if (!sent) std::this_thread::sleep_for(milliseconds(10));
    }
    return sent;
  };
  ASSERT_TRUE(sent_soon("first.txt")) << "not sent within 20 s";
  // Staged after the first reached the server, past the pass that sent it: only a wake-up sends
  // this one soon.
  const std::optional<fakeserver::Attachment> sent = sent_soon("shot.txt");
  ASSERT_TRUE(sent) << "not sent within 20 s";
  EXPECT_EQ(sent->data, kAlphabet);
  EXPECT_EQ(sent->via, "web");
}

// One request to the file route and what it answers.
struct FileCase {
  std::string name;
  Fields fields;
  int status;
  std::string body;
  std::string content_range;  // "" when none is sent
};

TEST(AppAttachmentFile, RangesAndConditions) {
  AttachmentRig rig;
  rig.SignInPerson();
  const testsupport::HTTPAnswer up =
      rig.Upload(Body({{"name", "notes.txt"}, {"data_base64", base::base64::Encode(kAlphabet)}}));
  ASSERT_EQ(up.status, 202) << up.body;
  const std::string id = JSONOf(up)["row"].value("id", "");

  const testsupport::HTTPAnswer whole = rig.File(id);
  ASSERT_EQ(whole.status, 200);
  // The server's own date is taken from a first answer and used as the matching value in the
  // conditions below, so the test does not depend on when the file was staged.
  const std::string modified = whole.headers.Get("Last-Modified");
  ASSERT_TRUE(modified.ends_with(" GMT")) << modified;
  const std::string before = "Sat, 01 Jan 2000 00:00:00 GMT";
  const std::string after = "Fri, 01 Jan 2100 00:00:00 GMT";
  // If these two were compared as real dates, the year 2300 in If-Modified-Since would give 304
  // and the year 1600 in If-Unmodified-Since would give 412. The expected 200 shows that the
  // condition was dropped.
  const std::string far = "Mon, 01 Jan 2300 00:00:00 GMT";
  const std::string early = "Sat, 01 Jan 1600 00:00:00 GMT";

  // The file has 26 bytes, so its last offset is 25. The suffix -5 starts at 26 - 5 = 21, and
  // 20-99 is cut to 20-25. A start of 26 is already past the end and gives 416 with the size
  // alone. Two ranges in one request are answered with the whole file and not in parts.
  const FileCase cases[] = {
      {"whole", {}, 200, kAlphabet, ""},
      {"first ten", {{"Range", "bytes=0-9"}}, 206, "abcdefghij", "bytes 0-9/26"},
      {"last five", {{"Range", "bytes=-5"}}, 206, "vwxyz", "bytes 21-25/26"},
      {"from five", {{"Range", "bytes=5-"}}, 206, kAlphabet.substr(5), "bytes 5-25/26"},
      {"end cut to the size", {{"Range", "bytes=20-99"}}, 206, "uvwxyz", "bytes 20-25/26"},
      {"past the end", {{"Range", "bytes=26-30"}}, 416, "", "bytes */26"},
      {"not a range", {{"Range", "bytes=9-2"}}, 416, "", "bytes */26"},
      {"two ranges", {{"Range", "bytes=0-1,4-5"}}, 200, kAlphabet, ""},
      {"not modified since", {{"If-Modified-Since", modified}}, 304, "", ""},
      {"modified since", {{"If-Modified-Since", before}}, 200, kAlphabet, ""},
      {"unmodified since", {{"If-Unmodified-Since", after}}, 200, kAlphabet, ""},
      {"modified after the condition", {{"If-Unmodified-Since", before}}, 412, "", ""},
      {"range of this version",
       {{"Range", "bytes=0-1"}, {"If-Range", modified}},
       206,
       "ab",
       "bytes 0-1/26"},
      {"range of another version",
       {{"Range", "bytes=0-1"}, {"If-Range", before}},
       200,
       kAlphabet,
       ""},
      // Dates a SysTime cannot hold are ignored as unreadable ones.
      {"modified since a far year", {{"If-Modified-Since", far}}, 200, kAlphabet, ""},
      {"unmodified since an early year", {{"If-Unmodified-Since", early}}, 200, kAlphabet, ""},
      {"range of a far year", {{"Range", "bytes=0-1"}, {"If-Range", far}}, 200, kAlphabet, ""},
  };
  for (const FileCase& c : cases) {
    const testsupport::HTTPAnswer a = rig.File(id, c.fields);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    // The text that comes with a 416 or 412 is left open; a 304 must have no body.
    if (c.status != 416 && c.status != 412) {
      EXPECT_EQ(a.body, c.body) << c.name;
    }
    EXPECT_EQ(a.headers.Get("Content-Range"), c.content_range) << c.name;
    EXPECT_EQ(a.headers.Get("Cache-Control"), "no-store") << c.name;
    EXPECT_EQ(a.headers.Get("X-Content-Type-Options"), "nosniff") << c.name;
    // The date is expected on the 304, 412 and 416 answers as well as on those that carry the
    // file.
    EXPECT_EQ(a.headers.Get("Last-Modified"), modified) << c.name;
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(a.headers.Get("Accept-Ranges"), "bytes") << c.name;
      // This type comes from the .txt name and has no charset. Plain text recognized by its bytes
      // gets one, as the case "words" of the next test shows.
      EXPECT_EQ(a.headers.Get("Content-Type"), "text/plain") << c.name;
    }
  }
}

TEST(AppAttachmentFile, TheTypeComesFromTheNameElseFromTheBytes) {
  AttachmentRig rig;
  rig.SignInPerson();
  // The eight bytes of the PNG signature, then zeros: enough to be recognized, though not a
  // picture that could be shown.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(20, '\0');
  // The first case sets name against content: plain words called report.PDF are served as a PDF,
  // so the extension wins and its case does not matter. The names without an extension fall back
  // to the bytes.
  struct Case {
    std::string name, data, type;
  } cases[] = {
      {"report.PDF", "plain words", "application/pdf"},
      {"picture", png, "image/png"},
      {"page.html", "<html><body>hi</body></html>", "text/html; charset=utf-8"},
      {"words", "plain words", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    const testsupport::HTTPAnswer up =
        rig.Upload(Body({{"name", c.name}, {"data_base64", base::base64::Encode(c.data)}}));
    ASSERT_EQ(up.status, 202) << up.body;
    const testsupport::HTTPAnswer a = rig.File(JSONOf(up)["row"].value("id", ""));
    EXPECT_EQ(a.status, 200) << c.name;
    EXPECT_EQ(a.headers.Get("Content-Type"), c.type) << c.name;
    EXPECT_EQ(a.body, c.data) << c.name;
  }
}

TEST(AppAttachmentFile, UnknownIdsAreNotFoundAndNothingOutsideTheFilesFolderIsRead) {
  AttachmentRig rig;
  rig.SignInPerson();
  // These files really exist, so an id that climbed out of its folder would find something to
  // serve instead of a 404 that proves nothing.
  Write(rig.Home() + "/secret.txt", "do not serve");
  Write(rig.Home() + "/files/secret.txt", "do not serve");
  for (const std::string& id :
       {std::string("33333333-3333-4333-8333-333333333333"), std::string("..%2Fsecret.txt"),
        std::string("..%2F..%2Fsecret.txt"), std::string("%2E%2E")}) {
    const testsupport::HTTPAnswer a = rig.File(id);
    EXPECT_EQ(a.status, 404) << id << ": " << a.body;
    EXPECT_EQ(JSONOf(a).value("hint", ""), "The attachment is not in the replica of this machine.")
        << id;
  }
  // The person is signed in, so a client was at hand; an id the replica does not know must still
  // not be asked of the server.
  EXPECT_TRUE(rig.fake().Requests().empty());
}

TEST(AppAttachmentFile, AServerFileIsDownloadedIntoTheCacheThenServedOffline) {
  AttachmentRig rig;
  const std::string id(kServerFile);
  // The replica needs the row, or the id would be unknown and give 404; the server needs the
  // bytes, which the next statement adds.
  rig.Put("attachment",
          R"({"id":")" + id + R"(","issue_id":")" + std::string(kIssue) + R"(","name":"log.txt"})");
  rig.fake().store().AddAttachment({.id = id, .org = "o1", .name = "log.txt", .data = kAlphabet});

  // Nobody signed in: no client to fetch it with.
  testsupport::HTTPAnswer none = rig.File(id);
  EXPECT_EQ(none.status, 503) << none.body;
  EXPECT_EQ(JSONOf(none).value("code", ""), "offline");

  // The agent's client serves when the person is not signed in; a failed link is 502.
  rig.SignInAgent();
  // The scripted error is used up by one request, so the second try below reaches the stored file.
  rig.fake().ScriptOnce("GET /files/" + id, fakeserver::JSONAnswer(500, R"({"error":"disk"})"));
  testsupport::HTTPAnswer failed = rig.File(id);
  EXPECT_EQ(failed.status, 502) << failed.body;
  EXPECT_EQ(JSONOf(failed).value("code", ""), "download_failed");
  EXPECT_TRUE(JSONOf(failed).value("hint", "").starts_with("download: 500")) << failed.body;
  // A failed download must not leave a file that later reads would take for the real one.
  EXPECT_FALSE(attach::Cached(rig.Home(), id, "log.txt"));

  // Ten bytes are asked for, but the whole file has to be cached: the read after the server stops
  // expects all 26 letters.
  testsupport::HTTPAnswer fetched = rig.File(id, {{"Range", "bytes=0-9"}});
  EXPECT_EQ(fetched.status, 206) << fetched.body;
  EXPECT_EQ(fetched.body, "abcdefghij");
  EXPECT_TRUE(attach::Cached(rig.Home(), id, "log.txt"));

  rig.fake().Stop();
  testsupport::HTTPAnswer offline = rig.File(id);
  EXPECT_EQ(offline.status, 200) << offline.body;
  EXPECT_EQ(offline.body, kAlphabet);
}

TEST(AppAttachmentFile, AnUnreachableServerIsOffline) {
  AttachmentRig rig;
  const std::string id(kServerFile);
  rig.Put("attachment",
          R"({"id":")" + id + R"(","issue_id":")" + std::string(kIssue) + R"(","name":"log.txt"})");
  rig.SignInPerson();
  // Here a client exists but cannot connect, which gives the same 503 as having no client at all.
  // A server that answers with an error gives 502 instead.
  rig.fake().Stop();
  testsupport::HTTPAnswer a = rig.File(id);
  EXPECT_EQ(a.status, 503) << a.body;
  EXPECT_EQ(JSONOf(a).value("hint", ""),
            "The file is not on this machine yet; it needs the network.");
}

}  // namespace
}  // namespace kavro::localapi
