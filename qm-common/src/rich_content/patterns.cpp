/*
 * Compiles regular expressions into Pattern objects, builds from them the fixed set used for link
 * previews, and provides helpers that pull tag values out of HTML. A Pattern owns one compiled RE2
 * through a unique pointer, and compile is the only way to make one. search, first_match and
 * all_matches run unanchored matches over a string_view without copying it.
 * build_rich_content_regexes compiles the ten expressions in turn and stops at the first error.
 * extract_meta_content reads a value from either alternative of a two-group pattern and decodes
 * it.
 */
#include "rich_content/patterns.hpp"

#include <re2/re2.h>

#include "base/utf8.hpp"

namespace qm::rich {
namespace {

// RE2's \S is ASCII-only; a link ends at Unicode white space, which is
// exactly \t-\r, U+0085 and the separator categories.
constexpr std::string_view kUrl = R"(https?://[^\t-\r\x{85}\p{Z}]+)";
// Group 1 is the 11-character video id; for example, "youtu.be/abcdefghijk" captures
// "abcdefghijk".
constexpr std::string_view kVideoId =
    R"((?:youtube\.com/watch\?v=|youtu\.be/|youtube\.com/embed/)([a-zA-Z0-9_-]{11}))";
// The extension must end the link or be followed by a query, and the match is case-sensitive:
// "a.png?x=1" matches, but "a.png#top" and "a.PNG" do not.
constexpr std::string_view kImageExt = R"(\.(jpg|jpeg|png|gif|webp|bmp|svg)(?:\?.*|$))";
constexpr std::string_view kGifExt = R"(\.gif(?:\?.*|$))";
// There is one alternative for each attribute order, so a match sets exactly one of groups 1 and
// 2.
constexpr std::string_view kMetaDescription =
    R"((?i)<meta[^>]+name=["']description["'][^>]+content=["']([^"'<>]+)["'])"
    R"(|<meta[^>]+content=["']([^"'<>]+)["'][^>]+name=["']description["'])";
// Group 1 is the title text up to the next '<', so an empty <title></title> does not match.
constexpr std::string_view kTitle = R"((?i)<title[^>]*>([^<]+)</title>)";

re2::StringPiece piece(std::string_view s) { return re2::StringPiece(s.data(), s.size()); }

}  // namespace

// The move operations and destructor are defined here, where RE2 is a complete type, because
// destroying a unique_ptr needs the full type.
Pattern::Pattern(std::unique_ptr<re2::RE2> re) : re_(std::move(re)) {}
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;
Pattern::~Pattern() = default;

Result<Pattern, std::string> Pattern::compile(std::string_view expression) {
  re2::RE2::Options options;
  // Compile errors come back only through the returned message, not through RE2's own logging.
  options.set_log_errors(false);
  auto re = std::make_unique<re2::RE2>(piece(expression), options);
  if (!re->ok()) {
    return Err("pattern " + std::string(expression) + " does not compile: " + re->error());
  }
  return Pattern(std::move(re));
}

bool Pattern::search(std::string_view text) const {
  // No submatches are requested; the call only asks whether a match exists.
  return re_->Match(piece(text), 0, text.size(), re2::RE2::UNANCHORED, nullptr, 0);
}

std::optional<Pattern::Groups> Pattern::first_match(std::string_view text) const {
  // The vector has one slot more than there are capturing groups, so slot 0 can hold the whole
  // match.
  const int count = re_->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> found(static_cast<std::size_t>(count));
  if (!re_->Match(piece(text), 0, text.size(), re2::RE2::UNANCHORED, found.data(), count)) {
    return std::nullopt;
  }
  Groups groups;
  groups.reserve(found.size());
  for (const auto& g : found) {
    // A group that took no part has a null data pointer and becomes nothing. A group that matched
    // empty text keeps a non-null pointer and becomes an empty view.
    if (g.data() == nullptr) {
      groups.emplace_back();
    } else {
      groups.emplace_back(std::string_view(g.data(), g.size()));
    }
  }
  return groups;
}

