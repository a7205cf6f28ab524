#pragma once

// Decoding and encoding over the image libraries: the header read before any
// pixel is decoded, the bounded whole decode, PNG and lossless WebP output.
// Everything here blocks: call it from the blocking pool, inside a
// DecodeSlot.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "imaging/image_format.hpp"
#include "imaging/pixels.hpp"

namespace qm::imaging {

// A decode is refused before it starts when its pixels would take more.
inline constexpr std::uint64_t kDecodeLimitBytes = 512ull * 1024 * 1024;

struct ImageHeader {
  ImageFormat format = ImageFormat::Png;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t bands = 0;
  std::uint32_t sample_bytes = 0;  // of the decoder's output format

  std::uint64_t decoded_bytes() const { return std::uint64_t{width} * height * bands * sample_bytes; }
};

// One of the process's decode slots (as many as processors), held for the
// whole decode, resample and encode of one image so that a burst of uploads
// cannot decode more images at once than that.
class DecodeSlot {
 public:
  DecodeSlot();
  ~DecodeSlot();
  DecodeSlot(const DecodeSlot&) = delete;
  DecodeSlot& operator=(const DecodeSlot&) = delete;
};

// The format from the first bytes and the size from the header alone.
// Errors: "unrecognised image format", or the decoder's text.
AppResult<ImageHeader> read_image_header(std::string_view content);

// The first page or frame, whole. Refused before decoding when
// header.decoded_bytes() passes kDecodeLimitBytes. CMYK becomes RGB; a layout
// other than 8 or 16 bits of one to four bands is decoded (to find damage)
// but not kept: the result is then not usable().
//
// With a minimum size, a JPEG may come out scaled down by 2, 4 or 8 by its
// own decoder (the whole stream is still read), as long as both sides stay
// at or above it: at 8 each pixel is the mean of its 8 x 8 block, which is
// the first step of an area average at a fraction of the cost.
AppResult<Pixels> decode_image(std::string_view content, const ImageHeader& header, std::uint32_t min_width = 0,
                               std::uint32_t min_height = 0);

// PNG with the encoder's default compression and filtering; 8 or 16 bits.
AppResult<std::string> encode_png(const Pixels& pixels);

// Lossless WebP in its plain (VP8L) form; 8-bit only (grey is widened to RGB).
AppResult<std::string> encode_webp_lossless(const Pixels& pixels);

}  // namespace qm::imaging
