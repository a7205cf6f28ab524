/*
 * Collects, for one store write, the users whose cached grants and access entries must be dropped
 * after the commit. It also tells the caller whether a failure left the transaction rolled back.
 * display_name_on reads on the write's own connection, so rows written by the open transaction are
 * seen.
 */
#include "db/store_write.hpp"

#include <algorithm>

#include "db/user_lookup.hpp"

namespace qm::db {

void StoreWrite::grants_changed(std::int64_t user_id) {
  if (std::find(changed_.begin(), changed_.end(), user_id) == changed_.end()) changed_.push_back(user_id);
}

void StoreWrite::account_changed(std::int64_t user_id) {
  if (std::find(changed_accounts_.begin(), changed_accounts_.end(), user_id) == changed_accounts_.end())
    changed_accounts_.push_back(user_id);
}

AppResult<void> StoreWrite::go_on_after(const AppError& failure) const {
  // in_transaction_ was taken at construction; if the connection has since left its transaction,
  // SQLite rolled it back, so the failure is returned.
  if (in_transaction_ && !connection_.in_transaction()) return Err(failure);
  return {};
}

std::string display_name_on(Connection& connection, std::int64_t user_id) {
  auto stmt = connection.prepare(
      "SELECT id, username, display_name, avatar_url, avatar_color, accent_color, created_at, last_seen "
      "FROM users WHERE id = ?");
  if (stmt) {
    stmt->bind(user_id);
    auto user = stmt->fetch_optional([](const Statement& row) { return read_user_info(row); });
    if (user && *user) return display_name_of(**user);
  }
  return "ID " + std::to_string(user_id);
}

}  // namespace qm::db
