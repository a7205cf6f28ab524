// Fuzz target: a fetched page mined for its preview, as link previews mine
// every page: the charset from the Content-Type or a byte-order mark, then
// the title, description, image and site name. Every field is UTF-8.
//
// Input: the Content-Type value up to a line feed, then the page.

#include <cstdio>

#include "base/utf8.hpp"
#include "fuzz_input.hpp"
#include "rich_content/charset.hpp"
#include "rich_content/link_previews.hpp"

namespace {

const qm::rich::RichContentRegexes& regexes() {
  static const qm::rich::RichContentRegexes compiled = [] {
    auto built = qm::rich::build_rich_content_regexes();
    if (!built) {
      std::fprintf(stderr, "%s\n", built.error().c_str());
      std::abort();
    }
    return std::move(*built);
  }();
  return compiled;
}

bool valid(const std::optional<std::string>& text) { return !text || qm::is_valid_utf8(*text); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [content_type, page] = qm::fuzz::split_first_line(qm::fuzz::as_text(data, size));
  if (auto label = qm::rich::charset_from_content_type(content_type)) {
    (void)qm::rich::encoding_for_label(*label);
  }
  const auto preview = qm::rich::page_preview("https://example.com/page", regexes(), page,
                                              content_type.empty() ? std::nullopt
                                                                   : std::optional<std::string_view>(content_type));
  qm::fuzz::check(valid(preview.title) && valid(preview.description) && valid(preview.image_url) &&
                  valid(preview.site_name));
  return 0;
}
