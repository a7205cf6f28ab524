#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "files/confined_fs.hpp"
#include "base/app_error.hpp"
#include "protocol/records.hpp"

// The Server Drive: a plain folder tree under the drive root, read from the
// file system each time. Every operation blocks while it works on the disk:
// call it on a blocking pool. Failures are AppError Other with the texts the
// clients show.
//
// Paths come from members, so every operation stays beneath the root: ".."
// and absolute paths are refused, and no symbolic link inside the drive is
// ever followed (a link is an entry of its own; renaming or deleting it acts
// on the link).
namespace qm::db {

inline constexpr std::string_view kInvalidPathComponent = "Invalid path component";
inline constexpr std::string_view kPathEscapesDrive = "Path escapes drive boundary";
inline constexpr std::string_view kFolderExists = "Folder already exists";
inline constexpr std::string_view kCannotRenameRoot = "Cannot rename root";
inline constexpr std::string_view kCannotDeleteRoot = "Cannot delete root";
inline constexpr std::string_view kDestinationExists = "Destination already exists";

// The components of a drive path: "/" and "\" separate them, empty ones and
// "." are dropped. None for "..", a leading separator (a root) or a NUL byte.
std::optional<std::vector<std::string>> split_drive_path(std::string_view text);

// An item of the drive, named by checked components below the root.
class DrivePath {
 public:
  DrivePath(std::filesystem::path root, std::vector<std::string> components);

  // The root joined with the components, for log lines and messages.
  const std::filesystem::path& path() const noexcept { return path_; }
  const std::filesystem::path& root() const noexcept { return root_; }
  const std::vector<std::string>& components() const noexcept { return components_; }
  // The components joined by "/" ("" for the root).
  const std::string& relative() const noexcept { return relative_; }
  bool is_root() const noexcept { return components_.empty(); }

 private:
  std::filesystem::path root_;
  std::vector<std::string> components_;
  std::string relative_;
  std::filesystem::path path_;
};

// Checks a drive path (absent means the root) and resolves what of it exists
// without following links: one met on the way fails "Path escapes drive
// boundary". A path that does not exist yet passes on the component rule.
AppResult<DrivePath> resolve_drive_path(const std::filesystem::path& drive_root,
                                        std::optional<std::string_view> relative);

// The items of a folder (dot-names left out), folders first, then by name in
// byte order. A folder that does not exist lists as empty.
// `read_dated`, when given, is cleared when the file system keeps no date of
// an item and the listing shows the time of the read instead.
AppResult<std::vector<DriveItem>> list_drive_directory(const std::filesystem::path& drive_root,
                                                       std::optional<std::string_view> parent_id,
                                                       bool* read_dated = nullptr);

// Every folder the listing of `parent_id` depends on, each handed to `visit`
// (a descriptor of it, opened for reading) before anything in it is read:
// the root, each folder of the path that exists, and the folder itself with
// every folder below it, dot-names included (their sizes count). So a
// change that could alter the listing happens in a visited folder after it
// was visited, or before the listing's own read. False, with the walk
// stopped, when `visit` returns false, the root cannot be opened, a link is
// met on the path or a folder cannot be read.
bool visit_listing_folders(const std::filesystem::path& drive_root, std::optional<std::string_view> parent_id,
                           const std::function<bool(int folder)>& visit);

// Total bytes below a folder, links counted as themselves and never entered.
// 0 when the folder cannot be read; entries that cannot be read are skipped.
std::uint64_t get_folder_size(const std::filesystem::path& folder);

// Creates `name` (it may hold "/" for nested folders) in the parent folder,
// with every missing folder above it.
AppResult<void> create_drive_folder(const std::filesystem::path& drive_root,
                                    std::optional<std::string_view> parent_id,
                                    std::string_view name);

// Removes a file, a link, or a folder with everything in it. The root itself
// is refused.
AppResult<void> delete_drive_item(const std::filesystem::path& drive_root, std::string_view id);

// Gives an item a new name in its folder; a name with "/" moves it into that
// sub-folder of its folder.
AppResult<void> rename_drive_item(const std::filesystem::path& drive_root, std::string_view id,
                                  std::string_view new_name);

// The same operations on the store handle's drive root.
class Database;
AppResult<DrivePath> resolve_drive_path(const Database& db, std::optional<std::string_view> relative);
AppResult<std::vector<DriveItem>> list_drive_directory(const Database& db,
                                                       std::optional<std::string_view> parent_id);
// The changes also move db.drive_writes().
AppResult<void> create_drive_folder(Database& db, std::optional<std::string_view> parent_id,
                                    std::string_view name);
AppResult<void> delete_drive_item(Database& db, std::string_view id);
AppResult<void> rename_drive_item(Database& db, std::string_view id, std::string_view new_name);

// File access for the upload and download routes, confined like the rest.
//
// Opens an existing regular file for reading (a link fails with ELOOP, a
// folder with EISDIR).
Result<UniqueFd, std::error_code> open_drive_file(const DrivePath& file);
// Creates or truncates `name` (one plain file name) in an existing folder, for
// writing. A link at that name fails with ELOOP instead of being followed.
Result<UniqueFd, std::error_code> create_drive_file(const DrivePath& folder, std::string_view name);
// Removes the file `name` from a folder (the clean-up of a failed upload).
std::error_code remove_drive_file(const DrivePath& folder, std::string_view name);

}  // namespace qm::db
