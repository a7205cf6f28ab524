/*
 * Helpers shared by the connection servers: a Date value cached per thread, a router call that
 * turns exceptions into 500 answers, the ReadDeadline that closes a slow client's stream, and the
 * split of a request target. ReadDeadline keeps its fields in a State shared with the pending
 * timer callback, so a callback that outlives the object learns from null pointers and a
 * generation count that it must do nothing.
 */
#include <ctime>
#include <exception>

#include "logging/log.hpp"
#include "network/http_serving.hpp"

namespace qm::net {

const std::string& http_date_now() {
  // One formatting per second and thread is plenty.
  thread_local std::time_t cached_second = 0;
  thread_local std::string cached;
  // cached_second starts at 0, so the first call always formats.
  std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    cached = buf;
    cached_second = now;
  }
  return cached;
}

Task<Response> run_router(const Router& router, Request& request) {
  try {
    // Awaited inside the try, so an exception thrown anywhere in the handler's coroutine is caught
    // here.
    co_return co_await router.handle(request);
  } catch (const std::exception& e) {
    QM_ERROR(log::kNetwork, "request handler failed: {}", e.what());
  } catch (...) {
    QM_ERROR(log::kNetwork, "request handler failed");
  }
  co_return Response::empty(500);
}

ReadDeadline::ReadDeadline(AnyStream& stream)
    : timer_(stream.get_executor()), state_(std::make_shared<State>()) {
  state_->stream = &stream;
  state_->timer = &timer_;
}

ReadDeadline::~ReadDeadline() {
  // A wait that already fired may still be queued; it must find no stream.
  state_->stream = nullptr;
  state_->timer = nullptr;
  // Makes any queued wait's captured generation stale.
  ++state_->generation;
  timer_.cancel();
}

void ReadDeadline::arm(SteadyClock::time_point at, SteadyClock::time_point wake_by) {
  state_->deadline = at;
  // A pending wake at or before the deadline comes back to it in time.
  if (state_->wake <= at) return;
  start(state_, std::min(at, wake_by));
}

void ReadDeadline::disarm() { state_->deadline = SteadyClock::time_point::max(); }

void ReadDeadline::start(const std::shared_ptr<State>& state, SteadyClock::time_point wake) {
  state->wake = wake;
  state->timer->expires_at(wake);
  // Each start takes a new generation, so only the latest wait may act.
  state->timer->async_wait([state, generation = ++state->generation](boost::system::error_code ec) {
    if (ec || generation != state->generation || state->stream == nullptr) return;
    state->wake = SteadyClock::time_point::max();
    if (state->deadline == SteadyClock::time_point::max()) return;
    // The deadline moved later since this wait began: sleep until it.
    if (SteadyClock::now() < state->deadline) {
      start(state, state->deadline);
      return;
    }
    state->expired = true;
    state->stream->close();
  });
}

void split_target(Request& request) {
  std::string_view target = request.target;
  if (!target.empty() && target.front() != '/' && target.front() != '*') {
    // Absolute form: scheme "://" authority, then the path.
    std::size_t scheme_end = target.find("://");
    if (scheme_end != std::string_view::npos) {
      std::string_view rest = target.substr(scheme_end + 3);
      std::size_t authority_end = rest.find_first_of("/?#");
      request.authority = std::string(rest.substr(0, authority_end));
      target = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
    }
  }
  if (std::size_t hash = target.find('#'); hash != std::string_view::npos)
    target = target.substr(0, hash);
  std::size_t q = target.find('?');
  request.path = std::string(target.substr(0, q));
  if (request.path.empty()) request.path = "/";
  // "/a?" yields an empty but present query; "/a" yields none.
  if (q != std::string_view::npos) request.query = std::string(target.substr(q + 1));
}

}  // namespace qm::net
