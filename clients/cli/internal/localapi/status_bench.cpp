// The app's two hot paths over the socket: GET /v1/status on a kept-alive connection with both
// participants signed in (file credential store) and two organisations, and an event published
// on the bus reaching a connected event stream. Targets: both medians (counter "p50_us") under
// 1 ms and 5 ms.
#include <benchmark/benchmark.h>

#include "auth/manager.h"
#include "base/base64.h"
#include "credstore/credstore.h"
#include "localapi/localapi_benchutil.h"
#include "replica/store.h"
#include "testsupport/appclient.h"
#include "testsupport/tempdir.h"

namespace kavro::localapi {
namespace {

// An engine with one live stream per participant and organisation.
class TwoOrgEngine : public Engine {
 public:
  std::optional<serverapi::Client> APIClient(std::string_view) const override {
    return std::nullopt;
  }
  void SyncNow() override {}
  bool Online() const override { return true; }
  // Gives four streams: agent/o1, agent/o2, human/o1 and human/o2. Their sync time is empty, so
  // building the status takes the path that falls back to the stored time.
  std::vector<StreamStatus> Streams() const override {
    std::vector<StreamStatus> out;
    for (const char* who : {"agent", "human"}) {
      for (const char* org : {"o1", "o2"}) out.push_back({who, org, "live", "ws", "", ""});
    }
    return out;
  }
};

// Builds a token in the three-part JWT shape. The claims are base64url without padding, as a JWT
// needs, and the last part is a fixed text rather than a real signature, which is enough for
// reading the claims.
std::string TokenFor(std::string_view subject) {
  const std::string claims = R"({"sub":")" + std::string(subject) +
                             R"(","name":"Bench","login":"bench","exp":4102444800})";
  return "eyJhbGciOiJub25lIn0." +
         base::base64::Encode(claims, base::base64::Alphabet::kURL, false) + ".sig";
}

// The API served on a temporary home, paired, both participants signed in.
class ServedAPI {
 public:
  // The store is opened first because the options carry a bare pointer to it. Both sign-ins are
  // finished before the API is created, so the first request already sees two accounts.
  ServedAPI() : store_(std::move(*replica::Open(tmp_.Join("cache.db")))) {
    const std::string home = tmp_.Join("home");
    (void)store_->SetOrgs(c_, {{.id = "o1", .slug = "one", .name = "One"},
                               {.id = "o2", .slug = "two", .name = "Two"}});
    Options o{.home = home, .store = store_.get()};
    o.agent = SignIn(auth::NewManager(home), home, "agent-1");
    o.human = SignIn(auth::NewHumanManager(home), home, "human-1");
    o.engine = std::make_shared<TwoOrgEngine>();
    api_ = std::make_unique<PairedAPI>(std::move(o));
  }

  replica::Store& store() { return *store_; }
  const std::string& socket() const { return api_->socket(); }
  const std::string& key() const { return api_->key(); }

 private:
  // Saves a session and its tokens through a file credential store under home, then hands the
  // manager on as shared and const. The scope has two words, so each account in the status lists
  // two scopes.
  std::shared_ptr<const auth::Manager> SignIn(auth::Manager manager, const std::string& home,
                                              std::string_view subject) {
    auth::Session session;
    session.server = "http://127.0.0.1:1";
    session.issuer = session.server;
    session.client_id = "kavro-cli";
    credstore::FileStore creds(credstore::FilePath(home));
    (void)manager.Save(session, creds,
                       {TokenFor(subject), "Bearer", 3600, "refresh", "memory tracker", 0});
    return std::make_shared<const auth::Manager>(std::move(manager));
  }

  // The order of these members matters. They are destroyed in reverse, so the API goes first, then
  // the store it points to, and last the folder that holds the database.
  testsupport::TempDir tmp_;
  base::Cancel c_;
  std::unique_ptr<replica::Store> store_;
  std::unique_ptr<PairedAPI> api_;
};

// The client is created once outside the loop, so connecting is not part of each sample. Each
// request is also timed by hand, since the reported figure is a median and needs the single
// samples.
void BM_StatusOverKeptConnection(benchmark::State& state) {
  ServedAPI served;
  testsupport::AppClient client(served.socket(), served.key());
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto answer = client.Do("GET", "/v1/status");
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (!answer || answer->status != 200) state.SkipWithError("GET /v1/status failed");
  }
  state.counters["p50_us"] = Median(std::move(micros));
}
BENCHMARK(BM_StatusOverKeptConnection)->Unit(benchmark::kMicrosecond);

void BM_EventReachesAStream(benchmark::State& state) {
  ServedAPI served;
  auto stream = testsupport::EventStream::Open(served.socket(), served.key());
  // The first frame is the hello. It is taken here so that the first sample waits for its own
  // event and not for the greeting.
  if (!stream || !stream->Next()) {
    state.SkipWithError("no event stream");
    return;
  }
  std::vector<double> micros;
  // One event is in flight at a time: the next is published only after the last one's frame was
  // read, so a sample covers a single trip from the bus to the client.
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    replica::Event event;
    event.type = "bench";
    served.store().bus().Publish(std::move(event));
    auto frame = stream->Next();
    micros.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
            .count());
    if (!frame || frame->event != "bench") state.SkipWithError("the event did not arrive");
  }
  state.counters["p50_us"] = Median(std::move(micros));
}
BENCHMARK(BM_EventReachesAStream)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kavro::localapi
