#pragma once

#include <string>
#include <system_error>

// Operating-system failures as this server reports them.
namespace qm::log {

// "Not a directory (os error 20)".
std::string os_error_text(const std::error_code& error);

// Creates `path` and every missing parent; an existing directory is no
// failure, an existing file of that name is (EEXIST).
std::error_code create_dir_all(const std::string& path);

}  // namespace qm::log
