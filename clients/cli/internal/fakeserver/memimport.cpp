#include <nlohmann/json.hpp>

#include "fakeserver/internal/state.h"

namespace kavro::fakeserver {

void Server::State::AddMemoryImportRoutes() {
  // Every package part is taken for review: 202 with an id of its own, "pending" and an empty
  // report. Tests script other answers; the request log keeps the query, headers and body.
  router.Handle("POST " + std::string(kMemoryImportPath), [this](Request& req, ResponseWriter& w) {
    int n = 0;
    {
      std::lock_guard<std::mutex> lock(mu);
      n = ++import_count;
    }
    base::json::Value answer = base::json::Value::object();
    answer["id"] = "import-" + std::to_string(n);
    answer["status"] = "pending";
    answer["report"] = base::json::Value::object();
    Reply(req, w, JSONAnswer(202, Marshal(answer)));
  });
}

}  // namespace kavro::fakeserver
