// Hot path: a channel message without links costs one trip to the store's
// threads (every check's reads at once) and a place in the message writer's
// next transaction, about 80 us of store CPU, no outgoing request, and one
// publish, by the writer, whose JSON is encoded once for every reader. The length limit and the slow-mode delay come from memory
// after their first read.

#include "handlers/chat.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "db/hot_values.hpp"
#include "db/messages.hpp"
#include "db/moderation.hpp"
#include "db/permissions.hpp"
#include "db/run.hpp"
#include "db/settings.hpp"
#include "db/store_message.hpp"
#include "handlers/delivery.hpp"
#include "logging/log.hpp"
#include "session/outgoing_requests.hpp"
#include "session/registry.hpp"

namespace qm::handlers {
namespace {

constexpr std::uint64_t kDefaultMaxMessageLength = 4000;
constexpr std::string_view kTooFast = "Sending too fast \u2014 slow down.";

// A missing, unreadable or malformed setting means the default.
std::uint64_t max_message_length(db::Database& db) {
  auto stored = db::get_server_setting_cached(db, "max_message_length");
  if (!stored || !*stored) return kDefaultMaxMessageLength;
  return db::parse_setting_unsigned(**stored).value_or(kDefaultMaxMessageLength);
}

// "@all" anywhere after full Unicode lower-casing. Only "A" and "L" lower-case
// to the letters of "@all" (and nothing lower-cases to "@"), so an ASCII
// case-insensitive search gives the same answer.
bool mentions_everyone(std::string_view content) {
  static constexpr std::string_view kMention = "@all";
  if (content.size() < kMention.size()) return false;
  for (std::size_t i = 0; i + kMention.size() <= content.size(); ++i) {
    if (content[i] == '@' && ascii_iequals(content.substr(i, kMention.size()), kMention)) return true;
  }
  return false;
}

// The quote of a reply: the parent's author and text, only when the
// requester may read the parent (message ids are sequential, so anyone could
// otherwise copy a private channel's text into a public one). Blocking.
std::optional<db::ReplyQuote> visible_quote(db::Database& db, std::int64_t user_id, std::int64_t parent_id) {
  auto target = db::get_message_target(db, parent_id);
  if (!target || !*target) return std::nullopt;
  const db::MessageTarget& place = **target;
  bool visible = false;
  if (place.channel_id) {
    auto access = db::can_access_channel(db, user_id, *place.channel_id);
    visible = access && *access;
  } else {
    visible = place.user_id == user_id || place.recipient_id == user_id;
  }
  if (!visible) return std::nullopt;
  auto quote = db::get_reply_quote(db, parent_id);
  if (!quote) return std::nullopt;
  return std::move(quote).value();
}

// Everything the checks need from the store. Reading has no effect, so one
// trip to the store's threads serves all of them; they are then acted on in
// their fixed order, and a refusal looks at nothing after it.
struct StoreChecks {
  AppResult<bool> timed_out = false;
  std::uint64_t max_length = kDefaultMaxMessageLength;
  AppResult<bool> may_mention_all = false;
  std::optional<db::ReplyQuote> quote;
  std::uint32_t slow_mode_delay = 0;
  AppResult<bool> may_send = false;
};

struct CheckInputs {
  std::int64_t user_id = 0;
  bool mentions_all = false;
  std::int64_t mention_channel = 0;  // 0 when the message names no channel
  std::optional<std::int64_t> channel_id;
  std::optional<std::int64_t> parent_id;
};

StoreChecks read_checks(db::Database& db, const CheckInputs& in) {
  StoreChecks checks;
  checks.timed_out = db::is_timed_out(db, in.user_id);
  checks.max_length = max_message_length(db);
  if (in.mentions_all) {
    checks.may_mention_all = db::check_permission(db, in.user_id, db::Permission::ManageMessages, in.mention_channel);
  }
  if (in.parent_id) checks.quote = visible_quote(db, in.user_id, *in.parent_id);
  if (in.channel_id) {
    auto delay = db::get_slow_mode_cached(db, *in.channel_id);
    checks.slow_mode_delay = delay ? *delay : 0;
    checks.may_send = db::check_permission(db, in.user_id, db::Permission::SendMessage, *in.channel_id);
  }
  return checks;
}

// g++ 12 destroys a temporary written inside a co_await expression twice:
// refusals are named before they are awaited.
Task<void> refuse(SessionContext& session, std::string text) {
  ServerMessage refusal{ServerMessage::Error{std::move(text)}};
  co_await session.reply(std::move(refusal));
}

// A slow-mode refusal's text, or nothing when the message may pass (and then
// the pass is recorded, before the permission check, as the interval starts
// with every attempt that passed this far).
std::optional<std::string> pass_slow_mode(const session::AppState& state, session::UserChannel key, std::uint32_t delay) {
  if (delay == 0) return std::nullopt;
  const runtime::Instant now = std::chrono::steady_clock::now();
  if (auto last = state.slow_mode_last_sent->last_sent(key)) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - *last).count();
    if (elapsed < static_cast<std::int64_t>(delay)) {
      return fmt::format("Slow mode is active. Please wait {} seconds between messages.",
                         static_cast<std::int64_t>(delay) - elapsed);
    }
  }
  state.slow_mode_last_sent->record(key, now);
  return std::nullopt;
}

