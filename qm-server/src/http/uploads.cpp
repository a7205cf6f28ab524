/*
 * Handles multipart uploads. handle_upload checks the multipart Content-Type, then the token,
 * reads the size limit from the stored setting, and lets an UploadRun store each part in turn. For
 * each part, store_part creates a staged file on the blocking pool, and store_content streams the
 * content into it in batches, reading the next batch while the last one is written. It then makes
 * a thumbnail for image types and commits the file under a UUID-prefixed name. Every committed
 * file and thumbnail path is recorded, and when the final answer is not 200, remove_written
 * deletes them all. A successful reply lists one JSON element per part.
 */
#include "http/uploads.hpp"

#include <array>
#include <exception>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "db/run.hpp"
#include "db/settings.hpp"
#include "files/staged_file.hpp"
#include "http/gate.hpp"
#include "http/header_values.hpp"
#include "http/http_state.hpp"
#include "http/multipart.hpp"
#include "http/responses.hpp"
#include "http/upload_common.hpp"
#include "imaging/pictures.hpp"

namespace qm::http {

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
// Ceiling for the stored setting; a stored 0 also means this ceiling.
constexpr std::uint64_t kMaxUploadMb = 500;
// Content reaches the staged file in batches of at least this many bytes; only a part's last batch
// can be smaller.
constexpr std::size_t kWriteBatch = 1024 * 1024;
// "thumb_" + 36-character UUID + "_" + base + ".webp" within 255 bytes.
constexpr std::size_t kMaxStoredBase = 255 - 6 - 37 - 5;
// An extension longer than this is not kept whole when a long name is shortened; it is cut along
// with the stem.
constexpr std::size_t kMaxKeptExtension = 32;

// One text answers every body that breaks off or fails to parse, whether between parts or inside
// one.
constexpr std::string_view kReadError = "Failed to read field: Error parsing `multipart/form-data` request";

// Visible ASCII except the separators listed below; space, controls, DEL and bytes 0x80 and above
// are refused.
bool is_token_char(char c) {
  const auto byte = static_cast<unsigned char>(c);
  if (byte <= 0x20 || byte >= 0x7F) return false;
  return std::string_view("()<>@,;:\\\"/[]?={}").find(c) == std::string_view::npos;
}

// Empty text is no token, so "image/" or "/png" fails the check in upload_content_type.
bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!is_token_char(c)) return false;
  return true;
}

