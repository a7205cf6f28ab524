/*
 * Describes as types every request a client can put in one WebSocket text frame, as nested tagged
 * unions. ClientMessage's first seven alternatives each wrap one whole value (a request family,
 * the relays' VoiceData or VideoData, or a chat Message); the rest carry their own fields. Each
 * family is a struct holding one std::variant, and its QM_JSON_ENUM names the alternatives in the
 * variant's own order. Each struct alternative with fields has a QM_JSON_RECORD, and the empty
 * ones are mostly QM_UNIT. parse_client_message turns one text into one ClientMessage or a
 * DecodeError.
 */
#pragma once

// Everything a client sends over the WebSocket: one text frame holds one
// ClientMessage. The server only reads these types.
//
// Several of them carry passwords and tokens. None of them has a stream or
// format operator, on purpose: a request must never be printable into a log
// line.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "media/voice_data.hpp"
#include "json/codec.hpp"
#include "json/error.hpp"
#include "protocol/records.hpp"
#include "base/result.hpp"
#include "media/video_data.hpp"

namespace qm {

// Declares the equality of a request alternative.
#define QM_EQ(T) friend bool operator==(const T&, const T&) = default

// ---- log-in ----------------------------------------------------------------

struct AuthRequest {
  // The first alternative carries no member initialisers: the variant below
  // is built while this struct is still incomplete, and the compiler would
  // then take that alternative as not default-constructible. The variant
  // value-initialises it, so a default message still holds zeros.
  struct Login {
    std::string username;
    std::string password;
    // With no initialiser, `AuthRequest::Login l;` leaves this indeterminate; build it as
    // `Login{}` or through the variant, either of which zeroes it.
    std::uint32_t protocol_version;
    QM_EQ(Login);
  };
  struct Register {
    std::string username;
    std::string password;
    std::optional<std::string> display_name;
    // Register and TokenLogin give protocol_version an initialiser of 0; Login goes without one
    // only because it is the first alternative.
    std::uint32_t protocol_version = 0;
    QM_EQ(Register);
  };
  struct TokenLogin {
    // Logs in with a token instead of a username and password, and still states protocol_version,
    // as all three forms do.
    std::string token;
    std::uint32_t protocol_version = 0;
    QM_EQ(TokenLogin);
  };

