/*
 * Implements the types that route handlers see. Headers keeps its fields in a vector in arrival
 * order and matches names without regard to ASCII case, so set is a removal of every match
 * followed by an append. Request reads its body through the attached BodyStream and counts bytes
 * against body_limit; read_body loops over read_body_chunk until the empty piece that marks the
 * end. The Response factories fill in a status, a content-type field and a string or streamed
 * body.
 */
#include "network/http_message.hpp"

#include <algorithm>

#include "base/ascii.hpp"

namespace qm::net {

bool iequals(std::string_view a, std::string_view b) { return ascii_iequals(a, b); }

void Headers::add(std::string name, std::string value) {
  // Room for a usual request's or answer's fields at once, instead of the
  // vector growing through 1, 2, 4 and 8 of them: a few allocations less
  // per request.
  if (fields_.capacity() == 0) fields_.reserve(8);
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::set(std::string name, std::string value) {
  // remove sees `name` through a view, so it must run before `name` is moved into add.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  // Drops every field of that name; the rest keep their order.
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.name, name); });
}

const std::string* Headers::find(std::string_view name) const {
  // A linear scan in arrival order, so the earliest of repeated fields wins.
  for (const auto& f : fields_)
    if (iequals(f.name, name)) return &f.value;
  return nullptr;
}

std::string Request::path_and_query() const {
  if (!query) return path;
  return path + "?" + *query;
}

Task<Result<std::string, BodyError>> Request::read_body_chunk(std::size_t max) {
  using R = Result<std::string, BodyError>;
  // With no stream attached, or once the end was seen, each call answers an empty piece without
  // touching body_.
  if (body_finished_ || !body_) {
    body_finished_ = true;
    co_return R(std::string());
  }
  // Checked on every call, so a declared length over the limit fails before any byte is read.
  if (auto declared = body_->declared_length(); declared && *declared > body_limit)
    co_return Err(BodyError::length_limit());
  // One byte beyond the limit is enough to know it was passed.
  std::uint64_t room = body_limit - body_read_;
  // With limit 10 and 10 bytes read, room becomes 1: a further byte proves the limit passed, an
  // empty piece proves the body ended there. The guard keeps the increment from wrapping to 0.
  if (room < UINT64_MAX) ++room;
  // A max of 0 still asks for one byte, so an empty piece can only mean the body's end.
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(max == 0 ? 1 : max, room));
  auto piece = co_await body_->read(want);
  if (!piece.ok()) co_return Err(BodyError::io(std::move(piece).error()));
  std::string data = std::move(piece).value();
  if (data.empty()) {
    body_finished_ = true;
    co_return R(std::string());
  }
  body_read_ += data.size();
  // Limit 10 with 10 read: a piece of 1 makes 11, which fails.
  if (body_read_ > body_limit) co_return Err(BodyError::length_limit());
  co_return R(std::move(data));
}

Task<Result<std::string, BodyError>> Request::read_body() {
  using R = Result<std::string, BodyError>;
  std::string all;
  for (;;) {
    // Pieces of up to 1 MiB; read_body_chunk trims each to the remaining room.
    auto piece = co_await read_body_chunk(1 << 20);
    if (!piece.ok()) co_return Err(std::move(piece).error());
    if (piece->empty()) break;
    all += *piece;
  }
  co_return R(std::move(all));
}

// Reached only when a source overrides sends_from_file() to return true but not this.
Task<Result<BodySource::FileSend, std::string>> BodySource::send_from_file(int) {
  co_return Err(std::string("this body is not sent from a file"));
}

// The body keeps the variant's default, an empty string.
Response Response::empty(unsigned status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::text(unsigned status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.add("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

Response Response::stream(unsigned status, std::shared_ptr<BodySource> source,
                          std::string content_type) {
  Response r;
  r.status = status;
  r.headers.add("content-type", std::move(content_type));
  r.body = std::move(source);
  return r;
}

std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Unknown codes give an empty phrase.
    default: return "";
  }
}

}  // namespace qm::net
