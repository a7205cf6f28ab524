/*
 * Maps client-sent drive paths onto a configured root folder, and lists, measures, creates,
 * deletes and renames items there without letting a link or ".." lead outside it. Text is first
 * split into components by split_drive_path. Each operation then reopens the root and reaches its
 * target through open_beneath, which refuses links, and acts on it with *at calls relative to that
 * descriptor. The tree walks (measuring, removal, visiting) keep an explicit stack of
 * PendingFolder entries instead of recursing. The Database overloads call drive_written after each
 * change, so that a kept listing can be checked against it.
 */
#include "db/drive.hpp"

#include "db/database.hpp"
#include "base/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace qm::db {

namespace {

namespace fs = std::filesystem;

AppError other(std::string_view text) { return AppError::other(std::string(text)); }
AppError other(std::string_view prefix, const std::error_code& error) {
  return AppError::other(std::string(prefix) + os_error_text(error));
}
std::error_code os_error(int error) { return {error, std::system_category()}; }

// Joins the first `count` components with '/'. Example: {"a","b","c"} with count 2 gives "a/b". A
// count of 0 gives an empty string, which open_beneath opens as the starting folder itself.
std::string join(const std::vector<std::string>& components, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out.push_back('/');
    out += components[i];
  }
  return out;
}

// Reads past the first byte only while no NUL has been met: "." and ".." match, while ".x" and
// "..x" do not.
bool is_dot_or_dot_dot(const char* name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

// Takes ownership of a directory descriptor opened for reading.
Result<DirStream, std::error_code> open_stream(UniqueFd fd) {
  // fdopendir takes over the descriptor only on success, so the UniqueFd releases it only then; on
  // failure the UniqueFd still closes it.
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) return Err(last_os_error());
  fd.release();
  return DirStream(dir);
}

// The root comes from configuration, so it is opened by plain path with links followed; everything
// below it is opened through open_beneath.
FdResult open_root(const fs::path& root) { return open_trusted_directory(root.string(), O_PATH); }

// The folder holding the last component, opened beneath the root.
FdResult open_parent_of(int root, const std::vector<std::string>& components) {
  // Callers pass at least one component. With exactly one, the joined path is empty and the root
  // itself is opened.
  return open_beneath(root, join(components, components.size() - 1), O_PATH | O_DIRECTORY);
}

// Whether something (a link included) is at the path, without following links.
bool exists_beneath(const fs::path& root, const std::vector<std::string>& components) {
  // Failing to open the root or the parent answers false, and so does any error from fstatat.
  auto root_fd = open_root(root);
  if (!root_fd) return false;
  if (components.empty()) return true;
  auto parent = open_parent_of(root_fd->get(), components);
  if (!parent) return false;
  struct stat st {};
  return ::fstatat(parent->get(), components.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

DateTime to_date_time(const struct statx_timestamp& t) {
  return DateTime::from_unix(t.tv_sec, t.tv_nsec);
}

// The next entry of a folder other than "." and "..", with whether it is a
// folder itself (a link is not). An entry gone before its type could be read
// is skipped. kFailed leaves errno set.
enum class EntryRead { kEntry, kEnd, kFailed };
// errno is cleared first because readdir returns null both at the end and on an error, and only
// errno tells the two apart. When the file system leaves d_type unknown, the entry is stat'ed
// without following links, so a link to a folder does not count as a folder.
EntryRead next_entry(DIR* dir, const dirent*& entry, bool& is_folder) {
  for (;;) {
    errno = 0;
    entry = ::readdir(dir);
    if (entry == nullptr) return errno == 0 ? EntryRead::kEnd : EntryRead::kFailed;
    if (is_dot_or_dot_dot(entry->d_name)) continue;
    is_folder = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        return EntryRead::kFailed;
      }
      is_folder = S_ISDIR(st.st_mode);
    }
    return EntryRead::kEntry;
  }
}

