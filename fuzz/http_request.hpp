#pragma once

// The request body in pieces, and a runner that drives one of the routes'
// coroutines to its end.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "network/http_message.hpp"
#include "qm-server/tests/support/pieces_body.hpp"

namespace qm::fuzz {

using qm::testing::PiecesBody;

// Runs one coroutine to its end on a private io_context and gives its value.
template <class T>
T run_to_end(net::Task<T> op) {
  boost::asio::io_context io;
  std::optional<T> value;
  boost::asio::co_spawn(
      io, [&]() -> net::Task<void> { value.emplace(co_await std::move(op)); },
      [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
      });
  io.run();
  return std::move(*value);
}

}  // namespace qm::fuzz
