#include "session/session_ready.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "db/channels.hpp"
#include "db/dm_state.hpp"
#include "db/permissions.hpp"
#include "db/run.hpp"
#include "db/user_lookup.hpp"
#include "json/codec.hpp"
#include "json/writer.hpp"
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
  std::shared_ptr<const UserListPieces> users;  // none: the read failed
};

// One state of the user list: its rows, and the list's JSON with the parts
// that differ between messages cut out. The text is one block, so that a
// message copies it in a few long runs rather than a few short strings per
// user from all over the heap (copying the list was a tenth of a log-in's
// CPU in a storm).
struct UserListPieces {
  // What goes into a cut, for the row it belongs to.
  enum class Field : std::uint8_t { Now, Online, Unread, Timeout };
  struct Cut {
    std::uint32_t at = 0;  // offset in `text`
    Field field = Field::Now;
    std::uint32_t row = 0;
  };
  std::uint64_t generation = 0;
  std::vector<db::UserListRow> rows;
  // Each row's user id and index, by id.
  std::vector<std::pair<std::int64_t, std::uint32_t>> by_id;
  // False when the entries did not encode as expected (a record changed
  // shape): the messages then encode the rows whole.
  bool written = false;
  std::string text;
  std::vector<Cut> cuts;
  // Per row: its id and the end of its time-out, if it has one.
  std::vector<std::int64_t> ids;
  std::vector<std::optional<DateTime>> timeouts;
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

// The account's reads, on the connection of the caller's read transaction;
// `permissions` were read in it, `users` before it.
AccountReads read_account(db::Connection& snapshot, std::int64_t user_id, AppResult<db::PermissionList> permissions,
                          std::shared_ptr<const UserListPieces> users) {
  AccountReads out;
  if (permissions) {
    out.permissions.reserve(permissions->size());
    for (const auto& [permission, channel] : *permissions)
      out.permissions.emplace_back(std::string(db::permission_name(permission)), channel);
  }
  out.unread = or_empty(db::get_dm_unread_counts(snapshot, user_id));
  out.users = std::move(users);
  return out;
}

#ifdef QM_WS_HAVE_SLASH_COMMANDS
std::vector<SlashCommand> read_slash_commands(db::Connection& snapshot) {
  auto rows = db::get_slash_commands(snapshot);
  if (!rows) return {};
  return db::convert_slash_commands(*rows);
}

// After the transaction, through the permission cache: a check that misses
// it loads the grants on a connection of its own.
void hide_webhook_addresses(db::Database& d, std::int64_t user_id, std::vector<SlashCommand>& commands) {
  // A webhook command's address is where the server posts on the members'
  // behalf; whoever holds it can post there too. Only those who may manage
  // the commands see it: manage_webhooks server-wide or the administration
  // gate (admin_access passes every check, manage_permissions is asked too).
  const auto holds = [&](db::Permission permission) {
    auto granted = db::check_permission(d, user_id, permission, std::nullopt);
    return granted && *granted;
  };
  if (commands.empty()) return;
  if (!holds(db::Permission::ManageWebhooks) && !holds(db::Permission::ManagePermissions)) {
    for (SlashCommand& command : commands) command.webhook_url.reset();
  }
}
#else
std::vector<SlashCommand> read_slash_commands(db::Connection&) { return {}; }
void hide_webhook_addresses(db::Database&, std::int64_t, std::vector<SlashCommand>&) {}
#endif

ProfileReads read_profile(db::Connection& snapshot, std::int64_t user_id) {
  ProfileReads out;
  out.ignored = or_empty(db::get_ignored_users(snapshot, user_id));
  out.recent_partners = or_empty(db::get_recent_dm_partners(snapshot, user_id));
  out.levels = or_empty(db::get_notification_levels(snapshot, user_id));
  // The three come from the one row.
  if (auto user = db::get_user_by_id(snapshot, user_id)) {
    if (*user) {
      out.avatar_url = std::move((*user)->avatar_url);
      out.avatar_color = std::move((*user)->avatar_color);
      out.accent_color = std::move((*user)->accent_color);
    }
  } else {
    // The row did not read whole: the colours may still read on their own.
    if (auto color = db::get_avatar_color(snapshot, user_id)) out.avatar_color = std::move(*color);
    if (auto color = db::get_accent_color(snapshot, user_id)) out.accent_color = std::move(*color);
  }
  out.slash_commands = read_slash_commands(snapshot);
  return out;
}

std::int64_t unread_from(const std::unordered_map<std::int64_t, std::int64_t>& unread, std::int64_t partner) {
  auto found = unread.find(partner);
  return found == unread.end() ? 0 : found->second;
}

// How an entry ends with no group, no time-out, offline and nothing
// unread, and how a group ends after its creation time: the fields that
// differ between messages come last in both records.
constexpr std::string_view kEntryEnd =
    R"("groups":[],"permissions":[],"is_online":false,"unread_count":0,"timeout_until":null})";
constexpr std::string_view kGroupsOpen = R"("groups":[)";
constexpr std::string_view kAfterGroups = R"(],"permissions":[],"is_online":)";
constexpr std::string_view kBeforeUnread = R"(,"unread_count":)";
constexpr std::string_view kBeforeTimeout = R"(,"timeout_until":)";
constexpr std::string_view kGroupEnd = R"(,"member_count":null})";

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Appends the row to the pieces: the codec's own encoding of the entry with
// the varying fields at known values, cut where those values begin. False
// when the encoding does not end as expected.
bool write_row(UserListPieces& pieces, std::uint32_t index, const db::UserListRow& row) {
  using Field = UserListPieces::Field;
  const DateTime epoch{};
  UserListEntry entry = to_user_list_entry(row, {}, {}, epoch);
  std::vector<UserGroup> groups = std::move(entry.groups);
  entry.groups.clear();
  entry.is_online = false;
  entry.unread_count = 0;
  entry.timeout_until.reset();
  std::string head;
  json::Codec<UserListEntry>::write(head, entry);
  if (!ends_with(head, kEntryEnd)) return false;
  head.resize(head.size() - kEntryEnd.size());
  std::string& text = pieces.text;
  const auto cut = [&](Field field) {
    pieces.cuts.push_back(UserListPieces::Cut{static_cast<std::uint32_t>(text.size()), field, index});
  };
  if (index > 0) text += ',';
  text += head;
  text += kGroupsOpen;
  std::string time_end;
  json::write_datetime(time_end, epoch);
  time_end += kGroupEnd;
  bool first_group = true;
  for (const UserGroup& group : groups) {
    std::string group_text;
    json::Codec<UserGroup>::write(group_text, group);
    if (!ends_with(group_text, time_end)) return false;
    group_text.resize(group_text.size() - time_end.size());
    if (!first_group) text += ',';
    first_group = false;
    text += group_text;
    cut(Field::Now);
    text += kGroupEnd;
  }
  text += kAfterGroups;
  cut(Field::Online);
  text += kBeforeUnread;
  cut(Field::Unread);
  text += kBeforeTimeout;
  cut(Field::Timeout);
  text += '}';
  std::optional<DateTime> until;
  if (row.timeout_until) until = parse_rfc3339(*row.timeout_until);
  pieces.ids.push_back(row.user.id);
  pieces.timeouts.push_back(until);
  return true;
}

// At least the size of the list write_user_list writes: the time is some
// 30 bytes, the other values at most 20; rows encoded whole take a generous
// size each.
std::size_t list_size_bound(const UserListPieces& pieces) {
  return pieces.written ? pieces.text.size() + 48 * pieces.cuts.size() : 320 * pieces.rows.size();
}

std::shared_ptr<const UserListPieces> write_pieces(std::uint64_t generation, std::vector<db::UserListRow> rows) {
  auto pieces = std::make_shared<UserListPieces>();
  pieces->generation = generation;
  pieces->rows = std::move(rows);
  pieces->by_id.reserve(pieces->rows.size());
  for (std::size_t i = 0; i < pieces->rows.size(); ++i)
    pieces->by_id.emplace_back(pieces->rows[i].user.id, static_cast<std::uint32_t>(i));
  std::sort(pieces->by_id.begin(), pieces->by_id.end());
  pieces->text += '[';
  pieces->written = pieces->rows.size() < std::numeric_limits<std::uint32_t>::max();
  for (std::size_t i = 0; i < pieces->rows.size() && pieces->written; ++i)
    pieces->written = write_row(*pieces, static_cast<std::uint32_t>(i), pieces->rows[i]);
  pieces->text += ']';
  if (!pieces->written || pieces->text.size() >= std::numeric_limits<std::uint32_t>::max()) {
    pieces->written = false;
    pieces->text.clear();
    pieces->cuts.clear();
    pieces->ids.clear();
    pieces->timeouts.clear();
  }
  pieces->text.shrink_to_fit();
  pieces->cuts.shrink_to_fit();
  return pieces;
}

}  // namespace

