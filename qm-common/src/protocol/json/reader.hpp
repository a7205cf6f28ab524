#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/json/error.hpp"

namespace qm::json {

// What kind of value a JSON number turned out to be. A number with a fraction
// or exponent, "-0", and integers beyond the 64-bit ranges are floats.
struct Number {
  enum class Class { Unsigned, Negative, Float } cls;
  std::uint64_t u = 0;  // Unsigned
  std::int64_t i = 0;   // Negative
  double f = 0;         // Float
};

// A strict pull reader over one complete UTF-8 text. Every reading step
// returns false on refusal, after recording the first error; the caller then
// unwinds without building anything further.
class Reader {
 public:
  static constexpr int kNestingLevels = 128;

  explicit Reader(std::string_view text) : begin_(text.data()), pos_(text.data()), end_(text.data() + text.size()) {}

  // For input that is bytes rather than text (a datagram): every string read
  // for the caller (keys, variant names, texts) must then be valid UTF-8
  // once its escapes are resolved. Strings inside a skipped value are not
  // checked.
  void require_valid_utf8() { check_utf8_ = true; }

  // -1 at the end of the input.
  int peek() const { return pos_ < end_ ? static_cast<unsigned char>(*pos_) : -1; }
  void advance() { ++pos_; }
  bool at_end() const { return pos_ >= end_; }

  void skip_whitespace() {
    while (pos_ < end_ && (*pos_ == ' ' || *pos_ == '\n' || *pos_ == '\r' || *pos_ == '\t')) ++pos_;
  }
  // Skips whitespace and returns the next character (-1 at the end).
  int peek_token() {
    skip_whitespace();
    return peek();
  }

  // Takes one nesting level for an object or array about to be read.
  bool enter();
  void leave() { ++levels_; }

  // At a quotation mark: reads the string. `out` may end up pointing into the
  // input (no escapes) or into `scratch` (escapes decoded).
  bool read_string(std::string_view& out, std::string& scratch);
  bool read_string(std::string& out);
  // At '-' or a digit.
  bool read_number(Number& out);
  // The rest of a literal whose first character is at the position.
  bool read_literal(std::string_view word);
  // Skips one value of any kind, to any depth, checking only its syntax.
  bool skip_value();

  // At a value of the wrong kind: reads it far enough to name what was found,
  // then refuses it as an invalid type.
  bool refuse_type(std::string_view expected);

  // Shared punctuation steps. Each handles the end of input and the errors
  // of a misplaced comma for lists ("]") and objects ("}").
  // Before an array element: true with `more` false at ']' (consumed).
  bool next_element(bool first, bool& more);
  // After the last element a record's array form may take: requires ']'.
  bool end_array();
  // Before an object key: true with `more` false at '}' (consumed); otherwise
  // the position is at the key's quotation mark.
  bool next_key(bool first, bool& more);
  bool expect_colon();

  bool fail(ErrorKind kind, std::string details = {});
  const DecodeError& error() const { return *error_; }
  bool failed() const { return error_.has_value(); }

 private:
  bool read_escape(std::string& out);
  bool checked(std::string_view text);
  bool skip_any_value();
  bool read_hex4(std::uint32_t& out);

  const char* begin_;
  const char* pos_;
  const char* end_;
  int levels_ = kNestingLevels;
  bool check_utf8_ = false;
  bool skipping_ = false;
  std::optional<DecodeError> error_;
};

}  // namespace qm::json
