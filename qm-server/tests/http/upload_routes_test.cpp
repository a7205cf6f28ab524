// POST "/api/upload" on the real server: tokens, the limit, names, content
// types, thumbnails and their refusals, and what stays on disk.

#include <gtest/gtest.h>

#include "db/settings.hpp"
#include "http/uploads.hpp"
#include "qm-server/tests/http/upload_test_support.hpp"
#include "qm-server/tests/support/image_fixtures.hpp"

namespace qm::http {
namespace {

using testing::Part;
using testing::Reply;
using testing::UploadTest;
using testing::multipart_body;
using testing::without_uuids;

// An absent or unparsable setting gives 50 MB, while 0 or anything above 500 gives 500. A leading
// '+' is accepted, but '-', surrounding spaces and values past 2^64 - 1 count as unparsable.
TEST(UploadRules, LimitFromTheSetting) {
  struct Case {
    std::optional<std::string> stored;
    std::uint64_t mb;
  };
  const Case cases[] = {{std::nullopt, 50}, {"50", 50}, {"0", 500}, {"600", 500}, {"500", 500}, {"1", 1},
                        {"+7", 7},          {"abc", 50}, {"-5", 50}, {" 5", 50},   {"5 ", 50},   {"", 50},
                        {"18446744073709551616", 50}};
  for (const Case& c : cases) EXPECT_EQ(upload_limit_mb(c.stored), c.mb) << c.stored.value_or("(none)");
}

// The base name is the last component after '/' or '\', with a drive prefix such as "c:" and "."
// components dropped. If only ".." or nothing remains, the name becomes "unknown". The storable
// name then turns each run of two or more dots, and each NUL byte, into a single '_'.
TEST(UploadRules, BaseAndStoredNames) {
  struct Case {
    std::optional<std::string> filename;
    std::string base;
    std::string stored;
  };
  const Case cases[] = {
      {"photo.png", "photo.png", "photo.png"},
      {"..\\..\\secret.txt", "secret.txt", "secret.txt"},
      {"../../etc/passwd", "passwd", "passwd"},
      {"C:\\Users\\ann\\notes.txt", "notes.txt", "notes.txt"},
      {"c:x.txt", "x.txt", "x.txt"},
      {"a/./b/.", "b", "b"},
      {"..", "unknown", "unknown"},
      {"a/..", "unknown", "unknown"},
      {"///", "unknown", "unknown"},
      {"", "unknown", "unknown"},
      {std::nullopt, "unknown", "unknown"},
      {"a..b.txt", "a..b.txt", "a_b.txt"},
      {"...", "...", "_"},
      {"x.tar...gz", "x.tar...gz", "x.tar_gz"},
      {std::string("nul\0byte.txt", 12), std::string("nul\0byte.txt", 12), "nul_byte.txt"},
  };
  for (const Case& c : cases) {
    const std::string base = upload_base_name(c.filename);
    EXPECT_EQ(base, c.base) << c.filename.value_or("(none)");
    EXPECT_EQ(storable_base_name(base), c.stored) << c.filename.value_or("(none)");
  }
  // Long names are shortened inside the name, at a character boundary, the
  // extension kept, so the thumbnail's name still fits in 255 bytes.
  std::string long_name;
  // 150 two-byte characters give 300 bytes, which with ".jpeg" is too long to store whole.
  for (int i = 0; i < 150; ++i) long_name += "\xC3\xA9";  // é
  const std::string stored = storable_base_name(long_name + ".jpeg");
  // 6 bytes for "thumb_", 37 for the prefix a stored name carries, and 5 for ".webp" leave 207
  // bytes for the base name.
  EXPECT_LE(6 + 37 + stored.size() + 5, 255u);
  // The cut falls between two-byte characters and never inside one, and the extension is kept
  // after it.
  EXPECT_TRUE(stored.ends_with("\xC3\xA9.jpeg")) << stored;
  // 300 ASCII bytes are cut to 207, so 6 + 37 + 207 + 5 comes to exactly 255.
  EXPECT_EQ(storable_base_name(std::string(300, 'a')).size(), 207u);
}

TEST(UploadRules, ContentTypesAndThumbnailTypes) {
  // A missing type, or one without a non-empty subtype after '/', or one containing a space, falls
  // back to application/octet-stream. A valid type is kept verbatim, with its case and parameters.
  EXPECT_EQ(upload_content_type(std::nullopt), "application/octet-stream");
  EXPECT_EQ(upload_content_type("text/plain; charset=utf-8"), "text/plain; charset=utf-8");
  EXPECT_EQ(upload_content_type("image/PNG"), "image/PNG");
  EXPECT_EQ(upload_content_type("garbage"), "application/octet-stream");
  EXPECT_EQ(upload_content_type("a b/c"), "application/octet-stream");
  EXPECT_EQ(upload_content_type("text/"), "application/octet-stream");
  // Thumbnails are wanted for lower-case image types on this list, even with trailing text or
  // parameters. Upper case, a leading space, SVG and non-image types are refused.
  for (std::string_view yes : {"image/png", "image/jpeg", "image/jpg", "image/gif", "image/bmp", "image/webp",
                               "image/tiff", "image/pngx", "image/png; q=1"})
    EXPECT_TRUE(wants_thumbnail(yes)) << yes;
  for (std::string_view no : {"image/PNG", "image/svg+xml", "application/pdf", "application/octet-stream", " image/png"})
    EXPECT_FALSE(wants_thumbnail(no)) << no;
}

class UploadRouteTest : public UploadTest {
 protected:
  // Joins a stored name onto the server's storage directory.
  std::string storage(const std::string& name) { return http->storage_dir + "/" + name; }

