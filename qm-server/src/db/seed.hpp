#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/database.hpp"
#include "base/app_error.hpp"
#include "protocol/records.hpp"

namespace qm::db {

// The reserved account 0's password column: no PHC string, so no password
// ever matches it.
inline constexpr std::string_view kReservedPasswordMarker = "SYSTEM_RESERVED";

// Adds what the file lacks, in one transaction, and changes nothing that is
// there: the settings that have a default, the groups "Administrator" (with
// every permission server-wide, granted again when revoked) and "Default"
// (its six grants only when this run creates it), the permission rows and
// the reserved user 0; then loads the ids of the private channels. A failure
// ends start-up.
AppResult<void> seed_defaults(Database& db);

// Forgets the voice sessions of an earlier run: the relays start empty.
AppResult<void> clear_voice_sessions(Database& db);

// Creates the configured administrator account, or promotes the existing
// account of that name when `password` verifies against its stored hash
// (else Auth "Invalid credentials" and nothing changes). Either way the
// account is an administrator and a member of "Administrator"; an existing
// account keeps its password.
boost::asio::awaitable<AppResult<UserInfo>> ensure_admin_user(std::shared_ptr<Database> db, std::string username,
                                                              std::string password);

// The session-signing secret: the configured one (then also stored), else
// the stored one, else a new one of 64 letters and digits, which is stored.
// Empty texts count as absent. Failures to read or store the setting are
// ignored; only a failing random source fails.
AppResult<std::string> get_or_create_jwt_secret(Database& db, const std::optional<std::string>& configured);

// Copies the environment's RETENTION_DAYS (raw bytes, none when unset) into
// the setting retention_days unchanged, when it is valid UTF-8.
void copy_retention_days(Database& db, const std::optional<std::string>& environment_value);

struct StoreStartUp {
  std::optional<std::string> admin_user;
  std::optional<std::string> admin_password;
  std::optional<std::string> jwt_secret;
  std::optional<std::string> retention_days;  // the RETENTION_DAYS variable
};

// The store's duties at start-up, in order, on a freshly opened handle:
// seeding, clearing voice sessions, the administrator account (when both its
// name and password are configured; its outcome is logged, never fatal; an
// empty name or password is such a failure),
// the signing secret and the retention copy. Gives the signing secret; a
// failure ends start-up.
boost::asio::awaitable<AppResult<std::string>> run_store_start_up(std::shared_ptr<Database> db,
                                                                  StoreStartUp settings);

}  // namespace qm::db
