#include "db/confined_fs.hpp"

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

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    // Length of the sequence and the allowed range of its second byte, which
    // rules out overlong forms, surrogates and values above U+10FFFF.
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      need = 2, hi = 0x9F;
    } else if (b == 0xF0) {
      need = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3, hi = 0x8F;
    }
    std::size_t taken = 1;
    if (need > 0 && i + 1 < n) {
      auto second = static_cast<unsigned char>(bytes[i + 1]);
      if (second >= lo && second <= hi) {
        taken = 2;
        while (taken <= need && i + taken < n) {
          auto next = static_cast<unsigned char>(bytes[i + taken]);
          if (next < 0x80 || next > 0xBF) break;
          ++taken;
        }
      }
    }
    if (need > 0 && taken == need + 1) {
      out.append(bytes.substr(i, taken));
    } else {
      // One replacement for the longest prefix of a valid sequence.
      out.append(kReplacement);
    }
    i += taken;
  }
  return out;
}

}  // namespace qm::db