  // The stored names in the reply's URLs, in order.
  std::vector<std::string> stored_names(const std::string& body) {
    std::vector<std::string> names;
    // The pattern needs a quote right before url, so a "thumbnail_url" key never matches and only
    // file URLs are collected. It is static so that it is compiled once.
    static const std::regex url("\"url\":\"/api/files/([^\"]+)\"");
    for (std::sregex_iterator it(body.begin(), body.end(), url), end; it != end; ++it) names.push_back((*it)[1]);
    return names;
  }
};

// Every malformed Authorization header gets the same 401 text, and no file is written for any of
// them.
TEST_F(UploadRouteTest, RefusesTokensBeforeReadingAnyPart) {
  const std::string body = multipart_body({Part{"file", "a.txt", "text/plain", "hello"}});
  struct Case {
    std::string auth;
  };
  // The cases show that the scheme must be exactly "Bearer", followed by one space and a valid
  // token.
  const Case cases[] = {{""}, {"Authorization: bearer " + token_for(1)}, {"Authorization: Bearer"},
                        {"Authorization: Bearer  " + token_for(1)}, {"Authorization: Bearer nonsense"},
                        {"Authorization: Basic abc"}};
  for (const Case& c : cases) {
    Reply reply = post("/api/upload", body, c.auth);
    EXPECT_EQ(reply.status, 401) << c.auth;
    EXPECT_EQ(reply.body, R"({"error":"Authentication error: Invalid or expired token"})") << c.auth;
  }
  EXPECT_TRUE(names_in(http->storage_dir).empty());
  // Not multipart at all: the reader's own refusal.
  Reply plain = fetch(std::string(kHttp1) + " -X POST -H 'Content-Type: text/plain' --data-binary x", "/api/upload");
  EXPECT_EQ(plain.status, 400);
  EXPECT_EQ(plain.body, "Invalid `boundary` for `multipart/form-data` request");
}

// Parts are stored whatever their field name. The reply echoes the base name as "filename", while
// the stored name uses the storable form. "image/PNG" gets no thumbnail because the thumbnail
// check is case-sensitive, and an empty part is still stored with size 0.
TEST_F(UploadRouteTest, StoresEachPartWithItsNameTypeAndSize) {
  add_user("owner");
  const std::vector<Part> parts = {
      {"notes", "..\\..\\secret.txt", "text/plain; charset=utf-8", "top secret"},
      {"file", "..", std::nullopt, "x"},
      {"file", std::nullopt, "garbage", ""},
      {"file", "C:\\docs\\a..b.txt", "text/plain", "ab"},
      {"file", "shot.png", "image/PNG", qm::testing::make_image(".png", 10, 10, 3)},
  };
  Reply reply = post("/api/upload", multipart_body(parts), bearer(1));
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_TRUE(reply.has_header("content-type: application/json"));
  // After without_uuids rewrites the reply, each stored name shows as U_ followed by the storable
  // name.
  EXPECT_EQ(without_uuids(reply.body),
            R"({"files":[)"
            R"({"content_type":"text/plain; charset=utf-8","filename":"secret.txt","size":10,"thumbnail_url":null,"url":"/api/files/U_secret.txt"},)"
            R"({"content_type":"application/octet-stream","filename":"unknown","size":1,"thumbnail_url":null,"url":"/api/files/U_unknown"},)"
            R"({"content_type":"application/octet-stream","filename":"unknown","size":0,"thumbnail_url":null,"url":"/api/files/U_unknown"},)"
            R"({"content_type":"text/plain","filename":"a..b.txt","size":2,"thumbnail_url":null,"url":"/api/files/U_a_b.txt"},)"
            R"({"content_type":"image/PNG","filename":"shot.png","size":)" +
                std::to_string(parts[4].content.size()) +
                R"(,"thumbnail_url":null,"url":"/api/files/U_shot.png"}]})");
  const auto names = stored_names(reply.body);
  ASSERT_EQ(names.size(), parts.size());
  // Each stored file holds exactly the bytes its part sent, in reply order.
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(contents(storage(names[i])), parts[i].content) << i;
  // Nothing else: no thumbnails, no staged files.
  EXPECT_EQ(names_in(http->storage_dir).size(), parts.size());

  // A body that holds only the closing delimiter is accepted and gives an empty file list.
  Reply empty = post("/api/upload", "--" + testing::kBoundary + "--\r\n", bearer(1));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"files":[]})");
}

