#pragma once

#include "runtime/async_mutex.hpp"
#include "runtime/async_rw_lock.hpp"

namespace qm::db {

// The asynchronous locks of the store's shared state, taken from one of the
// store's own threads, which may block. The holders of these locks never
// wait on I/O while they hold them, so a blocked thread waits only for a few
// map operations. Never call these from a thread that serves the network.
runtime::AsyncMutex::Guard lock_blocking(runtime::AsyncMutex& mutex);
runtime::AsyncRwLock::ReadGuard lock_shared_blocking(runtime::AsyncRwLock& lock);
runtime::AsyncRwLock::WriteGuard lock_blocking(runtime::AsyncRwLock& lock);

}  // namespace qm::db