// A UTF-8 text cut to at most `max` bytes, never inside a character.
std::string_view cut_utf8(std::string_view text, std::size_t max) {
  if (text.size() <= max) return text;
  // Steps back over continuation bytes (10xxxxxx) so the cut lands before a lead byte. For
  // example, "ab€" is a, b and three bytes of €; with max 4, text[4] and text[3] are continuation
  // bytes, so end stops at 2 and the result is "ab".
  std::size_t end = max;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Decodes the staged upload behind `fd` and writes its thumbnail as
// `thumb_name`; runs on the blocking pool. A thumbnail that cannot be
// written is no thumbnail, not a refusal.
imaging::Thumbnail write_thumbnail(int fd, const std::string& dir, const std::string& thumb_name,
                                   const std::string& temp_name) {
  using Kind = imaging::Thumbnail::Kind;
  auto mapped = files::MappedFile::open(fd);
  // A file that cannot be mapped counts as a refused image, which becomes a 400 for the whole
  // request.
  if (!mapped) return {Kind::Refused, {}, "corrupted image"};
  imaging::Thumbnail thumbnail = imaging::make_thumbnail(mapped->bytes());
  // A failed write drops the thumbnail: Kind::None makes the caller answer null for thumbnail_url
  // instead of refusing.
  if (thumbnail.kind == Kind::Made && !files::replace_file(dir, thumb_name, temp_name, thumbnail.webp))
    return {Kind::None, {}, {}};
  return thumbnail;
}

// One upload request: the files it has written so far, removed again when
// the request is refused.
class UploadRun {
 public:
  UploadRun(std::shared_ptr<HttpState> state, MultipartReader body) : state_(std::move(state)), body_(std::move(body)) {}

  // Call this before run; until then the limit is 50 MB.
  void set_limit_mb(std::uint64_t mb) { limit_mb_ = mb; }
  net::Task<net::Response> run();
  // Removes every file this request wrote.
  net::Task<void> remove_written();

 private:
  // One part into a staged file, then its thumbnail and the file renamed into
  // place: the reply's element, or the refusal (the staged file removed).
  net::Task<Result<std::string, net::Response>> store_part(const PartHeaders& part);
  net::Task<Result<std::string, net::Response>> store_content(files::StagedFile& file, const std::string& base,
                                                              const std::string& content_type,
                                                              const std::string& stored, const std::string& uuid);
  // Content of the current part into `into` until it holds a write batch or
  // the part ends (`ended`); the refusal when the body breaks off or the
  // request passes the limit.
  net::Task<std::optional<net::Response>> read_batch(std::string& into, std::uint64_t& size, bool& ended);
  net::Task<Result<void, std::string>> write(files::StagedFile& file, std::string& pending);
  // Joins storage_dir and the name with one slash: "data" or "data/" with "x" both give "data/x",
  // and an empty dir gives "x".
  std::string path_of(const std::string& name) const {
    const std::string& dir = state_->storage_dir;
    return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
  }

  std::shared_ptr<HttpState> state_;
  MultipartReader body_;
  // Megabytes for the whole request, not for each part.
  std::uint64_t limit_mb_ = 50;
  // Bytes of the parts already stored; read_batch adds the current part's size to it when checking
  // the limit.
  std::uint64_t total_ = 0;
  // Only committed files and thumbnails that were made; staged files discarded after a refusal
  // never appear here.
  std::vector<std::string> written_;  // paths
};

net::Task<std::optional<net::Response>> UploadRun::read_batch(std::string& into, std::uint64_t& size, bool& ended) {
  const std::uint64_t limit = limit_mb_ * kMiB;
  while (into.size() < kWriteBatch) {
    auto chunk = co_await body_.next_chunk();
    if (!chunk) co_return json_error(400, kReadError);
    // The empty chunk marks the part's end. When the loop stops because the batch is full, ended
    // stays false.
    if (chunk->empty()) {
      ended = true;
      break;
    }
    // Counts the stored parts, this part so far and the new chunk. With a 50 MB limit and 49.5 MB
    // already stored, a part is refused once it would pass 0.5 MB.
    if (total_ + size + chunk->size() > limit)
      co_return json_error(413, fmt::format("File exceeds the {} MB upload limit", limit_mb_));
    size += chunk->size();
    // A chunk that fills a batch by itself is moved in rather than copied.
    if (into.empty() && chunk->size() >= kWriteBatch) {
      into = std::move(*chunk);
    } else {
      // Reserves a little over one batch, since the last appended chunk can carry the buffer past
      // kWriteBatch.
      if (into.capacity() < kWriteBatch) into.reserve(kWriteBatch + 64 * 1024);
      into += *chunk;
    }
  }
  co_return std::nullopt;
}

net::Task<Result<void, std::string>> UploadRun::write(files::StagedFile& file, std::string& pending) {
  // An empty batch succeeds without a trip to the pool; a part's last batch can be empty.
  if (pending.empty()) co_return Result<void, std::string>{};
  // The job captures file and pending by reference, so the caller must keep both alive until this
  // coroutine resumes.
  auto job = [&file, &pending] { return file.write(pending); };
  auto written = co_await on_pool(*state_, std::move(job));
  // The batch is cleared whether or not the write succeeded, so its buffer can be reused for the
  // next read.
  pending.clear();
  co_return written;
}

net::Task<Result<std::string, net::Response>> UploadRun::store_part(const PartHeaders& part) {
  const std::string base = upload_base_name(part.filename);
  const std::string content_type = upload_content_type(part.content_type);
  auto uuid = new_uuid();
  if (!uuid) co_return Err(json_error(500, "Failed to save file: " + uuid.error().text()));
  // For example, "../a..b.png" gives the base "a..b.png" and the stored name "<uuid>_a_b.png".
  const std::string stored = *uuid + "_" + storable_base_name(base);
  const std::string dir = state_->storage_dir;
  const std::string temp_name = files::staged_name("upload", *uuid);
  auto create = [dir, temp_name] { return files::StagedFile::create(dir, temp_name); };
  auto staged = co_await on_pool(*state_, std::move(create));
  if (!staged) co_return Err(json_error(500, "Failed to save file: " + staged.error()));
  files::StagedFile file = std::move(*staged);
  // On success the file has been committed under stored. Files committed by earlier parts stay
  // until remove_written.
  auto element = co_await store_content(file, base, content_type, stored, *uuid);
  if (!element) {
    // A refused part leaves nothing behind; the file calls run on the pool.
    auto discard = [&file] { file.discard(); };
    co_await on_pool(*state_, std::move(discard));
  }
  co_return element;
}

net::Task<Result<std::string, net::Response>> UploadRun::store_content(files::StagedFile& file, const std::string& base,
                                                                       const std::string& content_type,
                                                                       const std::string& stored,
                                                                       const std::string& uuid) {
  // A copy, because the thumbnail job on the pool captures the directory by value.
  const std::string dir = state_->storage_dir;
  // While one batch is written on the pool, the next one is read.
  std::uint64_t size = 0;
  bool ended = false;
  std::string filling;
  std::string flushing;
  // The first batch is read alone, so each loop round has one batch to write while the next is
  // read.
  if (auto refused = co_await read_batch(filling, size, ended)) co_return Err(std::move(*refused));
  for (;;) {
    // Hands the batch just read to flushing and reuses the written buffer for reading; clear keeps
    // its capacity.
    std::swap(filling, flushing);
    filling.clear();
    // Once the part has ended there is nothing more to read, so the last batch is written alone.
    if (ended) {
      auto written = co_await write(file, flushing);
      if (!written) co_return Err(json_error(500, "Failed to save file: " + written.error()));
      break;
    }
    auto executor = co_await boost::asio::this_coro::executor;
    // Both coroutines are deferred and started together by the parallel group. They use different
    // buffers, and only the read touches size and ended.
    auto reading = boost::asio::co_spawn(executor, read_batch(filling, size, ended), boost::asio::deferred);
    auto writing = boost::asio::co_spawn(executor, write(file, flushing), boost::asio::deferred);
    auto both = boost::asio::experimental::make_parallel_group(std::move(reading), std::move(writing));
    // wait_for_all waits for both even when one fails, so neither still uses its buffer when this
    // coroutine goes on.
    auto [order, read_failure, refused, write_failure, written] =
        co_await both.async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
    (void)order;
    if (read_failure) std::rethrow_exception(read_failure);
    if (write_failure) std::rethrow_exception(write_failure);
    // A read refusal (400 or 413) takes precedence over a write failure in the same round.
    if (refused) co_return Err(std::move(*refused));
    if (!written) co_return Err(json_error(500, "Failed to save file: " + written.error()));
  }
  // total_ grows only after the whole part is written, so the next part's limit check counts it.
  total_ += size;

  std::optional<std::string> thumbnail_url;
  if (wants_thumbnail(content_type)) {
    const std::string thumb_name = "thumb_" + stored + ".webp";
    const std::string thumb_temp = files::staged_name("thumb", uuid);
    const int fd = file.descriptor();
    auto job = [fd, dir, thumb_name, thumb_temp] { return write_thumbnail(fd, dir, thumb_name, thumb_temp); };
    // This starting value stands if the job throws: an image that made the thumbnail code fail is
    // refused.
    imaging::Thumbnail outcome{imaging::Thumbnail::Kind::Refused, {}, "image processing failed"};
    try {
      outcome = co_await on_pool(*state_, std::move(job));
    } catch (const std::exception&) {
      // The job ended without a result; the reason above stands.
    }
    // A refused image refuses the whole request with 400 and names the client's base file name.
    if (outcome.kind == imaging::Thumbnail::Kind::Refused)
      co_return Err(json_error(400, fmt::format("'{}' was rejected: {}", base, outcome.reason)));
    if (outcome.kind == imaging::Thumbnail::Kind::Made) {
      // Recorded before the commit, so the thumbnail is also removed if the commit fails.
      written_.push_back(path_of(thumb_name));
      thumbnail_url = "/api/files/" + thumb_name;
    }
  }

  auto commit = [&file, stored] { return file.commit(stored); };
  auto committed = co_await on_pool(*state_, std::move(commit));
  if (!committed) co_return Err(json_error(500, "Failed to save file: " + committed.error()));
  written_.push_back(path_of(stored));

  JsonObject element;
  // Members may be added in any order; JsonObject::text writes them sorted by key.
  element.string("content_type", content_type).string("filename", base).integer("size", static_cast<std::int64_t>(size));
  if (thumbnail_url) {
    element.string("thumbnail_url", *thumbnail_url);
  } else {
    // thumbnail_url is always present: null for non-images and for thumbnails that could not be
    // written.
    element.null("thumbnail_url");
  }
  element.string("url", "/api/files/" + stored);
  co_return element.text();
}

net::Task<net::Response> UploadRun::run() {
  // The array is built as text and passed through raw, since each element is already finished
  // JSON.
  std::string files = "[";
  for (;;) {
    // A body that breaks off or does not parse between parts is refused like
    // one that breaks off inside a part: never an answer with fewer files.
    auto part = co_await body_.next_part();
    if (!part) co_return json_error(400, kReadError);
    // The closing delimiter was read. A body without parts answers 200 with an empty files array.
    if (!*part) break;
    auto element = co_await store_part(**part);
    // The first refused part ends the request; later parts are never read.
    if (!element) co_return std::move(element).error();
    if (files.size() > 1) files += ',';
    files += *element;
  }
  files += ']';
  co_return json_response(200, JsonObject().raw("files", std::move(files)));
}

net::Task<void> UploadRun::remove_written() {
  if (written_.empty()) co_return;
  // Moving into the capture leaves written_ empty, so a second call does nothing.
  auto job = [paths = std::move(written_)] {
    for (const std::string& path : paths) (void)files::remove_file(path);
  };
  co_await on_pool(*state_, std::move(job));
}

net::Task<std::uint64_t> read_upload_limit_mb(const HttpState& state) {
  auto lookup = [](db::Database& d) { return db::get_server_setting(d, "max_upload_size_mb"); };
  auto stored = co_await db::run(state.db, std::move(lookup));
  // A failed lookup is treated like a missing setting, which gives the 50 MB default.
  co_return upload_limit_mb(stored ? *stored : std::nullopt);
}

}  // namespace

