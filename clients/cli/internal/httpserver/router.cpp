/*
 * Picks a request's handler by path and method. Handle turns a pattern into typed segments; Serve
 * splits the request path, tries each route with Match, keeps the one that MoreSpecific ranks
 * first, then stores its path values in the request and calls it. Methods of routes that fit only
 * the path are gathered for the 405. Serving reads routes_ without a lock, so add all routes
 * before it starts.
 */
#include "httpserver/router.h"

#include <algorithm>
#include <set>

#include "base/strings.h"

namespace kavro::httpserver {

namespace {

// SplitPath cuts "/a/b/c" into its segments, unescaped where that works.
std::vector<std::string> SplitPath(std::string_view path) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::vector<std::string> out;
  // Split first, unescaped after: "a%2Fb" stays one segment, "a/b", instead of becoming two.
  for (std::string& raw : base::Split(path, "/")) {
    auto plain = web::PathUnescape(raw);
    out.push_back(plain ? std::move(*plain) : std::move(raw));
  }
  return out;
}

}  // namespace

void Router::Handle(std::string_view pattern, Handler handler) {
  Route route;
  route.handler = std::move(handler);
  if (const size_t blank = pattern.find(' '); blank != std::string_view::npos) {
    route.method = std::string(pattern.substr(0, blank));
    pattern = base::TrimSpace(pattern.substr(blank + 1));
  }
  if (pattern.size() > 1 && pattern.back() == '/') {
    route.subtree = true;
    pattern.remove_suffix(1);
  } else if (pattern == "/") {
    route.subtree = true;
    pattern = "";
  }
  if (!pattern.empty() && pattern.front() == '/') pattern.remove_prefix(1);
  if (!pattern.empty()) {
    for (const std::string& part : base::Split(pattern, "/")) {
      if (part.size() > 2 && part.front() == '{' && part.back() == '}') {
        std::string name = part.substr(1, part.size() - 2);
        const bool rest = name.size() > 3 && name.ends_with("...");
        if (rest) name.resize(name.size() - 3);
        route.segments.push_back({rest ? SegmentKind::kRest : SegmentKind::kValue, name});
      } else {
        route.segments.push_back({SegmentKind::kLiteral, part});
      }
    }
  }
  routes_.push_back(std::move(route));
}

bool Router::Match(const Route& route, const std::vector<std::string>& path,
                   std::vector<std::pair<std::string, std::string>>* values) {
  values->clear();
  size_t i = 0;
  for (const Segment& seg : route.segments) {
    if (seg.kind == SegmentKind::kRest) {
      std::string rest;
      // An empty rest matches too: "/files" fits "/files/{rest...}" with rest "".
      for (size_t k = i; k < path.size(); ++k) rest += (k > i ? "/" : "") + path[k];
      values->emplace_back(seg.text, std::move(rest));
      return true;
    }
    if (i >= path.size()) return false;
    if (seg.kind == SegmentKind::kLiteral && seg.text != path[i]) return false;
    if (seg.kind == SegmentKind::kValue) {
      // "/v1/issues/" ends in an empty segment, which "{id}" must not take.
      if (path[i].empty()) return false;
      values->emplace_back(seg.text, path[i]);
    }
    ++i;
  }
  // A subtree route "/a/" takes "/a/" (one empty segment left) and everything deeper.
  if (route.subtree) return i < path.size();
  return i == path.size();
}

bool Router::MoreSpecific(const Route& a, const Route& b) {
  const size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t k = 0; k < n; ++k) {
    // Relies on the order of the enum: literal before value before rest.
    if (a.segments[k].kind != b.segments[k].kind) return a.segments[k].kind < b.segments[k].kind;
  }
  if (a.segments.size() != b.segments.size()) return a.segments.size() > b.segments.size();
  if (a.subtree != b.subtree) return !a.subtree;
  return !a.method.empty() && b.method.empty();
}

void Router::Serve(Request& request, ResponseWriter& writer) const {
  const std::vector<std::string> path = SplitPath(request.path());
  const Route* best = nullptr;
  std::vector<std::pair<std::string, std::string>> values, best_values;
  std::set<std::string> allowed;
  bool path_known = false;
  for (const Route& route : routes_) {
    if (!Match(route, path, &values)) continue;
    path_known = true;
    // A fitting path with the wrong method is only noted, since a later route may still take the
    // request.
    if (!route.method.empty() && route.method != request.method()) {
      allowed.insert(route.method);
      continue;
    }
    if (best == nullptr || MoreSpecific(route, *best)) {
      best = &route;
      // Kept apart because the next Match clears values.
      best_values = values;
    }
  }
  if (best != nullptr) {
    for (auto& [name, value] : best_values) request.SetPathValue(name, value);
    best->handler(request, writer);
    return;
  }
  if (!path_known) {
    PlainError(writer, 404, "404 page not found");
    return;
  }
  // The set has sorted the methods and dropped duplicates, so the header does not depend on the
  // order of registration.
  writer.headers().Set("Allow", base::JoinStrings({allowed.begin(), allowed.end()}, ", "));
  PlainError(writer, 405, "Method Not Allowed");
}

Handler Router::AsHandler() const {
  return [this](Request& request, ResponseWriter& writer) { Serve(request, writer); };
}

}  // namespace kavro::httpserver