  // A default AuthRequest holds Login with empty strings and protocol_version 0, since Login is
  // the first alternative.
  std::variant<Login, Register, TokenLogin> value;
  // Equality compares the active alternative and then every field, passwords and tokens included.
  QM_EQ(AuthRequest);
};
// Each record here and below names every field of its struct, in declaration order.
QM_JSON_RECORD(AuthRequest::Login, QM_FIELD(username), QM_FIELD(password), QM_FIELD(protocol_version))
QM_JSON_RECORD(AuthRequest::Register, QM_FIELD(username), QM_FIELD(password), QM_FIELD(display_name),
               QM_FIELD(protocol_version))
QM_JSON_RECORD(AuthRequest::TokenLogin, QM_FIELD(token), QM_FIELD(protocol_version))
QM_JSON_ENUM(AuthRequest, QM_STRUCT(Login), QM_STRUCT(Register), QM_STRUCT(TokenLogin))

// ---- channels --------------------------------------------------------------

enum class VoiceAction { Join, Leave, Mute, Unmute, Deafen, Undeafen };
// The strings follow the enumerators' declaration order, one per enumerator; an action added to
// the enum needs its name added here at the same position.
QM_JSON_NAMES(VoiceAction, "Join", "Leave", "Mute", "Unmute", "Deafen", "Undeafen")

struct ChannelRequest {
  struct CreateChannel {  // no member initialisers: see AuthRequest
    std::string name;
    std::optional<std::string> description;
    // Like Login's version field, these three bools are indeterminate after plain
    // default-initialisation; `CreateChannel{}` makes them false.
    bool is_text;
    bool is_voice;
    bool is_private;
    QM_EQ(CreateChannel);
  };
  struct GetChannels {
    // An empty alternative: all GetChannels values compare equal, and it carries nothing beyond
    // being the alternative chosen in the variant.
    QM_EQ(GetChannels);
  };
  struct GetChannelHistory {
    std::int64_t channel_id = 0;
    std::optional<std::int64_t> before_id;
    QM_EQ(GetChannelHistory);
  };
  struct DeleteChannel {
    std::int64_t channel_id = 0;
    QM_EQ(DeleteChannel);
  };
  struct GetPrivateHistory {
    // Same shape as GetChannelHistory, with other_user_id in place of channel_id.
    std::int64_t other_user_id = 0;
    std::optional<std::int64_t> before_id;
    QM_EQ(GetPrivateHistory);
  };
  struct VoiceChannel {
    std::int64_t channel_id = 0;
    // A default VoiceChannel request is Join on channel 0.
    VoiceAction action = VoiceAction::Join;
    QM_EQ(VoiceChannel);
  };
  struct MarkChannelRead {
    std::int64_t channel_id = 0;
    QM_EQ(MarkChannelRead);
  };
  struct GetDriveList {
    std::optional<std::string> path;  // relative to the drive root; none: the root
    QM_EQ(GetDriveList);
  };
  // parent_path is optional, like GetDriveList's path, and the folder name travels separately from
  // it.
  struct CreateDriveFolder {
    std::string name;
    std::optional<std::string> parent_path;
    QM_EQ(CreateDriveFolder);
  };
  struct DeleteDriveItem {
    std::string id;  // a drive path
    QM_EQ(DeleteDriveItem);
  };
  struct RenameDriveItem {
    std::string id;
    std::string new_name;
    QM_EQ(RenameDriveItem);
  };
  struct GetGifList {
    std::string query;
    QM_EQ(GetGifList);
  };
  struct PinMessage {
    // Pins are keyed by message id alone; no channel id travels with them.
    std::int64_t message_id = 0;
    QM_EQ(PinMessage);
  };
  struct UnpinMessage {
    std::int64_t message_id = 0;
    QM_EQ(UnpinMessage);
  };
  // Unlike CreateChannel, this carries no is_private, and its bools have initialisers, so a
  // default UpdateChannel is fully zeroed.
  struct UpdateChannel {
    std::int64_t channel_id = 0;
    std::string name;
    std::optional<std::string> description;
    bool is_text = false;
    bool is_voice = false;
    QM_EQ(UpdateChannel);
  };
  struct MoveChannel {
    std::int64_t channel_id = 0;
    bool up = false;
    QM_EQ(MoveChannel);
  };

