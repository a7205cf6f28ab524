#pragma once

// The state a session starts from after a successful log-in, registration or
// token log-in: one SessionReady message with everything the client's first
// screen needs.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/permissions.hpp"
#include "db/users.hpp"
#include "base/datetime.hpp"
#include "protocol/records.hpp"
#include "protocol/server_message.hpp"
#include "session/app_state.hpp"
#include "ws/shared_message.hpp"

namespace qm::session {

// The user list of SessionReady written ahead as JSON, for one state of the
// store's user list (its watch's generation). A log-in storm would
// otherwise read, sort and encode every account once per log-in; what
// differs between two messages (the time, who is online, unread counts,
// running time-outs) is put between the pieces as each message is written.
// Shared by every session of the server, from any thread.
struct UserListPieces;
class UserListText {
 public:
  // The pieces for the store's current user list: kept ones while the
  // store's user list has not changed, else read (on a store thread) and
  // kept. None when the read failed.
  std::shared_ptr<const UserListPieces> current(db::Database& d);

  // What a token log-in checks of the account (as db::get_token_account
  // reads it, banned at `now`), from the kept list while the store's user
  // list has not changed since it was read: none without such a list or
  // without the account in it. Never reads the store, so the threads that
  // serve connections may ask.
  std::optional<db::TokenAccount> kept_token_account(const db::Database& d, std::int64_t user_id, DateTime now);

 private:
  std::mutex mutex_;
  std::shared_ptr<const UserListPieces> kept_;
};

// Whether each user of the pieces' rows is in `online`, one flag per row in
// their order.
std::vector<std::uint8_t> online_rows(const UserListPieces& pieces, const std::unordered_set<std::int64_t>& online);

// The user list as it goes into SessionReady's "social_users": the same
// bytes as the entries to_user_list_entry makes, encoded; `online` as
// online_rows gives it.
void write_user_list(std::string& out, const UserListPieces& pieces, std::span<const std::uint8_t> online,
                     const std::unordered_map<std::int64_t, std::int64_t>& unread, DateTime now);

// Builds the SessionReady message for the user; `channels` is the user's
// channel list as the session read it (the channels it subscribed to), taken
// over unchanged. Sends nothing. A read that fails leaves its field empty
// (or null) and the rest is built as usual, so a message always comes back.
// Slash-command webhook addresses are filled in only for a user who may
// manage webhooks: they are the integrations' private endpoints.
//
// The message goes out with its JSON text made here: the user list is
// written into it from UserListText's pieces, and the message object itself
// holds an empty user list.
boost::asio::awaitable<ws::OutgoingMessage> send_initial_state(std::vector<Channel> channels, const AppState& state,
                                                               std::int64_t user_id);

// send_initial_state in two halves, so that a log-in can make these reads in
// the same trip to the store's threads as its others: the store reads (on
// a store thread), then the message from them and the online users.
struct AccountReads;
struct ProfileReads;
struct InitialStateReads {
  std::shared_ptr<AccountReads> account;
  std::shared_ptr<ProfileReads> profile;
};
InitialStateReads read_initial_state(db::Database& d, UserListText& user_list, std::int64_t user_id);
// The same in three steps, for a caller that makes them with reads of its
// own: the user list before its read transaction (kept lists are labelled
// with a count read before their rows, and a list read anew takes a
// connection of its own), the reads on the transaction's connection (with
// the permissions read in it), then, with that connection given back, what
// the permission cache decides (a check that misses it loads the grants on
// a connection of its own).
InitialStateReads read_initial_state(db::Connection& snapshot, std::int64_t user_id,
                                     AppResult<db::PermissionList> permissions,
                                     std::shared_ptr<const UserListPieces> users);
void finish_initial_state(db::Database& d, std::int64_t user_id, InitialStateReads& reads);
// The user's recent direct-message partners among those reads.
std::vector<std::int64_t> recent_dm_partners(const InitialStateReads& reads);
boost::asio::awaitable<ws::OutgoingMessage> build_initial_state(std::vector<Channel> channels,
                                                                InitialStateReads reads, const AppState& state);

// [channel id, level] for every text channel of the list, in list order; a
// channel without a stored level has level 0.
std::vector<NotificationLevel> collect_session_ready_list(
    const std::vector<Channel>& channels, const std::unordered_map<std::int64_t, std::int32_t>& levels);

// One user of a user list: online when in `online`, the unread count from
// `unread` (0 when absent), the time-out end in Unix seconds only while it
// lies after `now`. Groups carry no description and `now` as creation time;
// permissions are left empty.
UserListEntry to_user_list_entry(const db::UserListRow& row, const std::unordered_set<std::int64_t>& online,
                                 const std::unordered_map<std::int64_t, std::int64_t>& unread,
                                 DateTime now = DateTime::now());

}  // namespace qm::session
