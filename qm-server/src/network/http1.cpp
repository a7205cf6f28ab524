// HTTP/1.1 serving with Beast: one request at a time per connection,
// streamed request and response bodies, the time limits on request headers
// and idle connections, and the hand-over of the socket to the WebSocket
// layer.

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
    std::string out(max, '\0');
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

// Writes a whole answer; false when the connection cannot go on.
Task<bool> write_response(AnyStream& stream, const Request& request, Response& response,
                          unsigned version, bool keep_alive) {
  bool head = is_head(request);
  if (auto* text = std::get_if<std::string>(&response.body)) {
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
      const char* bytes = static_cast<const char*>(buffer.data().data());
      for (std::size_t i = 0; i < used; ++i) {
        if (at_line_start && (bytes[i] == ' ' || bytes[i] == '\t')) folded = true;
        at_line_start = bytes[i] == '\n';
      }
      buffer.consume(used);
      if (parser.is_header_done()) co_return error_code();
      if (ec && ec != http::error::need_more) co_return ec;
    } else {
      deadline.arm(clock.first_byte_by);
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
    bool go_on = co_await write_response(stream, request, response, version, keep_alive);
    if (!go_on) break;
    clock = HeaderClock{SteadyClock::now() + timeouts.idle, SteadyClock::time_point::max(), timeouts.header};
  }
  co_await stream.async_shutdown(kUse);
}

}  // namespace qm::net