  // A default ChannelRequest holds CreateChannel value-initialised, with an empty name, no
  // description and all three flags false.
  std::variant<CreateChannel, GetChannels, GetChannelHistory, DeleteChannel, GetPrivateHistory, VoiceChannel,
               MarkChannelRead, GetDriveList, CreateDriveFolder, DeleteDriveItem, RenameDriveItem, GetGifList,
               PinMessage, UnpinMessage, UpdateChannel, MoveChannel>
      value;
  QM_EQ(ChannelRequest);
};
// Only alternatives with fields get a record; GetChannels is described by its QM_UNIT entry in the
// enum list alone.
QM_JSON_RECORD(ChannelRequest::CreateChannel, QM_FIELD(name), QM_FIELD(description), QM_FIELD(is_text),
               QM_FIELD(is_voice), QM_FIELD(is_private))
QM_JSON_RECORD(ChannelRequest::GetChannelHistory, QM_FIELD(channel_id), QM_FIELD(before_id))
QM_JSON_RECORD(ChannelRequest::DeleteChannel, QM_FIELD(channel_id))
QM_JSON_RECORD(ChannelRequest::GetPrivateHistory, QM_FIELD(other_user_id), QM_FIELD(before_id))
QM_JSON_RECORD(ChannelRequest::VoiceChannel, QM_FIELD(channel_id), QM_FIELD(action))
QM_JSON_RECORD(ChannelRequest::MarkChannelRead, QM_FIELD(channel_id))
QM_JSON_RECORD(ChannelRequest::GetDriveList, QM_FIELD(path))
QM_JSON_RECORD(ChannelRequest::CreateDriveFolder, QM_FIELD(name), QM_FIELD(parent_path))
QM_JSON_RECORD(ChannelRequest::DeleteDriveItem, QM_FIELD(id))
QM_JSON_RECORD(ChannelRequest::RenameDriveItem, QM_FIELD(id), QM_FIELD(new_name))
QM_JSON_RECORD(ChannelRequest::GetGifList, QM_FIELD(query))
QM_JSON_RECORD(ChannelRequest::PinMessage, QM_FIELD(message_id))
QM_JSON_RECORD(ChannelRequest::UnpinMessage, QM_FIELD(message_id))
QM_JSON_RECORD(ChannelRequest::UpdateChannel, QM_FIELD(channel_id), QM_FIELD(name), QM_FIELD(description),
               QM_FIELD(is_text), QM_FIELD(is_voice))
QM_JSON_RECORD(ChannelRequest::MoveChannel, QM_FIELD(channel_id), QM_FIELD(up))
QM_JSON_ENUM(ChannelRequest, QM_STRUCT(CreateChannel), QM_UNIT(GetChannels), QM_STRUCT(GetChannelHistory),
             QM_STRUCT(DeleteChannel), QM_STRUCT(GetPrivateHistory), QM_STRUCT(VoiceChannel),
             QM_STRUCT(MarkChannelRead), QM_STRUCT(GetDriveList), QM_STRUCT(CreateDriveFolder),
             QM_STRUCT(DeleteDriveItem), QM_STRUCT(RenameDriveItem), QM_STRUCT(GetGifList), QM_STRUCT(PinMessage),
             QM_STRUCT(UnpinMessage), QM_STRUCT(UpdateChannel), QM_STRUCT(MoveChannel))

// ---- video streams ---------------------------------------------------------

struct VideoRequest {
  struct StartStream {  // no member initialisers: see AuthRequest
    // channel_id and is_screen are indeterminate after `StartStream s;`, while `StartStream{}`
    // gives channel 0 and not a screen.
    std::int64_t channel_id;
    bool is_screen;
    QM_EQ(StartStream);
  };
  struct StopStream {
    std::int64_t channel_id = 0;
    QM_EQ(StopStream);
  };
  struct WatchStream {
    // Streams here are named by the streaming member's id, while StartStream and StopStream name a
    // channel.
    std::int64_t streamer_id = 0;
    QM_EQ(WatchStream);
  };
  struct UnwatchStream {
    std::int64_t streamer_id = 0;
    QM_EQ(UnwatchStream);
  };
  struct GetActiveStreams {
    std::int64_t channel_id = 0;
    QM_EQ(GetActiveStreams);
  };
  struct GetToken {
    QM_EQ(GetToken);
  };

