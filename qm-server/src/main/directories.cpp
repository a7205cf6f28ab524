/*
 * Works out the avatars folder from the database path, then creates the folders the server writes
 * into and stops at the first failure. It also clears staged leftovers from those folders and from
 * the backup folder.
 */
#include "main/directories.hpp"

#include "files/staged_file.hpp"
#include "logging/log.hpp"
#include "logging/os_error.hpp"

namespace qm::app {

std::string avatars_folder(std::string_view db_path) {
  // The folder part ends before the last component; trailing separators
  // belong to that component, not to a file name of their own.
  std::string_view path = db_path;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // This covers a path of only separators or of nothing at all: "///" has already shrunk to "/"
  // above, and both it and the empty path give "./avatars".
  const bool only_root = path.find_first_not_of('/') == std::string_view::npos;
  if (only_root) return "./avatars";
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return "avatars";
  // For "data//chat.db/" the trailing slash goes first and the last slash is at index 5. The
  // folder "data/" then loses its own trailing slash, so the result is "data/avatars". "/chat.db"
  // leaves an empty folder, which becomes "/" and gives "/avatars".
  std::string_view folder = path.substr(0, slash);
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  if (folder.empty()) folder = "/";
  std::string out(folder);
  if (out.back() != '/') out += '/';
  out += "avatars";
  return out;
}

Result<void, std::string> create_directory_all(const std::string& path) {
  if (path.empty()) return {};
  if (auto error = log::create_dir_all(path)) return Err(log::os_error_text(error));
  return {};
}

Result<std::string, std::string> create_server_directories(const config::ServerConfig& config) {
  if (auto made = create_directory_all(config.storage_dir); !made) return Err(std::move(made).error());
  if (auto made = create_directory_all(config.drive_dir); !made) return Err(std::move(made).error());
  std::string avatars = avatars_folder(config.db_path);
  if (auto made = create_directory_all(avatars); !made) return Err(std::move(made).error());
  return avatars;
}

void remove_staged_leftovers(const config::ServerConfig& config, const std::string& avatars,
                             const std::string& backups) {
  // Folder holds references. They stay valid for the loop because the strings belong to the caller
  // and the initializer list lives until the loop ends. Only the drive folder is searched with
  // subfolders.
  struct Folder {
    const std::string& path;
    bool subfolders;
  };
  for (const Folder& folder : {Folder{config.storage_dir, false}, Folder{config.drive_dir, true},
                               Folder{avatars, false}, Folder{backups, false}}) {
    const std::size_t removed = files::remove_staged_leftovers(folder.path, folder.subfolders);
    if (removed > 0)
      QM_INFO(log::kRoot, "Removed {} unfinished file(s) left by an earlier run in {}", removed, folder.path);
  }
}

}  // namespace qm::app
