#pragma once

// The JSON-body reader of the routes that take a JSON record: the
// Content-Type test, the body read within the route's limit, and the record
// decoded by the protocol codec. A refusal is the finished plain-text answer:
//
//   auto params = co_await read_json_body<DriveCreateFolderParams>(request);
//   if (!params) co_return std::move(params).error();

#include <string_view>

#include "base/result.hpp"
#include "network/http_message.hpp"
#include "json/codec.hpp"

namespace qm::http {

// application/json, or any application/...+json, parameters allowed.
bool is_json_content_type(const net::Headers& headers);

// The refusals, for the reader below.
net::Response json_content_type_refusal();                  // 415
net::Response body_read_refusal(const net::BodyError& error);  // 413 or 400
// 400 for a text that is no JSON (syntax, early end, trailing text); 422
// for JSON of the wrong shape, with the path of the member at fault.
net::Response json_decode_refusal(const json::DecodeError& error);

template <class T>
net::Task<Result<T, net::Response>> read_json_body(net::Request& request) {
  if (!is_json_content_type(request.headers)) co_return Err(json_content_type_refusal());
  auto body = co_await request.read_body();
  if (!body) co_return Err(body_read_refusal(body.error()));
  auto decoded = json::decode<T>(*body);
  if (!decoded) co_return Err(json_decode_refusal(decoded.error()));
  co_return std::move(*decoded);
}

}  // namespace qm::http
