#pragma once

// The folders the server writes into, created before the database opens.

#include <string>
#include <string_view>

#include "base/result.hpp"
#include "main/config/server_config.hpp"

namespace qm::app {

// "avatars" in the folder of the database file: "data/chat.db" gives
// "data/avatars", a bare file name gives "avatars", and a path without any
// folder part to take (empty, or only a root) gives "./avatars".
std::string avatars_folder(std::string_view db_path);

// Creates `path` with every missing parent; an existing directory is no
// failure, and neither is the empty path (the working directory). The error
// is the system's text, e.g. "Not a directory (os error 20)".
Result<void, std::string> create_directory_all(const std::string& path);

// The storage directory, the drive directory and the avatars folder, in this
// order; the first failure ends it. Gives the avatars folder.
Result<std::string, std::string> create_server_directories(const config::ServerConfig& config);

// Removes the staged files an earlier run left half-written when it was
// killed: in the storage, avatars and backup folders and anywhere in the
// drive. Logs what it removed. Call before anything is served.
void remove_staged_leftovers(const config::ServerConfig& config, const std::string& avatars,
                             const std::string& backups);

}  // namespace qm::app
