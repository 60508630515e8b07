// Routing by method and path, with values taken from the path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "httpserver/httpserver.h"

namespace kavro::httpserver {

class Router {
 public:
  // Handle adds a route. The pattern is "[METHOD ]PATH". Without a method the route takes every
  // method. PATH is "/" followed by segments separated by "/": literal text, "{name}" for one
  // segment, or, as the last, "{name...}" for the rest of the path. A PATH that ends in "/" takes
  // that path and every path below it.
  //
  // When several routes take a request, the one whose segments, read left to right, are more
  // literal wins; then a route for the method beats one for every method.
  void Handle(std::string_view pattern, Handler handler);

  // Serve hands the request to its route. No route for the path: a plain 404. Routes for the
  // path but not for the method: a plain 405 with an "Allow" header naming their methods.
  void Serve(Request& request, ResponseWriter& writer) const;

  // The router as a handler; the router must outlive it.
  Handler AsHandler() const;

 private:
  enum class SegmentKind { kLiteral, kValue, kRest };
  struct Segment {
    SegmentKind kind;
    std::string text;  // the literal, or the value's name
  };
  struct Route {
    std::string method;  // empty: every method
    std::vector<Segment> segments;
    bool subtree = false;  // the path ended in "/"
    Handler handler;
  };

  // Match returns whether route takes the path segments, filling values when it does.
  static bool Match(const Route& route, const std::vector<std::string>& path,
                    std::vector<std::pair<std::string, std::string>>* values);
  // MoreSpecific orders two routes that both take a path.
  static bool MoreSpecific(const Route& a, const Route& b);

  std::vector<Route> routes_;
};

}  // namespace kavro::httpserver
