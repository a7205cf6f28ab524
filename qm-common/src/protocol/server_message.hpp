/*
 * Models each message the server sends as one nested struct per case, held in a std::variant
 * member named value, so every response family and ServerMessage itself hold one case at a time.
 * ServerMessage wraps the four response families, AuthResponse, VideoData and its own event
 * records as alternatives. The QM_JSON_RECORD and QM_JSON_ENUM lists after each type give the JSON
 * codec the fields and cases to write. Sending runs through write_server_message or
 * server_message_to_json, then serialize_server_message, then json::encode on the whole tree. A
 * new case needs three edits kept in step: the struct, its slot in the variant, and its
 * QM_JSON_ENUM entry, plus a QM_JSON_RECORD if it has several fields.
 */
#pragma once

// Everything the server sends over the WebSocket: each ServerMessage becomes
// one compact JSON text frame. The server only writes these types.
//
// Session and media tokens travel in several of them. None of them has a
// stream or format operator, on purpose: a message must never be printable
// into a log line.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/datetime.hpp"
#include "json/codec.hpp"
#include "protocol/records.hpp"
#include "media/video_data.hpp"

namespace qm {

// Gives a message enum its equality and lets an alternative stand where the
// enum is expected: `send(ServerMessage::Kicked{"reason"})`.
#define QM_MESSAGE_ENUM(T)                                    \
  T() = default;                                              \
  template <class V>                                          \
    requires(!std::is_same_v<std::decay_t<V>, T> &&           \
             std::is_constructible_v<decltype(value), V &&>)  \
  T(V&& v) : value(std::forward<V>(v)) {}                     \
  friend bool operator==(const T&, const T&) = default
// Defaulted member-wise equality: two messages are equal only when every member is, so nested
// variants and vectors are compared element by element too.
#define QM_EQ(T) friend bool operator==(const T&, const T&) = default

// ---- log-in ----------------------------------------------------------------

enum class AuthError { InvalidCredentials, UsernameTaken, UserNotFound, InvalidPassword, VersionMismatch, Banned, Other };
// One name per enumerator, in the enumerators' order; serialize_auth_error writes an AuthError
// through this list, so a new enumerator should get its name at the same position.
QM_JSON_NAMES(AuthError, "InvalidCredentials", "UsernameTaken", "UserNotFound", "InvalidPassword",
              "VersionMismatch", "Banned", "Other")

struct AuthResponse {
  // The first alternative carries no member initialisers: the variant below
  // is built while this struct is still incomplete, and the compiler would
  // then take that alternative as not default-constructible. The variant
  // value-initialises it, so a default message still holds zeros.
  struct Success {
    std::int64_t user_id;
    std::string username;
    std::optional<std::string> display_name;
    std::optional<std::string> avatar_url;
    std::string token;
    QM_EQ(Success);
  };
  struct Error {
    // Defaults to Other, so an Error built without a kind never reports a specific cause such as
    // Banned.
    AuthError kind = AuthError::Other;
    std::string message;
    QM_EQ(Error);
  };

