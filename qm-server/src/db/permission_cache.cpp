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
  auto& recent = cache_->recent_invalidations_;
  std::uint64_t since = cache_->invalidations_ - ticket.invalidations;
  if (since > recent.size()) return false;
  auto newer = recent.end() - static_cast<std::ptrdiff_t>(since);
  if (std::find(newer, recent.end(), ticket.user_id) != recent.end()) return false;
  cache_->entries_.put(ticket.user_id, std::move(grants));
  return true;
}

void PermissionCache::Locked::invalidate(std::int64_t user_id) {
  cache_->entries_.erase(user_id);
  ++cache_->invalidations_;
  auto& recent = cache_->recent_invalidations_;
  recent.push_back(user_id);
  if (recent.size() > kRememberedInvalidations) recent.pop_front();
}

}  // namespace qm::db
