// Fuzz target: an upload's multipart/form-data body read part by part, as
// the upload routes read it, with the body arriving in pieces.
//
// Input: one byte choosing the piece size, the Content-Type value up to a
// line feed, then the body.

#include <memory>

#include "base/utf8.hpp"
#include "fuzz_input.hpp"
#include "http/multipart.hpp"
#include "http_request.hpp"

namespace {

bool valid(const std::optional<std::string>& text) { return !text || qm::is_valid_utf8(*text); }

qm::net::Task<int> read_every_part(qm::net::Request& request) {
  auto reader = qm::http::MultipartReader::open(request);
  if (!reader) co_return 0;
  for (int parts = 0;; ++parts) {
    auto part = co_await reader->next_part();
    if (!part || !*part) co_return parts;
    // Names and file names reach the store and the file system as UTF-8.
    const qm::http::PartHeaders& headers = **part;
    qm::fuzz::check(valid(headers.name) && valid(headers.filename) && valid(headers.content_type));
    // Every other part is skipped unread, as the routes skip unknown fields.
    if (parts % 2 == 1) continue;
    for (;;) {
      auto chunk = co_await reader->next_chunk();
      if (!chunk) co_return parts;
      if (chunk->empty()) break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // 1 to 64 bytes at a time, or the whole body at once.
  const std::size_t piece = (data[0] & 0x40) != 0 ? std::size_t{65536} : std::size_t{1} + (data[0] & 0x3F);
  auto [content_type, body] = qm::fuzz::split_first_line(qm::fuzz::as_text(data + 1, size - 1));
  qm::net::Request request;
  request.headers.add("Content-Type", std::string(content_type));
  request.body_limit = 64 * 1024;
  request.attach_body(std::make_shared<qm::fuzz::PiecesBody>(std::string(body), piece));
  qm::fuzz::run_to_end(read_every_part(request));
  return 0;
}
