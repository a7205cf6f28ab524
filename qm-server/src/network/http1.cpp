// HTTP/1.1 serving with Beast: one request at a time per connection,
// streamed request and response bodies, the time limits on request headers
// and idle connections, and the hand-over of the socket to the WebSocket
// layer.
//
// Budget per keep-alive request answered with a text body: the reads that
// bring its header (one, and one that finds nothing once the client waits
// for the answer), one sendmsg for header and body together, no timer call
// (see ReadDeadline), and the header text built in a buffer the connection
// keeps. Allocations: a read allocates nothing of its own; what remains is
// each request's parser and parsed fields, the request's and answer's
// strings and its coroutine frames (about 31 for a 1 KiB download with its
// token, counted with a malloc counter while Asio still reused freed frames;
// the build now turns that reuse off, so each frame is one more). The
// parser is not kept in the connection's frame: built there, the sanitizer
// build once found it without its type while constructing it.
// bench/download_load.sh and bench/http_gate_load.sh measure it.

#include <array>
#include <charconv>
#include <cstring>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "network/http_serving.hpp"
#include "network/upgrade.hpp"

namespace qm::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

namespace {

using Parser = http::request_parser<http::buffer_body>;

// Bytes asked of the socket per read while a header comes in.
constexpr std::size_t kReadSize = 16 * 1024;

// The body of the request being served, read from the parser on demand.
class Http1Body final : public BodyStream {
 public:
  static constexpr std::size_t kMaxPiece = 64 * 1024;

  Http1Body(AnyStream& stream, beast::flat_buffer& buffer, Parser& parser, bool expect_continue)
      : stream_(stream), buffer_(buffer), parser_(parser), expect_continue_(expect_continue) {}

  Task<Result<std::string, std::string>> read(std::size_t max) override {
    using R = Result<std::string, std::string>;
    if (detached_) co_return Err(std::string("request is over"));
    if (parser_.is_done()) co_return R(std::string());
    if (expect_continue_) {
      // The client waits for this before it sends a large body.
      expect_continue_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kUse);
      if (ec) co_return Err(ec.message());
    }
    // Room for one piece, not for all a caller may take: a whole-body read
    // asks for a mebibyte, while a read seldom brings more than a few
    // kilobytes, and zeroing the rest each time made such reads crawl.
    std::string out(std::min<std::size_t>(max, kMaxPiece), '\0');
    for (;;) {
      auto& body = parser_.get().body();
      body.data = out.data();
      body.size = out.size();
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, parser_, kUse);
      std::size_t got = out.size() - parser_.get().body().size;
      if (ec == http::error::need_buffer) ec = {};
      if (ec) co_return Err(ec == http::error::end_of_stream || ec == asio::error::eof
                                ? std::string("connection closed before the body ended")
                                : ec.message());
      if (got > 0 || parser_.is_done()) {
        out.resize(got);
        co_return R(std::move(out));
      }
    }
  }

  std::optional<std::uint64_t> declared_length() const override {
    auto length = parser_.content_length();
    if (!length) return std::nullopt;
    return *length;
  }

  void detach() { detached_ = true; }

 private:
  AnyStream& stream_;
  beast::flat_buffer& buffer_;
  Parser& parser_;
  bool expect_continue_;
  bool detached_ = false;
};

void fill_fields(http::fields& fields, const Headers& headers) {
  for (const auto& f : headers) fields.insert(f.name, f.value);
}

bool is_head(const Request& r) { return r.method == "HEAD"; }

// Status codes whose answers never carry a body.
bool bodiless_status(unsigned status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

Task<error_code> write_error_answer(AnyStream& stream, unsigned status) {
  http::response<http::empty_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::date, http_date_now());
  res.set(http::field::content_length, "0");
  res.keep_alive(false);
  auto [ec, n] = co_await http::async_write(stream, res, kUse);
  co_return ec;
}

// Header names whose fields Beast reworks when it completes a header (Date
// and Content-Length replaced, Connection and Transfer-Encoding rewritten).
bool reworked_field(std::string_view name) {
  return iequals(name, "date") || iequals(name, "content-length") || iequals(name, "connection") ||
         iequals(name, "transfer-encoding");
}

