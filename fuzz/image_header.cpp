// Fuzz target: an uploaded image's first look, before any pixel is decoded:
// the format sniff on our own list, the BMP header check, and the header
// read by the format's decoder.

#include "fuzz_input.hpp"
#include "imaging/codec.hpp"
#include "imaging/image_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content = qm::fuzz::as_text(data, size);
  const auto format = qm::imaging::sniff_image_format(content.substr(0, qm::imaging::kSniffBytes));
  qm::fuzz::check(format == qm::imaging::sniff_image_format(content));
  (void)qm::imaging::bmp_header_size(content);
  const auto header = qm::imaging::read_image_header(content);
  if (header) qm::fuzz::check(format && header->format == *format);
  return 0;
}
