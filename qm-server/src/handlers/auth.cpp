#include "handlers/auth.hpp"

#include <fmt/format.h>

#include "db/run.hpp"
#include "db/settings.hpp"
#include "db/moderation.hpp"
#include "db/user_lookup.hpp"
#include "db/users.hpp"
#include "handlers/session_start.hpp"
#include "base/utf8.hpp"
#include "base/version.hpp"
#include "session/security.hpp"
#include "session/session_ready.hpp"
#include "session/store_calls.hpp"

namespace qm::handlers {

namespace {

constexpr std::size_t kMaxUsernameLength = 32;

ServerMessage auth_error(AuthError kind, std::string message) {
  return ServerMessage(ServerMessage::Auth{AuthResponse(AuthResponse::Error{kind, std::move(message)})});
}

// True (after the refusal) when the client is older than we serve.
Task<bool> refuse_outdated(SessionContext& session, std::uint32_t protocol_version) {
  if (protocol_version >= kMinProtocolVersion) co_return false;
  {
    ServerMessage out = auth_error(
      AuthError::VersionMismatch,
      fmt::format("Client outdated (v{}). Please update to v{} or newer.", protocol_version, kMinProtocolVersion));
    co_await session.reply(std::move(out));
  }
  co_return true;
}

// Counts the failure against the address, and tells the client when this
// one got the address banned.
Task<void> count_failed_login(SessionContext& session) {
  if (co_await session::record_failed_login(session.state, session.client_ip)) {
    {
      ServerMessage out = ServerMessage(
        ServerMessage::Error{"Too many failed login attempts — this address is temporarily banned."});
      co_await session.reply(std::move(out));
    }
  }
}

}  // namespace

Task<void> handle_auth(SessionContext& session, AuthRequest request) {
  if (auto* login = std::get_if<AuthRequest::Login>(&request.value)) {
    co_await handle_login(session, std::move(*login));
  } else if (auto* registration = std::get_if<AuthRequest::Register>(&request.value)) {
    co_await handle_register(session, std::move(*registration));
  } else {
    co_await handle_token_login(session, std::move(std::get<AuthRequest::TokenLogin>(request.value)));
  }
}

Task<void> handle_login(SessionContext& session, AuthRequest::Login request) {
  if (co_await refuse_outdated(session, request.protocol_version)) co_return;
  auto result =
      co_await db::login_user(session.state.db, std::move(request.username), std::move(request.password));
  if (!result) {
    // Which check failed stays on the server: an unknown name, a wrong
    // password and a store failure look the same to the client.
    if (result.error().kind() == AppError::Kind::Banned) {
      {
        ServerMessage out = auth_error(AuthError::Banned, "Your account has been banned.");
        co_await session.reply(std::move(out));
      }
    } else {
      {
        ServerMessage out = auth_error(AuthError::InvalidCredentials, "Invalid credentials");
        co_await session.reply(std::move(out));
      }
    }
    co_await count_failed_login(session);
    co_return;
  }
  co_await start_authenticated_session(session, std::move(result->user), result->token_version, AuthVariant::Login);
}

Task<void> handle_register(SessionContext& session, AuthRequest::Register request) {
  if (co_await refuse_outdated(session, request.protocol_version)) co_return;
  auto read_setting = [](db::Database& d) { return db::get_server_setting(d, "allow_registration"); };
  auto allowed = co_await db::run(session.state.db, std::move(read_setting));
  if (allowed && *allowed && **allowed == "false") {
    {
      ServerMessage out = auth_error(AuthError::Other, "Registration is disabled on this server.");
      co_await session.reply(std::move(out));
    }
    co_return;
  }
  std::string username(qm::trim_unicode_white_space(request.username));
  const std::size_t length = utf8_scalar_count(username);
  if (length < 1 || length > kMaxUsernameLength) {
    {
      ServerMessage out = auth_error(AuthError::InvalidCredentials, "Username must be 1-32 characters.");
      co_await session.reply(std::move(out));
    }
    co_return;
  }
  auto created = co_await db::create_user(session.state.db, std::move(username), std::move(request.password),
                                          std::move(request.display_name), false);
  if (!created) {
    {
      ServerMessage out = auth_error(AuthError::Other, "Registration failed");
      co_await session.reply(std::move(out));
    }
    co_return;
  }
  co_await start_authenticated_session(session, std::move(*created), 0, AuthVariant::Register);
}

Task<void> handle_token_login(SessionContext& session, AuthRequest::TokenLogin request) {
  if (co_await refuse_outdated(session, request.protocol_version)) co_return;
  auto identity = session::verify_session_token(session.state.jwt_secret, request.token);
  // The token version, the account and its ban: from the user list the
  // starting states share while the store's list is unchanged, else in one
  // trip to the store's threads and one statement. A trip costs two thread
  // hand-offs, and each statement takes SQLite's read lock and gives it
  // back (two fcntl calls); a storm of reconnecting clients pays them per
  // log-in.
  AppResult<db::TokenAccount> account = db::TokenAccount{};
  if (identity) {
    auto kept = session.state.user_list_text->kept_token_account(*session.state.db, identity->user_id, DateTime::now());
    if (kept) {
      account = std::move(*kept);
    } else {
      auto job = [user_id = identity->user_id](db::Database& d) { return db::get_token_account(d, user_id); };
      account = co_await db::run(session.state.db, std::move(job));
    }
  }
  std::optional<std::string> refusal;
  if (!identity) {
    refusal = identity.error().display();
  } else if (!account) {
    refusal = account.error().display();
  } else if (account->token_version != identity->token_version) {
    refusal = AppError::auth("Session has been revoked. Please log in again.").display();
  } else if (!account->user || !*account->user) {
    // The account comes from the store; the name inside the token is not used.
    refusal = "Invalid session";
  }
  if (refusal) {
    {
      ServerMessage out = auth_error(AuthError::InvalidCredentials, std::move(*refusal));
      co_await session.reply(std::move(out));
    }
    co_await count_failed_login(session);
    co_return;
  }
  if (account->banned) {
    {
      ServerMessage out = auth_error(AuthError::Banned, "Your account has been banned.");
      co_await session.reply(std::move(out));
    }
    co_return;
  }
  co_await start_authenticated_session(session, std::move(**account->user), account->token_version,
                                       AuthVariant::TokenLogin);
}

}  // namespace qm::handlers