std::shared_ptr<const UserListPieces> UserListText::current(db::Database& d) {
  // Read before the rows: a change committed after this count moves it, so
  // rows kept under it are never taken for newer than they are.
  const std::uint64_t generation = d.user_list_watch().generation();
  {
    std::lock_guard lock(mutex_);
    if (kept_ && kept_->generation == generation) return kept_;
  }
  auto rows = db::get_all_users(d);
  if (!rows) return nullptr;
  auto pieces = write_pieces(generation, std::move(*rows));
  std::lock_guard lock(mutex_);
  if (!kept_ || kept_->generation <= generation) kept_ = pieces;
  return pieces;
}

std::optional<db::TokenAccount> UserListText::kept_token_account(const db::Database& d, std::int64_t user_id,
                                                                 DateTime now) {
  std::shared_ptr<const UserListPieces> pieces;
  {
    std::lock_guard lock(mutex_);
    pieces = kept_;
  }
  // Rows kept under the count they were labelled with are at least as new
  // as the store while the count has not moved (see current()).
  if (!pieces || pieces->generation != d.user_list_watch().generation()) return std::nullopt;
  const auto found = std::lower_bound(pieces->by_id.begin(), pieces->by_id.end(),
                                      std::pair<std::int64_t, std::uint32_t>{user_id, 0});
  if (found == pieces->by_id.end() || found->first != user_id) return std::nullopt;
  const db::UserListRow& row = pieces->rows[found->second];
  db::TokenAccount account;
  account.token_version = row.token_version;
  account.user = std::optional<UserInfo>(row.user);
  account.banned = db::is_banned(row.banned_until, now);
  return account;
}