// A thumbnail is made when the declared type wants one and the content decodes, whatever format it
// really is. It is scaled so that its longer side is 400, which enlarges small images: 100x50
// becomes 400x200, 30x60 becomes 200x400, and 1x1000 becomes 1x400, with the width kept at least
// 1.
TEST_F(UploadRouteTest, ThumbnailsFollowTheContentNotTheDeclaredType) {
  add_user("owner");
  struct Case {
    std::string what;
    std::string content;
    std::string type;
    int width, height;  // 0: no thumbnail
  };
  const Case cases[] = {
      {"wide PNG enlarged", qm::testing::make_image(".png", 100, 50, 4), "image/png", 400, 200},
      {"JPEG declared PNG", qm::testing::make_image(".jpg", 800, 600, 3), "image/png", 400, 300},
      {"tall GIF", qm::testing::make_image(".gif", 1, 1000, 3), "image/gif", 1, 400},
      {"grey WebP", qm::testing::make_image(".webp", 40, 40, 1), "image/webp", 400, 400},
      {"TIFF", qm::testing::make_image(".tif", 20, 10, 3), "image/tiff", 400, 200},
      {"BMP", qm::testing::make_bmp(30, 60), "image/bmp", 200, 400},
      {"CMYK JPEG", qm::testing::make_image(".jpg", 60, 30, 4, false, VIPS_INTERPRETATION_CMYK), "image/jpeg", 400, 200},
      {"16-bit PNG", qm::testing::make_image(".png", 30, 30, 3, true), "image/png", 0, 0},
      {"PNG as octet-stream", qm::testing::make_image(".png", 30, 30, 3), "application/octet-stream", 0, 0},
      {"SVG as its own type", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"9\" height=\"9\"/>", "image/svg+xml",
       0, 0},
  };
  for (const Case& c : cases) {
    Reply reply = post("/api/upload", multipart_body({Part{"file", "pic", c.type, c.content}}), bearer(1));
    ASSERT_EQ(reply.status, 200) << c.what << ": " << reply.body;
    const auto names = stored_names(reply.body);
    ASSERT_EQ(names.size(), 1u) << c.what;
    // A thumbnail is stored beside its file as "thumb_" + stored name + ".webp".
    const std::string thumb = "thumb_" + names[0] + ".webp";
    if (c.width == 0) {
      EXPECT_NE(reply.body.find("\"thumbnail_url\":null"), std::string::npos) << c.what;
      EXPECT_FALSE(std::filesystem::exists(storage(thumb))) << c.what;
      continue;
    }
    EXPECT_NE(reply.body.find("\"thumbnail_url\":\"/api/files/" + thumb + "\""), std::string::npos) << c.what;
    const std::string webp = contents(storage(thumb));
    ASSERT_GT(webp.size(), 20u) << c.what;
    // In a WebP file, bytes 12 to 15 name the first chunk. "VP8L" there marks lossless data with
    // no extended VP8X header before it.
    EXPECT_EQ(webp.substr(12, 4), "VP8L") << c.what;  // lossless, plain form
    const auto size = qm::testing::decoded_size(webp);
    EXPECT_EQ(size.width, c.width) << c.what;
    EXPECT_EQ(size.height, c.height) << c.what;
  }
}

