#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/app_error.hpp"
#include "base/datetime.hpp"

// Copies of the live database, written by SQLite's VACUUM INTO into the backup
// folder, on the administrators' schedule and on demand, with the oldest
// copies pruned after each one.
namespace qm::db {

class Database;

inline constexpr std::string_view kBackupFilePrefix = "quillmesh_backup_";
inline constexpr std::string_view kBackupFileSuffix = ".db";
inline constexpr std::chrono::seconds kBackupCheckPeriod{900};
inline constexpr std::uint64_t kDefaultBackupKeepCount = 5;

// "quillmesh_backup_20250304_050607.db" for 05:06:07 UTC on 4 March 2025.
std::string backup_file_name(const DateTime& time);
// Whether a name (as text) is one of the copies that pruning counts.
bool is_backup_file_name(std::string_view name);

// `backup_path` without surrounding blanks when that leaves something, else
// "backups" beside the database file.
std::filesystem::path backup_folder(std::string_view backup_path,
                                    const std::filesystem::path& database_path);

// Deletes the copies of `folder` with the smallest names until at most `keep`
// remain. Failures to list or delete are ignored; the number deleted.
std::size_t prune_backups(const std::filesystem::path& folder, std::uint64_t keep);

// Writes one copy named for `now` (readable by the owner only; written under
// a staged name and renamed into place when whole) and prunes.
// The copy's path as text, or an AppError Database: "Cannot create backup
// folder '<folder>': ..." or "Backup failed: ...". Blocks while it runs.
AppResult<std::string> backup_database(Database& db, const DateTime& now);
AppResult<std::string> backup_database(Database& db);

enum class BackupCheck { Off, NotDue, Written, Failed };

// One check of the schedule at `now`: when `backup_interval_hours` is set and
// that long has passed since `last_backup_at`, writes a copy and records
// `now` as the time of the last one. Blocks while it runs.
BackupCheck check_scheduled_backup(Database& db, const DateTime& now);

// The schedule loop: one check at once, then one each `period` after the
// previous check has finished. Ends with the runtime.
boost::asio::awaitable<void> auto_backup_task(std::shared_ptr<Database> db,
                                              std::chrono::seconds period = kBackupCheckPeriod);

}  // namespace qm::db