// A descriptor of the folder a stream reads, for opening what is in it after
// the stream is closed. Directory streams carry large buffers; this does not.
std::shared_ptr<UniqueFd> hold_folder(DIR* dir) {
  // Reopening "." as O_PATH gives an independent descriptor, so entries can still be opened by
  // name after the DIR and its buffer are freed. It returns null on failure.
  int fd = ::openat(::dirfd(dir), ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_shared<UniqueFd>(fd);
}

// A folder still to visit: its name in a parent folder held open. Only the
// ancestors of folders still waiting stay open, so neither the machine stack
// nor the descriptors in use grow with anything but the depth of the tree.
struct PendingFolder {
  // Shared by every subfolder found in the same folder, so that folder's descriptor closes once
  // the last of them has been popped and opened.
  std::shared_ptr<UniqueFd> parent;
  std::string name;
  // Set by remove_tree once the folder's contents have been removed or queued; the next time the
  // folder is on top of the stack, it is removed itself.
  bool emptied = false;
};

// Sizes of everything below an open folder, links counted as themselves.
std::uint64_t measure_folder(int folder) {
  // Depth-first over an explicit stack: each scan adds the sizes of non-folders to total and
  // pushes subfolders. Folders and entries that cannot be opened or stat'ed are skipped, so their
  // sizes are simply left out.
  std::uint64_t total = 0;
  std::vector<PendingFolder> pending;
  auto scan = [&](UniqueFd fd) {
    auto stream = open_stream(std::move(fd));
    if (!stream) return;
    DIR* dir = stream->get();
    std::shared_ptr<UniqueFd> self;
    while (const dirent* entry = ::readdir(dir)) {
      if (is_dot_or_dot_dot(entry->d_name)) continue;
      struct stat st {};
      if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISDIR(st.st_mode)) {
        total += static_cast<std::uint64_t>(st.st_size);
        continue;
      }
      // The folder's own descriptor is taken only when it turns out to have a subfolder; if taking
      // it fails, that subfolder is skipped.
      if (!self && !(self = hold_folder(dir))) continue;
      pending.push_back({self, entry->d_name});
    }
  };
  // Opens "." afresh, so the stream owns a descriptor of its own and the caller's stays open.
  if (auto fd = open_beneath(folder, "", O_RDONLY | O_DIRECTORY)) scan(std::move(*fd));
  while (!pending.empty()) {
    PendingFolder next = std::move(pending.back());
    pending.pop_back();
    if (auto fd = open_beneath(next.parent->get(), next.name, O_RDONLY | O_DIRECTORY)) {
      scan(std::move(*fd));
    }
  }
  return total;
}

