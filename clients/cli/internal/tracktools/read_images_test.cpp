// issue_get downloads the issue's images through the agent's server client, against the fake
// server with a signed-in agent.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "attach/attach.h"
#include "fakeserver/fakeserver.h"
#include "fsutil/fsutil.h"
#include "replica/outbox.h"
#include "serverapi/serverapi_testutil.h"
#include "toolrun/toolrun_testutil.h"
#include "tracktools/read_testutil.h"

namespace kavro::tracktools {
namespace {

using std::chrono::seconds;

// The issue's attachments: two images on the server, an image already downloaded, a document
// on the server and an image the server does not have.
constexpr std::string_view kSlowPNG = "11111111-1111-1111-1111-111111111111";
constexpr std::string_view kFastJPG = "22222222-2222-2222-2222-222222222222";
constexpr std::string_view kHerePNG = "33333333-3333-3333-3333-333333333333";
constexpr std::string_view kDocPDF = "44444444-4444-4444-4444-444444444444";
constexpr std::string_view kGoneGIF = "55555555-5555-5555-5555-555555555555";

// The server requests of the tools, sent with a real API client.
class ClientServer : public ServerAPI {
 public:
  explicit ClientServer(const serverapi::Client& client) : client_(client) {}
  tl::expected<base::json::Value, ServerFailure> GetJSON(const base::Cancel&, std::string_view,
                                                         const web::Values&,
                                                         std::string_view) const override {
    return tl::unexpected(ServerFailure{0, "not asked by these tests"});
  }
  tl::expected<base::json::Value, ServerFailure> PostJSON(const base::Cancel&, std::string_view,
                                                          const base::json::Value&,
                                                          std::string_view) const override {
    return tl::unexpected(ServerFailure{0, "not asked by these tests"});
  }
  const serverapi::Client* Client() const override { return &client_; }

 private:
  const serverapi::Client& client_;
};

// Issue ABC-1 with five attachments (in the replica in the order of their ids), the agent online
// and signed in at the fake server.
class ImageFetchTest : public testutil::TrackerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(TrackerTest::SetUp());
    Issue("oA", "i1", "pa", "ABC-1", R"(,"number":1,"title":"Broken screen","state_id":"s1")");
    PutAll("attachment", "oA",
           {Row(kSlowPNG, "slow.png", "image/png"), Row(kFastJPG, "fast.jpg", "image/jpeg"),
            Row(kHerePNG, "here.png", "image/png"), Row(kDocPDF, "doc.pdf", "application/pdf"),
            Row(kGoneGIF, "gone.gif", "image/gif")});
    for (std::string_view id : {kSlowPNG, kFastJPG, kDocPDF}) {
      server_.fake->store().AddAttachment({.id = std::string(id), .org = "oA", .data = "bytes"});
    }
    const std::string here = Path(kHerePNG, "here.png");
    ASSERT_TRUE(fsutil::MkdirAll(here.substr(0, here.rfind('/')), 0700));
    ASSERT_TRUE(fsutil::WriteFileAtomic(here, "mine", 0600));
    writer_ = std::make_unique<toolrun::testutil::FakeWriter>(*store_);
    writer_->online = true;
    Online();
  }

  // The environment with the online writer and the agent's client.
  void Online() {
    env_.writer = writer_.get();
    env_.api_client = [this] { return api_; };
  }

  static std::string Row(std::string_view id, std::string_view name, std::string_view type) {
    return nlohmann::json{{"id", id},  {"issue_id", "i1"},     {"name", name},
                          {"size", 5}, {"content_type", type}, {"created_at", "2026-01-01"}}
        .dump();
  }

  std::string Path(std::string_view id, std::string_view name) const {
    return *replica::CachedPath(dir_.path(), id, name);
  }

  // The local paths of an issue_get answer, by attachment name.
  static std::map<std::string, base::json::Value> PathsOf(const base::json::Value& answer) {
    std::map<std::string, base::json::Value> paths;
    for (const base::json::Value& a : answer["issue"]["attachments"]) {
      paths[a["name"].get<std::string>()] = a["local_path"];
    }
    return paths;
  }
  std::map<std::string, base::json::Value> LocalPaths() {
    return PathsOf(Answer("issue_get", R"({"issue":"ABC-1"})"));
  }

