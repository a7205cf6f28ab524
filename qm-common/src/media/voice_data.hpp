#pragma once

// Every message on the voice port; it also rides inside the client's
// WebSocket messages, where the server reads and then ignores it.
//
// Handshake carries the member's voice token: like every type that carries a
// credential, it has no printing operators, so it cannot end up in a log.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "media/audio_frame.hpp"
#include "json/codec.hpp"
#include "json/error.hpp"
#include "base/result.hpp"

namespace qm {

struct VoiceData {
  struct AudioFrame {
    ::qm::AudioFrame value;
    friend bool operator==(const AudioFrame&, const AudioFrame&) = default;
  };
  struct Silence {
    std::int64_t user_id = 0;
    std::int64_t channel_id = 0;
    std::uint32_t duration_ms = 0;
    friend bool operator==(const Silence&, const Silence&) = default;
  };
  struct Handshake {
    std::int64_t user_id = 0;
    std::string token;
    friend bool operator==(const Handshake&, const Handshake&) = default;
  };

  std::variant<AudioFrame, Silence, Handshake> value;

  VoiceData() = default;
  template <class V>
    requires(!std::is_same_v<std::decay_t<V>, VoiceData> && std::is_constructible_v<decltype(value), V &&>)
  VoiceData(V&& v) : value(std::forward<V>(v)) {}
  friend bool operator==(const VoiceData&, const VoiceData&) = default;
};
QM_JSON_RECORD(VoiceData::Silence, QM_FIELD(user_id), QM_FIELD(channel_id), QM_FIELD(duration_ms))
QM_JSON_RECORD(VoiceData::Handshake, QM_FIELD(user_id), QM_FIELD(token))
QM_JSON_ENUM(VoiceData, QM_NEWTYPE(AudioFrame), QM_STRUCT(Silence), QM_STRUCT(Handshake))

void serialize_voice_data(std::string& out, const VoiceData& data);
// Reads one value at the reader's position, leaving it just behind the value.
bool deserialize_voice_data(json::Reader& reader, VoiceData& out);
// One complete text holding one VoiceData.
Result<VoiceData, json::DecodeError> parse_voice_data(std::string_view text);

}  // namespace qm
