#pragma once

// Files that appear whole or not at all: written under a temporary name in
// their final folder and renamed into place when complete, and the read-only
// mapping the image decoders read a stored upload through. Every call blocks.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace qm::files {

// The operating system's text for errno `code`.
std::string os_error_text(int code);

// A staged file is named "." + kind + "-" + something unique + ".part", in
// the folder of the file it becomes: listings skip dot-names, and a restart
// can tell what a killed run left half-written from everything else.
// `kind` is one of "upload", "thumb", "avatar" and "backup".
std::string staged_name(std::string_view kind, std::string_view unique);
// A staged file's name, or that of SQLite's rollback journal of one (a copy
// of the database is staged too).
bool is_staged_name(std::string_view name);

// Removes the staged files that a run ended by a crash left in `dir` and,
// with `subfolders`, in the folders below it (links are never followed).
// Only for start-up, before anything writes there: a write in progress
// would lose its file. The number of files removed.
std::size_t remove_staged_leftovers(const std::string& dir, bool subfolders);

class StagedFile {
 public:
  // A new file `temp_name` in `dir` (never an existing one); the error is the
  // operating system's text.
  static Result<StagedFile, std::string> create(const std::string& dir, const std::string& temp_name);

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&& other) noexcept;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  // Removes the file unless it was committed.
  ~StagedFile();

  Result<void, std::string> write(std::string_view bytes);
  // Renames it to `final_name` in the same folder, replacing what is there.
  Result<void, std::string> commit(const std::string& final_name);
  // Closes and removes it.
  void discard();

  const std::string& path() const { return path_; }
  int descriptor() const { return fd_; }

 private:
  StagedFile(std::string dir, std::string path, int fd) : dir_(std::move(dir)), path_(std::move(path)), fd_(fd) {}
  std::string dir_;
  std::string path_;
  int fd_ = -1;
};

// `bytes` as the whole content of `dir`/`name`, through a staged file.
Result<void, std::string> replace_file(const std::string& dir, const std::string& name,
                                       const std::string& temp_name, std::string_view bytes);

// The whole content of a file; the error is the operating system's text.
Result<std::string, std::string> read_file(const std::string& path);

// Removes a file; the error is the operating system's text.
Result<void, std::string> remove_file(const std::string& path);

// A file mapped read-only: its bytes without copying them.
class MappedFile {
 public:
  static Result<MappedFile, std::string> open(int fd);
  MappedFile(MappedFile&& other) noexcept;
  MappedFile& operator=(MappedFile&&) = delete;
  MappedFile(const MappedFile&) = delete;
  ~MappedFile();

  std::string_view bytes() const { return {static_cast<const char*>(data_), size_}; }

 private:
  MappedFile(void* data, std::size_t size) : data_(data), size_(size) {}
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace qm::files