  // Success is the first alternative, so a default AuthResponse holds a Success with id 0 and
  // empty strings; putting another alternative first changes that default.
  std::variant<Success, Error> value;
  // The converting constructor takes any value the variant can be built from, so a bare
  // AuthResponse::Error converts implicitly; the is_same exclusion sends AuthResponse copies to
  // the defaulted copy and move constructors instead of the template.
  QM_MESSAGE_ENUM(AuthResponse);
};
// This field list decides what the codec sees of the struct; a member added above must be named
// here too if it is to be written.
QM_JSON_RECORD(AuthResponse::Success, QM_FIELD(user_id), QM_FIELD(username), QM_FIELD(display_name),
               QM_FIELD(avatar_url), QM_FIELD(token))
QM_JSON_RECORD(AuthResponse::Error, QM_FIELD(kind), QM_FIELD(message))
QM_JSON_ENUM(AuthResponse, QM_STRUCT(Success), QM_STRUCT(Error))

// ---- administration, identity, social and integration ----------------------

// A user id and the number of unread direct messages from that user.
using UnreadCount = std::pair<std::int64_t, std::int64_t>;
// A banned address, the ban's reason, and when the ban ends.
using IpBan = std::tuple<std::string, std::string, DateTime>;
// A webhook's id, its name, and when it was created.
using WebhookEntry = std::tuple<std::int64_t, std::string, DateTime>;

// Several cases wrap the same payload type (AllUsers, SocialUserList and GroupUsers all hold
// UserListEntry lists). Separate wrapper structs keep them distinct variant alternatives, so the
// converting constructor picks one without ambiguity and the chosen case, not the payload, says
// which list it is.
struct PermissionResponse {
  struct UserPermissions {
    std::vector<PermissionGrant> value;
    QM_EQ(UserPermissions);
  };
  struct AllUsers {
    std::vector<UserListEntry> value;
    QM_EQ(AllUsers);
  };
  struct SocialUserList {
    std::vector<UserListEntry> value;
    QM_EQ(SocialUserList);
  };
  struct RecentDMs {
    std::vector<UnreadCount> value;
    QM_EQ(RecentDMs);
  };
  struct AllGroups {
    std::vector<UserGroup> value;
    QM_EQ(AllGroups);
  };
  struct GroupUsers {
    std::vector<UserListEntry> value;
    QM_EQ(GroupUsers);
  };
  struct GroupPermissions {
    std::int64_t group_id = 0;
    std::vector<PermissionGrant> permissions;
    QM_EQ(GroupPermissions);
  };
  struct GroupCreated {
    UserGroup value;
    QM_EQ(GroupCreated);
  };
  // Usage figures are doubles and counters are unsigned; uptime alone is signed. A default record
  // reports zero for every figure.
  struct ServerMetrics {
    double cpu_usage = 0;
    double memory_usage = 0;
    double db_size = 0;
    std::int64_t uptime = 0;
    std::uint64_t total_users = 0;
    std::uint64_t online_users = 0;
    std::uint64_t total_channels = 0;
    std::uint64_t voice_channels_active = 0;
    std::uint64_t video_streams_active = 0;
    std::uint64_t total_messages = 0;
    std::uint64_t messages_today = 0;
    QM_EQ(ServerMetrics);
  };
  // Pairs sit in a vector, so their order is kept and a repeated key is not merged.
  struct ServerSettings {
    std::vector<std::pair<std::string, std::string>> value;  // key, value
    QM_EQ(ServerSettings);
  };
  struct BannedIps {
    std::vector<IpBan> value;
    QM_EQ(BannedIps);
  };
  struct Webhooks {
    std::vector<WebhookEntry> value;
    QM_EQ(Webhooks);
  };
  struct WebhookCreated {
    std::string value;
    QM_EQ(WebhookCreated);
  };
  // Listed as QM_STRUCT, so it is written as a record with a count field, unlike the single-value
  // cases around it.
  struct MediaPruned {
    std::uint64_t count = 0;
    QM_EQ(MediaPruned);
  };
  // The same int32 level as the second half of NotificationLevel in SessionReady.
  struct ChannelNotificationLevel {
    std::int32_t value = 0;
    QM_EQ(ChannelNotificationLevel);
  };
  struct IgnoredUsers {
    std::vector<std::int64_t> value;
    QM_EQ(IgnoredUsers);
  };
  struct AccentColor {
    std::optional<std::string> value;
    QM_EQ(AccentColor);
  };
  struct AvatarColor {
    std::optional<std::string> value;
    QM_EQ(AvatarColor);
  };
  struct SlashCommands {
    std::vector<SlashCommand> value;
    QM_EQ(SlashCommands);
  };
  struct SlashCommandExecuted {
    std::string value;
    QM_EQ(SlashCommandExecuted);
  };
  // Carries no fields and is listed as QM_UNIT; it is the payload-free counterpart of Error.
  struct Success {
    QM_EQ(Success);
  };
  struct Error {
    std::string value;
    QM_EQ(Error);
  };