// A field value as Beast stores it: without leading or trailing blanks.
std::string_view trimmed(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

// The header of an answer into `out`, byte for byte as Beast's serializer
// writes it from the same fields: the status line with Beast's reason
// phrase, the handler's fields in their order, then Date, Content-Length
// (when given) and the Connection field the keep-alive choice calls for.
// False, with `out` unspecified, when the fields hold anything Beast would
// rework or refuse (a reworked name, a name given twice, an oversized
// field): that rare answer goes through Beast itself.
bool build_head(std::string& out, unsigned status, unsigned version, const Headers& headers,
                std::optional<std::uint64_t> length, bool keep_alive) {
  constexpr std::size_t kFieldMax = 65000;
  for (auto it = headers.begin(); it != headers.end(); ++it) {
    if (reworked_field(it->name) || it->name.size() > kFieldMax || it->value.size() > kFieldMax) return false;
    for (auto before = headers.begin(); before != it; ++before)
      if (iequals(before->name, it->name)) return false;
  }
  out.clear();
  char line[13] = {'H', 'T', 'T', 'P', '/', static_cast<char>('0' + version / 10), '.',
                   static_cast<char>('0' + version % 10), ' ', static_cast<char>('0' + status / 100 % 10),
                   static_cast<char>('0' + status / 10 % 10), static_cast<char>('0' + status % 10), ' '};
  out.append(line, sizeof line);
  auto reason = http::obsolete_reason(static_cast<http::status>(status));
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  for (const auto& field : headers) {
    out.append(field.name);
    out.append(": ");
    out.append(trimmed(field.value));
    out.append("\r\n");
  }
  out.append("Date: ");
  out.append(http_date_now());
  out.append("\r\n");
  if (length) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *length);
    out.append("Content-Length: ");
    out.append(digits, end);
    out.append("\r\n");
  }
  if (version >= 11 && !keep_alive) out.append("Connection: close\r\n");
  if (version < 11 && keep_alive) out.append("Connection: keep-alive\r\n");
  out.append("\r\n");
  return true;
}

// Writes `first` then `second`: what the socket takes at once in one
// system call, without a trip through the event loop, and the rest
// asynchronously.
Task<error_code> write_two(AnyStream& stream, std::string_view first, std::string_view second) {
  AnyStream::ConstBuffers list;
  if (!first.empty()) list.items[list.count++] = asio::buffer(first);
  if (!second.empty()) list.items[list.count++] = asio::buffer(second);
  error_code ec;
  std::size_t n = stream.try_write(list, ec);
  if (ec) co_return ec;
  std::size_t from_first = std::min(n, first.size());
  first.remove_prefix(from_first);
  second.remove_prefix(n - from_first);
  if (first.empty() && second.empty()) co_return ec;
  std::array<asio::const_buffer, 2> rest{asio::buffer(first), asio::buffer(second)};
  auto [wec, written] = co_await asio::async_write(stream, rest, kUse);
  co_return wec;
}

