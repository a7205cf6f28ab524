// Fuzz target: an uploaded image's first look, before any pixel is decoded:
// the format sniff on our own list, the BMP header check, and the header
// read by the format's decoder.

#include "fuzz_input.hpp"
#include "imaging/codec.hpp"
#include "imaging/image_format.hpp"

namespace {

template <qm::imaging::ImageFormat>
[[gnu::noinline]] void read_as() {
  asm volatile("");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using qm::imaging::ImageFormat;
  const std::string_view content = qm::fuzz::as_text(data, size);
  const auto format = qm::imaging::sniff_image_format(content.substr(0, qm::imaging::kSniffBytes));
  qm::fuzz::check(format == qm::imaging::sniff_image_format(content));
  (void)qm::imaging::bmp_header_size(content);
  const auto header = qm::imaging::read_image_header(content);
  if (!header) return 0;
  qm::fuzz::check(format && header->format == *format && header->width > 0 && header->height > 0);
  qm::fuzz::check(header->bands > 0 && header->sample_bytes > 0);
  // One function per format read: the decoders are not instrumented, so
  // these are what keep a readable image of each format in the minimised
  // corpus.
  switch (header->format) {
    case ImageFormat::Png: read_as<ImageFormat::Png>(); break;
    case ImageFormat::Jpeg: read_as<ImageFormat::Jpeg>(); break;
    case ImageFormat::Gif: read_as<ImageFormat::Gif>(); break;
    case ImageFormat::WebP: read_as<ImageFormat::WebP>(); break;
    case ImageFormat::Tiff: read_as<ImageFormat::Tiff>(); break;
    case ImageFormat::Bmp: read_as<ImageFormat::Bmp>(); break;
  }
  return 0;
}
