/*
 * Wraps libvips and libwebp for the image pipeline: a one-time libvips setup, a process-wide
 * semaphore behind DecodeSlot, a header read that opens the sniffed format's loader lazily, a
 * bounded decode into a Pixels buffer, and PNG and lossless WebP encoders. The calls go in order:
 * read_image_header, then decode_image with that header, whose decoded_bytes gates the decode and
 * whose size picks a JPEG shrink, then one of the encoders on the result. Each libvips object is
 * owned by an ImageRef that drops its reference on every return path, and error text comes from
 * the libvips error buffer through vips_failure.
 */
#include "imaging/codec.hpp"

#include <fmt/format.h>
#include <vips/vips.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <semaphore>
#include <thread>

namespace qm::imaging {

namespace {

// The decoders we call by name after our own sniff; every other loader,
// ImageMagick's for anything but BMP included, stays blocked.
void start_vips() {
  // The flag runs the setup once per process even when several blocking-pool threads reach it
  // together; if VIPS_INIT fails, the lambda returns without applying the block and cache
  // settings, and call_once still counts the setup as done.
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("qm-server") != 0) return;
    // Every loader libvips marks as untrusted is blocked, then the ImageMagick buffer loader alone
    // is unblocked, and load() uses that loader for BMP only.
    vips_block_untrusted_set(TRUE);
    vips_operation_block_set("VipsForeignLoadMagickBuffer", FALSE);
    // Decoded images are never shared between requests, and a cached load
    // would hold a buffer the caller is about to free.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    // A decode is one stream read front to back, so more threads per image
    // buy nothing (images are decoded side by side in the decode slots); and
    // with several, a failure inside one tile was sometimes lost.
    vips_concurrency_set(1);
  });
}

// One permit per hardware thread, clamped to 1..4096 because hardware_concurrency may report 0 and
// the semaphore's bound is 4096; with 8 processors there are 8 slots, and a ninth DecodeSlot
// blocks its thread until one is released.
std::counting_semaphore<4096>& decode_slots() {
  static std::counting_semaphore<4096> slots(
      static_cast<std::ptrdiff_t>(std::clamp(std::thread::hardware_concurrency(), 1u, 4096u)));
  return slots;
}

// The last libvips error, taken off its buffer.
std::string vips_failure(std::string_view fallback) {
  // The text is copied before vips_error_clear, so the next failure does not carry this one's
  // messages; trailing newlines and spaces are trimmed, and when nothing remains the caller's
  // fallback is used.
  std::string text = vips_error_buffer();
  vips_error_clear();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = fallback;
  return text;
}

// Holds one reference; copying is deleted and no move is declared, so each handle is unreffed
// exactly once by the destructor, on success and error paths alike.
struct ImageRef {
  VipsImage* image = nullptr;
  ImageRef() = default;
  explicit ImageRef(VipsImage* i) : image(i) {}
  ImageRef(const ImageRef&) = delete;
  ImageRef& operator=(const ImageRef&) = delete;
  ~ImageRef() {
    if (image != nullptr) g_object_unref(image);
  }
};

// The loader of `format` over the bytes, lazily: nothing is decoded before
// pixels are asked for.
int load(ImageFormat format, std::string_view content, VipsImage** out, int jpeg_shrink = 1) {
  // The buffer loaders take a non-const pointer, hence the cast; they read the caller's bytes in
  // place, so content must stay alive while the returned image is used.
  void* data = const_cast<char*>(content.data());
  const std::size_t size = content.size();
  switch (format) {
    case ImageFormat::Png:
      // Sequential access decodes rows once, top to bottom; fail_on error makes a damaged stream
      // fail the call instead of yielding a partial image.
      return vips_pngload_buffer(data, size, out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR,
                                 nullptr);
    case ImageFormat::Jpeg:
      // Only the JPEG loader takes a shrink; for every other format jpeg_shrink is ignored.
      return vips_jpegload_buffer(data, size, out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR,
                                  "shrink", jpeg_shrink, nullptr);
    case ImageFormat::Gif:
      return vips_gifload_buffer(data, size, out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR,
                                 nullptr);
    case ImageFormat::WebP:
      return vips_webpload_buffer(data, size, out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR,
                                  nullptr);
    case ImageFormat::Tiff:
      return vips_tiffload_buffer(data, size, out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on", VIPS_FAIL_ON_ERROR,
                                  nullptr);
    case ImageFormat::Bmp:
      // BMP goes through the ImageMagick loader, the only one start_vips unblocks.
      return vips_magickload_buffer(data, size, out, "access", VIPS_ACCESS_SEQUENTIAL, "fail_on",
                                    VIPS_FAIL_ON_ERROR, nullptr);
  }
  // Reached only for a value outside the enumeration; every caller treats a nonzero return as
  // failure.
  return -1;
}

// 1 for 8-bit and 2 for 16-bit unsigned samples with one to four bands; 0 for every other layout,
// such as float samples or five bands, which decode_image then decodes but does not keep.
std::uint32_t usable_sample_bytes(VipsBandFormat format, int bands) {
  if (bands < 1 || bands > 4) return 0;
  if (format == VIPS_FORMAT_UCHAR) return 1;
  if (format == VIPS_FORMAT_USHORT) return 2;
  return 0;
}

}  // namespace

