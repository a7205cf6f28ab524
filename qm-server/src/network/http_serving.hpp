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
//
// Arming and disarming only note the time: the timer is started again only
// when the new deadline comes before its pending wake, and a wake that finds
// the deadline moved on sleeps again until it. A keep-alive connection thus
// touches its timer about once per header limit, not twice per request (each
// touch of the earliest timer is a timerfd system call).
class ReadDeadline {
 public:
  explicit ReadDeadline(AnyStream& stream);
  ~ReadDeadline();
  ReadDeadline(const ReadDeadline&) = delete;
  ReadDeadline& operator=(const ReadDeadline&) = delete;

  // Closes the stream at `at` unless disarmed or armed anew before. When the
  // timer must be started, it wakes first at `wake_by` if that is earlier: a
  // caller about to arm an earlier deadline soon (the header limit of a
  // request about to come) spares the timer a restart.
  void arm(SteadyClock::time_point at, SteadyClock::time_point wake_by = SteadyClock::time_point::max());
  void disarm();
  // True once the deadline has closed the stream.
  bool expired() const { return state_->expired; }

 private:
  struct State {
    AnyStream* stream = nullptr;
    boost::asio::steady_timer* timer = nullptr;
    // When the stream is to be closed; max() while disarmed.
    SteadyClock::time_point deadline = SteadyClock::time_point::max();
    // When the pending wait ends; max() with none pending.
    SteadyClock::time_point wake = SteadyClock::time_point::max();
    std::uint64_t generation = 0;
    bool expired = false;
  };
  static void start(const std::shared_ptr<State>& state, SteadyClock::time_point wake);

  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

// The HTTP/2 connection preface; a connection whose first bytes are these
// speaks HTTP/2.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// Current time as an IMF-fixdate for the Date header: the calling thread's
// copy, formatted once a second, valid until its next call. Copy it to keep it.
const std::string& http_date_now();

// Runs the router, turning an escaping exception into a 500 answer.
Task<Response> run_router(const Router& router, Request& request);

// Splits a request target into path, query and (absolute form) authority.
void split_target(Request& request);

}  // namespace qm::net
