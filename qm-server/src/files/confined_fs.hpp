#pragma once

#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "base/result.hpp"

// File-system calls that stay beneath a directory descriptor. Paths handed to
// these come from clients and from database rows, so no symbolic link is ever
// followed below the starting directory and no ".." is accepted: whatever the
// tree holds, nothing outside it is read, written or removed.
namespace qm::db {

// An owned file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset(int fd = -1) noexcept;

 private:
  int fd_ = -1;
};

using FdResult = Result<UniqueFd, std::error_code>;

// The current errno as an error code.
std::error_code last_os_error();
// The operating system's text for an error ("No such file or directory").
std::string os_error_text(const std::error_code& error);

// Opens a directory named by a trusted, configured path (links followed).
FdResult open_trusted_directory(const std::string& path, int flags);

// Opens `relative` ("a/b/c": plain components joined by "/", no "." or ".."
// and no empty ones; "" names `dir` itself) beneath `dir`. No symbolic link is
// followed, the last component included: one met on the way fails with ELOOP.
// O_NOFOLLOW and O_CLOEXEC are always added to `flags`.
FdResult open_beneath(int dir, std::string_view relative, int flags);

// Like open_beneath, but a symbolic link as the last component is opened
// itself (an O_PATH descriptor of the link).
FdResult open_path_beneath(int dir, std::string_view relative);

// Tests only: forces the component-by-component walk that is used where the
// kernel lacks openat2 (true), or restores the default (false).
void force_component_walk_for_tests(bool force);

}  // namespace qm::db
