/*
 * Serves drive downloads and multipart uploads. A download resolves, checks and opens the file on
 * the blocking pool in open_drive_download. Its outcome picks the status, and an opened file gets
 * headers and a file body, ranged when it starts past zero. An upload takes its parts in order;
 * the destination folder is opened once, at the first part. Each part is written in batches to a
 * hidden temporary file in that folder, then synced and renamed over its stored name. A
 * DriveWritten guard reports the drive written however the handler leaves, and a successful answer
 * lists each stored file's name, id and size.
 */
#include "http/drive_transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/utf8.hpp"
#include "crypto/secure_random.hpp"
#include "db/drive.hpp"
#include "db/run.hpp"
#include "files/staged_file.hpp"
#include "http/download_throttle.hpp"
#include "http/file_body.hpp"
#include "http/file_headers.hpp"
#include "http/gate.hpp"
#include "http/http_state.hpp"
#include "http/log_text.hpp"
#include "http/multipart.hpp"
#include "http/query.hpp"
#include "http/responses.hpp"
#include "logging/log.hpp"
#include "runtime/blocking_pool.hpp"

namespace qm::http {

namespace {

// The view points into the optional's string, which must outlive it; the upload's resolve job
// captures its own copy.
std::optional<std::string_view> parent_view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

// Turns a raw errno value into an error_code of the system category, the form the other drive
// errors take here.
std::error_code drive_os_error(int error) { return {error, std::system_category()}; }

// ---- Download ----

// How opening a drive file for download ended.
struct DriveOpen {
  enum class Outcome { Opened, BadPath, NotFound, NotOnDisk, Failed };
  Outcome outcome = Outcome::Failed;
  std::string text;  // BadPath: the resolution's error; Failed: the system's
  std::string name;  // the file's name as text
  OpenedFile file;
};

// Resolves the id, checks that it names a regular file, opens it, reads its
// length, the start offset the Range value asks for and the first bytes.
DriveOpen open_drive_download(const std::filesystem::path& drive_root, const std::string& id,
                              const std::optional<std::string>& range, bool head) {
  DriveOpen result;
  auto resolved = db::resolve_drive_path(drive_root, std::string_view(id));
  if (!resolved) {
    result.outcome = DriveOpen::Outcome::BadPath;
    result.text = resolved.error().display();
    return result;
  }
  // From here every early return means not found, the drive root included, since it is a folder
  // and not a file.
  result.outcome = DriveOpen::Outcome::NotFound;
  if (resolved->is_root()) return result;
  // The name goes into headers, so its last path component is made valid UTF-8.
  result.name = to_valid_utf8(resolved->components().back());

  // Its own metadata first: nothing there, a folder, or anything but a
  // regular file is "not found"; a link is never followed.
  auto root = db::open_trusted_directory(resolved->root().string(), O_PATH);
  if (!root) return result;
  auto entry = db::open_path_beneath(root->get(), resolved->relative());
  if (!entry) return result;
  struct stat st {};
  if (::fstat(entry->get(), &st) != 0 || !S_ISREG(st.st_mode)) return result;

  // The file is opened a second time, for reading; a directory or an invalid argument at this open
  // still counts as not found, and any other error as not on disk.
  auto fd = db::open_drive_file(*resolved);
  if (!fd) {
    const auto& error = fd.error();
    const bool not_a_file = error == std::errc::is_a_directory || error == std::errc::invalid_argument;
    result.outcome = not_a_file ? DriveOpen::Outcome::NotFound : DriveOpen::Outcome::NotOnDisk;
    return result;
  }
  // Size comes from the descriptor actually opened, not from the earlier check.
  if (::fstat(fd->get(), &st) != 0) {
    result.outcome = DriveOpen::Outcome::Failed;
    result.text = db::os_error_text(db::last_os_error());
    return result;
  }
  result.file.size = static_cast<std::uint64_t>(st.st_size);
  // Without a Range header the body starts at byte 0.
  result.file.start = range ? range_start(*range, result.file.size) : 0;
  result.file.fd = std::make_shared<db::UniqueFd>(std::move(*fd));
  // HEAD answers read no bytes of the file.
  if (!head) read_first_block(result.file);
  result.outcome = DriveOpen::Outcome::Opened;
  return result;
}

// ---- Upload ----

// The name a part is stored under: the last component of its file name, with
// "/" and "\" as separators, empty components and "." skipped and a drive
// prefix ("C:") not counted; "unknown" when that leaves nothing or "..".
std::string stored_part_name(std::string_view raw) {
  // Examples: "C:\dir\a.txt" splits into "C:", "dir", "a.txt"; "C:" loses its prefix, is left
  // empty and is skipped, giving "a.txt". "a/b/" ends with an empty component, so it gives "b".
  // "x/.." gives "unknown", and so does an empty name.
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // With <= the empty component after a trailing separator is visited; at the end, npos becomes
  // size, and start = size + 1 stops the loop.
  while (start <= raw.size()) {
    std::size_t end = raw.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = raw.size();
    std::string_view part = raw.substr(start, end - start);
    // The drive prefix is removed only from the very first component, so "x/C:y" keeps "C:y".
    if (parts.empty() && start == 0 && part.size() >= 2 && part[1] == ':' &&
        ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'))) {
      part.remove_prefix(2);
    }
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  if (parts.empty() || parts.back() == "..") return "unknown";
  return std::string(parts.back());
}

// The destination folder, opened (without following links) when the first
// part arrives, and kept open for the rest.
Result<std::shared_ptr<db::UniqueFd>, std::error_code> open_upload_folder(const db::DrivePath& folder) {
  auto root = db::open_trusted_directory(folder.root().string(), O_PATH);
  if (!root) return Err(root.error());
  // O_PATH with O_DIRECTORY accepts only a directory; the descriptor is used only as the anchor
  // for openat, renameat and unlinkat.
  auto fd = db::open_beneath(root->get(), folder.relative(), O_PATH | O_DIRECTORY);
  if (!fd) return Err(fd.error());
  return std::make_shared<db::UniqueFd>(std::move(*fd));
}

// A hidden file of its own in the folder, never a link or an existing file.
Result<std::pair<db::UniqueFd, std::string>, std::error_code> create_upload_temporary(int folder) {
  // Only a name collision (EEXIST under O_CREAT|O_EXCL) tries again with a new 16-character
  // suffix; after 8 collisions EEXIST is returned, and a failing random source gives EIO.
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto suffix = db::random_alphanumeric_string(16);
    if (!suffix) return Err(drive_os_error(EIO));
    std::string name = files::staged_name("upload", *suffix);
    // The 0666 mode is reduced by the process umask.
    int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{db::UniqueFd(fd), std::move(name)};
    if (errno != EEXIST) return Err(db::last_os_error());
  }
  return Err(drive_os_error(EEXIST));
}

std::error_code write_upload_bytes(int fd, std::string_view bytes) {
  // A short write only advances the view: if a 256 KiB write returns 100000 bytes, the rest goes
  // in the next call; EINTR is retried.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return db::last_os_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes are gathered up to this much before one goes to the pool.
constexpr std::size_t kUploadWriteBatch = 256 * 1024;

// One part on its way to disk: the temporary file and what it holds.
class PartFile {
 public:
  // Calls go create, then append and flush, then commit or discard: fd_ is null until create
  // succeeds. The pool is held by reference and must outlive the part.
  PartFile(runtime::BlockingPool& pool, std::shared_ptr<db::UniqueFd> folder) : pool_(pool), folder_(std::move(folder)) {}

  net::Task<std::error_code> create() {
    // The job holds its own share of the folder, keeping its descriptor open while it runs.
    auto job = [folder = folder_] { return create_upload_temporary(folder->get()); };
    auto created = co_await runtime::run_blocking(pool_, std::move(job));
    if (!created) co_return created.error();
    fd_ = std::make_shared<db::UniqueFd>(std::move(created->first));
    temporary_ = std::move(created->second);
    co_return std::error_code();
  }

  // Queues bytes; writes once a batch is full.
  net::Task<std::error_code> append(std::string piece) {
    // The first piece is moved in without a copy; later ones are appended.
    if (pending_.empty()) {
      pending_ = std::move(piece);
    } else {
      pending_ += piece;
    }
    // Below the batch nothing is written: with 64 KiB chunks, the fourth reaches 256 KiB and
    // flushes.
    if (pending_.size() < kUploadWriteBatch) co_return std::error_code();
    co_return co_await flush();
  }

  net::Task<std::error_code> flush() {
    if (pending_.empty()) co_return std::error_code();
    auto job = [fd = fd_, bytes = std::move(pending_)] { return write_upload_bytes(fd->get(), bytes); };
    // The moved-from string's contents are unspecified, so it is cleared to be empty for the next
    // batch.
    pending_.clear();
    co_return co_await runtime::run_blocking(pool_, std::move(job));
  }

  // Writes what is left and puts the file in place of `name`: a link or
  // file there is replaced, never followed.
  net::Task<std::error_code> commit(std::string name) {
    if (auto error = co_await flush()) co_return error;
    auto job = [folder = folder_, fd = fd_, temporary = temporary_, name = std::move(name)]() -> std::error_code {
      // The data is synced before the rename, so the name never points at a file whose bytes may
      // not be on disk.
      if (::fdatasync(fd->get()) != 0) return db::last_os_error();
      if (::renameat(folder->get(), temporary.c_str(), folder->get(), name.c_str()) != 0) return db::last_os_error();
      return {};
    };
    auto error = co_await runtime::run_blocking(pool_, std::move(job));
    // An empty temporary_ marks the file as in place, and discard then leaves it alone.
    if (!error) temporary_.clear();
    co_return error;
  }

  // Removes the temporary file, unless it was put in place.
  net::Task<void> discard() {
    if (temporary_.empty()) co_return;
    // exchange empties temporary_ first, so a second discard removes nothing; the unlink's result
    // is ignored.
    auto job = [folder = folder_, temporary = std::exchange(temporary_, std::string())] {
      ::unlinkat(folder->get(), temporary.c_str(), 0);
    };
    co_await runtime::run_blocking(pool_, std::move(job));
  }

 private:
  runtime::BlockingPool& pool_;
  std::shared_ptr<db::UniqueFd> folder_;
  std::shared_ptr<db::UniqueFd> fd_;
  std::string temporary_;
  std::string pending_;
};

// Its destructor calls drive_written on every path that leaves the scope holding it, errors and
// interrupted uploads included.
struct DriveWritten {
  db::Database& db;
  ~DriveWritten() { db.drive_written(); }
};

net::Response upload_interrupted(const MultipartError& error) {
  return json_error(400, "Upload interrupted: " + error.text);
}

}  // namespace

net::Task<net::Response> handle_drive_upload(std::shared_ptr<HttpState> state, net::Request& request) {
  auto query = DriveQuery::read(request);
  if (!query) co_return std::move(query).error();
  auto body = MultipartReader::open(request);
  if (!body) co_return std::move(body).error();
  // Permission is checked after the query and the multipart header are read, and before any disk
  // work.
  auto user = co_await require_permission(query->token, state, db::Permission::DriveWrite);
  if (!user) co_return std::move(user).error();

  auto resolve = [root = state->db->drive_root(), parent_id = query->parent_id] {
    return db::resolve_drive_path(root, parent_view(parent_id));
  };
  auto destination = co_await runtime::run_blocking(*state->blocking_pool, std::move(resolve));
  if (!destination) {
    QM_ERROR(log::kHttp, "resolve_drive_path (upload) failed: {}", destination.error().display());
    co_return json_error(400, "Invalid destination");
  }

  runtime::BlockingPool& pool = *state->blocking_pool;
  // However the upload ends, kept listings go before it is answered.
  DriveWritten written{*state->db};
  // The folder opens only when a first part arrives: an upload without parts touches nothing and
  // answers {"files":[]}.
  std::shared_ptr<db::UniqueFd> folder;
  std::string files = "[";
  for (;;) {
    auto next = co_await body->next_part();
    if (!next) co_return upload_interrupted(next.error());
    if (!*next) break;
    // A part without a file name is stored as "unknown".
    const std::string name = stored_part_name(next->value().filename.value_or("unknown"));
    const std::string shown_path = escape_for_log((destination->path() / name).string());

    auto refuse_creation = [&](const std::string& reason) {
      QM_ERROR(log::kHttp, "Failed to create drive file {}: {}", shown_path, reason);
      return json_error(500, "Internal server error");
    };
    // A name holding a NUL byte is refused, since the system calls take names ending at the first
    // NUL.
    if (name.find('\0') != std::string::npos) co_return refuse_creation(std::string(db::kInvalidPathComponent));
    if (!folder) {
      auto open = [path = *destination] { return open_upload_folder(path); };
      auto opened = co_await runtime::run_blocking(pool, std::move(open));
      if (!opened) co_return refuse_creation(db::os_error_text(opened.error()));
      folder = std::move(*opened);
    }
    // Each part gets its own temporary file; two parts with the same name leave the later one in
    // place, its rename replacing the first.
    PartFile part(pool, folder);
    if (auto error = co_await part.create()) co_return refuse_creation(db::os_error_text(error));

    // size counts the bytes received: chunks of 100 and 50 bytes give 150.
    std::uint64_t size = 0;
    for (;;) {
      auto chunk = co_await body->next_chunk();
      if (!chunk) {
        // The temporary file is removed before answering, so an interrupted part leaves nothing
        // behind.
        co_await part.discard();
        co_return upload_interrupted(chunk.error());
      }
      // An empty chunk ends the part.
      if (chunk->empty()) break;
      size += chunk->size();
      if (auto error = co_await part.append(std::move(*chunk))) {
        co_await part.discard();
        co_return json_error(500, "Failed to write to file: " + db::os_error_text(error));
      }
    }
    if (auto error = co_await part.commit(name)) {
      // A failed commit leaves temporary_ set, whether the flush, the sync or the rename failed,
      // so discard removes the file.
      co_await part.discard();
      co_return refuse_creation(db::os_error_text(error));
    }

    JsonObject entry;
    entry.string("filename", name);
    // Parent "docs" and name "a.txt" give the id "docs/a.txt"; at the root the id is just the
    // name.
    entry.string("id", query->parent_id ? *query->parent_id + "/" + name : name);
    entry.integer("size", static_cast<std::int64_t>(size));
    if (files.size() > 1) files += ',';
    files += entry.text();
  }
  files += ']';
  co_return json_response(200, JsonObject().raw("files", std::move(files)));
}

net::Task<net::Response> handle_drive_download(std::shared_ptr<HttpState> state, net::Request& request) {
  const std::string* found = request.params.find("id");
  // A missing id becomes the empty string and is resolved like any other.
  std::string id = found != nullptr ? *found : std::string();
  auto query = DriveQuery::read(request);
  if (!query) co_return std::move(query).error();
  auto user = co_await require_permission(query->token, state, db::Permission::DriveRead);
  if (!user) co_return std::move(user).error();

  const bool head = request.method == "HEAD";
  std::optional<std::string> range;
  if (const std::string* value = request.headers.find("range")) range = *value;
  auto open = [root = state->db->drive_root(), id, range = std::move(range), head] {
    return open_drive_download(root, id, range, head);
  };
  DriveOpen opened = co_await runtime::run_blocking(*state->blocking_pool, std::move(open));
  switch (opened.outcome) {
    case DriveOpen::Outcome::Opened: break;
    case DriveOpen::Outcome::BadPath:
      QM_ERROR(log::kHttp, "resolve_drive_path (download) failed for id {}: {}", escape_for_log(id), opened.text);
      co_return json_error(400, "Invalid file");
    case DriveOpen::Outcome::NotFound: co_return plain_text(404, "File not found");
    case DriveOpen::Outcome::NotOnDisk: co_return plain_text(404, "File not found on disk");
    case DriveOpen::Outcome::Failed: co_return plain_text(500, std::move(opened.text));
  }

  OpenedFile& file = opened.file;
  net::Response response;
  // Only a start past zero answers 206: a start of 100 in a 1000-byte file gives "bytes
  // 100-999/1000", while a start of 0 answers 200.
  response.status = file.start > 0 ? 206 : 200;
  response.headers.add("content-type", std::string(mime_type_for(opened.name)));
  response.headers.add("content-disposition", content_disposition(opened.name));
  response.headers.add("accept-ranges", "bytes");
  if (file.start > 0) {
    response.headers.add("content-range", "bytes " + std::to_string(file.start) + "-" +
                                              std::to_string(file.size - 1) + "/" + std::to_string(file.size));
  }
  // nosniff keeps browsers from guessing a type other than the one sent.
  response.headers.add("x-content-type-options", "nosniff");
  // A stored page must not run script in the server's origin.
  response.headers.add("content-security-policy", "sandbox");
  std::shared_ptr<ByteRateLimiter> limiter;
  // HEAD answers send no body, so they take no download limiter.
  if (!head) limiter = co_await get_download_limiter(state);
  set_file_body(response, *state->blocking_pool, head, std::move(file), std::move(limiter));
  co_return response;
}

}  // namespace qm::http
