// The request readers on their own: form pairs of the query string and the
// streaming multipart reader, fed in pieces of every size.

#include <gtest/gtest.h>

#include <algorithm>

#include "http/multipart.hpp"
#include "http/query.hpp"
#include "qm-server/tests/support/coroutine_support.hpp"
#include "qm-server/tests/support/pieces_body.hpp"

namespace qm::http {
namespace {

using db::testing::await_value;

// Each case is a raw query string and either the decoded "token|parent_id" pair or the 400 body.
// The cases show that '+' becomes a space, percent escapes are decoded, a byte that is not valid
// UTF-8 becomes U+FFFD, an escape such as %zz stays literal, a bare key reads as an empty value,
// and field names match case-sensitively.
TEST(QueryReader, ReadsFormPairs) {
  struct Case {
    std::optional<std::string> query;
    std::string expected;  // "token|parent_id", "-" for an absent parent_id, or the refusal
  };
  // "token=&parent_id=" gives "|" because an empty parent_id counts as present, unlike an absent
  // one ("-"). Empty segments from "&&" are skipped. A missing query and an empty one are refused
  // alike, and a repeated field is refused even when its second copy is bare.
  const Case cases[] = {
      {"token=abc", "abc|-"},
      {"other=1&token=abc", "abc|-"},
      {"token=a+b%2Bc%20d", "a b+c d|-"},
      {"token=&parent_id=", "|"},
      {"token", "|-"},
      {"token=x&parent_id=docs%5Csub", "x|docs\\sub"},
      {"token=%FF", "\xEF\xBF\xBD|-"},
      {"token=%zz", "%zz|-"},
      {"&&token=x&", "x|-"},
      {"Token=x", "Failed to deserialize query string: missing field `token`"},
      {std::nullopt, "Failed to deserialize query string: missing field `token`"},
      {"", "Failed to deserialize query string: missing field `token`"},
      {"token=a&token=a", "Failed to deserialize query string: duplicate field `token`"},
      {"token=a&parent_id=b&parent_id", "Failed to deserialize query string: duplicate field `parent_id`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query.value_or("<none>"));
    net::Request request;
    request.query = c.query;
    // On success the result holds the token and an optional parent_id. On failure its error holds
    // the HTTP status and a body variant, which is a string for these refusals.
    auto read = DriveQuery::read(request);
    if (read) {
      // Both fields are joined into one string so that a single comparison checks them together.
      EXPECT_EQ(read->token + "|" + read->parent_id.value_or("-"), c.expected);
    } else {
      EXPECT_EQ(read.error().status, 400u);
      EXPECT_EQ(std::get<std::string>(read.error().body), c.expected);
    }
  }
}

using qm::testing::PiecesBody;

// Every part as "name|filename|content type=content;", or "error: text".
net::Task<std::string> read_all(net::Request& request) {
  // open refuses when the Content-Type is not multipart or gives no usable boundary; the refusal
  // becomes "refused" so that cases can tell it apart from a read error.
  auto reader = MultipartReader::open(request);
  if (!reader) co_return "refused";
  std::string out;
  for (;;) {
    // next_part yields an error, an empty optional once the closing delimiter is reached, or the
    // headers of the next part.
    auto part = co_await reader->next_part();
    // An error is appended after whatever was already read, so each case also shows how far the
    // reader got before failing.
    if (!part) co_return out + "error: " + part.error().text;
    if (!*part) break;
    out += (*part)->name.value_or("-") + "|" + (*part)->filename.value_or("-") + "|" +
           (*part)->content_type.value_or("-") + "=";
    for (;;) {
      auto chunk = co_await reader->next_chunk();
      if (!chunk) co_return out + "error: " + chunk.error().text;
      // An empty chunk marks the end of the current part's content; it is not content itself.
      if (chunk->empty()) break;
      out += *chunk;
    }
    out += ";";
  }
  co_return out;
}

// The body is handed out in pieces of `piece` bytes, and await_value runs the coroutine to
// completion so the test can compare plain strings.
std::string parse(const std::string& content_type, const std::string& body, std::size_t piece) {
  net::Request request;
  request.headers.add("Content-Type", content_type);
  // 1 << 20 is 1,048,576 bytes, which is far above every case body, so no case here hits the
  // length limit.
  request.body_limit = 1 << 20;
  request.attach_body(std::make_shared<PiecesBody>(body, piece));
  return await_value(read_all(request));
}

TEST(MultipartReader, ReadsStreamedBodies) {
  const std::string type = "multipart/form-data; boundary=XyZ";
  // The reader holds back a tail that could still start a delimiter. In "truncated content", "some
  // content" is 12 bytes, but only "some c" is handed out: the last 6 bytes are one short of the
  // 7-byte "\r\n--XyZ" and are withheld until the body ends.
  const std::string truncated = "error: Incomplete multipart body: it ended before its closing delimiter";
  struct Case {
    std::string name;
    std::string content_type;
    std::string body;
    std::string expected;
  };
  // A part ends only at CRLF, "--", the boundary, and then spaces or tabs, a line end, or "--".
  // That is why "\r\n--Xy" and "\r\n-XyZ" stay content. The preamble and epilogue are dropped,
  // filename* wins over filename and is re-encoded as UTF-8 from its declared charset, and path
  // separators in filenames are kept as sent.
  const Case cases[] = {
      {"two parts", type,
       "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\n"
       "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.txt\"\r\nContent-Type: text/plain\r\n\r\n"
       "two\r\n--XyZ--\r\n",
       "a|-|-=one;f|x.txt|text/plain=two;"},
      {"preamble and epilogue", type, "ignored\r\n--XyZ\r\n\r\nbody\r\n--XyZ--\r\nafter", "-|-|-=body;"},
      {"quoted boundary", "multipart/form-data; boundary=\"a b:c\"", "--a b:c\r\n\r\nx\r\n--a b:c--", "-|-|-=x;"},
      {"upper-case type and parameter", "Multipart/Form-Data; BOUNDARY=XyZ; charset=utf-8", "--XyZ\r\n\r\nx\r\n--XyZ--",
       "-|-|-=x;"},
      {"no part", type, "--XyZ--\r\n", ""},
      {"empty content", type, "--XyZ\r\n\r\n\r\n--XyZ--", "-|-|-=;"},
      {"content with line breaks and dashes", type,
       "--XyZ\r\n\r\n\r\n--Xy\r\n-XyZ\r\n\r\r\n--XyZ--", "-|-|-=\r\n--Xy\r\n-XyZ\r\n\r;"},
      {"padding after the delimiter", type, "--XyZ \t\r\n\r\nx\r\n--XyZ  \r\n\r\ny\r\n--XyZ--", "-|-|-=x;-|-|-=y;"},
      {"filename* wins", type,
       "--XyZ\r\ncontent-disposition: form-data; name=f; filename=\"plain.txt\"; filename*=UTF-8''%E2%82%AC.txt\r\n\r\n"
       "x\r\n--XyZ--",
       "f|\xE2\x82\xAC.txt|-=x;"},
      {"latin-1 filename*", type,
       "--XyZ\r\nContent-Disposition: form-data; filename*=iso-8859-1'en'%E4.txt\r\n\r\nx\r\n--XyZ--",
       "-|\xC3\xA4.txt|-=x;"},
      {"windows path kept", type,
       "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"C:\\dir\\a.txt\"\r\n\r\nx\r\n--XyZ--",
       "f|C:\\dir\\a.txt|-=x;"},
      {"truncated content", type, "--XyZ\r\n\r\nsome content", "-|-|-=some c" + truncated},
      {"truncated before the closing delimiter", type, "--XyZ\r\n\r\nx\r\n--XyZ\r\n\r\ny", "-|-|-=x;-|-|-=" + truncated},
      {"truncated headers", type, "--XyZ\r\nContent-Type: text/plain\r\n", truncated},
      {"empty body", type, "", truncated},
      {"no delimiter at all", type, "just text", truncated},
      {"junk after the delimiter", type, "--XyZjunk\r\n\r\nx\r\n--XyZ--", "error: Malformed multipart delimiter line"},
      {"header without colon", type, "--XyZ\r\nbroken\r\n\r\nx\r\n--XyZ--", "error: Malformed part header"},
      {"headers too large", type, "--XyZ\r\nX: " + std::string(20000, 'a') + "\r\n\r\nx\r\n--XyZ--",
       "error: Part headers too large"},
      {"not multipart", "text/plain; boundary=XyZ", "--XyZ--", "refused"},
      {"no boundary", "multipart/form-data", "--XyZ--", "refused"},
      {"empty boundary", "multipart/form-data; boundary=", "----", "refused"},
  };
  for (const Case& c : cases) {
    // Piece sizes of 1, 3 and 7 bytes split delimiters and header lines across reads, while 65536
    // delivers each body whole. All four must give the same output.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{65536}}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      EXPECT_EQ(parse(c.content_type, c.body, piece), c.expected);
    }
  }
}

// Calling next_part without reading any chunk skips the whole 300,000-byte content of the first
// part. The second test shows that exceeding body_limit is reported as a distinct error.
TEST(MultipartReader, SkipsUnreadContentAndStopsAtTheBodyLimit) {
  // Parts whose content is not read are skipped whole.
  net::Request request;
  request.headers.add("Content-Type", "multipart/form-data; boundary=b");
  const std::string big(300'000, 'z');
  // The body arrives in 4096-byte pieces, so skipping the first part takes about 74 reads before
  // the second delimiter is found.
  request.attach_body(std::make_shared<PiecesBody>("--b\r\n\r\n" + big + "\r\n--b\r\n\r\nlast\r\n--b--", 4096));
  request.body_limit = 1 << 20;
  auto reader = MultipartReader::open(request);
  ASSERT_TRUE(reader);
  auto first = await_value(reader->next_part());
  ASSERT_TRUE(first && *first);
  auto second = await_value(reader->next_part());
  ASSERT_TRUE(second && *second);
  // The second part's content, "last", arrives as a single chunk.
  auto chunk = await_value(reader->next_chunk());
  ASSERT_TRUE(chunk);
  EXPECT_EQ(*chunk, "last");

  // Past the route's limit the reader reports it as such.
  net::Request limited;
  limited.headers.add("Content-Type", "multipart/form-data; boundary=b");
  limited.attach_body(std::make_shared<PiecesBody>("--b\r\n\r\n" + big + "\r\n--b--", 4096));
  // 100,000 bytes is below the 300,000-byte content, so the limit is crossed partway through the
  // first part.
  limited.body_limit = 100'000;
  auto limited_reader = MultipartReader::open(limited);
  ASSERT_TRUE(limited_reader);
  ASSERT_TRUE(await_value(limited_reader->next_part()));
  // The loop starts from an empty success so that its condition can be tested after each read. It
  // stops at an error or at the empty chunk that ends a part.
  Result<std::string, MultipartError> piece = std::string();
  do {
    piece = await_value(limited_reader->next_chunk());
  } while (piece && !piece->empty());
  // The loop must end on an error and not on the part's end, because the content never finishes
  // within the limit.
  ASSERT_FALSE(piece);
  EXPECT_TRUE(piece.error().length_limit);
  EXPECT_EQ(piece.error().text, "length limit exceeded");
}

}  // namespace
}  // namespace qm::http
