/*
 * Recognises the six supported formats by their leading bytes, and reads a BMP's width and height
 * straight from its file header without a decoder. Both sniff_image_format and bmp_header_size
 * read little-endian integers through read_le, and format_name gives the display name of each
 * enumerator.
 */
#include "imaging/image_format.hpp"

#include <cstdlib>

namespace qm::imaging {

namespace {

// Assembles count bytes, least significant first: bytes 28 00 at offset 14 give 40. The caller
// keeps at + count within bytes.
std::uint32_t read_le(std::string_view bytes, std::size_t at, std::size_t count) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < count; ++i)
    value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

}  // namespace

std::optional<ImageFormat> sniff_image_format(std::string_view head) {
  // Only the first kSniffBytes are examined, so a longer input is handled like its prefix.
  head = head.substr(0, kSniffBytes);
  using namespace std::string_view_literals;
  if (head.starts_with("\x89PNG\r\n\x1a\n"sv)) return ImageFormat::Png;
  if (head.starts_with("\xff\xd8\xff"sv)) return ImageFormat::Jpeg;
  if (head.starts_with("GIF87a"sv) || head.starts_with("GIF89a"sv)) return ImageFormat::Gif;
  // RIFF is a generic container, so the form type in bytes 8 to 11 must also read WEBP.
  if (head.size() >= 12 && head.starts_with("RIFF"sv) && head.substr(8, 4) == "WEBP"sv) return ImageFormat::WebP;
  if (head.starts_with("II*\0"sv) || head.starts_with("MM\0*"sv)) return ImageFormat::Tiff;
  // "BM", then the info header's size at offset 14 must be one of the known ones.
  if (head.size() >= 16 && head.starts_with("BM"sv)) {
    switch (read_le(head, 14, 2)) {
      case 12: case 40: case 52: case 56: case 64: case 108: case 124: return ImageFormat::Bmp;
      default: break;
    }
  }
  return std::nullopt;
}

std::string_view format_name(ImageFormat format) {
  switch (format) {
    case ImageFormat::Png: return "PNG";
    case ImageFormat::Jpeg: return "JPEG";
    case ImageFormat::Gif: return "GIF";
    case ImageFormat::Bmp: return "BMP";
    case ImageFormat::WebP: return "WebP";
    case ImageFormat::Tiff: return "TIFF";
  }
  return "unknown";
}

std::optional<BmpSize> bmp_header_size(std::string_view content) {
  if (content.size() < 26 || !content.starts_with("BM")) return std::nullopt;
  const std::uint32_t info_size = read_le(content, 14, 4);
  // The 12-byte core header stores unsigned 16-bit sides; the larger headers store signed 32-bit
  // ones at the same offset.
  if (info_size == 12) return BmpSize{read_le(content, 18, 2), read_le(content, 20, 2)};
  if (info_size < 40 || content.size() < 26) return std::nullopt;
  const auto width = static_cast<std::int32_t>(read_le(content, 18, 4));
  const auto height = static_cast<std::int32_t>(read_le(content, 22, 4));
  // A negative height means rows stored top-down.
  if (width <= 0 || height == 0 || height == INT32_MIN) return std::nullopt;
  return BmpSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(std::abs(height))};
}

}  // namespace qm::imaging
