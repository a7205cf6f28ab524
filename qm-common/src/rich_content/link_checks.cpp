/*
 * Judges links from their parsed text alone, without resolving anything. is_public_http_url
 * filters schemes and plainly local hosts; classify_media_url finds GIF and image links by domain
 * text and regex patterns.
 */
#include "rich_content/link_checks.hpp"

#include "base/ascii.hpp"

namespace qm::rich {

bool is_public_http_url(const Url& url) {
  if (url.scheme() != "http" && url.scheme() != "https") return false;
  switch (url.host_kind()) {
    case Url::HostKind::Domain:
      // The parser has already lower-cased the name.
      return url.host() != "localhost" && url.host() != "localhost.";
    case Url::HostKind::Ipv4: {
      const std::uint32_t a = url.ipv4();
      // Compares only the top prefix bits; prefix is at least 8 here, so the shift stays below 32.
      // Example: prefix 12 shifts both values by 20.
      const auto in = [a](std::uint32_t net, int prefix) {
        return (a >> (32 - prefix)) == (net >> (32 - prefix));
      };
      return !(in(0x0A000000, 8) || in(0x7F000000, 8) || in(0xAC100000, 12) ||
               in(0xC0A80000, 16) || in(0xA9FE0000, 16) || a == 0);
    }
    case Url::HostKind::Ipv6: {
      const auto& p = url.ipv6();
      // Seven zero leading groups leave only :: and ::1 to refuse; ::2 and above pass.
      for (int i = 0; i < 7; ++i) {
        if (p[i] != 0) return true;
      }
      return p[7] > 1;
    }
  }
  return false;
}

}  // namespace qm::rich

namespace qm::rich {
namespace {

constexpr std::string_view kGiphyDomain = "giphy.com";
constexpr std::string_view kKlipyDomain = "klipy.com";

RichContent gif(const Url& url, GifSource source) {
  RichContent::Gif item;
  item.url = url.href();
  item.source = source;
  return item;
}

}  // namespace

std::optional<RichContent> classify_media_url(const RichContentRegexes& regexes, const Url& url) {
  // A serialised URL is ASCII (everything else is percent-encoded or
  // punycode), so ASCII lower-casing is the full lower-casing here.
  const std::string full = ascii_lowered(url.href());
  const std::string path = ascii_lowered(url.path());
  // The order decides ties. The first GIF domain anywhere in the URL text, query included, wins
  // over the GIF extension and the second domain, and every GIF test wins over image extensions.
  if (full.find(kGiphyDomain) != std::string::npos) return gif(url, GifSource::Giphy);
  if (regexes.gif_ext_regex.search(path)) return gif(url, GifSource::Giphy);
  if (full.find(kKlipyDomain) != std::string::npos) return gif(url, GifSource::Klipy);
  if (regexes.image_ext_regex.search(path) || regexes.image_ext_regex.search(full)) {
    RichContent::Image item;
    item.url = url.href();
    return RichContent(std::move(item));
  }
  return std::nullopt;
}

}  // namespace qm::rich