// A refused image fails the whole request with 400. Files already stored by the same request are
// removed, and later parts are not stored.
TEST_F(UploadRouteTest, RefusedImagesLeaveNothingOfTheirRequest) {
  add_user("owner");
  struct Case {
    std::string what;
    std::string filename;
    std::string type;
    std::string content;
    std::string error;
  };
  // The 8192x8192 limit is checked against each image's stated size. A decode failure, including
  // an empty or truncated file or one of a different format, is reported as "corrupted image".
  const Case cases[] = {
      {"too wide", "big.png", "image/png", qm::testing::make_image(".png", 9000, 10, 1),
       "'big.png' was rejected: 9000x10 exceeds the 8192x8192 limit"},
      // A header claiming 30000 x 30000: refused from the header, never decoded.
      {"bomb", "bomb.png", "image/png", qm::testing::png_claiming(30000, 30000),
       "'bomb.png' was rejected: 30000x30000 exceeds the 8192x8192 limit"},
      {"empty GIF", "e.gif", "image/gif", "", "'e.gif' was rejected: corrupted image"},
      {"SVG posing as PNG", "x.svg", "image/png",
       "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"><rect width=\"10\" height=\"10\"/></svg>",
       "'x.svg' was rejected: corrupted image"},
      {"PDF posing as TIFF", "doc.pdf", "image/tiff", "%PDF-1.4\n1 0 obj << >> endobj\ntrailer << >>\n%%EOF\n",
       "'doc.pdf' was rejected: corrupted image"},
      {"cut JPEG", "cut.jpg", "image/jpeg", qm::testing::make_image(".jpg", 64, 64, 3).substr(0, 300),
       "'cut.jpg' was rejected: corrupted image"},
  };
  for (const Case& c : cases) {
    // A good part first: it is removed with the refused one.
    const std::vector<Part> parts = {{"file", "first.txt", "text/plain", "kept?"},
                                     {"file", c.filename, c.type, c.content},
                                     {"file", "after.txt", "text/plain", "never read"}};
    Reply reply = post("/api/upload", multipart_body(parts), bearer(1));
    EXPECT_EQ(reply.status, 400) << c.what;
    EXPECT_EQ(reply.body, R"({"error":")" + c.error + R"("})") << c.what;
    // Nothing may remain: not the good first part, not the refused image, and no thumbnail.
    EXPECT_TRUE(names_in(http->storage_dir).empty()) << c.what;
  }
}

