/*
 * Turns a fetched body into UTF-8 text by the web's encoding rules. decode_body_text first looks
 * for a byte order mark. Without one, it takes the charset parameter from a Content-Type value,
 * maps that label through kLabels to a canonical encoding name, and decodes. UTF-8, replacement
 * and x-user-defined are handled directly, and every other encoding goes through an ICU converter
 * with a callback that writes U+FFFD. An unparseable header, an unknown label or an ICU failure
 * all end in to_valid_utf8 on the raw bytes.
 */
#include "rich_content/charset.hpp"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>
#include <unicode/ustring.h>

#include <climits>
#include <memory>

#include "base/ascii.hpp"
#include "base/utf8.hpp"

namespace qm::rich {
namespace {

// Every label is lower-case, which is why encoding_for_label lowercases its input before
// comparing.
struct LabelGroup {
  std::string_view encoding;
  std::initializer_list<std::string_view> labels;
};

// The label table of the web's encoding rules.
const LabelGroup kLabels[] = {
    {"UTF-8", {"unicode-1-1-utf-8", "unicode11utf8", "unicode20utf8", "utf-8", "utf8",
               "x-unicode20utf8"}},
    {"IBM866", {"866", "cp866", "csibm866", "ibm866"}},
    {"ISO-8859-2", {"csisolatin2", "iso-8859-2", "iso-ir-101", "iso8859-2", "iso88592",
                    "iso_8859-2", "iso_8859-2:1987", "l2", "latin2"}},
    {"ISO-8859-3", {"csisolatin3", "iso-8859-3", "iso-ir-109", "iso8859-3", "iso88593",
                    "iso_8859-3", "iso_8859-3:1988", "l3", "latin3"}},
    {"ISO-8859-4", {"csisolatin4", "iso-8859-4", "iso-ir-110", "iso8859-4", "iso88594",
                    "iso_8859-4", "iso_8859-4:1988", "l4", "latin4"}},
    {"ISO-8859-5", {"csisolatincyrillic", "cyrillic", "iso-8859-5", "iso-ir-144", "iso8859-5",
                    "iso88595", "iso_8859-5", "iso_8859-5:1988"}},
    {"ISO-8859-6", {"arabic", "asmo-708", "csiso88596e", "csiso88596i", "csisolatinarabic",
                    "ecma-114", "iso-8859-6", "iso-8859-6-e", "iso-8859-6-i", "iso-ir-127",
                    "iso8859-6", "iso88596", "iso_8859-6", "iso_8859-6:1987"}},
    {"ISO-8859-7", {"csisolatingreek", "ecma-118", "elot_928", "greek", "greek8", "iso-8859-7",
                    "iso-ir-126", "iso8859-7", "iso88597", "iso_8859-7", "iso_8859-7:1987",
                    "sun_eu_greek"}},
    {"ISO-8859-8", {"csiso88598e", "csisolatinhebrew", "hebrew", "iso-8859-8", "iso-8859-8-e",
                    "iso-ir-138", "iso8859-8", "iso88598", "iso_8859-8", "iso_8859-8:1988",
                    "visual"}},
    {"ISO-8859-8-I", {"csiso88598i", "iso-8859-8-i", "logical"}},
    {"ISO-8859-10", {"csisolatin6", "iso-8859-10", "iso-ir-157", "iso8859-10", "iso885910",
                     "l6", "latin6"}},
    {"ISO-8859-13", {"iso-8859-13", "iso8859-13", "iso885913"}},
    {"ISO-8859-14", {"iso-8859-14", "iso8859-14", "iso885914"}},
    {"ISO-8859-15", {"csisolatin9", "iso-8859-15", "iso8859-15", "iso885915", "iso_8859-15",
                     "l9"}},
    {"ISO-8859-16", {"iso-8859-16"}},
    {"KOI8-R", {"cskoi8r", "koi", "koi8", "koi8-r", "koi8_r"}},
    {"KOI8-U", {"koi8-ru", "koi8-u"}},
    {"macintosh", {"csmacintosh", "mac", "macintosh", "x-mac-roman"}},
    {"windows-874", {"dos-874", "iso-8859-11", "iso8859-11", "iso885911", "tis-620",
                     "windows-874"}},
    {"windows-1250", {"cp1250", "windows-1250", "x-cp1250"}},
    {"windows-1251", {"cp1251", "windows-1251", "x-cp1251"}},
    {"windows-1252", {"ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819",
                      "iso-8859-1", "iso-ir-100", "iso8859-1", "iso88591", "iso_8859-1",
                      "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
                      "x-cp1252"}},
    {"windows-1253", {"cp1253", "windows-1253", "x-cp1253"}},
    {"windows-1254", {"cp1254", "csisolatin5", "iso-8859-9", "iso-ir-148", "iso8859-9",
                      "iso88599", "iso_8859-9", "iso_8859-9:1989", "l5", "latin5",
                      "windows-1254", "x-cp1254"}},
    {"windows-1255", {"cp1255", "windows-1255", "x-cp1255"}},
    {"windows-1256", {"cp1256", "windows-1256", "x-cp1256"}},
    {"windows-1257", {"cp1257", "windows-1257", "x-cp1257"}},
    {"windows-1258", {"cp1258", "windows-1258", "x-cp1258"}},
    {"x-mac-cyrillic", {"x-mac-cyrillic", "x-mac-ukrainian"}},
    {"GBK", {"chinese", "csgb2312", "csiso58gb231280", "gb2312", "gb_2312", "gb_2312-80", "gbk",
             "iso-ir-58", "x-gbk"}},
    {"gb18030", {"gb18030"}},
    {"Big5", {"big5", "big5-hkscs", "cn-big5", "csbig5", "x-x-big5"}},
    {"EUC-JP", {"cseucpkdfmtjapanese", "euc-jp", "x-euc-jp"}},
    {"ISO-2022-JP", {"csiso2022jp", "iso-2022-jp"}},
    {"Shift_JIS", {"csshiftjis", "ms932", "ms_kanji", "shift-jis", "shift_jis", "sjis",
                   "windows-31j", "x-sjis"}},
    {"EUC-KR", {"cseuckr", "csksc56011987", "euc-kr", "iso-ir-149", "korean",
                "ks_c_5601-1987", "ks_c_5601-1989", "ksc5601", "ksc_5601", "windows-949"}},
    {"replacement", {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext",
                     "iso-2022-kr", "replacement"}},
    {"UTF-16BE", {"unicodefffe", "utf-16be"}},
    {"UTF-16LE", {"csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff", "utf-16",
                  "utf-16le"}},
    {"x-user-defined", {"x-user-defined"}},
};

// ICU's converter for an encoding where its own default differs from the
// web's decoder.
std::string_view icu_name_for(std::string_view encoding) {
  if (encoding == "GBK") return "gb18030";          // the web decodes GBK as gb18030
  if (encoding == "Big5") return "Big5-HKSCS";      // the web's Big5 includes HKSCS
  if (encoding == "Shift_JIS") return "windows-31j";
  if (encoding == "EUC-KR") return "windows-949";
  // The same byte mapping serves both names, so the ISO-8859-8 converter decodes ISO-8859-8-I.
  if (encoding == "ISO-8859-8-I") return "ISO-8859-8";
  // Every other canonical name is passed to ICU unchanged, e.g. "windows-1252" or "KOI8-R".
  return encoding;
}

// Only space and tab count as HTTP whitespace; CR and LF never reach here because
// charset_from_content_type rejects them first.
bool is_http_whitespace(char c) { return c == ' ' || c == '\t'; }
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Every malformed or unmapped sequence becomes exactly one U+FFFD (ICU's
// own substitution writes U+001A for some single-byte code pages).
void write_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                       UConverterCallbackReason reason, UErrorCode* status) {
  // Reasons after UCNV_IRREGULAR are lifecycle events with no bad input. For real errors the
  // status is cleared before writing, so conversion carries on past the bad sequence instead of
  // stopping.
  if (reason > UCNV_IRREGULAR) return;  // reset, close, clone
  static const UChar kFffd = 0xFFFD;
  *status = U_ZERO_ERROR;
  ucnv_cbToUWriteUChars(args, &kFffd, 1, 0, status);
}

struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};

std::optional<std::string> decode_with_icu(std::string_view body, std::string_view encoding) {
  // Bodies over INT32_MAX / 2 bytes are refused, and the caller then reads them as UTF-8.
  if (body.size() > INT32_MAX / 2) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UConverter, ConverterCloser> cnv(
      ucnv_open(std::string(icu_name_for(encoding)).c_str(), &status));
  if (U_FAILURE(status) || !cnv) return std::nullopt;
  ucnv_setToUCallBack(cnv.get(), write_replacement, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // No decoder makes more than two UTF-16 units of one byte.
  std::u16string units(body.size() * 2 + 16, u'\0');
  const int32_t count =
      ucnv_toUChars(cnv.get(), units.data(), static_cast<int32_t>(units.size()), body.data(),
                    static_cast<int32_t>(body.size()), &status);
  // U_STRING_NOT_TERMINATED_WARNING only means there was no room for a terminating NUL; the units
  // written are complete.
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  status = U_ZERO_ERROR;
  int32_t length = 0;
  // A preflight pass with no buffer reports the UTF-8 length, together with
  // U_BUFFER_OVERFLOW_ERROR, which is expected. Unpaired surrogates become U+FFFD in both passes.
  u_strToUTF8WithSub(nullptr, 0, &length, units.data(), count, 0xFFFD, nullptr, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  // The second pass fills exactly length bytes, so the not-terminated warning is expected;
  // std::string keeps its own terminator.
  std::string out(static_cast<std::size_t>(length), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), length, &length, units.data(), count, 0xFFFD, nullptr,
                     &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::nullopt;
  return out;
}

}  // namespace

// Returns the first charset parameter's value, unquoted, or nullopt on any syntax error or when no
// charset is present. Examples: `text/html; Charset="utf-8"` gives utf-8,
// `text/html;charset=a;charset=b` gives a, and `text/html; charset=` gives nullopt.
std::optional<std::string> charset_from_content_type(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    // Any byte outside printable ASCII other than tab, such as CR, LF or a UTF-8 lead byte,
    // rejects the whole value.
    if (!((u >= 0x20 && u <= 0x7E) || c == '\t')) return std::nullopt;
  }
  std::size_t p = 0;
  const auto skip_ws = [&] {
    while (p < value.size() && is_http_whitespace(value[p])) ++p;
  };
  const auto token = [&] {
    const std::size_t start = p;
    while (p < value.size() && is_token_char(value[p])) ++p;
    return value.substr(start, p - start);
  };
  skip_ws();
  // The media type must be a non-empty token, then '/', then a non-empty subtype token.
  if (token().empty() || p >= value.size() || value[p] != '/') return std::nullopt;
  ++p;
  if (token().empty()) return std::nullopt;
  std::optional<std::string> charset;
  for (;;) {
    skip_ws();
    if (p >= value.size()) break;
    // Anything but ';' after the type or a parameter, as in `text/html x`, rejects the whole
    // value.
    if (value[p] != ';') return std::nullopt;
    ++p;
    skip_ws();
    if (p >= value.size()) break;  // a trailing ";" is tolerated
    const std::string_view name = token();
    if (name.empty() || p >= value.size() || value[p] != '=') return std::nullopt;
    ++p;
    std::string param;
    // In a quoted string a backslash escapes the next character. A string with no closing quote,
    // even one ending in a lone backslash, rejects the whole value.
    if (p < value.size() && value[p] == '"') {
      ++p;
      bool closed = false;
      while (p < value.size()) {
        const char c = value[p++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && p < value.size()) {
          param += value[p++];
        } else {
          param += c;
        }
      }
      if (!closed) return std::nullopt;
    } else {
      const std::string_view t = token();
      if (t.empty()) return std::nullopt;
      param.assign(t);
    }
    // Compares the name with "charset" ignoring ASCII case.
    bool is_charset = name.size() == 7;
    for (std::size_t i = 0; is_charset && i < 7; ++i) {
      is_charset = ascii_lower(name[i]) == "charset"[i];
    }
    // Only the first charset is kept, but later parameters are still parsed, so a malformed one
    // after it still yields nullopt.
    if (is_charset && !charset) charset = std::move(param);
  }
  return charset;
}

// Trims ASCII whitespace and lowercases, so " UTF8 " resolves to "UTF-8"; the table is searched
// linearly.
std::optional<std::string_view> encoding_for_label(std::string_view label) {
  const auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  };
  while (!label.empty() && is_space(label.front())) label.remove_prefix(1);
  while (!label.empty() && is_space(label.back())) label.remove_suffix(1);
  const std::string lowered = ascii_lowered(label);
  for (const auto& group : kLabels) {
    for (auto l : group.labels) {
      if (l == lowered) return group.encoding;
    }
  }
  return std::nullopt;
}

