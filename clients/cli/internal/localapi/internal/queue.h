// The person's mutations from the app and the durable queue: POST /v1/mutations, the state of
// one mutation, the queue listing, and the retry and discard of an entry.
#pragma once

#include "base/error.h"
#include "localapi/internal/context.h"
#include "replica/mutation_state.h"

namespace kavro::localapi {

class QueueRoutes {
 public:
  explicit QueueRoutes(const Context& ctx) : ctx_(ctx) {}
  void Register(httpserver::Router& router);

  void HandleMutation(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleMutationState(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleQueue(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleRetry(httpserver::Request& r, httpserver::ResponseWriter& w);
  void HandleDiscard(httpserver::Request& r, httpserver::ResponseWriter& w);

 private:
  // Answers a replica call on one mutation: its state, 404 for an unknown id, 409 "conflict"
  // for a refusal, else 500.
  void MutationOr404(httpserver::ResponseWriter& w,
                     const base::Result<replica::MutationState>& result) const;

  const Context& ctx_;
};

}  // namespace kavro::localapi
