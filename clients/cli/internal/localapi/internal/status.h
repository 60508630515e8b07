// The status document and its account records, and the routes that show it: GET /v1/status,
// POST /v1/sync/now and the event stream GET /v1/events.
#pragma once

#include <string_view>

#include "base/json.h"
#include "localapi/internal/context.h"

namespace kavro::localapi {

// Reads the status afresh on every call; never fails.
class StatusDocument {
 public:
  explicit StatusDocument(const Context& ctx) : ctx_(ctx) {}

  // The document: the daemon, both accounts, the engine's streams with their stored sync state,
  // and the queue counts.
  base::json::Value Build(const base::Cancel& c) const;
  // The participant's account record: {"signed_in": false} alone when its session or tokens do
  // not load.
  base::json::Value AccountOf(const base::Cancel& c, std::string_view participant) const;
  // {"agent": counts, "human": counts}; zeros when the queue cannot be read. A participant's
  // uploads that failed for good count as "failed_uploads" when there are any.
  base::json::Value QueueCounts(const base::Cancel& c) const;

 private:
  const Context& ctx_;
};

class StatusRoutes {
 public:
  explicit StatusRoutes(const Context& ctx) : ctx_(ctx) {}
  void Register(httpserver::Router& router);

  void HandleStatus(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleSyncNow(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleEvents(httpserver::Request& r, httpserver::ResponseWriter& w);

 private:
  const Context& ctx_;
};

}  // namespace kavro::localapi
