/*
 * Thin wrappers that write and read AudioFrame through the JSON codec's record.
 */
#include "media/audio_frame.hpp"

namespace qm {

void serialize_audio_frame(std::string& out, const AudioFrame& frame) { json::encode(out, frame); }

bool deserialize_audio_frame(json::Reader& reader, AudioFrame& out) {
  return json::Codec<AudioFrame>::read(reader, out);
}

}  // namespace qm
