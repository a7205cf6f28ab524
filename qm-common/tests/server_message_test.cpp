/*
 * Compares the JSON encoding of ServerMessage and its nested response families against exact
 * golden text. A variant with data is written as a single-key object named for the variant, and a
 * unit variant as a bare string. The response families add one more level of nesting. check() runs
 * both server_message_to_json and the appending serialize_server_message on each row. The builder
 * functions and their matching k...Text constants are spliced into many rows, so a layout change
 * in one record shows up wherever it is embedded. The last tests cover copy independence and the
 * compile-time absence of printing.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <ostream>

#include "protocol/server_message.hpp"

namespace {

using qm::ServerMessage;

const qm::DateTime kWhen = qm::DateTime::from_unix(1772352900);  // 2026-03-01T08:15:00Z
// The quoted form of kWhen, for splicing into positional arrays.
const std::string kWhenText = "\"2026-03-01T08:15:00Z\"";

struct Golden {
  ServerMessage message;
  std::string text;
};

// These helpers move a response into the matching ServerMessage alternative, which keeps the table
// rows short.
ServerMessage perm(qm::PermissionResponse r) { return ServerMessage::PermissionResponse{std::move(r)}; }
ServerMessage chan(qm::ChannelResponse r) { return ServerMessage::ChannelResponse{std::move(r)}; }
ServerMessage voice(qm::VoiceResponse r) { return ServerMessage::VoiceResponse{std::move(r)}; }
ServerMessage video(qm::VideoResponse r) { return ServerMessage::VideoResponse{std::move(r)}; }

void check(const std::vector<Golden>& rows) {
  for (const auto& row : rows) {
    EXPECT_EQ(qm::server_message_to_json(row.message), row.text);
    // The append form adds the same text behind what the buffer holds.
    std::string out = "x";
    // serialize_server_message appends after the existing "x" instead of clearing the buffer.
    qm::serialize_server_message(out, row.message);
    EXPECT_EQ(out, "x" + row.text);
  }
}

// Sets channel_id and an empty reactions vector so the text shows 3 and [] where minimal records
// would show null.
qm::Message chat_message() {
  qm::Message m;
  m.id = 7;
  m.content = "hi";
  m.user_id = 2;
  m.username = "ann";
  m.created_at = kWhen;
  m.channel_id = 3;
  m.reactions = std::vector<qm::Reaction>{};
  return m;
}
const std::string kChatText =
    R"({"id":7,"content":"hi","user_id":2,"username":"ann","display_name":null,"avatar_url":null,)"
    R"("avatar_color":null,"accent_color":null,"created_at":"2026-03-01T08:15:00Z","updated_at":null,)"
    R"("channel_id":3,"recipient_id":null,"parent_id":null,"parent_author":null,"parent_content":null,)"
    R"("rich_content":null,"attachments":null,"reactions":[],"mentions":null,"is_pinned":false,"is_bot":false,)"
    R"("broadcast_mention":null})";

// member_count is empty here, so the text carries null, unlike the 0 written elsewhere.
qm::UserGroup group() { return {2, "Mods", std::nullopt, std::string("#fff"), 5, false, kWhen, std::nullopt}; }
const std::string kGroupText =
    R"({"id":2,"name":"Mods","description":null,"color":"#fff","position":5,"is_default":false,)"
    R"("created_at":"2026-03-01T08:15:00Z","member_count":null})";

qm::UserListEntry user() {
  qm::UserListEntry u;
  u.id = 3;
  u.username = "bo";
  u.created_at = u.last_seen = kWhen;
  // The one permission has no value, which produces ["send_message",null].
  u.permissions = {{"send_message", std::nullopt}};
  u.is_online = true;
  return u;
}
const std::string kUserText =
    R"({"id":3,"username":"bo","display_name":null,"avatar_url":null,"avatar_color":null,"accent_color":null,)"
    R"("created_at":"2026-03-01T08:15:00Z","last_seen":"2026-03-01T08:15:00Z","groups":[],)"
    R"("permissions":[["send_message",null]],"is_online":true,"unread_count":null,"timeout_until":null})";

// unread_count is 0, not empty, so it is written as 0 rather than null.
qm::Channel channel() { return {5, "general", std::nullopt, 1, 0, true, false, false, std::nullopt, 0}; }
const std::string kChannelText =
    R"({"id":5,"name":"general","description":null,"created_by":1,"unread_count":0,"is_text":true,)"
    R"("is_voice":false,"is_private":false,"slow_mode_delay":null,"position":0})";

qm::SlashCommand command() {
  return {1, "roll", "dice", qm::SlashCommandType::Text, "4", std::nullopt, std::nullopt, kWhen};
}
const std::string kCommandText =
    R"({"id":1,"name":"roll","description":"dice","command_type":"Text","response":"4","webhook_url":null,)"
    R"("required_permission":null,"created_at":"2026-03-01T08:15:00Z"})";

qm::VoiceParticipant participant() { return {1, 2, 3, "u", std::nullopt, std::nullopt, kWhen, false, true, false}; }
const std::string kParticipantText =
    R"({"id":1,"user_id":2,"channel_id":3,"username":"u","display_name":null,"avatar_url":null,)"
    R"("joined_at":"2026-03-01T08:15:00Z","is_speaking":false,"is_muted":true,"is_deafened":false})";

TEST(ServerMessage, TopLevelShapes) {
  // A default-constructed SessionReady writes every list as [], the optional avatar and colour
  // fields as null, and both ports as 0.
  ServerMessage::SessionReady empty_ready;
  ServerMessage::SessionReady ready;
  ready.channels = {channel()};
  ready.user_permissions = {{"view_channel", std::nullopt}, {"send_message", 5}};
  ready.social_users = {user()};
  // recent_dms and channel_notification_levels pairs are written as two-element arrays, as the
  // ready row shows.
  ready.recent_dms = {{9, 0}, {4, 12}};
  ready.ignored_users = {8};
  ready.channel_notification_levels = {{5, 2}};
  ready.current_user_avatar_color = "#abcdef";
  ready.slash_commands = {command()};
  ready.voice_port = 65535;
  ready.video_port = 4078;

  check({
      {ServerMessage::Chat{chat_message()}, R"({"Chat":)" + kChatText + "}"},
      {ServerMessage::Error{"Sending too fast — slow down."}, R"({"Error":"Sending too fast — slow down."})"},
      {ServerMessage::MessageEdited{5, "new\n\"text\"", qm::DateTime::from_unix(1772352900, 250'000'000)},
       R"({"MessageEdited":{"message_id":5,"new_content":"new\n\"text\"","updated_at":"2026-03-01T08:15:00.250Z"}})"},
      {ServerMessage::MessageDeleted{5}, R"({"MessageDeleted":{"message_id":5}})"},
      {ServerMessage::ReactionUpdated{5, {}}, R"({"ReactionUpdated":{"message_id":5,"reactions":[]}})"},
      {ServerMessage::ReactionUpdated{5, {{"👍", 2, {1, 2}, true}}},
       R"({"ReactionUpdated":{"message_id":5,"reactions":[{"emoji":"👍","count":2,"user_ids":[1,2],"reacted":true}]}})"},
      {ServerMessage::UserStatusUpdate{3, true, "Bo", std::nullopt, "#000000", std::nullopt},
       R"({"UserStatusUpdate":{"user_id":3,"is_online":true,"display_name":"Bo","avatar_url":null,)"
       R"("avatar_color":"#000000","accent_color":null}})"},
      {ServerMessage::AvatarUpdated{7}, R"({"AvatarUpdated":{"user_id":7}})"},
      {ServerMessage::UserTyping{3, "bo", std::nullopt, std::nullopt, std::nullopt, false},
       R"({"UserTyping":{"user_id":3,"username":"bo","display_name":null,"channel_id":null,)"
       R"("recipient_id":null,"is_typing":false}})"},
      {ServerMessage::UserTyping{3, "bo", "Bo", 5, std::nullopt, true},
       R"({"UserTyping":{"user_id":3,"username":"bo","display_name":"Bo","channel_id":5,)"
       R"("recipient_id":null,"is_typing":true}})"},
      {ServerMessage::SecurityAlert{"IP 10.0.0.9 banned", "warning"},
       R"({"SecurityAlert":{"message":"IP 10.0.0.9 banned","severity":"warning"}})"},
      {ServerMessage::Hello{"0.9.100", 6, 6},
       R"({"Hello":{"version":"0.9.100","protocol_version":6,"min_protocol_version":6}})"},
      {empty_ready,
       R"({"SessionReady":{"channels":[],"user_permissions":[],"social_users":[],"recent_dms":[],)"
       R"("ignored_users":[],"channel_notification_levels":[],"current_user_avatar_url":null,)"
       R"("current_user_avatar_color":null,"current_user_accent_color":null,"slash_commands":[],)"
       R"("voice_port":0,"video_port":0}})"},
      {ready,
       R"({"SessionReady":{"channels":[)" + kChannelText +
           R"(],"user_permissions":[["view_channel",null],["send_message",5]],"social_users":[)" + kUserText +
           R"(],"recent_dms":[[9,0],[4,12]],"ignored_users":[8],"channel_notification_levels":[[5,2]],)"
           R"("current_user_avatar_url":null,"current_user_avatar_color":"#abcdef",)"
           R"("current_user_accent_color":null,"slash_commands":[)" + kCommandText +
           R"(],"voice_port":65535,"video_port":4078}})"},
      {ServerMessage::TokenRefreshed{"a.b.c"}, R"({"TokenRefreshed":{"token":"a.b.c"}})"},
      {ServerMessage::Kicked{"bye"}, R"({"Kicked":{"reason":"bye"}})"},
      {ServerMessage::Ping{}, R"("Ping")"},
      {ServerMessage::ConnectionClosed{}, R"("ConnectionClosed")"},
  });
}

TEST(ServerMessage, AuthResponses) {
  using qm::AuthResponse;
  // The outer Auth key wraps a second single-key object, Success or Error, and the error kind is
  // written as a bare name.
  check({
      {ServerMessage::Auth{AuthResponse::Success{3, "bo", std::nullopt, "/api/user/avatar/3", "a.b.c"}},
       R"({"Auth":{"Success":{"user_id":3,"username":"bo","display_name":null,)"
       R"("avatar_url":"/api/user/avatar/3","token":"a.b.c"}}})"},
      {ServerMessage::Auth{AuthResponse::Error{qm::AuthError::Banned, "Account is banned"}},
       R"({"Auth":{"Error":{"kind":"Banned","message":"Account is banned"}}})"},
  });
  // Every kind is written as its bare name.
  const char* names[] = {"InvalidCredentials", "UsernameTaken", "UserNotFound", "InvalidPassword",
                         "VersionMismatch",    "Banned",        "Other"};
  // Casting 0 through 6 relies on AuthError's enumerators having those values in the order of
  // names[].
  for (int i = 0; i < 7; ++i) {
    std::string out;
    qm::serialize_auth_error(out, static_cast<qm::AuthError>(i));
    EXPECT_EQ(out, std::string("\"") + names[i] + "\"");
  }
}

TEST(ServerMessage, PermissionResponses) {
  using R = qm::PermissionResponse;
  auto wrap = [](std::string inner) { return R"({"PermissionResponse":)" + inner + "}"; };
  // cpu_usage is NaN and is written as null. The floating-point 12 is written as 12.0, while the
  // integer uptime -1 has no fraction. total_messages is the largest unsigned 64-bit value and is
  // written in full.
  R::ServerMetrics metrics{std::nan(""), 12, 0.5, -1, 10, 2, 4, 1, 0, 18446744073709551615ull, 7};
  R::ServerMetrics infinite = metrics;
  // Infinity is also written as null, and 1e21 is written in exponent form.
  infinite.cpu_usage = std::numeric_limits<double>::infinity();
  infinite.memory_usage = 1e21;
  // ServerSettings, BannedIps, Webhooks and GifList entries are tuples written as positional
  // arrays. WebhookCreated and AccentColor carry bare strings, and Success is a unit variant.
  check({
      {perm(R::UserPermissions{{{"view_channel", std::nullopt}, {"send_message", 5}}}),
       wrap(R"({"UserPermissions":[["view_channel",null],["send_message",5]]})")},
      {perm(R::AllUsers{{user()}}), wrap(R"({"AllUsers":[)" + kUserText + "]}")},
      {perm(R::SocialUserList{{}}), wrap(R"({"SocialUserList":[]})")},
      {perm(R::RecentDMs{{{9, 0}}}), wrap(R"({"RecentDMs":[[9,0]]})")},
      {perm(R::AllGroups{{group()}}), wrap(R"({"AllGroups":[)" + kGroupText + "]}")},
      {perm(R::GroupUsers{{user(), user()}}), wrap(R"({"GroupUsers":[)" + kUserText + "," + kUserText + "]}")},
      {perm(R::GroupPermissions{2, {{"manage_users", std::nullopt}}}),
       wrap(R"({"GroupPermissions":{"group_id":2,"permissions":[["manage_users",null]]}})")},
      {perm(R::GroupCreated{group()}), wrap(R"({"GroupCreated":)" + kGroupText + "}")},
      {perm(metrics), wrap(R"({"ServerMetrics":{"cpu_usage":null,"memory_usage":12.0,"db_size":0.5,"uptime":-1,)"
                     R"("total_users":10,"online_users":2,"total_channels":4,"voice_channels_active":1,)"
                     R"("video_streams_active":0,"total_messages":18446744073709551615,"messages_today":7}})")},
      {perm(infinite), wrap(R"({"ServerMetrics":{"cpu_usage":null,"memory_usage":1e21,"db_size":0.5,"uptime":-1,)"
                      R"("total_users":10,"online_users":2,"total_channels":4,"voice_channels_active":1,)"
                      R"("video_streams_active":0,"total_messages":18446744073709551615,"messages_today":7}})")},
      {perm(R::ServerSettings{{{"max_message_length", "4000"}}}),
       wrap(R"({"ServerSettings":[["max_message_length","4000"]]})")},
      {perm(R::BannedIps{{{"10.0.0.9", "Too many failed logins", kWhen}}}),
       wrap(R"({"BannedIps":[["10.0.0.9","Too many failed logins",)" + kWhenText + "]]}")},
      {perm(R::Webhooks{{{4, "ci", kWhen}}}), wrap(R"({"Webhooks":[[4,"ci",)" + kWhenText + "]]}")},
      {perm(R::WebhookCreated{"https://example.test/api/webhooks?token=t"}),
       wrap(R"({"WebhookCreated":"https://example.test/api/webhooks?token=t"})")},
      {perm(R::MediaPruned{3}), wrap(R"({"MediaPruned":{"count":3}})")},
      {perm(R::ChannelNotificationLevel{-1}), wrap(R"({"ChannelNotificationLevel":-1})")},
      {perm(R::IgnoredUsers{{1, 2}}), wrap(R"({"IgnoredUsers":[1,2]})")},
      {perm(R::AccentColor{"#112233"}), wrap(R"({"AccentColor":"#112233"})")},
      {perm(R::AvatarColor{std::nullopt}), wrap(R"({"AvatarColor":null})")},
      {perm(R::SlashCommands{{command()}}), wrap(R"({"SlashCommands":[)" + kCommandText + "]}")},
      {perm(R::SlashCommandExecuted{"rolled 4"}), wrap(R"({"SlashCommandExecuted":"rolled 4"})")},
      {perm(R::Success{}), wrap(R"("Success")")},
      {perm(R::Error{"Permission denied"}), wrap(R"({"Error":"Permission denied"})")},
  });
}

TEST(ServerMessage, ChannelResponses) {
  using R = qm::ChannelResponse;
  auto wrap = [](std::string inner) { return R"({"ChannelResponse":)" + inner + "}"; };
  // Inside DriveList the item keeps the encode() field order, not the alphabetical order of
  // write_drive_item_sorted.
  qm::DriveItem item{"docs/a.txt", "a.txt", false, 12, kWhen, kWhen};
  check({
      {chan(R::ChannelList{{channel()}}), wrap(R"({"ChannelList":[)" + kChannelText + "]}")},
      {chan(R::ChannelCreated{channel()}), wrap(R"({"ChannelCreated":)" + kChannelText + "}")},
      {chan(R::ChannelUpdated{channel()}), wrap(R"({"ChannelUpdated":)" + kChannelText + "}")},
      {chan(R::ChannelDeleted{5}), wrap(R"({"ChannelDeleted":5})")},
      {chan(R::ChannelHistory{{chat_message()}, true}),
       wrap(R"({"ChannelHistory":{"messages":[)" + kChatText + R"(],"has_more":true}})")},
      {chan(R::DriveList{std::nullopt, {}}), wrap(R"({"DriveList":{"path":null,"items":[]}})")},
      {chan(R::DriveList{"docs", {item}}),
       wrap(R"({"DriveList":{"path":"docs","items":[{"id":"docs/a.txt","name":"a.txt","is_folder":false,)"
            R"("size":12,"created_at":"2026-03-01T08:15:00Z","updated_at":"2026-03-01T08:15:00Z"}]}})")},
      {chan(R::GifList{{{"g1", "https://g/1.gif", "https://g/1s.gif"}}}),
       wrap(R"({"GifList":{"results":[["g1","https://g/1.gif","https://g/1s.gif"]]}})")},
      {chan(R::Error{"Channel name already exists"}), wrap(R"({"Error":"Channel name already exists"})")},
  });
}

TEST(ServerMessage, VoiceAndVideoResponses) {
  using V = qm::VoiceResponse;
  using W = qm::VideoResponse;
  // Voice and video responses nest under their family key just as permission responses do.
  // ActiveStreams entries are three-element arrays, and an empty video payload is written as [].
  check({
      {voice(V::SessionStarted{participant()}), R"({"VoiceResponse":{"SessionStarted":)" + kParticipantText + "}}"},
      {voice(V::SessionEnded{3, 2}), R"({"VoiceResponse":{"SessionEnded":{"channel_id":3,"user_id":2}}})"},
      {voice(V::SessionUpdated{participant()}), R"({"VoiceResponse":{"SessionUpdated":)" + kParticipantText + "}}"},
      {voice(V::ActiveSessions{{}}), R"({"VoiceResponse":{"ActiveSessions":[]}})"},
      {voice(V::Token{"0b0d6c5e-6c1a-4a47-9d1e-2f8f5d0c9a11"}),
       R"({"VoiceResponse":{"Token":"0b0d6c5e-6c1a-4a47-9d1e-2f8f5d0c9a11"}})"},
      {voice(V::Error{"Not in a voice channel"}), R"({"VoiceResponse":{"Error":"Not in a voice channel"}})"},
      {video(W::StreamStarted{2, 3, true}),
       R"({"VideoResponse":{"StreamStarted":{"user_id":2,"channel_id":3,"is_screen":true}}})"},
      {video(W::StreamStopped{2, 3}), R"({"VideoResponse":{"StreamStopped":{"user_id":2,"channel_id":3}}})"},
      {video(W::ActiveStreams{{{2, 3, false}, {4, 3, true}}}),
       R"({"VideoResponse":{"ActiveStreams":[[2,3,false],[4,3,true]]}})"},
      {video(W::Token{"t"}), R"({"VideoResponse":{"Token":"t"}})"},
      {video(W::Error{"e"}), R"({"VideoResponse":{"Error":"e"}})"},
      {ServerMessage::VideoData{qm::VideoData::Fragment{qm::VideoPacket{1, 2, 3, 0, 1, 4, {}}}},
       R"({"VideoData":{"Fragment":{"user_id":1,"channel_id":2,"frame_sequence":3,"fragment_index":0,)"
       R"("total_fragments":1,"flags":4,"payload":[]}}})"},
      {ServerMessage::VideoData{qm::VideoData::DemandUpdate{2, true}},
       R"({"VideoData":{"DemandUpdate":{"quality":2,"active":true}}})"},
      {ServerMessage::VideoData{qm::VideoData::Token{"abc"}}, R"({"VideoData":{"Token":"abc"}})"},
  });
}

TEST(ServerMessage, CopiesAreIndependent) {
  ServerMessage source = ServerMessage::Chat{chat_message()};
  ServerMessage copy = source;
  EXPECT_EQ(qm::server_message_to_json(copy), qm::server_message_to_json(source));
  // Editing the copy's content and pushing a reaction into its vector must leave the source's text
  // unchanged, so copying duplicates the nested data. The -> on reactions is valid because
  // chat_message() engages it.
  std::get<ServerMessage::Chat>(copy.value).value.content = "changed";
  std::get<ServerMessage::Chat>(copy.value).value.reactions->push_back({"x", 1, {2}, false});
  EXPECT_EQ(qm::server_message_to_json(source), R"({"Chat":)" + kChatText + "}");
}

template <class T>
concept Streamable = requires(std::ostream& os, const T& value) { os << value; };

TEST(ServerMessage, TokensHaveNoPrinting) {
  // These static_asserts stop the build if a stream operator or an fmt formatter is added for
  // these token-carrying types, so their values cannot be printed through either route.
  static_assert(!Streamable<ServerMessage> && !fmt::is_formattable<ServerMessage>::value);
  static_assert(!Streamable<qm::AuthResponse> && !fmt::is_formattable<qm::AuthResponse::Success>::value);
  static_assert(!Streamable<ServerMessage::TokenRefreshed>);
}

}  // namespace
