// Fuzz target: a JSON request body read by the routes that take one (drive
// folder creation, incoming webhooks), refusals included.
//
// Input: the Content-Type value up to a line feed, then the body.

#include <memory>

#include "fuzz_input.hpp"
#include "http/drive.hpp"
#include "http/json_body.hpp"
#include "http/webhooks.hpp"
#include "http_request.hpp"

namespace {

template <class T>
void read_body_as(std::string_view content_type, std::string_view body) {
  qm::net::Request request;
  request.headers.add("Content-Type", std::string(content_type));
  request.body_limit = 64 * 1024;
  request.attach_body(std::make_shared<qm::fuzz::PiecesBody>(std::string(body), 4096));
  auto read = qm::fuzz::run_to_end(qm::http::read_json_body<T>(request));
  if (!read) qm::fuzz::check(read.error().status >= 400 && read.error().status <= 499);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [content_type, body] = qm::fuzz::split_first_line(qm::fuzz::as_text(data, size));
  read_body_as<qm::http::DriveCreateFolderParams>(content_type, body);
  read_body_as<qm::http::WebhookPayload>(content_type, body);
  return 0;
}
