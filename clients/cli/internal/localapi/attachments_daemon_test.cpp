// An attachment's road through the built program: the app uploads it over app.sock of a running
// `kavro daemon run`, the daemon's uploader delivers it to the fake server, and the app reads part
// of it back from the download folder while the server is gone.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "attach/attach.h"
#include "base/base64.h"
#include "daemon/daemon_testutil.h"
#include "daemon/sync_testutil.h"
#include "fakeserver/fakeserver_testutil.h"
#include "home/home.h"
#include "localapi/localapi_testutil.h"
#include "replica/store.h"
#include "replica/tx.h"
#include "serverapi/serverapi_testutil.h"
#include "testsupport/eventually.h"
#include "testsupport/program.h"
#include "testsupport/tempdir.h"

namespace kavro::localapi {
namespace {

using base::json::Value;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::Eventually;

// Puts a server row into the replica of home, as the sync would.
void PutRow(const std::string& home, const std::string& model, const std::string& object) {
  auto store = replica::Open(home::CachePath(home));
  ASSERT_TRUE(store) << store.error().message;
  auto st = (*store)->Update(base::Cancel(), [&](replica::Tx& tx) {
    return tx.PutServerRow("human", "oP", "project:p1", model, Value::parse(object), 1);
  });
  ASSERT_TRUE(st) << st.error().message;
}

TEST(AppAttachmentDaemon, AnUploadReachesTheServerAndIsReadBackFromTheCache) {
  const std::string program = testsupport::KavroProgram();
  ASSERT_FALSE(program.empty()) << "the built kavro was not found: set KAVRO_BINARY";
  testsupport::TempDir tmp;
  const std::string home = tmp.Join("home");
  std::unique_ptr<fakeserver::Server> fake = fakeserver::StartForTest();
  ASSERT_TRUE(fake);
  fake->Script("GET /v1/me", fakeserver::JSONAnswer(200, daemon::testutil::AgentMe({"tracker"})));
  daemon::testutil::SeedPersonalSpace(home);
  daemon::testutil::KeepSeededRows(*fake);
  serverapi::SignInForTest(*fake, home);
  serverapi::SignInForTest(*fake, home, /*human=*/true);
  PutRow(home, "project", R"({"id":"p1","key":"WEB","slug":"web","name":"Web"})");
  PutRow(home, "issue", R"({"id":"i1","project_id":"p1","key":"WEB-1","title":"Crash"})");

  std::vector<std::string> env = {"KAVRO_HOME=" + home, "HOME=" + tmp.path(), "KAVRO_LANG=en",
                                  "PATH=/usr/bin:/bin"};
  if (const char* asan = std::getenv("ASAN_OPTIONS"))
    env.push_back(std::string("ASAN_OPTIONS=") + asan);
  daemon::testutil::Child daemon({program, "daemon", "run"}, env, tmp.Join("daemon.log"));
  const std::string socket = SocketPath(home);

  std::string key;
  ASSERT_TRUE(Eventually([&] {
    base::RunResult paired = Curl(socket, {"-X", "POST", "http://app/v1/pair"});
    if (paired.out.find("HTTP/1.1 200") == std::string::npos) return false;
    key = Value::parse(BodyOf(paired.out)).value("app_key", "");
    return true;
  })) << tmp.Read("daemon.log");
  const std::string auth = "Authorization: Bearer " + key;

  const std::string content = "0123456789 is how the report begins, and then it goes on.";
  tmp.Write("upload.json", Value({{"issue_id", "WEB-1"},
                                  {"name", "report.txt"},
                                  {"data_base64", base::base64::Encode(content)}})
                               .dump());
  base::RunResult uploaded =
      Curl(socket, {"-H", auth, "-H", "Content-Type: application/json", "--data-binary",
                    "@" + tmp.Join("upload.json"), "http://app/v1/attachments"});
  ASSERT_NE(uploaded.out.find("HTTP/1.1 202"), std::string::npos) << uploaded.out;
  const Value entry = Value::parse(BodyOf(uploaded.out));
  EXPECT_EQ(entry["file"], "pending_upload");
  const std::string id = entry["row"].value("id", "");

  std::optional<fakeserver::Attachment> delivered;
  ASSERT_TRUE(Eventually([&] { return (delivered = fake->store().GetAttachment(id)).has_value(); }))
      << tmp.Read("daemon.log");
  EXPECT_EQ(delivered->data, content);
  EXPECT_EQ(delivered->via, "web");
  // Once sent, the file moves from the outbox to the download folder.
  ASSERT_TRUE(Eventually([&] { return attach::Cached(home, id, "report.txt"); }));

  // The server's row arrives as the sync would bring it; the server itself is gone by then.
  PutRow(home, "attachment",
         R"({"id":")" + id + R"(","issue_id":"i1","project_id":"p1","name":"report.txt"})");
  fake->Stop();
  base::RunResult ranged =
      Curl(socket, {"-H", auth, "-r", "0-9", "http://app/v1/attachments/" + id + "/file"});
  EXPECT_NE(ranged.out.find("HTTP/1.1 206"), std::string::npos) << ranged.out;
  EXPECT_NE(ranged.out.find("Content-Range: bytes 0-9/" + std::to_string(content.size())),
            std::string::npos)
      << ranged.out;
  EXPECT_EQ(BodyOf(ranged.out), "0123456789");

  daemon.Signal(SIGTERM);
  EXPECT_EQ(daemon.Wait(), 0) << tmp.Read("daemon.log");
}

}  // namespace
}  // namespace kavro::localapi