// Removes a folder and everything below it without following links. Each
// folder is read once and removed once the folders found in it are gone.
std::error_code remove_tree(int parent, const std::string& name) {
  // A private copy of the parent descriptor, so the stack never owns or closes the caller's.
  int parent_copy = ::openat(parent, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (parent_copy < 0) return last_os_error();
  std::vector<PendingFolder> pending{{std::make_shared<UniqueFd>(parent_copy), name}};
  // Post-order removal. A folder is first read: emptied is set, its files are unlinked and its
  // subfolders pushed above it. When it is back on top, everything pushed after it is gone, so
  // removing it can succeed. Example: a holding f and b/g: unlink f, push b; unlink g; remove b;
  // remove a.
  while (!pending.empty()) {
    if (pending.back().emptied) {
      PendingFolder done = std::move(pending.back());
      pending.pop_back();
      // ENOENT means the folder is already gone, which is the outcome wanted.
      if (::unlinkat(done.parent->get(), done.name.c_str(), AT_REMOVEDIR) != 0 &&
          errno != ENOENT) {
        return last_os_error();
      }
      continue;
    }
    // Marked before the open, so a folder that has vanished (skipped just below) is popped on its
    // next turn, and its removal then meets ENOENT.
    pending.back().emptied = true;
    auto holder = pending.back().parent;
    auto fd = open_beneath(holder->get(), pending.back().name, O_RDONLY | O_DIRECTORY);
    if (!fd) {
      if (fd.error() == std::errc::no_such_file_or_directory) continue;
      return fd.error();
    }
    auto stream = open_stream(std::move(*fd));
    if (!stream) return stream.error();
    DIR* dir = stream->get();
    std::shared_ptr<UniqueFd> self;
    const dirent* entry = nullptr;
    bool is_folder = false;
    for (;;) {
      const EntryRead read = next_entry(dir, entry, is_folder);
      if (read == EntryRead::kFailed) return last_os_error();
      if (read == EntryRead::kEnd) break;
      // Folders are queued for later. Anything else, a link included, is unlinked at once:
      // unlinkat without AT_REMOVEDIR removes a link itself, not its target.
      if (is_folder) {
        if (!self && !(self = hold_folder(dir))) return last_os_error();
        pending.push_back({self, entry->d_name});
      } else if (::unlinkat(::dirfd(dir), entry->d_name, 0) != 0 && errno != ENOENT) {
        return last_os_error();
      }
    }
  }
  return {};
}

// Checks the text, then walks the existing part of the path one component at a time without
// following links. The walk accepts the path as soon as a component is missing or is not a folder,
// so a path to something not yet created passes. A link on the way is refused, and so is a link at
// the end unless allow_final_link is set.
AppResult<DrivePath> resolve(const fs::path& root, std::optional<std::string_view> relative,
                             bool allow_final_link) {
  auto components = split_drive_path(relative.value_or(std::string_view()));
  if (!components) return Err(other(kInvalidPathComponent));
  DrivePath target(root, std::move(*components));
  const auto& parts = target.components();

  // Walk what exists of the path; what does not exist yet is only checked by
  // the component rule.
  auto root_fd = open_root(root);
  if (!root_fd) {
    const auto& error = root_fd.error();
    // A missing root, or a root that is a file when something below it was asked for, is treated
    // as nothing existing yet.
    if (error == std::errc::no_such_file_or_directory ||
        (error == std::errc::not_a_directory && !parts.empty())) {
      return target;
    }
    return Err(other("Drive root inaccessible: ", error));
  }
  UniqueFd current = std::move(*root_fd);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    struct stat st {};
    if (::fstatat(current.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return target;
      return Err(other("Path resolution failed: ", last_os_error()));
    }
    // allow_final_link lets delete and rename act on a link itself.
    if (S_ISLNK(st.st_mode)) {
      if (last && allow_final_link) return target;
      return Err(other(kPathEscapesDrive));
    }
    // A file in the middle of the path ends the walk, since nothing can exist below it.
    if (last || !S_ISDIR(st.st_mode)) return target;
    // Goes through open_beneath, so a folder swapped for a link since the fstatat is still
    // refused, reported as ELOOP.
    auto next = open_beneath(current.get(), parts[i], O_PATH | O_DIRECTORY);
    if (!next) {
      const auto& error = next.error();
      if (error == std::errc::no_such_file_or_directory) return target;
      if (error == std::errc::too_many_symbolic_link_levels) return Err(other(kPathEscapesDrive));
      return Err(other("Path resolution failed: ", error));
    }
    current = std::move(*next);
  }
  return target;
}

// Only a single component passes: a slash would name a path, and a NUL would end the name early.
bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The folder of a DrivePath, opened beneath its root.
FdResult open_folder(const DrivePath& folder) {
  auto root = open_root(folder.root());
  if (!root) return root;
  return open_beneath(root->get(), folder.relative(), O_PATH | O_DIRECTORY);
}

}  // namespace

