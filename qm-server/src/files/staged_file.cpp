/*
 * Makes files appear whole or not at all: StagedFile creates a fresh file under a temporary name
 * in the target folder, write appends to it, and commit closes it and renames it over the final
 * name. A StagedFile that is destroyed, discarded or overwritten by a move before commit unlinks
 * its temporary file. At start-up, remove_staged_leftovers walks a folder, and optionally its
 * subfolders, unlinking regular files whose names match the staged pattern. Plain whole-file
 * reads, removal and a read-only private mapping, unmapped by its destructor, complete the set.
 */
#include "files/staged_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

namespace qm::files {

namespace {

// An empty dir yields the bare name, relative to the working directory; a trailing slash is not
// doubled, so "a/" and "x" give "a/x".
std::string join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

constexpr std::array<std::string_view, 4> kStagedKinds = {"upload", "thumb", "avatar", "backup"};
constexpr std::string_view kStagedSuffix = ".part";
constexpr std::string_view kJournalSuffix = "-journal";
// Folders deeper than this below the swept one are left alone: each level
// holds a descriptor open.
constexpr int kMaxSweepDepth = 64;

// Only a non-empty run of ASCII letters, digits, '-' or '_' counts, so a dot or slash after the
// kind makes the name not staged.
bool is_unique_part(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!plain) return false;
  }
  return true;
}

// Owns dir_fd: closes it directly when fdopendir fails, otherwise through closedir. The count is
// of successful unlinks only, and entries that cannot be stated are skipped.
std::size_t sweep_folder(int dir_fd, bool subfolders, int depth) {
  DIR* dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return 0;
  }
  std::size_t removed = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Without following links a link reports as a link, so it is neither removed nor descended
    // into.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && is_staged_name(name)) {
      if (::unlinkat(::dirfd(dir), entry->d_name, 0) == 0) ++removed;
    } else if (S_ISDIR(st.st_mode) && subfolders && depth < kMaxSweepDepth) {
      // O_NOFOLLOW guards against the entry becoming a link between the stat and the open; a
      // failed open skips that subtree.
      const int child = ::openat(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) removed += sweep_folder(child, subfolders, depth + 1);
    }
  }
  ::closedir(dir);
  return removed;
}

}  // namespace

std::string os_error_text(int code) { return std::system_category().message(code); }

std::string staged_name(std::string_view kind, std::string_view unique) {
  std::string name = ".";
  name += kind;
  name += '-';
  name += unique;
  name += kStagedSuffix;
  return name;
}

bool is_staged_name(std::string_view name) {
  // Worked example: ".upload-ab12.part-journal" loses "-journal", then "." and ".part", leaving
  // "upload-ab12"; "upload" followed by '-' matches, and "ab12" passes is_unique_part.
  if (name.ends_with(kJournalSuffix)) name.remove_suffix(kJournalSuffix.size());
  if (!name.starts_with('.') || !name.ends_with(kStagedSuffix)) return false;
  name.remove_prefix(1);
  name.remove_suffix(kStagedSuffix.size());
  for (std::string_view kind : kStagedKinds) {
    // The size test keeps name[kind.size()] in range, and the first kind followed by '-' decides
    // alone.
    if (name.size() > kind.size() && name.starts_with(kind) && name[kind.size()] == '-')
      return is_unique_part(name.substr(kind.size() + 1));
  }
  return false;
}

std::size_t remove_staged_leftovers(const std::string& dir, bool subfolders) {
  // An empty dir means the current directory; a folder that cannot be opened gives 0, not an
  // error.
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  return sweep_folder(fd, subfolders, 0);
}

Result<StagedFile, std::string> StagedFile::create(const std::string& dir, const std::string& temp_name) {
  std::string path = join(dir, temp_name);
  // O_EXCL fails on an existing name, so a leftover or concurrent file is never reused, and
  // O_NOFOLLOW refuses a link; the final mode is 0644 less the umask.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Err(os_error_text(errno));
  return StagedFile(dir, std::move(path), fd);
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : dir_(std::move(other.dir_)), path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {
  // The moved-from string is left valid but unspecified, so it is cleared to keep the old object's
  // destructor from unlinking this file.
  other.path_.clear();
}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
  if (this != &other) {
    // The file this object held is closed and removed before the other's is taken over.
    discard();
    dir_ = std::move(other.dir_);
    path_ = std::exchange(other.path_, std::string());
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

StagedFile::~StagedFile() { discard(); }

Result<void, std::string> StagedFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // A short write continues with the rest, and EINTR retries.
    const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return Err(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

Result<void, std::string> StagedFile::commit(const std::string& final_name) {
  // fd_ is set to -1 before closing, so a failed close or rename leaves path_ set and discard
  // still unlinks the temporary file; only success clears path_.
  if (::close(std::exchange(fd_, -1)) != 0) return Err(os_error_text(errno));
  if (::rename(path_.c_str(), join(dir_, final_name).c_str()) != 0) return Err(os_error_text(errno));
  path_.clear();
  return {};
}

void StagedFile::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  // Unlink errors are ignored.
  if (!path_.empty()) ::unlink(std::exchange(path_, std::string()).c_str());
}

Result<void, std::string> replace_file(const std::string& dir, const std::string& name,
                                       const std::string& temp_name, std::string_view bytes) {
  // If write or commit fails, staged's destructor removes the temporary file.
  auto staged = StagedFile::create(dir, temp_name);
  if (!staged) return Err(std::move(staged).error());
  if (auto written = staged->write(bytes); !written) return written;
  return staged->commit(name);
}

Result<std::string, std::string> read_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(os_error_text(errno));
  std::string content;
  char buffer[65536];
  // EINTR retries the read; the descriptor is closed on the error path and at end of file.
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      ::close(fd);
      return Err(os_error_text(code));
    }
    if (got == 0) break;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return content;
}

Result<void, std::string> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Err(os_error_text(errno));
  return {};
}

Result<MappedFile, std::string> MappedFile::open(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Err(os_error_text(errno));
  const auto size = static_cast<std::size_t>(info.st_size);
  // mmap rejects a zero length, so an empty file gets a null mapping whose bytes() is an empty
  // view.
  if (size == 0) return MappedFile(nullptr, 0);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (data == MAP_FAILED) return Err(os_error_text(errno));
  return MappedFile(data, size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

}  // namespace qm::files
