/*
 * Checks HTTP session tokens and permissions in two tiers: first a map of passes owned by each
 * thread (AdmittedTokens), then the shared caches behind check_token (DecodedTokens, then user
 * access, then permissions). verify_http_token and require_permission both read the account
 * caches' generation stamp first, try the thread's map, fall back to check_token, and keep a pass
 * under that earlier stamp only when the account has no ban date. decode_http_token has the
 * session module verify the signature, then reads the claims again to refuse any audience and to
 * take the expiry. Store errors in permission checks are logged by a task that runs apart from the
 * answer.
 */
#include "http/gate.hpp"

#include <ctime>

#include <boost/asio/this_coro.hpp>

#include "db/database.hpp"
#include "db/run.hpp"
#include "db/user_access.hpp"
#include "db/user_lookup.hpp"
#include "http/http_state.hpp"
#include "http/log_text.hpp"
#include "http/responses.hpp"
#include "logging/log.hpp"
#include "json/reader.hpp"
#include "protocol/records.hpp"
#include "runtime/spawn.hpp"
#include "session/session_token.hpp"

namespace qm::http {

namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";

AppError invalid_token() { return AppError::auth("Invalid or expired token"); }

// Only tab and printable ASCII 0x20 to 0x7E pass. Any other control byte, or any byte of 0x80 or
// more, makes bearer_token give nothing.
bool is_header_text(std::string_view value) {
  for (char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

// Whether the JSON object `text` has the member `key` at its top level.
bool has_member(std::string_view text, std::string_view key) {
  json::Reader reader(text);
  if (reader.peek_token() != '{' || !reader.enter()) return false;
  reader.advance();
  std::string scratch;
  std::string_view name;
  // Only top-level members are compared. Each value after a key that does not match is skipped
  // whole, so an "aud" nested inside another member is not found. Malformed text gives false, the
  // same as absence.
  for (bool first = true;; first = false) {
    bool more = false;
    if (!reader.next_key(first, more) || !more) return false;
    if (!reader.read_string(name, scratch)) return false;
    if (name == key) return true;
    if (!reader.expect_colon() || !reader.skip_value()) return false;
  }
}

constexpr std::int64_t kLeewaySeconds = 60;

// The claims part of a compact token, decoded; nothing when malformed.
std::optional<std::string> claims_text(std::string_view token) {
  // The compact form is header.claims.signature, and only the text between the first two dots is
  // decoded. For "a.b.c", "b" is base64url-decoded. A token with fewer than two dots gives
  // nothing.
  std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = token.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  std::string text;
  if (!session::base64url_decode(token.substr(first + 1, second - first - 1), text)) return std::nullopt;
  return text;
}

// Generations of the user-access cache and the permission cache. A pass kept under one pair holds
// only while both still match for the queries that need them.
AdmittedTokens::Stamp account_stamp(db::Database& db) {
  return {db.user_access_cache().generation(), db.permission_cache().generation()};
}

static_assert(db::kAllPermissions.size() <= 32, "a bit per permission");
// Each permission maps to bit 1 << its index in Entry::held; the static_assert keeps the shift
// inside 32 bits. For example, index 3 gives 0b1000.
std::uint32_t permission_bit(db::Permission permission) { return 1u << static_cast<unsigned>(permission); }

// A token checked through the shared caches; `keepable` when the answer may
// be kept by the thread (no ban date on the account).
struct CheckedToken {
  HttpToken decoded;
  bool keepable = false;
};

// On a DecodedTokens hit the HMAC and JSON work is skipped, but the expiry is checked again. On a
// miss the token is fully decoded and stored. Either way, the account's access is then read and
// must admit the token's version at the current time.
net::Task<AppResult<CheckedToken>> check_token(const HttpState& state, std::string_view token,
                                               std::int64_t now_seconds) {
  std::optional<HttpToken> decoded = state.decoded_tokens->find(token);
  if (decoded) {
    if (decoded->expired(now_seconds)) co_return Err(invalid_token());
  } else {
    auto fresh = decode_http_token(state.jwt_secret, token, now_seconds);
    if (!fresh) co_return Err(std::move(fresh).error());
    state.decoded_tokens->store(token, *fresh);
    decoded = *fresh;
  }
  auto access = co_await db::get_user_access(state.db, decoded->user_id);
  if (!access) co_return Err(std::move(access).error());
  if (!access->admits(decoded->token_version, DateTime::now())) co_return Err(invalid_token());
  // A ban with a date can lapse with time alone, so only accounts without one are marked keepable.
  co_return CheckedToken{*decoded, !access->banned_until.has_value()};
}

}  // namespace

// The prefix is case-sensitive: "bearer x" is refused. "Bearer " alone gives an empty token, which
// is left for the decoder to refuse.
std::optional<std::string_view> bearer_token(const net::Headers& headers) {
  const std::string* value = headers.find("authorization");
  if (value == nullptr || !is_header_text(*value)) return std::nullopt;
  std::string_view text = *value;
  if (!text.starts_with(kBearerPrefix)) return std::nullopt;
  return text.substr(kBearerPrefix.size());
}

// Example: with exp = 1000, now = 1060 gives 1000 > 1000, which is false, so the token is not
// expired; now = 1061 gives 1001 > 1000, which is expired. While now is 60 or less, nothing
// expires, and the unsigned cast never sees a negative value.
bool HttpToken::expired(std::int64_t now_seconds) const {
  return now_seconds > kLeewaySeconds && static_cast<std::uint64_t>(now_seconds - kLeewaySeconds) > exp;
}

AppResult<HttpToken> decode_http_token(std::string_view secret, std::string_view token, std::int64_t now_seconds) {
  // Signature, algorithm, expiry and claims as the WebSocket side checks
  // them; the HTTP side tells no cause apart.
  auto identity = session::verify_session_token(secret, token, now_seconds);
  if (!identity) return Err(invalid_token());
  // No audience is configured, so a token meant for one is not for us.
  auto text = claims_text(token);
  // Claims that cannot be split or decoded are refused the same way as a token that carries an
  // audience.
  if (!text || has_member(*text, "aud")) return Err(invalid_token());
  auto claims = json::decode<Claims>(*text);
  if (!claims) return Err(invalid_token());
  return HttpToken{identity->user_id, identity->token_version, claims->exp};
}

// The transparent hash lets the lookup use the view directly. The token text is copied into a
// std::string key only when it is stored.
std::optional<HttpToken> DecodedTokens::find(std::string_view token) {
  std::lock_guard lock(mutex_);
  if (const HttpToken* found = entries_.get(token)) return *found;
  return std::nullopt;
}

void DecodedTokens::store(std::string_view token, const HttpToken& decoded) {
  std::lock_guard lock(mutex_);
  entries_.put(std::string(token), decoded);
}

// make_map is given to the slot as the way each thread's map is built, with a capacity of
// kPerThread entries.
AdmittedTokens::AdmittedTokens() : maps_(&make_map) {}

AdmittedTokens::Map AdmittedTokens::make_map() { return Map(kPerThread); }

// The access generation must match for every query. The grants generation and the permission bit
// are compared only when a permission is asked for, so a plain verify pass survives grant changes.
// Expiry is tested last.
std::optional<std::int64_t> AdmittedTokens::find(std::string_view token, Stamp now, std::int64_t now_seconds,
                                                 std::optional<db::Permission> permission) const {
  const Entry* entry = maps_.local().get(token);
  if (entry == nullptr || entry->stamp.access != now.access) return std::nullopt;
  if (permission && (entry->stamp.grants != now.grants || (entry->held & permission_bit(*permission)) == 0)) {
    return std::nullopt;
  }
  if (entry->token.expired(now_seconds)) return std::nullopt;
  return entry->token.user_id;
}

// Under the same stamp, a new permission bit is ORed into the entry, so passes for several
// permissions build up. A different stamp replaces the entry and drops the bits found under the
// old one. With no `held`, the bit is 0 and nothing is added.
void AdmittedTokens::admit(std::string_view token, const HttpToken& decoded, Stamp taken,
                           std::optional<db::Permission> held) const {
  const std::uint32_t bit = held ? permission_bit(*held) : 0;
  Map& map = maps_.local();
  if (Entry* entry = map.get(token)) {
    if (entry->stamp == taken) {
      entry->held |= bit;
    } else {
      *entry = Entry{decoded, taken, bit};
    }
    return;
  }
  map.put(std::string(token), Entry{decoded, taken, bit});
}

net::Task<AppResult<std::int64_t>> verify_http_token(const HttpState& state, std::string_view token) {
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  // Read before the look-ups: a change they may have missed moves it.
  const AdmittedTokens::Stamp stamp = account_stamp(*state.db);
  if (auto user = state.admitted_tokens.find(token, stamp, now, std::nullopt)) co_return *user;
  auto checked = co_await check_token(state, token, now);
  if (!checked) co_return Err(std::move(checked).error());
  // Only passes are kept: errors, and accounts with a ban date, always take the full check on the
  // next request.
  if (checked->keepable) state.admitted_tokens.admit(token, checked->decoded, stamp, std::nullopt);
  co_return checked->decoded.user_id;
}

// Auth errors become 401 with the error's display text; any other check_token error is logged and
// becomes 500. A 403 is not kept, so a later grant takes effect once the permission cache changes.
net::Task<Result<std::int64_t, net::Response>> require_permission(std::string_view token,
                                                                  const std::shared_ptr<HttpState>& state,
                                                                  db::Permission permission) {
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  const AdmittedTokens::Stamp stamp = account_stamp(*state->db);
  if (auto user = state->admitted_tokens.find(token, stamp, now, permission)) co_return *user;
  auto checked = co_await check_token(*state, token, now);
  if (!checked) {
    if (checked.error().kind() == AppError::Kind::Auth) co_return Err(json_error(401, checked.error().display()));
    QM_ERROR(log::kHttp, "verify_http_token DB error: {}", checked.error().display());
    co_return Err(json_error(500, "Internal server error"));
  }
  const std::int64_t user = checked->decoded.user_id;
  auto allowed = co_await db::check_permission(state->db, user, permission, std::nullopt);
  if (!allowed) {
    // The answer does not wait for the log line.
    auto executor = co_await boost::asio::this_coro::executor;
    runtime::spawn_logged(executor, log_permission_error(state->db, user, std::move(allowed).error()), log::kHttp,
                          "log_permission_error");
    co_return Err(json_error(500, "Internal server error"));
  }
  if (!*allowed) co_return Err(json_error(403, "Missing permission: " + std::string(debug_permission(permission))));
  // The pass is kept under the stamp read before the look-ups. If a change lands during them, the
  // stamp moves past the entry's, so the next request checks again.
  if (checked->keepable) state->admitted_tokens.admit(token, checked->decoded, stamp, permission);
  co_return user;
}

// The same first step as require_permission, run synchronously. A miss here only means the
// coroutine path must run.
std::optional<std::int64_t> admitted_at_once(const HttpState& state, std::string_view token,
                                             db::Permission permission) {
  const auto now = static_cast<std::int64_t>(std::time(nullptr));
  return state.admitted_tokens.find(token, account_stamp(*state.db), now, permission);
}

std::string_view debug_permission(db::Permission permission) { return db::permission_display_name(permission); }

// The name is looked up through the store and escaped, because account names come from clients.
net::Task<void> log_permission_error(std::shared_ptr<db::Database> db, std::int64_t user_id, AppError error) {
  auto lookup = [user_id](db::Database& d) { return db::get_display_name(d, user_id); };
  std::string name = co_await db::run(db, std::move(lookup));
  QM_ERROR(log::kHttp, "check_permission DB error for {}: {}", escape_for_log(name), error.display());
}

}  // namespace qm::http
