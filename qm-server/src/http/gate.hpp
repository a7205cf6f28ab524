#pragma once

// The token and permission gate of the HTTP API: the Bearer form of the
// Authorization header, the session-token check every route but the
// incoming webhook makes, and the permission check of the drive routes.
//
// Budget per request once the thread has admitted the token before: one map
// look-up of this thread's own (AdmittedTokens), two atomic loads, no lock,
// no copy of the token text and no coroutine below the caller's. The first
// request of a token on a thread takes the shared caches: three map look-ups
// under short locks (token, account, standing and grants), no query and no
// hop to the store's threads.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "base/result.hpp"
#include "db/permissions.hpp"
#include "network/http_message.hpp"
#include "runtime/lru_map.hpp"
#include "runtime/thread_slot.hpp"

namespace qm::db {
class Database;
}

namespace qm::http {

struct HttpState;

// The token of the first Authorization header when its value is made of
// visible ASCII and tabs only and begins with "Bearer " exactly; the token
// is the rest, unchanged (it may be empty).
std::optional<std::string_view> bearer_token(const net::Headers& headers);

// What a session token says once its signature (HS256 only, compared in
// constant time), expiry (60 s of leeway) and subject check out; a token
// that names an audience is refused.
struct HttpToken {
  std::int64_t user_id = 0;
  std::int64_t token_version = 0;
  std::uint64_t exp = 0;  // Unix seconds

  // Expired more than the 60 s of leeway ago.
  bool expired(std::int64_t now_seconds) const;
};
AppResult<HttpToken> decode_http_token(std::string_view secret, std::string_view token, std::int64_t now_seconds);

// The maps of tokens below are looked up by the token's text as it came,
// without a copy of it.
struct TokenTextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// Tokens already decoded, by their whole text, so that a client sending one
// token with every request pays for its HMAC and JSON once; the expiry is
// checked again on each use. Least recently used tokens leave first.
class DecodedTokens {
 public:
  explicit DecodedTokens(std::size_t capacity) : entries_(capacity) {}
  std::optional<HttpToken> find(std::string_view token);
  void store(std::string_view token, const HttpToken& decoded);

 private:
  std::mutex mutex_;
  runtime::LruMap<std::string, HttpToken, TokenTextHash, std::equal_to<>> entries_;
};

// The tokens each I/O thread admitted, with the permissions it found held,
// so that a client sending one token with every request is answered from
// the thread's own map, without a lock. An answer holds while the account
// caches' generations it was given under stay put: every change of a token
// version, ban, account, membership or grant moves one of them (the
// writers invalidate those caches once the change is stored), and then the
// thread checks again through the shared caches. The expiry is checked on
// each use. Only passes are kept, and only for accounts without any ban
// date (whose answer cannot change with the time alone).
class AdmittedTokens {
 public:
  // The account caches' generations an answer was given under.
  struct Stamp {
    std::uint64_t access = 0;
    std::uint64_t grants = 0;
    friend bool operator==(const Stamp&, const Stamp&) = default;
  };

  AdmittedTokens();

  // The user id when this thread admitted the token under `now` (and found
  // `permission` held, when one is given) and it has not expired.
  std::optional<std::int64_t> find(std::string_view token, Stamp now, std::int64_t now_seconds,
                                   std::optional<db::Permission> permission) const;
  // Keeps a pass given under `taken` (the stamp read before the look-ups
  // that gave it), with `held` found held.
  void admit(std::string_view token, const HttpToken& decoded, Stamp taken,
             std::optional<db::Permission> held) const;

 private:
  // Tokens per thread: a few hundred kilobytes at most.
  static constexpr std::size_t kPerThread = 1024;
  struct Entry {
    HttpToken token;
    Stamp stamp;
    std::uint32_t held = 0;  // a bit per permission
  };
  using Map = runtime::LruMap<std::string, Entry, TokenTextHash, std::equal_to<>>;
  static Map make_map();
  // Each thread's own: not part of what the object holds for others.
  mutable runtime::ThreadSlot<Map> maps_;
};

// The user id of a session token that is still good: decoded as above, not
// older than the account's token version and not of a banned account (an
// id without an account passes). Auth "Invalid or expired token" for every
// refusal; Database when the account could not be read.
net::Task<AppResult<std::int64_t>> verify_http_token(const HttpState& state, std::string_view token);

// The user id when the token passes and the user holds `permission`
// server-wide; else the finished refusal: 401 {"error": "Authentication
// error: Invalid or expired token"}, 403 {"error": "Missing permission:
// DriveRead"}, or 500 {"error": "Internal server error"} when the store
// failed (logged by a task of its own).
net::Task<Result<std::int64_t, net::Response>> require_permission(std::string_view token,
                                                                  const std::shared_ptr<HttpState>& state,
                                                                  db::Permission permission);

// require_permission's pass when this thread gave it for the token before
// and nothing changed since (AdmittedTokens), without a coroutine; nothing
// when the full check must run.
std::optional<std::int64_t> admitted_at_once(const HttpState& state, std::string_view token,
                                             db::Permission permission);

// "DriveRead" for drive_read, and so on.
std::string_view debug_permission(db::Permission permission);

// One ERROR line "check_permission DB error for <name>: <error>".
net::Task<void> log_permission_error(std::shared_ptr<db::Database> db, std::int64_t user_id, AppError error);

}  // namespace qm::http
