/*
 * Routes VoiceData through the generic JSON codec: it writes into a caller's string, reads at a
 * reader's position, and parses one whole text.
 */
#include "media/voice_data.hpp"

namespace qm {

void serialize_voice_data(std::string& out, const VoiceData& data) { json::encode(out, data); }

bool deserialize_voice_data(json::Reader& reader, VoiceData& out) {
  return json::Codec<VoiceData>::read(reader, out);
}

Result<VoiceData, json::DecodeError> parse_voice_data(std::string_view text) {
  return json::decode<VoiceData>(text);
}

}  // namespace qm
