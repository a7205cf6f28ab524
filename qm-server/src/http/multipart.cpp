/*
 * A streaming multipart/form-data reader. MultipartReader pulls body pieces of up to 64 KiB into
 * buffer_, with start_ marking the bytes already used, and moves through the states Preamble,
 * Headers, Body and Done. next_part finds the first delimiter, skips whatever content of the
 * current part is still unread, then parses the next header block. next_chunk gives content up to
 * the next delimiter, and an empty string once the part ends. parse_part_headers and
 * extended_value turn Content-Disposition names and file names into valid UTF-8.
 */
#include "http/multipart.hpp"

#include <algorithm>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "http/header_values.hpp"
#include "http/responses.hpp"
#include "network/router.hpp"

namespace qm::http {

namespace {

constexpr std::size_t kReadSize = 64 * 1024;

// Errors made here are marked as not coming from the length limit; only fill's LengthLimit errors
// set that flag.
MultipartError malformed(std::string text) { return MultipartError{std::move(text), false}; }

// RFC 8187 `charset'language'value`: UTF-8 and ISO-8859-1 are read, other
// charsets give nothing.
std::optional<std::string> extended_value(std::string_view text) {
  // For example, "utf-8''a%20b.txt" has the charset "utf-8" and an empty language, and its value
  // percent-decodes to "a b.txt".
  std::size_t first = text.find('\'');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = text.find('\'', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string_view charset = text.substr(0, first);
  const bool utf8 = ascii_iequals(charset, "utf-8");
  if (!utf8 && !ascii_iequals(charset, "iso-8859-1")) return std::nullopt;
  std::string bytes = net::percent_decode(text.substr(second + 1));
  if (utf8) return to_valid_utf8(bytes);
  std::string out;
  // Each ISO-8859-1 byte is the code point of the same number, appended as UTF-8.
  for (unsigned char byte : bytes) append_utf8(out, byte);
  return out;
}

}  // namespace

// Only the first boundary parameter counts; an empty one, or one holding CR or LF, gives nothing.
// Escapes are on because this is a Content-Type value.
std::optional<std::string> multipart_boundary(const net::Headers& headers) {
  const std::string* value = headers.find("content-type");
  if (value == nullptr) return std::nullopt;
  std::string_view media = media_type(*value);
  if (!ascii_iequals(media, "multipart/form-data")) return std::nullopt;
  for (HeaderParameter& p : header_parameters(*value, true)) {
    if (p.name != "boundary") continue;
    if (p.value.empty() || p.value.find_first_of("\r\n") != std::string::npos) return std::nullopt;
    return std::move(p.value);
  }
  return std::nullopt;
}

// The block holds the header lines without the blank line after them. Each line is split at its
// first colon, and a line without a colon, or with nothing before it, fails the whole part.
// Headers other than the two read here are ignored, and a repeated parameter keeps its last value.
Result<PartHeaders, MultipartError> parse_part_headers(std::string_view block) {
  PartHeaders headers;
  while (!block.empty()) {
    std::size_t end = block.find("\r\n");
    std::string_view line = block.substr(0, end);
    block = end == std::string_view::npos ? std::string_view() : block.substr(end + 2);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return Err(malformed("Malformed part header"));
    std::string_view name = trim_blanks(line.substr(0, colon));
    std::string_view value = trim_blanks(line.substr(colon + 1));
    if (ascii_iequals(name, "content-type")) {
      headers.content_type = to_valid_utf8(value);
    } else if (ascii_iequals(name, "content-disposition")) {
      std::optional<std::string> plain, extended;
      for (HeaderParameter& p : header_parameters(value, false)) {
        if (p.name == "name") headers.name = to_valid_utf8(p.value);
        if (p.name == "filename") plain = to_valid_utf8(p.value);
        if (p.name == "filename*") extended = extended_value(p.value);
      }
      // filename* wins when it decodes. In an unsupported charset it gives nothing, and the plain
      // filename is used instead.
      headers.filename = extended ? std::move(extended) : std::move(plain);
    }
  }
  return headers;
}

Result<MultipartReader, net::Response> MultipartReader::open(net::Request& request) {
  auto boundary = multipart_boundary(request.headers);
  if (!boundary) return Err(plain_text(400, "Invalid `boundary` for `multipart/form-data` request"));
  return MultipartReader(request, std::move(*boundary));
}

// The stored delimiter begins with CRLF because every delimiter after content follows a line
// break; only the first may open the body without one.
MultipartReader::MultipartReader(net::Request& request, std::string boundary)
    : request_(&request), delimiter_("\r\n--" + boundary) {}

void MultipartReader::consume(std::size_t count) {
  start_ += count;
  // Handed-out bytes are dropped once they are most of the buffer, so it
  // never grows past one piece and a delimiter.
  if (start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
}

net::Task<Result<void, MultipartError>> MultipartReader::fill() {
  auto piece = co_await request_->read_body_chunk(kReadSize);
  if (!piece) {
    const bool limit = piece.error().kind == net::BodyError::Kind::LengthLimit;
    co_return Err(MultipartError{piece.error().text, limit});
  }
  // An empty piece means the body has ended, and any end before the closing "--" is an error.
  if (piece->empty()) co_return Err(malformed("Incomplete multipart body: it ended before its closing delimiter"));
  buffer_ += *piece;
  co_return Result<void, MultipartError>{};
}

net::Task<Result<void, MultipartError>> MultipartReader::after_delimiter() {
  // Two bytes are needed to tell the closing "--" apart from a line end.
  while (pending().size() < 2) {
    if (auto filled = co_await fill(); !filled) co_return filled;
  }
  if (pending().starts_with("--")) {
    consume(2);
    state_ = State::Done;
    co_return Result<void, MultipartError>{};
  }
  // Transport padding, then the line break.
  for (;;) {
    std::string_view rest = pending();
    std::size_t blanks = 0;
    while (blanks < rest.size() && (rest[blanks] == ' ' || rest[blanks] == '\t')) ++blanks;
    if (blanks + 2 <= rest.size()) {
      if (rest.substr(blanks, 2) != "\r\n") co_return Err(malformed("Malformed multipart delimiter line"));
      consume(blanks + 2);
      state_ = State::Headers;
      co_return Result<void, MultipartError>{};
    }
    // The padding is bounded by kMaxPartHeaderBytes, so a long run of blanks cannot grow the
    // buffer without end.
    if (rest.size() > kMaxPartHeaderBytes) co_return Err(malformed("Malformed multipart delimiter line"));
    if (auto filled = co_await fill(); !filled) co_return filled;
  }
}

net::Task<Result<void, MultipartError>> MultipartReader::find_first_delimiter() {
  // The body may open with the delimiter itself, without a line break.
  const std::string_view opening = std::string_view(delimiter_).substr(2);
  while (pending().size() < opening.size()) {
    if (auto filled = co_await fill(); !filled) co_return filled;
  }
  if (pending().starts_with(opening)) {
    consume(opening.size());
    co_return co_await after_delimiter();
  }
  for (;;) {
    std::size_t found = pending().find(delimiter_);
    if (found != std::string_view::npos) {
      consume(found + delimiter_.size());
      co_return co_await after_delimiter();
    }
    // Keep what could be the start of a delimiter cut in two.
    std::size_t keep = std::min(pending().size(), delimiter_.size() - 1);
    consume(pending().size() - keep);
    if (auto filled = co_await fill(); !filled) co_return filled;
  }
}

net::Task<Result<PartHeaders, MultipartError>> MultipartReader::read_headers() {
  for (;;) {
    std::string_view rest = pending();
    // A CRLF right away means an empty header block, which gives a part with default PartHeaders.
    if (rest.starts_with("\r\n")) {
      consume(2);
      co_return PartHeaders{};
    }
    std::size_t end = rest.find("\r\n\r\n");
    if (end != std::string_view::npos) {
      if (end > kMaxPartHeaderBytes) co_return Err(malformed("Part headers too large"));
      // The block is used up even when parsing fails, and the parse error is passed on to the
      // caller.
      auto headers = parse_part_headers(rest.substr(0, end));
      consume(end + 4);
      co_return headers;
    }
    if (rest.size() > kMaxPartHeaderBytes) co_return Err(malformed("Part headers too large"));
    if (auto filled = co_await fill(); !filled) co_return Err(std::move(filled).error());
  }
}

net::Task<Result<std::optional<PartHeaders>, MultipartError>> MultipartReader::next_part() {
  using R = Result<std::optional<PartHeaders>, MultipartError>;
  if (state_ == State::Preamble) {
    if (auto found = co_await find_first_delimiter(); !found) co_return Err(std::move(found).error());
  }
  // Content the caller did not read is drained chunk by chunk until the delimiter moves the state
  // to Headers or Done.
  while (state_ == State::Body) {
    auto skipped = co_await next_chunk();
    if (!skipped) co_return Err(std::move(skipped).error());
  }
  if (state_ == State::Done) co_return R(std::nullopt);
  auto headers = co_await read_headers();
  if (!headers) co_return Err(std::move(headers).error());
  state_ = State::Body;
  co_return R(std::move(*headers));
}

net::Task<Result<std::string, MultipartError>> MultipartReader::next_chunk() {
  using R = Result<std::string, MultipartError>;
  // Outside Body this gives an empty string, so a caller looping until it gets an empty chunk
  // stops.
  if (state_ != State::Body) co_return R(std::string());
  for (;;) {
    std::string_view rest = pending();
    std::size_t found = rest.find(delimiter_);
    // A delimiter at the start ends the part. after_delimiter sets Headers or Done, and the empty
    // string tells the caller the part is over.
    if (found == 0) {
      consume(delimiter_.size());
      if (auto after = co_await after_delimiter(); !after) co_return Err(std::move(after).error());
      co_return R(std::string());
    }
    // Everything before a delimiter, or that cannot begin one, is content.
    std::size_t safe = found != std::string_view::npos
                           ? found
                           : (rest.size() >= delimiter_.size() ? rest.size() - (delimiter_.size() - 1) : 0);
    if (safe > 0) {
      std::string chunk(rest.substr(0, safe));
      consume(safe);
      co_return R(std::move(chunk));
    }
    if (auto filled = co_await fill(); !filled) co_return Err(std::move(filled).error());
  }
}

}  // namespace qm::http
