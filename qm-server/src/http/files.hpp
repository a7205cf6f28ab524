#pragma once

// GET "/api/files/:filename": attachments and thumbnails from the storage folder.

#include <memory>

#include "network/http_message.hpp"

namespace qm::http {

struct HttpState;

net::Task<net::Response> handle_file_get(std::shared_ptr<HttpState> state, net::Request& request);

}  // namespace qm::http