  // How often the server was asked for the attachment's link.
  size_t LookupsOf(std::string_view id) const {
    return server_.fake->RequestsTo("/v1/attachments/" + std::string(id)).size();
  }

  serverapi::ClientFixture server_;
  std::unique_ptr<toolrun::testutil::FakeWriter> writer_;
  std::shared_ptr<const ServerAPI> api_ = std::make_shared<ClientServer>(server_.client);
};

TEST_F(ImageFetchTest, OnlineTheMissingImagesAreDownloadedAndShown) {
  const ToolResult r = Call(c_, env_, "issue_get", R"({"issue":"ABC-1"})");
  ASSERT_FALSE(r.is_error) << r.text;
  std::map<std::string, base::json::Value> paths = PathsOf(*r.structured);
  EXPECT_EQ(paths["slow.png"], Path(kSlowPNG, "slow.png"));
  EXPECT_EQ(paths["fast.jpg"], Path(kFastJPG, "fast.jpg"));
  EXPECT_EQ(paths["here.png"], Path(kHerePNG, "here.png"));
  EXPECT_EQ(paths["doc.pdf"], nullptr);
  EXPECT_EQ(paths["gone.gif"], nullptr);
  EXPECT_EQ(dir_.Read("files/" + std::string(kSlowPNG) + "/slow.png"), "bytes");
  EXPECT_EQ(dir_.Read("files/" + std::string(kHerePNG) + "/here.png"), "mine");
  EXPECT_NE(r.text.find("- slow.png — " + Path(kSlowPNG, "slow.png")), std::string::npos) << r.text;

  // Each missing image was asked for once, in the row's organisation; the downloaded copy and
  // the document were not.
  for (std::string_view id : {kSlowPNG, kFastJPG, kGoneGIF}) {
    const auto asked = server_.fake->RequestsTo("/v1/attachments/" + std::string(id));
    ASSERT_EQ(asked.size(), 1u) << id;
    EXPECT_EQ(asked[0].headers.Get("X-Kavro-Org"), "oA");
  }
  EXPECT_EQ(LookupsOf(kHerePNG), 0u);
  EXPECT_EQ(LookupsOf(kDocPDF), 0u);

  // Once downloaded, an image is not asked for again.
  EXPECT_EQ(LocalPaths()["fast.jpg"], Path(kFastJPG, "fast.jpg"));
  EXPECT_EQ(LookupsOf(kFastJPG), 1u);
  EXPECT_EQ(LookupsOf(kGoneGIF), 2u);
}

TEST_F(ImageFetchTest, NothingIsAskedWithoutAnOnlineServerClient) {
  struct Case {
    std::string name;
    std::function<void()> setup;
  };
  toolrun::testutil::FakeWriter offline(*store_);
  const Case cases[] = {
      {"offline", [&] { env_.writer = &offline; }},
      {"no writer", [&] { env_.writer = nullptr; }},
      {"no way to a client", [&] { env_.api_client = nullptr; }},
      {"no client given", [&] { env_.api_client = [] { return nullptr; }; }},
      {"requests without an API client",
       [&] {
         env_.api_client = [] { return std::make_shared<toolrun::testutil::FakeServerAPI>(); };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Online();
    c.setup();
    std::map<std::string, base::json::Value> paths = LocalPaths();
    EXPECT_EQ(paths["slow.png"], nullptr);
    EXPECT_EQ(paths["here.png"], Path(kHerePNG, "here.png"));
    EXPECT_EQ(server_.fake->Requests().size(), 0u);
  }
}

TEST_F(ImageFetchTest, AllDownloadsTogetherGetOneSecond) {
  fakeserver::Answer late;
  late.body = "bytes";
  late.delay = seconds(4);
  server_.fake->Script("GET /files/" + std::string(kSlowPNG), late);
  std::map<std::string, base::json::Value> paths = LocalPaths();
  // The first image did not arrive in time and the rest found the time spent.
  EXPECT_EQ(paths["slow.png"], nullptr);
  EXPECT_EQ(paths["fast.jpg"], nullptr);
  EXPECT_FALSE(attach::Cached(dir_.path(), kSlowPNG, "slow.png"));
  EXPECT_FALSE(attach::Cached(dir_.path(), kFastJPG, "fast.jpg"));
}

}  // namespace
}  // namespace kavro::tracktools
