#include "db/backup.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "files/confined_fs.hpp"
#include "files/staged_file.hpp"
#include "db/database.hpp"
#include "db/run.hpp"
#include "db/settings.hpp"
#include "base/utf8.hpp"
#include "logging/log.hpp"

namespace qm::db {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_setting(Database& db, std::string_view key) {
  auto value = get_server_setting(db, key);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// Renames `from` to `to` unless something is there already (EEXIST).
bool put_in_place(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL) return false;
  // A file system without the no-replace rename.
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) {
    errno = EEXIST;
    return false;
  }
  return ::rename(from.c_str(), to.c_str()) == 0;
}

}  // namespace

std::string backup_file_name(const DateTime& time) {
  return std::string(kBackupFilePrefix) + time.format("%Y%m%d_%H%M%S") +
         std::string(kBackupFileSuffix);
}

bool is_backup_file_name(std::string_view name) {
  return name.size() >= kBackupFilePrefix.size() + kBackupFileSuffix.size() &&
         name.substr(0, kBackupFilePrefix.size()) == kBackupFilePrefix &&
         name.substr(name.size() - kBackupFileSuffix.size()) == kBackupFileSuffix;
}

fs::path backup_folder(std::string_view backup_path, const fs::path& database_path) {
  auto configured = trim_blanks(backup_path);
  if (!configured.empty()) return fs::path(std::string(configured));
  fs::path parent = database_path.parent_path();
  if (parent.empty()) parent = ".";
  return parent / "backups";
}

std::size_t prune_backups(const fs::path& folder, std::uint64_t keep) {
  auto dir_fd = open_trusted_directory(folder.string(), O_RDONLY);
  if (!dir_fd) return 0;
  DIR* dir = ::fdopendir(dir_fd->get());
  if (dir == nullptr) return 0;
  dir_fd->release();
  std::vector<std::string> copies;
  while (const dirent* entry = ::readdir(dir)) {
    if (is_backup_file_name(to_valid_utf8(entry->d_name))) copies.emplace_back(entry->d_name);
  }
  // Dated names sort oldest first.
  std::sort(copies.begin(), copies.end());
  std::size_t deleted = 0;
  for (std::size_t i = 0; i + keep < copies.size(); ++i) {
    // Names read from the folder itself, removed relative to it: a name can
    // lead nowhere else, and a link is removed rather than followed.
    if (::unlinkat(::dirfd(dir), copies[i].c_str(), 0) == 0) ++deleted;
  }
  ::closedir(dir);
  return deleted;
}

AppResult<std::string> backup_database(Database& db, const DateTime& now) {
  fs::path folder = backup_folder(read_setting(db, "backup_path").value_or(""), db.database_path());
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) {
    return Err(AppError::database("Cannot create backup folder '" + to_valid_utf8(folder.string()) +
                                  "': " + error.message()));
  }
  const std::string name = backup_file_name(now);
  fs::path file = folder / name;
  // An existing copy is refused with SQLite's own words for it, as a second
  // copy within the same second would be if it were written in place.
  const std::string exists_text = database_error_text(SQLITE_ERROR, "output file already exists");
  struct stat existing {};
  if (::lstat(file.c_str(), &existing) == 0) return Err(AppError::database("Backup failed: " + exists_text));

  // Written under a staged name and renamed when whole: a copy cut short by
  // a full disk or a killed process never lies among the copies, where it
  // would look like one and push a good one out at the next pruning.
  fs::path staged = folder / files::staged_name("backup", name.substr(kBackupFilePrefix.size(),
                                                                      name.size() - kBackupFilePrefix.size() -
                                                                          kBackupFileSuffix.size()));
  auto remove_staged = [&staged] {
    ::unlink(staged.c_str());
    // SQLite's rollback journal of the copy, left when the copy failed.
    ::unlink((staged.string() + "-journal").c_str());
  };
  // Made empty first, so that the copy is readable by the owner only:
  // SQLite writes into an empty file and keeps its mode. One there already
  // is a copy of the same second in progress.
  int fd = ::open(staged.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) return Err(AppError::database("Backup failed: " + exists_text));
  if (fd < 0) return Err(AppError::database("Backup failed: " + os_error_text(last_os_error())));
  ::close(fd);
  // The path travels as a bound value, never as part of the statement.
  auto copied = db.with_connection([&](Connection& connection) {
    return connection.execute("VACUUM INTO ?", staged.string());
  });
  if (!copied) {
    remove_staged();
    return Err(AppError::database("Backup failed: " + copied.error().text()));
  }
  if (!put_in_place(staged, file)) {
    const int error = errno;
    remove_staged();
    if (error == EEXIST) return Err(AppError::database("Backup failed: " + exists_text));
    return Err(AppError::database("Backup failed: " + os_error_text(std::error_code(error, std::system_category()))));
  }

  std::uint64_t keep = kDefaultBackupKeepCount;
  if (auto text = read_setting(db, "backup_keep_count")) {
    if (auto number = parse_setting_unsigned(*text)) keep = std::max<std::uint64_t>(*number, 1);
  }
  prune_backups(folder, keep);
  return to_valid_utf8(file.string());
}

AppResult<std::string> backup_database(Database& db) { return backup_database(db, DateTime::now()); }

BackupCheck check_scheduled_backup(Database& db, const DateTime& now) {
  std::uint64_t interval_hours = 0;
  if (auto text = read_setting(db, "backup_interval_hours")) {
    interval_hours = parse_setting_unsigned(*text).value_or(0);
  }
  if (interval_hours == 0) return BackupCheck::Off;
  std::int64_t last_backup = 0;
  if (auto text = read_setting(db, "last_backup_at")) {
    last_backup = parse_setting_signed(*text).value_or(0);
  }
  // Wide enough that no stored value can overflow the comparison.
  const __int128 elapsed = static_cast<__int128>(now.seconds) - last_backup;
  if (elapsed < static_cast<__int128>(interval_hours) * 3600) return BackupCheck::NotDue;

  auto written = backup_database(db, now);
  if (!written) {
    QM_ERROR(log::kRoot, "Automatic database backup failed: {}", written.error().display());
    return BackupCheck::Failed;
  }
  QM_INFO(log::kRoot, "Automatic database backup written to {}", *written);
  // A failed write only means the next check copies again.
  (void)set_server_setting(db, "last_backup_at", std::to_string(now.seconds));
  return BackupCheck::Written;
}

boost::asio::awaitable<void> auto_backup_task(std::shared_ptr<Database> db,
                                              std::chrono::seconds period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  for (;;) {
    try {
      co_await run(db, [](Database& d) { return check_scheduled_backup(d, DateTime::now()); });
    } catch (const runtime::BlockingPoolShutDown&) {
      co_return;  // the store is shutting down
    }
    timer.expires_after(period);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace qm::db
