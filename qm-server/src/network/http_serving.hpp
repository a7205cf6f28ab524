#pragma once

// Serving one accepted connection once its protocol is known.

#include <chrono>
#include <cstdint>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "network/address.hpp"
#include "network/router.hpp"
#include "network/stream.hpp"
#include "network/timeouts.hpp"

namespace qm::net {

// Socket operations answer with an error code instead of throwing.
inline constexpr auto kUse = boost::asio::as_tuple(boost::asio::use_awaitable);

using SteadyClock = std::chrono::steady_clock;

// `first_header_by`: when the first request's header must be complete.
Task<void> serve_http1(AnyStream stream, std::shared_ptr<const Router> router, SocketAddress remote,
                       HttpTimeouts timeouts, SteadyClock::time_point first_header_by);
Task<void> serve_http2(AnyStream stream, std::shared_ptr<const Router> router, SocketAddress remote,
                       HttpTimeouts timeouts);

// Closes a stream whose client is too slow: armed around the reads that wait
// on the client, disarmed before the stream is handed on. Lives on the
// stream's executor (the connection's strand) and must not outlive the
// stream.
class ReadDeadline {
 public:
  explicit ReadDeadline(AnyStream& stream);
  ~ReadDeadline();
  ReadDeadline(const ReadDeadline&) = delete;
  ReadDeadline& operator=(const ReadDeadline&) = delete;

  // Closes the stream at `at` unless disarmed or armed anew before.
  void arm(SteadyClock::time_point at);
  void disarm();
  // True once the deadline has closed the stream.
  bool expired() const { return state_->expired; }

 private:
  struct State {
    AnyStream* stream = nullptr;
    std::uint64_t generation = 0;
    bool expired = false;
  };
  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
  bool armed_ = false;
  SteadyClock::time_point at_{};
};

// The HTTP/2 connection preface; a connection whose first bytes are these
// speaks HTTP/2.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Current time as an IMF-fixdate for the Date header.
std::string http_date_now();

// Runs the router, turning an escaping exception into a 500 answer.
Task<Response> run_router(const Router& router, Request& request);

// Splits a request target into path, query and (absolute form) authority.
void split_target(Request& request);

}  // namespace qm::net
