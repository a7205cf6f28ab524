#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/voice_datagram.hpp"
#include "wire_table.hpp"

namespace {

using qm::VoiceData;
using qm::json::ErrorKind;
using qm::wire_test::accepted;
using qm::wire_test::refused;
using qm::wire_test::Row;

std::span<const std::uint8_t> datagram_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

auto decode_datagram = [](std::string_view text) { return qm::decode_voice_data(datagram_bytes(text)); };

const std::string kFrameText = R"({"AudioFrame":{"user_id":1,"channel_id":2,"sequence":3,"data":[0,255,16],"timestamp":4}})";
const std::string kHandshakeText = R"({"Handshake":{"user_id":1,"token":"abc"}})";

TEST(VoiceDatagram, OneValueWithOnlyWhiteSpaceAround) {
  const std::vector<Row> rows = {
      accepted(kFrameText),
      accepted(R"({"Silence":{"user_id":-1,"channel_id":2,"duration_ms":20}})"),
      accepted(kHandshakeText),
      accepted(kFrameText + " ", kFrameText),
      accepted(kFrameText + "\r\n", kFrameText),
      accepted(kFrameText + "\t \n\r", kFrameText),
      accepted(" \n" + kFrameText, kFrameText),
      accepted(R"({"AudioFrame": [1, 2, 3, [0, 255, 16], 4]})", kFrameText),
      refused(kFrameText + std::string(1, '\0'), ErrorKind::TrailingCharacters),
      refused(kFrameText + " x", ErrorKind::TrailingCharacters),
      refused(kFrameText + kFrameText, ErrorKind::TrailingCharacters),
      refused(kFrameText + "\f", ErrorKind::TrailingCharacters),
      refused("", ErrorKind::EndOfInput),
      refused("   ", ErrorKind::EndOfInput),
      refused(kFrameText.substr(0, kFrameText.size() - 1), ErrorKind::EndOfInput),
      refused(R"("Silence")", ErrorKind::InvalidType),
      refused(R"({"AudioFrame": [1, 2, 3, [256], 4]})", ErrorKind::InvalidValue),
  };
  qm::wire_test::check_rows(rows, "", "", decode_datagram);
}

// A datagram is bytes: what the reader takes as text must be UTF-8, what it
// skips need not be.
TEST(VoiceDatagram, StringsTakenMustBeUtf8) {
  const std::vector<Row> rows = {
      refused("{\"Handshake\":{\"user_id\":1,\"token\":\"a\xff\"}}", ErrorKind::InvalidUtf8),
      refused("{\"Handshake\":{\"user_id\":1,\"token\":\"\xc3\"}}", ErrorKind::InvalidUtf8),
      refused("{\"Handshake\xff\":{\"user_id\":1,\"token\":\"a\"}}", ErrorKind::InvalidUtf8),
      refused("{\"Handshake\":{\"user_id\":1,\"token\":\"a\",\"\xff\":1}}", ErrorKind::InvalidUtf8),
      accepted("{\"Handshake\":{\"user_id\":1,\"token\":\"a\",\"x\":\"\xff\"}}",
               R"({"Handshake":{"user_id":1,"token":"a"}})"),
      accepted("{\"Handshake\":{\"user_id\":1,\"token\":\"a\",\"x\":{\"\xff\":[\"\xfe\"]}}}",
               R"({"Handshake":{"user_id":1,"token":"a"}})"),
      accepted("{\"Handshake\":{\"user_id\":1,\"token\":\"\xc3\xa9\\u00e9\"}}",
               "{\"Handshake\":{\"user_id\":1,\"token\":\"\xc3\xa9\xc3\xa9\"}}"),
  };
  qm::wire_test::check_rows(rows, "", "", decode_datagram);
}

TEST(VoiceDatagram, EncodesTheCompactText) {
  const VoiceData frame = VoiceData::AudioFrame{qm::AudioFrame{1, 2, 3, {0, 255, 16}, 4}};
  EXPECT_EQ(qm::encode_voice_data(frame), kFrameText);
  auto back = decode_datagram(qm::encode_voice_data(frame));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, frame);

  std::string out = "left over";
  qm::encode_voice_data(VoiceData::Handshake{1, "abc"}, out);
  EXPECT_EQ(out, kHandshakeText);
}

// The relay decodes every datagram into one value: a smaller frame reuses
// the storage of a larger one, and a change of variant still reads right.
TEST(VoiceDatagram, DecodingIntoAValueReusesItsStorage) {
  VoiceData data;
  ASSERT_TRUE(qm::decode_voice_data(datagram_bytes(R"({"AudioFrame":[1,2,3,[1,2,3,4,5,6,7,8],4]})"), data).ok());
  const std::uint8_t* storage = std::get<VoiceData::AudioFrame>(data.value).value.data.data();
  ASSERT_TRUE(qm::decode_voice_data(datagram_bytes(R"({"AudioFrame":[5,6,7,[9],8]})"), data).ok());
  EXPECT_EQ(data, VoiceData(VoiceData::AudioFrame{qm::AudioFrame{5, 6, 7, {9}, 8}}));
  EXPECT_EQ(std::get<VoiceData::AudioFrame>(data.value).value.data.data(), storage);

  ASSERT_TRUE(qm::decode_voice_data(datagram_bytes(kHandshakeText), data).ok());
  EXPECT_EQ(data, VoiceData(VoiceData::Handshake{1, "abc"}));
  EXPECT_FALSE(qm::decode_voice_data(datagram_bytes(R"({"AudioFrame":[5,6,7,[9]]})"), data).ok());
  ASSERT_TRUE(qm::decode_voice_data(datagram_bytes(kFrameText), data).ok());
  EXPECT_EQ(qm::encode_voice_data(data), kFrameText);
}

}  // namespace
