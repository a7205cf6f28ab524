#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/async_mutex.hpp"
#include "runtime/lru_map.hpp"

namespace qm::db {

enum class Permission : std::uint8_t;

// What a permission check needs of one user: the administrator flag, the
// highest position among the user's groups, and the grants in the order the
// grants query returned them: those that hold server-wide, and those that
// hold on one channel each. A list may name a permission more than once (one
// per granting group).
struct UserGrants {
  std::vector<Permission> server_wide;
  std::unordered_map<std::int64_t, std::vector<Permission>> by_channel;
  bool admin = false;
  std::int32_t max_position = 0;

  // The administrator flag and a position above 99 pass every check.
  bool overrides() const noexcept { return admin || max_position > 99; }
  // No grant at all (whatever the standing).
  bool empty() const noexcept { return server_wide.empty() && by_channel.empty(); }
  friend bool operator==(const UserGrants&, const UserGrants&) = default;
};

// Each user's standing and grants, so that a check on a warm cache reads
// nothing from the store. Every writer of the administrator flag, of
// memberships, grants, group positions or bans drops the entries of the
// users it changes (see StoreWrite). Least recently used entries leave first once `capacity` users are
// held; entries never expire by time and nothing on disk records them.
//
// Everything is reached through Locked, which holds the cache's asynchronous
// mutex. Hold it across plain code only: never across a statement or a
// co_await, so that waiting for it never means waiting for the database.
class PermissionCache {
 public:
  explicit PermissionCache(std::size_t capacity);
  PermissionCache(const PermissionCache&) = delete;
  PermissionCache& operator=(const PermissionCache&) = delete;

  std::size_t capacity() const noexcept { return entries_.capacity(); }

  // Raised by every invalidation, and read without the lock: a session that
  // remembers the value it last saw learns at the cost of one atomic load
  // whether anybody's grants changed since.
  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }

  // Taken under the lock when a check misses, before it loads the grants
  // without the lock.
  struct LoadTicket {
    std::int64_t user_id;
    std::uint64_t invalidations;
  };

  class Locked {
   public:
    Locked(Locked&&) noexcept = default;
    Locked& operator=(Locked&&) noexcept = default;

    // The user's entry, marked most recently used; valid while locked.
    const UserGrants* find(std::int64_t user_id);
    LoadTicket begin_load(std::int64_t user_id) const;
    // Stores grants loaded after `ticket` was taken, unless the user's
    // entry was invalidated since: such a load may predate the change the
    // invalidation announced, and must not outlive it. Whether it stored.
    bool store(const LoadTicket& ticket, UserGrants grants);
    // Drops the user's entry and voids the loads under way for the user.
    void invalidate(std::int64_t user_id);
    // Whether the user's grants were invalidated after `generation` (a value
    // of generation()), also when too many changes passed since to tell.
    bool invalidated_since(std::uint64_t generation, std::int64_t user_id) const;
    std::uint64_t generation() const noexcept { return cache_->invalidations_; }
    std::size_t size() const noexcept { return cache_->entries_.size(); }

    void unlock() { guard_.unlock(); }

   private:
    friend class PermissionCache;
    Locked(PermissionCache& cache, runtime::AsyncMutex::Guard guard)
        : cache_(&cache), guard_(std::move(guard)) {}

    PermissionCache* cache_;
    runtime::AsyncMutex::Guard guard_;
  };

  boost::asio::awaitable<Locked> async_lock();
  // Blocks the calling thread: for the store's own threads only.
  Locked lock();

 private:
  // Invalidations remembered for loads under way. A load that began before
  // the oldest one remembered is not stored; with this many remembered,
  // that happens only to a load slower than a burst of as many changes.
  static constexpr std::size_t kRememberedInvalidations = 4096;

  runtime::AsyncMutex mutex_;
  runtime::LruMap<std::int64_t, UserGrants> entries_;
  std::uint64_t invalidations_ = 0;
  // invalidations_, published for readers without the lock.
  std::atomic<std::uint64_t> generation_{0};
  // The users of the latest invalidations, oldest first.
  std::deque<std::int64_t> recent_invalidations_;
};

}  // namespace qm::db
