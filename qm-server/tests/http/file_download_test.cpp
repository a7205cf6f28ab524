// GET /api/files/:filename on the real server with real files: the texts and
// statuses, HEAD, the headers of a served file, whole files over HTTP/1.1 and
// HTTP/2, and the download limit's pacing and the abort of a body that
// cannot be finished (with tolerances: the clock here is the real one).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "qm-server/tests/http/file_routes_support.hpp"

namespace qm::http {
namespace {

namespace fs = std::filesystem;
using testing::FileRoutesTest;
using testing::kHttp1;
using testing::kHttp2;
using testing::Reply;

class FileDownloadTest : public FileRoutesTest, public ::testing::WithParamInterface<const char*> {
 protected:
  std::string flags() const { return GetParam(); }
  std::string url(const std::string& name, const std::string& token) { return "/api/files/" + name + "?token=" + token; }
};

TEST_P(FileDownloadTest, AnswersWithTheTextsAndStatuses) {
  testing::write_whole(storage() / "abc_notes.txt", "hello");
  fs::create_directories(storage() / "sub");
  ASSERT_EQ(::mkfifo((storage() / "pipe").c_str(), 0600), 0);
  // Any session token will do: no permission, no account row needed.
  const std::string token = token_for(4242);
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {url("abc_notes.txt", token), 200, "hello"},
      {url("abc_notes.txt", "bad"), 401, "Unauthorized"},
      {url("abc_notes.txt", expired_token(4242)), 401, "Unauthorized"},
      // The token comes first: a missing file or a bad name with a bad token.
      {url("missing.txt", expired_token(4242)), 401, "Unauthorized"},
      {url("..", "bad"), 401, "Unauthorized"},
      {url("a%2Fb", token), 400, "Invalid filename"},
      {url("a%5Cb", token), 400, "Invalid filename"},
      {url("...", token), 400, "Invalid filename"},
      {url("..", token), 400, "Invalid filename"},
      {url("x..y", token), 400, "Invalid filename"},
      {url(".", token), 404, "File not found"},
      {url("missing.txt", token), 404, "File not found"},
      {url("sub", token), 404, "File not found"},
      {url("pipe", token), 404, "File not found"},
      {url("abc_notes.txt%00", token), 404, "File not found"},
      {"/api/files/abc_notes.txt", 400, "Failed to deserialize query string: missing field `token`"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    Reply r = fetch(flags() + " --path-as-is", c.target);
    EXPECT_EQ(r.status, c.status) << r.headers;
    EXPECT_EQ(r.body, c.body);
    if (c.status != 200) {
      EXPECT_TRUE(r.has_header("content-type: text/plain; charset=utf-8")) << r.headers;
    }
  }
}

TEST_P(FileDownloadTest, ServesTheWholeFileWithItsHeadersAndIgnoresRange) {
  const std::string content = testing::random_bytes(3 * 1024 * 1024 + 17);
  testing::write_whole(storage() / "f00d_big.bin", content);
  testing::write_whole(storage() / "thumb_x.png.webp", "webp");
  testing::write_whole(storage() / "SHOT.PNG", "png");
  testing::write_whole(storage() / "noext", "?");
  testing::write_whole(storage() / "empty.txt", "");
  const std::string token = token_for(owner);

  Reply big = fetch(flags(), url("f00d_big.bin", token), "-H 'Range: bytes=100-'");
  EXPECT_EQ(big.status, 200);
  EXPECT_TRUE(big.body == content) << "got " << big.body.size() << " bytes";
  for (const char* line : {"content-type: application/octet-stream", "content-length: 3145745",
                           "cache-control: private, max-age=86400", "x-content-type-options: nosniff",
                           "content-security-policy: sandbox"}) {
    EXPECT_TRUE(big.has_header(line)) << line << "\n" << big.headers;
  }
  for (const char* absent : {"accept-ranges", "content-range", "content-disposition", "etag", "last-modified"}) {
    EXPECT_EQ(("\r\n" + big.headers).find(std::string("\r\n") + absent + ":"), std::string::npos) << absent;
  }

  const std::pair<const char*, const char*> types[] = {
      {"thumb_x.png.webp", "content-type: image/webp"},
      {"SHOT.PNG", "content-type: image/png"},
      {"noext", "content-type: application/octet-stream"},
  };
  for (const auto& [name, line] : types) {
    Reply r = fetch(flags(), url(name, token));
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.has_header(line)) << name << "\n" << r.headers;
  }