// A missing or non-numeric setting gives 50, and 0 gives the 500 MB ceiling; any other value is
// capped, so "800" gives 500 and "20" gives 20.
std::uint64_t upload_limit_mb(const std::optional<std::string>& stored) {
  if (!stored) return 50;
  const auto number = db::parse_setting_unsigned(*stored);
  if (!number) return 50;
  if (*number == 0) return kMaxUploadMb;
  return std::min(*number, kMaxUploadMb);
}

std::string upload_base_name(const std::optional<std::string>& filename) {
  if (!filename) return "unknown";
  std::string_view name = *filename;
  const auto first = static_cast<unsigned char>(name.empty() ? 0 : name[0]);
  // Drops a drive prefix such as "C:" before splitting; (first | 0x20) folds an upper-case letter
  // to lower case.
  if (name.size() >= 2 && ((first | 0x20) >= 'a' && (first | 0x20) <= 'z') && name[1] == ':') name.remove_prefix(2);
  std::string_view last;
  // Keeps the last piece between slashes or backslashes that is neither empty nor ".":
  // "C:\\dir\\photo.png" gives "photo.png", and "dir/" gives "dir".
  while (!name.empty()) {
    const std::size_t cut = name.find_first_of("/\\");
    const std::string_view piece = name.substr(0, cut);
    if (!piece.empty() && piece != ".") last = piece;
    if (cut == std::string_view::npos) break;
    name.remove_prefix(cut + 1);
  }
  // A name made only of separators and dots, or whose last piece is "..", becomes "unknown".
  if (last.empty() || last == "..") return "unknown";
  return std::string(last);
}

