#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "media/video_datagram.hpp"

namespace {

using qm::DecodedDatagram;
using qm::VideoData;
using Bytes = std::vector<std::uint8_t>;
namespace vd = qm::video_datagram;

Bytes bytes(std::initializer_list<int> values) {
  Bytes out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return out;
}

// Kind, id 42, then the text.
Bytes with_body(std::uint8_t kind, std::string_view body) {
  Bytes out = bytes({kind, 0x2A, 0, 0, 0, 0, 0, 0, 0});
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes sized(std::uint8_t kind, std::size_t size) {
  Bytes out(size, 0);
  out[0] = kind;
  if (size > 1) out[1] = 0x2A;
  return out;
}

const std::string kStart = R"({"StartStream":{"user_id":7,"channel_id":5,"is_screen":false,"token":"t"}})";

// What each datagram decodes to, told by its case and, for control
// messages, the body's variant index.
struct Case {
  const char* name;
  Bytes datagram;
  std::size_t expected_case;   // index in DecodedDatagram
  std::uint8_t kind = 0;       // TooShort, Malformed, ControlMessage
};

TEST(VideoDatagram, DecodesEachCaseByKindAndLength) {
  constexpr std::size_t kEmpty = 0, kTooShort = 1, kMalformed = 2, kFragment = 3, kAudio = 4, kControl = 5;
  const std::vector<Case> cases = {
      {"nothing", {}, kEmpty},
      {"one byte", bytes({1}), kTooShort, 1},
      {"eight bytes", bytes({7, 1, 2, 3, 4, 5, 6, 7}), kTooShort, 7},
      {"fragment with 9 bytes", sized(1, 9), kMalformed, 1},
      {"fragment with 19 bytes", sized(1, 19), kMalformed, 1},
      {"fragment with 20 bytes", sized(1, 20), kFragment},
      {"audio with 9 bytes", sized(9, 9), kMalformed, 9},
      {"audio with 12 bytes", sized(9, 12), kMalformed, 9},
      {"audio with 13 bytes", sized(9, 13), kAudio},
      {"start without a body", sized(2, 9), kMalformed, 2},
      {"start", with_body(2, kStart), kControl, 2},
      {"start, CR LF after", with_body(2, kStart + "\r\n"), kControl, 2},
      {"start, a zero byte after", with_body(2, kStart + std::string(1, '\0')), kMalformed, 2},
      {"start, 'x' after", with_body(2, kStart + "x"), kMalformed, 2},
      {"kind 0", with_body(0, kStart), kControl, 0},
      {"kind 4", with_body(4, kStart), kControl, 4},
      {"kind 5", with_body(5, kStart), kControl, 5},
      {"kind 200", with_body(200, kStart), kControl, 200},
      {"token with a raw 0xFF", with_body(7, "{\"Unsubscribe\":{\"streamer_id\":1,\"quality\":0,\"token\":\"a\xFF\"}}"),
       kMalformed, 7},
      {"0xFF in an unknown member",
       with_body(7, "{\"Unsubscribe\":{\"x\":\"\xFF\",\"streamer_id\":1,\"quality\":0,\"token\":\"a\"}}"), kControl, 7},
      {"key with a raw 0xFF",
       with_body(7, "{\"Unsubscribe\":{\"\xFF\":1,\"streamer_id\":1,\"quality\":0,\"token\":\"a\"}}"), kMalformed, 7},
      {"unknown variant", with_body(6, R"({"Bogus":1})"), kMalformed, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DecodedDatagram decoded = qm::decode_video_datagram(c.datagram);
    ASSERT_EQ(decoded.index(), c.expected_case);
    if (const auto* short_one = std::get_if<vd::TooShort>(&decoded)) {
      EXPECT_EQ(short_one->kind, c.kind);
    }
    if (const auto* malformed = std::get_if<vd::Malformed>(&decoded)) {
      EXPECT_EQ(*malformed, (vd::Malformed{c.kind, 42}));
    }
    if (const auto* control = std::get_if<vd::ControlMessage>(&decoded)) {
      EXPECT_EQ(control->kind, c.kind);
      EXPECT_EQ(control->id, 42);
    }
    if (const auto* fragment = std::get_if<vd::BinaryFragment>(&decoded)) {
      EXPECT_TRUE(fragment->payload.empty());
    }
    if (const auto* audio = std::get_if<vd::BinaryAudio>(&decoded)) {
      EXPECT_TRUE(audio->payload.empty());
    }
  }
}

TEST(VideoDatagram, ReadsTheBinaryHeadersLittleEndianWithoutCopying) {
  const Bytes datagram = bytes({0x01, 0x2A, 0, 0, 0, 0, 0, 0, 0, 0x05, 0, 0, 0, 0x03, 0, 0, 0, 0x08, 0, 0x04, 0xAB, 0xCD});
  const DecodedDatagram decoded = qm::decode_video_datagram(datagram);
  const auto* fragment = std::get_if<vd::BinaryFragment>(&decoded);
  ASSERT_TRUE(fragment);
  EXPECT_EQ(fragment->id, 42);
  EXPECT_EQ(fragment->frame_sequence, 5u);
  EXPECT_EQ(fragment->fragment_index, 3u);
  EXPECT_EQ(fragment->total_fragments, 8u);
  EXPECT_EQ(fragment->flags, 4u);
  ASSERT_EQ(fragment->payload.size(), 2u);
  EXPECT_EQ(fragment->payload.data(), datagram.data() + 20);  // a view of the input

  const Bytes audio = bytes({0x09, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x02, 0, 0, 0x7F});
  const DecodedDatagram decoded_audio = qm::decode_video_datagram(audio);
  const auto* frame = std::get_if<vd::BinaryAudio>(&decoded_audio);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->id, -1);
  EXPECT_EQ(frame->sequence, 0x0201u);
  ASSERT_EQ(frame->payload.size(), 1u);
  EXPECT_EQ(frame->payload[0], 0x7F);
}

TEST(VideoDatagram, EncodesKindIdAndCompactJsonAndReadsItBack) {
  const VideoData update = VideoData::DemandUpdate{2, true};
  const Bytes encoded = qm::encode_video_datagram(8, 42, update);
  EXPECT_EQ(encoded, with_body(8, R"({"DemandUpdate":{"quality":2,"active":true}})"));
  EXPECT_EQ(encoded.capacity(), encoded.size());
  const DecodedDatagram decoded = qm::decode_video_datagram(encoded);
  const auto* control = std::get_if<vd::ControlMessage>(&decoded);
  ASSERT_TRUE(control);
  EXPECT_EQ(control->kind, 8);
  EXPECT_EQ(control->id, 42);
  EXPECT_EQ(control->body, update);

  // The kind is written as given, whatever the body; the body's own user id
  // does not change the header's.
  const Bytes start = qm::encode_video_datagram(
      3, -2, VideoData::StartStream{7, 5, true, "t"});
  EXPECT_EQ(start[0], 3);
  const DecodedDatagram read_back = qm::decode_video_datagram(start);
  ASSERT_TRUE(std::holds_alternative<vd::ControlMessage>(read_back));
  EXPECT_EQ(std::get<vd::ControlMessage>(read_back).id, -2);
}

}  // namespace