  // A default PermissionResponse holds an empty UserPermissions, the first alternative.
  std::variant<UserPermissions, AllUsers, SocialUserList, RecentDMs, AllGroups, GroupUsers, GroupPermissions,
               GroupCreated, ServerMetrics, ServerSettings, BannedIps, Webhooks, WebhookCreated, MediaPruned,
               ChannelNotificationLevel, IgnoredUsers, AccentColor, AvatarColor, SlashCommands,
               SlashCommandExecuted, Success, Error>
      value;
  QM_MESSAGE_ENUM(PermissionResponse);
};
QM_JSON_RECORD(PermissionResponse::GroupPermissions, QM_FIELD(group_id), QM_FIELD(permissions))
QM_JSON_RECORD(PermissionResponse::ServerMetrics, QM_FIELD(cpu_usage), QM_FIELD(memory_usage), QM_FIELD(db_size),
               QM_FIELD(uptime), QM_FIELD(total_users), QM_FIELD(online_users), QM_FIELD(total_channels),
               QM_FIELD(voice_channels_active), QM_FIELD(video_streams_active), QM_FIELD(total_messages),
               QM_FIELD(messages_today))
QM_JSON_RECORD(PermissionResponse::MediaPruned, QM_FIELD(count))
QM_JSON_ENUM(PermissionResponse, QM_NEWTYPE(UserPermissions), QM_NEWTYPE(AllUsers), QM_NEWTYPE(SocialUserList),
             QM_NEWTYPE(RecentDMs), QM_NEWTYPE(AllGroups), QM_NEWTYPE(GroupUsers), QM_STRUCT(GroupPermissions),
             QM_NEWTYPE(GroupCreated), QM_STRUCT(ServerMetrics), QM_NEWTYPE(ServerSettings), QM_NEWTYPE(BannedIps),
             QM_NEWTYPE(Webhooks), QM_NEWTYPE(WebhookCreated), QM_STRUCT(MediaPruned),
             QM_NEWTYPE(ChannelNotificationLevel), QM_NEWTYPE(IgnoredUsers), QM_NEWTYPE(AccentColor),
             QM_NEWTYPE(AvatarColor), QM_NEWTYPE(SlashCommands), QM_NEWTYPE(SlashCommandExecuted), QM_UNIT(Success),
             QM_NEWTYPE(Error))

// ---- channels --------------------------------------------------------------

// A GIF's id at its service, its address, and the address of its preview.
using GifResult = std::tuple<std::string, std::string, std::string>;

// ChannelCreated and ChannelUpdated both wrap a Channel and differ only in which case is chosen.
struct ChannelResponse {
  struct ChannelList {
    std::vector<Channel> value;
    QM_EQ(ChannelList);
  };
  struct ChannelCreated {
    Channel value;
    QM_EQ(ChannelCreated);
  };
  struct ChannelUpdated {
    Channel value;
    QM_EQ(ChannelUpdated);
  };
  struct ChannelDeleted {
    std::int64_t value = 0;
    QM_EQ(ChannelDeleted);
  };
  struct ChannelHistory {
    std::vector<Message> messages;
    bool has_more = false;
    QM_EQ(ChannelHistory);
  };
  struct DriveList {
    std::optional<std::string> path;
    std::vector<DriveItem> items;
    QM_EQ(DriveList);
  };
  struct GifList {
    std::vector<GifResult> results;
    QM_EQ(GifList);
  };
  struct Error {
    std::string value;
    QM_EQ(Error);
  };

