#pragma once

// Server Drive files over HTTP: POST "/api/drive/upload" and GET "/api/drive/file/*id".

#include <memory>

#include "network/http_message.hpp"

namespace qm::http {

struct HttpState;

net::Task<net::Response> handle_drive_upload(std::shared_ptr<HttpState> state, net::Request& request);
net::Task<net::Response> handle_drive_download(std::shared_ptr<HttpState> state, net::Request& request);

}  // namespace qm::http
