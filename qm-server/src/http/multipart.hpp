#pragma once

// The streaming multipart/form-data reader of the upload routes. It holds
// at most one piece of the body plus one delimiter's length at a time, and a
// part's headers up to kMaxPartHeaderBytes; a body that ends before its
// closing delimiter is an error, never a clean end.
//
//   auto body = MultipartReader::open(request);
//   if (!body) co_return std::move(body).error();          // the 400 refusal
//   while (auto part = co_await body->next_part()) {       // error or part
//     if (!*part) break;                                   // no more parts
//     for (;;) {
//       auto chunk = co_await body->next_chunk();
//       if (!chunk) ...;  if (chunk->empty()) break;  ...
//     }
//   }

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "network/http_message.hpp"

namespace qm::http {

inline constexpr std::size_t kMaxPartHeaderBytes = 16 * 1024;

// Why a multipart body could not be read. `length_limit` when it passed the
// route's body limit.
struct MultipartError {
  std::string text;
  bool length_limit = false;
};

// The headers of one part, as far as the routes use them.
struct PartHeaders {
  std::optional<std::string> name;          // Content-Disposition name
  std::optional<std::string> filename;      // filename*, else filename
  std::optional<std::string> content_type;  // the part's Content-Type, as sent
};

// The boundary parameter of a multipart/form-data Content-Type (quoted or
// not); nothing for any other type or a missing or empty boundary.
std::optional<std::string> multipart_boundary(const net::Headers& headers);

class MultipartReader {
 public:
  // The reader of the request's body; 400 "Invalid `boundary` for
  // `multipart/form-data` request" when the Content-Type has no boundary.
  static Result<MultipartReader, net::Response> open(net::Request& request);

  MultipartReader(net::Request& request, std::string boundary);

  // Skips the rest of the current part, then gives the next part's headers;
  // nothing once the closing delimiter is read. The preamble before the
  // first delimiter and the epilogue after the last are ignored.
  net::Task<Result<std::optional<PartHeaders>, MultipartError>> next_part();
  // The next piece of the current part's content; an empty string at its end
  // (and before the first part or after the last).
  net::Task<Result<std::string, MultipartError>> next_chunk();

 private:
  enum class State { Preamble, Headers, Body, Done };

  // Reads one more piece of the body into the buffer; an error at its end.
  net::Task<Result<void, MultipartError>> fill();
  // After a delimiter: "--" closes the body, else padding and CRLF.
  net::Task<Result<void, MultipartError>> after_delimiter();
  net::Task<Result<void, MultipartError>> find_first_delimiter();
  net::Task<Result<PartHeaders, MultipartError>> read_headers();

  std::string_view pending() const { return std::string_view(buffer_).substr(start_); }
  void consume(std::size_t count);

  net::Request* request_;
  std::string delimiter_;  // "\r\n--" + boundary
  std::string buffer_;
  std::size_t start_ = 0;  // bytes of buffer_ already handed out
  State state_ = State::Preamble;
};

// Parses one part's header block (lines without the closing empty line).
Result<PartHeaders, MultipartError> parse_part_headers(std::string_view block);

}  // namespace qm::http