std::string storable_base_name(std::string_view base) {
  std::string cleaned(base);
  // A NUL byte cannot appear in a file name, so it becomes an underscore.
  for (char& c : cleaned)
    if (c == '\0') c = '_';
  // Above kMaxStoredBase (207) bytes, a short extension is kept and the stem is cut on a character
  // boundary: a 300-byte name ending in ".jpeg" keeps ".jpeg" plus 202 bytes of stem.
  if (cleaned.size() > kMaxStoredBase) {
    const std::size_t dot = cleaned.rfind('.');
    std::string extension;
    // dot > 0 keeps a name's leading dot from counting as its extension.
    if (dot != std::string::npos && dot > 0 && cleaned.size() - dot <= kMaxKeptExtension) extension = cleaned.substr(dot);
    const std::string_view stem = std::string_view(cleaned).substr(0, cleaned.size() - extension.size());
    cleaned = std::string(cut_utf8(stem, kMaxStoredBase - extension.size())) + extension;
  }
  // "a..b" could never be fetched again: file names with ".." are refused
  // by the download.
  std::string stored;
  stored.reserve(cleaned.size());
  // Each run of two or more dots becomes one underscore, while single dots stay, so "a...b" gives
  // "a_b".
  for (std::size_t i = 0; i < cleaned.size();) {
    std::size_t run = 0;
    while (i + run < cleaned.size() && cleaned[i + run] == '.') ++run;
    if (run >= 2) {
      stored += '_';
      i += run;
    } else if (run == 1) {
      stored += '.';
      ++i;
    } else {
      stored += cleaned[i++];
    }
  }
  return stored;
}

