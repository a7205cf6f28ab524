/*
 * Turns operating-system error codes into the server's report text and creates a directory
 * together with any missing parents, parent before child.
 */
#include "logging/os_error.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace qm::log {

std::string os_error_text(const std::error_code& error) {
  // Errno-based codes get the C library's text followed by the number; codes of any other category
  // keep their own message.
  if (error.category() == std::system_category() || error.category() == std::generic_category())
    return fmt::format("{} (os error {})", std::strerror(error.value()), error.value());
  return error.message();
}

std::error_code create_dir_all(const std::string& path) {
  if (path.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
  if (::mkdir(path.c_str(), 0777) == 0) return {};
  const int error = errno;
  struct stat st {};
  // ENOENT means a parent is missing, so the parent is created first and mkdir is retried.
  if (error == ENOENT) {
    // Create the parent first, then try again.
    std::string parent = path;
    while (!parent.empty() && parent.back() == '/') parent.pop_back();
    const auto slash = parent.rfind('/');
    // With no slash, or only the leading root slash, there is no parent left to create, so the
    // original ENOENT is returned.
    if (slash == std::string::npos || slash == 0) return {error, std::system_category()};
    parent.resize(slash);
    if (auto parent_error = create_dir_all(parent)) return parent_error;
    if (::mkdir(path.c_str(), 0777) == 0) return {};
    const int retry_error = errno;
    // If a directory stands at the path despite the retry failing, that still counts as success.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return {retry_error, std::system_category()};
  }
  // An existing directory (EEXIST) is success; an existing non-directory keeps the error.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return {error, std::system_category()};
}

}  // namespace qm::log
