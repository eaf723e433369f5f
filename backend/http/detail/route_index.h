// backend/http/detail/route_index.h: a route list filed by path segments, so that finding the
// route of a request does not try every pattern (implemented in router.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace quorvanel::http {

struct RouteDef;
struct RouteMatch;

namespace detail {

// Each pattern is filed under its path segments: a literal segment under its text, a segment
// with a parameter in it under "any one segment", and from a path parameter on under "any
// rest". A lookup walks the request's segments through both the literal and the "any" branch
// and tries only the routes filed along the way, in registration order, with their own
// patterns and methods: the answer is the one a scan of the whole list in order gives, at the
// cost of the routes that share the request's shape rather than of every route. HTTP and
// static routes are filed apart from WebSocket routes.
//
// The index refers to the list by position and holds while the list does not change.
class RouteIndex {
 public:
  explicit RouteIndex(const std::vector<RouteDef>& routes);
  RouteIndex(const RouteIndex&) = delete;
  RouteIndex& operator=(const RouteIndex&) = delete;
  ~RouteIndex();

  // See match_route.
  RouteMatch match(std::string_view method, std::string_view path, bool websocket) const;
  // The number of routes the index was built over.
  size_t size() const { return size_; }

  struct Node;

 private:
  const std::vector<RouteDef>& routes_;
  size_t size_ = 0;
  std::unique_ptr<Node> http_;
  std::unique_ptr<Node> websocket_;
};

}  // namespace detail
}  // namespace quorvanel::http
