/*
 * Keeps each user's UserGrants in a least-recently-used map behind an asynchronous mutex, together
 * with a count of invalidations and a bounded list of the users they hit. On a miss, a caller
 * takes a LoadTicket (the user and the current count) under the lock, loads the grants without the
 * lock, and then calls store. store keeps the load only if no invalidation of that user was
 * recorded after the ticket. When more invalidations passed than are remembered, it refuses. The
 * count is also published atomically for readers that do not take the lock.
 */
#include "db/permission_cache.hpp"

#include <algorithm>

#include "db/blocking_locks.hpp"

namespace qm::db {

PermissionCache::PermissionCache(std::size_t capacity) : entries_(capacity) {}

boost::asio::awaitable<PermissionCache::Locked> PermissionCache::async_lock() {
  co_return Locked(*this, co_await mutex_.lock());
}

PermissionCache::Locked PermissionCache::lock() { return Locked(*this, lock_blocking(mutex_)); }

const UserGrants* PermissionCache::Locked::find(std::int64_t user_id) { return cache_->entries_.get(user_id); }

PermissionCache::LoadTicket PermissionCache::Locked::begin_load(std::int64_t user_id) const {
  return LoadTicket{user_id, cache_->invalidations_};
}

bool PermissionCache::Locked::store(const LoadTicket& ticket, UserGrants grants) {
  if (invalidated_since(ticket.invalidations, ticket.user_id)) return false;
  cache_->entries_.put(ticket.user_id, std::move(grants));
  return true;
}

void PermissionCache::Locked::invalidate(std::int64_t user_id) {
  cache_->entries_.erase(user_id);
  ++cache_->invalidations_;
  auto& recent = cache_->recent_invalidations_;
  recent.push_back(user_id);
  // The list is capped at kRememberedInvalidations entries; the oldest leave first.
  if (recent.size() > kRememberedInvalidations) recent.pop_front();
  // The release store comes after the deque update, so a reader that acquires the new value sees a
  // finished invalidation.
  cache_->generation_.store(cache_->invalidations_, std::memory_order_release);
}

bool PermissionCache::Locked::invalidated_since(std::uint64_t generation, std::int64_t user_id) const {
  const auto& recent = cache_->recent_invalidations_;
  // A count no higher than the ticket's means nothing was invalidated since.
  if (generation >= cache_->invalidations_) return false;
  std::uint64_t since = cache_->invalidations_ - generation;
  // Example: the count is 10 and the ticket has 7, so since = 3 and only the last three users in
  // the list are searched. If since exceeds the list's length, the answer is "invalidated".
  if (since > recent.size()) return true;
  auto newer = recent.end() - static_cast<std::ptrdiff_t>(since);
  return std::find(newer, recent.end(), user_id) != recent.end();
}

}  // namespace qm::db
