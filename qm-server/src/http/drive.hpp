#pragma once

// The Server Drive's listing, folder creation and deletion over HTTP, and
// the JSON body of the folder creation.

#include <memory>
#include <optional>
#include <string>

#include "network/http_message.hpp"
#include "json/codec.hpp"

namespace qm::http {

struct HttpState;

// The body of POST "/api/drive/folder", as an object or a three-element
// array in this order.
struct DriveCreateFolderParams {
  std::string token;
  std::optional<std::string> parent_id;  // absent or null: the drive root
  std::string name;
};
QM_JSON_RECORD(DriveCreateFolderParams, QM_FIELD(token), QM_FIELD(parent_id), QM_FIELD(name))

net::Task<net::Response> handle_drive_list(std::shared_ptr<HttpState> state, net::Request& request);
net::Task<net::Response> handle_drive_create_folder(std::shared_ptr<HttpState> state, net::Request& request);
net::Task<net::Response> handle_drive_delete(std::shared_ptr<HttpState> state, net::Request& request);

}  // namespace qm::http