std::vector<std::uint8_t> online_rows(const UserListPieces& pieces, const std::unordered_set<std::int64_t>& online) {
  std::vector<std::uint8_t> flags(pieces.rows.size());
  for (std::size_t i = 0; i < pieces.rows.size(); ++i) flags[i] = online.contains(pieces.rows[i].user.id) ? 1 : 0;
  return flags;
}

void write_user_list(std::string& out, const UserListPieces& pieces, std::span<const std::uint8_t> online,
                     const std::unordered_map<std::int64_t, std::int64_t>& unread, DateTime now) {
  using Field = UserListPieces::Field;
  const auto is_online = [&](std::size_t i) { return i < online.size() && online[i] != 0; };
  if (!pieces.written) {
    std::unordered_set<std::int64_t> online_ids;
    for (std::size_t i = 0; i < pieces.rows.size(); ++i)
      if (is_online(i)) online_ids.insert(pieces.rows[i].user.id);
    std::vector<UserListEntry> entries;
    entries.reserve(pieces.rows.size());
    for (const db::UserListRow& row : pieces.rows) entries.push_back(to_user_list_entry(row, online_ids, unread, now));
    json::Codec<std::vector<UserListEntry>>::write(out, entries);
    return;
  }
  std::string now_text;
  json::write_datetime(now_text, now);
  out.reserve(out.size() + list_size_bound(pieces));
  const char* const text = pieces.text.data();
  std::size_t from = 0;
  for (const UserListPieces::Cut& cut : pieces.cuts) {
    out.append(text + from, cut.at - from);
    from = cut.at;
    switch (cut.field) {
      case Field::Now:
        out += now_text;
        break;
      case Field::Online:
        json::write_bool(out, is_online(cut.row));
        break;
      case Field::Unread:
        json::write_integer(out, unread.empty() ? 0 : unread_from(unread, pieces.ids[cut.row]));
        break;
      case Field::Timeout:
        if (const auto& until = pieces.timeouts[cut.row]; until && *until > now) {
          json::write_integer(out, until->seconds);
        } else {
          json::write_null(out);
        }
        break;
    }
  }
  out.append(text + from, pieces.text.size() - from);
}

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

