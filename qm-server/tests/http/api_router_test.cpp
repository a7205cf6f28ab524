// The API's dispatch on the real server: route table, 404/405/Allow, the
// CORS answers, HEAD, Vary, body limits and the readers' refusals, over
// HTTP/1.1 and HTTP/2.

#include <gtest/gtest.h>

#include <fstream>

#include "http/api_router.hpp"
#include "qm-server/tests/http/api_test_support.hpp"

namespace qm::http {
namespace {

using testing::ApiTest;
using testing::kHttp1;
using testing::kHttp2;
using testing::Reply;

// The exact Vary line that answers passing through the CORS layer carry. has_header appends
// "\r\n", so only a whole line with these three names in this order matches, not a line that
// merely starts with them.
const std::string kVary = "vary: origin, access-control-request-method, access-control-request-headers";

// Compares method, path and body limit index by index, so moving, adding or dropping a route fails
// here even when the set of routes stays the same. The streamed index names the row that differs.
TEST(ApiRoutes, TableHoldsTheElevenRoutesInOrderWithTheirLimits) {
  struct Row {
    const char* method;
    const char* path;
    BodyLimit limit;
  };
  const Row expected[] = {
      {"POST", "/api/upload", BodyLimit::Upload},           {"GET", "/api/files/:filename", BodyLimit::Large},
      {"POST", "/api/user/avatar", BodyLimit::Large},       {"DELETE", "/api/user/avatar", BodyLimit::Large},
      {"GET", "/api/user/avatar", BodyLimit::Large},        {"GET", "/api/drive/list", BodyLimit::Large},
      {"POST", "/api/drive/upload", BodyLimit::Large},      {"POST", "/api/drive/folder", BodyLimit::Default},
      {"GET", "/api/drive/file/*id", BodyLimit::Large},     {"DELETE", "/api/drive/delete/*id", BodyLimit::Large},
      {"POST", "/api/webhooks", BodyLimit::Default},
  };
  auto routes = api_routes();
  // The size is asserted first so the indexed loop below never reads past the end of `expected`.
  ASSERT_EQ(routes.size(), std::size(expected));
  for (std::size_t i = 0; i < routes.size(); ++i) {
    EXPECT_EQ(routes[i].method, expected[i].method) << i;
    EXPECT_EQ(routes[i].path, expected[i].path) << i;
    EXPECT_EQ(routes[i].limit, expected[i].limit) << i;
  }
}

// The parameter is the curl protocol flag, kHttp1 or kHttp2, so each TEST_P below runs once per
// protocol through the instantiation at the end of the file.
class ApiDispatchTest : public ApiTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(ApiDispatchTest, AnswersWithTheExactStatusesHeadersAndTexts) {
  const std::string flags = GetParam();
  // A valid session token for user 1. Only the last case uses it, and that case expects the empty
  // listing from a freshly seeded store.
  const std::string token = token_for(1);
  // `vary` says whether kVary must be present. It defaults to true because every routed answer
  // goes through the CORS layer, and only the unrouted 404s turn it off. An empty `header` means
  // no extra header is checked.
  struct Case {
    std::string extra;   // curl options
    std::string target;  // path and query
    int status;
    std::string body;  // exact body; "*" when not compared
    bool vary = true;
    std::string header = {};  // one more header line that must be there
  };
  // Within each group, the cases show which check runs first. For example, a missing token is
  // reported before the body is read, and a bad boundary is reported before any authentication.
  const Case cases[] = {
      // No such path: 404, empty, outside the CORS layer.
      {"", "/nothing", 404, "", false},
      {"", "/api/files/a/b?token=x", 404, "", false},
      {"", "/api/unknown", 404, "", false},
      // A path with other methods: 405 with Allow; OPTIONS from the CORS layer.
      {"-X DELETE", "/api/upload", 405, "", true, "allow: POST"},
      {"-X PUT", "/api/user/avatar", 405, "", true, "allow: POST,DELETE,GET,HEAD"},
      {"-X POST", "/api/files/x", 405, "", true, "allow: GET,HEAD"},
      {"-X OPTIONS", "/api/upload", 200, ""},
      {"-X OPTIONS", "/api/drive/file/a/b", 200, ""},
      // The query reader.
      {"", "/api/files/x", 400, "Failed to deserialize query string: missing field `token`"},
      {"", "/api/files/x?other=1", 400, "Failed to deserialize query string: missing field `token`"},
      {"", "/api/drive/list?parent_id=a", 400, "Failed to deserialize query string: missing field `token`"},
      {"", "/api/drive/list?token=a&token=b", 400, "Failed to deserialize query string: duplicate field `token`"},
      {"", "/api/drive/list?tok%65n=a&token=b", 400, "Failed to deserialize query string: duplicate field `token`"},
      {"", "/api/drive/list?token=a&parent_id=&parent_id=b", 400,
       "Failed to deserialize query string: duplicate field `parent_id`"},
      // A readable query with a bad token reaches the gate.
      {"", "/api/drive/list?token=bad", 401, R"({"error":"Authentication error: Invalid or expired token"})"},
      {"-X DELETE", "/api/drive/delete/a?token=bad", 401,
       R"({"error":"Authentication error: Invalid or expired token"})"},
      // Path parameters must be UTF-8 once decoded.
      {"", "/api/drive/file/ok%FF?token=x", 400, "Invalid URL: Invalid UTF-8 in `id`"},
      {"", "/api/files/%C3%28?token=x", 400, "Invalid URL: Invalid UTF-8 in `filename`"},
      // The multipart reader's boundary check comes before the handler.
      {"-H 'Content-Type: text/plain' --data-binary x", "/api/upload", 400,
       "Invalid `boundary` for `multipart/form-data` request"},
      {"-H 'Content-Type: multipart/form-data' --data-binary x", "/api/user/avatar", 400,
       "Invalid `boundary` for `multipart/form-data` request"},
      {"-H 'Content-Type: multipart/form-data; boundary=\"\"' --data-binary x", "/api/drive/upload?token=x", 400,
       "Invalid `boundary` for `multipart/form-data` request"},
      // The query of the drive upload is read before its body.
      {"-H 'Content-Type: text/plain' --data-binary x", "/api/drive/upload", 400,
       "Failed to deserialize query string: missing field `token`"},
      // The JSON body reader.
      {"-H 'Content-Type: text/plain' --data-binary '{}'", "/api/webhooks", 415,
       "Expected request with `Content-Type: application/json`"},
      {"--data-binary '{}'", "/api/webhooks", 415, "Expected request with `Content-Type: application/json`"},
      {"-H 'Content-Type: application/json' --data-binary '{\"content\":'", "/api/webhooks", 400,
       "Failed to parse the request body as JSON: end of input: value at line 1 column 12"},
      {"-H 'Content-Type: application/json' --data-binary '{\"content\":\"a\"} x'", "/api/webhooks", 400,
       "Failed to parse the request body as JSON: trailing characters at line 1 column 17"},
      {"-H 'Content-Type: application/json' --data-binary '{\"content\":5}'", "/api/webhooks", 422,
       "Failed to deserialize the JSON body into the target type: content: invalid type: found integer `5`, expected "
       "a string at line 1 column 13"},
      {"-H 'Content-Type: application/json' --data-binary '[]'", "/api/webhooks", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct WebhookPayload "
       "with 2 elements at line 1 column 3"},
      {"-H 'Content-Type: application/json' --data-binary '5'", "/api/webhooks", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: found integer `5`, expected struct "
       "WebhookPayload at line 1 column 2"},
      {"-H 'Content-Type: application/json' --data-binary '{\"content\":\"a\",\"content\":\"b\"}'",
       "/api/webhooks", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `content` at line 1 column 26"},
      {"-H 'Content-Type: application/json; charset=utf-8' --data-binary '{\"token\":\"x\"}'", "/api/drive/folder",
       422, "Failed to deserialize the JSON body into the target type: missing field `name` at line 1 column 14"},
      {"-H 'Content-Type: application/ld+json' --data-binary '[\"x\",null]'", "/api/drive/folder", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 2, expected struct "
       "DriveCreateFolderParams with 3 elements at line 1 column 11"},
      // A readable body reaches the gate, which refuses a bad token.
      {"-H 'Content-Type: application/json' --data-binary '[\"x\",null,\"n\"]'", "/api/drive/folder", 401,
       R"({"error":"Authentication error: Invalid or expired token"})"},
      // A readable body reaches the webhook's own checks.
      {"-H 'Content-Type: application/json' --data-binary '{\"content\":\"hi\",\"extra\":[1]}'", "/api/webhooks",
       401, R"({"error":"Missing Authorization header"})"},
      {"", "/api/drive/list?token=" + token, 200, R"({"items":[]})"},
  };
  // For each case, the test fetches the target, then checks the status, the body unless it is "*",
  // the presence of Vary, and the optional extra header. The headers and body go into the failure
  // message so a wrong status shows what actually came back.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra + " " + c.target);
    Reply r = fetch(flags, c.target, c.extra);
    EXPECT_EQ(r.status, c.status) << r.headers << r.body;
    if (c.body != "*") {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(r.has_header(kVary), c.vary) << r.headers;
    if (!c.header.empty()) {
      // fetch lower-cases the whole head, values included, so the expected line is lowered too.
      // For example, "allow: POST,DELETE,GET,HEAD" becomes "allow: post,delete,get,head".
      std::string lower = c.header;
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      EXPECT_TRUE(r.has_header(lower)) << r.headers;
    }
    // The CORS layer grants nothing.
    EXPECT_EQ(("\r\n" + r.headers).find("\r\naccess-control-"), std::string::npos) << r.headers;
  }
}

// curl's -I sends HEAD. The answer must have the GET status and no body, yet still carry Vary and
// the JSON content type that the GET would have.
TEST_P(ApiDispatchTest, HeadAnswersLikeGetWithoutBody) {
  const std::string flags = GetParam();
  const std::string target = "/api/drive/list?token=" + token_for(1);
  Reply get = fetch(flags, target);
  Reply head = fetch(flags, target, "-I");
  EXPECT_EQ(head.status, get.status);
  EXPECT_EQ(head.body, "");
  EXPECT_TRUE(head.has_header(kVary)) << head.headers;
  EXPECT_TRUE(head.has_header("content-type: application/json")) << head.headers;
}

TEST_P(ApiDispatchTest, JsonBodyLimitIsTwoMebibytes) {
  const std::string flags = GetParam();
  const std::string file = dir.file("body.json");
  // Builds a JSON object whose total size is exactly `size` bytes. The 12-byte prefix and the
  // 2-byte suffix leave size - 14 filler bytes, so 2'097'152 gives 2'097'138 'a's. `size` must be
  // at least 14.
  auto write_body = [&](std::size_t size) {
    std::string text = R"({"content":")";
    text += std::string(size - text.size() - 2, 'a');
    text += "\"}";
    std::ofstream(file, std::ios::binary) << text;
  };
  const std::string json = "-H 'Content-Type: application/json' --data-binary @" + file;
  // 2'097'152 bytes is exactly 2 MiB, so the body is accepted whole. The webhook's own checks then
  // refuse it with 401, as the missing-Authorization case above does.
  write_body(2'097'152);
  // Read whole, then refused for want of a token.
  EXPECT_EQ(fetch(flags, "/api/webhooks", json).status, 401);
  // One byte over the limit: 2'097'153 bytes, which curl declares as the body's length.
  write_body(2'097'153);
  // Declared too large: refused before a byte is read.
  Reply declared = fetch(flags, "/api/webhooks", json);
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(declared.body, "Failed to buffer the request body: length limit exceeded");
  EXPECT_TRUE(declared.has_header(kVary));
  // Without a declared length it fails as the reader passes the limit.
  Reply streamed = fetch(flags, "/api/webhooks", json + " -H 'Transfer-Encoding: chunked'");
  EXPECT_EQ(streamed.status, 413);
  EXPECT_EQ(streamed.body, "Failed to buffer the request body: length limit exceeded");
  // The folder creation takes the same limit, before its token is read.
  Reply folder = fetch(flags, "/api/drive/folder", json);
  EXPECT_EQ(folder.status, 413);
}

// Names the instances Http1 and Http2 after the protocol flag, instead of numbering them.
INSTANTIATE_TEST_SUITE_P(Protocols, ApiDispatchTest, ::testing::Values(kHttp1, kHttp2),
                         [](const auto& info) { return std::string(info.param) == kHttp1 ? "Http1" : "Http2"; });

// Sends the request by hand, because curl would try to send 11 GiB. The three routes cover GET,
// POST and DELETE. Each carries a bad token or none at all, so the 413 shows that the size check
// runs before authentication.
TEST_F(ApiTest, DeclaredBodyOverTheLimitIsRefusedBeforeTheTokenOnEveryRoute) {
  // 11 GiB announced, nothing sent: the answer comes at once.
  const std::string head = "Content-Length: 11811160064\r\n\r\n";
  for (const char* line : {"GET /api/files/x?token=bad HTTP/1.1\r\n", "POST /api/drive/upload?token=bad HTTP/1.1\r\n",
                           "DELETE /api/user/avatar HTTP/1.1\r\n"}) {
    SCOPED_TRACE(line);
    // Connection: close makes the server end the connection after its answer, which lets the
    // exchange return.
    std::string answer = net::test::raw_exchange(port, std::string(line) + "Host: x\r\nConnection: close\r\n" + head);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 413")) << answer;
    EXPECT_NE(answer.find("Failed to buffer the request body: length limit exceeded"), std::string::npos);
  }
}

}  // namespace
}  // namespace qm::http
