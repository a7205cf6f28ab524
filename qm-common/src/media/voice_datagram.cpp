/*
 * Converts between voice datagrams and VoiceData held as bare JSON text. The encoder and the
 * decoder each have a form that allocates and a form that reuses the caller's buffer or VoiceData.
 * The Result-returning decoder is built on the reusing one.
 */
#include "media/voice_datagram.hpp"

#include <string_view>

#include "protocol/json/reader.hpp"

namespace qm {
namespace {

// Room for a handshake or a silence message without growing.
constexpr std::size_t kInitialCapacity = 128;

std::string_view as_chars(std::span<const std::uint8_t> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

std::string encode_voice_data(const VoiceData& data) {
  std::string out;
  out.reserve(kInitialCapacity);
  serialize_voice_data(out, data);
  return out;
}

void encode_voice_data(const VoiceData& data, std::string& out) {
  out.clear();
  serialize_voice_data(out, data);
}

Result<void, json::DecodeError> decode_voice_data(std::span<const std::uint8_t> datagram, VoiceData& out) {
  json::Reader reader(as_chars(datagram));
  reader.require_valid_utf8();
  if (!deserialize_voice_data(reader, out)) return Err(reader.error());
  // A result of -1 means only white space was left; anything else is reported as
  // TrailingCharacters.
  if (reader.peek_token() != -1) {
    reader.fail(json::ErrorKind::TrailingCharacters);
    return Err(reader.error());
  }
  return {};
}

Result<VoiceData, json::DecodeError> decode_voice_data(std::span<const std::uint8_t> datagram) {
  VoiceData data;
  // On failure the error is moved out of the inner Result and the partly filled local is dropped.
  if (auto read = decode_voice_data(datagram, data); !read) return Err(std::move(read).error());
  return data;
}

}  // namespace qm
