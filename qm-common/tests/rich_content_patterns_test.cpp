/*
 * Tests the regex set built by build_rich_content_regexes and the helpers that use it: finding
 * URLs, pulling out video ids, checking file extensions, extracting meta and title text, and
 * decoding HTML entities. Cases are tables walked in loops, and SCOPED_TRACE makes a failure name
 * its input. regexes() builds the set once and shares it across all tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rich_content/patterns.hpp"

using qm::rich::build_rich_content_regexes;
using qm::rich::decode_html_entities;
using qm::rich::extract_meta_content;
using qm::rich::RichContentRegexes;

namespace {

const RichContentRegexes& regexes() {
  // A function-local static is initialised on the first call, so the patterns are compiled once
  // for the whole test binary.
  static const RichContentRegexes set = std::move(build_rich_content_regexes()).value();
  return set;
}

// A URL needs a lower-case http or https scheme and at least one character after "//". It runs up
// to Unicode white space, so trailing punctuation stays in the match. Matches are reported in
// order, and repeats are reported each time.
TEST(RichContentPatterns, UrlRegexFindsLowerCaseLinksUpToUnicodeWhiteSpace) {
  struct Case {
    std::string text;
    std::vector<std::string> links;
  };
  const Case cases[] = {
      {"no links here", {}},
      {"HTTP://EXAMPLE.COM Https://x.y", {}},
      {"see https://example.com/a.", {"https://example.com/a."}},
      {"(http://a.b/c) and http://d.e", {"http://a.b/c)", "http://d.e"}},
      {"x http://a.b\xC2\xA0tail", {"http://a.b"}},             // no-break space
      {"x http://a.b\xE2\x80\x83tail", {"http://a.b"}},         // em space
      {"x http://a.b\xE3\x80\x80tail", {"http://a.b"}},         // ideographic space
      {"x http://a.b\xC2\x85tail", {"http://a.b"}},             // next line
      {"x http://a.b\xE2\x80\xA8tail", {"http://a.b"}},         // line separator
      {"http://a.b\x0B" "c http://\xC3\xA4.de/\xE2\x82\xAC", {"http://a.b", "http://\xC3\xA4.de/\xE2\x82\xAC"}},
      {"http://a.b\xE2\x80\x8B" "c", {"http://a.b\xE2\x80\x8B" "c"}},  // zero-width space is no white space
      {"http://", {}},
      {"http://http://x", {"http://http://x"}},
      {"https://a.b https://a.b", {"https://a.b", "https://a.b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> found;
    // Each match is copied into a std::string so the expected vector can be compared whole.
    for (auto m : regexes().url_regex.all_matches(c.text)) found.emplace_back(m);
    EXPECT_EQ(found, c.links);
  }
}

// Capture group 1 holds exactly eleven id characters after v=, youtu.be/ or embed/. Longer ids are
// cut off, and shorter ones do not match. v= must follow "watch?" directly, and the host part is
// case-sensitive. The pattern is not anchored, so the same path inside another URL's query string
// also matches.
TEST(RichContentPatterns, VideoIdTakesTheFirstElevenIdCharacters) {
  struct Case {
    const char* link;
    const char* id;  // nullptr: no match
  };
  const Case cases[] = {
      {"https://www.youtube.com/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://youtube.com/watch?v=dQw4w9WgXcQxyz&t=1", "dQw4w9WgXcQ"},
      {"https://youtu.be/dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://m.youtube.com/embed/a_b-c_d-e_f", "a_b-c_d-e_f"},
      {"https://evil.example/?u=youtube.com/watch?v=dQw4w9WgXcQ", "dQw4w9WgXcQ"},
      {"https://www.youtube.com/watch?v=short", nullptr},
      {"https://www.youtube.com/watch?feature=x&v=dQw4w9WgXcQ", nullptr},
      {"https://www.YOUTUBE.com/watch?v=dQw4w9WgXcQ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const auto m = regexes().video_id_regex.first_match(c.link);
    if (c.id == nullptr) {
      EXPECT_FALSE(m);
    } else {
      ASSERT_TRUE(m);
      EXPECT_EQ((*m)[1], c.id);
    }
  }
}

// The extension must end the text or be followed by "?". The match is case-sensitive, and "gifv"
// does not count as "gif".
TEST(RichContentPatterns, ExtensionPatternsAnchorAtTheVeryEndOnly) {
  const auto& image = regexes().image_ext_regex;
  const auto& gif = regexes().gif_ext_regex;
  EXPECT_TRUE(image.search("/a/b.png"));
  EXPECT_TRUE(image.search("/a/b.jpeg?x=1"));
  EXPECT_TRUE(image.search("/a/b.svg?"));
  EXPECT_FALSE(image.search("/a/b.png/c"));
  EXPECT_FALSE(image.search("/a/b.PNG"));                 // callers lower-case first
  EXPECT_FALSE(image.search("/a/b.png\n"));               // "$" is the end of text only
  EXPECT_FALSE(image.search("/a/b.png\nmore"));
  EXPECT_TRUE(gif.search("/x.gif"));
  EXPECT_TRUE(gif.search("/x.gif?width=10"));
  EXPECT_FALSE(gif.search("/x.gifv"));
}

// Attributes may come in either order and in any case, and they may span newlines. The content is
// trimmed of white space, including non-ASCII spaces, and the first tag wins. Blank content gives
// "", while empty content gives no value because the pattern needs at least one character. An
// apostrophe ends a double-quoted value because the value may not contain either quote kind.
// Entities are decoded once.
TEST(RichContentPatterns, MetaPropertiesInEitherOrderAndAnyCase) {
  const auto& og_title = regexes().og_title_regex;
  struct Case {
    std::string html;
    std::optional<std::string> value;
  };
  const Case cases[] = {
      {R"(<meta property="og:title" content="Hello">)", "Hello"},
      {R"(<META CONTENT='Hello' PROPERTY='OG:TITLE'>)", "Hello"},
      {"<meta\nproperty=\"og:title\"\ncontent=\"  Multi\nLine  \">", "Multi\nLine"},
      {R"(<meta property="og:title" content="A"><meta property="og:title" content="B">)", "A"},
      {R"(<meta property="og:title" content="   ">)", ""},
      {"<meta property=\"og:title\" content=\"\xE3\x80\x80x\xC2\xA0\">", "x"},
      {R"(<meta property="og:title" content="Tom's">)", "Tom"},  // cut at the apostrophe
      {R"(<meta property="og:title" content="Tom&#39;s &amp;amp; &lt;b&gt;">)", "Tom's &amp; <b>"},
      {R"(<meta property="og:title" content="">)", std::nullopt},
      {R"(<meta property="og:description" content="x">)", std::nullopt},
      {R"(<meta name="og:title" content="x">)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    EXPECT_EQ(extract_meta_content(og_title, c.html), c.value);
  }
  // The first match wins even when it is the second alternative.
  EXPECT_EQ(extract_meta_content(
                regexes().meta_description_regex,
                R"(<meta content="first" name="description"><meta name="description" content="second">)"),
            "first");
  EXPECT_EQ(extract_meta_content(regexes().og_image_regex,
                                 R"(<meta property="og:image" content="/img/a.png?x=1&amp;y=2">)"),
            "/img/a.png?x=1&y=2");
  EXPECT_EQ(extract_meta_content(regexes().og_site_name_regex,
                                 R"(<meta content="Site" property="og:site_name"/>)"),
            "Site");
}

TEST(RichContentPatterns, TitleSpansLines) {
  // The tag name matches in any case and may carry attributes. The capture keeps its newlines and
  // padding and is not entity-decoded by the regex, and an empty title does not match.
  const auto m = regexes().title_regex.first_match("<TITLE lang=en>\n  A &amp; B\n</title>");
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)[1], "\n  A &amp; B\n");
  EXPECT_FALSE(regexes().title_regex.search("<title></title>"));
}

// Each of the six entities is replaced in its own pass, with &amp; first. That is why "&amp;lt;"
// becomes "<" while "&amp;amp;" loses only one level. Numeric variants, upper case, other named
// entities and a missing semicolon are left as they are.
TEST(RichContentPatterns, DecodesTheSixEntitiesOnePassEach) {
  const std::pair<const char*, const char*> cases[] = {
      {"a &amp; b", "a & b"},
      {"&lt;b&gt; &quot;q&quot; &#39;s&apos;", "<b> \"q\" 's'"},
      {"&amp;lt;script&amp;gt;", "<script>"},
      {"&amp;amp;", "&amp;"},
      {"&amp;amp;amp;", "&amp;amp;"},
      {"&#039; &#x27; &AMP; &nbsp; &copy;", "&#039; &#x27; &AMP; &nbsp; &copy;"},
      {"&amp", "&amp"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(decode_html_entities(in), out) << in;
}

TEST(RichContentPatterns, MetaPropertyRegexInsertsTheName) {
  // The name is inserted verbatim into both alternatives, so "(" produces an invalid expression
  // and building fails.
  auto p = qm::rich::build_meta_property_regex("twitter:card");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->expression(),
            R"((?i)<meta[^>]+property=["']twitter:card["'][^>]+content=["']([^"'<>]+)["'])"
            R"(|<meta[^>]+content=["']([^"'<>]+)["'][^>]+property=["']twitter:card["'])");
  EXPECT_FALSE(qm::rich::build_meta_property_regex("(").ok());
}

}  // namespace
