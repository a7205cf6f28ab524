#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

// Text checks of the command-line parser: decimal integers with the usual
// error reasons, and the similarity behind its "tip" lines.
namespace qm::config {

enum class IntegerError { InvalidDigit, Empty, TooLarge, TooSmall };

// "invalid digit found in string", "cannot parse integer from empty string", ...
std::string_view integer_error_text(IntegerError error);

// One optional leading '+' or '-', then decimal digits and nothing else.
std::variant<std::int64_t, IntegerError> parse_signed_decimal(std::string_view text);
// One optional leading '+', then decimal digits; a '-' is an invalid digit.
std::variant<std::uint64_t, IntegerError> parse_unsigned_decimal(std::string_view text);

// Jaro similarity of two texts, by Unicode scalar values: 1 for equal texts,
// 0 for texts with nothing in common.
double jaro_similarity(std::string_view a, std::string_view b);

}  // namespace qm::config
