/*
 * Out-of-line wrappers that hand VideoPacket and VideoData to the generic JSON codec: two write
 * into a caller's string, two read at a reader's position, and one parses a whole text.
 */
#include "media/video_data.hpp"

namespace qm {

void serialize_video_packet(std::string& out, const VideoPacket& packet) { json::encode(out, packet); }

bool deserialize_video_packet(json::Reader& reader, VideoPacket& out) {
  return json::Codec<VideoPacket>::read(reader, out);
}

void serialize_video_data(std::string& out, const VideoData& data) { json::encode(out, data); }

bool deserialize_video_data(json::Reader& reader, VideoData& out) {
  return json::Codec<VideoData>::read(reader, out);
}

Result<VideoData, json::DecodeError> parse_video_data(std::string_view text) {
  return json::decode<VideoData>(text);
}

}  // namespace qm
