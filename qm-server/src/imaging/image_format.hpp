#pragma once

// Telling an image's format from its first bytes, on our own list of formats:
// only what is recognised here is ever handed to a decoder.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qm::imaging {

enum class ImageFormat { Png, Jpeg, Gif, Bmp, WebP, Tiff };

// How many leading bytes the sniff looks at.
inline constexpr std::size_t kSniffBytes = 16;

// The format whose signature the content begins with; nothing for every
// other content (SVG, PDF and the like included).
std::optional<ImageFormat> sniff_image_format(std::string_view head);

std::string_view format_name(ImageFormat format);

// Width and height from a BMP file header (the decoder of BMP is the one we
// trust least, so it is not asked before the size is known); nothing when
// the header is short or malformed.
struct BmpSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};
std::optional<BmpSize> bmp_header_size(std::string_view content);

}  // namespace qm::imaging
