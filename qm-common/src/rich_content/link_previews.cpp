/*
 * Turns the links in a message text into rich-content entries, one for each link that yields
 * something. build_link_previews pulls candidate links out with the URL pattern and keeps those
 * that parse and pass is_public_http_url. A video-site link goes to an oEmbed JSON request, a link
 * classify_media_url recognises becomes a media entry with no request, and any other link gets a
 * page request whose body page_preview mines. Both kinds of request go through get, which copies
 * the time-out, redirect and body limits from the settings onto the request.
 */
#include "rich_content/link_previews.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "rich_content/charset.hpp"
#include "rich_content/link_checks.hpp"
#include "rich_content/url.hpp"
#include "base/utf8.hpp"

namespace qm::rich {
namespace {

// These headers are sent only with page requests; the oEmbed request accepts any type.
constexpr std::string_view kPageAccept = "text/html,application/xhtml+xml;q=0.9,*/*;q=0.8";
constexpr std::string_view kPageAcceptLanguage = "en-US,en;q=0.9";

// A failed request, and an HTTP error page, give no preview.
std::optional<HttpResponse> get(const HttpClient& client, std::string url,
                                std::vector<std::pair<std::string, std::string>> query,
                                std::vector<std::pair<std::string, std::string>> headers,
                                const LinkPreviewSettings& settings) {
  HttpRequest request;
  request.url = std::move(url);
  request.query = std::move(query);
  request.headers = std::move(headers);
  request.timeout = settings.timeout;
  request.max_redirects = settings.max_redirects;
  request.max_body_bytes = settings.max_body_bytes;
  auto response = client.fetch(request);
  // Status 400 to 599 counts as failure; any other status, for example 204, is returned with
  // whatever body it has.
  if (!response || (response->status >= 400 && response->status <= 599)) return std::nullopt;
  return std::move(*response);
}

// Reads one string field of a JSON object. A non-object root, a missing key and a non-string value
// each give nothing, so a numeric title is simply absent.
std::optional<std::string> string_member(const boost::json::value& root, std::string_view key) {
  const auto* object = root.if_object();
  if (object == nullptr) return std::nullopt;
  const auto* member = object->if_contains(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  const auto& s = member->get_string();
  return std::string(s.data(), s.size());
}

}  // namespace

std::optional<RichContent::LinkPreview> fetch_oembed_preview(std::string_view link,
                                                             const HttpClient& client,
                                                             const LinkPreviewSettings& settings) {
  auto response = get(client, settings.oembed_endpoint,
                      {{"url", std::string(link)}, {"format", "json"}},
                      {{"User-Agent", std::string(kPreviewUserAgent)}, {"Accept", "*/*"}},
                      settings);
  // Unlike a page, an oEmbed body cut at max_body_bytes is rejected outright rather than parsed.
  if (!response || response->body_truncated) return std::nullopt;

  boost::json::parse_options options;
  // Deeper nesting makes the parse fail through ec instead of going further.
  options.max_depth = 128;
  boost::system::error_code ec;
  const boost::json::value root = boost::json::parse(response->body, ec, {}, options);
  // Malformed JSON gives no preview. A well-formed answer without any of the three fields still
  // gives a preview, with only url and site_name set.
  if (ec) return std::nullopt;

  RichContent::LinkPreview preview;
  preview.url = std::string(link);
  preview.title = string_member(root, "title");
  // The author name is used as the description.
  preview.description = string_member(root, "author_name");
  preview.image_url = string_member(root, "thumbnail_url");
  preview.site_name = "YouTube";
  return preview;
}

std::optional<RichContent::LinkPreview> fetch_page_preview(std::string_view link,
                                                           const RichContentRegexes& regexes,
                                                           const HttpClient& client,
                                                           const LinkPreviewSettings& settings) {
  // The request goes to the URL as parsed, never to the raw text.
  const auto parsed = Url::parse(link);
  // Text that does not parse as a URL is never requested.
  if (!parsed) return std::nullopt;
  auto response = get(client, parsed->href(), {},
                      {{"User-Agent", std::string(kPreviewUserAgent)},
                       {"Accept", std::string(kPageAccept)},
                       {"Accept-Language", std::string(kPageAcceptLanguage)}},
                      settings);
  if (!response) return std::nullopt;
  // Unlike the oEmbed path, a body cut at max_body_bytes is still mined.
  return page_preview(link, regexes, response->body, response->header("Content-Type"));
}

RichContent::LinkPreview page_preview(std::string_view link, const RichContentRegexes& regexes,
                                      std::string_view body, std::optional<std::string_view> content_type) {
  // All extraction below runs on this decoded text, not on the raw bytes.
  const std::string page = decode_body_text(body, content_type);

  RichContent::LinkPreview preview;
  preview.url = std::string(link);
  // Each field takes the first tag that matches. og:title wins over <title>, and og:description
  // wins over the plain description meta tag.
  preview.title = extract_meta_content(regexes.og_title_regex, page);
  if (!preview.title) {
    // The <title> text is trimmed and entity-decoded in the same way extract_meta_content treats
    // tag values.
    if (auto m = regexes.title_regex.first_match(page); m && (*m)[1]) {
      preview.title = decode_html_entities(trim_unicode_white_space(*(*m)[1]));
    }
  }
  preview.description = extract_meta_content(regexes.og_description_regex, page);
  if (!preview.description) {
    preview.description = extract_meta_content(regexes.meta_description_regex, page);
  }
  preview.image_url = extract_meta_content(regexes.og_image_regex, page);
  preview.site_name = extract_meta_content(regexes.og_site_name_regex, page);
  return preview;
}

std::vector<RichContent> build_link_previews(std::string_view raw_text,
                                             const RichContentRegexes& regexes,
                                             const HttpClient& client,
                                             const LinkPreviewSettings& settings) {
  // The matched links are views into this local copy, so the copy has to outlive the loop.
  const std::string text = to_valid_utf8(raw_text);
  std::vector<RichContent> items;
  for (const std::string_view link : regexes.url_regex.all_matches(text)) {
    const auto url = Url::parse(link);
    // A link that fails to parse or fails is_public_http_url is skipped before any classification
    // or request.
    if (!url || !is_public_http_url(*url)) continue;
    // The video test runs on the link text as matched, not on the parsed href.
    if (regexes.video_id_regex.search(link)) {
      // A video-site link is never classified or fetched as a page.
      if (auto preview = fetch_oembed_preview(link, client, settings)) {
        items.emplace_back(std::move(*preview));
      }
      continue;
    }
    // Media classification comes before the page fetch, so an image link costs no request.
    if (auto media = classify_media_url(regexes, *url)) {
      items.push_back(std::move(*media));
      continue;
    }
    // A failed fetch adds nothing and the loop moves on, so the result keeps the order of the
    // text.
    if (auto preview = fetch_page_preview(link, regexes, client, settings)) {
      items.emplace_back(std::move(*preview));
    }
  }
  return items;
}

std::vector<RichContent> build_link_previews(std::string_view text,
                                             const RichContentRegexes& regexes) {
  // Built once on first use and then shared by every call of this overload, always with the
  // default settings.
  static const HttpClient client;
  return build_link_previews(text, regexes, client);
}

}  // namespace qm::rich
