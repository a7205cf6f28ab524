#pragma once

// Starting a task that nobody waits for, without losing what it throws: the
// one way this server detaches a coroutine.

#include <exception>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

namespace qm::runtime {

// Logs, at ERROR under `target`, an exception that escaped the task named
// `what`: "Task '<what>' ended with an exception: <message>".
void log_escaped(std::string_view target, std::string_view what, std::exception_ptr error) noexcept;

// Runs `task` on `executor` detached. An exception that escapes it is
// logged with the task's name; a task cancelled by its context's shut-down
// ends silently. `what` must outlive the task (a string literal).
template <class Executor>
void spawn_logged(Executor&& executor, boost::asio::awaitable<void> task, std::string_view target,
                  std::string_view what) {
  boost::asio::co_spawn(std::forward<Executor>(executor), std::move(task), [target, what](std::exception_ptr error) {
    if (error) log_escaped(target, what, error);
  });
}

}  // namespace qm::runtime
