#include "http/files.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include "http/download_throttle.hpp"
#include "http/file_body.hpp"
#include "http/file_headers.hpp"
#include "http/gate.hpp"
#include "http/http_state.hpp"
#include "http/query.hpp"
#include "http/responses.hpp"
#include "logging/log.hpp"
#include "runtime/blocking_pool.hpp"

namespace qm::http {

namespace {

// A name that can only be a file directly in the storage folder.
bool is_plain_stored_name(std::string_view name) {
  return name.find_first_of("/\\") == std::string_view::npos && name.find("..") == std::string_view::npos;
}

std::string stored_path(const std::string& storage_dir, const std::string& name) {
  const std::string_view folder = storage_dir.empty() ? std::string_view(".") : std::string_view(storage_dir);
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path.append(folder).append("/").append(name);
  return path;
}

// Opens a regular file of the storage folder; nothing for anything else (a
// folder, a FIFO, a device, a name that is not there or not readable).
// Blocks: call it on the pool.
std::optional<OpenedFile> open_stored_file(const std::string& path, bool head) {
  // Non-blocking, so that a FIFO cannot hang the open.
  int raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return std::nullopt;
  db::UniqueFd fd(raw);
  struct stat st {};
  const bool known = ::fstat(fd.get(), &st) == 0;
  if (known && !S_ISREG(st.st_mode)) return std::nullopt;
  // Back to blocking reads: the one status flag it was opened with.
  ::fcntl(fd.get(), F_SETFL, 0);
  OpenedFile file;
  file.size = known ? static_cast<std::uint64_t>(st.st_size) : 0;
  file.fd = std::make_shared<db::UniqueFd>(std::move(fd));
  if (!head) read_first_block(file);
  return file;
}

// The same from the kernel's caches alone, where the network threads may do
// it: the path lookup (RESOLVE_CACHED), the open file's metadata (no
// revalidation) and the first read (RWF_NOWAIT) each fail with EAGAIN
// instead of waiting on a disk. Unknown sends the request to the pool.
enum class CachedOpen { Opened, Missing, Unknown };

CachedOpen open_stored_file_cached(const std::string& path, bool head, OpenedFile& out) {
  struct open_how how {};
  how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  how.resolve = RESOLVE_CACHED;
  long raw = ::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  if (raw < 0) {
    // A name known to be missing, or not to be opened, is as final as the
    // pool's answer; anything else (EAGAIN, no openat2) is the pool's to find.
    return errno == ENOENT || errno == ENOTDIR || errno == EACCES ? CachedOpen::Missing : CachedOpen::Unknown;
  }
  db::UniqueFd fd(static_cast<int>(raw));
  struct statx sx {};
  if (::statx(fd.get(), "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_TYPE | STATX_SIZE, &sx) != 0 ||
      (sx.stx_mask & (STATX_TYPE | STATX_SIZE)) != (STATX_TYPE | STATX_SIZE)) {
    return CachedOpen::Unknown;
  }
  if (!S_ISREG(sx.stx_mode)) return CachedOpen::Missing;
  out.size = sx.stx_size;
  if (!head && out.size > 0) {
    // What is cached of the first block; the body reads the rest on the pool.
    out.first.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kFirstRead, out.size)));
    iovec vec{out.first.data(), out.first.size()};
    ssize_t n = ::preadv2(fd.get(), &vec, 1, 0, RWF_NOWAIT);
    out.first.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  // Back to blocking reads (the one status flag it was opened with) for the
  // pool, unless the first read brought the whole file.
  if (!head && out.first.size() < out.size) ::fcntl(fd.get(), F_SETFL, 0);
  out.fd = std::make_shared<db::UniqueFd>(std::move(fd));
  return CachedOpen::Opened;
}

}  // namespace

net::Task<net::Response> handle_file_get(std::shared_ptr<HttpState> state, net::Request& request) {
  auto query = TokenQuery::read(request);
  if (!query) co_return std::move(query).error();
  auto user = co_await verify_http_token(*state, query->token);
  if (!user) {
    if (user.error().kind() == AppError::Kind::Auth) co_return plain_text(401, "Unauthorized");
    QM_ERROR(log::kHttp, "verify_http_token DB error: {}", user.error().display());
    co_return plain_text(500, "Internal server error");
  }
  const std::string* found = request.params.find("filename");
  std::string name = found != nullptr ? *found : std::string();
  if (!is_plain_stored_name(name)) co_return plain_text(400, "Invalid filename");
  if (name.find('\0') != std::string::npos) co_return plain_text(404, "File not found");

  const bool head = request.method == "HEAD";
  const std::string path = stored_path(state->storage_dir, name);
  std::optional<OpenedFile> file;
  OpenedFile cached;
  switch (open_stored_file_cached(path, head, cached)) {
    case CachedOpen::Opened: file = std::move(cached); break;
    case CachedOpen::Missing: break;
    case CachedOpen::Unknown: {
      auto open = [path, head] { return open_stored_file(path, head); };
      file = co_await runtime::run_blocking(*state->blocking_pool, std::move(open));
      break;
    }
  }
  if (!file) co_return plain_text(404, "File not found");

  net::Response response;
  response.status = 200;
  response.headers.add("content-type", std::string(mime_type_for(name)));
  response.headers.add("cache-control", "private, max-age=86400");
  response.headers.add("x-content-type-options", "nosniff");
  // An uploaded page must not run script in the server's origin, where the
  // session token travels in the URL.
  response.headers.add("content-security-policy", "sandbox");
  std::shared_ptr<ByteRateLimiter> limiter;
  if (!head) {
    if (auto recent = recent_download_limiter(*state)) {
      limiter = std::move(*recent);
    } else {
      limiter = co_await get_download_limiter(state);
    }
  }
  set_file_body(response, *state->blocking_pool, head, std::move(*file), std::move(limiter));
  co_return response;
}

}  // namespace qm::http
