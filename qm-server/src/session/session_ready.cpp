#include "session/session_ready.hpp"

#include <optional>
#include <string>
#include <utility>

#include "db/channels.hpp"
#include "db/dm_state.hpp"
#include "db/permissions.hpp"
#include "db/run.hpp"
#include "db/user_lookup.hpp"
#include "metrics/metrics_collector.hpp"
#include "session/relay_figures.hpp"

#if __has_include("db/webhooks.hpp")
#include "db/webhooks.hpp"
#define QM_WS_HAVE_SLASH_COMMANDS 1
#endif

namespace qm::session {

// Permissions, unread counts and the user list.
struct AccountReads {
  std::vector<PermissionGrant> permissions;
  std::unordered_map<std::int64_t, std::int64_t> unread;
  std::optional<std::vector<db::UserListRow>> users;  // none: the read failed
};

// The user's own lists and profile, and the slash commands.
struct ProfileReads {
  std::vector<std::int64_t> ignored;
  std::vector<std::int64_t> recent_partners;
  std::unordered_map<std::int64_t, std::int32_t> levels;
  std::optional<std::string> avatar_url;
  std::optional<std::string> avatar_color;
  std::optional<std::string> accent_color;
  std::vector<SlashCommand> slash_commands;
};

namespace {

// Every read gives its empty value when it fails: the session starts with
// what could be read rather than not at all.
template <class T>
T or_empty(AppResult<T> read) {
  return read ? std::move(*read) : T{};
}

AccountReads read_account(db::Database& d, std::int64_t user_id) {
  AccountReads out;
  if (auto granted = db::get_user_permissions(d, user_id)) {
    out.permissions.reserve(granted->size());
    for (const auto& [permission, channel] : *granted)
      out.permissions.emplace_back(std::string(db::permission_name(permission)), channel);
  }
  out.unread = or_empty(db::get_dm_unread_counts(d, user_id));
  if (auto users = db::get_all_users(d)) out.users = std::move(*users);
  return out;
}

#ifdef QM_WS_HAVE_SLASH_COMMANDS
std::vector<SlashCommand> read_slash_commands(db::Database& d, std::int64_t user_id) {
  auto rows = db::get_slash_commands(d);
  if (!rows) return {};
  std::vector<SlashCommand> commands = db::convert_slash_commands(*rows);
  // A webhook command's address is where the server posts on the members'
  // behalf; whoever holds it can post there too. Only those who may manage
  // the commands see it: manage_webhooks server-wide or the administration
  // gate (admin_access passes every check, manage_permissions is asked too).
  const auto holds = [&](db::Permission permission) {
    auto granted = db::check_permission(d, user_id, permission, std::nullopt);
    return granted && *granted;
  };
  if (!holds(db::Permission::ManageWebhooks) && !holds(db::Permission::ManagePermissions)) {
    for (SlashCommand& command : commands) command.webhook_url.reset();
  }
  return commands;
}
#else
std::vector<SlashCommand> read_slash_commands(db::Database&, std::int64_t) { return {}; }
#endif

ProfileReads read_profile(db::Database& d, std::int64_t user_id) {
  ProfileReads out;
  out.ignored = or_empty(db::get_ignored_users(d, user_id));
  out.recent_partners = or_empty(db::get_recent_dm_partners(d, user_id));
  out.levels = or_empty(db::get_notification_levels(d, user_id));
  if (auto user = db::get_user_by_id(d, user_id); user && *user) out.avatar_url = (*user)->avatar_url;
  if (auto color = db::get_avatar_color(d, user_id)) out.avatar_color = std::move(*color);
  if (auto color = db::get_accent_color(d, user_id)) out.accent_color = std::move(*color);
  out.slash_commands = read_slash_commands(d, user_id);
  return out;
}

std::int64_t unread_from(const std::unordered_map<std::int64_t, std::int64_t>& unread, std::int64_t partner) {
  auto found = unread.find(partner);
  return found == unread.end() ? 0 : found->second;
}

}  // namespace

std::vector<NotificationLevel> collect_session_ready_list(
    const std::vector<Channel>& channels, const std::unordered_map<std::int64_t, std::int32_t>& levels) {
  std::vector<NotificationLevel> out;
  for (const Channel& channel : channels) {
    if (!channel.is_text) continue;
    auto found = levels.find(channel.id);
    out.emplace_back(channel.id, found == levels.end() ? 0 : found->second);
  }
  return out;
}

UserListEntry to_user_list_entry(const db::UserListRow& row, const std::unordered_set<std::int64_t>& online,
                                 const std::unordered_map<std::int64_t, std::int64_t>& unread, DateTime now) {
  UserListEntry entry;
  entry.id = row.user.id;
  entry.username = row.user.username;
  entry.display_name = row.user.display_name;
  entry.avatar_url = row.user.avatar_url;
  entry.avatar_color = row.user.avatar_color;
  entry.accent_color = row.user.accent_color;
  entry.created_at = row.user.created_at;
  entry.last_seen = row.user.last_seen;
  entry.groups.reserve(row.groups.size());
  for (const db::UserGroupEntry& group : row.groups) {
    UserGroup listed;
    listed.id = group.id;
    listed.name = group.name;
    listed.color = group.color;
    listed.position = group.position;
    listed.created_at = now;
    entry.groups.push_back(std::move(listed));
  }
  entry.is_online = online.contains(row.user.id);
  entry.unread_count = unread_from(unread, row.user.id);
  if (row.timeout_until) {
    if (auto until = parse_rfc3339(*row.timeout_until); until && *until > now) entry.timeout_until = until->seconds;
  }
  return entry;
}

InitialStateReads read_initial_state(db::Database& d, std::int64_t user_id) {
  AccountReads account = read_account(d, user_id);
  ProfileReads profile = read_profile(d, user_id);
  return InitialStateReads{std::make_shared<AccountReads>(std::move(account)),
                           std::make_shared<ProfileReads>(std::move(profile))};
}

boost::asio::awaitable<ServerMessage> build_initial_state(std::vector<Channel> channels, InitialStateReads reads,
                                                          const AppState& state) {
  AccountReads& account = *reads.account;
  ProfileReads& profile = *reads.profile;
  ServerMessage::SessionReady ready;
  ready.user_permissions = std::move(account.permissions);
  if (account.users) {
    const std::unordered_set<std::int64_t> online = co_await state.metrics->get_online_users();
    const DateTime now = DateTime::now();
    ready.social_users.reserve(account.users->size());
    for (const db::UserListRow& row : *account.users)
      ready.social_users.push_back(to_user_list_entry(row, online, account.unread, now));
  }
  ready.recent_dms.reserve(profile.recent_partners.size());
  for (std::int64_t partner : profile.recent_partners)
    ready.recent_dms.emplace_back(partner, unread_from(account.unread, partner));
  ready.ignored_users = std::move(profile.ignored);
  ready.channel_notification_levels = collect_session_ready_list(channels, profile.levels);
  ready.current_user_avatar_url = std::move(profile.avatar_url);
  ready.current_user_avatar_color = std::move(profile.avatar_color);
  ready.current_user_accent_color = std::move(profile.accent_color);
  ready.slash_commands = std::move(profile.slash_commands);
  const RelayPorts ports = relay_ports(state);
  ready.voice_port = ports.voice;
  ready.video_port = ports.video;
  ready.channels = std::move(channels);
  co_return ServerMessage(std::move(ready));
}

boost::asio::awaitable<ServerMessage> send_initial_state(std::vector<Channel> channels, const AppState& state,
                                                         std::int64_t user_id) {
  auto job = [user_id](db::Database& d) { return read_initial_state(d, user_id); };
  InitialStateReads reads = co_await db::run(state.db, std::move(job));
  co_return co_await build_initial_state(std::move(channels), std::move(reads), state);
}

}  // namespace qm::session
