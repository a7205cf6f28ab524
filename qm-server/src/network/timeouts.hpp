#pragma once

// How long a client may keep an HTTP connection waiting before it has given
// the server anything to work on.

#include <chrono>

namespace qm::net {

struct HttpTimeouts {
  // From the start of a connection, or from the first byte of a later
  // request, to the end of that request's header. A client that sends its
  // header a byte at a time is held to it too.
  std::chrono::milliseconds header{30'000};
  // Between two requests of an HTTP/1.1 connection, and while an HTTP/2
  // connection has no request open. Control frames do not count as use.
  std::chrono::milliseconds idle{60'000};
};

}  // namespace qm::net
