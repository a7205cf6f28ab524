#include "db/blocking_locks.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace qm::db {
namespace {

namespace asio = boost::asio;

// Waits for an uncontended lock without any machinery; otherwise queues as a
// coroutine on a private io_context that this thread runs until the lock is
// handed over.
template <class Guard, class TryLock, class Lock>
Guard take(TryLock try_lock, Lock lock) {
  if (std::optional<Guard> guard = try_lock()) return std::move(*guard);
  asio::io_context io(1);
  std::optional<Guard> guard;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { guard.emplace(co_await lock()); },
      [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
      });
  io.run();
  return std::move(*guard);
}

}  // namespace

runtime::AsyncMutex::Guard lock_blocking(runtime::AsyncMutex& mutex) {
  return take<runtime::AsyncMutex::Guard>([&] { return mutex.try_lock(); }, [&] { return mutex.lock(); });
}

runtime::AsyncRwLock::ReadGuard lock_shared_blocking(runtime::AsyncRwLock& lock) {
  return take<runtime::AsyncRwLock::ReadGuard>([&] { return lock.try_lock_shared(); },
                                               [&] { return lock.lock_shared(); });
}

runtime::AsyncRwLock::WriteGuard lock_blocking(runtime::AsyncRwLock& lock) {
  return take<runtime::AsyncRwLock::WriteGuard>([&] { return lock.try_lock(); }, [&] { return lock.lock(); });
}

}  // namespace qm::db
