/*
 * Implements the strict JSON pull reader. A caller steers with peek_token and calls read_string,
 * read_number, read_literal and the punctuation steps; each one moves pos_ forward and returns
 * false on refusal. Every refusal goes through fail, which keeps only the first error and works
 * out its line and column by rescanning from begin_. Strings come back as views into the input
 * when they hold no escape, and as views into a scratch buffer otherwise. enter and leave bound
 * the depth of nested reads, while skip_value walks any depth with its own stack.
 */
#include "protocol/json/reader.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/utf8.hpp"

namespace qm::json {
namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// A byte that stops a plain run is a closing quote, the start of an escape, or a control byte
// below 0x20, which cannot appear raw inside a JSON string.
bool ends_plain_run(unsigned char c) { return c == '"' || c == '\\' || c < 0x20; }

// The first byte at or after `p` that ends a run of plain string content: a
// quotation mark, a backslash or a control character (`end` when none).
// Eight bytes are tested at once; in each test only the lowest flagged byte
// is exact, and that is the one taken.
const char* scan_plain(const char* p, const char* end) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);
    const std::uint64_t quote = word ^ (kOnes * '"');
    const std::uint64_t backslash = word ^ (kOnes * '\\');
    // Subtracting 1 from a lane that is zero after the xor borrows into that lane's top bit, so a
    // quote or a backslash gets flagged. Subtracting 0x20 does the same for bytes below 0x20. A
    // borrow can spill into higher lanes and flag them falsely, which is why only the lowest flag
    // is trusted.
    const std::uint64_t flagged = ((word - kOnes * 0x20) | (quote - kOnes) | (backslash - kOnes)) &
                                  ~word & kHigh;
    // ~word drops bytes of 0x80 and up from the first term; for the other two
    // a zero byte after the xor is what counts, and ~word keeps it because
    // '"' and '\\' are below 0x80.
    if (flagged) {
      if constexpr (std::endian::native == std::endian::little) {
        // On little-endian the lowest address is the least significant byte, so the trailing zero
        // count divided by 8 gives the offset. For example, a quote at byte 2 sets bit 23, and 23
        // >> 3 = 2.
        return p + (__builtin_ctzll(flagged) >> 3);
      } else {
        // On big-endian the lowest set bit belongs to the highest address, so the word is handed
        // to the byte loop below, which finds the exact byte starting from p.
        break;
      }
    }
    p += 8;
  }
  while (p < end && !ends_plain_run(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// Quoted and cut short, for error details only.
std::string quote_for_details(std::string_view text) {
  // Keeps at most 64 bytes of the string in the details, so a 100-byte string shows its first 64
  // bytes followed by "...".
  constexpr std::size_t kMax = 64;
  std::string out = "\"";
  out.append(text.substr(0, kMax));
  if (text.size() > kMax) out += "...";
  out += '"';
  return out;
}

}  // namespace

bool Reader::fail(ErrorKind kind, std::string details) {
  if (error_) return false;
  std::size_t line = 1;
  const char* line_start = begin_;
  const char* stop = pos_ < end_ ? pos_ : end_;
  for (const char* p = begin_; p < stop; ++p) {
    if (*p == '\n') {
      ++line;
      line_start = p + 1;
    }
  }
  error_ = DecodeError{kind, std::move(details), line, static_cast<std::size_t>(stop - line_start) + 1};
  return false;
}

bool Reader::enter() {
  // levels_ starts at 128 and the call that would bring it to 0 fails, so at most 127 containers
  // can be entered at once when each is paired with leave.
  if (--levels_ == 0) return fail(ErrorKind::RecursionLimitExceeded);
  return true;
}

// Checks the whole word, including the first character that the caller only peeked. Input "nul"
// followed by the end gives EndOfInput, while "nulx" gives ExpectedIdentifier at the x.
bool Reader::read_literal(std::string_view word) {
  for (char expected : word) {
    if (pos_ == end_) return fail(ErrorKind::EndOfInput, "value");
    if (*pos_ != expected) return fail(ErrorKind::ExpectedIdentifier);
    ++pos_;
  }
  return true;
}

bool Reader::read_hex4(std::uint32_t& out) {
  // With fewer than four bytes left, the position moves to the end so the error is reported there.
  if (end_ - pos_ < 4) {
    pos_ = end_;
    return fail(ErrorKind::InvalidUnicodeEscape);
  }
  out = 0;
  for (int i = 0; i < 4; ++i) {
    char c = *pos_;
    std::uint32_t digit;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    else return fail(ErrorKind::InvalidEscape);
    out = out * 16 + digit;
    ++pos_;
  }
  return true;
}

// Called with the position just past the backslash; appends the decoded character to out.
bool Reader::read_escape(std::string& out) {
  if (pos_ == end_) return fail(ErrorKind::EndOfInput, "string");
  char c = *pos_++;
  switch (c) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return fail(ErrorKind::InvalidEscape);
  }
  std::uint32_t cp;
  if (!read_hex4(cp)) return false;
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(ErrorKind::InvalidUnicodeEscape);
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    if (end_ - pos_ < 2 || pos_[0] != '\\' || pos_[1] != 'u') {
      if (end_ - pos_ < 2) pos_ = end_;
      return fail(ErrorKind::InvalidUnicodeEscape);
    }
    pos_ += 2;
    std::uint32_t low;
    if (!read_hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail(ErrorKind::InvalidUnicodeEscape);
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  qm::append_utf8(out, static_cast<char32_t>(cp));
  return true;
}

bool Reader::checked(std::string_view text) {
  // Validation runs only after require_valid_utf8 and never during skip_value, and it sees the
  // text with its escapes already resolved.
  if (!check_utf8_ || skipping_ || qm::is_valid_utf8(text)) return true;
  return fail(ErrorKind::InvalidUtf8);
}

bool Reader::read_string(std::string_view& out, std::string& scratch) {
  ++pos_;  // the opening quotation mark
  const char* start = pos_;
  pos_ = scan_plain(pos_, end_);
  if (pos_ == end_) return fail(ErrorKind::EndOfInput, "string");
  // A string with no escape is returned as a view straight into the input, without copying.
  if (*pos_ == '"') {
    out = std::string_view(start, static_cast<std::size_t>(pos_ - start));
    ++pos_;
    return checked(out);
  }
  // The scan stopped on neither a quote nor a backslash, so it stopped on a raw control byte.
  if (*pos_ != '\\') return fail(ErrorKind::ControlCharacter);
  // At the first escape, the plain prefix is copied into scratch and decoding continues there.
  scratch.assign(start, pos_);
  while (true) {
    if (pos_ == end_) return fail(ErrorKind::EndOfInput, "string");
    unsigned char c = static_cast<unsigned char>(*pos_);
    if (c == '"') {
      ++pos_;
      // out now points into scratch, so the caller must keep scratch alive and unchanged while it
      // uses out.
      out = scratch;
      return checked(out);
    }
    if (c == '\\') {
      ++pos_;
      if (!read_escape(scratch)) return false;
      continue;
    }
    if (c < 0x20) return fail(ErrorKind::ControlCharacter);
    // Copy the run up to the next special character in one step.
    const char* run = pos_;
    pos_ = scan_plain(pos_, end_);
    scratch.append(run, pos_);
  }
}

bool Reader::read_string(std::string& out) {
  std::string_view view;
  std::string scratch;
  if (!read_string(view, scratch)) return false;
  // Equal data pointers mean the string was decoded into scratch, so scratch is moved out instead
  // of copied.
  if (view.data() == scratch.data()) {
    out = std::move(scratch);
  } else {
    out.assign(view);
  }
  return true;
}

// Follows the JSON grammar: no leading '+', no leading zeros, and at least one digit after '.' and
// after the exponent marker.
bool Reader::read_number(Number& out) {
  const char* start = pos_;
  bool negative = false;
  if (*pos_ == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ == end_) return fail(ErrorKind::InvalidNumber);
  std::uint64_t value = 0;
  bool overflow = false;
  if (*pos_ == '0') {
    ++pos_;
    if (pos_ < end_ && is_digit(*pos_)) return fail(ErrorKind::InvalidNumber);
  } else if (is_digit(*pos_)) {
    while (pos_ < end_ && is_digit(*pos_)) {
      std::uint64_t digit = static_cast<std::uint64_t>(*pos_ - '0');
      // Once value * 10 + digit would pass 2^64 - 1, value stops growing and the number is read as
      // a float. For example, 18446744073709551616 becomes a Float.
      if (value > (UINT64_MAX - digit) / 10) overflow = true;
      else value = value * 10 + digit;
      ++pos_;
    }
  } else {
    return fail(ErrorKind::InvalidNumber);
  }

  bool is_float = overflow;
  int exponent_sign = 1;
  if (pos_ < end_ && *pos_ == '.') {
    is_float = true;
    ++pos_;
    if (pos_ == end_ || !is_digit(*pos_)) return fail(ErrorKind::InvalidNumber);
    while (pos_ < end_ && is_digit(*pos_)) ++pos_;
  }
  if (pos_ < end_ && (*pos_ == 'e' || *pos_ == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < end_ && (*pos_ == '+' || *pos_ == '-')) {
      if (*pos_ == '-') exponent_sign = -1;
      ++pos_;
    }
    if (pos_ == end_ || !is_digit(*pos_)) return fail(ErrorKind::InvalidNumber);
    while (pos_ < end_ && is_digit(*pos_)) ++pos_;
  }

  if (!is_float) {
    if (!negative) {
      out = Number{Number::Class::Unsigned, value, 0, 0};
      return true;
    }
    // A negative integer fits when its magnitude is at most 2^63. Unsigned 0 - value gives the
    // two's-complement bits, so -9223372036854775808 maps to INT64_MIN. "-0" and larger magnitudes
    // fall through to Float.
    if (value != 0 && value <= (std::uint64_t{1} << 63)) {
      out = Number{Number::Class::Negative, 0, static_cast<std::int64_t>(0 - value), 0};
      return true;
    }
  }
  double f = 0;
  // from_chars re-reads the whole validated text, sign included.
  auto [ptr, ec] = std::from_chars(start, pos_, f);
  // Out of range with a negative exponent is underflow, as in 1e-400, and becomes a zero with the
  // number's sign. Any other out-of-range value, such as 1e400, is refused.
  if (ec == std::errc::result_out_of_range) {
    if (exponent_sign > 0) return fail(ErrorKind::NumberOutOfRange);
    f = negative ? -0.0 : 0.0;
  } else if (ec != std::errc() || !std::isfinite(f)) {
    return fail(ErrorKind::NumberOutOfRange);
  }
  out = Number{Number::Class::Float, 0, 0, f};
  return true;
}

// Before each element after the first, a comma is required, and ",]" is refused as a trailing
// comma. When the call succeeds with more set, the position is at the element's first character.
bool Reader::next_element(bool first, bool& more) {
  int c = peek_token();
  if (c == ']') {
    advance();
    more = false;
    return true;
  }
  if (!first) {
    if (c == ',') {
      advance();
      if (peek_token() == ']') return fail(ErrorKind::TrailingComma);
    } else if (c == -1) {
      return fail(ErrorKind::EndOfInput, "list");
    } else {
      return fail(ErrorKind::ExpectedCommaOrBracket);
    }
  } else if (c == -1) {
    return fail(ErrorKind::EndOfInput, "list");
  }
  more = true;
  return true;
}

bool Reader::end_array() {
  int c = peek_token();
  if (c == ']') {
    advance();
    return true;
  }
  // A comma means the text holds more elements than the array form takes. ",]" is still reported
  // as a trailing comma.
  if (c == ',') {
    advance();
    if (peek_token() == ']') return fail(ErrorKind::TrailingComma);
    return fail(ErrorKind::TrailingCharacters);
  }
  if (c == -1) return fail(ErrorKind::EndOfInput, "list");
  return fail(ErrorKind::TrailingCharacters);
}

// Unlike next_element, this step also requires the next token to be a quotation mark, so {1:2}
// fails with KeyMustBeString.
bool Reader::next_key(bool first, bool& more) {
  int c = peek_token();
  if (c == '}') {
    advance();
    more = false;
    return true;
  }
  if (!first) {
    if (c == ',') {
      advance();
      c = peek_token();
      if (c == '}') return fail(ErrorKind::TrailingComma);
    } else if (c == -1) {
      return fail(ErrorKind::EndOfInput, "object");
    } else {
      return fail(ErrorKind::ExpectedCommaOrBrace);
    }
  }
  if (c == '"') {
    more = true;
    return true;
  }
  if (c == -1) return fail(ErrorKind::EndOfInput, "object");
  return fail(ErrorKind::KeyMustBeString);
}

bool Reader::expect_colon() {
  int c = peek_token();
  if (c == ':') {
    advance();
    return true;
  }
  if (c == -1) return fail(ErrorKind::EndOfInput, "object");
  return fail(ErrorKind::ExpectedColon);
}

bool Reader::skip_value() {
  // skipping_ stays set for the whole walk so that checked leaves the strings inside unvalidated,
  // and it is cleared whatever the outcome.
  skipping_ = true;
  const bool skipped = skip_any_value();
  skipping_ = false;
  return skipped;
}

// Does not call enter, so skipped values have no depth limit.
bool Reader::skip_any_value() {
  // Containers are tracked on a heap stack so that any depth is skipped
  // without recursion.
  std::string open;
  std::string scratch;
  std::string_view text;
  Number number;
  while (true) {
    // A value starts here.
    int c = peek_token();
    switch (c) {
      case '"':
        if (!read_string(text, scratch)) return false;
        break;
      case 't':
        if (!read_literal("true")) return false;
        break;
      case 'f':
        if (!read_literal("false")) return false;
        break;
      case 'n':
        if (!read_literal("null")) return false;
        break;
      case '[':
        advance();
        // An empty array is a complete value and never goes on the stack.
        if (peek_token() == ']') {
          advance();
          break;
        }
        open.push_back('[');
        continue;
      case '{': {
        advance();
        bool more;
        if (!next_key(true, more)) return false;
        if (!more) break;
        // The first key and its colon are consumed here, so the next pass reads that key's value.
        if (!read_string(text, scratch) || !expect_colon()) return false;
        open.push_back('{');
        continue;
      }
      case -1:
        return fail(ErrorKind::EndOfInput, "value");
      default:
        if (c == '-' || is_digit(c)) {
          if (!read_number(number)) return false;
          break;
        }
        return fail(ErrorKind::ExpectedValue);
    }
    // A value ended: close containers until one wants another value.
    while (true) {
      // For [1,{"a":[]}] the stack grows to "[{", and the inner [] never enters it. The stack then
      // empties as '}' and ']' close, which means the outermost value has ended.
      if (open.empty()) return true;
      bool more;
      if (open.back() == '[') {
        if (!next_element(false, more)) return false;
      } else {
        if (!next_key(false, more)) return false;
        if (more && (!read_string(text, scratch) || !expect_colon())) return false;
      }
      if (more) break;
      open.pop_back();
    }
  }
}

// Consumes a scalar so the error is reported after it. For '[' or '{' nothing is consumed.
bool Reader::refuse_type(std::string_view expected) {
  std::string found;
  int c = peek_token();
  switch (c) {
    case 'n':
      if (!read_literal("null")) return false;
      found = "null";
      break;
    case 't':
      if (!read_literal("true")) return false;
      found = "boolean `true`";
      break;
    case 'f':
      if (!read_literal("false")) return false;
      found = "boolean `false`";
      break;
    case '"': {
      std::string_view text;
      std::string scratch;
      if (!read_string(text, scratch)) return false;
      found = "string " + quote_for_details(text);
      break;
    }
    case '[':
      found = "sequence";
      break;
    case '{':
      found = "map";
      break;
    case -1:
      return fail(ErrorKind::EndOfInput, "value");
    default: {
      if (c != '-' && !is_digit(c)) return fail(ErrorKind::ExpectedValue);
      Number n;
      if (!read_number(n)) return false;
      switch (n.cls) {
        // Integers are named with their value, e.g. "found integer `-5`, expected string", while
        // floats are named only by kind.
        case Number::Class::Unsigned: found = "integer `" + std::to_string(n.u) + "`"; break;
        case Number::Class::Negative: found = "integer `" + std::to_string(n.i) + "`"; break;
        case Number::Class::Float: found = "floating point"; break;
      }
    }
  }
  std::string details = "found ";
  details += found;
  details += ", expected ";
  details += expected;
  return fail(ErrorKind::InvalidType, std::move(details));
}

}  // namespace qm::json
