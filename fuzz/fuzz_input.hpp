#pragma once

// What the fuzz targets share: the entry point's signature, and inputs that
// carry a header line before their body.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace qm::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The text before the first line feed and the text after it; the whole
// input is the first part when it holds no line feed.
inline std::pair<std::string_view, std::string_view> split_first_line(std::string_view input) {
  const std::size_t end = input.find('\n');
  if (end == std::string_view::npos) return {input, {}};
  return {input.substr(0, end), input.substr(end + 1)};
}

// A broken property of the code under test: abort, so that both libFuzzer
// and the corpus replay report the input.
inline void check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace qm::fuzz