TEST_F(UploadRouteTest, LimitCountsTheContentsOfAllParts) {
  add_user("owner");
  // The setting "1" makes the limit 1 MB, which is 1,048,576 bytes summed over all part contents.
  ASSERT_TRUE(db::set_server_setting(*state->db, "max_upload_size_mb", "1"));
  const std::string half(524'288, 'a');
  // Exactly 1 MiB over two parts passes.
  Reply at = post("/api/upload", multipart_body({Part{"file", "a", "text/plain", half}, {"file", "b", "text/plain", half}}),
                  bearer(1));
  EXPECT_EQ(at.status, 200) << at.body;
  EXPECT_EQ(names_in(http->storage_dir).size(), 2u);
  // One byte more: 413, and the first part's file goes too.
  Reply over = post("/api/upload",
                    multipart_body({Part{"file", "a", "text/plain", half}, {"file", "b", "text/plain", half + "b"}}),
                    bearer(1));
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(over.body, R"({"error":"File exceeds the 1 MB upload limit"})");
  // Only the two files from the first request remain; the over-limit request's first part was
  // removed.
  EXPECT_EQ(names_in(http->storage_dir).size(), 2u);
}

TEST_F(UploadRouteTest, LargePartsAreStoredByteForByte) {
  add_user("owner");
  // Several write batches, the last one partial, and every byte value.
  std::string big(3 * 1024 * 1024 + 12345, '\0');
  // The first 256 bytes alone take every byte value once, because 131 is odd. The i / 977 term
  // shifts the pattern so it does not repeat every 256 bytes.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
  Reply reply = post("/api/upload", multipart_body({Part{"file", "big.bin", "application/octet-stream", big},
                                                    Part{"file", "small.txt", "text/plain", "tail"}}),
                     bearer(1));
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto names = stored_names(reply.body);
  ASSERT_EQ(names.size(), 2u);
  // EXPECT_TRUE is used so that a mismatch does not print two strings of several megabytes.
  EXPECT_TRUE(contents(storage(names[0])) == big);
  EXPECT_EQ(contents(storage(names[1])), "tail");
  EXPECT_NE(reply.body.find("\"size\":" + std::to_string(big.size())), std::string::npos);

  // The same over HTTP/2, with a thumbnail.
  const std::string png = qm::testing::make_image(".png", 100, 50, 3);
  Reply h2 = post("/api/upload", multipart_body({Part{"file", "big.bin", "application/octet-stream", big},
                                                 Part{"file", "p.png", "image/png", png}}),
                  bearer(1), testing::kHttp2);
  ASSERT_EQ(h2.status, 200) << h2.body;
  const auto h2_names = stored_names(h2.body);
  ASSERT_EQ(h2_names.size(), 2u);
  EXPECT_TRUE(contents(storage(h2_names[0])) == big);
  // The 100x50 PNG's thumbnail is scaled to 400 wide, as over HTTP/1.
  EXPECT_EQ(qm::testing::decoded_size(contents(storage("thumb_" + h2_names[1] + ".webp"))).width, 400);
}

// A body that stops before its closing delimiter is refused with 400, even right after a complete
// part, and that part's file is removed.
TEST_F(UploadRouteTest, BodiesThatBreakOffAreRefusedAndCleanedUp) {
  add_user("owner");
  // The false argument leaves out the closing delimiter, which is what the first case's name
  // describes.
  const std::string first = multipart_body({Part{"file", "a.txt", "text/plain", "complete"}}, false);
  struct Case {
    std::string what;
    std::string body;
  };
  const Case cases[] = {
      {"no closing delimiter after a whole part", first},
      {"cut inside the second part", first + "--" + testing::kBoundary +
                                         "\r\nContent-Disposition: form-data; name=\"f\"; filename=\"b\"\r\n\r\nhal"},
      {"cut inside part headers", first + "--" + testing::kBoundary + "\r\nContent-Dispo"},
  };
  for (const Case& c : cases) {
    Reply reply = post("/api/upload", c.body, bearer(1));
    EXPECT_EQ(reply.status, 400) << c.what;
    EXPECT_EQ(reply.body, R"({"error":"Failed to read field: Error parsing `multipart/form-data` request"})")
        << c.what;
    EXPECT_TRUE(names_in(http->storage_dir).empty()) << c.what;
  }
}

TEST_F(UploadRouteTest, DeclaredBodyOverTheRouteLimitGetsTheUploadLimitText) {
  // Answered from the declared length alone, before the token or the body.
  Reply reply = fetch(std::string(kHttp1) + " -X POST --max-time 20 -H 'Content-Type: multipart/form-data; boundary=" +
                          testing::kBoundary + "' -H 'Content-Length: 600000000' --data-binary x",
                      "/api/upload");
  EXPECT_EQ(reply.status, 413);
  EXPECT_EQ(reply.body, R"({"error":"File exceeds the 50 MB upload limit"})");
}

}  // namespace
}  // namespace qm::http
