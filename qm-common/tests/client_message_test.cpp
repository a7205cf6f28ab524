/*
 * Tests the JSON frame parser for client messages table by table. Each table holds one accepted
 * text per variant of an enum. check_rows gets the table together with a prefix and suffix that
 * nest each row where that enum sits inside a real frame. The edge rows then pin the wire rules:
 * how unit, newtype and struct variants may be written, field order and optional fields, exact
 * integer widths, and which error kind each refusal carries. The last test checks at compile time
 * that types carrying credentials cannot be printed.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <ostream>

#include "protocol/client_message.hpp"
#include "wire_table.hpp"

namespace {

using qm::ClientMessage;
using qm::json::ErrorKind;
using qm::wire_test::accepted;
using qm::wire_test::refused;
using qm::wire_test::Row;
using qm::wire_test::unknown_variant;

// Wraps parse_client_message as the callable handed to check_rows; the auth test also calls it
// directly where it needs the parsed value.
auto parse = [](std::string_view text) { return qm::parse_client_message(text); };

// A complete chat message with every field written and the nullable ones set to null, used as the
// Chat variant's payload. The MissingField row for Chat shows that giving only some of these keys
// refuses the whole frame.
const std::string kMessage =
    R"({"id":7,"content":"hi","user_id":2,"username":"ann","display_name":null,"avatar_url":null,)"
    R"("avatar_color":null,"accent_color":null,"created_at":"2026-03-01T08:15:00Z","updated_at":null,)"
    R"("channel_id":3,"recipient_id":null,"parent_id":null,"parent_author":null,"parent_content":null,)"
    R"("rich_content":null,"attachments":null,"reactions":null,"mentions":null,"is_pinned":false,"is_bot":false,)"
    R"("broadcast_mention":null})";

// One accepted text per variant, in declaration order, each in its written form.
const std::vector<Row> kClientMessages = {
    accepted(R"({"Auth":{"Login":{"username":"ann","password":"pw","protocol_version":6}}})"),
    accepted(R"({"Chat":)" + kMessage + "}"),
    accepted(R"({"PermissionRequest":"GetAllUsers"})"),
    accepted(R"({"ChannelRequest":"GetChannels"})"),
    accepted(R"({"VoiceData":{"Silence":{"user_id":1,"channel_id":2,"duration_ms":20}}})"),
    accepted(R"({"VideoData":{"Token":"t"}})"),
    accepted(R"({"VideoRequest":"GetToken"})"),
    accepted(R"({"EditMessage":{"message_id":5,"new_content":""}})"),
    accepted(R"({"DeleteMessage":{"message_id":5}})"),
    accepted(R"({"StartWatchingEntry":{}})"),
    accepted(R"("StopWatchingEntry")"),
    accepted(R"({"Typing":{"channel_id":null,"recipient_id":9,"is_typing":false}})"),
    accepted(R"({"AddReaction":{"message_id":5,"emoji":"👍"}})"),
    accepted(R"({"RemoveReaction":{"message_id":5,"emoji":"x"}})"),
    accepted(R"("Ping")"),
    accepted(R"("Pong")"),
    accepted(R"("Logout")"),
    accepted(R"({"ChangePassword":{"old_password":"a","new_password":"b"}})"),
};

// Top-level frame rules. Whitespace around a frame is skipped, but any other trailing text is
// TrailingCharacters, and a frame with no value is EndOfInput. A one-key object whose value is
// null stands for a unit variant, and any other value there is the wrong type. An object with no
// key or with two keys is ExpectedValue, never a merged message, and variant names match byte for
// byte.
TEST(ClientMessage, EveryVariantAndTheFrameRules) {
  // Empty prefix and suffix, because these rows are whole frames.
  qm::wire_test::check_rows(kClientMessages, "", "", parse);
  // Where an accepted row gives a second text, that text is the written form expected from the
  // input. So null-wrapped unit variants collapse to bare names, and record inputs lose unknown
  // keys and decoded key escapes. A struct variant takes an object or an array in field order: a
  // short array is InvalidLength, naming the count found and the count expected, and a long array
  // is TrailingCharacters. -0 is refused as the wrong type like 5.0, and ids span the signed
  // 64-bit range, so -2^63 is kept while 2^63 is InvalidValue.
  const std::vector<Row> edges = {
      accepted(" \"Ping\" \n", R"("Ping")"),
      refused(" \"Ping\" x", ErrorKind::TrailingCharacters),
      refused("", ErrorKind::EndOfInput),
      refused(" \r\n\t", ErrorKind::EndOfInput),
      accepted(R"({"Ping": null})", R"("Ping")"),
      accepted(R"({"Pong":null})", R"("Pong")"),
      accepted(R"({"Logout":null})", R"("Logout")"),
      accepted(R"({"StopWatchingEntry":null})", R"("StopWatchingEntry")"),
      refused(R"({"Logout": {}})", ErrorKind::InvalidType),
      refused(R"({"Ping": 0})", ErrorKind::InvalidType),
      refused(R"({})", ErrorKind::ExpectedValue),
      refused(R"({"Ping": null, "Pong": null})", ErrorKind::ExpectedValue),
      refused(R"({"Pong": null} "Ping")", ErrorKind::TrailingCharacters),
      refused(R"("ping")", ErrorKind::UnknownVariant),
      refused(R"("Hello")", ErrorKind::UnknownVariant, unknown_variant("Hello", kClientMessages)),
      refused(R"({"Hello":null})", ErrorKind::UnknownVariant),
      refused("5", ErrorKind::ExpectedValue),
      refused("[\"Ping\"]", ErrorKind::ExpectedValue),
      // The bare name of a newtype or struct variant.
      refused(R"("Auth")", ErrorKind::InvalidType, "found unit variant, expected newtype variant"),
      refused(R"("Chat")", ErrorKind::InvalidType, "found unit variant, expected newtype variant"),
      refused(R"("VideoData")", ErrorKind::InvalidType),
      refused(R"("Typing")", ErrorKind::InvalidType, "found unit variant, expected struct variant"),
      refused(R"("DeleteMessage")", ErrorKind::InvalidType),
      refused(R"("ChangePassword")", ErrorKind::InvalidType),
      // A struct variant without fields.
      accepted(R"({"StartWatchingEntry": []})", R"({"StartWatchingEntry":{}})"),
      accepted(R"({"StartWatchingEntry": {"since": 5}})", R"({"StartWatchingEntry":{}})"),
      refused(R"("StartWatchingEntry")", ErrorKind::InvalidType),
      refused(R"({"StartWatchingEntry": null})", ErrorKind::InvalidType),
      refused(R"({"StartWatchingEntry": [0]})", ErrorKind::TrailingCharacters),
      // Records in both forms, unknown keys skipped, key escapes decoded.
      accepted(R"({"DeleteMessage": [5]})", R"({"DeleteMessage":{"message_id":5}})"),
      accepted(R"({"DeleteMessage": {"x": [[[1]]], "message_id": 5}})", R"({"DeleteMessage":{"message_id":5}})"),
      accepted(R"({"DeleteMessage": {"message\u005fid": 5}})", R"({"DeleteMessage":{"message_id":5}})"),
      refused(R"({"DeleteMessage": []})", ErrorKind::InvalidLength,
              "0, expected ClientMessage::DeleteMessage with 1 element"),
      refused(R"({"DeleteMessage": [5, 6]})", ErrorKind::TrailingCharacters),
      refused(R"({"DeleteMessage": [5,]})", ErrorKind::TrailingComma),
      refused(R"({"DeleteMessage": {"message_id": 5, "message_id": 6}})", ErrorKind::DuplicateField,
              "`message_id`"),
      refused(R"({"DeleteMessage": {}})", ErrorKind::MissingField, "`message_id`"),
      refused(R"({"DeleteMessage": {"message_id": null}})", ErrorKind::InvalidType),
      refused(R"({"DeleteMessage": {"message_id": 5.0}})", ErrorKind::InvalidType),
      refused(R"({"DeleteMessage": {"message_id": -0}})", ErrorKind::InvalidType),
      refused(R"({"DeleteMessage": {"message_id": 9223372036854775808}})", ErrorKind::InvalidValue),
      accepted(R"({"DeleteMessage": {"message_id": -9223372036854775808}})",
               R"({"DeleteMessage":{"message_id":-9223372036854775808}})"),
      // Typing: two optional ids, one required flag.
      accepted(R"({"Typing": {"is_typing": true}})",
               R"({"Typing":{"channel_id":null,"recipient_id":null,"is_typing":true}})"),
      accepted(R"({"Typing": [null, 9, false]})",
               R"({"Typing":{"channel_id":null,"recipient_id":9,"is_typing":false}})"),
      refused(R"({"Typing": {"channel_id": 3}})", ErrorKind::MissingField, "`is_typing`"),
      refused(R"({"Typing": [3, false]})", ErrorKind::InvalidType),
      refused(R"({"Typing": [3, null]})", ErrorKind::InvalidLength,
              "2, expected ClientMessage::Typing with 3 elements"),
      refused(R"({"AddReaction": {"message_id": "5", "emoji": "x"}})", ErrorKind::InvalidType),
      refused(R"({"AddReaction": {"message_id": 5}})", ErrorKind::MissingField, "`emoji`"),
      refused(R"({"EditMessage": {"message_id": 5}})", ErrorKind::MissingField, "`new_content`"),
      refused(R"({"ChangePassword": {"new_password": "b"}})", ErrorKind::MissingField, "`old_password`"),
      refused(R"({"ChangePassword": ["a"]})", ErrorKind::InvalidLength),
      // A chat message missing a required field refuses the frame.
      refused(R"({"Chat": {"id": 1, "content": "c"}})", ErrorKind::MissingField, "`user_id`"),
      refused(R"({"Chat": null})", ErrorKind::InvalidType),
  };
  // The edge rows are whole frames too, so they take the same empty wrapping.
  qm::wire_test::check_rows(edges, "", "", parse);
}

// Payloads of the Auth variant, written as bare AuthRequest texts that the test wraps in the Auth
// object. Register's display_name may be null, but every variant carries protocol_version.
const std::vector<Row> kAuthRequests = {
    accepted(R"({"Login":{"username":"ann","password":"pw","protocol_version":6}})"),
    accepted(R"({"Register":{"username":"ann","password":"pw","display_name":null,"protocol_version":6}})"),
    accepted(R"({"TokenLogin":{"token":"t","protocol_version":6}})"),
};

// AuthRequest records follow the same field rules as top-level struct variants. protocol_version
// is unsigned 32-bit: 4294967295 is kept, 4294967296 and -1 are InvalidValue, and 6.0 or "6" are
// the wrong type. In array form an optional field cannot be skipped. In ["ann","pw",6] the 6 lands
// in the display_name slot and is refused as the wrong type, not read as an omitted display_name.
TEST(ClientMessage, AuthRequests) {
  // Each row becomes {"Auth":<row>}, so the table stays readable as the inner enum alone.
  qm::wire_test::check_rows(kAuthRequests, R"({"Auth":)", "}", parse);
  // The Login object with reordered keys and an unknown key expects the same written form as table
  // row 0, so key order in an object does not matter.
  const std::vector<Row> edges = {
      accepted(R"({"Login": ["ann", "pw", 6]})", kAuthRequests[0].text),
      accepted(R"({"Login": {"protocol_version": 6, "password": "pw", "username": "ann", "x": null}})",
               kAuthRequests[0].text),
      refused(R"({"Login": {"username": "ann", "password": "pw"}})", ErrorKind::MissingField,
              "`protocol_version`"),
      refused(R"({"Login": {"username": "ann", "protocol_version": 6}})", ErrorKind::MissingField, "`password`"),
      refused(R"("Login")", ErrorKind::InvalidType, "found unit variant, expected struct variant"),
      refused(R"("login")", ErrorKind::UnknownVariant, unknown_variant("login", kAuthRequests)),
      accepted(R"({"Register": {"username": "ann", "password": "pw", "protocol_version": 6}})",
               kAuthRequests[1].text),
      accepted(R"({"Register": ["ann", "pw", null, 6]})", kAuthRequests[1].text),
      accepted(R"({"Register": ["ann", "pw", "Ann", 6]})",
               R"({"Register":{"username":"ann","password":"pw","display_name":"Ann","protocol_version":6}})"),
      refused(R"({"Register": ["ann", "pw", 6]})", ErrorKind::InvalidType),
      refused(R"({"Register": ["ann", "pw", null]})", ErrorKind::InvalidLength,
              "3, expected AuthRequest::Register with 4 elements"),
      refused(R"({"Login": ["ann", "pw"]})", ErrorKind::InvalidLength,
              "2, expected AuthRequest::Login with 3 elements"),
      refused(R"({"TokenLogin": ["t"]})", ErrorKind::InvalidLength,
              "1, expected AuthRequest::TokenLogin with 2 elements"),
      accepted(R"({"TokenLogin": ["t", 4294967295]})", R"({"TokenLogin":{"token":"t","protocol_version":4294967295}})"),
      refused(R"({"TokenLogin": ["t", 4294967296]})", ErrorKind::InvalidValue),
      refused(R"({"TokenLogin": ["t", -1]})", ErrorKind::InvalidValue),
      refused(R"({"TokenLogin": ["t", 6.0]})", ErrorKind::InvalidType),
      refused(R"({"TokenLogin": ["t", "6"]})", ErrorKind::InvalidType),
      refused(R"({"TokenLogin": [null, 6]})", ErrorKind::InvalidType),
  };
  // The edges share the wrapping, so length errors name AuthRequest::Login and its siblings, the
  // inner type, rather than ClientMessage.
  qm::wire_test::check_rows(edges, R"({"Auth":)", "}", parse);
  // Checked through parse directly: only the error kind is compared, for a bare struct-variant
  // name nested one level down.
  auto bare = parse(R"({"Auth": "Login"})");
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().kind, ErrorKind::InvalidType);

  // Array form with an escaped quote inside a string: the decoded password holds a plain quote,
  // and protocol_version comes back as an unsigned value.
  auto login = parse(R"({"Auth":{"Login":["ann","p\"w",6]}})");
  ASSERT_TRUE(login.ok());
  // The two std::get calls pick the Auth alternative of the message and then the Login alternative
  // of the request. Either throws std::bad_variant_access, failing the test, if the parser chose
  // another variant.
  const auto& request = std::get<qm::AuthRequest::Login>(std::get<ClientMessage::Auth>(login->value).value.value);
  EXPECT_EQ(request.password, "p\"w");
  EXPECT_EQ(request.protocol_version, 6u);
}

// ChannelRequest payloads in declaration order; GetChannels is the one unit variant. Strings such
// as a drive id holding a slash, or a query of a single space, are expected back exactly as
// written.
const std::vector<Row> kChannelRequests = {
    accepted(R"({"CreateChannel":{"name":"general","description":null,"is_text":true,"is_voice":false,"is_private":false}})"),
    accepted(R"("GetChannels")"),
    accepted(R"({"GetChannelHistory":{"channel_id":7,"before_id":null}})"),
    accepted(R"({"DeleteChannel":{"channel_id":7}})"),
    accepted(R"({"GetPrivateHistory":{"other_user_id":9,"before_id":100}})"),
    accepted(R"({"VoiceChannel":{"channel_id":7,"action":"Join"}})"),
    accepted(R"({"MarkChannelRead":{"channel_id":7}})"),
    accepted(R"({"GetDriveList":{"path":null}})"),
    accepted(R"({"CreateDriveFolder":{"name":"docs","parent_path":"a/b"}})"),
    accepted(R"({"DeleteDriveItem":{"id":"docs/report.txt"}})"),
    accepted(R"({"RenameDriveItem":{"id":"docs/a","new_name":"b"}})"),
    accepted(R"({"GetGifList":{"query":" "}})"),
    accepted(R"({"PinMessage":{"message_id":5}})"),
    accepted(R"({"UnpinMessage":{"message_id":5}})"),
    accepted(R"({"UpdateChannel":{"channel_id":7,"name":"n","description":"d","is_text":true,"is_voice":true}})"),
    accepted(R"({"MoveChannel":{"channel_id":7,"up":true}})"),
};

// Channel requests. before_id, description and path may be omitted in object form, and the bare
// name of a struct variant is the wrong type. Ids are signed 64-bit, so -7 is kept and 2^63
// refused. A float with no fraction, such as 7.0 or 1e3, is still the wrong type for an id.
TEST(ClientMessage, ChannelRequests) {
  // Rows nest as {"ChannelRequest":<row>}.
  qm::wire_test::check_rows(kChannelRequests, R"({"ChannelRequest":)", "}", parse);
  // GetDriveList shows that the two forms differ. Its only field is optional, so {} is accepted,
  // but an array must hold one element per field, so [] is InvalidLength. Unknown values, however
  // deeply nested, are skipped whole, so a channel_id key after them still counts.
  const std::vector<Row> edges = {
      accepted(R"({"GetChannels": null})", R"("GetChannels")"),
      refused(R"({"GetChannels": {}})", ErrorKind::InvalidType),
      refused(R"("GetChannelHistory")", ErrorKind::InvalidType, "found unit variant, expected struct variant"),
      refused(R"("GetChannel")", ErrorKind::UnknownVariant, unknown_variant("GetChannel", kChannelRequests)),
      accepted(R"({"GetChannelHistory": {"channel_id": 7}})", kChannelRequests[2].text),
      accepted(R"({"GetChannelHistory": {"channel_id": 7, "before_id": null}})", kChannelRequests[2].text),
      accepted(R"({"GetChannelHistory": [7, null]})", kChannelRequests[2].text),
      refused(R"({"GetChannelHistory": [7]})", ErrorKind::InvalidLength,
              "1, expected ChannelRequest::GetChannelHistory with 2 elements"),
      refused(R"({"GetChannelHistory": 7})", ErrorKind::InvalidType),
      accepted(R"({"CreateChannel": {"name": "general", "is_text": true, "is_voice": false, "is_private": false}})",
               kChannelRequests[0].text),
      refused(R"({"CreateChannel": {"name": "general", "is_text": true, "is_voice": false}})",
              ErrorKind::MissingField, "`is_private`"),
      refused(R"({"CreateChannel": {"name": "g", "is_text": "true", "is_voice": false, "is_private": false}})",
              ErrorKind::InvalidType),
      refused(R"({"UpdateChannel": {"channel_id": 7, "name": "n"}})", ErrorKind::MissingField, "`is_text`"),
      refused(R"({"UpdateChannel": {"channel_id": 7, "description": "d", "is_text": true, "is_voice": true}})",
              ErrorKind::MissingField, "`name`"),
      refused(R"({"MoveChannel": {"channel_id": 7, "up": 1}})", ErrorKind::InvalidType),
      refused(R"({"MoveChannel": {"channel_id": 7}})", ErrorKind::MissingField, "`up`"),
      refused(R"({"DeleteDriveItem": {"id": 5}})", ErrorKind::InvalidType),
      refused(R"({"GetGifList": {"query": null}})", ErrorKind::InvalidType),
      accepted(R"({"GetDriveList": {}})", kChannelRequests[7].text),
      refused(R"({"GetDriveList": []})", ErrorKind::InvalidLength),
      refused(R"({"DeleteChannel": {"channel_id": 7.0}})", ErrorKind::InvalidType),
      refused(R"({"DeleteChannel": {"channel_id": 1e3}})", ErrorKind::InvalidType),
      refused(R"({"DeleteChannel": {"channel_id": 9223372036854775808}})", ErrorKind::InvalidValue),
      accepted(R"({"DeleteChannel": {"channel_id": -7}})", R"({"DeleteChannel":{"channel_id":-7}})"),
      refused(R"({"DeleteChannel": {"channel_id": 1, "channel_id": 1}})", ErrorKind::DuplicateField),
      accepted(R"({"DeleteChannel": {"a": {"b": [1, {"c": null}]}, "channel_id": 7}})", kChannelRequests[3].text),
      refused(R"({"PinMessage": {"message_id": 1}, "UnpinMessage": {"message_id": 1}})", ErrorKind::ExpectedValue),
  };
  // Edge rows share the ChannelRequest wrapping, so every error kind here comes from the nested
  // position.
  qm::wire_test::check_rows(edges, R"({"ChannelRequest":)", "}", parse);
}

// VoiceAction is an enum of unit variants only. Each may be a bare name or a one-key object with
// null, with spaces allowed around the tokens. null, a number or a two-key object in the action
// slot is ExpectedValue.
TEST(ClientMessage, VoiceActions) {
  const std::vector<Row> actions = {accepted(R"("Join")"),   accepted(R"("Leave")"),  accepted(R"("Mute")"),
                                    accepted(R"("Unmute")"), accepted(R"("Deafen")"), accepted(R"("Undeafen")")};
  // Each action becomes the action field of a VoiceChannel request inside ChannelRequest; the
  // suffix "}}}" closes those three objects.
  const std::string prefix = R"({"ChannelRequest":{"VoiceChannel":{"channel_id":7,"action":)";
  qm::wire_test::check_rows(actions, prefix, "}}}", parse);
  // Lower-case and upper-case spellings both miss, since names match byte for byte, and an empty
  // object after a unit name is the wrong type.
  const std::vector<Row> edges = {
      accepted(R"({"Join": null})", R"("Join")"),
      accepted(R"( {"Undeafen" : null} )", R"("Undeafen")"),
      refused(R"("join")", ErrorKind::UnknownVariant, unknown_variant("join", actions)),
      refused(R"("JOIN")", ErrorKind::UnknownVariant),
      refused(R"({"Join": {}})", ErrorKind::InvalidType),
      refused(R"({"Join": null, "Leave": null})", ErrorKind::ExpectedValue),
      refused(R"(null)", ErrorKind::ExpectedValue),
      refused(R"(0)", ErrorKind::ExpectedValue),
  };
  qm::wire_test::check_rows(edges, prefix, "}}}", parse);
}

// VideoRequest payloads; GetToken is the unit variant, and the rest are struct variants with one
// or two fields.
const std::vector<Row> kVideoRequests = {
    accepted(R"({"StartStream":{"channel_id":7,"is_screen":true}})"),
    accepted(R"({"StopStream":{"channel_id":7}})"),
    accepted(R"({"WatchStream":{"streamer_id":3}})"),
    accepted(R"({"UnwatchStream":{"streamer_id":3}})"),
    accepted(R"({"GetActiveStreams":{"channel_id":7}})"),
    accepted(R"("GetToken")"),
};

// Video requests keep the same rules. GetToken followed by an empty array is the wrong type, not
// an empty unit. The StartStream object takes its keys in any order, and its array form must give
// both channel_id and is_screen.
TEST(ClientMessage, VideoRequests) {
  qm::wire_test::check_rows(kVideoRequests, R"({"VideoRequest":)", "}", parse);
  const std::vector<Row> edges = {
      accepted(R"({"GetToken": null})", R"("GetToken")"),
      refused(R"({"GetToken": []})", ErrorKind::InvalidType),
      refused(R"("StopStream")", ErrorKind::InvalidType),
      refused(R"("getToken")", ErrorKind::UnknownVariant, unknown_variant("getToken", kVideoRequests)),
      accepted(R"({"StartStream": {"is_screen": true, "channel_id": 7}})", kVideoRequests[0].text),
      accepted(R"({"StartStream": [7, true]})", kVideoRequests[0].text),
      refused(R"({"StartStream": {"channel_id": 7}})", ErrorKind::MissingField, "`is_screen`"),
      refused(R"({"StartStream": [7]})", ErrorKind::InvalidLength,
              "1, expected VideoRequest::StartStream with 2 elements"),
      refused(R"({"StopStream": {"channel_id": 7}, "GetToken": null})", ErrorKind::ExpectedValue),
  };
  qm::wire_test::check_rows(edges, R"({"VideoRequest":)", "}", parse);
}

// One accepted text for every PermissionRequest variant. Group names, permission strings, setting
// values and colours are free text, so an unknown permission name or an empty colour is expected
// back unchanged.
const std::vector<Row> kPermissionRequests = {
    accepted(R"("GetUserPermissions")"),
    accepted(R"("GetServerMetrics")"),
    accepted(R"({"CreateGroup":{"name":"Mods","description":null,"color":null,"position":5}})"),
    accepted(R"({"DeleteGroup":{"group_id":7}})"),
    accepted(R"({"AddUserToGroup":{"user_id":1,"group_id":2}})"),
    accepted(R"({"RemoveUserFromGroup":{"user_id":1,"group_id":2}})"),
    accepted(R"({"GrantGroupPermission":{"group_id":2,"permission":"manage_users","channel_id":null}})"),
    accepted(R"({"RevokeGroupPermission":{"group_id":2,"permission":"no such permission","channel_id":4}})"),
    accepted(R"({"UpdateGroupPosition":{"group_id":2,"position":-2147483648}})"),
    accepted(R"("GetAllUsers")"),
    accepted(R"("GetAllGroups")"),
    accepted(R"({"GetUsersByGroup":{"group_id":2}})"),
    accepted(R"({"GetGroupPermissions":{"group_id":2}})"),
    accepted(R"({"GrantChannelAccess":{"user_id":1,"channel_id":3,"permissions":["view_channel","send_message"]}})"),
    accepted(R"({"CreateUser":{"username":"u","password":"p","email":null,"is_admin":false}})"),
    accepted(R"({"DeleteUser":{"user_id":1}})"),
    accepted(R"({"ResetPassword":{"user_id":1,"new_password":"p"}})"),
    accepted(R"({"KickUser":{"user_id":1}})"),
    accepted(R"({"BanUser":{"user_id":1,"reason":"spam","duration_days":null}})"),
    accepted(R"({"TimeoutUser":{"user_id":1,"duration_minutes":10}})"),
    accepted(R"({"UndoTimeout":{"user_id":1}})"),
    accepted(R"({"SetSlowMode":{"channel_id":3,"delay_seconds":30}})"),
    accepted(R"({"UnbanUser":{"user_id":1}})"),
    accepted(R"("ClearMessages")"),
    accepted(R"("BackupDatabase")"),
    accepted(R"("RestartServer")"),
    accepted(R"("EmergencyStop")"),
    accepted(R"("GetServerSettings")"),
    accepted(R"({"UpdateServerSetting":{"key":"max_message_length","value":"4000"}})"),
    accepted(R"({"UpdateIdentity":{"display_name":"Ann"}})"),
    accepted(R"({"SetAccentColor":{"color":"#112233"}})"),
    accepted(R"("GetAccentColor")"),
    accepted(R"({"SetAvatarColor":{"color":""}})"),
    accepted(R"("GetAvatarColor")"),
    accepted(R"("GetSocialUserList")"),
    accepted(R"("GetRecentDMs")"),
    accepted(R"({"MarkRead":{"other_user_id":9}})"),
    accepted(R"({"HidePrivateChat":{"other_user_id":9}})"),
    accepted(R"({"GetWebhooks":{"channel_id":3}})"),
    accepted(R"({"CreateWebhook":{"channel_id":3,"name":"ci"}})"),
    accepted(R"({"DeleteWebhook":{"webhook_id":4}})"),
    accepted(R"("PruneMedia")"),
    accepted(R"("GetBannedIps")"),
    accepted(R"({"UnbanIp":{"ip":"10.0.0.1"}})"),
    accepted(R"({"SetChannelNotificationLevel":{"channel_id":3,"level":-1}})"),
    accepted(R"({"GetChannelNotificationLevel":{"channel_id":3}})"),
    accepted(R"({"IgnoreUser":{"user_id":42}})"),
    accepted(R"({"UnignoreUser":{"user_id":42}})"),
    accepted(R"("GetIgnoredUsers")"),
    accepted(R"("GetSlashCommands")"),
    accepted(R"({"CreateSlashCommand":{"name":"deploy","description":"d","command_type":"Webhook","response":"r","webhook_url":"https://h","required_permission":null}})"),
    accepted(R"({"DeleteSlashCommand":{"command_id":5}})"),
    accepted(R"({"ExecuteSlashCommand":{"command_name":"deploy","arguments":""}})"),
};

// Integer widths differ per field. duration_days is unsigned 32-bit, position and level are signed
// 32-bit, and ids are signed 64-bit. Each refuses an out-of-range value with InvalidValue, while a
// float or a quoted number is InvalidType.
TEST(ClientMessage, PermissionRequests) {
  // The edges index this table by position (rows 2, 6, 14 and 18), so the pinned size keeps an
  // inserted or removed row from shifting which text those rows compare against.
  ASSERT_EQ(kPermissionRequests.size(), 53u);
  qm::wire_test::check_rows(kPermissionRequests, R"({"PermissionRequest":)", "}", parse);
  // IgnoreUser's written form, shared by the array row and by the row carrying an extra unknown
  // key.
  const std::string ignore_42 = R"({"IgnoreUser":{"user_id":42}})";
  // CreateSlashCommand with both optional fields null. The object form may omit them, but the
  // array form must still list all six. command_type is itself an enum, accepted as "Text" or as
  // {"Text": null}.
  const std::string slash_none = R"({"CreateSlashCommand":{"name":"n","description":"d","command_type":"Text","response":"r","webhook_url":null,"required_permission":null}})";
  // CreateGroup in array form never shifts fields: ["Mods", null, 5] puts 5 in the colour slot and
  // is the wrong type, and three elements are InvalidLength. A nullable field given twice is
  // DuplicateField even when its first value is null. A value of the right type is accepted
  // without checking its meaning, as the colour row shows.
  const std::vector<Row> edges = {
      // Names match byte for byte.
      refused(R"("revokeGroupPermission")", ErrorKind::UnknownVariant),
      refused(R"({"GrantGroupPermision": {"group_id": 1, "permission": "p"}})", ErrorKind::UnknownVariant),
      refused(R"({"GrantGroupPermissions": {"group_id": 1, "permission": "p"}})", ErrorKind::UnknownVariant,
              unknown_variant("GrantGroupPermissions", kPermissionRequests)),
      // Unit and struct variants.
      accepted(R"({"GetAllUsers": null})", R"("GetAllUsers")"),
      refused(R"({"GetAllUsers": {}})", ErrorKind::InvalidType),
      refused(R"("CreateGroup")", ErrorKind::InvalidType, "found unit variant, expected struct variant"),
      refused(R"({"CreateGroup": "Mods"})", ErrorKind::InvalidType),
      // CreateGroup: optional description and colour.
      accepted(R"({"CreateGroup": {"name": "Mods", "position": 5}})", kPermissionRequests[2].text),
      accepted(R"({"CreateGroup": {"name": "Mods", "description": null, "position": 5}})",
               kPermissionRequests[2].text),
      refused(R"({"CreateGroup": {"name": "Mods", "color": null, "color": "#fff", "position": 5}})",
              ErrorKind::DuplicateField, "`color`"),
      accepted(R"({"CreateGroup": ["Mods", null, null, 5]})", kPermissionRequests[2].text),
      refused(R"({"CreateGroup": ["Mods", null, 5]})", ErrorKind::InvalidType),
      refused(R"({"CreateGroup": ["Mods", null, null]})", ErrorKind::InvalidLength,
              "3, expected PermissionRequest::CreateGroup with 4 elements"),
      // Widths of the integer fields.
      accepted(R"({"BanUser": {"user_id": 1, "reason": "spam"}})", kPermissionRequests[18].text),
      accepted(R"({"BanUser": {"user_id": 1, "reason": "", "duration_days": 0}})",
               R"({"BanUser":{"user_id":1,"reason":"","duration_days":0}})"),
      accepted(R"({"BanUser": {"user_id": 1, "reason": "", "duration_days": 4294967295}})",
               R"({"BanUser":{"user_id":1,"reason":"","duration_days":4294967295}})"),
      refused(R"({"BanUser": {"user_id": 1, "reason": "", "duration_days": -1}})", ErrorKind::InvalidValue),
      refused(R"({"BanUser": {"user_id": 1, "reason": "", "duration_days": 4294967296}})", ErrorKind::InvalidValue),
      refused(R"({"BanUser": {"user_id": 1, "duration_days": 1}})", ErrorKind::MissingField, "`reason`"),
      accepted(R"({"UpdateGroupPosition": {"group_id": 2, "position": 2147483647}})",
               R"({"UpdateGroupPosition":{"group_id":2,"position":2147483647}})"),
      refused(R"({"UpdateGroupPosition": {"group_id": 2, "position": 2147483648}})", ErrorKind::InvalidValue),
      refused(R"({"UpdateGroupPosition": {"group_id": 2, "position": 50.0}})", ErrorKind::InvalidType),
      refused(R"({"TimeoutUser": {"user_id": 1, "duration_minutes": -5}})", ErrorKind::InvalidValue),
      refused(R"({"SetSlowMode": {"channel_id": 1, "delay_seconds": "30"}})", ErrorKind::InvalidType),
      // Grants: channel optional, any permission text.
      accepted(R"({"GrantGroupPermission": {"group_id": 2, "permission": "manage_users"}})",
               kPermissionRequests[6].text),
      accepted(R"({"GrantGroupPermission": [2, "manage_users", null]})", kPermissionRequests[6].text),
      accepted(R"({"GrantChannelAccess": {"user_id": 1, "channel_id": 3, "permissions": []}})",
               R"({"GrantChannelAccess":{"user_id":1,"channel_id":3,"permissions":[]}})"),
      refused(R"({"GrantChannelAccess": {"user_id": 1, "channel_id": 3}})", ErrorKind::MissingField,
              "`permissions`"),
      refused(R"({"GrantChannelAccess": {"user_id": 1, "channel_id": 3, "permissions": null}})",
              ErrorKind::InvalidType),
      refused(R"({"GrantChannelAccess": {"user_id": 1, "channel_id": 3, "permissions": [5]}})",
              ErrorKind::InvalidType),
      // Accounts.
      refused(R"({"CreateUser": {"username": "u", "password": "p"}})", ErrorKind::MissingField, "`is_admin`"),
      accepted(R"({"CreateUser": {"username": "u", "password": "p", "is_admin": false}})",
               kPermissionRequests[14].text),
      accepted(R"({"CreateUser": {"username": "u", "password": "p", "is_admin": false, "extra": {"a": [1, {}]}}})",
               kPermissionRequests[14].text),
      refused(R"({"DeleteGroup": {"group_id": 1}, "DeleteUser": {"user_id": 1}})", ErrorKind::ExpectedValue),
      // The variants with fields of the second half.
      accepted(R"({"IgnoreUser": [42]})", ignore_42),
      accepted(R"({"IgnoreUser": {"user_id": 42, "reason": "noise"}})", ignore_42),
      refused(R"({"IgnoreUser": {}})", ErrorKind::MissingField, "`user_id`"),
      refused(R"({"IgnoreUser": []})", ErrorKind::InvalidLength,
              "0, expected PermissionRequest::IgnoreUser with 1 element"),
      refused(R"({"IgnoreUser": {"user_id": 42, "user_id": 42}})", ErrorKind::DuplicateField, "`user_id`"),
      accepted(R"({"MarkRead": {"other_user_id": -1}})", R"({"MarkRead":{"other_user_id":-1}})"),
      accepted(R"({"DeleteWebhook": {"webhook_id": 9223372036854775807}})",
               R"({"DeleteWebhook":{"webhook_id":9223372036854775807}})"),
      refused(R"({"DeleteSlashCommand": {"command_id": 9223372036854775808}})", ErrorKind::InvalidValue),
      refused(R"({"GetWebhooks": {"channel_id": 5.0}})", ErrorKind::InvalidType),
      accepted(R"({"SetChannelNotificationLevel": [3, 3]})",
               R"({"SetChannelNotificationLevel":{"channel_id":3,"level":3}})"),
      refused(R"({"SetChannelNotificationLevel": [3, 2147483648]})", ErrorKind::InvalidValue),
      accepted(R"({"CreateSlashCommand": {"name": "n", "description": "d", "command_type": "Text", "response": "r"}})",
               slash_none),
      accepted(R"({"CreateSlashCommand": ["n", "d", "Text", "r", null, null]})", slash_none),
      accepted(R"({"CreateSlashCommand": ["n", "d", {"Text": null}, "r", null, null]})", slash_none),
      refused(R"({"CreateSlashCommand": ["n", "d", "text", "r", null, null]})", ErrorKind::UnknownVariant),
      refused(R"({"CreateSlashCommand": ["n", "d", "Text", "r"]})", ErrorKind::InvalidLength,
              "4, expected PermissionRequest::CreateSlashCommand with 6 elements"),
      refused(R"({"CreateSlashCommand": ["n", "d", "Text", "r", null]})", ErrorKind::InvalidLength,
              "5, expected PermissionRequest::CreateSlashCommand with 6 elements"),
      refused(R"({"CreateSlashCommand": {"name": "n", "description": "d", "command_type": "Text"}})",
              ErrorKind::MissingField, "`response`"),
      refused(R"({"UpdateServerSetting": {}})", ErrorKind::MissingField, "`key`"),
      refused(R"({"CreateSlashCommand": {}})", ErrorKind::MissingField, "`name`"),
      refused(R"({"ExecuteSlashCommand": {"arguments": "x"}})", ErrorKind::MissingField, "`command_name`"),
      refused(R"({"SetAccentColor": {"color": null}})", ErrorKind::InvalidType),
      accepted(R"({"SetAccentColor": {"color": "not a colour"}})",
               R"({"SetAccentColor":{"color":"not a colour"}})"),
      refused(R"({"UpdateIdentity": {"display_name": 5}})", ErrorKind::InvalidType),
  };
  // The same PermissionRequest wrapping as the table, so these rows sit at their real depth in a
  // frame.
  qm::wire_test::check_rows(edges, R"({"PermissionRequest":)", "}", parse);
}

// A type carrying a password or token must not be printable into a log line.
template <class T>
concept Streamable = requires(std::ostream& os, const T& value) { os << value; };

// Each check is a static_assert, so a stream operator or fmt formatter added for one of these
// types fails the build rather than a test run.
TEST(ClientMessage, CredentialsHaveNoPrinting) {
  // Checks the whole message and each level down to the records holding passwords or tokens, since
  // a printer on any inner type would put those fields into text.
  static_assert(!Streamable<ClientMessage> && !fmt::is_formattable<ClientMessage>::value);
  static_assert(!Streamable<qm::AuthRequest> && !fmt::is_formattable<qm::AuthRequest>::value);
  static_assert(!Streamable<qm::AuthRequest::Login> && !fmt::is_formattable<qm::AuthRequest::Login>::value);
  static_assert(!Streamable<qm::PermissionRequest::CreateUser> &&
                !fmt::is_formattable<qm::PermissionRequest::CreateUser>::value);
  static_assert(!Streamable<ClientMessage::ChangePassword>);
  static_assert(!Streamable<qm::VoiceData> && !fmt::is_formattable<qm::VideoData>::value);
}

}  // namespace
