#pragma once

// POST "/api/upload": attachment files with their thumbnails.

#include <memory>

#include "network/http_message.hpp"

namespace qm::http {

struct HttpState;

net::Task<net::Response> handle_upload(std::shared_ptr<HttpState> state, net::Request& request);

}  // namespace qm::http