  // A default VideoRequest is StartStream for channel 0 with is_screen false.
  std::variant<StartStream, StopStream, WatchStream, UnwatchStream, GetActiveStreams, GetToken> value;
  QM_EQ(VideoRequest);
};
QM_JSON_RECORD(VideoRequest::StartStream, QM_FIELD(channel_id), QM_FIELD(is_screen))
QM_JSON_RECORD(VideoRequest::StopStream, QM_FIELD(channel_id))
QM_JSON_RECORD(VideoRequest::WatchStream, QM_FIELD(streamer_id))
QM_JSON_RECORD(VideoRequest::UnwatchStream, QM_FIELD(streamer_id))
QM_JSON_RECORD(VideoRequest::GetActiveStreams, QM_FIELD(channel_id))
QM_JSON_ENUM(VideoRequest, QM_STRUCT(StartStream), QM_STRUCT(StopStream), QM_STRUCT(WatchStream),
             QM_STRUCT(UnwatchStream), QM_STRUCT(GetActiveStreams), QM_UNIT(GetToken))

// ---- administration, identity, social and integration ----------------------

struct PermissionRequest {
  struct GetUserPermissions {
    QM_EQ(GetUserPermissions);
  };
  struct GetServerMetrics {
    QM_EQ(GetServerMetrics);
  };
  struct CreateGroup {
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> color;
    // position is a signed 32-bit value, as in UpdateGroupPosition, and nothing in this type
    // bounds it.
    std::int32_t position = 0;
    QM_EQ(CreateGroup);
  };
  struct DeleteGroup {
    std::int64_t group_id = 0;
    QM_EQ(DeleteGroup);
  };
  struct AddUserToGroup {
    // AddUserToGroup and RemoveUserFromGroup share one shape, with the user first and the group
    // second in both struct and record.
    std::int64_t user_id = 0;
    std::int64_t group_id = 0;
    QM_EQ(AddUserToGroup);
  };
  struct RemoveUserFromGroup {
    std::int64_t user_id = 0;
    std::int64_t group_id = 0;
    QM_EQ(RemoveUserFromGroup);
  };
  struct GrantGroupPermission {
    std::int64_t group_id = 0;
    std::string permission;
    std::optional<std::int64_t> channel_id;  // none: a server-wide grant
    QM_EQ(GrantGroupPermission);
  };
  struct RevokeGroupPermission {
    std::int64_t group_id = 0;
    std::string permission;
    // Same three fields as GrantGroupPermission, in the same order in both records.
    std::optional<std::int64_t> channel_id;
    QM_EQ(RevokeGroupPermission);
  };
  struct UpdateGroupPosition {
    std::int64_t group_id = 0;
    std::int32_t position = 0;
    QM_EQ(UpdateGroupPosition);
  };
  struct GetAllUsers {
    QM_EQ(GetAllUsers);
  };
  struct GetAllGroups {
    QM_EQ(GetAllGroups);
  };
  struct GetUsersByGroup {
    std::int64_t group_id = 0;
    QM_EQ(GetUsersByGroup);
  };
  struct GetGroupPermissions {
    std::int64_t group_id = 0;
    QM_EQ(GetGroupPermissions);
  };
  struct GrantChannelAccess {
    std::int64_t user_id = 0;
    std::int64_t channel_id = 0;
    // Carries several permission names for one user on one channel, whereas the group grant
    // requests carry one name per request.
    std::vector<std::string> permissions;
    QM_EQ(GrantChannelAccess);
  };
  struct CreateUser {
    std::string username;
    std::string password;
    std::optional<std::string> email;
    // A CreateUser built without setting is_admin asks for a non-admin account.
    bool is_admin = false;
    QM_EQ(CreateUser);
  };
  struct DeleteUser {
    std::int64_t user_id = 0;
    QM_EQ(DeleteUser);
  };
  struct ResetPassword {
    std::int64_t user_id = 0;
    std::string new_password;
    QM_EQ(ResetPassword);
  };
  struct KickUser {
    std::int64_t user_id = 0;
    QM_EQ(KickUser);
  };
  struct BanUser {
    std::int64_t user_id = 0;
    std::string reason;
    std::optional<std::uint32_t> duration_days;  // none: permanent
    QM_EQ(BanUser);
  };
  struct TimeoutUser {
    std::int64_t user_id = 0;
    std::uint32_t duration_minutes = 0;
    QM_EQ(TimeoutUser);
  };
  struct UndoTimeout {
    std::int64_t user_id = 0;
    QM_EQ(UndoTimeout);
  };
  struct SetSlowMode {
    std::int64_t channel_id = 0;
    std::uint32_t delay_seconds = 0;
    QM_EQ(SetSlowMode);
  };
  struct UnbanUser {
    std::int64_t user_id = 0;
    QM_EQ(UnbanUser);
  };
  struct ClearMessages {
    QM_EQ(ClearMessages);
  };
  struct BackupDatabase {
    QM_EQ(BackupDatabase);
  };
  struct RestartServer {
    QM_EQ(RestartServer);
  };
  struct EmergencyStop {
    QM_EQ(EmergencyStop);
  };
  struct GetServerSettings {
    QM_EQ(GetServerSettings);
  };
  struct UpdateServerSetting {
    std::string key;
    // Key and value are both free strings; this type does not fix which keys exist.
    std::string value;
    QM_EQ(UpdateServerSetting);
  };
  struct UpdateIdentity {
    std::string display_name;
    // Required here, while Register takes display_name as optional.
    QM_EQ(UpdateIdentity);
  };
  struct SetAccentColor {
    // Colors travel as strings, and these types do not check their format.
    std::string color;
    QM_EQ(SetAccentColor);
  };
  struct GetAccentColor {
    QM_EQ(GetAccentColor);
  };
  struct SetAvatarColor {
    std::string color;
    QM_EQ(SetAvatarColor);
  };
  struct GetAvatarColor {
    QM_EQ(GetAvatarColor);
  };
  struct GetSocialUserList {
    QM_EQ(GetSocialUserList);
  };
  struct GetRecentDMs {
    QM_EQ(GetRecentDMs);
  };
  struct MarkRead {
    // Keyed by other_user_id, whereas ChannelRequest::MarkChannelRead is keyed by channel_id.
    std::int64_t other_user_id = 0;
    QM_EQ(MarkRead);
  };
  struct HidePrivateChat {
    std::int64_t other_user_id = 0;
    QM_EQ(HidePrivateChat);
  };
  struct GetWebhooks {
    std::int64_t channel_id = 0;
    QM_EQ(GetWebhooks);
  };
  struct CreateWebhook {
    std::int64_t channel_id = 0;
    std::string name;
    QM_EQ(CreateWebhook);
  };
  struct DeleteWebhook {
    // Deletion names the webhook's own id, whereas GetWebhooks and CreateWebhook name a channel.
    std::int64_t webhook_id = 0;
    QM_EQ(DeleteWebhook);
  };
  struct PruneMedia {
    QM_EQ(PruneMedia);
  };
  struct GetBannedIps {
    QM_EQ(GetBannedIps);
  };
  struct UnbanIp {
    // The address travels as text, and this type does not parse or check it.
    std::string ip;
    QM_EQ(UnbanIp);
  };
  struct SetChannelNotificationLevel {
    std::int64_t channel_id = 0;
    std::int32_t level = 0;
    QM_EQ(SetChannelNotificationLevel);
  };
  struct GetChannelNotificationLevel {
    std::int64_t channel_id = 0;
    QM_EQ(GetChannelNotificationLevel);
  };
  struct IgnoreUser {
    std::int64_t user_id = 0;
    QM_EQ(IgnoreUser);
  };
  struct UnignoreUser {
    std::int64_t user_id = 0;
    QM_EQ(UnignoreUser);
  };
  struct GetIgnoredUsers {
    QM_EQ(GetIgnoredUsers);
  };
  struct GetSlashCommands {
    QM_EQ(GetSlashCommands);
  };
  struct CreateSlashCommand {
    std::string name;
    std::string description;
    // Defaults to SlashCommandType::Text when a request is built in code.
    SlashCommandType command_type = SlashCommandType::Text;
    std::string response;
    std::optional<std::string> webhook_url;
    std::optional<std::string> required_permission;  // none: anyone may run it
    QM_EQ(CreateSlashCommand);
  };
  struct DeleteSlashCommand {
    std::int64_t command_id = 0;
    QM_EQ(DeleteSlashCommand);
  };
  struct ExecuteSlashCommand {
    // The command is named by command_name, not by the command_id that DeleteSlashCommand uses,
    // and arguments stays one unsplit string.
    std::string command_name;
    std::string arguments;
    QM_EQ(ExecuteSlashCommand);
  };

