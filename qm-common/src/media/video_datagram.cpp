/*
 * Splits a raw video datagram into one DecodedDatagram case and builds control datagrams. Decoding
 * checks the length and the kind byte. Fragments and stream audio are read at fixed little-endian
 * offsets, with payload spans into the input, and any other kind is read as one JSON VideoData.
 * Encoding writes the kind, the id and the JSON into one vector.
 */
#include "media/video_datagram.hpp"

#include <cstring>
#include <string>
#include <string_view>

#include "json/reader.hpp"

namespace qm {

namespace {

// Little-endian fields at fixed offsets, whatever the host's byte order.
template <class T>
T read_le(const std::uint8_t* p) {
  // Assembling in the unsigned type keeps every shift defined, and converting back gives the
  // signed value, so eight 0xFF bytes read as int64 give -1.
  std::make_unsigned_t<T> value = 0;
  for (std::size_t i = 0; i < sizeof(T); ++i)
    value |= static_cast<std::make_unsigned_t<T>>(static_cast<std::make_unsigned_t<T>>(p[i]) << (8 * i));
  return static_cast<T>(value);
}

}  // namespace

DecodedDatagram decode_video_datagram(std::span<const std::uint8_t> datagram) {
  using namespace video_datagram;
  const std::size_t n = datagram.size();
  if (n == 0) return Empty{};
  const std::uint8_t kind = datagram[0];
  // A datagram of 1 to 8 bytes still reports its kind byte; for example, a 5-byte datagram gives
  // TooShort holding its first byte.
  if (n < kVideoDatagramHeaderSize) return TooShort{kind};
  const std::uint8_t* bytes = datagram.data();
  const auto id = read_le<std::int64_t>(bytes + 1);

  if (kind == static_cast<std::uint8_t>(PacketKind::Fragment)) {
    if (n < kVideoFragmentHeaderSize) return Malformed{kind, id};
    // Offsets: frame_sequence at 9, fragment_index at 13, total_fragments at 17, flags at 19, and
    // the payload from 20 to the end.
    return BinaryFragment{id,
                          read_le<std::uint32_t>(bytes + 9),
                          read_le<std::uint32_t>(bytes + 13),
                          read_le<std::uint16_t>(bytes + 17),
                          bytes[19],
                          datagram.subspan(kVideoFragmentHeaderSize)};
  }
  if (kind == static_cast<std::uint8_t>(PacketKind::Audio)) {
    if (n < kVideoAudioHeaderSize) return Malformed{kind, id};
    return BinaryAudio{id, read_le<std::uint32_t>(bytes + 9), datagram.subspan(kVideoAudioHeaderSize)};
  }

  const std::string_view body(reinterpret_cast<const char*>(bytes + kVideoDatagramHeaderSize),
                              n - kVideoDatagramHeaderSize);
  json::Reader reader(body);
  reader.require_valid_utf8();
  VideoData message;
  // A peek_token() of -1 means the input is used up, so any further non-blank byte after the value
  // makes the datagram Malformed.
  if (!deserialize_video_data(reader, message) || reader.peek_token() != -1) return Malformed{kind, id};
  return ControlMessage{kind, id, std::move(message)};
}

std::vector<std::uint8_t> encode_video_datagram(std::uint8_t kind, std::int64_t id, const VideoData& message) {
  std::string text;
  text.reserve(128);
  serialize_video_data(text, message);
  std::vector<std::uint8_t> out(kVideoDatagramHeaderSize + text.size());
  out[0] = kind;
  const auto bits = static_cast<std::uint64_t>(id);
  for (std::size_t i = 0; i < 8; ++i) out[1 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
  std::memcpy(out.data() + kVideoDatagramHeaderSize, text.data(), text.size());
  return out;
}

}  // namespace qm
