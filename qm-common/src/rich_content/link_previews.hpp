#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/records.hpp"
#include "rich_content/http_client.hpp"
#include "rich_content/patterns.hpp"

namespace qm::rich {

// The fixed values of preview requests; tests point the oEmbed endpoint at a
// local fixture.
struct LinkPreviewSettings {
  std::string oembed_endpoint = "https://www.youtube.com/oembed";
  std::chrono::milliseconds timeout{5000};
  int max_redirects = 10;
  // A page is mined from at most this many bytes; an oEmbed answer longer
  // than this is no answer.
  std::size_t max_body_bytes = 2 * 1024 * 1024;
};

inline constexpr std::string_view kPreviewUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/140.0.0.0 Safari/537.36";

// The rich content of a message text: for each http(s) link, in the order
// of the text, a video-site preview from its oEmbed endpoint, an Image or
// Gif recognised from the link alone, or a preview mined from the fetched
// page. A link that cannot be previewed adds nothing; this never fails.
// Links are fetched one after another, each within the request time-out;
// the call blocks meanwhile, so run it where blocking is allowed.
std::vector<RichContent> build_link_previews(std::string_view text,
                                             const RichContentRegexes& regexes,
                                             const HttpClient& client,
                                             const LinkPreviewSettings& settings = {});
// The same with the production client.
std::vector<RichContent> build_link_previews(std::string_view text,
                                             const RichContentRegexes& regexes);

// One oEmbed request for a video-site link; nothing on any failure, an HTTP
// error status included.
std::optional<RichContent::LinkPreview> fetch_oembed_preview(
    std::string_view link, const HttpClient& client, const LinkPreviewSettings& settings = {});

// One page request for `link`; nothing on any failure, an HTTP error status
// included.
std::optional<RichContent::LinkPreview> fetch_page_preview(
    std::string_view link, const RichContentRegexes& regexes, const HttpClient& client,
    const LinkPreviewSettings& settings = {});

// The preview mined from a fetched page: the body decoded by its byte-order
// mark or the Content-Type's charset, then the title, description, image
// and site name from its Open Graph tags, <meta name="description"> and
// <title>. Every field it finds no value for stays empty.
RichContent::LinkPreview page_preview(std::string_view link, const RichContentRegexes& regexes,
                                      std::string_view body, std::optional<std::string_view> content_type);

}  // namespace qm::rich