// Writes a whole answer; false when the connection cannot go on.
// `scratch` holds the header text between answers, so that its room is
// allocated once per connection.
Task<bool> write_response(AnyStream& stream, const Request& request, Response& response,
                          unsigned version, bool keep_alive, std::string& scratch) {
  bool head = is_head(request);
  if (auto* text = std::get_if<std::string>(&response.body)) {
    std::optional<std::uint64_t> announced;
    if (!bodiless_status(response.status)) announced = text->size();
    if (build_head(scratch, response.status, version, response.headers, announced, keep_alive)) {
      // Header and body leave in one write.
      std::string_view body = head ? std::string_view() : std::string_view(*text);
      Task<error_code> write = write_two(stream, scratch, body);
      error_code ec = co_await std::move(write);
      co_return !ec && keep_alive;
    }
    http::response<http::string_body> res{static_cast<http::status>(response.status), version};
    fill_fields(res, response.headers);
    res.set(http::field::date, http_date_now());
    std::size_t length = text->size();
    if (!head) res.body() = std::move(*text);
    if (!bodiless_status(response.status)) res.content_length(length);
    res.keep_alive(keep_alive);
    auto [ec, n] = co_await http::async_write(stream, res, kUse);
    co_return !ec && keep_alive;
  }

  auto source = std::get<std::shared_ptr<BodySource>>(response.body);
  std::optional<std::uint64_t> size = source ? source->size() : std::optional<std::uint64_t>(0);
  http::response<http::buffer_body> res{static_cast<http::status>(response.status), version};
  fill_fields(res, response.headers);
  res.set(http::field::date, http_date_now());
  if (size) {
    res.content_length(*size);
  } else if (version >= 11) {
    res.chunked(true);
  } else {
    keep_alive = false;  // the end of the connection marks the end of the body
  }
  res.keep_alive(keep_alive);
  res.body().data = nullptr;
  res.body().size = 0;
  res.body().more = !head && source;
  http::response_serializer<http::buffer_body> serializer{res};
  auto [hec, hn] = co_await http::async_write_header(stream, serializer, kUse);
  if (hec) co_return false;
  if (head || !source) co_return keep_alive;

  // A file's bytes go to a plaintext socket without passing through memory.
  if (int socket = stream.plain_socket(); socket >= 0 && size && source->sends_from_file()) {
    for (;;) {
      auto sent = co_await source->send_from_file(socket);
      if (!sent.ok()) co_return false;  // as a cut-short body below
      if (sent->done) co_return keep_alive;
      if (sent->sent == 0) {
        auto [ec] = co_await stream.async_wait_writable(kUse);
        if (ec) co_return false;
      }
    }
  }

  for (;;) {
    auto piece = co_await source->next();
    if (!piece.ok()) co_return false;  // a cut-short body: only closing tells the client
    bool last = piece->empty();
    res.body().data = last ? nullptr : piece->data();
    res.body().size = piece->size();
    res.body().more = !last;
    auto [ec, n] = co_await http::async_write(stream, serializer, kUse);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) co_return false;
    if (last) break;
  }
  co_return keep_alive;
}

Request build_request(const http::request<http::buffer_body>& message, const SocketAddress& remote) {
  Request request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.version = message.version() == 10 ? HttpVersion::Http10 : HttpVersion::Http11;
  for (const auto& field : message)
    request.headers.add(std::string(field.name_string()), std::string(field.value()));
  request.remote = remote;
  split_target(request);
  return request;
}

// When the header of a request must be complete.
struct HeaderClock {
  // Nothing received by then: the connection is idle and is closed.
  SteadyClock::time_point first_byte_by;
  // The latest end of the whole header, whenever its first byte came.
  SteadyClock::time_point header_by;
  std::chrono::milliseconds header_limit;
};

// Reads one request header into the parser, held to `clock` by `deadline`.
// Sets `folded` when a header line is continued on the next one (obsolete
// line folding, which the parser would quietly join). The header's bytes
// leave `buffer`; what follows them stays.
Task<error_code> read_request_header(AnyStream& stream, beast::flat_buffer& buffer, Parser& parser,
                                     ReadDeadline& deadline, const HeaderClock& clock, bool& folded) {
  bool started = false;
  bool at_line_start = false;
  for (;;) {
    if (buffer.size() > 0) {
      if (!started) {
        started = true;
        deadline.arm(std::min(clock.header_by, SteadyClock::now() + clock.header_limit));
      }
      error_code ec;
      std::size_t used = parser.put(buffer.data(), ec);
      // The parser takes only header bytes here, the request line first
      // and the fields once all of them are there.
      // A line is folded when a blank follows its end directly; the scan
      // jumps from one line end to the next instead of testing each byte.
      const char* bytes = static_cast<const char*>(buffer.data().data());
      const char* const end = bytes + used;
      if (used > 0) {
        if (at_line_start && (bytes[0] == ' ' || bytes[0] == '\t')) folded = true;
        for (const char* at = bytes; (at = static_cast<const char*>(std::memchr(at, '\n', end - at))) != nullptr;) {
          if (++at == end) break;
          if (*at == ' ' || *at == '\t') folded = true;
        }
        at_line_start = end[-1] == '\n';
      }
      buffer.consume(used);
      if (parser.is_header_done()) co_return error_code();
      if (ec && ec != http::error::need_more) co_return ec;
    } else {
      // The header limit starts with the first byte; a wake by then spares
      // the timer a restart when that byte comes.
      deadline.arm(clock.first_byte_by, SteadyClock::now() + clock.header_limit);
    }
    auto [ec, n] = co_await stream.async_read_some(buffer.prepare(kReadSize), kUse);
    if (ec) co_return started ? http::error::partial_message : http::error::end_of_stream;
    buffer.commit(n);
  }
}

