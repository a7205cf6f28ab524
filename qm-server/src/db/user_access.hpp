#pragma once

// What a session token's holder may still do: the account's token version
// and ban, kept per user in memory so that each HTTP request checks them
// without a statement. Every store write that changes either (or creates or
// deletes an account) drops the user's entry once it is stored.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/app_error.hpp"
#include "base/datetime.hpp"
#include "runtime/lru_map.hpp"

namespace qm::db {

class Database;

struct UserAccess {
  bool exists = false;  // no row: version 0, not banned
  std::int64_t token_version = 0;
  std::optional<std::string> banned_until;  // as stored

  // Whether a token of `version` is still good at `now`.
  bool admits(std::int64_t version, DateTime now) const;
};

// Least recently used entries leave first once `capacity` users are held.
// A plain mutex guards it: it is held only for a map operation.
class UserAccessCache {
 public:
  explicit UserAccessCache(std::size_t capacity) : entries_(capacity) {}
  UserAccessCache(const UserAccessCache&) = delete;
  UserAccessCache& operator=(const UserAccessCache&) = delete;

  std::optional<UserAccess> find(std::int64_t user_id);
  // Moved by every invalidation, and read without the lock: taken before a
  // load, so that a load that may predate an invalidation is not kept, and
  // by copies of an answer kept elsewhere, which hold while it stays put.
  std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }
  void store(std::int64_t user_id, std::uint64_t generation, UserAccess access);
  void invalidate(std::int64_t user_id);

 private:
  std::mutex mutex_;
  runtime::LruMap<std::int64_t, UserAccess> entries_;
  std::atomic<std::uint64_t> generation_{0};  // written under the lock
};

// Blocking: for the store's own threads.
AppResult<UserAccess> get_user_access(Database& db, std::int64_t user_id);
// A cached entry without leaving the caller's thread; else the row is read
// on the store's threads.
boost::asio::awaitable<AppResult<UserAccess>> get_user_access(std::shared_ptr<Database> db,
                                                              std::int64_t user_id);
// Call after the change is stored (after the commit).
void invalidate_user_access(Database& db, std::int64_t user_id);

}  // namespace qm::db