std::string decode_with_encoding(std::string_view body, std::string_view encoding) {
  if (encoding == "UTF-8") return to_valid_utf8(body);
  // Any non-empty body becomes a single U+FFFD; an empty body stays empty.
  if (encoding == "replacement") return body.empty() ? std::string() : "\xEF\xBF\xBD";
  if (encoding == "x-user-defined") {
    std::string out;
    // Each byte yields at most three UTF-8 bytes, since the highest code point produced is U+F7FF.
    out.reserve(body.size() * 3);
    for (char c : body) {
      const auto b = static_cast<unsigned char>(c);
      // Bytes 0x80 to 0xFF map to U+F780 to U+F7FF; e.g. 0xA0 gives 0xF780 + 0x20 = U+F7A0.
      append_utf8(out, b < 0x80 ? b : 0xF780 + (b - 0x80));
    }
    return out;
  }
  // An encoding without a converter here reads as UTF-8, like an unknown one.
  auto decoded = decode_with_icu(body, encoding);
  return decoded ? std::move(*decoded) : to_valid_utf8(body);
}

std::string decode_body_text(std::string_view body,
                             std::optional<std::string_view> content_type) {
  // A byte order mark overrides any Content-Type and is stripped before decoding.
  if (body.substr(0, 3) == "\xEF\xBB\xBF") return decode_with_encoding(body.substr(3), "UTF-8");
  if (body.substr(0, 2) == "\xFE\xFF") return decode_with_encoding(body.substr(2), "UTF-16BE");
  if (body.substr(0, 2) == "\xFF\xFE") return decode_with_encoding(body.substr(2), "UTF-16LE");
  // UTF-8 is kept when there is no header, no charset, or a label missing from kLabels.
  std::string_view encoding = "UTF-8";
  if (content_type) {
    if (auto label = charset_from_content_type(*content_type)) {
      if (auto known = encoding_for_label(*label)) encoding = *known;
    }
  }
  return decode_with_encoding(body, encoding);
}

}  // namespace qm::rich
