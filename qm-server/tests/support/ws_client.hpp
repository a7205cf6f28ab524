/*
 * A blocking WebSocket client for tests, connected to a loopback port. The constructor connects
 * and does the handshake synchronously. Each of `read`, `send`, `send_frame` and `ping` then
 * starts one asynchronous operation and drives the private `io_` through `run` until the handler
 * sets a local `done` flag. Every handler stores its result in `error`. The control callback
 * records ping and pong payloads that arrive while a read is in progress, since Beast reports
 * control frames only during reads.
 */
#pragma once

// A WebSocket client for tests, on its own io_context; every wait is bounded.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace qm::session::testing {

class WsClient {
 public:
  // A `receive_buffer` other than 0 sets the socket's receive buffer before
  // it connects, so that a client that stops reading is soon seen as stuck.
  explicit WsClient(std::uint16_t port, int receive_buffer = 0) : ws_(io_) {
    namespace asio = boost::asio;
    asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    if (receive_buffer > 0) {
      // The socket has to be opened first so that the receive-buffer option can be set before
      // `connect`, while the socket is not yet connected.
      ws_.next_layer().open(endpoint.protocol());
      ws_.next_layer().set_option(asio::socket_base::receive_buffer_size(receive_buffer));
    }
    ws_.next_layer().connect(endpoint);
    // Accepts messages of up to 200 MiB, so that large test payloads are not refused as too big.
    ws_.read_message_max(200 * 1024 * 1024);
    // With automatic fragmentation off, each write goes out as a single frame, which lets
    // `send_frame` decide where a message is split.
    ws_.auto_fragment(false);
    ws_.control_callback([this](boost::beast::websocket::frame_type kind, boost::beast::string_view payload) {
      if (kind == boost::beast::websocket::frame_type::ping) pings.emplace_back(payload);
      if (kind == boost::beast::websocket::frame_type::pong) pongs.emplace_back(payload);
    });
    // The handshake is synchronous; it runs on `io_` before any `run` call.
    ws_.handshake("localhost", "/");
  }

  // The next message, or nothing when the connection ended or `limit` passed.
  std::optional<std::string> read(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::optional<std::string> out;
    bool done = false;
    // Drops the bytes of the previous message; otherwise they would be returned in front of the
    // new one.
    buffer_.consume(buffer_.size());
    // The handler writes to `done` and `out` by reference. That is why `run` keeps going until the
    // handler has run, even after the limit.
    ws_.async_read(buffer_, [&](boost::system::error_code ec, std::size_t) {
      done = true;
      error = ec;
      if (!ec) out = boost::beast::buffers_to_string(buffer_.data());
    });
    run(done, limit);
    return out;
  }

  bool send(const std::string& text, bool is_text = true) {
    bool done = false;
    // The text or binary flag applies to the messages written after it.
    ws_.text(is_text);
    ws_.async_write(boost::asio::buffer(text), [&](boost::system::error_code ec, std::size_t) {
      done = true;
      error = ec;
    });
    run(done, std::chrono::seconds(30));
    return done && !error;
  }

  // One frame of a message; the last has `fin` set.
  bool send_frame(const std::string& bytes, bool fin) {
    bool done = false;
    ws_.text(true);
    ws_.async_write_some(fin, boost::asio::buffer(bytes), [&](boost::system::error_code ec, std::size_t) {
      done = true;
      error = ec;
    });
    run(done, std::chrono::seconds(30));
    return done && !error;
  }

  bool ping(const std::string& payload) {
    bool done = false;
    ws_.async_ping(boost::beast::websocket::ping_data(payload.c_str()),
                   [&](boost::system::error_code ec) {
                     done = true;
                     error = ec;
                   });
    run(done, std::chrono::seconds(10));
    return done && !error;
  }

  boost::beast::websocket::close_reason close_reason() const { return ws_.reason(); }
  boost::asio::ip::tcp::socket& socket() { return ws_.next_layer(); }

  std::vector<std::string> pings;
  std::vector<std::string> pongs;
  boost::system::error_code error;

 private:
  // Gives the operation up to `limit`, polling in 50 ms steps. `restart` is needed because `io_`
  // stops whenever it runs out of work. On timeout the socket is cancelled and `io_` runs until
  // the handler has seen the abort. `error` then holds that abort code, and `read` returns
  // nothing.
  void run(bool& done, std::chrono::milliseconds limit) {
    io_.restart();
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done && std::chrono::steady_clock::now() < deadline) io_.run_one_for(std::chrono::milliseconds(50));
    if (!done) {
      boost::system::error_code ignored;
      ws_.next_layer().cancel(ignored);
      io_.restart();
      while (!done) io_.run_one();
    }
  }

  // `io_` must be declared before `ws_`, which is built on it in the constructor.
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace qm::session::testing
