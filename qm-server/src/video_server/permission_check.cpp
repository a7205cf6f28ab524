/*
 * Wraps the store's asynchronous permission check in a PermissionCheck callable, which holds its
 * own reference to the database.
 */
#include "video_server/permission_check.hpp"

#include "db/permissions.hpp"

namespace qm::video {

namespace {

boost::asio::awaitable<bool> check_in_store(std::shared_ptr<db::Database> db, std::int64_t user_id,
                                            db::Permission permission, std::int64_t channel_id) {
  const AppResult<bool> allowed = co_await db::check_permission(std::move(db), user_id, permission, channel_id);
  // False both for a store error and for a denial.
  co_return allowed && *allowed;
}

}  // namespace

PermissionCheck store_permission_check(std::shared_ptr<db::Database> db) {
  // Each call hands check_in_store its own copy of the database pointer.
  return [db = std::move(db)](std::int64_t user_id, db::Permission permission, std::int64_t channel_id) {
    return check_in_store(db, user_id, permission, channel_id);
  };
}

}  // namespace qm::video
