/*
 * Keeps one PNG per user id in the avatars directory, named avatar_<id>.png, and keeps the user
 * row's avatar marker in step: "custom" after an upload, cleared after a removal. An upload reads
 * a multipart body, verifies the bearer token, converts the image on the worker pool, writes it by
 * staging and replacing, and then sets the marker. A removal deletes the file and then clears the
 * marker. Both publish AvatarUpdated on the broadcast. A download takes its token from a Bearer
 * header or the query and returns the file's bytes as image/png.
 */
#include "http/avatars.hpp"

#include <exception>


#include "db/run.hpp"
#include "db/settings.hpp"
#include "db/user_lookup.hpp"
#include "db/users.hpp"
#include "files/staged_file.hpp"
#include "http/gate.hpp"
#include "http/http_state.hpp"
#include "http/log_text.hpp"
#include "http/multipart.hpp"
#include "http/query.hpp"
#include "http/responses.hpp"
#include "http/upload_common.hpp"
#include "imaging/pictures.hpp"
#include "logging/log.hpp"
#include "protocol/server_message.hpp"
#include "session/registry.hpp"

namespace qm::http {

namespace {

// 10 MiB, checked as the bytes are gathered, so at most one chunk past it is ever held.
constexpr std::size_t kMaxAvatarBytes = 10 * 1024 * 1024;

std::string avatar_file_name(std::int64_t user_id) { return "avatar_" + std::to_string(user_id) + ".png"; }

std::string avatar_path(const HttpState& state, std::int64_t user_id) {
  const std::string& dir = state.avatars_dir;
  const std::string name = avatar_file_name(user_id);
  // Example: "/data/av" and user 7 give "/data/av/avatar_7.png"; an empty directory gives only the
  // file name, a path relative to the working directory.
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Nobody connected is no failure.
void announce_avatar(const HttpState& state, std::int64_t user_id) {
  (void)session::publish(*state.broadcast_tx, ServerMessage(ServerMessage::AvatarUpdated{user_id}));
}

}  // namespace

net::Task<net::Response> handle_avatar_upload(std::shared_ptr<HttpState> state, net::Request& request) {
  // The multipart framing is opened before the token is checked, so a malformed body is refused
  // without a token lookup.
  auto body = MultipartReader::open(request);
  if (!body) co_return std::move(body).error();
  auto user = co_await verify_http_token(*state, bearer_or_empty(request.headers));
  if (!user) co_return token_refusal(user.error());
  const std::int64_t user_id = *user;

  auto lookup = [user_id](db::Database& d) { return db::get_user_by_id(d, user_id); };
  auto found = co_await db::run(state->db, std::move(lookup));
  std::string log_name = "unknown";
  // The display name only feeds the log lines, escaped; a failed lookup or a missing name leaves
  // "unknown" and does not stop the upload.
  if (found && *found && (*found)->display_name) log_name = escape_for_log(*(*found)->display_name);

  auto part = co_await body->next_part();
  if (!part) co_return json_error(400, "Failed to read field: " + part.error().text);
  if (!*part) co_return json_error(400, "No file provided");
  // A part without a content type counts as PNG; only the declared type's "image/" prefix is
  // checked here, not the bytes.
  const std::string content_type = (*part)->content_type.value_or("image/png");
  if (!content_type.starts_with("image/")) co_return json_error(400, "Only image files are allowed");

  std::string data;
  for (;;) {
    auto chunk = co_await body->next_chunk();
    if (!chunk) co_return json_error(400, "Failed to read file: " + chunk.error().text);
    // An empty chunk ends the part.
    if (chunk->empty()) break;
    data += *chunk;
    // Checked after appending, so the upload stops at the first chunk that takes the total past
    // 10,485,760 bytes.
    if (data.size() > kMaxAvatarBytes) co_return json_error(400, "File too large (max 10MB)");
  }
  QM_INFO(log::kHttp, "Processing avatar upload for \"{}\", data size: {}", log_name, data.size());

  auto make = [data = std::move(data)] { return imaging::make_avatar(data); };
  imaging::Avatar avatar;
  // Preset to a 500 refusal, so a pool job that throws leaves this failure rather than an empty
  // result.
  avatar.png = Err(imaging::AvatarFailure{500, "Failed to encode image: image processing failed"});
  try {
    avatar = co_await on_pool(*state, std::move(make));
  } catch (const std::exception&) {
    // The job ended without a result; the refusal above stands.
  }
  // The dimensions are logged even when the encoding that follows fails.
  if (avatar.loaded) QM_INFO(log::kHttp, "Image loaded: {}x{}", avatar.loaded->width, avatar.loaded->height);
  if (!avatar.png) co_return json_error(avatar.png.error().status, avatar.png.error().text);

  // The uuid names the staging file, so two uploads for the same user never share a temporary
  // file.
  auto uuid = new_uuid();
  if (!uuid) co_return json_error(500, "Failed to save file: " + uuid.error().text());
  // Renamed over the old one: a failed write never leaves a truncated avatar.
  auto write = [dir = state->avatars_dir, name = avatar_file_name(user_id),
                temp = files::staged_name("avatar", *uuid), png = std::move(*avatar.png)] {
    return files::replace_file(dir, name, temp, png);
  };
  auto written = co_await on_pool(*state, std::move(write));
  if (!written) co_return json_error(500, "Failed to save file: " + written.error());

  QM_INFO(log::kHttp, "Setting avatar marker for \"{}\"", log_name);
  auto mark = [user_id](db::Database& d) { return db::set_avatar_url(d, user_id, "custom"); };
  // The marker is set only once the file is in place; if this step fails, the new file stays on
  // disk and the reply is 500.
  auto marked = co_await db::run(state->db, std::move(mark));
  if (!marked) co_return json_error(500, "Failed to update avatar: " + marked.error().display());
  QM_INFO(log::kHttp, "Avatar upload complete for \"{}\"", log_name);

  // Announced only after both the file and the marker have succeeded.
  announce_avatar(*state, user_id);
  co_return json_response(200, JsonObject().string("url", "custom"));
}

net::Task<net::Response> handle_avatar_delete(std::shared_ptr<HttpState> state, net::Request& request) {
  auto user = co_await verify_http_token(*state, bearer_or_empty(request.headers));
  if (!user) co_return token_refusal(user.error());
  const std::int64_t user_id = *user;

  // A missing file is no failure: the marker is cleared all the same.
  auto remove = [path = avatar_path(*state, user_id)] { (void)files::remove_file(path); };
  // Runs on the pool because it touches the filesystem; the marker is cleared afterwards whatever
  // the removal returned.
  co_await on_pool(*state, std::move(remove));
  auto clear = [user_id](db::Database& d) { return db::clear_avatar_url(d, user_id); };
  auto cleared = co_await db::run(state->db, std::move(clear));
  if (!cleared) co_return json_error(500, "Failed to remove avatar: " + cleared.error().display());

  announce_avatar(*state, user_id);
  co_return json_response(200, JsonObject().boolean("success", true));
}

net::Task<net::Response> handle_avatar_get(std::shared_ptr<HttpState> state, net::Request& request) {
  // Later keys replace earlier ones, as in a map.
  std::optional<std::string> query_token;
  std::optional<std::string> user_id_text;
  // Example: "?token=a&token=b&user_id=5" leaves token "b" and user id text "5".
  for (auto& [key, value] : parse_form_pairs(request.query.value_or(""))) {
    if (key == "token") query_token = std::move(value);
    if (key == "user_id") user_id_text = std::move(value);
  }
  // A well-formed Bearer header wins over the query's token.
  std::string token;
  if (auto bearer = bearer_token(request.headers)) {
    token = std::string(*bearer);
  } else if (query_token) {
    token = std::move(*query_token);
  }
  // With neither source the token stays empty, and the verification decides the refusal.
  auto user = co_await verify_http_token(*state, token);
  if (!user) {
    // For failures other than Auth, the token_refusal response is built and then discarded; the
    // client always sees a plain 401.
    if (user.error().kind() != AppError::Kind::Auth) (void)token_refusal(user.error());
    co_return plain_text(401, "Unauthorized");
  }
  // The user id is parsed only after the token passes, so only an authorized caller can get the
  // 400 for a missing or non-numeric user_id.
  const std::optional<std::int64_t> user_id = user_id_text ? db::parse_setting_signed(*user_id_text) : std::nullopt;
  if (!user_id) co_return plain_text(400, "Missing user_id parameter");

  auto read = [path = avatar_path(*state, *user_id)] { return files::read_file(path); };
  // Starts as an error, so a read that throws falls through to the 404.
  Result<std::string, std::string> content = Err(std::string());
  try {
    content = co_await on_pool(*state, std::move(read));
  } catch (const std::exception&) {
    // Counted as a file that could not be read.
  }
  // Any read failure, a missing file included, is answered 404.
  if (!content) co_return plain_text(404, "Avatar not found");
  co_return net::Response::text(200, std::move(*content), "image/png");
}

}  // namespace qm::http