  // A default PermissionRequest holds GetUserPermissions, the first alternative, which has no
  // fields.
  std::variant<GetUserPermissions, GetServerMetrics, CreateGroup, DeleteGroup, AddUserToGroup, RemoveUserFromGroup,
               GrantGroupPermission, RevokeGroupPermission, UpdateGroupPosition, GetAllUsers, GetAllGroups,
               GetUsersByGroup, GetGroupPermissions, GrantChannelAccess, CreateUser, DeleteUser, ResetPassword,
               KickUser, BanUser, TimeoutUser, UndoTimeout, SetSlowMode, UnbanUser, ClearMessages, BackupDatabase,
               RestartServer, EmergencyStop, GetServerSettings, UpdateServerSetting, UpdateIdentity,
               SetAccentColor, GetAccentColor, SetAvatarColor, GetAvatarColor, GetSocialUserList, GetRecentDMs,
               MarkRead, HidePrivateChat, GetWebhooks, CreateWebhook, DeleteWebhook, PruneMedia, GetBannedIps,
               UnbanIp, SetChannelNotificationLevel, GetChannelNotificationLevel, IgnoreUser, UnignoreUser,
               GetIgnoredUsers, GetSlashCommands, CreateSlashCommand, DeleteSlashCommand, ExecuteSlashCommand>
      value;
  QM_EQ(PermissionRequest);
};
QM_JSON_RECORD(PermissionRequest::CreateGroup, QM_FIELD(name), QM_FIELD(description), QM_FIELD(color),
               QM_FIELD(position))
QM_JSON_RECORD(PermissionRequest::DeleteGroup, QM_FIELD(group_id))
QM_JSON_RECORD(PermissionRequest::AddUserToGroup, QM_FIELD(user_id), QM_FIELD(group_id))
QM_JSON_RECORD(PermissionRequest::RemoveUserFromGroup, QM_FIELD(user_id), QM_FIELD(group_id))
QM_JSON_RECORD(PermissionRequest::GrantGroupPermission, QM_FIELD(group_id), QM_FIELD(permission),
               QM_FIELD(channel_id))
QM_JSON_RECORD(PermissionRequest::RevokeGroupPermission, QM_FIELD(group_id), QM_FIELD(permission),
               QM_FIELD(channel_id))
QM_JSON_RECORD(PermissionRequest::UpdateGroupPosition, QM_FIELD(group_id), QM_FIELD(position))
QM_JSON_RECORD(PermissionRequest::GetUsersByGroup, QM_FIELD(group_id))
QM_JSON_RECORD(PermissionRequest::GetGroupPermissions, QM_FIELD(group_id))
QM_JSON_RECORD(PermissionRequest::GrantChannelAccess, QM_FIELD(user_id), QM_FIELD(channel_id),
               QM_FIELD(permissions))
QM_JSON_RECORD(PermissionRequest::CreateUser, QM_FIELD(username), QM_FIELD(password), QM_FIELD(email),
               QM_FIELD(is_admin))
QM_JSON_RECORD(PermissionRequest::DeleteUser, QM_FIELD(user_id))
QM_JSON_RECORD(PermissionRequest::ResetPassword, QM_FIELD(user_id), QM_FIELD(new_password))
QM_JSON_RECORD(PermissionRequest::KickUser, QM_FIELD(user_id))
QM_JSON_RECORD(PermissionRequest::BanUser, QM_FIELD(user_id), QM_FIELD(reason), QM_FIELD(duration_days))
QM_JSON_RECORD(PermissionRequest::TimeoutUser, QM_FIELD(user_id), QM_FIELD(duration_minutes))
QM_JSON_RECORD(PermissionRequest::UndoTimeout, QM_FIELD(user_id))
QM_JSON_RECORD(PermissionRequest::SetSlowMode, QM_FIELD(channel_id), QM_FIELD(delay_seconds))
QM_JSON_RECORD(PermissionRequest::UnbanUser, QM_FIELD(user_id))
QM_JSON_RECORD(PermissionRequest::UpdateServerSetting, QM_FIELD(key), QM_FIELD(value))
QM_JSON_RECORD(PermissionRequest::UpdateIdentity, QM_FIELD(display_name))
QM_JSON_RECORD(PermissionRequest::SetAccentColor, QM_FIELD(color))
QM_JSON_RECORD(PermissionRequest::SetAvatarColor, QM_FIELD(color))
QM_JSON_RECORD(PermissionRequest::MarkRead, QM_FIELD(other_user_id))
QM_JSON_RECORD(PermissionRequest::HidePrivateChat, QM_FIELD(other_user_id))
QM_JSON_RECORD(PermissionRequest::GetWebhooks, QM_FIELD(channel_id))
QM_JSON_RECORD(PermissionRequest::CreateWebhook, QM_FIELD(channel_id), QM_FIELD(name))
QM_JSON_RECORD(PermissionRequest::DeleteWebhook, QM_FIELD(webhook_id))
QM_JSON_RECORD(PermissionRequest::UnbanIp, QM_FIELD(ip))
QM_JSON_RECORD(PermissionRequest::SetChannelNotificationLevel, QM_FIELD(channel_id), QM_FIELD(level))
QM_JSON_RECORD(PermissionRequest::GetChannelNotificationLevel, QM_FIELD(channel_id))
QM_JSON_RECORD(PermissionRequest::IgnoreUser, QM_FIELD(user_id))
QM_JSON_RECORD(PermissionRequest::UnignoreUser, QM_FIELD(user_id))
QM_JSON_RECORD(PermissionRequest::CreateSlashCommand, QM_FIELD(name), QM_FIELD(description),
               QM_FIELD(command_type), QM_FIELD(response), QM_FIELD(webhook_url), QM_FIELD(required_permission))
QM_JSON_RECORD(PermissionRequest::DeleteSlashCommand, QM_FIELD(command_id))
QM_JSON_RECORD(PermissionRequest::ExecuteSlashCommand, QM_FIELD(command_name), QM_FIELD(arguments))
QM_JSON_ENUM(PermissionRequest, QM_UNIT(GetUserPermissions), QM_UNIT(GetServerMetrics), QM_STRUCT(CreateGroup),
             QM_STRUCT(DeleteGroup), QM_STRUCT(AddUserToGroup), QM_STRUCT(RemoveUserFromGroup),
             QM_STRUCT(GrantGroupPermission), QM_STRUCT(RevokeGroupPermission), QM_STRUCT(UpdateGroupPosition),
             QM_UNIT(GetAllUsers), QM_UNIT(GetAllGroups), QM_STRUCT(GetUsersByGroup),
             QM_STRUCT(GetGroupPermissions), QM_STRUCT(GrantChannelAccess), QM_STRUCT(CreateUser),
             QM_STRUCT(DeleteUser), QM_STRUCT(ResetPassword), QM_STRUCT(KickUser), QM_STRUCT(BanUser),
             QM_STRUCT(TimeoutUser), QM_STRUCT(UndoTimeout), QM_STRUCT(SetSlowMode), QM_STRUCT(UnbanUser),
             QM_UNIT(ClearMessages), QM_UNIT(BackupDatabase), QM_UNIT(RestartServer), QM_UNIT(EmergencyStop),
             QM_UNIT(GetServerSettings), QM_STRUCT(UpdateServerSetting), QM_STRUCT(UpdateIdentity),
             QM_STRUCT(SetAccentColor), QM_UNIT(GetAccentColor), QM_STRUCT(SetAvatarColor), QM_UNIT(GetAvatarColor),
             QM_UNIT(GetSocialUserList), QM_UNIT(GetRecentDMs), QM_STRUCT(MarkRead), QM_STRUCT(HidePrivateChat),
             QM_STRUCT(GetWebhooks), QM_STRUCT(CreateWebhook), QM_STRUCT(DeleteWebhook), QM_UNIT(PruneMedia),
             QM_UNIT(GetBannedIps), QM_STRUCT(UnbanIp), QM_STRUCT(SetChannelNotificationLevel),
             QM_STRUCT(GetChannelNotificationLevel), QM_STRUCT(IgnoreUser), QM_STRUCT(UnignoreUser),
             QM_UNIT(GetIgnoredUsers), QM_UNIT(GetSlashCommands), QM_STRUCT(CreateSlashCommand),
             QM_STRUCT(DeleteSlashCommand), QM_STRUCT(ExecuteSlashCommand))

// ---- the client message ----------------------------------------------------

struct ClientMessage {
  // Auth comes first, so a default ClientMessage wraps a default AuthRequest: a Login with empty
  // strings and version 0.
  struct Auth {
    AuthRequest value;
    QM_EQ(Auth);
  };
  struct Chat {
    Message value;
    QM_EQ(Chat);
  };
  // Inside ClientMessage this nested name hides the namespace type, so the member spells it
  // ::qm::PermissionRequest; ChannelRequest, VoiceData, VideoData and VideoRequest below do the
  // same.
  struct PermissionRequest {
    ::qm::PermissionRequest value;
    QM_EQ(PermissionRequest);
  };
  struct ChannelRequest {
    ::qm::ChannelRequest value;
    QM_EQ(ChannelRequest);
  };
  // The relays' own messages: accepted on the WebSocket, and ignored there.
  struct VoiceData {
    ::qm::VoiceData value;
    QM_EQ(VoiceData);
  };
  struct VideoData {
    ::qm::VideoData value;
    QM_EQ(VideoData);
  };
  struct VideoRequest {
    ::qm::VideoRequest value;
    QM_EQ(VideoRequest);
  };
  // EditMessage and DeleteMessage sit directly in ClientMessage rather than in a request family,
  // and carry their own records.
  struct EditMessage {
    std::int64_t message_id = 0;
    std::string new_content;
    QM_EQ(EditMessage);
  };
  struct DeleteMessage {
    std::int64_t message_id = 0;
    QM_EQ(DeleteMessage);
  };
  // Unlike StopWatchingEntry and the other empty alternatives, this one has an empty
  // QM_JSON_RECORD and is listed as QM_STRUCT, not QM_UNIT.
  struct StartWatchingEntry {
    QM_EQ(StartWatchingEntry);
  };
  struct StopWatchingEntry {
    QM_EQ(StopWatchingEntry);
  };
  struct Typing {
    // Both targets are optional, and the type admits either, both or neither being set.
    std::optional<std::int64_t> channel_id;
    std::optional<std::int64_t> recipient_id;
    bool is_typing = false;
    QM_EQ(Typing);
  };
  struct AddReaction {
    // Reactions are keyed by message id and emoji text; AddReaction and RemoveReaction share this
    // shape and differ only by alternative.
    std::int64_t message_id = 0;
    std::string emoji;
    QM_EQ(AddReaction);
  };
  struct RemoveReaction {
    std::int64_t message_id = 0;
    std::string emoji;
    QM_EQ(RemoveReaction);
  };
  // Ping and Pong are both accepted from the client as empty QM_UNIT alternatives.
  struct Ping {
    QM_EQ(Ping);
  };
  struct Pong {
    QM_EQ(Pong);
  };
  struct Logout {
    QM_EQ(Logout);
  };
  struct ChangePassword {
    // Carries the old password beside the new one, unlike ResetPassword, which names a user_id
    // instead.
    std::string old_password;
    std::string new_password;
    QM_EQ(ChangePassword);
  };

