#pragma once

#include <optional>

#include "protocol/records.hpp"
#include "rich_content/patterns.hpp"
#include "rich_content/url.hpp"

namespace qm::rich {

// Whether a link may be previewed at all: an http or https URL whose host is
// a name other than "localhost" (names are not resolved here), or an address
// literal outside the loopback, private, link-local and unspecified ranges.
// The outgoing client applies a wider address rule of its own on top.
bool is_public_http_url(const Url& url);

// Recognises a GIF or image link by its text alone: a Gif for the GIF
// services' domains or a ".gif" path, an Image for an image extension at the
// end of the path or of the whole URL. The item's url is the serialised URL.
std::optional<RichContent> classify_media_url(const RichContentRegexes& regexes, const Url& url);

}  // namespace qm::rich
