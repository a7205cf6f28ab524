#include "http/api_router.hpp"

#include <array>

#include "http/avatars.hpp"
#include "http/drive.hpp"
#include "http/drive_transfer.hpp"
#include "http/files.hpp"
#include "http/responses.hpp"
#include "http/uploads.hpp"
#include "http/webhooks.hpp"

namespace qm::http {

namespace {

constexpr std::array kRoutes = {
    ApiRoute{"POST", "/api/upload", &handle_upload, BodyLimit::Upload, &handle_upload_too_large},
    ApiRoute{"GET", "/api/files/:filename", &handle_file_get, BodyLimit::Large},
    ApiRoute{"POST", "/api/user/avatar", &handle_avatar_upload, BodyLimit::Large},
    ApiRoute{"DELETE", "/api/user/avatar", &handle_avatar_delete, BodyLimit::Large},
    ApiRoute{"GET", "/api/user/avatar", &handle_avatar_get, BodyLimit::Large},
    ApiRoute{"GET", "/api/drive/list", &handle_drive_list, BodyLimit::Large},
    ApiRoute{"POST", "/api/drive/upload", &handle_drive_upload, BodyLimit::Large},
    // Its body is three short strings, read before the token is checked:
    // the default limit, not the drive's 10 GiB.
    ApiRoute{"POST", "/api/drive/folder", &handle_drive_create_folder, BodyLimit::Default},
    ApiRoute{"GET", "/api/drive/file/*id", &handle_drive_download, BodyLimit::Large},
    ApiRoute{"DELETE", "/api/drive/delete/*id", &handle_drive_delete, BodyLimit::Large},
    ApiRoute{"POST", "/api/webhooks", &handle_webhook, BodyLimit::Default},
};

std::uint64_t limit_of(BodyLimit limit) {
  switch (limit) {
    case BodyLimit::Upload: return kUploadBodyLimit;
    case BodyLimit::Large: return kLargeBodyLimit;
    case BodyLimit::Default: break;
  }
  return net::kDefaultBodyLimit;
}

net::Task<net::Response> refuse_too_large(std::shared_ptr<HttpState>, net::Request&) {
  co_return plain_text(413, "Failed to buffer the request body: length limit exceeded");
}

net::Handler bind_route(const ApiRoute& route, std::shared_ptr<HttpState> state) {
  // Hands over the handler's own task rather than awaiting it in one more
  // coroutine: a frame less for every API request.
  return [route, state = std::move(state)](net::Request& request) -> net::Task<net::Response> {
    // Refused before a byte of it is read, and before any token check.
    if (auto declared = request.declared_body_length(); declared && *declared > request.body_limit) {
      return (route.too_large != nullptr ? route.too_large : &refuse_too_large)(state, request);
    }
    return route.handler(state, request);
  };
}

net::Task<net::Response> cors_layer(net::Request& request, const net::Handler& next) {
  net::Response response;
  if (request.method == "OPTIONS") {
    response = net::Response::empty(200);
  } else {
    response = co_await next(request);
  }
  response.headers.add("vary", std::string(kCorsVary));
  co_return response;
}

}  // namespace

std::span<const ApiRoute> api_routes() { return kRoutes; }

net::Router build_api_router(std::shared_ptr<HttpState> state) {
  net::Router router;
  for (const ApiRoute& route : kRoutes) {
    router.route(route.method, route.path, bind_route(route, state));
    // The route just added is the only one without a limit yet.
    router.body_limit(limit_of(route.limit));
  }
  router.layer(&cors_layer);
  return router;
}

}  // namespace qm::http
