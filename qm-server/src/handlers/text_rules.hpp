#pragma once

#include <cstddef>
#include <string_view>

namespace qm::handlers {

// Characters (Unicode scalar values) of well-formed UTF-8, which is what the
// codec hands us: every byte but a continuation byte starts one.
inline std::size_t count_characters(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char byte : text) count += (byte & 0xC0) != 0x80;
  return count;
}

}  // namespace qm::handlers
