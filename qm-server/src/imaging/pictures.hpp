#pragma once

// The two pictures the server makes from uploaded images: the attachment
// thumbnail (area averaged into 400 x 400, lossless WebP) and the avatar
// (Lanczos3 into 256 x 256, PNG), with the checks that come before each.
// Both block: call them from the blocking pool. Each holds a DecodeSlot.
//
// Budget: one header read, one decode, one resample and one encode per
// picture; the decoded image is the only large allocation (bounded by
// kDecodeLimitBytes), and nothing is written to disk here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "imaging/resample.hpp"

namespace qm::imaging {

struct Thumbnail {
  enum class Kind {
    Made,     // `webp` holds it
    None,     // an image, but not one the WebP encoder takes (16-bit, float)
    Refused,  // `reason` says why: "corrupted image" or the size limit
  };
  Kind kind = Kind::None;
  std::string webp;
  std::string reason;
};

// The thumbnail of an attachment's content, whatever type it was declared as.
Thumbnail make_thumbnail(std::string_view content);

struct AvatarFailure {
  unsigned status;   // 400 or 500
  std::string text;  // the whole refusal text
};

struct Avatar {
  // The decoded size, once the decode has succeeded (even when a later step
  // fails).
  std::optional<Size> loaded;
  Result<std::string, AvatarFailure> png = Err(AvatarFailure{500, "Failed to encode image: not made"});
};

// The avatar PNG of an uploaded image.
Avatar make_avatar(std::string_view content);

}  // namespace qm::imaging