// Drops slow-mode entries that no channel's delay can reach any more, at
// most once a minute.
Task<void> prune_slow_mode_times(const session::AppState& state) {
  if (!state.slow_mode_last_sent->claim_prune(std::chrono::steady_clock::now())) co_return;
  auto job = [](db::Database& d) { return db::get_longest_slow_mode(d); };
  auto longest = co_await db::run(state.db, std::move(job));
  if (longest) state.slow_mode_last_sent->prune(std::chrono::steady_clock::now(), std::chrono::seconds(*longest));
}

Task<void> store_and_deliver(SessionContext& session, db::NewMessage row) {
  const std::string content = row.content;
  row.rich_content = co_await session::build_message_previews(session.state.outgoing,
                                                               session.state.rich_content_regexes, content);
  // A channel message is published by the store's writer right after its
  // commit, in id order with every other message: readers see a channel's
  // messages in the order they were stored.
  const std::optional<std::int64_t> channel_id = row.channel_id;
  db::MessageStored publish;
  if (channel_id) publish = channel_chat_publisher(session.state, *channel_id);
  row.name_override.reset();
  auto storing = db::store_message(session.state.db, std::move(row), std::move(publish));
  auto saved = co_await std::move(storing);
  if (!saved) {
    QM_WARN(log::kWs, "Failed to store chat message from '{}': {}", session_log_name(session.current_user),
            saved.error().display());
    co_return;
  }
  if (channel_id) co_return;
  Message stored = std::move(saved).value();
  const MessagePlace place{stored.channel_id, stored.recipient_id};
  ServerMessage chat{ServerMessage::Chat{std::move(stored)}};
  co_await deliver_message_update(session, place, std::move(chat));
}

}  // namespace

Task<void> handle_chat_message(SessionContext& session, Message message) {
  if (!session.logged_in()) co_return;
  session::AppState& state = session.state;
  const std::int64_t user_id = session.current_user->id;

  if (!state.send_rate_limiter->check(user_id)) {
    std::string text(kTooFast);
    co_await refuse(session, std::move(text));
    co_return;
  }

  // A direct message wins over a channel.
  const bool direct = message.recipient_id.has_value();
  const std::optional<std::int64_t> channel_id = direct ? std::nullopt : message.channel_id;
  const std::optional<std::int64_t> parent_id = message.parent_id;
  const bool mentions_all = mentions_everyone(message.content);
  const CheckInputs inputs{user_id, mentions_all && !direct, message.channel_id.value_or(0), channel_id, parent_id};
  auto job = [inputs](db::Database& d) { return read_checks(d, inputs); };
  StoreChecks checks = co_await db::run(state.db, std::move(job));

  if (!checks.timed_out) {
    const std::string name = co_await resolve_display_name(state, user_id);
    QM_WARN(log::kWs, "is_timed_out check failed for {}: {}", name, checks.timed_out.error().display());
  } else if (*checks.timed_out) {
    std::string text = "You are currently timed out and cannot send messages.";
    co_await refuse(session, std::move(text));
    co_return;
  }

  const std::uint64_t length = utf8_scalar_count(message.content);
  if (length > checks.max_length) {
    std::string text = fmt::format("Message too long ({} > {} characters)", length, checks.max_length);
    co_await refuse(session, std::move(text));
    co_return;
  }

  std::optional<std::string> broadcast_mention;
  if (mentions_all) {
    if (direct) {
      std::string text = "@all cannot be used in direct messages";
      co_await refuse(session, std::move(text));
      co_return;
    }
    if (!checks.may_mention_all || !*checks.may_mention_all) {
      std::string text =
          checks.may_mention_all ? "You don't have permission to use @all" : checks.may_mention_all.error().display();
      co_await refuse(session, std::move(text));
      co_return;
    }
    broadcast_mention = "all";
  }

  // With neither a recipient nor a channel there is nowhere to put it.
  if (!direct && !channel_id) co_return;

  if (channel_id) {
    if (auto wait = pass_slow_mode(state, session::UserChannel{user_id, *channel_id}, checks.slow_mode_delay)) {
      co_await refuse(session, std::move(*wait));
      co_return;
    }
    if (checks.slow_mode_delay > 0) co_await prune_slow_mode_times(state);
    if (!checks.may_send || !*checks.may_send) {
      std::string text = checks.may_send ? "Permission denied" : checks.may_send.error().display();
      co_await refuse(session, std::move(text));
      co_return;
    }
  }

  db::NewMessage row;
  row.content = std::move(message.content);
  row.user_id = user_id;
  row.channel_id = channel_id;
  row.recipient_id = message.recipient_id;
  // A parent that is gone or hidden leaves a plain message: no quote, and no
  // parent the store would refuse or a reader could not open.
  if (checks.quote) {
    row.parent_id = parent_id;
    row.parent_author = std::move(checks.quote->author);
    row.parent_content = std::move(checks.quote->content);
  }
  row.attachments = std::move(message.attachments);
  row.mentions = std::move(message.mentions);
  row.broadcast_mention = std::move(broadcast_mention);
  co_await store_and_deliver(session, std::move(row));
}

}  // namespace qm::handlers
