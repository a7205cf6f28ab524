#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace re2 {
class RE2;
}

namespace qm::rich {

// One compiled regular expression over UTF-8 text: leftmost-first
// alternation, greedy repetition, "$" only at the very end, "." excluding
// line feed. Searches do not change shared state, so one pattern serves any
// number of threads at once.
class Pattern {
 public:
  // The error text names the pattern and the engine's complaint.
  static Result<Pattern, std::string> compile(std::string_view expression);

  Pattern(Pattern&&) noexcept;
  Pattern& operator=(Pattern&&) noexcept;
  ~Pattern();

  // Whether the pattern matches anywhere in `text`.
  bool search(std::string_view text) const;

  // The leftmost match: element 0 is the whole match, element i capture
  // group i (nothing when the group took no part). Views point into `text`.
  using Groups = std::vector<std::optional<std::string_view>>;
  std::optional<Groups> first_match(std::string_view text) const;

  // Every whole match, left to right, without overlap.
  std::vector<std::string_view> all_matches(std::string_view text) const;

  const std::string& expression() const;

 private:
  explicit Pattern(std::unique_ptr<re2::RE2> re);
  std::unique_ptr<re2::RE2> re_;
};

// The ten link-preview patterns, compiled once at start-up and then only
// read.
struct RichContentRegexes {
  Pattern url_regex;
  Pattern video_id_regex;
  Pattern image_ext_regex;
  Pattern gif_ext_regex;
  Pattern og_title_regex;
  Pattern og_description_regex;
  Pattern og_image_regex;
  Pattern og_site_name_regex;
  Pattern meta_description_regex;
  Pattern title_regex;
};

// The patterns are fixed, so an error here is a build defect: start-up
// reports it and stops.
Result<RichContentRegexes, std::string> build_rich_content_regexes();

// The pattern for one <meta property="..." content="..."> value, in either
// attribute order (group 1: property first, group 2: content first). The
// name is inserted as written.
Result<Pattern, std::string> build_meta_property_regex(std::string_view property);

// The first match's group 1, else its group 2, trimmed of Unicode white
// space and entity-decoded; nothing when the pattern does not match there.
std::optional<std::string> extract_meta_content(const Pattern& pattern, std::string_view html);

// Decodes, in this order and one pass each, &amp; &lt; &gt; &quot; &#39;
// &apos;. Nothing else.
std::string decode_html_entities(std::string_view text);

}  // namespace qm::rich
