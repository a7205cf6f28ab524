// The header values of served files: Range start offsets, Content-Disposition
// forms and MIME types by extension.

#include <gtest/gtest.h>

#include "http/file_headers.hpp"

namespace qm::http {
namespace {

TEST(RangeStart, OnlyAnOpenStartWithinTheFileCounts) {
  const std::pair<std::string, std::uint64_t> cases[] = {
      {"", 0},
      {"bytes=100-", 100},
      {"bytes=100-199", 100},
      {"bytes=100", 100},
      {"bytes=100-199,300-399", 100},
      {"bytes=+100-", 100},
      {"bytes=0-99", 0},
      {"bytes=-100", 0},
      {"bytes=999-", 999},
      {"bytes=1000-", 0},
      {"bytes=5000-", 0},
      {"Bytes=100-", 0},
      {"bytes= 100-", 0},
      {" bytes=100-", 0},
      {"bytes=100-garbage\t", 100},
      {"bytes=1e2-", 0},
      {"bytes=++100-", 0},
      {"bytes=-", 0},
      {"bytes=0100-", 100},
      {"bytes=100-\x7f", 0},
      {"bytes=100-\xc3\xa9", 0},
      {"bytes=18446744073709551616-", 0},
  };
  for (const auto& [value, start] : cases) {
    EXPECT_EQ(range_start(value, 1000), start) << value;
  }
  // With a size of 0 or 1, a start of 1 is not below the size, so both give 0: a start counts only
  // while it is less than the file size.
  EXPECT_EQ(range_start("bytes=1-", 0), 0u);
  EXPECT_EQ(range_start("bytes=1-", 1), 0u);
}

// A name of plain characters gets only the quoted filename. A double quote, backslash or control
// byte adds a percent-encoded filename* beside it. In the quoted form, quotes and backslashes are
// backslash-escaped and each control byte (CR, LF, tab, DEL, NUL, 0x01) becomes one underscore, so
// "line\r\nSet-Cookie" yields "line__Set-Cookie". Non-ASCII such as é passes through the quoted
// form unchanged, but on its own it does not trigger filename*.
TEST(ContentDisposition, PlainNamesAsTheyAreOthersEscapedWithTheExactNameBeside) {
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", R"(attachment; filename="report.pdf")"},
      {"a b.txt", R"(attachment; filename="a b.txt")"},
      {"Übersicht – 2024.txt", "attachment; filename=\"Übersicht – 2024.txt\""},
      {"it's (1).txt", R"(attachment; filename="it's (1).txt")"},
      {"say \"hi\".txt", R"(attachment; filename="say \"hi\".txt"; filename*=UTF-8''say%20%22hi%22.txt)"},
      {"back\\slash", R"(attachment; filename="back\\slash"; filename*=UTF-8''back%5Cslash)"},
      {"line\r\nSet-Cookie: x", R"(attachment; filename="line__Set-Cookie: x"; filename*=UTF-8''line%0D%0ASet-Cookie%3A%20x)"},
      {"tab\tdel\x7f", R"(attachment; filename="tab_del_"; filename*=UTF-8''tab%09del%7F)"},
      {"é\x01.txt", "attachment; filename=\"é_.txt\"; filename*=UTF-8''%C3%A9%01.txt"},
      {std::string("nul\0x", 5), R"(attachment; filename="nul_x"; filename*=UTF-8''nul%00x)"},
      {"a\"!#$&+-.^_`|~", R"(attachment; filename="a\"!#$&+-.^_`|~"; filename*=UTF-8''a%22!#$&+-.^_`|~)"},
  };
  for (const auto& [name, value] : cases) {
    EXPECT_EQ(content_disposition(name), value) << name;
  }
}

// Only the last extension decides, compared without case, so "x.tar.gz" is gzip and
// "thumb_x.png.webp" is webp. A name with no dot, only a leading dot, a trailing dot, or no
// characters at all falls back to application/octet-stream, as does an unknown extension.
TEST(MimeType, ByExtensionWithoutRegardToCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"thumb_x.png.webp", "image/webp"}, {"PHOTO.PNG", "image/png"},     {"a.JpG", "image/jpeg"},
      {"notes.txt", "text/plain"},        {"page.html", "text/html"},     {"doc.pdf", "application/pdf"},
      {"clip.mp4", "video/mp4"},          {"data.json", "application/json"},
      {"README", "application/octet-stream"},
      {".bashrc", "application/octet-stream"},
      {"archive.unknownext", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"", "application/octet-stream"},
      {"x.tar.gz", "application/gzip"},
  };
  for (const auto& [name, type] : cases) {
    EXPECT_EQ(mime_type_for(name), type) << name;
  }
}

}  // namespace
}  // namespace qm::http
