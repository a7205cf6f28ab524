#pragma once

// Small images made on the spot for the image and upload tests: every format
// the server decodes, CMYK and 16-bit layouts, and headers that lie about
// their size.

#include <vips/vips.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qm::testing {

inline void start_fixture_vips() {
  static const bool started = VIPS_INIT("qm-tests") == 0;
  if (!started) throw std::runtime_error("libvips did not start");
}

// A gradient of `bands` bands saved by libvips's saver for `suffix` (".png",
// ".jpg", ".gif", ".tif", ".webp"); 16-bit samples with `sixteen`.
inline std::string make_image(std::string_view suffix, int width, int height, int bands, bool sixteen = false,
                              VipsInterpretation interpretation = VIPS_INTERPRETATION_MULTIBAND) {
  start_fixture_vips();
  const int sample = sixteen ? 2 : 1;
  std::vector<std::uint8_t> data(static_cast<std::size_t>(width) * height * bands * sample);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int b = 0; b < bands; ++b) {
        const std::size_t at = ((static_cast<std::size_t>(y) * width + x) * bands + b);
        const unsigned value = (x * 7 + y * 3 + b * 50) % 256;
        if (sixteen) {
          reinterpret_cast<std::uint16_t*>(data.data())[at] = static_cast<std::uint16_t>(value * 257);
        } else {
          data[at] = static_cast<std::uint8_t>(value);
        }
      }
  if (interpretation == VIPS_INTERPRETATION_MULTIBAND) {
    if (bands <= 2) {
      interpretation = sixteen ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W;
    } else {
      interpretation = sixteen ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB;
    }
  }
  VipsImage* image = vips_image_new_from_memory_copy(data.data(), data.size(), width, height, bands,
                                                     sixteen ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR);
  VipsImage* tagged = nullptr;
  vips_copy(image, &tagged, "interpretation", interpretation, nullptr);
  void* buffer = nullptr;
  std::size_t length = 0;
  const int failed = vips_image_write_to_buffer(tagged, std::string(suffix).c_str(), &buffer, &length, nullptr);
  g_object_unref(tagged);
  g_object_unref(image);
  if (failed != 0) throw std::runtime_error(vips_error_buffer());
  std::string bytes(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return bytes;
}

inline void put_le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A 24-bit bottom-up BMP.
inline std::string make_bmp(int width, int height) {
  const int row = (width * 3 + 3) & ~3;
  std::string out = "BM";
  put_le(out, static_cast<std::uint32_t>(54 + row * height), 4);
  put_le(out, 0, 4);
  put_le(out, 54, 4);
  put_le(out, 40, 4);
  put_le(out, static_cast<std::uint32_t>(width), 4);
  put_le(out, static_cast<std::uint32_t>(height), 4);
  put_le(out, 1, 2);
  put_le(out, 24, 2);
  put_le(out, 0, 4);
  put_le(out, static_cast<std::uint32_t>(row * height), 4);
  put_le(out, 2835, 4);
  put_le(out, 2835, 4);
  put_le(out, 0, 4);
  put_le(out, 0, 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) out += std::string{static_cast<char>(x), static_cast<char>(y), '\x80'};
    out.append(static_cast<std::size_t>(row - width * 3), '\0');
  }
  return out;
}

inline std::uint32_t crc32_of(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char byte : bytes) {
    crc ^= byte;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// A valid small PNG whose header then claims `width` x `height` (checksum
// mended), as a decompression bomb would.
inline std::string png_claiming(std::uint32_t width, std::uint32_t height) {
  std::string png = make_image(".png", 2, 2, 3);
  auto put_be = [&png](std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
  };
  // Signature (8), length (4), "IHDR" at 12, data at 16, CRC at 29.
  put_be(16, width);
  put_be(20, height);
  put_be(29, crc32_of(std::string_view(png).substr(12, 17)));
  return png;
}

// Width, height and bands of an encoded image, through libvips.
struct Decoded {
  int width = 0;
  int height = 0;
  int bands = 0;
  VipsBandFormat format = VIPS_FORMAT_NOTSET;
};
inline Decoded decoded_size(const std::string& bytes) {
  start_fixture_vips();
  VipsImage* image = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (image == nullptr) return {};
  Decoded d{vips_image_get_width(image), vips_image_get_height(image), vips_image_get_bands(image),
            vips_image_get_format(image)};
  g_object_unref(image);
  return d;
}

}  // namespace qm::testing