std::string upload_content_type(const std::optional<std::string>& declared) {
  constexpr std::string_view kDefault = "application/octet-stream";
  if (!declared) return std::string(kDefault);
  // The declared text is kept whole, parameters included, when its type and subtype are tokens.
  // "image/png; x=1" stays as sent, while "image png" and "text/" fall back to
  // application/octet-stream.
  const std::string_view text = trim_blanks(*declared);
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::string(kDefault);
  // The subtype runs from the slash to the first ";" or the end, with blanks trimmed.
  const std::string_view subtype = trim_blanks(text.substr(slash + 1, text.find(';') == std::string_view::npos
                                                                          ? std::string_view::npos
                                                                          : text.find(';') - slash - 1));
  if (!is_token(text.substr(0, slash)) || !is_token(subtype)) return std::string(kDefault);
  return std::string(text);
}

bool wants_thumbnail(std::string_view content_type) {
  constexpr std::array<std::string_view, 7> kTypes = {"image/png",  "image/jpeg", "image/jpg", "image/gif",
                                                      "image/bmp",  "image/webp", "image/tiff"};
  // A prefix match, so "image/png; q=1" counts, and so does any type that merely begins with one
  // of these.
  for (std::string_view type : kTypes)
    if (content_type.starts_with(type)) return true;
  return false;
}

net::Task<net::Response> handle_upload(std::shared_ptr<HttpState> state, net::Request& request) {
  // The multipart check comes first, so a wrong Content-Type answers 400 even without a token.
  auto body = MultipartReader::open(request);
  if (!body) co_return std::move(body).error();
  auto user = co_await verify_http_token(*state, bearer_or_empty(request.headers));
  if (!user) co_return token_refusal(user.error());
  UploadRun upload(state, std::move(*body));
  // The limit is read once per request, after the token is accepted.
  upload.set_limit_mb(co_await read_upload_limit_mb(*state));
  net::Response response = co_await upload.run();
  // Any answer other than 200 removes every file already written, including those of parts stored
  // before the refused one.
  if (response.status != 200) co_await upload.remove_written();
  co_return response;
}

// Answers 413 with the current limit; the request and its body are not read.
net::Task<net::Response> handle_upload_too_large(std::shared_ptr<HttpState> state, net::Request& /*request*/) {
  const std::uint64_t limit = co_await read_upload_limit_mb(*state);
  co_return json_error(413, fmt::format("File exceeds the {} MB upload limit", limit));
}

}  // namespace qm::http