InitialStateReads read_initial_state(db::Connection& snapshot, std::int64_t user_id,
                                     AppResult<db::PermissionList> permissions,
                                     std::shared_ptr<const UserListPieces> users) {
  AccountReads account = read_account(snapshot, user_id, std::move(permissions), std::move(users));
  ProfileReads profile = read_profile(snapshot, user_id);
  return InitialStateReads{std::make_shared<AccountReads>(std::move(account)),
                           std::make_shared<ProfileReads>(std::move(profile))};
}

void finish_initial_state(db::Database& d, std::int64_t user_id, InitialStateReads& reads) {
  if (reads.profile) hide_webhook_addresses(d, user_id, reads.profile->slash_commands);
}

InitialStateReads read_initial_state(db::Database& d, UserListText& user_list, std::int64_t user_id) {
  std::shared_ptr<const UserListPieces> users = user_list.current(d);
  InitialStateReads reads;
  {
    auto snapshot = d.begin(db::TransactionKind::Read);
    if (!snapshot) {
      reads = InitialStateReads{std::make_shared<AccountReads>(), std::make_shared<ProfileReads>()};
      reads.account->users = std::move(users);
      return reads;
    }
    db::Connection& connection = snapshot->connection();
    auto permissions = db::get_user_permissions(connection, user_id);
    reads = read_initial_state(connection, user_id, std::move(permissions), std::move(users));
    (void)snapshot->commit();
  }
  finish_initial_state(d, user_id, reads);
  return reads;
}

std::vector<std::int64_t> recent_dm_partners(const InitialStateReads& reads) {
  return reads.profile ? reads.profile->recent_partners : std::vector<std::int64_t>{};
}

boost::asio::awaitable<ws::OutgoingMessage> build_initial_state(std::vector<Channel> channels,
                                                                InitialStateReads reads, const AppState& state) {
  AccountReads& account = *reads.account;
  ProfileReads& profile = *reads.profile;
  ServerMessage::SessionReady ready;
  ready.user_permissions = std::move(account.permissions);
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
  ServerMessage message(std::move(ready));

  // The message without users, then the user list written into its place,
  // straight into the final text.
  std::string json;
  serialize_server_message(json, message);
  // Inside a JSON string every quote is escaped, so this text can only be
  // the field itself.
  constexpr std::string_view kEmptyUsers = R"("social_users":[])";
  const std::size_t at = json.find(kEmptyUsers);
  if (account.users && at != std::string::npos) {
    const std::size_t list_at = at + kEmptyUsers.size() - 2;
    // Room for the whole list, so that the text is not copied while it
    // grows.
    std::string whole;
    whole.reserve(json.size() + list_size_bound(*account.users));
    whole.append(json, 0, list_at);
    // Only the flags are taken under the online users' lock, the text is
    // written after it: log-ins mark their users online under that lock,
    // and a storm of them would otherwise queue behind each other's lists.
    std::vector<std::uint8_t> online;
    const std::function<void(const std::unordered_set<std::int64_t>&)> mark =
        [&](const std::unordered_set<std::int64_t>& ids) { online = online_rows(*account.users, ids); };
    co_await state.metrics->read_online_users(mark);
    write_user_list(whole, *account.users, online, account.unread, DateTime::now());
    whole.append(json, list_at + 2);
    json = std::move(whole);
  }
  co_return std::make_shared<const ws::SharedServerMessage>(std::move(message), std::move(json));
}

boost::asio::awaitable<ws::OutgoingMessage> send_initial_state(std::vector<Channel> channels, const AppState& state,
                                                               std::int64_t user_id) {
  auto job = [user_id, user_list = state.user_list_text](db::Database& d) {
    return read_initial_state(d, *user_list, user_id);
  };
  InitialStateReads reads = co_await db::run(state.db, std::move(job));
  co_return co_await build_initial_state(std::move(channels), std::move(reads), state);
}

}  // namespace qm::session
