/*
 * Declares the video relay's messages as types and describes each one to the JSON codec.
 * VideoPacket is a plain record. VideoData is a struct holding one std::variant, and its
 * QM_JSON_ENUM names the alternatives in the variant's own order. The four alternatives that wrap
 * a single value are listed with QM_NEWTYPE, and the rest with QM_STRUCT plus a QM_JSON_RECORD
 * each. The functions at the end, defined in video_data.cpp, reach the codec for these types.
 */
#pragma once

// The video relay's records: one fragment of an encoded frame, and every JSON
// message on the video port. VideoData also rides inside WebSocket messages
// both ways.
//
// Several variants carry the member's video token: like every type that
// carries a credential, these have no printing operators, so they cannot end
// up in a log.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "media/audio_frame.hpp"
#include "json/codec.hpp"
#include "json/error.hpp"
#include "base/result.hpp"

namespace qm {

struct VideoPacket {
  std::int64_t user_id = 0;
  std::int64_t channel_id = 0;
  std::uint32_t frame_sequence = 0;
  std::uint32_t fragment_index = 0;
  std::uint16_t total_fragments = 0;
  std::uint8_t flags = 0;  // masked with kQualityMask: the quality layer
  std::vector<std::uint8_t> payload;

  // 6 is binary 110, so the mask keeps only bits 1 and 2: flags 0x07 gives 6, 0x05 gives 4 and
  // 0x01 gives 0, and every masked value is 0, 2, 4 or 6.
  static constexpr std::uint8_t kQualityMask = 6;
  friend bool operator==(const VideoPacket&, const VideoPacket&) = default;
};
QM_JSON_RECORD(VideoPacket, QM_FIELD(user_id), QM_FIELD(channel_id), QM_FIELD(frame_sequence),
               QM_FIELD(fragment_index), QM_FIELD(total_fragments), QM_FIELD(flags), QM_FIELD(payload))

struct VideoData {
  struct Fragment {
    VideoPacket value;
    friend bool operator==(const Fragment&, const Fragment&) = default;
  };
  struct Audio {
    AudioFrame value;
    friend bool operator==(const Audio&, const Audio&) = default;
  };
  // Unlike the client's VideoRequest::StartStream, this one names the user and carries the video
  // token.
  struct StartStream {
    std::int64_t user_id = 0;
    std::int64_t channel_id = 0;
    bool is_screen = false;
    std::string token;
    friend bool operator==(const StartStream&, const StartStream&) = default;
  };
  struct StopStream {
    std::int64_t user_id = 0;
    std::int64_t channel_id = 0;
    friend bool operator==(const StopStream&, const StopStream&) = default;
  };
  struct Handshake {
    std::int64_t user_id = 0;
    std::string token;
    friend bool operator==(const Handshake&, const Handshake&) = default;
  };
  // Subscribe and Unsubscribe share one field set (streamer, quality and token), so only the
  // chosen alternative tells them apart.
  struct Subscribe {
    std::int64_t streamer_id = 0;
    std::uint8_t quality = 0;
    std::string token;
    friend bool operator==(const Subscribe&, const Subscribe&) = default;
  };
  struct Unsubscribe {
    std::int64_t streamer_id = 0;
    std::uint8_t quality = 0;
    std::string token;
    friend bool operator==(const Unsubscribe&, const Unsubscribe&) = default;
  };
  struct DemandUpdate {
    std::uint8_t quality = 0;
    bool active = false;
    friend bool operator==(const DemandUpdate&, const DemandUpdate&) = default;
  };
  struct KeyframeRequest {
    std::int64_t streamer_id = 0;
    std::string token;
    friend bool operator==(const KeyframeRequest&, const KeyframeRequest&) = default;
  };
  // Token and Error both hold a bare string; the wrappers make them distinct types, which
  // std::variant needs to tell them apart.
  struct Token {
    std::string value;
    friend bool operator==(const Token&, const Token&) = default;
  };
  struct Error {
    std::string value;
    friend bool operator==(const Error&, const Error&) = default;
  };

  // A default VideoData holds Fragment, the first alternative, wrapping a VideoPacket whose
  // numbers are all zero and whose payload is empty.
  std::variant<Fragment, Audio, StartStream, StopStream, Handshake, Subscribe, Unsubscribe, DemandUpdate,
               KeyframeRequest, Token, Error>
      value;

  VideoData() = default;
  // The constraint keeps copies and moves on the defaulted constructors and admits anything the
  // variant accepts, so `VideoData d = VideoData::StopStream{1, 2};` converts implicitly.
  template <class V>
    requires(!std::is_same_v<std::decay_t<V>, VideoData> && std::is_constructible_v<decltype(value), V &&>)
  VideoData(V&& v) : value(std::forward<V>(v)) {}
  // Equality first compares which alternative is held, then that alternative's fields, tokens
  // included.
  friend bool operator==(const VideoData&, const VideoData&) = default;
};
// Fragment, Audio, Token and Error get no record here, because their wrapped types (VideoPacket,
// AudioFrame and std::string) are handled on their own.
QM_JSON_RECORD(VideoData::StartStream, QM_FIELD(user_id), QM_FIELD(channel_id), QM_FIELD(is_screen),
               QM_FIELD(token))
QM_JSON_RECORD(VideoData::StopStream, QM_FIELD(user_id), QM_FIELD(channel_id))
QM_JSON_RECORD(VideoData::Handshake, QM_FIELD(user_id), QM_FIELD(token))
QM_JSON_RECORD(VideoData::Subscribe, QM_FIELD(streamer_id), QM_FIELD(quality), QM_FIELD(token))
QM_JSON_RECORD(VideoData::Unsubscribe, QM_FIELD(streamer_id), QM_FIELD(quality), QM_FIELD(token))
QM_JSON_RECORD(VideoData::DemandUpdate, QM_FIELD(quality), QM_FIELD(active))
QM_JSON_RECORD(VideoData::KeyframeRequest, QM_FIELD(streamer_id), QM_FIELD(token))
QM_JSON_ENUM(VideoData, QM_NEWTYPE(Fragment), QM_NEWTYPE(Audio), QM_STRUCT(StartStream), QM_STRUCT(StopStream),
             QM_STRUCT(Handshake), QM_STRUCT(Subscribe), QM_STRUCT(Unsubscribe), QM_STRUCT(DemandUpdate),
             QM_STRUCT(KeyframeRequest), QM_NEWTYPE(Token), QM_NEWTYPE(Error))

void serialize_video_packet(std::string& out, const VideoPacket& packet);
bool deserialize_video_packet(json::Reader& reader, VideoPacket& out);

void serialize_video_data(std::string& out, const VideoData& data);
// Reads one value at the reader's position, leaving it just behind the value.
bool deserialize_video_data(json::Reader& reader, VideoData& out);
// One complete text holding one VideoData.
Result<VideoData, json::DecodeError> parse_video_data(std::string_view text);

}  // namespace qm
