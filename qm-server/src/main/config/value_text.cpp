/*
 * Parses decimal integers into the error reasons the command-line parser reports, and turns those
 * reasons into fixed texts. It also scores how alike two texts are, for the parser's tip lines.
 * The parsers return either the value or an IntegerError, and integer_error_text gives the text
 * for that error. jaro_similarity compares the scalar values that utf8_scalars gives, not bytes.
 */
#include "main/config/value_text.hpp"

#include <algorithm>
#include <vector>

#include "base/utf8.hpp"

namespace qm::config {

std::string_view integer_error_text(IntegerError error) {
  switch (error) {
    case IntegerError::InvalidDigit:
      return "invalid digit found in string";
    case IntegerError::Empty:
      return "cannot parse integer from empty string";
    case IntegerError::TooLarge:
      return "number too large to fit in target type";
    case IntegerError::TooSmall:
      return "number too small to fit in target type";
  }
  // Only a value outside the four enumerators reaches this line, and it gets the invalid-digit
  // text.
  return "invalid digit found in string";
}

// Digits are read left to right and the first fault decides the reason, so
// "99999999999999999999x" is too large rather than an invalid digit.
std::variant<std::int64_t, IntegerError> parse_signed_decimal(std::string_view text) {
  if (text.empty()) return IntegerError::Empty;
  bool negative = false;
  if (text[0] == '+' || text[0] == '-') {
    // A lone sign counts as an invalid digit, not as an empty string.
    if (text.size() == 1) return IntegerError::InvalidDigit;
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return IntegerError::InvalidDigit;
    const int digit = c - '0';
    if (__builtin_mul_overflow(value, 10, &value))
      return negative ? IntegerError::TooSmall : IntegerError::TooLarge;
    // Negative numbers are built by subtraction, so their size never has to fit as a positive
    // value: "-9223372036854775808" reaches the int64 minimum without overflow.
    const bool overflow = negative ? __builtin_sub_overflow(value, digit, &value)
                                   : __builtin_add_overflow(value, digit, &value);
    if (overflow) return negative ? IntegerError::TooSmall : IntegerError::TooLarge;
  }
  return value;
}

std::variant<std::uint64_t, IntegerError> parse_unsigned_decimal(std::string_view text) {
  if (text.empty()) return IntegerError::Empty;
  if (text[0] == '+' || text[0] == '-') {
    if (text.size() == 1) return IntegerError::InvalidDigit;
    // A leading '-' stays in place, so the loop below meets it and reports an invalid digit, even
    // for "-0".
    if (text[0] == '+') text.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return IntegerError::InvalidDigit;
    if (__builtin_mul_overflow(value, 10u, &value)) return IntegerError::TooLarge;
    if (__builtin_add_overflow(value, static_cast<unsigned>(c - '0'), &value))
      return IntegerError::TooLarge;
  }
  return value;
}

double jaro_similarity(std::string_view a_text, std::string_view b_text) {
  const std::vector<char32_t> a = utf8_scalars(a_text);
  const std::vector<char32_t> b = utf8_scalars(b_text);
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  if (a.size() == 1 && b.size() == 1) return a == b ? 1.0 : 0.0;

  // Matches may lie at most search_range places apart. When the longer text has length 2 or 3 this
  // is 0, so only characters in the same position can match.
  const std::size_t search_range = std::max(a.size(), b.size()) / 2 - 1;
  std::vector<bool> b_taken(b.size(), false);
  double matches = 0;
  double transpositions = 0;
  std::size_t last_b_match = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t low = i > search_range ? i - search_range : 0;
    const std::size_t high = std::min(b.size() - 1, i + search_range);
    for (std::size_t j = low; j <= high; ++j) {
      if (a[i] == b[j] && !b_taken[j]) {
        b_taken[j] = true;
        matches += 1;
        // A match found to the left of the previous one counts as a transposition. Take "port" and
        // "prot" (range 1): o matches b[2], then r matches b[1], giving 4 matches and 1
        // transposition, so the score is (1 + 1 + 3/4) / 3 ≈ 0.917.
        if (j < last_b_match) transpositions += 1;
        last_b_match = j;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  return (matches / static_cast<double>(a.size()) + matches / static_cast<double>(b.size()) +
          (matches - transpositions) / matches) /
         3.0;
}

}  // namespace qm::config