// The permit is held for the object's lifetime: the constructor blocks the calling thread while
// all permits are taken, and the destructor returns it.
DecodeSlot::DecodeSlot() { decode_slots().acquire(); }
DecodeSlot::~DecodeSlot() { decode_slots().release(); }

// The sniff comes first, so no loader sees bytes outside the known formats, and a BMP also needs a
// parseable file header. Because load() is lazy, only the header is parsed here, and the figures
// describe the loader's full-size output.
AppResult<ImageHeader> read_image_header(std::string_view content) {
  auto format = sniff_image_format(content);
  if (!format) return Err(AppError::other("unrecognised image format"));
  // bmp_header_size serves only as a gate here; its width and height are not used.
  if (*format == ImageFormat::Bmp && !bmp_header_size(content)) return Err(AppError::other("malformed BMP header"));
  start_vips();
  ImageRef image;
  if (load(*format, content, &image.image) != 0) return Err(AppError::other(vips_failure("unreadable image header")));
  ImageHeader header;
  header.format = *format;
  header.width = static_cast<std::uint32_t>(vips_image_get_width(image.image));
  header.height = static_cast<std::uint32_t>(vips_image_get_height(image.image));
  header.bands = static_cast<std::uint32_t>(vips_image_get_bands(image.image));
  // An 8-bit RGBA image of 1000x800 gives bands 4 and sample_bytes 1, so decoded_bytes is
  // 3,200,000.
  header.sample_bytes = static_cast<std::uint32_t>(vips_format_sizeof(vips_image_get_format(image.image)));
  return header;
}

namespace {

// The largest JPEG scale-down (1, 2, 4 or 8) that keeps both sides at or
// above the size asked for.
int jpeg_shrink_for(const ImageHeader& header, std::uint32_t min_width, std::uint32_t min_height) {
  // Non-JPEG formats, or a call with no minimum, decode at full size.
  if (header.format != ImageFormat::Jpeg || min_width == 0 || min_height == 0) return 1;
  // The largest factor is tried first, with sides rounded up; for 3000x2000 and a minimum of
  // 400x267, 8 gives 375x250, which is too small, and 4 gives 750x500, so 4 is returned.
  for (int shrink : {8, 4, 2}) {
    const std::uint32_t w = (header.width + shrink - 1) / shrink;
    const std::uint32_t h = (header.height + shrink - 1) / shrink;
    if (w >= min_width && h >= min_height) return shrink;
  }
  return 1;
}

}  // namespace

AppResult<Pixels> decode_image(std::string_view content, const ImageHeader& header, std::uint32_t min_width,
                               std::uint32_t min_height) {
  // The check uses the header's full-size figures even when a shrink will apply; 16384x16384 8-bit
  // RGBA is 1 GiB and is refused.
  if (header.decoded_bytes() > kDecodeLimitBytes)
    return Err(AppError::other(fmt::format("{}x{} with {} bands of {} bytes passes the 512 MiB decoding limit",
                                           header.width, header.height, header.bands, header.sample_bytes)));
  start_vips();
  ImageRef loaded;
  // The format is not sniffed again, so the header must come from read_image_header on the same
  // content.
  const int shrink = jpeg_shrink_for(header, min_width, min_height);
  if (load(header.format, content, &loaded.image, shrink) != 0)
    return Err(AppError::other(vips_failure("decoding failed")));
  VipsImage* image = loaded.image;
  ImageRef converted;
  // CMYK becomes sRGB, then is cast to 8-bit unsigned so that its samples fit a kept layout.
  if (vips_image_get_interpretation(image) == VIPS_INTERPRETATION_CMYK) {
    if (vips_colourspace(image, &converted.image, VIPS_INTERPRETATION_sRGB, nullptr) != 0)
      return Err(AppError::other(vips_failure("CMYK conversion failed")));
    ImageRef narrowed;
    if (vips_cast(converted.image, &narrowed.image, VIPS_FORMAT_UCHAR, nullptr) != 0)
      return Err(AppError::other(vips_failure("CMYK conversion failed")));
    // After the swap, converted holds the 8-bit image and outlives this block, while narrowed's
    // destructor drops the intermediate sRGB image.
    std::swap(converted.image, narrowed.image);
    image = converted.image;
  }
  Pixels pixels;
  pixels.width = static_cast<std::uint32_t>(vips_image_get_width(image));
  pixels.height = static_cast<std::uint32_t>(vips_image_get_height(image));
  pixels.bands = static_cast<std::uint32_t>(vips_image_get_bands(image));
  // Width, height and bands are read after any shrink or conversion, so they can differ from the
  // header's.
  pixels.sample_bytes = usable_sample_bytes(vips_image_get_format(image), vips_image_get_bands(image));
  if (!pixels.usable()) {
    // Decoded all the same, so that damage is found; only a sum is kept.
    double mean = 0;
    // vips_avg pulls every pixel through the loader, so fail_on error still reports a damaged
    // stream; the returned Pixels carries no data.
    if (vips_avg(image, &mean, nullptr) != 0) return Err(AppError::other(vips_failure("decoding failed")));
    return pixels;
  }
  // Decoded straight into our buffer: no second copy of a large image.
  pixels.data.resize(pixels.row_bytes() * pixels.height);
  // The vector is wrapped without copying, and vips_image_write runs the lazy pipeline into it;
  // the vector must not be resized while target is alive.
  ImageRef target(vips_image_new_from_memory(pixels.data.data(), pixels.data.size(), vips_image_get_width(image),
                                             vips_image_get_height(image), vips_image_get_bands(image),
                                             vips_image_get_format(image)));
  if (target.image == nullptr || vips_image_write(image, target.image) != 0)
    return Err(AppError::other(vips_failure("decoding failed")));
  return pixels;
}

