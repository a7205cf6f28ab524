#pragma once

#include <string>
#include <string_view>
#include <vector>

// Environment variables and arguments arrive as bytes; these decide whether
// they are text.
namespace qm::log {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view bytes);
// The text with every maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
// The Unicode scalar values of the text, U+FFFD for invalid sequences.
std::vector<char32_t> utf8_scalars(std::string_view bytes);

}  // namespace qm::log
