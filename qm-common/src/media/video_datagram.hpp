#pragma once

// The byte form of a video datagram: a kind byte and a user id, then either a
// fixed binary header with raw media (fragments, stream audio) or the JSON of
// one VideoData (control messages). Both ends of the wire use these.

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "media/video_data.hpp"

namespace qm {

// The first byte of a video datagram. Values not listed still carry a JSON
// body; the relay only checks their token and registers the sender.
enum class PacketKind : std::uint8_t {
  Fragment = 1,
  StartStream = 2,
  StopStream = 3,
  Subscribe = 6,
  Unsubscribe = 7,
  DemandUpdate = 8,
  Audio = 9,
  KeyframeRequest = 10,
};

// Byte counts: the kind and id every datagram starts with, and the whole
// fixed header of a fragment and of stream audio.
inline constexpr std::size_t kVideoDatagramHeaderSize = 9;
inline constexpr std::size_t kVideoFragmentHeaderSize = 20;
inline constexpr std::size_t kVideoAudioHeaderSize = 13;

// What decode_video_datagram found. The two payload views point into the
// decoded bytes and live only as long as they do.
namespace video_datagram {

struct BinaryFragment {
  std::int64_t id = 0;
  std::uint32_t frame_sequence = 0;
  std::uint32_t fragment_index = 0;
  std::uint16_t total_fragments = 0;
  std::uint8_t flags = 0;  // masked with VideoPacket::kQualityMask: the quality layer
  std::span<const std::uint8_t> payload;
};

struct BinaryAudio {
  std::int64_t id = 0;
  std::uint32_t sequence = 0;
  std::span<const std::uint8_t> payload;
};

struct ControlMessage {
  std::uint8_t kind = 0;
  std::int64_t id = 0;
  VideoData body;
};

// A header whose body is cut short or does not read.
struct Malformed {
  std::uint8_t kind = 0;
  std::int64_t id = 0;
  friend bool operator==(const Malformed&, const Malformed&) = default;
};

// 1 to 8 bytes: no whole id.
struct TooShort {
  std::uint8_t kind = 0;
  friend bool operator==(const TooShort&, const TooShort&) = default;
};

struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};

}  // namespace video_datagram

using DecodedDatagram =
    std::variant<video_datagram::Empty, video_datagram::TooShort, video_datagram::Malformed,
                 video_datagram::BinaryFragment, video_datagram::BinaryAudio, video_datagram::ControlMessage>;

// Never fails: every problem is a case of the result. Fragments and audio are
// read at fixed offsets, without the JSON reader, copies or allocation.
DecodedDatagram decode_video_datagram(std::span<const std::uint8_t> datagram);

// Kind, id (little-endian) and the compact JSON of `message`, in one buffer
// of exactly that size. The kind is written as given, whatever the variant.
// Writing into memory cannot fail.
std::vector<std::uint8_t> encode_video_datagram(std::uint8_t kind, std::int64_t id, const VideoData& message);

}  // namespace qm
