/*
 * Gives handlers the parts of a request and a few shared answers. The constructor cuts the target
 * once, the router adds path values, and the body is pulled through the reader only when a handler
 * asks.
 */
#include "httpserver/httpserver.h"

namespace kavro::httpserver {

Request::Request(Head head, BodyReader body, base::Cancel cancel)
    : head_(std::move(head)), body_(std::move(body)), cancel_(std::move(cancel)) {
  const size_t q = head_.target.find('?');
  // Without a '?', q is npos and the whole target is the path; "/echo?q=a+b" gives "/echo" and
  // "q=a+b".
  path_ = head_.target.substr(0, q);
  if (q != std::string::npos) raw_query_ = head_.target.substr(q + 1);
}

web::Values Request::Query() const { return web::ParseQuery(raw_query_).values; }

std::string Request::PathValue(std::string_view name) const {
  auto it = path_values_.find(name);
  return it == path_values_.end() ? "" : it->second;
}

void Request::SetPathValue(std::string name, std::string value) {
  path_values_[std::move(name)] = std::move(value);
}

base::Result<std::string> Request::ReadBody(size_t limit) {
  if (!body_) return std::string();
  auto body = body_(limit, true, keep_);
  if (!body) return base::Fail(body.error());
  // A longer body is an error here, while ReadBodyUpTo hands back the part that fits with more
  // set.
  if (body->more) return base::Fail(kBodyTooLarge, "http: request body too large");
  return std::move(body->data);
}

base::Result<Request::BodyPrefix> Request::ReadBodyUpTo(size_t limit) {
  if (!body_) return BodyPrefix{};
  return body_(limit, false, keep_);
}

base::Result<base::UniqueFd> ResponseWriter::Hijack() {
  return base::Fail("http: this connection cannot be taken over");
}

void PlainError(ResponseWriter& w, int status, std::string_view text) {
  w.headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.headers().Set("X-Content-Type-Options", "nosniff");
  (void)w.Reply(status, std::string(text) + "\n");
}

}  // namespace kavro::httpserver