// Backslashes count as separators. Empty and "." components are dropped, while a ".." anywhere or
// a leading slash rejects the whole text. Example: a\.\b//c gives {"a","b","c"}, "a/../b" gives
// nullopt, and "" gives an empty list, which is the root.
std::optional<std::vector<std::string>> split_drive_path(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string normalised(text);
  std::replace(normalised.begin(), normalised.end(), '\\', '/');
  if (!normalised.empty() && normalised.front() == '/') return std::nullopt;
  std::vector<std::string> components;
  std::size_t start = 0;
  // The loop runs while start <= size, so the text after the last slash is always taken as a final
  // part, even when it is empty.
  while (start <= normalised.size()) {
    std::size_t slash = normalised.find('/', start);
    if (slash == std::string::npos) slash = normalised.size();
    std::string_view part(normalised.data() + start, slash - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") components.emplace_back(part);
    start = slash + 1;
  }
  return components;
}

// relative_ is the normalised components joined with '/', whatever separators the client sent; an
// empty one makes path_ the root itself.
DrivePath::DrivePath(fs::path root, std::vector<std::string> components)
    : root_(std::move(root)), components_(std::move(components)) {
  relative_ = join(components_, components_.size());
  path_ = relative_.empty() ? root_ : root_ / relative_;
}

AppResult<DrivePath> resolve_drive_path(const fs::path& drive_root,
                                        std::optional<std::string_view> relative) {
  return resolve(drive_root, relative, false);
}

// read_dated starts true and turns false when any entry lacked a birth or modification time from
// statx, in which case the current time stands in for it.
AppResult<std::vector<DriveItem>> list_drive_directory(const fs::path& drive_root,
                                                       std::optional<std::string_view> parent_id,
                                                       bool* read_dated) {
  if (read_dated != nullptr) *read_dated = true;
  auto resolved = resolve_drive_path(drive_root, parent_id);
  if (!resolved) return Err(std::move(resolved).error());
  const auto& parts = resolved->components();
  std::vector<DriveItem> items;

  // A folder that is not there lists as empty.
  auto root = open_root(drive_root);
  if (!root) {
    const auto& error = root.error();
    if (error == std::errc::no_such_file_or_directory ||
        (error == std::errc::not_a_directory && !parts.empty())) {
      return items;
    }
    return Err(other("Failed to read directory: ", error));
  }
  // The root's listing by default, replaced below when the path has components; each folder is
  // opened again beneath the root instead of relying on the resolve above.
  FdResult folder = open_beneath(root->get(), "", O_RDONLY | O_DIRECTORY);
  if (!parts.empty()) {
    auto parent = open_parent_of(root->get(), parts);
    if (!parent) {
      const auto& error = parent.error();
      // Only a link on the way is reported as an error; any other failure to reach the parent
      // lists as empty.
      if (error == std::errc::too_many_symbolic_link_levels) return Err(other(kPathEscapesDrive));
      return items;
    }
    struct stat st {};
    if (::fstatat(parent->get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return items;
    }
    // A file or a link at the last component fails to open here, and that failure is returned just
    // below.
    folder = open_beneath(parent->get(), parts.back(), O_RDONLY | O_DIRECTORY);
  }
  if (!folder) return Err(other("Failed to read directory: ", folder.error()));
  auto stream = open_stream(std::move(*folder));
  if (!stream) return Err(other("Failed to read directory: ", stream.error()));
  DIR* dir = stream->get();

  // Ids are the parent text as sent, with backslashes turned into slashes, then '/' and the name.
  std::string prefix(parent_id.value_or(std::string_view()));
  std::replace(prefix.begin(), prefix.end(), '\\', '/');

  // A read error ends the listing with what was gathered so far.
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;  // dot-names are never listed
    struct statx sx {};
    // AT_NO_AUTOMOUNT keeps the listing from triggering mounts. STATX_BTIME is asked for, but the
    // file system may not supply it, which shows in the mask checked below.
    if (::statx(::dirfd(dir), entry->d_name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
                STATX_BASIC_STATS | STATX_BTIME, &sx) != 0) {
      // Removed since the directory was read: not part of the listing.
      if (errno == ENOENT) continue;
      return Err(AppError::other(os_error_text(last_os_error())));
    }
    DriveItem item;
    item.name = to_valid_utf8(entry->d_name);
    item.id = prefix.empty() ? item.name : prefix + "/" + item.name;
    item.is_folder = S_ISDIR(sx.stx_mode);
    if (item.is_folder) {
      // A folder's size is the sum of everything below it, found by a full walk for each listed
      // folder; a folder that cannot be opened counts as 0.
      auto sub = open_beneath(::dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY);
      item.size = sub ? measure_folder(sub->get()) : 0;
    } else {
      item.size = sx.stx_size;
    }
    const DateTime now = DateTime::now();
    item.created_at = (sx.stx_mask & STATX_BTIME) ? to_date_time(sx.stx_btime) : now;
    item.updated_at = (sx.stx_mask & STATX_MTIME) ? to_date_time(sx.stx_mtime) : now;
    if (read_dated != nullptr && (sx.stx_mask & (STATX_BTIME | STATX_MTIME)) != (STATX_BTIME | STATX_MTIME)) {
      *read_dated = false;
    }
    items.push_back(std::move(item));
  }

  // Folders come first, then names in byte order.
  std::stable_sort(items.begin(), items.end(), [](const DriveItem& a, const DriveItem& b) {
    if (a.is_folder != b.is_folder) return a.is_folder;
    return a.name < b.name;
  });
  return items;
}

// Calls visit on each folder a listing of parent_id depends on: the root, each existing folder
// along the path, then every folder below the target. Returns false when visit refuses, or when
// something on the way is a link or cannot be opened or read. A path that ends early at a missing
// component or a file returns true after visiting what exists.
bool visit_listing_folders(const fs::path& drive_root, std::optional<std::string_view> parent_id,
                           const std::function<bool(int folder)>& visit) {
  auto parts = split_drive_path(parent_id.value_or(std::string_view()));
  if (!parts) return false;
  auto root = open_root(drive_root);
  if (!root) return false;
  auto current = open_beneath(root->get(), "", O_RDONLY | O_DIRECTORY);
  if (!current || !visit(current->get())) return false;
  // The path: past its last folder that exists, the listing is empty, and
  // making the next component is a change in that folder.
  for (const std::string& part : *parts) {
    struct stat st {};
    if (::fstatat(current->get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return errno == ENOENT || errno == ENOTDIR;
    }
    // A link on the path is refused outright, as resolve refuses it.
    if (S_ISLNK(st.st_mode)) return false;
    if (!S_ISDIR(st.st_mode)) return true;
    auto next = open_beneath(current->get(), part, O_RDONLY | O_DIRECTORY);
    if (!next) return false;
    if (!visit(next->get())) return false;
    current = std::move(next);
  }
  // The folder and everything below it, as measure_folder walks it.
  std::vector<PendingFolder> pending;
  auto scan = [&](UniqueFd fd) {
    auto stream = open_stream(std::move(fd));
    if (!stream) return false;
    DIR* dir = stream->get();
    std::shared_ptr<UniqueFd> self;
    const dirent* entry = nullptr;
    bool is_folder = false;
    for (;;) {
      const EntryRead read = next_entry(dir, entry, is_folder);
      // A read error fails the whole visit; only folders are queued, since files need no visit.
      if (read != EntryRead::kEntry) return read == EntryRead::kEnd;
      if (!is_folder) continue;
      if (!self && !(self = hold_folder(dir))) return false;
      pending.push_back({self, entry->d_name});
    }
  };
  // The target was visited above, and its descriptor now passes to the stream, so it is visited
  // once.
  if (!scan(std::move(*current))) return false;
  while (!pending.empty()) {
    PendingFolder next = std::move(pending.back());
    pending.pop_back();
    auto fd = open_beneath(next.parent->get(), next.name, O_RDONLY | O_DIRECTORY);
    if (!fd) {
      // Gone or replaced since its folder was read: a change in a visited folder.
      if (fd.error() == std::errc::no_such_file_or_directory || fd.error() == std::errc::not_a_directory ||
          fd.error() == std::errc::too_many_symbolic_link_levels) {
        continue;
      }
      return false;
    }
    // Visited first, then its descriptor is handed to the stream for the scan.
    if (!visit(fd->get()) || !scan(std::move(*fd))) return false;
  }
  return true;
}

// Opened by plain path, with only a link as the last component refused; 0 when it cannot be
// opened.
std::uint64_t get_folder_size(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  UniqueFd owned(fd);
  return measure_folder(owned.get());
}

// Makes every missing folder along the parent and the name, so the name may itself hold several
// components. Refused when anything, a link included, is already at the full target.
AppResult<void> create_drive_folder(const fs::path& drive_root,
                                    std::optional<std::string_view> parent_id,
                                    std::string_view name) {
  auto parent = resolve_drive_path(drive_root, parent_id);
  if (!parent) return Err(std::move(parent).error());
  auto name_parts = split_drive_path(name);
  if (!name_parts) return Err(other(kInvalidPathComponent));
  std::vector<std::string> target = parent->components();
  target.insert(target.end(), name_parts->begin(), name_parts->end());
  if (exists_beneath(drive_root, target)) return Err(other(kFolderExists));

  // The root itself is configured, not sent by a client: it may be recreated
  // the usual way. Below it, each folder is made and entered without
  // following links.
  std::error_code error;
  fs::create_directories(drive_root, error);
  if (error) return Err(other("Failed to create folder: ", error));
  auto root = open_root(drive_root);
  if (!root) return Err(other("Failed to create folder: ", root.error()));
  UniqueFd current = std::move(*root);
  for (const auto& part : target) {
    // Mode 0777 is narrowed by the process umask. EEXIST is accepted so existing folders on the
    // way are entered; if what exists is a file or a link, the open below fails instead.
    if (::mkdirat(current.get(), part.c_str(), 0777) != 0 && errno != EEXIST) {
      return Err(other("Failed to create folder: ", last_os_error()));
    }
    auto next = open_beneath(current.get(), part, O_PATH | O_DIRECTORY);
    if (!next) return Err(other("Failed to create folder: ", next.error()));
    current = std::move(*next);
  }
  return {};
}

// The final component may be a link, which is removed itself and never followed.
AppResult<void> delete_drive_item(const fs::path& drive_root, std::string_view id) {
  auto item = resolve(drive_root, id, /*allow_final_link=*/true);
  if (!item) return Err(std::move(item).error());
  if (item->is_root()) return Err(other(kCannotDeleteRoot));
  const auto& parts = item->components();

  auto root = open_root(drive_root);
  if (!root) return Err(other("Failed to access item: ", root.error()));
  auto parent = open_parent_of(root->get(), parts);
  if (!parent) return Err(other("Failed to access item: ", parent.error()));
  struct stat st {};
  if (::fstatat(parent->get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Err(other("Failed to access item: ", last_os_error()));
  }
  // Folders are emptied and removed by remove_tree; anything else, a link included, is unlinked.
  if (S_ISDIR(st.st_mode)) {
    if (auto error = remove_tree(parent->get(), parts.back())) {
      return Err(other("Failed to delete folder: ", error));
    }
  } else if (::unlinkat(parent->get(), parts.back().c_str(), 0) != 0) {
    return Err(other("Failed to delete file: ", last_os_error()));
  }
  return {};
}

// The new name is taken relative to the item's current folder, so one with several components
// moves the item into folders that must already exist.
AppResult<void> rename_drive_item(const fs::path& drive_root, std::string_view id,
                                  std::string_view new_name) {
  auto item = resolve(drive_root, id, /*allow_final_link=*/true);
  if (!item) return Err(std::move(item).error());
  if (item->is_root()) return Err(other(kCannotRenameRoot));
  auto name_parts = split_drive_path(new_name);
  if (!name_parts) return Err(other(kInvalidPathComponent));
  const auto& source = item->components();
  std::vector<std::string> destination(source.begin(), source.end() - 1);
  destination.insert(destination.end(), name_parts->begin(), name_parts->end());
  if (exists_beneath(drive_root, destination)) return Err(other(kDestinationExists));

  auto root = open_root(drive_root);
  if (!root) return Err(other("Failed to rename: ", root.error()));
  auto from = open_parent_of(root->get(), source);
  if (!from) return Err(other("Failed to rename: ", from.error()));
  auto to = open_parent_of(root->get(), destination);
  if (!to) return Err(other("Failed to rename: ", to.error()));
  // Both parents are descriptors opened beneath the root, so the move stays within the drive.
  if (::renameat(from->get(), source.back().c_str(), to->get(), destination.back().c_str()) != 0) {
    return Err(other("Failed to rename: ", last_os_error()));
  }
  return {};
}

AppResult<DrivePath> resolve_drive_path(const Database& db,
                                        std::optional<std::string_view> relative) {
  return resolve_drive_path(db.drive_root(), relative);
}
// This overload does not ask whether the dates were read.
AppResult<std::vector<DriveItem>> list_drive_directory(const Database& db,
                                                       std::optional<std::string_view> parent_id) {
  return list_drive_directory(db.drive_root(), parent_id);
}
// A failed change may still have changed something (a deletion that stopped
// half-way), so each counts as a write.
AppResult<void> create_drive_folder(Database& db, std::optional<std::string_view> parent_id,
                                    std::string_view name) {
  auto created = create_drive_folder(db.drive_root(), parent_id, name);
  db.drive_written();
  return created;
}
AppResult<void> delete_drive_item(Database& db, std::string_view id) {
  auto deleted = delete_drive_item(db.drive_root(), id);
  db.drive_written();
  return deleted;
}
AppResult<void> rename_drive_item(Database& db, std::string_view id, std::string_view new_name) {
  auto renamed = rename_drive_item(db.drive_root(), id, new_name);
  db.drive_written();
  return renamed;
}

// A link anywhere on the path fails to open. A folder answers EISDIR, and any other file that is
// not regular answers EINVAL.
Result<UniqueFd, std::error_code> open_drive_file(const DrivePath& file) {
  auto root = open_root(file.root());
  if (!root) return Err(root.error());
  // Non-blocking, so that a FIFO put into the drive cannot hang the caller.
  auto fd = open_beneath(root->get(), file.relative(), O_RDONLY | O_NONBLOCK);
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return Err(last_os_error());
  if (S_ISDIR(st.st_mode)) return Err(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return Err(os_error(EINVAL));
  // Blocking mode is restored for the caller's reads once the file is known to be regular; if the
  // flags cannot be read, it stays non-blocking.
  int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

Result<UniqueFd, std::error_code> create_drive_file(const DrivePath& folder,
                                                    std::string_view name) {
  // The name must be one component. The folder is opened beneath the root, and the file is created
  // in it without following a link at the name.
  if (!is_plain_file_name(name)) return Err(os_error(EINVAL));
  auto dir = open_folder(folder);
  if (!dir) return dir;
  std::string file(name);
  // O_TRUNC empties an existing file of that name, and O_NONBLOCK keeps a FIFO at the name from
  // hanging the open.
  int fd = ::openat(dir->get(), file.c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) return Err(last_os_error());
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Err(last_os_error());
  // owned closes the descriptor on each early return.
  if (!S_ISREG(st.st_mode)) return Err(os_error(EINVAL));
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return owned;
}

// Removes one entry that is not a folder, by name; for a folder, unlinkat's own error is returned.
std::error_code remove_drive_file(const DrivePath& folder, std::string_view name) {
  if (!is_plain_file_name(name)) return os_error(EINVAL);
  auto dir = open_folder(folder);
  if (!dir) return dir.error();
  std::string file(name);
  if (::unlinkat(dir->get(), file.c_str(), 0) != 0) return last_os_error();
  return {};
}

}  // namespace qm::db