std::vector<std::string_view> Pattern::all_matches(std::string_view text) const {
  std::vector<std::string_view> matches;
  std::size_t pos = 0;
  re2::StringPiece m;
  // pos may equal text.size(), so an empty match at the very end is still found, once.
  while (pos <= text.size() &&
         re_->Match(piece(text), pos, text.size(), re2::RE2::UNANCHORED, &m, 1)) {
    matches.emplace_back(m.data(), m.size());
    // For example, an empty match at offset 3 restarts the search at 4, while a non-empty match
    // ending at 10 restarts it at 10.
    const auto end = static_cast<std::size_t>(m.data() - text.data()) + m.size();
    // An empty match must not stall the scan.
    pos = m.size() == 0 ? end + 1 : end;
  }
  return matches;
}

const std::string& Pattern::expression() const { return re_->pattern(); }

Result<Pattern, std::string> build_meta_property_regex(std::string_view property) {
  std::string p(property);
  return Pattern::compile("(?i)<meta[^>]+property=[\"']" + p +
                          "[\"'][^>]+content=[\"']([^\"'<>]+)[\"']|<meta[^>]+content=[\"']"
                          "([^\"'<>]+)[\"'][^>]+property=[\"']" +
                          p + "[\"']");
}

// The patterns are compiled in field order, and the braced initialiser below relies on that same
// order, so a new pattern must be added in both places in step.
Result<RichContentRegexes, std::string> build_rich_content_regexes() {
  auto url = Pattern::compile(kUrl);
  if (!url) return Err(std::move(url).error());
  auto video = Pattern::compile(kVideoId);
  if (!video) return Err(std::move(video).error());
  auto image = Pattern::compile(kImageExt);
  if (!image) return Err(std::move(image).error());
  auto gif = Pattern::compile(kGifExt);
  if (!gif) return Err(std::move(gif).error());
  auto og_title = build_meta_property_regex("og:title");
  if (!og_title) return Err(std::move(og_title).error());
  auto og_description = build_meta_property_regex("og:description");
  if (!og_description) return Err(std::move(og_description).error());
  auto og_image = build_meta_property_regex("og:image");
  if (!og_image) return Err(std::move(og_image).error());
  auto og_site_name = build_meta_property_regex("og:site_name");
  if (!og_site_name) return Err(std::move(og_site_name).error());
  auto description = Pattern::compile(kMetaDescription);
  if (!description) return Err(std::move(description).error());
  auto title = Pattern::compile(kTitle);
  if (!title) return Err(std::move(title).error());
  return RichContentRegexes{std::move(*url),          std::move(*video),
                            std::move(*image),        std::move(*gif),
                            std::move(*og_title),     std::move(*og_description),
                            std::move(*og_image),     std::move(*og_site_name),
                            std::move(*description),  std::move(*title)};
}

std::optional<std::string> extract_meta_content(const Pattern& pattern, std::string_view html) {
  const auto groups = pattern.first_match(html);
  if (!groups) return std::nullopt;
  std::optional<std::string_view> value;
  // Group 1 wins when both are set. For example, <meta content="x" property="og:title"> leaves
  // group 1 unset and yields "x" from group 2.
  if (groups->size() > 1 && (*groups)[1]) {
    value = (*groups)[1];
  } else if (groups->size() > 2 && (*groups)[2]) {
    value = (*groups)[2];
  } else {
    return std::nullopt;
  }
  return decode_html_entities(trim_unicode_white_space(*value));
}

std::string decode_html_entities(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"}, {"&lt;", "<"},   {"&gt;", ">"},
      {"&quot;", "\""}, {"&#39;", "'"}, {"&apos;", "'"}};
  // Each entity gets its own full pass, and a pass is skipped when its entity does not occur; for
  // example, "a &amp; b" becomes "a & b".
  std::string current(text);
  for (const auto& [entity, replacement] : kEntities) {
    if (current.find(entity) == std::string::npos) continue;
    std::string next;
    next.reserve(current.size());
    std::size_t pos = 0;
    for (;;) {
      const std::size_t found = current.find(entity, pos);
      if (found == std::string::npos) break;
      next.append(current, pos, found - pos);
      next += replacement;
      pos = found + entity.size();
    }
    next.append(current, pos);
    current = std::move(next);
  }
  return current;
}

}  // namespace qm::rich
