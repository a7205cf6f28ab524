/*
 * Table-driven checks of the decimal integer parsers, which return either the value or an
 * IntegerError, and of the Jaro similarity used to rank near-miss words; each failing case prints
 * its input text.
 */
#include "main/config/value_text.hpp"

#include <gtest/gtest.h>

namespace qm::config {
namespace {

// Signed parsing accepts one optional sign and leading zeros. Overflow is TooLarge or TooSmall by
// its direction, and is reported even when a bad character follows it. A lone sign, a blank, an
// exponent or a hex prefix is InvalidDigit.
TEST(ValueText, DecimalIntegersAndTheirErrors) {
  using Signed = std::variant<std::int64_t, IntegerError>;
  const std::vector<std::pair<std::string, Signed>> signed_cases = {
      {"0", 0},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", IntegerError::TooLarge},
      {"-9223372036854775809", IntegerError::TooSmall},
      {"99999999999999999999x", IntegerError::TooLarge},  // the first fault decides
      {"", IntegerError::Empty},
      {"+", IntegerError::InvalidDigit},
      {"-", IntegerError::InvalidDigit},
      {"+-1", IntegerError::InvalidDigit},
      {" 1", IntegerError::InvalidDigit},
      {"1e3", IntegerError::InvalidDigit},
      {"0x10", IntegerError::InvalidDigit},
  };
  for (const auto& [text, expected] : signed_cases)
    EXPECT_EQ(parse_signed_decimal(text), expected) << text;

  using Unsigned = std::variant<std::uint64_t, IntegerError>;
  // The unsigned parser treats any minus sign, even on zero, as InvalidDigit rather than as out of
  // range.
  const std::vector<std::pair<std::string, Unsigned>> unsigned_cases = {
      {"18446744073709551615", UINT64_MAX},
      {"+5", 5u},
      {"18446744073709551616", IntegerError::TooLarge},
      {"-1", IntegerError::InvalidDigit},
      {"-0", IntegerError::InvalidDigit},
      {"", IntegerError::Empty},
  };
  for (const auto& [text, expected] : unsigned_cases)
    EXPECT_EQ(parse_unsigned_decimal(text), expected) << text;
}

TEST(ValueText, SimilarityPicksNearMisses) {
  // The cases bracket 0.7: a transposition or a case change stays above it, unrelated words fall
  // below it, and an empty side scores zero.
  EXPECT_DOUBLE_EQ(jaro_similarity("port", "port"), 1.0);
  EXPECT_GT(jaro_similarity("prot", "port"), 0.7);
  EXPECT_GT(jaro_similarity("True", "true"), 0.7);
  EXPECT_LT(jaro_similarity("yes", "true"), 0.7);
  EXPECT_LT(jaro_similarity("1", "false"), 0.7);
  EXPECT_DOUBLE_EQ(jaro_similarity("", "x"), 0.0);
}

}  // namespace
}  // namespace qm::config