// Why a parsed request header must be refused with 400 although the parser
// took it: framing a proxy in front may read differently (the body's end,
// folded lines), or a Host that HTTP/1.1 requires.
bool framing_refused(const Parser& parser, bool folded) {
  const auto& message = parser.get();
  if (folded) return true;
  if (message.version() >= 11 && message.find(http::field::host) == message.end()) return true;
  // A transfer coding other than chunked last leaves no way to find the
  // body's end; the parser would take the body for the next request.
  if (message.find(http::field::transfer_encoding) != message.end() && !parser.chunked()) return true;
  return false;
}

bool expects_continue(const http::request<http::buffer_body>& message) {
  auto it = message.find(http::field::expect);
  return message.version() >= 11 && it != message.end() && iequals(it->value(), "100-continue");
}

}  // namespace

Task<void> serve_http1(AnyStream stream, std::shared_ptr<const Router> router, SocketAddress remote,
                       HttpTimeouts timeouts, SteadyClock::time_point first_header_by) {
  beast::flat_buffer buffer;
  std::string head_scratch;
  ReadDeadline deadline(stream);
  // The first request is due from the connection's start; later ones may
  // keep the connection idle for a while first.
  HeaderClock clock{first_header_by, first_header_by, timeouts.header};
  for (;;) {
    auto parser = std::make_unique<Parser>();
    parser->header_limit(64 * 1024);
    parser->body_limit(boost::none);  // limits are the route's business

    bool folded = false;
    error_code ec = co_await read_request_header(stream, buffer, *parser, deadline, clock, folded);
    deadline.disarm();
    if (ec) {
      if (ec == http::error::header_limit)
        co_await write_error_answer(stream, 431);
      else if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
               ec != http::error::end_of_stream && ec != http::error::partial_message)
        co_await write_error_answer(stream, 400);
      break;
    }
    if (framing_refused(*parser, folded)) {
      co_await write_error_answer(stream, 400);
      break;
    }

    const auto& message = parser->get();
    unsigned version = message.version();
    Request request = build_request(message, remote);
    auto body = std::make_shared<Http1Body>(stream, buffer, *parser, expects_continue(message));
    request.attach_body(body);
    request.set_can_upgrade(version == 11);

    Response response = co_await run_router(*router, request);
    body->detach();

    if (response.upgrade && request.can_upgrade()) {
      auto upgraded = std::make_unique<UpgradedConnection>(UpgradedConnection{
          std::move(stream), http::request<http::empty_body>(parser->get().base()), remote});
      auto leftover = buffer.data();
      upgraded->stream.unread(std::string_view(static_cast<const char*>(leftover.data()),
                                               leftover.size()));
      upgraded->stream.drop_server_header_once();
      response.upgrade(std::move(upgraded));
      co_return;
    }

    // A body the handler left unread would be taken for the next request.
    bool keep_alive = parser->keep_alive() && parser->is_done();
    Task<bool> write = write_response(stream, request, response, version, keep_alive, head_scratch);
    bool go_on = co_await std::move(write);
    if (!go_on) break;
    clock = HeaderClock{SteadyClock::now() + timeouts.idle, SteadyClock::time_point::max(), timeouts.header};
  }
  co_await stream.async_shutdown(kUse);
}

}  // namespace qm::net
