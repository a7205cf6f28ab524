/*
 * Wire-format tests for voice and video media records and for their nesting inside client
 * messages. Each Row is built by accepted, with an optional expected text, or by refused, with an
 * ErrorKind and an optional message fragment, and check_rows runs a table through the parse
 * function it is given. The rows show the accepted shapes: a variant is an object with exactly one
 * key. Struct variants take named fields in any order, with unknown fields skipped, or a
 * positional array of exact length, and integers must fit their field.
 */
#include <gtest/gtest.h>

#include "media/voice_data.hpp"
#include "protocol/client_message.hpp"
#include "media/video_data.hpp"
#include "wire_table.hpp"

namespace {

using qm::json::ErrorKind;
using qm::wire_test::accepted;
using qm::wire_test::refused;
using qm::wire_test::Row;
using qm::wire_test::unknown_variant;

// Lambdas turn the parse functions into plain callables for check_rows.
auto parse_voice = [](std::string_view text) { return qm::parse_voice_data(text); };
auto parse_video = [](std::string_view text) { return qm::parse_video_data(text); };

// One compact row per VoiceData variant; the edge rows reuse this table to list the known variant
// names.
const std::vector<Row> kVoiceData = {
    accepted(R"({"AudioFrame":{"user_id":1,"channel_id":2,"sequence":3,"data":[0,255,16],"timestamp":4}})"),
    accepted(R"({"Silence":{"user_id":1,"channel_id":2,"duration_ms":20}})"),
    accepted(R"({"Handshake":{"user_id":1,"token":"abc"}})"),
};

TEST(MediaRecords, VoiceData) {
  qm::wire_test::check_rows(kVoiceData, "", "", parse_voice);
  // The text that both the positional and the reordered inputs must come back as.
  const std::string empty_frame =
      R"({"AudioFrame":{"user_id":1,"channel_id":2,"sequence":3,"data":[],"timestamp":4}})";
  // Array length is checked both ways: one element too many is TrailingCharacters, one too few
  // InvalidLength. Data bytes must lie in 0 to 255 and come as an array, not a string or null.
  // Field names are case-sensitive, and unit-variant strings and lower-case variant names are
  // refused. Two keys or none give ExpectedValue, and a duration of 2 to the 32nd overflows its
  // field. An empty token is a value, but null is not.
  const std::vector<Row> edges = {
      accepted(R"({"AudioFrame": [1, 2, 3, [], 4]})", empty_frame),
      accepted(R"({"AudioFrame": {"timestamp": 4, "data": [], "sequence": 3, "channel_id": 2, "user_id": 1, "x": 1}})",
               empty_frame),
      refused(R"({"AudioFrame": [1, 2, 3, [], 4, 5]})", ErrorKind::TrailingCharacters),
      refused(R"({"AudioFrame": [1, 2, 3, []]})", ErrorKind::InvalidLength,
              "4, expected AudioFrame with 5 elements"),
      refused(R"({"AudioFrame": [1, 2, 3, [256], 4]})", ErrorKind::InvalidValue),
      refused(R"({"AudioFrame": [1, 2, 3, [-1], 4]})", ErrorKind::InvalidValue),
      refused(R"({"AudioFrame": [1, 2, 3, "AAEC", 4]})", ErrorKind::InvalidType),
      refused(R"({"AudioFrame": [1, 2, 3, null, 4]})", ErrorKind::InvalidType),
      refused(R"({"AudioFrame": {"user_id": 1, "channel_id": 2, "sequence": 3, "data": [], "Timestamp": 4}})",
              ErrorKind::MissingField, "`timestamp`"),
      refused(R"("Silence")", ErrorKind::InvalidType, "found unit variant, expected struct variant"),
      refused(R"("AudioFrame")", ErrorKind::InvalidType, "found unit variant, expected newtype variant"),
      refused(R"({"silence": {"user_id": 1, "channel_id": 2, "duration_ms": 20}})", ErrorKind::UnknownVariant,
              unknown_variant("silence", kVoiceData)),
      refused(R"({"Silence": [1, 2, 20], "AudioFrame": [1, 2, 3, [], 4]})", ErrorKind::ExpectedValue),
      refused(R"({})", ErrorKind::ExpectedValue),
      refused(R"({"Silence": [1, 2, 4294967296]})", ErrorKind::InvalidValue),
      refused(R"({"Handshake": {"user_id": 1}})", ErrorKind::MissingField, "`token`"),
      refused(R"({"Handshake": {}})", ErrorKind::MissingField, "`user_id`"),
      refused(R"({"Handshake": {"user_id": 1, "token": null}})", ErrorKind::InvalidType),
      accepted(R"({"Handshake": {"user_id": 1, "token": ""}})", R"({"Handshake":{"user_id":1,"token":""}})"),
      refused("[1]", ErrorKind::ExpectedValue),
      refused("null", ErrorKind::ExpectedValue),
  };
  qm::wire_test::check_rows(edges, "", "", parse_voice);
}

const std::vector<Row> kVideoData = {
    accepted(R"({"Fragment":{"user_id":1,"channel_id":2,"frame_sequence":3,"fragment_index":0,"total_fragments":2,"flags":6,"payload":[]}})"),
    accepted(R"({"Audio":{"user_id":1,"channel_id":2,"sequence":3,"data":[7],"timestamp":4}})"),
    accepted(R"({"StartStream":{"user_id":1,"channel_id":2,"is_screen":false,"token":"t"}})"),
    accepted(R"({"StopStream":{"user_id":1,"channel_id":2}})"),
    accepted(R"({"Handshake":{"user_id":1,"token":""}})"),
    accepted(R"({"Subscribe":{"streamer_id":1,"quality":4,"token":"t"}})"),
    accepted(R"({"Unsubscribe":{"streamer_id":1,"quality":0,"token":"t"}})"),
    accepted(R"({"DemandUpdate":{"quality":2,"active":true}})"),
    accepted(R"({"KeyframeRequest":{"streamer_id":1,"token":"t"}})"),
    accepted(R"({"Token":"abc"})"),
    accepted(R"({"Error":"e"})"),
};

TEST(MediaRecords, VideoData) {
  qm::wire_test::check_rows(kVideoData, "", "", parse_video);
  // The canonical text for the reordered Subscribe input, which also carries an unknown nested
  // field that is skipped whole.
  const std::string subscribe = R"({"Subscribe":{"streamer_id":1,"quality":4,"token":"t"}})";
  // quality must lie in 0 to 255 and be an integer, so 1.0 is a type error. user_id spans the full
  // signed 64-bit range: the lowest value is accepted and one past the highest is refused.
  // total_fragments refuses 65536, and active must be a boolean, not 1. kVideoData[3] is the
  // StopStream row, the expected text for its positional form.
  const std::vector<Row> edges = {
      refused(R"({"StopStream": [1]})", ErrorKind::InvalidLength, "1, expected VideoData::StopStream with 2 elements"),
      refused(R"({"StopStream": [1, 2, 3]})", ErrorKind::TrailingCharacters),
      refused(R"({"StopStream": [1, 2,]})", ErrorKind::TrailingComma),
      accepted(R"({"StopStream": [1, 2]})", kVideoData[3].text),
      accepted(R"({"Subscribe": {"token": "t", "quality": 4, "x": {"y": [1]}, "streamer_id": 1}})", subscribe),
      refused(R"({"Subscribe": {"streamer_id": 1, "quality": 256, "token": "t"}})", ErrorKind::InvalidValue),
      refused(R"({"Subscribe": {"streamer_id": 1, "quality": -1, "token": "t"}})", ErrorKind::InvalidValue),
      refused(R"({"Subscribe": {"streamer_id": 1, "quality": 1.0, "token": "t"}})", ErrorKind::InvalidType),
      accepted(R"({"Handshake": [-9223372036854775808, ""]})",
               R"({"Handshake":{"user_id":-9223372036854775808,"token":""}})"),
      refused(R"({"Handshake": [9223372036854775808, ""]})", ErrorKind::InvalidValue),
      refused(R"({"KeyframeRequest": {"streamer_id": 1, "token": null}})", ErrorKind::InvalidType),
      refused(R"({"Fragment": [1, 2, 3, 0, 65536, 0, []]})", ErrorKind::InvalidValue),
      refused(R"({"Fragment": [1, 2, 3, 0, 1, 0, "AA=="]})", ErrorKind::InvalidType),
      refused(R"({"Fragment": [1, 2, 3, 0, 1, 0]})", ErrorKind::InvalidLength),
      refused(R"("Token")", ErrorKind::InvalidType, "found unit variant, expected newtype variant"),
      refused(R"("DemandUpdate")", ErrorKind::InvalidType),
      refused(R"({"Token": null})", ErrorKind::InvalidType),
      refused(R"({"token": "abc"})", ErrorKind::UnknownVariant, unknown_variant("token", kVideoData)),
      refused(R"({"DemandUpdate": {"quality": 2, "active": 1}})", ErrorKind::InvalidType),
  };
  qm::wire_test::check_rows(edges, "", "", parse_video);

  // The text written for a control message is compact, fields in order.
  std::string out;
  // The aggregate's positional order is quality, then active.
  qm::serialize_video_data(out, qm::VideoData::DemandUpdate{2, true});
  EXPECT_EQ(out, R"({"DemandUpdate":{"quality":2,"active":true}})");
}

TEST(MediaRecords, RideInsideClientMessages) {
  // A media record nested under a ClientMessage key parses as it does alone: the positional form
  // comes back with names, and an inner range error keeps its ErrorKind.
  const std::vector<Row> rows = {
      accepted(R"({"VoiceData":{"Silence":{"user_id":1,"channel_id":2,"duration_ms":20}}})"),
      accepted(R"({"VoiceData":{"Silence":[1,2,20]}})",
               R"({"VoiceData":{"Silence":{"user_id":1,"channel_id":2,"duration_ms":20}}})"),
      refused(R"({"VoiceData":"Handshake"})", ErrorKind::InvalidType),
      accepted(R"({"VideoData":{"Audio":{"user_id":1,"channel_id":2,"sequence":3,"data":[1,2],"timestamp":4}}})"),
      refused(R"({"VideoData":{"Fragment":[1,2,3,0,1,0,[300]]}})", ErrorKind::InvalidValue),
  };
  qm::wire_test::check_rows(rows, "", "", [](std::string_view text) { return qm::parse_client_message(text); });
}

}  // namespace