  std::variant<ChannelList, ChannelCreated, ChannelUpdated, ChannelDeleted, ChannelHistory, DriveList, GifList, Error>
      value;
  QM_MESSAGE_ENUM(ChannelResponse);
};
QM_JSON_RECORD(ChannelResponse::ChannelHistory, QM_FIELD(messages), QM_FIELD(has_more))
QM_JSON_RECORD(ChannelResponse::DriveList, QM_FIELD(path), QM_FIELD(items))
QM_JSON_RECORD(ChannelResponse::GifList, QM_FIELD(results))
QM_JSON_ENUM(ChannelResponse, QM_NEWTYPE(ChannelList), QM_NEWTYPE(ChannelCreated), QM_NEWTYPE(ChannelUpdated),
             QM_NEWTYPE(ChannelDeleted), QM_STRUCT(ChannelHistory), QM_STRUCT(DriveList), QM_STRUCT(GifList),
             QM_NEWTYPE(Error))

// ---- voice and video -------------------------------------------------------

struct VoiceResponse {
  // SessionStarted and SessionUpdated carry the same VoiceParticipant, so only the case tells a
  // start from an update. SessionEnded carries just the two ids.
  struct SessionStarted {
    VoiceParticipant value;
    QM_EQ(SessionStarted);
  };
  struct SessionEnded {
    std::int64_t channel_id = 0;
    std::int64_t user_id = 0;
    QM_EQ(SessionEnded);
  };
  struct SessionUpdated {
    VoiceParticipant value;
    QM_EQ(SessionUpdated);
  };
  struct ActiveSessions {
    std::vector<VoiceParticipant> value;
    QM_EQ(ActiveSessions);
  };
  // Token and Error are both single strings, kept apart only by their case, as in VideoResponse.
  struct Token {
    std::string value;
    QM_EQ(Token);
  };
  struct Error {
    std::string value;
    QM_EQ(Error);
  };

  // A default VoiceResponse holds SessionStarted with a default VoiceParticipant.
  std::variant<SessionStarted, SessionEnded, SessionUpdated, ActiveSessions, Token, Error> value;
  QM_MESSAGE_ENUM(VoiceResponse);
};
QM_JSON_RECORD(VoiceResponse::SessionEnded, QM_FIELD(channel_id), QM_FIELD(user_id))
QM_JSON_ENUM(VoiceResponse, QM_NEWTYPE(SessionStarted), QM_STRUCT(SessionEnded), QM_NEWTYPE(SessionUpdated),
             QM_NEWTYPE(ActiveSessions), QM_NEWTYPE(Token), QM_NEWTYPE(Error))

// A streaming user's id, the channel, and whether the stream shares a screen.
using ActiveStream = std::tuple<std::int64_t, std::int64_t, bool>;

// StreamStopped drops the is_screen flag that StreamStarted carries. A default VideoResponse holds
// StreamStarted with zero ids and is_screen false, through the value-initialisation described at
// AuthResponse.
struct VideoResponse {
  struct StreamStarted {  // no member initialisers: see AuthResponse
    std::int64_t user_id;
    std::int64_t channel_id;
    bool is_screen;
    QM_EQ(StreamStarted);
  };
  struct StreamStopped {
    std::int64_t user_id = 0;
    std::int64_t channel_id = 0;
    QM_EQ(StreamStopped);
  };
  struct ActiveStreams {
    std::vector<ActiveStream> value;
    QM_EQ(ActiveStreams);
  };
  struct Token {
    std::string value;
    QM_EQ(Token);
  };
  struct Error {
    std::string value;
    QM_EQ(Error);
  };

