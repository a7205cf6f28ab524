#pragma once

// The HTTP API's routes under "/api/": one table from method and path to
// handler, the body limits, the early refusal of bodies declared too large,
// and the CORS layer around all of it.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "network/router.hpp"

namespace qm::http {

struct HttpState;

// A route's handler: the request's inputs are read by the handler itself,
// in the order its route specifies, through the readers (query.hpp,
// json_body.hpp, multipart.hpp) and the gate (gate.hpp). A GET handler also
// answers HEAD (request.method "HEAD"): the connection drops the body, so
// such a request must not read a file's body or take from the download
// throttle (it may look the file up, for its status and length).
using ApiHandler = net::Task<net::Response> (*)(std::shared_ptr<HttpState> state, net::Request& request);

inline constexpr std::uint64_t kUploadBodyLimit = 525'336'576;        // 501 MiB
inline constexpr std::uint64_t kLargeBodyLimit = 10'737'418'240;      // 10 GiB
inline constexpr std::string_view kCorsVary = "origin, access-control-request-method, access-control-request-headers";

enum class BodyLimit { Upload, Large, Default };

struct ApiRoute {
  std::string_view method;
  std::string_view path;
  ApiHandler handler;
  BodyLimit limit;
  // Answers a body whose declared length passes the limit before anything
  // is read; none: 413 "Failed to buffer the request body: length limit
  // exceeded".
  ApiHandler too_large = nullptr;
};

// Every route, in registration order.
std::span<const ApiRoute> api_routes();

// The routes with `state` bound, wrapped in the CORS layer: every response
// on their paths carries Vary (kCorsVary) and every OPTIONS request gets
// 200 with an empty body and no handler runs.
net::Router build_api_router(std::shared_ptr<HttpState> state);

}  // namespace qm::http