// The caller's pixels are wrapped without copying, so they must stay unchanged until the encode
// returns.
AppResult<std::string> encode_png(const Pixels& pixels) {
  if (!pixels.usable() || pixels.width == 0 || pixels.height == 0)
    return Err(AppError::other("unsupported pixel layout"));
  start_vips();
  const VipsBandFormat format = pixels.sample_bytes == 2 ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR;
  ImageRef wrapped(vips_image_new_from_memory(pixels.data.data(), pixels.data.size(), static_cast<int>(pixels.width),
                                              static_cast<int>(pixels.height), static_cast<int>(pixels.bands),
                                              format));
  if (wrapped.image == nullptr) return Err(AppError::other(vips_failure("PNG encoding failed")));
  // Said outright, so that the encoder keeps the layout as it is.
  VipsInterpretation interpretation;
  // One or two bands are tagged grey and three or four colour; 2 bands of 2 bytes, for example,
  // become GREY16 and are written as 16-bit grey with alpha.
  if (pixels.bands <= 2) {
    interpretation = pixels.sample_bytes == 2 ? VIPS_INTERPRETATION_GREY16 : VIPS_INTERPRETATION_B_W;
  } else {
    interpretation = pixels.sample_bytes == 2 ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB;
  }
  ImageRef tagged;
  if (vips_copy(wrapped.image, &tagged.image, "interpretation", interpretation, nullptr) != 0)
    return Err(AppError::other(vips_failure("PNG encoding failed")));
  void* buffer = nullptr;
  std::size_t length = 0;
  // strip leaves metadata out of the output; the buffer comes from glib, so it is copied into a
  // string and released with g_free.
  if (vips_pngsave_buffer(tagged.image, &buffer, &length, "strip", TRUE, nullptr) != 0)
    return Err(AppError::other(vips_failure("PNG encoding failed")));
  std::string png(static_cast<const char*>(buffer), length);
  g_free(buffer);
  return png;
}

AppResult<std::string> encode_webp_lossless(const Pixels& pixels) {
  // 16383 is the largest side a VP8L image can hold.
  if (pixels.sample_bytes != 1 || pixels.bands < 1 || pixels.bands > 4)
    return Err(AppError::other("lossless WebP takes 8-bit images only"));
  if (pixels.width == 0 || pixels.height == 0 || pixels.width > 16383 || pixels.height > 16383)
    return Err(AppError::other("image size out of WebP's range"));
  const std::size_t count = std::size_t{pixels.width} * pixels.height;
  const std::uint8_t* source = pixels.data.data();
  std::vector<std::uint8_t> widened;
  bool alpha = pixels.bands == 4;
  // The lossless entry points take RGB or RGBA only, so grey is copied into three channels: a
  // grey-and-alpha pixel (90, 200) becomes (90, 90, 90, 200), and the index i * bands reads the
  // grey sample for both one and two bands.
  if (pixels.bands <= 2) {
    alpha = pixels.bands == 2;
    const std::size_t out_bands = alpha ? 4 : 3;
    widened.resize(count * out_bands);
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint8_t grey = source[i * pixels.bands];
      std::uint8_t* to = &widened[i * out_bands];
      to[0] = to[1] = to[2] = grey;
      if (alpha) to[3] = source[i * 2 + 1];
    }
    source = widened.data();
  }
  std::uint8_t* output = nullptr;
  const int width = static_cast<int>(pixels.width);
  const int height = static_cast<int>(pixels.height);
  // The stride is width times 3 or 4 bytes, matching the packed rows of source or widened; three
  // and four bands pass through unchanged.
  const std::size_t size = alpha ? WebPEncodeLosslessRGBA(source, width, height, width * 4, &output)
                                 : WebPEncodeLosslessRGB(source, width, height, width * 3, &output);
  // A zero size is how libwebp reports failure; output is released on this path as well.
  if (size == 0 || output == nullptr) {
    WebPFree(output);
    return Err(AppError::other("WebP encoding failed"));
  }
  std::string webp(reinterpret_cast<const char*>(output), size);
  WebPFree(output);
  return webp;
}

}  // namespace qm::imaging
