/*
 * Lets synchronous test code run one coroutine to its end. Each helper spawns it on a fresh
 * io_context, runs that context until no work is left, and rethrows any exception the coroutine
 * raised. await_value also returns the coroutine's result.
 */
#pragma once

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace qm::db::testing {

// Runs one coroutine to its end on a private io_context and gives its value.
template <class T>
T await_value(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  std::optional<T> value;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { value.emplace(co_await std::move(op)); },
      [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
      });
  io.run();
  return std::move(*value);
}

inline void await_done(boost::asio::awaitable<void> op) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, std::move(op), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  io.run();
}

}  // namespace qm::db::testing
