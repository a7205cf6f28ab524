/*
 * Answers settings, backup, restart and stop requests. Settings are read with internal ones
 * filtered out, and written only after the key is found, is not internal and the value validates.
 * A new backup_path value and the stored backup folder are both tested against the drive root and
 * the upload folder inside the store job, since the test asks the file system. Restart and stop
 * send Success first; a detached task then waits kProcessEndDelay, closes the store and calls the
 * process hook.
 */
#include "handlers/server_operations.hpp"

#include <filesystem>
#include <functional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/utf8.hpp"
#include "db/backup.hpp"
#include "db/run.hpp"
#include "db/settings.hpp"
#include "logging/log.hpp"
#include "runtime/spawn.hpp"

namespace qm::handlers {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBackupPathKey = "backup_path";
constexpr std::string_view kBackupPathInside =
    "Invalid value for backup_path: must not be inside the drive or upload folders";
constexpr std::string_view kBackupFolderInside = "Backup folder must not be inside the drive or upload folders";

// The path as the system finds it: absolute, links and ".." resolved as far
// as the path exists, the rest taken as written.
fs::path resolved_folder(const fs::path& path) {
  // Each step falls back instead of failing: a failed absolute keeps the path as given, a failed
  // weakly_canonical gives way to a lexical normal form.
  std::error_code error;
  fs::path absolute = fs::absolute(path, error);
  if (error) absolute = path;
  fs::path out = fs::weakly_canonical(absolute, error);
  if (error) out = absolute.lexically_normal();
  // "a/b/" and "a/b" are one folder.
  if (!out.has_filename() && out.has_parent_path() && out != out.root_path()) out = out.parent_path();
  return out;
}

// Compares whole components, so /srv/drive2 is not within /srv/drive, while /srv/drive itself and
// /srv/drive/x both are.
bool lies_within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    // The path running out before the folder's components do means it is shorter, so it cannot lie
    // inside.
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Whether a backup folder would lie in the drive or the upload folder (or be
// one of them), where members could read the copy: it holds every password
// hash and the signing secret. Blocks (it asks the file system).
bool inside_served_folders(std::string_view backup_path, const fs::path& drive_root, const fs::path& storage_dir) {
  // Both sides go through resolved_folder, so links and ".." are resolved the same way before the
  // comparison.
  const fs::path folder = resolved_folder(fs::path(std::string(backup_path)));
  return lies_within(folder, resolved_folder(drive_root)) || lies_within(folder, resolved_folder(storage_dir));
}

Task<void> operations_success(SessionContext& session) {
  PermissionResponse out(PermissionResponse::Success{});
  co_await reply_permission(session, std::move(out));
}

// After the delay: the store closed (waiting for its connections), then the
// process replaced or ended.
Task<void> process_end_task(std::shared_ptr<db::Database> db, std::function<void()> end) {
  // The timer runs on this coroutine's own executor.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kProcessEndDelay);
  co_await timer.async_wait(boost::asio::use_awaitable);
  // The task holds its own shared_ptr to the store, so the store is still there to close when the
  // delay ends.
  db->close();
  end();
}

Task<void> end_process_on_request(SessionContext& session, bool restart) {
  // Success goes out first, also when no process hook is set and nothing else follows.
  co_await operations_success(session);
  const auto& process = session.state.process;
  if (!process) co_return;
  // The hook is copied so the detached task owns its own callable.
  std::function<void()> end = restart ? process->restart : process->stop;
  if (!end) co_return;
  auto executor = co_await boost::asio::this_coro::executor;
  // Detached: the handler returns at once, and the label tells the log which action ran.
  runtime::spawn_logged(executor, process_end_task(session.state.db, std::move(end)), log::kWs,
                        restart ? "restart" : "emergency stop");
}

}  // namespace

Task<void> handle_get_server_settings(SessionContext& session, PermissionRequest::GetServerSettings, bool) {
  auto read = [](db::Database& d) { return db::get_all_server_settings(d); };
  auto settings = co_await db::run(session.state.db, std::move(read));
  if (!settings) {
    co_await reply_permission_error(session, settings.error().display());
    co_return;
  }
  // Internal settings are removed before the list is sent.
  PermissionResponse out(PermissionResponse::ServerSettings{db::filter_internal_settings(std::move(*settings))});
  co_await reply_permission(session, std::move(out));
}

Task<void> handle_update_server_setting(SessionContext& session, PermissionRequest::UpdateServerSetting request,
                                        bool) {
  // Only the value is trimmed; the key must match a definition exactly as sent.
  const std::string value(trim_unicode_white_space(request.value));
  const db::SettingDefinition* definition = db::find_setting_definition(request.key);
  if (definition == nullptr) {
    co_await reply_permission_error(session, "Unknown setting '" + request.key + "'");
    co_return;
  }
  if (definition->internal) {
    co_await reply_permission_error(session, "Forbidden");
    co_return;
  }
  // validate_setting_value yields a message only when the value is invalid; that message is the
  // answer.
  if (auto invalid = db::validate_setting_value(*definition, value)) {
    co_await reply_permission_error(session, std::move(*invalid));
    co_return;
  }
  const session::AppState& state = session.state;
  // The key, value and upload folder are copied in because the job runs in the store, not in this
  // frame.
  auto store = [key = request.key, value, storage_dir = state.storage_dir](db::Database& d) -> AppResult<bool> {
    // The folder test runs here because it blocks on the file system; an empty value skips it and
    // is stored as given.
    if (key == kBackupPathKey && !value.empty() && inside_served_folders(value, d.drive_root(), storage_dir))
      return false;
    QM_TRY(db::set_server_setting(d, key, value));
    return true;
  };
  auto stored = co_await db::run(state.db, std::move(store));
  if (!stored) {
    co_await reply_permission_error(session, stored.error().display());
    co_return;
  }
  // False means the folder test refused the value and nothing was stored.
  if (!*stored) {
    co_await reply_permission_error(session, std::string(kBackupPathInside));
    co_return;
  }
  co_await operations_success(session);
}

Task<void> handle_backup_database(SessionContext& session, PermissionRequest::BackupDatabase, bool) {
  const session::AppState& state = session.state;
  // None: the stored folder is one the members can read, and no copy is made.
  auto backup = [storage_dir = state.storage_dir](db::Database& d) -> std::optional<AppResult<std::string>> {
    auto stored = db::get_server_setting(d, kBackupPathKey);
    // A failed or missing setting counts as empty, which skips the folder test.
    const std::string path = stored && *stored ? std::string(trim_unicode_white_space(**stored)) : std::string();
    if (!path.empty() && inside_served_folders(path, d.drive_root(), storage_dir)) return std::nullopt;
    return db::backup_database(d);
  };
  auto written = co_await db::run(state.db, std::move(backup));
  // No outer value: the stored folder lies in a served folder and no copy was written.
  if (!written) {
    co_await reply_permission_error(session, std::string(kBackupFolderInside));
    co_return;
  }
  if (!*written) {
    co_await reply_permission_error(session, written->error().display());
    co_return;
  }
  // The path the store returned for the copy is logged.
  QM_INFO(log::kWs, "Manual database backup written to {}", **written);
  co_await operations_success(session);
}

Task<void> handle_restart_server(SessionContext& session, PermissionRequest::RestartServer, bool) {
  co_await end_process_on_request(session, true);
}

Task<void> handle_emergency_stop(SessionContext& session, PermissionRequest::EmergencyStop, bool) {
  co_await end_process_on_request(session, false);
}

}  // namespace qm::handlers