  std::variant<StreamStarted, StreamStopped, ActiveStreams, Token, Error> value;
  QM_MESSAGE_ENUM(VideoResponse);
};
QM_JSON_RECORD(VideoResponse::StreamStarted, QM_FIELD(user_id), QM_FIELD(channel_id), QM_FIELD(is_screen))
QM_JSON_RECORD(VideoResponse::StreamStopped, QM_FIELD(user_id), QM_FIELD(channel_id))
QM_JSON_ENUM(VideoResponse, QM_STRUCT(StreamStarted), QM_STRUCT(StreamStopped), QM_NEWTYPE(ActiveStreams),
             QM_NEWTYPE(Token), QM_NEWTYPE(Error))

// ---- the server message ----------------------------------------------------

// A channel id and the user's notification level for it.
using NotificationLevel = std::pair<std::int64_t, std::int32_t>;

// Twenty-one cases: Auth and four others wrap whole response types, VideoData wraps media data,
// and the rest are records or empty markers such as Hello, SessionReady, Kicked and Ping.
struct ServerMessage {
  struct Auth {
    AuthResponse value;
    QM_EQ(Auth);
  };
  struct Chat {
    Message value;
    QM_EQ(Chat);
  };
  struct Error {
    std::string value;
    QM_EQ(Error);
  };
  // Inside ServerMessage the name PermissionResponse now means this nested struct, so the member
  // type needs the ::qm:: qualification. Unqualified, it would name the struct being defined,
  // which is still incomplete.
  struct PermissionResponse {
    ::qm::PermissionResponse value;
    QM_EQ(PermissionResponse);
  };
  struct ChannelResponse {
    ::qm::ChannelResponse value;
    QM_EQ(ChannelResponse);
  };
  struct VoiceResponse {
    ::qm::VoiceResponse value;
    QM_EQ(VoiceResponse);
  };
  struct VideoResponse {
    ::qm::VideoResponse value;
    QM_EQ(VideoResponse);
  };
  struct VideoData {
    ::qm::VideoData value;
    QM_EQ(VideoData);
  };
  struct MessageEdited {
    std::int64_t message_id = 0;
    std::string new_content;
    DateTime updated_at;
    QM_EQ(MessageEdited);
  };
  struct MessageDeleted {
    std::int64_t message_id = 0;
    QM_EQ(MessageDeleted);
  };
  struct ReactionUpdated {
    std::int64_t message_id = 0;
    std::vector<Reaction> reactions;  // empty, never absent, once the last is removed
    QM_EQ(ReactionUpdated);
  };
  struct UserStatusUpdate {
    std::int64_t user_id = 0;
    bool is_online = false;
    std::optional<std::string> display_name;
    std::optional<std::string> avatar_url;
    std::optional<std::string> avatar_color;
    std::optional<std::string> accent_color;
    QM_EQ(UserStatusUpdate);
  };
  struct AvatarUpdated {
    std::int64_t user_id = 0;
    QM_EQ(AvatarUpdated);
  };
  // channel_id and recipient_id are independent optionals; this type does not require exactly one
  // of them to be set.
  struct UserTyping {
    std::int64_t user_id = 0;
    std::string username;
    std::optional<std::string> display_name;
    std::optional<std::int64_t> channel_id;
    std::optional<std::int64_t> recipient_id;
    bool is_typing = false;
    QM_EQ(UserTyping);
  };
  struct SecurityAlert {
    std::string message;
    std::string severity;
    QM_EQ(SecurityAlert);
  };
  // Both protocol numbers default to 0 and are separate fields, so nothing here keeps
  // min_protocol_version at or below protocol_version.
  struct Hello {
    std::string version;
    std::uint32_t protocol_version = 0;
    std::uint32_t min_protocol_version = 0;
    QM_EQ(Hello);
  };
  // Bundles into one frame what several PermissionResponse cases carry one at a time:
  // user_permissions, social_users, recent_dms, ignored_users and slash_commands use the element
  // types of UserPermissions, SocialUserList, RecentDMs, IgnoredUsers and SlashCommands.
  struct SessionReady {
    std::vector<Channel> channels;
    std::vector<PermissionGrant> user_permissions;
    std::vector<UserListEntry> social_users;
    std::vector<UnreadCount> recent_dms;
    std::vector<std::int64_t> ignored_users;
    std::vector<NotificationLevel> channel_notification_levels;
    std::optional<std::string> current_user_avatar_url;
    std::optional<std::string> current_user_avatar_color;
    std::optional<std::string> current_user_accent_color;
    std::vector<SlashCommand> slash_commands;
    // Ports fit in 16 bits (0 to 65535) and stay 0 unless set.
    std::uint16_t voice_port = 0;
    std::uint16_t video_port = 0;
    QM_EQ(SessionReady);
  };
  struct TokenRefreshed {
    std::string token;
    QM_EQ(TokenRefreshed);
  };
  struct Kicked {
    std::string reason;
    QM_EQ(Kicked);
  };
  // Ping and ConnectionClosed carry no fields and are listed as QM_UNIT.
  struct Ping {
    QM_EQ(Ping);
  };
  struct ConnectionClosed {
    QM_EQ(ConnectionClosed);
  };

