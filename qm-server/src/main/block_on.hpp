#pragma once

#include <exception>
#include <future>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "main/server_threads.hpp"

namespace qm::app {

namespace detail {

// Keeps the result in the caller's frame: co_spawn's own result hand-over
// needs a default-constructible value, which results with errors are not.
template <class T>
boost::asio::awaitable<void> keep_result(boost::asio::awaitable<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

}  // namespace detail

// Runs `task` on the runtime's workers and blocks the calling thread until it
// has finished: the start-up sequence runs on the main thread, one step after
// the other, while the work of a step may need the runtime. An exception of
// the task is rethrown here.
template <class T>
T block_on(ServerThreads& runtime, boost::asio::awaitable<T> task) {
  std::promise<void> finished;
  std::future<void> done = finished.get_future();
  auto on_end = [&finished](std::exception_ptr failure) {
    if (failure) finished.set_exception(failure);
    else finished.set_value();
  };
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(runtime.io(), std::move(task), std::move(on_end));
    done.get();
  } else {
    std::optional<T> out;
    boost::asio::co_spawn(runtime.io(), detail::keep_result(std::move(task), out), std::move(on_end));
    done.get();
    return std::move(*out);
  }
}

}  // namespace qm::app
