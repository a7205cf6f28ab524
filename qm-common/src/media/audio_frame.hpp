#pragma once

// One frame of a member's voice audio, as the voice and video relays carry it.

#include <cstdint>
#include <string>
#include <vector>

#include "json/codec.hpp"

namespace qm {

struct AudioFrame {
  std::int64_t user_id = 0;
  std::int64_t channel_id = 0;
  std::uint32_t sequence = 0;  // set by the sender, passed through untouched
  std::vector<std::uint8_t> data;
  std::uint64_t timestamp = 0;  // set by the sender, passed through untouched
  friend bool operator==(const AudioFrame&, const AudioFrame&) = default;
};
QM_JSON_RECORD(AudioFrame, QM_FIELD(user_id), QM_FIELD(channel_id), QM_FIELD(sequence), QM_FIELD(data),
               QM_FIELD(timestamp))

void serialize_audio_frame(std::string& out, const AudioFrame& frame);
bool deserialize_audio_frame(json::Reader& reader, AudioFrame& out);

}  // namespace qm
