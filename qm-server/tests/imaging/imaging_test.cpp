// Our image module: the format sniff, the size rule, both resamplers, the
// bounded decode and the two encoders, over images made in the test.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "imaging/codec.hpp"
#include "imaging/image_format.hpp"
#include "imaging/resample.hpp"
#include "qm-server/tests/support/image_fixtures.hpp"

namespace qm::imaging {
namespace {

using namespace std::string_literals;

// A format is reported only when its whole signature is present. A shortened PNG signature, a RIFF
// container of another kind, "BM" followed by text, and the empty string all give nothing.
TEST(ImageSniff, KnowsOnlyItsOwnFormats) {
  struct Case {
    std::string head;
    std::optional<ImageFormat> format;
  };
  const Case cases[] = {
      {"\x89PNG\r\n\x1a\n....", ImageFormat::Png},
      {"\xff\xd8\xff\xe0", ImageFormat::Jpeg},
      {"GIF89a", ImageFormat::Gif},
      {"GIF87a", ImageFormat::Gif},
      {"RIFF\0\0\0\0WEBPVP8L"s, ImageFormat::WebP},
      {"RIFF\0\0\0\0WAVEfmt "s, std::nullopt},
      {"II*\0"s, ImageFormat::Tiff},
      {"MM\0*"s, ImageFormat::Tiff},
      {"BM\0\0\0\0\0\0\0\0\0\0\0\0\x28\0"s, ImageFormat::Bmp},
      {"BM is not a bitmap", std::nullopt},
      {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", std::nullopt},
      {"<?xml version=\"1.0\"?><svg/>", std::nullopt},
      {"%PDF-1.7", std::nullopt},
      {"", std::nullopt},
      {"\x89PNG", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sniff_image_format(c.head), c.format) << c.head;
}

TEST(ImageSize, FitsTheBoxKeepingTheRatio) {
  struct Case {
    std::uint32_t w, h, box, out_w, out_h;
  };
  // The longer side is scaled to the box, and the shorter one is rounded to the nearest pixel. For
  // 300×200 into 256, 200 × 256/300 = 170.67, which gives 171. Small images are enlarged, and a
  // side never goes below 1, as in 9000×1 to 400×1.
  const Case cases[] = {
      {100, 50, 400, 400, 200}, {800, 600, 400, 400, 300}, {1, 1000, 400, 1, 400},   {4000, 3000, 400, 400, 300},
      {100, 50, 256, 256, 128}, {1000, 500, 256, 256, 128}, {300, 200, 256, 256, 171}, {1, 4096, 256, 1, 256},
      {64, 64, 256, 256, 256},  {4096, 1, 256, 256, 1},    {9000, 1, 400, 400, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fit_within(c.w, c.h, c.box), (Size{c.out_w, c.out_h})) << c.w << "x" << c.h;
  }
}

// Fills the samples in row-major order, using native uint16 when bytes is 2. Samples past values
// stay zero.
Pixels filled(std::uint32_t w, std::uint32_t h, std::uint32_t bands, std::uint32_t bytes, std::vector<int> values) {
  Pixels p{w, h, bands, bytes, {}};
  // The buffer is sized from row_bytes(), so its length matches what the resamplers read.
  p.data.resize(p.row_bytes() * h);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (bytes == 2) {
      reinterpret_cast<std::uint16_t*>(p.data.data())[i] = static_cast<std::uint16_t>(values[i]);
    } else {
      p.data[i] = static_cast<std::uint8_t>(values[i]);
    }
  }
  return p;
}

TEST(Resample, AreaAverageTakesTheMeanOfWhatEachPixelCovers) {
  // 4x1 grey to 2x1: pairs averaged.
  Pixels down = resample(filled(4, 1, 1, 1, {0, 100, 200, 250}), {2, 1}, Filter::AreaAverage);
  EXPECT_EQ(down.data, (std::vector<std::uint8_t>{50, 225}));
  // 3x1 to 2x1: the middle pixel is shared half and half.
  Pixels thirds = resample(filled(3, 1, 1, 1, {0, 90, 180}), {2, 1}, Filter::AreaAverage);
  EXPECT_EQ(thirds.data, (std::vector<std::uint8_t>{30, 150}));
  // Enlarging 2x1 to 4x1 repeats each pixel; 2x1 to 3x1 mixes at the seam.
  EXPECT_EQ(resample(filled(2, 1, 1, 1, {10, 40}), {4, 1}, Filter::AreaAverage).data,
            (std::vector<std::uint8_t>{10, 10, 40, 40}));
  // The middle output pixel covers half of each input, so (10+40)/2 = 25.
  EXPECT_EQ(resample(filled(2, 1, 1, 1, {10, 40}), {3, 1}, Filter::AreaAverage).data,
            (std::vector<std::uint8_t>{10, 25, 40}));
  // Bands stay apart; 16-bit stays 16-bit.
  Pixels rgba = resample(filled(2, 2, 4, 1, {0, 10, 20, 255, 100, 10, 20, 255, 0, 10, 20, 255, 100, 10, 20, 255}),
                         {1, 1}, Filter::AreaAverage);
  // Each band is averaged on its own, so only the first band changes: (0+100+0+100)/4 = 50.
  EXPECT_EQ(rgba.data, (std::vector<std::uint8_t>{50, 10, 20, 255}));
  Pixels deep = resample(filled(2, 1, 1, 2, {1000, 65535}), {1, 1}, Filter::AreaAverage);
  ASSERT_EQ(deep.sample_bytes, 2u);
  // (1000+65535)/2 = 33267.5, which rounds up to 33268.
  EXPECT_EQ(reinterpret_cast<const std::uint16_t*>(deep.data.data())[0], 33268);
}

TEST(Resample, LanczosKeepsFlatImagesFlatAndTheLayout) {
  for (std::uint32_t bytes : {1u, 2u}) {
    const int value = bytes == 2 ? 40000 : 200;
    for (Size target : {Size{256, 171}, Size{7, 3}, Size{1, 256}}) {
      // Two bands at one constant value. Since the filter weights are normalised, any target size
      // must give back exactly that value.
      Pixels flat = filled(300, 200, 2, bytes, std::vector<int>(300 * 200 * 2, value));
      Pixels out = resample(flat, target, Filter::Lanczos3);
      EXPECT_EQ(out.width, target.width);
      EXPECT_EQ(out.height, target.height);
      EXPECT_EQ(out.bands, 2u);
      EXPECT_EQ(out.sample_bytes, bytes);
      for (std::size_t i = 0; i < std::size_t{target.width} * target.height * 2; ++i) {
        const int got = bytes == 2 ? reinterpret_cast<const std::uint16_t*>(out.data.data())[i] : out.data[i];
        ASSERT_EQ(got, value) << i;
      }
    }
  }
  // A sharp edge overshoots in float on both sides: clamped to the sample
  // range, never wrapped around.
  Pixels edge = resample(filled(8, 1, 1, 2, {0, 0, 0, 0, 65535, 65535, 65535, 65535}), {16, 1}, Filter::Lanczos3);
  const auto* samples = reinterpret_cast<const std::uint16_t*>(edge.data.data());
  EXPECT_EQ(*std::min_element(samples, samples + 16), 0);
  EXPECT_EQ(*std::max_element(samples, samples + 16), 65535);
  EXPECT_LT(samples[7], samples[8]);
}

TEST(ImageCodec, ReadsEveryFormatsHeaderAndDecodesTheFirstFrame) {
  struct Case {
    std::string bytes;
    ImageFormat format;
    std::uint32_t bands;
  };
  // GIF decodes to 4 bands even from a 3-band source. The data size check below shows one byte per
  // sample for all of these.
  const Case cases[] = {
      {testing::make_image(".png", 30, 20, 4), ImageFormat::Png, 4},
      {testing::make_image(".jpg", 30, 20, 3), ImageFormat::Jpeg, 3},
      {testing::make_image(".gif", 30, 20, 3), ImageFormat::Gif, 4},
      {testing::make_image(".webp", 30, 20, 3), ImageFormat::WebP, 3},
      {testing::make_image(".tif", 30, 20, 1), ImageFormat::Tiff, 1},
      {testing::make_bmp(30, 20), ImageFormat::Bmp, 3},
  };
  for (const Case& c : cases) {
    auto header = read_image_header(c.bytes);
    ASSERT_TRUE(header) << format_name(c.format) << ": " << header.error().text();
    EXPECT_EQ(header->format, c.format);
    EXPECT_EQ(header->width, 30u);
    EXPECT_EQ(header->height, 20u);
    auto pixels = decode_image(c.bytes, *header);
    ASSERT_TRUE(pixels) << format_name(c.format) << ": " << pixels.error().text();
    EXPECT_TRUE(pixels->usable());
    EXPECT_EQ(pixels->bands, c.bands) << format_name(c.format);
    EXPECT_EQ(pixels->data.size(), 30u * 20u * c.bands);
  }
}

TEST(ImageCodec, CmykBecomesRgbAndSixteenBitsStay) {
  // A 4-band CMYK JPEG decodes to 8-bit RGB.
  std::string cmyk = testing::make_image(".jpg", 16, 8, 4, false, VIPS_INTERPRETATION_CMYK);
  auto header = read_image_header(cmyk);
  ASSERT_TRUE(header);
  auto pixels = decode_image(cmyk, *header);
  ASSERT_TRUE(pixels) << pixels.error().text();
  EXPECT_EQ(pixels->bands, 3u);
  EXPECT_EQ(pixels->sample_bytes, 1u);

  std::string deep = testing::make_image(".png", 16, 8, 3, true);
  header = read_image_header(deep);
  ASSERT_TRUE(header);
  pixels = decode_image(deep, *header);
  ASSERT_TRUE(pixels);
  EXPECT_EQ(pixels->sample_bytes, 2u);
  auto png = encode_png(*pixels);
  ASSERT_TRUE(png);
  const auto back = testing::decoded_size(*png);
  EXPECT_EQ(back.format, VIPS_FORMAT_USHORT);
  EXPECT_EQ(back.bands, 3);
  // A 16-bit PNG keeps 16 bits through decode and re-encode, but lossless WebP refuses it.
  EXPECT_FALSE(encode_webp_lossless(*pixels));
}

TEST(ImageCodec, RefusesBeforeDecodingWhatWouldPassTheMemoryBound) {
  // The header says 30000 x 30000 RGB: 2.5 GB of pixels.
  std::string bomb = testing::png_claiming(30000, 30000);
  // Reading the header alone succeeds. The refusal comes from decode_image comparing the claimed
  // size with its bound.
  auto header = read_image_header(bomb);
  ASSERT_TRUE(header) << header.error().text();
  EXPECT_EQ(header->width, 30000u);
  auto pixels = decode_image(bomb, *header);
  ASSERT_FALSE(pixels);
  EXPECT_NE(pixels.error().text().find("512 MiB"), std::string::npos) << pixels.error().text();
}

TEST(ImageCodec, DamagedAndForeignContentIsRefused) {
  std::string png = testing::make_image(".png", 64, 64, 3);
  // A cut PNG may still give a header. If it does, decoding the rest must fail.
  std::string cut = png.substr(0, png.size() / 2);
  auto header = read_image_header(cut);
  if (header) {
    EXPECT_FALSE(decode_image(cut, *header));
  }
  EXPECT_FALSE(read_image_header("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"/>"));
  EXPECT_FALSE(read_image_header("%PDF-1.4\n"));
  EXPECT_FALSE(read_image_header(""));
}

TEST(ImageCodec, WebPIsPlainLosslessAndPngKeepsTheLayout) {
  for (std::uint32_t bands : {1u, 2u, 3u, 4u}) {
    Pixels p = filled(5, 3, bands, 1, std::vector<int>(5 * 3 * bands, 77));
    auto webp = encode_webp_lossless(p);
    ASSERT_TRUE(webp);
    // Offset 12 is the first chunk tag, after the RIFF tag, the size and the WEBP tag. "VP8L"
    // marks the lossless form for every band count.
    EXPECT_EQ(webp->substr(12, 4), "VP8L") << bands;
    auto png = encode_png(p);
    ASSERT_TRUE(png);
    const auto back = testing::decoded_size(*png);
    EXPECT_EQ(back.bands, static_cast<int>(bands));
    EXPECT_EQ(back.width, 5);
  }
}

}  // namespace
}  // namespace qm::imaging