  // This order fixes each alternative's variant index, and QM_JSON_ENUM below repeats it in the
  // same order; a new kind goes into both at the same place.
  std::variant<Auth, Chat, PermissionRequest, ChannelRequest, VoiceData, VideoData, VideoRequest, EditMessage,
               DeleteMessage, StartWatchingEntry, StopWatchingEntry, Typing, AddReaction, RemoveReaction, Ping, Pong,
               Logout, ChangePassword>
      value;
  QM_EQ(ClientMessage);
};
// The seven wrapper alternatives need no record here, because QM_NEWTYPE lists each one with the
// type it wraps.
QM_JSON_RECORD(ClientMessage::EditMessage, QM_FIELD(message_id), QM_FIELD(new_content))
QM_JSON_RECORD(ClientMessage::DeleteMessage, QM_FIELD(message_id))
QM_JSON_RECORD(ClientMessage::StartWatchingEntry)
QM_JSON_RECORD(ClientMessage::Typing, QM_FIELD(channel_id), QM_FIELD(recipient_id), QM_FIELD(is_typing))
QM_JSON_RECORD(ClientMessage::AddReaction, QM_FIELD(message_id), QM_FIELD(emoji))
QM_JSON_RECORD(ClientMessage::RemoveReaction, QM_FIELD(message_id), QM_FIELD(emoji))
QM_JSON_RECORD(ClientMessage::ChangePassword, QM_FIELD(old_password), QM_FIELD(new_password))
QM_JSON_ENUM(ClientMessage, QM_NEWTYPE(Auth), QM_NEWTYPE(Chat), QM_NEWTYPE(PermissionRequest),
             QM_NEWTYPE(ChannelRequest), QM_NEWTYPE(VoiceData), QM_NEWTYPE(VideoData), QM_NEWTYPE(VideoRequest),
             QM_STRUCT(EditMessage), QM_STRUCT(DeleteMessage), QM_STRUCT(StartWatchingEntry),
             QM_UNIT(StopWatchingEntry), QM_STRUCT(Typing), QM_STRUCT(AddReaction), QM_STRUCT(RemoveReaction),
             QM_UNIT(Ping), QM_UNIT(Pong), QM_UNIT(Logout), QM_STRUCT(ChangePassword))

#undef QM_EQ

// Reads the text of one WebSocket text frame. A refused text is meant to be
// dropped without answer: the error says what was wrong for tests and tools,
// and is never sent back or logged.
Result<ClientMessage, json::DecodeError> parse_client_message(std::string_view text);

}  // namespace qm
