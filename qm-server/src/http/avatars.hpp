#pragma once

// The avatar routes on "/api/user/avatar": upload (POST), removal (DELETE), download (GET).

#include <memory>

#include "network/http_message.hpp"

namespace qm::http {

struct HttpState;

net::Task<net::Response> handle_avatar_upload(std::shared_ptr<HttpState> state, net::Request& request);
net::Task<net::Response> handle_avatar_delete(std::shared_ptr<HttpState> state, net::Request& request);
net::Task<net::Response> handle_avatar_get(std::shared_ptr<HttpState> state, net::Request& request);

}  // namespace qm::http