  Reply empty = fetch(flags(), url("empty.txt", token));
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  EXPECT_TRUE(empty.has_header("content-length: 0")) << empty.headers;

  // HEAD: the same status and headers, no body.
  Reply head = fetch(flags(), url("f00d_big.bin", token), "-I");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_TRUE(head.has_header("content-length: 3145745")) << head.headers;
  EXPECT_TRUE(head.has_header("content-security-policy: sandbox")) << head.headers;
  Reply missing = fetch(flags(), url("nothing", token), "-I");
  EXPECT_EQ(missing.status, 404);
}

// Seconds that one command took, and its output.
std::pair<double, net::test::CommandResult> timed(const std::string& command) {
  auto begun = std::chrono::steady_clock::now();
  auto result = net::test::run_command(command);
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count(), result};
}

TEST_P(FileDownloadTest, TheLimitPacesDownloadsTogether) {
  // 256 KiB/s: a burst of 256 KiB, then the rate, shared by all downloads.
  testing::write_whole(storage() / "a.bin", testing::random_bytes(640 * 1024, 1));
  testing::write_whole(storage() / "b.bin", testing::random_bytes(320 * 1024, 2));
  testing::write_whole(storage() / "c.bin", testing::random_bytes(320 * 1024, 3));
  const std::string token = token_for(owner);
  const std::string curl = "curl -sS -o /dev/null -w '%{size_download} ' " + flags() + " ";

  // Without a limit it is quick.
  auto [fast, fast_out] = timed(curl + "'" + base + url("a.bin", token) + "'");
  EXPECT_EQ(fast_out.output, "655360 ");
  EXPECT_LT(fast, 1.0);

  set_download_limit("256");
  // 640 KiB: 256 at once, 384 at 256 KiB/s: 1.5 s.
  auto [one, one_out] = timed(curl + "'" + base + url("a.bin", token) + "'");
  EXPECT_EQ(one_out.output, "655360 ");
  EXPECT_GT(one, 1.35);
  EXPECT_LT(one, 2.6);

  // Two of 320 KiB at once draw on the same limiter: about 1.5 s together
  // once its burst is back, not 0.25 s each.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // (Two connections: curl's own multiplexing with prior knowledge fails.)
  auto [both, both_out] = timed("(" + curl + "'" + base + url("b.bin", token) + "' & " + curl + "'" + base +
                                url("c.bin", token) + "'; wait)");
  EXPECT_EQ(both_out.output, "327680 327680 ");
  EXPECT_GT(both, 1.35);
  EXPECT_LT(both, 2.6);

  // Set back to none: later downloads are not held.
  set_download_limit("0");
  auto [free, free_out] = timed(curl + "'" + base + url("a.bin", token) + "'");
  EXPECT_EQ(free_out.output, "655360 ");
  EXPECT_LT(free, 1.0);
}

TEST_P(FileDownloadTest, AFileThatShrinksMidwayAbortsTheResponse) {
  testing::write_whole(storage() / "shrinks.bin", testing::random_bytes(512 * 1024));
  set_download_limit("64");
  const std::string command = "curl -sS -o /dev/null -w ' got=%{size_download}' " + flags() + " '" + base +
                              url("shrinks.bin", token_for(owner)) + "'";
  auto download = std::async(std::launch::async, [&] { return net::test::run_command(command); });
  // 64 KiB at once, then 64 KiB/s: the body is well under way and far from
  // its end (8 s), however slowly the client started.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  fs::resize_file(storage() / "shrinks.bin", 0);
  auto result = download.get();
  // HTTP/1.1: the connection is closed early (18); HTTP/2: the stream is
  // reset (92). Either way fewer bytes than announced.
  EXPECT_TRUE(result.status == 18 || result.status == 92) << result.status << " " << result.output;
  auto got = std::stoul(result.output.substr(result.output.find("got=") + 4));
  EXPECT_GT(got, 0u);
  EXPECT_LT(got, 512u * 1024);
  // The server goes on serving.
  set_download_limit("0");
  testing::write_whole(storage() / "after.txt", "fine");
  EXPECT_EQ(fetch(flags(), url("after.txt", token_for(owner))).body, "fine");
}

INSTANTIATE_TEST_SUITE_P(Protocols, FileDownloadTest, ::testing::Values(kHttp1, kHttp2),
                         [](const auto& info) { return std::string(info.param) == kHttp1 ? "Http1" : "Http2"; });

}  // namespace
}  // namespace qm::http
