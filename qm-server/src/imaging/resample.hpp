#pragma once

// Our resamplers: area averaging (thumbnails) and Lanczos3 (avatars), both
// up and down, for 8- and 16-bit images of one to four bands; the result
// keeps the source's layout.
//
// Budget: one pass down the rows (vertical filter over whole rows, which the
// compiler vectorises) into one float row per output row, then one
// horizontal pass over the much smaller result; no allocation per pixel.

#include <cstdint>

#include "imaging/pixels.hpp"

namespace qm::imaging {

enum class Filter { AreaAverage, Lanczos3 };

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The largest size inside box x box with the aspect ratio kept, small images
// enlarged: ratio = min(box / w, box / h); each side round(side * ratio)
// (halves away from zero), at least 1.
Size fit_within(std::uint32_t width, std::uint32_t height, std::uint32_t box);

// `source` resampled to `target` (both sides at least 1); `source` must be
// usable() and non-empty.
Pixels resample(const Pixels& source, Size target, Filter filter);

}  // namespace qm::imaging
