/*
 * Caches each user's token version and ban in an LRU map under a mutex. get_user_access looks in
 * the cache first and otherwise loads the row. The loaded entry is kept only if no invalidation
 * moved the generation during the load. The coroutine overload checks the cache on the caller's
 * thread and hands the blocking lookup to run only on a miss.
 */
#include "db/user_access.hpp"

#include "db/database.hpp"
#include "db/run.hpp"
#include "db/users.hpp"

namespace qm::db {

bool UserAccess::admits(std::int64_t version, DateTime now) const {
  // A token carrying an older version than the account's, e.g. 2 against 3, is refused; equal or
  // higher versions go on to the ban check.
  if (version < token_version) return false;
  return !is_banned(banned_until, now);
}

std::optional<UserAccess> UserAccessCache::find(std::int64_t user_id) {
  std::lock_guard lock(mutex_);
  if (const UserAccess* found = entries_.get(user_id)) return *found;
  return std::nullopt;
}

void UserAccessCache::store(std::int64_t user_id, std::uint64_t generation, UserAccess access) {
  std::lock_guard lock(mutex_);
  // Any invalidation since the load began may have been for this user.
  if (generation != generation_.load(std::memory_order_relaxed)) return;
  entries_.put(user_id, std::move(access));
}

void UserAccessCache::invalidate(std::int64_t user_id) {
  std::lock_guard lock(mutex_);
  entries_.erase(user_id);
  generation_.fetch_add(1, std::memory_order_acq_rel);
}

namespace {

AppResult<UserAccess> load_user_access(Database& db, std::int64_t user_id) {
  return db.with_connection([&](Connection& connection) -> AppResult<UserAccess> {
    auto stmt = connection.prepare("SELECT token_version, banned_until FROM users WHERE id = ?");
    if (!stmt) return Err(std::move(stmt).error());
    stmt->bind(user_id);
    auto row = stmt->fetch_optional([](const Statement& s) {
      return UserAccess{true, s.get_int64(0), s.get_optional_text(1)};
    });
    if (!row) return Err(std::move(row).error());
    // A missing user becomes a default UserAccess (exists false, version 0, no ban), and
    // get_user_access caches it like any other entry.
    return row->value_or(UserAccess{});
  });
}

}  // namespace

AppResult<UserAccess> get_user_access(Database& db, std::int64_t user_id) {
  UserAccessCache& cache = db.user_access_cache();
  if (auto cached = cache.find(user_id)) return std::move(*cached);
  const std::uint64_t generation = cache.generation();
  auto loaded = load_user_access(db, user_id);
  if (loaded) cache.store(user_id, generation, *loaded);
  return loaded;
}

boost::asio::awaitable<AppResult<UserAccess>> get_user_access(std::shared_ptr<Database> db,
                                                              std::int64_t user_id) {
  if (auto cached = db->user_access_cache().find(user_id)) co_return std::move(*cached);
  auto load = [user_id](Database& d) { return get_user_access(d, user_id); };
  co_return co_await run(db, std::move(load));
}

void invalidate_user_access(Database& db, std::int64_t user_id) { db.user_access_cache().invalidate(user_id); }

}  // namespace qm::db
