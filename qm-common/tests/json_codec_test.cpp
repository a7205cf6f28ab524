/*
 * Tests the qm::json codec on a Sample enum registered with QM_JSON_ENUM, whose variants cover
 * unit, struct, empty-struct and newtype shapes, and on Holder records of several integer widths.
 * A table of inputs checks enum framing, record forms as object or array, and the error kind
 * reported for each malformed text. Further tests check decoded values, error details and
 * positions, strict integer ranges, the nesting limit, and string scanning at every byte offset.
 * The last tests check the writer's exact compact output for records, strings and floats.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/codec.hpp"

namespace qm::codec_test {

// A small enum with every variant shape, standing in for a message enum.
struct Sample {
  struct Ping {};
  struct Pong {};
  struct DeleteMessage {
    std::int64_t message_id = 0;
  };
  struct StartWatchingEntry {};
  struct Typing {
    std::optional<std::int64_t> channel_id;
    std::optional<std::int64_t> recipient_id;
    bool is_typing = false;
  };
  struct Error {
    std::string value;
  };
  // Variant order sets the index that value.index() reports in the table below: Ping is 0 and
  // Error is 5.
  std::variant<Ping, Pong, DeleteMessage, StartWatchingEntry, Typing, Error> value;
};
// Fields are listed in order; the array form takes them by that position, and encode writes them
// in that order.
QM_JSON_RECORD(Sample::DeleteMessage, QM_FIELD(message_id))
QM_JSON_RECORD(Sample::StartWatchingEntry)
QM_JSON_RECORD(Sample::Typing, QM_FIELD(channel_id), QM_FIELD(recipient_id), QM_FIELD(is_typing))
QM_JSON_ENUM(Sample, QM_UNIT(Ping), QM_UNIT(Pong), QM_STRUCT(DeleteMessage), QM_STRUCT(StartWatchingEntry),
             QM_STRUCT(Typing), QM_NEWTYPE(Error))

template <class Int>
struct Holder {
  Int v{};
};
// Each Holder width used by expect_integers needs its own registration.
QM_JSON_RECORD(Holder<std::int64_t>, QM_FIELD(v))
QM_JSON_RECORD(Holder<std::int32_t>, QM_FIELD(v))
QM_JSON_RECORD(Holder<std::uint32_t>, QM_FIELD(v))
QM_JSON_RECORD(Holder<std::uint64_t>, QM_FIELD(v))
QM_JSON_RECORD(Holder<std::uint8_t>, QM_FIELD(v))

}  // namespace qm::codec_test

namespace {

using qm::json::ErrorKind;
using qm::codec_test::Sample;

struct Case {
  const char* text;
  std::optional<ErrorKind> error;  // none: accepted
  std::size_t index = 0;           // accepted: the variant read
};

TEST(JsonCodec, EnumFramingAndRecordForms) {
  // A unit variant may be a bare string or a one-key object with null, but struct and newtype
  // variants need the object form, and that object must hold exactly one key. A record body may be
  // an object, whose unknown keys are skipped even when repeated, or an array giving fields by
  // position. Optional fields may be absent from the object form but still take their place in the
  // array form.
  const Case cases[] = {
      {" \"Ping\" \n", {}, 0},
      {"\"Ping\"x", ErrorKind::TrailingCharacters},
      {"", ErrorKind::EndOfInput},
      {" \t\r\n", ErrorKind::EndOfInput},
      {R"({"Ping": null})", {}, 0},
      {R"({"Ping": {}})", ErrorKind::InvalidType},
      {R"({"Ping": 0})", ErrorKind::InvalidType},
      {R"({})", ErrorKind::ExpectedValue},
      {R"({"Ping": null, "Pong": null})", ErrorKind::ExpectedValue},
      {R"({5: null})", ErrorKind::KeyMustBeString},
      {R"({"Ping" null})", ErrorKind::ExpectedColon},
      {R"({"Ping": null)", ErrorKind::EndOfInput},
      {R"("ping")", ErrorKind::UnknownVariant},
      {R"("DeleteMessage")", ErrorKind::InvalidType},
      {R"("Error")", ErrorKind::InvalidType},
      {R"(5)", ErrorKind::ExpectedValue},
      {R"(null)", ErrorKind::ExpectedValue},
      {R"({"DeleteMessage": {"message_id": 5}})", {}, 2},
      {R"({"DeleteMessage": [5]})", {}, 2},
      {R"({"DeleteMessage": {"x": [[[1]]], "message_id": 5}})", {}, 2},
      {R"({"DeleteMessage": []})", ErrorKind::InvalidLength},
      {R"({"DeleteMessage": [5, 6]})", ErrorKind::TrailingCharacters},
      {R"({"DeleteMessage": [5,]})", ErrorKind::TrailingComma},
      {R"({"DeleteMessage": {"message_id": 5,}})", ErrorKind::TrailingComma},
      {R"({"DeleteMessage": {"message_id": 5 "x": 1}})", ErrorKind::ExpectedCommaOrBrace},
      {R"({"DeleteMessage": [5 6]})", ErrorKind::TrailingCharacters},
      {R"({"DeleteMessage": {"message_id": 5, "message_id": 6}})", ErrorKind::DuplicateField},
      {R"({"DeleteMessage": {}})", ErrorKind::MissingField},
      {R"({"DeleteMessage": {"message_id": null}})", ErrorKind::InvalidType},
      {R"({"DeleteMessage": "x"})", ErrorKind::InvalidType},
      {R"({"DeleteMessage": {"message\u005fid": 5}})", {}, 2},
      {R"({"StartWatchingEntry": {}})", {}, 3},
      {R"({"StartWatchingEntry": []})", {}, 3},
      {R"({"StartWatchingEntry": {"since": 5, "since": 6}})", {}, 3},
      {R"("StartWatchingEntry")", ErrorKind::InvalidType},
      {R"({"StartWatchingEntry": null})", ErrorKind::InvalidType},
      {R"({"StartWatchingEntry": [0]})", ErrorKind::TrailingCharacters},
      {R"({"Typing": {"is_typing": true}})", {}, 4},
      {R"({"Typing": {"channel_id": 3}})", ErrorKind::MissingField},
      {R"({"Typing": [null, 9, false]})", {}, 4},
      {R"({"Typing": [null, 9]})", ErrorKind::InvalidLength},
      {R"({"Error": "text"})", {}, 5},
      {R"({"Error": 5})", ErrorKind::InvalidType},
      {R"({"Error": "a\qb"})", ErrorKind::InvalidEscape},
      {"{\"Error\": \"a\tb\"}", ErrorKind::ControlCharacter},
      {R"({"Error": "\ud800"})", ErrorKind::InvalidUnicodeEscape},
      {R"({"Error": "\udc00"})", ErrorKind::InvalidUnicodeEscape},
      {R"({"Error": "\u00)", ErrorKind::InvalidUnicodeEscape},
      {R"({"Error": "abc)", ErrorKind::EndOfInput},
      {R"({"Typing": {"is_typing": tru}})", ErrorKind::ExpectedIdentifier},
      {R"({"DeleteMessage": {"message_id": 01}})", ErrorKind::InvalidNumber},
      {R"({"DeleteMessage": {"message_id": -}})", ErrorKind::InvalidNumber},
      {R"({"DeleteMessage": {"x": 1e999, "message_id": 1}})", ErrorKind::NumberOutOfRange},
  };
  for (const auto& c : cases) {
    auto result = qm::json::decode<Sample>(c.text);
    if (c.error) {
      ASSERT_FALSE(result.ok()) << c.text;
      EXPECT_EQ(result.error().kind, *c.error) << c.text << " -> " << result.error().to_string();
    } else {
      ASSERT_TRUE(result.ok()) << c.text << " -> " << result.error().to_string();
      EXPECT_EQ(result->value.index(), c.index) << c.text;
    }
  }
}

TEST(JsonCodec, DecodedValuesAndErrorDetails) {
  auto typing = qm::json::decode<Sample>(R"({"Typing": [null, 9, false]})");
  ASSERT_TRUE(typing.ok());
  const auto& t = std::get<Sample::Typing>(typing->value);
  EXPECT_FALSE(t.channel_id);
  EXPECT_EQ(t.recipient_id, 9);
  EXPECT_FALSE(t.is_typing);

  // Every JSON escape decodes, and the surrogate pair becomes one four-byte UTF-8 sequence; lone
  // surrogates are refused in the table above.
  auto escaped = qm::json::decode<Sample>(R"({"Error": "\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00"})");
  ASSERT_TRUE(escaped.ok());
  EXPECT_EQ(std::get<Sample::Error>(escaped->value).value, "\"\\/\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80");

  auto unknown = qm::json::decode<Sample>("\"ping\"");
  // details names the unknown variant, then every known one in declaration order.
  EXPECT_EQ(unknown.error().details,
            "`ping`, expected one of `Ping`, `Pong`, `DeleteMessage`, `StartWatchingEntry`, `Typing`, `Error`");
  auto missing = qm::json::decode<Sample>(R"({"DeleteMessage": {}})");
  EXPECT_EQ(missing.error().details, "`message_id`");
  auto length = qm::json::decode<Sample>(R"({"DeleteMessage": []})");
  // For InvalidLength, details begins with the count of elements found, here 0.
  EXPECT_EQ(length.error().details.substr(0, 2), "0,");
  auto where = qm::json::decode<Sample>("{\n  \"Ping\": 1}");
  EXPECT_EQ(where.error().line, 2u);
}

// Each text is wrapped in brackets to use Holder's array form, and each accepted text must encode
// back to exactly the same text.
template <class Int>
void expect_integers(std::initializer_list<const char*> accepted, std::initializer_list<const char*> refused) {
  using H = qm::codec_test::Holder<Int>;
  for (const char* text : accepted) {
    auto r = qm::json::decode<H>(std::string("[") + text + "]");
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(qm::json::encode(r->v), text);
  }
  for (const char* text : refused) {
    auto r = qm::json::decode<H>(std::string("[") + text + "]");
    EXPECT_FALSE(r.ok()) << text;
  }
}

TEST(JsonCodec, IntegersAreStrictAndRangeChecked) {
  // Only plain JSON integers are taken: fractions, exponents, -0, strings, booleans and null are
  // refused even when the value would fit. Each bound is tried at the type's limit and one past
  // it.
  expect_integers<std::int64_t>({"-9223372036854775808", "9223372036854775807", "0", "-1"},
                                {"9223372036854775808", "-9223372036854775809", "5.0", "1e3", "-0", "\"5\"",
                                 "18446744073709551616", "true", "null"});
  expect_integers<std::uint32_t>({"4294967295", "0"}, {"4294967296", "-1", "6.0"});
  expect_integers<std::int32_t>({"-2147483648", "2147483647"}, {"2147483648", "-2147483649"});
  expect_integers<std::uint64_t>({"18446744073709551615"}, {"18446744073709551616", "-1"});
  expect_integers<std::uint8_t>({"255"}, {"256"});

  auto range = qm::json::decode<qm::codec_test::Holder<std::uint8_t>>("[256]");
  // A number out of range for the type is InvalidValue, while a value of the wrong JSON kind is
  // InvalidType.
  EXPECT_EQ(range.error().kind, ErrorKind::InvalidValue);
  auto fraction = qm::json::decode<qm::codec_test::Holder<std::int64_t>>("[5.0]");
  EXPECT_EQ(fraction.error().kind, ErrorKind::InvalidType);
  auto text = qm::json::decode<qm::codec_test::Holder<std::int64_t>>("[\"5\"]");
  EXPECT_EQ(text.error().kind, ErrorKind::InvalidType);
}

// Opens `depth` arrays the way every container reader does; true when the
// reader refused one for the nesting limit.
bool refuses_depth(int depth) {
  // enter() is asked before advance() consumes each opening bracket, so the loop stops at the
  // first level the reader refuses.
  const std::string text = std::string(depth, '[') + std::string(depth, ']');
  qm::json::Reader reader(text);
  for (int i = 0; i < depth; ++i) {
    if (reader.peek_token() != '[' || !reader.enter()) break;
    reader.advance();
  }
  return reader.failed() && reader.error().kind == ErrorKind::RecursionLimitExceeded;
}

TEST(JsonCodec, NestingLimitCountsOnlyDecodedValues) {
  // 127 levels are admitted and the 128th is refused.
  EXPECT_FALSE(refuses_depth(127));
  EXPECT_TRUE(refuses_depth(128));
  using Deep = std::vector<std::vector<std::vector<std::int64_t>>>;
  EXPECT_TRUE(qm::json::decode<Deep>("[[[1]]]").ok());

  // Values skipped under unknown keys take no levels and no machine stack.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // 100000 levels under the unknown key x are skipped, far past the 128 levels allowed for decoded
  // values.
  EXPECT_TRUE(qm::json::decode<Sample>(R"({"DeleteMessage": {"x": )" + deep + R"(, "message_id": 5}})").ok());
  const std::string open = std::string(1000, '[');
  // Skipping still needs well-formed input: unclosed brackets fail the whole decode.
  EXPECT_FALSE(qm::json::decode<Sample>(R"({"DeleteMessage": {"x": )" + open + R"(, "message_id": 5}})").ok());
}

// Strings are scanned several bytes at a time: every stop byte must be found
// wherever it falls, and no plain byte (space, DEL, UTF-8) taken for one.
TEST(JsonCodec, StringScanFindsStopsAtEveryOffset) {
  // The cycle mixes a space, DEL, a two-byte UTF-8 sequence and ASCII, none of which may stop the
  // scan.
  const std::string plain = "a \x7f\xC3\xA9~z";  // 6 plain bytes, cycled
  // Lengths 0 to 39 move each stop byte across many alignments relative to the multi-byte scan.
  for (std::size_t n = 0; n < 40; ++n) {
    std::string body;
    for (std::size_t i = 0; i < n; ++i) body += plain[i % plain.size()];
    auto whole = qm::json::decode<std::string>("\"" + body + "\"");
    ASSERT_TRUE(whole.ok()) << n;
    EXPECT_EQ(*whole, body) << n;

    auto escaped = qm::json::decode<std::string>("\"" + body + "\\n" + body + "\"");
    ASSERT_TRUE(escaped.ok()) << n;
    EXPECT_EQ(*escaped, body + "\n" + body) << n;

    auto control = qm::json::decode<std::string>("\"" + body + "\x1f" + std::string(12, 'b') + "\"");
    ASSERT_FALSE(control.ok()) << n;
    EXPECT_EQ(control.error().kind, ErrorKind::ControlCharacter) << n;
    // Columns count from 1 and include the opening quote, so the control byte after n body bytes
    // sits at column n + 2; for n = 0 that is column 2.
    EXPECT_EQ(control.error().column, n + 2) << n;

    auto unterminated = qm::json::decode<std::string>("\"" + body);
    ASSERT_FALSE(unterminated.ok()) << n;
    EXPECT_EQ(unterminated.error().kind, ErrorKind::EndOfInput) << n;
  }
}

TEST(JsonCodec, WriterIsCompactWithExactEscapes) {
  Sample typing{Sample::Typing{std::nullopt, 9, true}};
  // There is no whitespace, an empty optional writes null, and fields appear in record order.
  EXPECT_EQ(qm::json::encode(typing), R"({"Typing":{"channel_id":null,"recipient_id":9,"is_typing":true}})");
  // Unit variants encode as bare strings, while an empty struct variant still writes an object.
  EXPECT_EQ(qm::json::encode(Sample{Sample::Ping{}}), R"("Ping")");
  EXPECT_EQ(qm::json::encode(Sample{Sample::StartWatchingEntry{}}), R"({"StartWatchingEntry":{}})");
  EXPECT_EQ(qm::json::encode(Sample{Sample::Error{"a/b"}}), R"({"Error":"a/b"})");

  std::string out;
  qm::json::write_string(out, std::string("\"\\\b\t\n\f\r\x01\x1f\x7f/\xC3\xA9", 14));
  EXPECT_EQ(out, "\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/\xC3\xA9\\u0000\"");
}

TEST(JsonCodec, FloatsAreShortestWithWholeValuesKeepingAFraction) {
  struct FloatCase {
    double value;
    const char* text;
  };
  // Whole values keep a .0, very large and very small values switch to the exponent forms shown,
  // and NaN and infinity, which JSON cannot hold, are written as null.
  const FloatCase cases[] = {{0.0, "0.0"}, {2.0, "2.0"}, {0.1, "0.1"}, {12.5, "12.5"}, {-3.0, "-3.0"},
                             {1e21, "1e21"}, {1e-7, "1e-07"}, {std::nan(""), "null"},
                             {std::numeric_limits<double>::infinity(), "null"}};
  for (const auto& c : cases) {
    std::string out;
    qm::json::write_double(out, c.value);
    EXPECT_EQ(out, c.text);
  }
  std::string out;
  // A float is printed at float precision, so 0.1f yields 0.1 rather than the longer digits of its
  // widened double.
  qm::json::write_float(out, 0.1f);
  EXPECT_EQ(out, "0.1");
}

}  // namespace
