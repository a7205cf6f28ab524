/*
 * Builds the two derived pictures of an upload: a lossless WebP thumbnail resampled to
 * fit_within's size for a box of 400, and a PNG avatar for a box of 256. Each holds a DecodeSlot
 * for its whole run, reads the header, checks the side limit before any pixel is decoded, then
 * decodes, resamples and encodes. Each failure becomes a Thumbnail kind with a reason, or an
 * AvatarFailure with an HTTP status.
 */
#include "imaging/pictures.hpp"

#include <fmt/format.h>

#include "imaging/codec.hpp"

namespace qm::imaging {

namespace {

constexpr std::uint32_t kThumbnailBox = 400;
constexpr std::uint32_t kThumbnailMaxSide = 8192;
constexpr std::uint32_t kAvatarBox = 256;
constexpr std::uint32_t kAvatarMaxSide = 4096;

}  // namespace

Thumbnail make_thumbnail(std::string_view content) {
  using Kind = Thumbnail::Kind;
  // Taken before the header read, so the slot covers the decode, resample and encode, and released
  // when the function returns.
  DecodeSlot slot;
  auto header = read_image_header(content);
  if (!header) return {Kind::Refused, {}, "corrupted image"};
  // Checked on the header's sides, so a 9000x100 image is refused without decoding.
  if (header->width > kThumbnailMaxSide || header->height > kThumbnailMaxSide)
    return {Kind::Refused, {}, fmt::format("{}x{} exceeds the 8192x8192 limit", header->width, header->height)};
  // The size comes from the header: a JPEG may be decoded scaled down.
  const Size size = fit_within(header->width, header->height, kThumbnailBox);
  auto pixels = decode_image(content, *header, size.width, size.height);
  if (!pixels) return {Kind::Refused, {}, "corrupted image"};
  // 16-bit and unkept layouts get no thumbnail but are not refused, since the lossless WebP
  // encoder takes 8-bit samples only.
  if (pixels->sample_bytes != 1) return {Kind::None, {}, {}};
  auto webp = encode_webp_lossless(resample(*pixels, size, Filter::AreaAverage));
  if (!webp) return {Kind::None, {}, {}};
  return {Kind::Made, std::move(*webp), {}};
}

Avatar make_avatar(std::string_view content) {
  Avatar avatar;
  DecodeSlot slot;
  auto header = read_image_header(content);
  if (!header) {
    avatar.png = Err(AvatarFailure{400, "Invalid image"});
    return avatar;
  }
  if (header->width > kAvatarMaxSide || header->height > kAvatarMaxSide) {
    avatar.png = Err(AvatarFailure{400, "Image too large (max 4096x4096)"});
    return avatar;
  }
  auto pixels = decode_image(content, *header);
  if (!pixels) {
    avatar.png = Err(AvatarFailure{400, "Invalid image: " + pixels.error().text()});
    return avatar;
  }
  // Records the decoded size even when the encode later fails.
  avatar.loaded = Size{pixels->width, pixels->height};
  if (!pixels->usable()) {
    avatar.png = Err(AvatarFailure{500, "Failed to encode image: unsupported pixel layout"});
    return avatar;
  }
  AppResult<std::string> png = Err(AppError::other("not made"));
  // A decode already 256x256 is encoded as it is, without resampling.
  if (pixels->width == kAvatarBox && pixels->height == kAvatarBox) {
    png = encode_png(*pixels);
  } else {
    png = encode_png(resample(*pixels, fit_within(pixels->width, pixels->height, kAvatarBox), Filter::Lanczos3));
  }
  if (!png) {
    avatar.png = Err(AvatarFailure{500, "Failed to encode image: " + png.error().text()});
    return avatar;
  }
  avatar.png = std::move(*png);
  return avatar;
}

}  // namespace qm::imaging
