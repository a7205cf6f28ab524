#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.hpp"

namespace {

// Validation and decoding agree on what is ill-formed: each maximal
// ill-formed subsequence is one U+FFFD.
TEST(Utf8, ValidityAndScalars) {
  struct Case {
    std::string bytes;
    bool valid;
    std::vector<char32_t> scalars;
  };
  const std::vector<Case> cases = {
      {"", true, {}},
      {"a\xC3\xA9", true, {U'a', U'\u00E9'}},
      {"\xF0\x9F\x98\x80", true, {U'\U0001F600'}},
      {"\xF4\x8F\xBF\xBF", true, {U'\U0010FFFF'}},
      {"a\xFF" "b", false, {U'a', U'\uFFFD', U'b'}},
      {"\xE2\x82", false, {U'\uFFFD'}},                     // truncated
      {"\xC0\xAF", false, {U'\uFFFD', U'\uFFFD'}},          // overlong
      {"\xE0\x80\x80", false, {U'\uFFFD', U'\uFFFD', U'\uFFFD'}},  // overlong
      {"\xED\xA0\x80", false, {U'\uFFFD', U'\uFFFD', U'\uFFFD'}},  // surrogate
      {"\xF4\x90\x80\x80", false, {U'\uFFFD', U'\uFFFD', U'\uFFFD', U'\uFFFD'}},  // above U+10FFFF
      {"\x80", false, {U'\uFFFD'}},                         // stray continuation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qm::is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
    EXPECT_EQ(qm::utf8_scalars(c.bytes), c.scalars) << testing::PrintToString(c.bytes);
  }
}

}  // namespace