  // A default ServerMessage holds Auth, whose AuthResponse in turn holds a zeroed Success.
  std::variant<Auth, Chat, Error, PermissionResponse, ChannelResponse, VoiceResponse, VideoResponse, VideoData,
               MessageEdited, MessageDeleted, ReactionUpdated, UserStatusUpdate, AvatarUpdated, UserTyping,
               SecurityAlert, Hello, SessionReady, TokenRefreshed, Kicked, Ping, ConnectionClosed>
      value;
  QM_MESSAGE_ENUM(ServerMessage);
};
// Records exist only for the QM_STRUCT cases; wrapper and unit cases need none.
QM_JSON_RECORD(ServerMessage::MessageEdited, QM_FIELD(message_id), QM_FIELD(new_content), QM_FIELD(updated_at))
QM_JSON_RECORD(ServerMessage::MessageDeleted, QM_FIELD(message_id))
QM_JSON_RECORD(ServerMessage::ReactionUpdated, QM_FIELD(message_id), QM_FIELD(reactions))
QM_JSON_RECORD(ServerMessage::UserStatusUpdate, QM_FIELD(user_id), QM_FIELD(is_online), QM_FIELD(display_name),
               QM_FIELD(avatar_url), QM_FIELD(avatar_color), QM_FIELD(accent_color))
QM_JSON_RECORD(ServerMessage::AvatarUpdated, QM_FIELD(user_id))
QM_JSON_RECORD(ServerMessage::UserTyping, QM_FIELD(user_id), QM_FIELD(username), QM_FIELD(display_name),
               QM_FIELD(channel_id), QM_FIELD(recipient_id), QM_FIELD(is_typing))
QM_JSON_RECORD(ServerMessage::SecurityAlert, QM_FIELD(message), QM_FIELD(severity))
QM_JSON_RECORD(ServerMessage::Hello, QM_FIELD(version), QM_FIELD(protocol_version), QM_FIELD(min_protocol_version))
QM_JSON_RECORD(ServerMessage::SessionReady, QM_FIELD(channels), QM_FIELD(user_permissions), QM_FIELD(social_users),
               QM_FIELD(recent_dms), QM_FIELD(ignored_users), QM_FIELD(channel_notification_levels),
               QM_FIELD(current_user_avatar_url), QM_FIELD(current_user_avatar_color),
               QM_FIELD(current_user_accent_color), QM_FIELD(slash_commands), QM_FIELD(voice_port),
               QM_FIELD(video_port))
QM_JSON_RECORD(ServerMessage::TokenRefreshed, QM_FIELD(token))
QM_JSON_RECORD(ServerMessage::Kicked, QM_FIELD(reason))
QM_JSON_ENUM(ServerMessage, QM_NEWTYPE(Auth), QM_NEWTYPE(Chat), QM_NEWTYPE(Error), QM_NEWTYPE(PermissionResponse),
             QM_NEWTYPE(ChannelResponse), QM_NEWTYPE(VoiceResponse), QM_NEWTYPE(VideoResponse),
             QM_NEWTYPE(VideoData), QM_STRUCT(MessageEdited), QM_STRUCT(MessageDeleted),
             QM_STRUCT(ReactionUpdated), QM_STRUCT(UserStatusUpdate), QM_STRUCT(AvatarUpdated),
             QM_STRUCT(UserTyping), QM_STRUCT(SecurityAlert), QM_STRUCT(Hello), QM_STRUCT(SessionReady),
             QM_STRUCT(TokenRefreshed), QM_STRUCT(Kicked), QM_UNIT(Ping), QM_UNIT(ConnectionClosed))

#undef QM_EQ
#undef QM_MESSAGE_ENUM

// Appends the JSON text of one message to `out`. Writing cannot fail.
void serialize_server_message(std::string& out, const ServerMessage& message);
// The JSON text of one message, for one WebSocket text frame.
std::string server_message_to_json(const ServerMessage& message);

// The same two, under the names the session layer uses.
inline void write_server_message(std::string& out, const ServerMessage& message) {
  // Appends to the caller's buffer, so one string can be reused across frames.
  serialize_server_message(out, message);
}
// Builds a fresh string with 128 bytes reserved up front, through server_message_to_json.
inline std::string write_server_message(const ServerMessage& message) { return server_message_to_json(message); }

// Appends an AuthError as its quoted name.
void serialize_auth_error(std::string& out, AuthError kind);

}  // namespace qm
