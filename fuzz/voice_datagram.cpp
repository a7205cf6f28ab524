// Fuzz target: one voice datagram read as the relay reads it, into a reused
// record; an accepted one must survive its own encoding unchanged.

#include "fuzz_input.hpp"
#include "media/voice_datagram.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The relay keeps one record per socket; a first decode leaves storage
  // behind for the second to reuse.
  static qm::VoiceData reused;
  const std::span<const std::uint8_t> datagram(data, size);
  auto fresh = qm::decode_voice_data(datagram);
  const bool read = static_cast<bool>(qm::decode_voice_data(datagram, reused));
  qm::fuzz::check(read == static_cast<bool>(fresh));
  if (!fresh) return 0;
  qm::fuzz::check(reused == *fresh);
  const std::string text = qm::encode_voice_data(*fresh);
  auto again = qm::decode_voice_data(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  qm::fuzz::check(again && *again == *fresh);
  return 0;
}
