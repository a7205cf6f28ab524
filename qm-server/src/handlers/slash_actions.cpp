/*
 * Carries out the moderation slash commands ban, kick, timeout, untimeout and slowmode, and turns
 * each into an answer string for the caller. run_slash_action picks the command by its exact name.
 * The command splits its arguments into Unicode-whitespace words and keeps the first two. For ban,
 * kick and timeout, the first word goes through check_action_target, which stops at the first
 * refusal. Only a target that passes is acted on through the moderation helpers, logged with actor
 * and target, and confirmed. Refusals, usage errors and store errors all come back as the answer
 * text.
 */
#include "handlers/slash_actions.hpp"

#include <charconv>
#include <limits>
#include <system_error>
#include <utility>

#include "base/utf8.hpp"
#include "db/permissions.hpp"
#include "db/run.hpp"
#include "db/user_lookup.hpp"
#include "handlers/moderation_actions.hpp"
#include "logging/log.hpp"
#include "session/registry.hpp"

namespace qm::handlers {
namespace {

// The first word names the target; the second is the action's extra value.
struct SlashActionWords {
  std::string first;
  std::string second;
};

// Words past the second are dropped, so "/ban bob spam links" gives first "bob" and second "spam".
// Missing words stay empty. `count`, when given, receives the full word count, which slowmode uses
// to require both words.
SlashActionWords action_words_of(std::string_view arguments, std::size_t* count = nullptr) {
  std::vector<std::string> words = split_action_words(arguments);
  if (count != nullptr) *count = words.size();
  SlashActionWords out;
  if (!words.empty()) out.first = std::move(words[0]);
  if (words.size() > 1) out.second = std::move(words[1]);
  return out;
}

// A failed permission check counts as not an administrator.
Task<bool> slash_target_holds_admin(const session::AppState& state, std::int64_t user_id) {
  auto granted = co_await db::check_permission(state.db, user_id, db::Permission::AdminAccess, std::nullopt);
  co_return granted && *granted;
}

// The target a word names, as the answer texts name it: by the word typed.
Task<std::optional<UserInfo>> find_action_target(const session::AppState& state, const std::string& word) {
  // The word is captured by value, because the job runs on the store's threads while this
  // coroutine is suspended.
  auto lookup = [word](db::Database& d) { return db::find_named_user(d, word); };
  auto found = co_await db::run(state.db, std::move(lookup));
  // A store error and an unknown name both yield no target, and the caller answers both as not
  // found.
  if (!found || !*found) co_return std::nullopt;
  co_return std::move(**found);
}

std::string user_not_found_text(const std::string& word) { return "User " + word + " not found"; }

// What ban, kick and timeout test before they act, in this order: the
// permission, the target, the owner and self tests, the administrator rule
// (ban and kick only; `administrator_refusal` empty for timeout) and the
// rank. The refusal text, or the target.
struct CheckedTarget {
  std::optional<UserInfo> target;
  std::string refusal;
};

Task<CheckedTarget> check_action_target(SessionContext& session, ModerationAction action, const std::string& word,
                           std::string_view administrator_refusal) {
  const session::AppState& state = session.state;
  const std::int64_t actor_id = session.current_user->id;
  CheckedTarget out;
  // The actor's right to moderate is tested before the lookup, so a caller without it gets the
  // permission refusal whether or not the name exists.
  const bool allowed = co_await may_moderate(state, actor_id);
  if (!allowed) {
    out.refusal = std::string(moderation_permission_refusal(action));
    co_return out;
  }
  std::optional<UserInfo> target = co_await find_action_target(state, word);
  if (!target) {
    out.refusal = user_not_found_text(word);
    co_return out;
  }
  if (auto refused = owner_or_self_refusal(action, actor_id, target->id)) {
    out.refusal = std::move(*refused);
    co_return out;
  }
  if (!administrator_refusal.empty()) {
    // The caller is asked first, then the target.
    const bool caller_is_admin = co_await slash_target_holds_admin(state, actor_id);
    const bool target_is_admin = co_await slash_target_holds_admin(state, target->id);
    // A refusal comes only when the target is an administrator and the caller is not. An
    // administrator acting on an administrator goes on to the rank test.
    if (target_is_admin && !caller_is_admin) {
      out.refusal = std::string(administrator_refusal);
      co_return out;
    }
  }
  if (auto refused = co_await rank_refusal(state, action, actor_id, target->id)) {
    out.refusal = std::move(*refused);
    co_return out;
  }
  // A set target with an empty refusal means every test passed.
  out.target = std::move(target);
  co_return out;
}

Task<std::string> slash_ban(SessionContext& session, std::string_view arguments) {
  SlashActionWords words = action_words_of(arguments);
  if (words.first.empty()) co_return "Usage: /ban <username> [reason]";
  CheckedTarget checked = co_await check_action_target(session, ModerationAction::Ban, words.first, "Cannot ban an administrator");
  if (!checked.target) co_return checked.refusal;
  const std::int64_t target_id = checked.target->id;
  // The action takes no length: the ban has no end.
  std::string reason = "Banned: " + words.second;
  auto banned = co_await ban_out(session.state, target_id, std::nullopt, std::move(reason));
  if (!banned) co_return banned.error().display();
  const std::string target_name = co_await resolve_display_name(session.state, target_id);
  QM_INFO(log::kWs, "'{}' banned '{}' permanently — reason: {}", session_log_name(session.current_user), target_name,
          words.second);
  // The answer names the target by the word typed, while the log uses the resolved display name.
  co_return "Banned user " + words.first;
}

Task<std::string> slash_kick(SessionContext& session, std::string_view arguments) {
  SlashActionWords words = action_words_of(arguments);
  if (words.first.empty()) co_return "Usage: /kick <username> [reason]";
  CheckedTarget checked =
      co_await check_action_target(session, ModerationAction::Kick, words.first, "Cannot kick an administrator");
  if (!checked.target) co_return checked.refusal;
  const std::int64_t target_id = checked.target->id;
  // kick_out gives no result to check, so a target that passed the tests is always reported as
  // kicked.
  co_await kick_out(session.state, target_id, words.second);
  const std::string target_name = co_await resolve_display_name(session.state, target_id);
  QM_INFO(log::kWs, "'{}' kicked '{}'", session_log_name(session.current_user), target_name);
  co_return "Kicked user " + words.first;
}

Task<std::string> slash_timeout(SessionContext& session, std::string_view arguments) {
  SlashActionWords words = action_words_of(arguments);
  if (words.first.empty()) co_return "Usage: /timeout <username> [minutes]";
  // A missing or unreadable second word gives 60 minutes: "/timeout bob 15" gives 15, and
  // "/timeout bob soon" gives 60.
  const std::int64_t minutes = parse_action_int64(words.second).value_or(60);
  // An empty administrator_refusal skips the administrator rule for timeouts.
  CheckedTarget checked = co_await check_action_target(session, ModerationAction::Timeout, words.first, {});
  if (!checked.target) co_return checked.refusal;
  const std::int64_t target_id = checked.target->id;
  auto stored = co_await time_out_account(session.state, target_id, minutes);
  if (!stored) co_return stored.error().display();
  const std::string answer = "Timed out " + words.first + " for " + std::to_string(minutes) + " minutes";
  // Named first: g++ 12 destroys a temporary of a co_await expression twice.
  ServerMessage notice(ServerMessage::Error{"You have been timed out for " + std::to_string(minutes) +
                                            " minutes and cannot send messages."});
  // The target's sessions get the notice as an Error message, and the caller gets only the
  // returned answer.
  co_await session::send_to_user(session.state, target_id, std::move(notice));
  const std::string target_name = co_await resolve_display_name(session.state, target_id);
  QM_INFO(log::kWs, "'{}' timed out '{}' for {} minutes", display_name_or_unnamed(session.current_user), target_name,
          minutes);
  co_return answer;
}

Task<std::string> slash_untimeout(SessionContext& session, std::string_view arguments) {
  SlashActionWords words = action_words_of(arguments);
  if (words.first.empty()) co_return "Usage: /untimeout <username>";
  const session::AppState& state = session.state;
  const std::int64_t actor_id = session.current_user->id;
  const bool allowed = co_await may_moderate(state, actor_id);
  if (!allowed) co_return std::string(moderation_permission_refusal(ModerationAction::UndoTimeout));
  std::optional<UserInfo> target = co_await find_action_target(state, words.first);
  if (!target) co_return user_not_found_text(words.first);
  // Untimeout uses target_refusal in place of the owner, self, administrator and rank tests that
  // check_action_target runs.
  if (auto refused = co_await target_refusal(state, ModerationAction::UndoTimeout, actor_id, target->id))
    co_return std::move(*refused);
  auto lifted = co_await lift_timeout(state, target->id);
  if (!lifted) co_return lifted.error().display();
  const std::string target_name = co_await resolve_display_name(state, target->id);
  QM_INFO(log::kWs, "'{}' removed timeout for '{}'", display_name_or_unnamed(session.current_user), target_name);
  co_return "Removed timeout from " + words.first;
}

Task<std::string> slash_slowmode(SessionContext& session, std::string_view arguments, bool gate_open) {
  std::size_t count = 0;
  SlashActionWords words = action_words_of(arguments, &count);
  // Both words are required, and a third word is ignored.
  if (count < 2) co_return "Usage: /slowmode <channel_id> <seconds>";
  // An unreadable channel word becomes 0 and is refused below, as are negative ids. An unreadable
  // seconds word becomes 0 with no refusal, so "/slowmode 7 x" stores 0 seconds.
  const std::int64_t channel_id = parse_action_int64(words.first).value_or(0);
  const std::uint32_t seconds = parse_action_uint32(words.second).value_or(0);
  if (channel_id <= 0) co_return "Invalid channel ID";
  // The id is validated before the permission check, so a bad id is answered without any store
  // call.
  const bool allowed = co_await may_set_slow_mode(session.state, session.current_user->id, channel_id, gate_open);
  if (!allowed) co_return std::string(kSlowModeRefusal);
  auto stored = co_await store_slow_mode(session.state, channel_id, seconds);
  if (!stored) co_return stored.error().display();
  QM_INFO(log::kWs, "'{}' set slow mode to {} seconds for channel {}", display_name_or_unnamed(session.current_user),
          seconds, channel_id);
  // Lists are pushed only after the delay has been stored successfully.
  co_await push_channel_lists(session.state);
  co_return "Set slow mode to " + std::to_string(seconds) + " seconds on channel " + std::to_string(channel_id);
}

}  // namespace

// Runs of any Unicode white space separate words and never produce empty ones, so "  bob   5 "
// gives "bob" and "5". Each other scalar is re-encoded into the current word one at a time.
std::vector<std::string> split_action_words(std::string_view arguments) {
  std::vector<std::string> words;
  std::string word;
  for (char32_t scalar : utf8_scalars(arguments)) {
    if (is_unicode_white_space(scalar)) {
      if (!word.empty()) words.push_back(std::move(word));
      // clear() makes the moved-from string empty before it collects the next word.
      word.clear();
    } else {
      append_utf8(word, scalar);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

std::optional<std::int64_t> parse_action_int64(std::string_view word) {
  bool negative = false;
  // Only one sign is taken. A second sign or a leading space then fails the digit test, as in
  // "+-5".
  if (!word.empty() && (word.front() == '+' || word.front() == '-')) {
    negative = word.front() == '-';
    word.remove_prefix(1);
  }
  if (word.empty() || word.front() < '0' || word.front() > '9') return std::nullopt;
  // The magnitude as unsigned, so that the lowest value reads too.
  std::uint64_t magnitude = 0;
  // The whole word is read as uint64. A value beyond uint64's range sets an error and is refused.
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), magnitude);
  // Trailing characters, as in "12ab", leave end short of the word's end and are refused.
  if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  // A negative word may reach one past kMax: "-9223372036854775808" gives the minimum, while the
  // same digits without a sign were refused above.
  if (magnitude > kMax + 1) return std::nullopt;
  // The minimum is returned directly, because negating kMax + 1 as int64 would overflow.
  if (magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

std::optional<std::uint32_t> parse_action_uint32(std::string_view word) {
  // Only "+" is accepted. "-3" fails the digit test, and anything above 4294967295 fails
  // from_chars as out of range.
  if (!word.empty() && word.front() == '+') word.remove_prefix(1);
  if (word.empty() || word.front() < '0' || word.front() > '9') return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), value);
  if (error != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return value;
}

// `arguments` lives in this coroutine's frame, so the string_view each command receives stays
// valid until the awaited command returns.
Task<std::string> run_slash_action(SessionContext& session, std::string action, std::string arguments,
                                   bool gate_open) {
  // Names match exactly and case-sensitively, so "Ban" falls through to the unknown-action answer.
  if (action == "ban") co_return co_await slash_ban(session, arguments);
  if (action == "kick") co_return co_await slash_kick(session, arguments);
  if (action == "timeout") co_return co_await slash_timeout(session, arguments);
  if (action == "untimeout") co_return co_await slash_untimeout(session, arguments);
  if (action == "slowmode") co_return co_await slash_slowmode(session, arguments, gate_open);
  co_return "Unknown action: " + action;
}

}  // namespace qm::handlers
