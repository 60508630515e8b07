// The sync parts: what the daemon builds before its first connection, the threads that run it,
// and their orderly stop.
#include "daemon/internal/sync.h"

#include <unistd.h>

#include "base/format.h"
#include "base/path.h"
#include "config/config.h"
#include "home/home.h"
#include "httpserver/httpserver.h"
#include "replica/uploads.h"

namespace kavro::daemon::internal {
namespace {

// The app API's view of the engine.
class AppEngine : public localapi::Engine {
 public:
  explicit AppEngine(syncer::Engine& engine) : engine_(engine) {}
  std::optional<syncer::Client> APIClient(std::string_view participant) const override {
    return engine_.APIClient(participant);
  }
  void SyncNow() override { engine_.SyncNow(); }
  void Reload() override { engine_.Reload(); }
  void Stop(std::string_view participant) override { engine_.Stop(participant); }

 private:
  syncer::Engine& engine_;
};

}  // namespace

void RemoveRetired(std::string_view home) {
  for (const char* name : kRetiredFiles) ::unlink(base::path::Join(home, name).c_str());
}

base::Result<std::shared_ptr<SyncParts>> SyncParts::Start(const base::Cancel& root,
                                                          SyncConfig config) {
  RemoveRetired(config.home);
  replica::Options store_options;
  store_options.retry_backoff = config.options.retry_backoff;
  auto store = replica::Open(home::CachePath(config.home), std::move(store_options));
  if (!store) return base::Fail(base::Wrap("open the replica", store.error()));

  std::shared_ptr<SyncParts> parts(new SyncParts(std::move(config)));
  SyncParts& p = *parts;
  const SyncOptions& o = p.config_.options;
  p.store_ = std::move(*store);
  p.agent_ = std::make_shared<auth::Manager>(auth::NewManager(p.config_.home));
  p.human_ = std::make_shared<auth::Manager>(auth::NewHumanManager(p.config_.home));
  if (o.http) p.agent_->http = p.human_->http = o.http;
  p.sync_ = root.Child();

  syncer::Options engine;
  engine.store = p.store_.get();
  engine.log = [&p](std::string_view line) { p.Log(line); };
  engine.http = o.http;
  engine.agent = p.agent_;
  engine.human = p.human_;
  engine.orgs_interval = o.orgs_interval;
  engine.max_backoff = o.max_backoff;
  engine.machine_name = o.machine_name;
  p.engine_ = std::make_unique<syncer::Engine>(std::move(engine));

  localapi::Options app;
  app.home = p.config_.home;
  app.human = p.human_;
  app.agent = p.agent_;
  app.engine = std::make_shared<AppEngine>(*p.engine_);
  app.http = o.http;
  app.log = [&p](std::string_view line) { p.Log(line); };
  app.skip_peer_check = o.skip_peer_check;
  app.user_home = p.config_.user_home;
  app.store = p.store_.get();
  app.machine_name = o.machine_name;
  // A config.toml that does not read leaves what could be read: the sign-ins then ask the app.
  config::Config file;
  (void)config::Load(p.config_.home, file);
  app.credential_store = file.credential_store;
  app.config_server = file.server;
  p.app_ = std::make_unique<localapi::API>(std::move(app));

  p.threads_.emplace_back([&p] { p.engine_->Run(p.sync_); });
  // Subscribed before the thread runs, so no event after the start passes it by.
  p.threads_.emplace_back([&p, sub = p.store_->bus().Subscribe(0)] { p.WatchAccount(sub.ch); });
  if (!o.no_app_socket) p.StartAppAPI();
  return parts;
}

void SyncParts::StartAppAPI() {
  auto listener = app_->Listen();
  if (!listener) {
    Log(base::Sprintf("app API: %v (the app cannot connect; MCP works)", listener.error()));
    return;
  }
  threads_.emplace_back(
      [this, claimed = std::make_shared<httpserver::Listener>(std::move(*listener))] {
        if (auto served = app_->Serve(sync_, std::move(*claimed)); !served) {
          Log(base::Sprintf("app API: %v", served.error()));
        }
      });
}

void SyncParts::WatchAccount(const replica::Subscriber& events) {
  while (std::optional<replica::Event> event = events->Recv(sync_)) {
    if (event->type != replica::kEventReset) continue;
    if (event->reason == "machine_revoked") {
      if (auto wiped = replica::WipeFiles(config_.home); !wiped) {
        Log(base::Sprintf("machine revoked: attachment files: %v", wiped.error()));
      }
    } else if (event->reason == "group_removed" || event->reason == "revoked" ||
               event->reason == "not_a_member") {
      (void)store_->uploads().CleanFiles(sync_, config_.home);
    }
  }
  store_->bus().Unsubscribe(events);
}

SyncParts::~SyncParts() { Stop(); }

void SyncParts::Stop() {
  if (stopped_) return;
  stopped_ = true;
  sync_.Stop();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  (void)store_->Close();  // last: every thread that used it has returned
}

std::string SyncParts::UserHome() const {
  if (!config_.user_home.empty()) return config_.user_home;
  return home::SystemUserHome().value_or("");
}

void SyncParts::Log(std::string_view line) const {
  if (config_.logger) config_.logger->Print(line);
}

}  // namespace kavro::daemon::internal
