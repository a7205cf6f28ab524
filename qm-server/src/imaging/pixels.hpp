#pragma once

// A decoded image in memory: rows top to bottom, samples interleaved.

#include <cstdint>
#include <vector>

namespace qm::imaging {

struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  // 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA.
  std::uint32_t bands = 0;
  // 1 or 2 (16-bit samples in host byte order); 0 for a layout we do not
  // resample or encode (floating point, signed, more than four bands), whose
  // samples are not kept.
  std::uint32_t sample_bytes = 0;
  std::vector<std::uint8_t> data;

  bool usable() const { return sample_bytes == 1 || sample_bytes == 2; }
  std::size_t row_bytes() const { return std::size_t{width} * bands * sample_bytes; }
};

}  // namespace qm::imaging
