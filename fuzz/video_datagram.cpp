// Fuzz target: one video datagram, binary media or JSON control, read as
// the relay reads it; a control message must survive its own encoding.

#include <variant>

#include "fuzz_input.hpp"
#include "media/video_datagram.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> datagram(data, size);
  const qm::DecodedDatagram decoded = qm::decode_video_datagram(datagram);
  if (const auto* fragment = std::get_if<qm::video_datagram::BinaryFragment>(&decoded)) {
    qm::fuzz::check(fragment->payload.data() + fragment->payload.size() == data + size);
  } else if (const auto* audio = std::get_if<qm::video_datagram::BinaryAudio>(&decoded)) {
    qm::fuzz::check(audio->payload.data() + audio->payload.size() == data + size);
  } else if (const auto* control = std::get_if<qm::video_datagram::ControlMessage>(&decoded)) {
    const auto bytes = qm::encode_video_datagram(control->kind, control->id, control->body);
    const qm::DecodedDatagram again = qm::decode_video_datagram(bytes);
    const auto* back = std::get_if<qm::video_datagram::ControlMessage>(&again);
    qm::fuzz::check(back != nullptr && back->kind == control->kind && back->id == control->id &&
                    back->body == control->body);
  }
  return 0;
}
