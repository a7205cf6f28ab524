#include "http/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "db/database.hpp"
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

// Opens a regular file of the storage folder; nothing for anything else (a
// folder, a FIFO, a device, a name that is not there or not readable).
std::optional<OpenedFile> open_stored_file(const std::string& storage_dir, const std::string& name, bool head) {
  const std::string path = (storage_dir.empty() ? std::string(".") : storage_dir) + "/" + name;
  // Non-blocking, so that a FIFO cannot hang the open.
  int raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) return std::nullopt;
  db::UniqueFd fd(raw);
  struct stat st {};
  const bool known = ::fstat(fd.get(), &st) == 0;
  if (known && !S_ISREG(st.st_mode)) return std::nullopt;
  if (int flags = ::fcntl(fd.get(), F_GETFL); flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  OpenedFile file;
  file.size = known ? static_cast<std::uint64_t>(st.st_size) : 0;
  file.fd = std::make_shared<db::UniqueFd>(std::move(fd));
  if (!head) read_first_block(file);
  return file;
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
  auto open = [dir = state->storage_dir, name, head] { return open_stored_file(dir, name, head); };
  std::optional<OpenedFile> file = co_await runtime::run_blocking(state->db->blocking_pool(), std::move(open));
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
  if (!head) limiter = co_await get_download_limiter(state);
  set_file_body(response, state->db, head, std::move(*file), std::move(limiter));
  co_return response;
}

}  // namespace qm::http
