#pragma once

// Routes requests by path pattern and method. Patterns are made of "/"
// separated segments: literal text, ":name" (exactly one segment) or, last,
// "*name" (the rest of the path, slashes included). Parameters reach the
// handler percent-decoded.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/http_message.hpp"

namespace qm::net {

using Handler = std::function<Task<Response>(Request&)>;
// Wraps a handler: receives the request and the handler it wraps.
using Layer = std::function<Task<Response>(Request&, const Handler& next)>;

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Adds a handler for one method on a pattern. A GET handler also answers
  // HEAD unless the pattern has a HEAD handler of its own; the connection
  // then sends no body.
  Router& route(std::string_view method, std::string_view pattern, Handler handler);
  Router& get(std::string_view pattern, Handler h) { return route("GET", pattern, std::move(h)); }
  Router& post(std::string_view pattern, Handler h) { return route("POST", pattern, std::move(h)); }
  Router& put(std::string_view pattern, Handler h) { return route("PUT", pattern, std::move(h)); }
  Router& del(std::string_view pattern, Handler h) {
    return route("DELETE", pattern, std::move(h));
  }

  // Gives every route added so far that has no body limit yet this one;
  // routes without any get kDefaultBodyLimit.
  Router& body_limit(std::uint64_t limit);
  // Wraps every route added so far, and the 405 answers of their patterns.
  Router& layer(Layer layer);
  // Answers requests whose path matches no pattern (default: 404, empty).
  Router& fallback(Handler handler);
  // Takes over the other router's routes; each keeps its own limits and layers.
  Router& merge(Router&& other);

  // Finds the route and runs it: 404 when no pattern matches, 405 with an
  // Allow header when the pattern has no handler for the method, 400 when a
  // parameter is not UTF-8 after percent-decoding.
  Task<Response> handle(Request& request) const;

 private:
  struct Entry;
  std::vector<std::unique_ptr<Entry>> entries_;
  Handler fallback_;
};

// Percent-decodes text; nothing when an escape is malformed is kept as is.
std::string percent_decode(std::string_view text);

}  // namespace qm::net
