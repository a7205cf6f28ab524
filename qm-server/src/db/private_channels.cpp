/*
 * Implements PrivateChannelSet over one set of ids and one reader-writer lock. The awaitable forms
 * suspend the coroutine until the lock is free, while the blocking forms stall the thread. Lookups
 * share the lock; inserts hold it alone.
 */
#include "db/private_channels.hpp"

#include "db/blocking_locks.hpp"

namespace qm::db {

boost::asio::awaitable<bool> PrivateChannelSet::async_contains(std::int64_t channel_id) {
  auto guard = co_await lock_.lock_shared();
  co_return ids_.contains(channel_id);
}

boost::asio::awaitable<void> PrivateChannelSet::async_insert(std::int64_t channel_id) {
  auto guard = co_await lock_.lock();
  ids_.insert(channel_id);
}

bool PrivateChannelSet::contains(std::int64_t channel_id) {
  auto guard = lock_shared_blocking(lock_);
  return ids_.contains(channel_id);
}

std::vector<bool> PrivateChannelSet::contains_each(std::span<const std::int64_t> channel_ids) {
  std::vector<bool> flags;
  // Reserving before the lock is taken keeps the allocation out of the shared hold.
  flags.reserve(channel_ids.size());
  auto guard = lock_shared_blocking(lock_);
  for (std::int64_t id : channel_ids) flags.push_back(ids_.contains(id));
  return flags;
}

void PrivateChannelSet::insert(std::span<const std::int64_t> channel_ids) {
  auto guard = lock_blocking(lock_);
  ids_.insert(channel_ids.begin(), channel_ids.end());
}

}  // namespace qm::db
