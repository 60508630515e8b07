/*
 * Serves the account settings as the exact text a test set, with a plain 404 until then; the text
 * is copied under the lock and sent without it.
 */
#include "fakeserver/internal/state.h"

namespace kavro::fakeserver {

void State::AddSettingsRoutes() {
  router.Handle("GET /v1/me/settings", [this](Request& req, ResponseWriter& w) {
    std::optional<std::string> settings;
    {
      std::lock_guard<std::mutex> lock(mu);
      settings = account_settings;
    }
    if (!settings) return httpserver::PlainError(w, 404, "404 page not found");
    Reply(req, w, JSONAnswer(200, *settings));
  });
}

void Account::SetSettings(std::string json) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->account_settings = std::move(json);
}

}  // namespace kavro::fakeserver
