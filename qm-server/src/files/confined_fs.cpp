#include "files/confined_fs.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace qm::db {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::error_code last_os_error() { return {errno, std::system_category()}; }

std::string os_error_text(const std::error_code& error) { return error.message(); }

FdResult open_trusted_directory(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(last_os_error());
  return UniqueFd(fd);
}

namespace {

std::atomic<bool> openat2_missing{false};
std::atomic<bool> walk_forced{false};

bool is_symlink_at(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// A link refused where a directory was asked for reports ENOTDIR on some
// paths through the kernel; callers want to tell links apart, so say ELOOP.
std::error_code refine_not_directory(int dir, const std::string& name, int error) {
  if (error == ENOTDIR && is_symlink_at(dir, name.c_str())) error = ELOOP;
  return {error, std::system_category()};
}

// -1 with errno ENOSYS when the kernel has no openat2.
int try_openat2(int dir, const std::string& relative, int flags) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
    // EAGAIN: a concurrent rename raced the lookup; the kernel asks for a retry.
    if (fd < 0 && errno == EAGAIN && attempt < 8) continue;
    return static_cast<int>(fd);
  }
}

// The walk for kernels without openat2: each component opened from the one
// before, never following a link.
FdResult walk_open(int dir, std::string_view relative, int flags) {
  UniqueFd current;
  int at = dir;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = relative.find('/', start);
    std::string name(relative.substr(start, slash == std::string_view::npos ? relative.npos
                                                                             : slash - start));
    if (slash == std::string_view::npos) {
      int fd = ::openat(at, name.c_str(), flags);
      if (fd < 0) return Err(refine_not_directory(at, name, errno));
      return UniqueFd(fd);
    }
    int fd = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Err(refine_not_directory(at, name, errno));
    current.reset(fd);
    at = fd;
    start = slash + 1;
  }
}

FdResult open_beneath_with(int dir, std::string_view relative, int flags) {
  flags |= O_NOFOLLOW | O_CLOEXEC;
  if (relative.empty()) {
    int fd = ::openat(dir, ".", flags);
    if (fd < 0) return Err(last_os_error());
    return UniqueFd(fd);
  }
  if (!walk_forced.load(std::memory_order_relaxed) &&
      !openat2_missing.load(std::memory_order_relaxed)) {
    std::string path(relative);
    int fd = try_openat2(dir, path, flags);
    if (fd >= 0) return UniqueFd(fd);
    int error = errno;
    if (error == ENOSYS) {
      openat2_missing.store(true, std::memory_order_relaxed);
    } else if (error != EPERM && error != ENOTDIR) {
      // EPERM: a syscall filter, let the walk decide. ENOTDIR: the walk
      // tells a link (ELOOP) from a plain file in the way.
      return Err(std::error_code(error, std::system_category()));
    }
  }
  return walk_open(dir, relative, flags);
}

}  // namespace

FdResult open_beneath(int dir, std::string_view relative, int flags) {
  return open_beneath_with(dir, relative, flags);
}

FdResult open_path_beneath(int dir, std::string_view relative) {
  return open_beneath_with(dir, relative, O_PATH);
}

void force_component_walk_for_tests(bool force) { walk_forced.store(force); }

}  // namespace qm::db
