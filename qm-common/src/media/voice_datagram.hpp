#pragma once

// Voice datagrams: the whole UDP payload is the compact JSON text of one
// VoiceData, in both directions, with no header and nothing after the text
// but white space.
//
// Budget (the voice relay decodes and encodes every audio frame): no
// allocation once the reused VoiceData and text buffer have held a frame as
// large; one pass over the bytes each way.

#include <cstdint>
#include <span>
#include <string>

#include "base/result.hpp"
#include "media/voice_data.hpp"
#include "protocol/json/error.hpp"

namespace qm {

// The datagram holding `data`, in a new buffer.
std::string encode_voice_data(const VoiceData& data);
// The same into `out`, replacing its contents but keeping its storage.
void encode_voice_data(const VoiceData& data, std::string& out);

// One received datagram read as exactly one VoiceData: white space may stand
// before and after the value and nothing else may follow it, and every
// string the reader takes (keys, variant names, texts) must be valid UTF-8;
// the value of an unknown member is skipped unchecked.
Result<VoiceData, json::DecodeError> decode_voice_data(std::span<const std::uint8_t> datagram);
// The same into `out`, reusing the storage of the variant it already holds.
// After a failure `out` holds some value the caller must not use.
Result<void, json::DecodeError> decode_voice_data(std::span<const std::uint8_t> datagram, VoiceData& out);

}  // namespace qm
