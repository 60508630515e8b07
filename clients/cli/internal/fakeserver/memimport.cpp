#include <nlohmann/json.hpp>

#include "fakeserver/internal/state.h"

namespace kavro::fakeserver {

void State::AddMemoryImportRoutes() {
  // Every package part is taken for review: 202 with an id of its own, "pending" and an empty
  // report; once a report is set, parts are applied at once with that report (200). Tests script
  // refusals and other answers; the request log keeps the query, headers and body.
  router.Handle("POST " + std::string(kMemoryImportPath), [this](Request& req, ResponseWriter& w) {
    int n = 0;
    std::optional<base::json::Value> report;
    {
      std::lock_guard<std::mutex> lock(mu);
      n = ++import_count;
      report = import_report;
    }
    base::json::Value answer = base::json::Value::object();
    answer["id"] = "import-" + std::to_string(n);
    answer["status"] = report ? "applied" : "pending";
    answer["report"] = report ? *report : base::json::Value::object();
    Reply(req, w, JSONAnswer(report ? 200 : 202, Marshal(answer)));
  });
}

void Store::SetMemoryImportReport(std::string report) {
  auto parsed = base::json::Parse(report);
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->import_report = parsed ? *parsed : base::json::Value::object();
}

}  // namespace kavro::fakeserver
