/*
 * Tests charset handling for fetched bodies in four layers. The layers are reading the charset
 * parameter of a Content-Type value, mapping a label to a canonical encoding name by the web's
 * label table, decoding bytes in a named encoding to UTF-8, and decode_body_text, which combines
 * these with byte order mark sniffing. Bad or unknown input never raises an error; it ends in
 * U+FFFD or in no result.
 */
#include <gtest/gtest.h>

#include <string>

#include "rich_content/charset.hpp"

using qm::rich::charset_from_content_type;
using qm::rich::decode_body_text;
using qm::rich::decode_with_encoding;
using qm::rich::encoding_for_label;

namespace {

// The parameter name matches in any case, but the value keeps its case. Quotes are removed and
// backslash escapes undone, and the first charset parameter wins. An empty, unterminated or
// non-ASCII value gives nothing, as does a media type without a subtype.
TEST(Charset, ContentTypeParameter) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"text/html; charset=utf-8", "utf-8"},
      {"text/html;CHARSET=Latin1;q=1", "Latin1"},
      {"text/html; foo=bar; charset=\"koi8-r\"", "koi8-r"},
      {"text/html; charset=\"a\\\"b\"", "a\"b"},
      {"text/html; charset=a; charset=b", "a"},
      {"text/html;", std::nullopt},
      {"text/html", std::nullopt},
      {"text/html; charset=", std::nullopt},
      {"text; charset=utf-8", std::nullopt},
      {"text/html; charset=\"open", std::nullopt},
      {"text/html; charset=caf\xC3\xA9", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(charset_from_content_type(value), expected) << value;
  }
}

// Labels are trimmed of surrounding whitespace and matched in any case. Several legacy labels
// share one canonical name, some map to the replacement encoding, and labels absent from the table
// give nothing.
TEST(Charset, LabelsFollowTheWebTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"utf-8", "UTF-8"},           {" UTF8\t", "UTF-8"},          {"iso-8859-1", "windows-1252"},
      {"US-ASCII", "windows-1252"}, {"latin1", "windows-1252"},    {"iso-8859-9", "windows-1254"},
      {"gb2312", "GBK"},            {"sjis", "Shift_JIS"},         {"utf-16", "UTF-16LE"},
      {"iso-2022-kr", "replacement"}, {"x-user-defined", "x-user-defined"},
      {"klingon", nullptr},         {"utf-7", nullptr},             {"", nullptr},
  };
  for (const auto& [label, expected] : cases) {
    const auto found = encoding_for_label(label);
    if (expected == nullptr) {
      EXPECT_FALSE(found) << label;
    } else {
      EXPECT_EQ(found, expected) << label;
    }
  }
}

// Decoding never fails. A bad or cut-off UTF-8 sequence, an odd trailing UTF-16 byte and a lone
// surrogate each yield U+FFFD, and decoding goes on after them. The replacement encoding turns any
// non-empty body into one U+FFFD and an empty body into empty text.
TEST(Charset, DecodesEachKindOfEncoding) {
  using namespace std::string_literals;
  struct Case {
    std::string body;
    const char* encoding;
    std::string text;
  };
  const Case cases[] = {
      {"\x80\x81\x9F\xFF", "windows-1252", "\xE2\x82\xAC\xC2\x81\xC5\xB8\xC3\xBF"},
      {"\xA4", "ISO-8859-15", "\xE2\x82\xAC"},
      {"\xC4\xE3", "GBK", "\xE4\xBD\xA0"},
      {"\x82\xA0", "Shift_JIS", "\xE3\x81\x82"},
      {"\xB0\xA1", "EUC-KR", "\xEA\xB0\x80"},
      {"\xA4\x40", "Big5", "\xE4\xB8\x80"},
      {"\xA4\xA2", "EUC-JP", "\xE3\x81\x82"},
      {"\x1B$B$\"\x1B(B", "ISO-2022-JP", "\xE3\x81\x82"},
      {"\x81\x30\x81\x30", "gb18030", "\xC2\x80"},
      {"a\0b\0"s, "UTF-16LE", "ab"},
      {"\0a\xD8\x3D\xDE\x00"s, "UTF-16BE", "a\xF0\x9F\x98\x80"},
      {"a\0b"s, "UTF-16LE", "a\xEF\xBF\xBD"},                // odd trailing byte
      {"\x00\xD8" "a\0"s, "UTF-16LE", "\xEF\xBF\xBD" "a"},  // lone surrogate
      {"\xC3\x28", "UTF-8", "\xEF\xBF\xBD("},
      {"\xF0\x9F\x98", "UTF-8", "\xEF\xBF\xBD"},
      {"\xE0\x80\x80", "UTF-8", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"abc", "replacement", "\xEF\xBF\xBD"},
      {"", "replacement", ""},
      {"a\x80\xFF", "x-user-defined", "a\xEF\x9E\x80\xEF\x9F\xBF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_with_encoding(c.body, c.encoding), c.text) << c.encoding;
  }
}

// A UTF-8 or UTF-16 byte order mark overrides the Content-Type charset and is dropped from the
// text. Without a mark the charset decides. An unknown label, an unparsable Content-Type or no
// Content-Type at all falls back to UTF-8, where the lone high byte becomes U+FFFD.
TEST(Charset, ByteOrderMarkWinsAndIsRemoved) {
  using namespace std::string_literals;
  EXPECT_EQ(decode_body_text("\xEF\xBB\xBF\xC3\xA9", "text/html; charset=latin1"), "\xC3\xA9");
  EXPECT_EQ(decode_body_text("\xFE\xFF\0\xE9"s, "text/html; charset=utf-8"), "\xC3\xA9");
  EXPECT_EQ(decode_body_text("\xFF\xFE\xE9\0"s, std::nullopt), "\xC3\xA9");
  EXPECT_EQ(decode_body_text("\xE9", "text/html; charset=latin1"), "\xC3\xA9");
  EXPECT_EQ(decode_body_text("\xE9", "text/html; charset=nonsense"), "\xEF\xBF\xBD");
  // The control byte makes the whole media type unparsable, so the valid latin1 label after it is
  // ignored.
  EXPECT_EQ(decode_body_text("\xE9", "text/html\x01; charset=latin1"), "\xEF\xBF\xBD");
  EXPECT_EQ(decode_body_text("\xE9", std::nullopt), "\xEF\xBF\xBD");
}

TEST(Charset, EverySingleByteEncodingOfTheTableHasADecoder) {
  // Without a decoder the body would read as UTF-8, where a lone 0xE0 is
  // U+FFFD; every single-byte table maps 0xE0 to a character. ISO-8859-16
  // has no converter in the platform's data and reads as UTF-8.
  for (const char* encoding :
       {"IBM866", "ISO-8859-2", "ISO-8859-3", "ISO-8859-4", "ISO-8859-5", "ISO-8859-6",
        "ISO-8859-7", "ISO-8859-8", "ISO-8859-8-I", "ISO-8859-10", "ISO-8859-13", "ISO-8859-14",
        "ISO-8859-15", "KOI8-R", "KOI8-U", "macintosh", "windows-874", "windows-1250",
        "windows-1251", "windows-1252", "windows-1253", "windows-1254", "windows-1255",
        "windows-1256", "windows-1257", "windows-1258", "x-mac-cyrillic"}) {
    // ASCII markup decodes to itself in each of these encodings.
    EXPECT_EQ(decode_with_encoding("<a>", encoding), "<a>") << encoding;
    EXPECT_NE(decode_with_encoding("\xE0", encoding), "\xEF\xBF\xBD") << encoding;
  }
}

}  // namespace
