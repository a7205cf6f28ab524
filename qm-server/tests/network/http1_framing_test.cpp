// Requests whose framing a proxy in front could read differently from us:
// transfer codings that do not end in chunked, a missing Host, folded header
// lines. Each is answered 400 and the connection closed, so that what
// follows on it is never taken for a request of its own.

#include <gtest/gtest.h>

#include "qm-server/tests/support/network_test_support.hpp"

namespace qm::net {
namespace {

using namespace test;

Router framing_router() {
  Router router;
  router.get("/hello", [](Request& r) -> Task<Response> {
    co_return Response::text(200, "hello " + r.method + " " + r.path);
  });
  router.post("/upload", [](Request& r) -> Task<Response> {
    auto body = co_await r.read_body();
    if (!body.ok()) co_return Response::text(400, body.error().text);
    co_return Response::text(200, "body=" + *body);
  });
  return router;
}

TEST(Http1Framing, AmbiguousRequestsAreRefusedAndTheConnectionClosed) {
  TestServer server;
  NetworkOptions options;
  options.port = free_port();
  options.no_tls = true;
  server.start(options, framing_router());
  ASSERT_TRUE(wait_listening(options.port));

  // Sent after each request on the same connection; served only when the
  // request before it was framed as intended.
  const std::string follower = "GET /hello HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
    bool refused;
  };
  auto post_with = [](const std::string& coding) {
    return "POST /upload HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: " + coding + "\r\n\r\n";
  };
  const Case cases[] = {
      {"gzip alone", post_with("gzip"), true},
      {"identity", post_with("identity"), true},
      {"a coding that only looks like chunked", post_with("xchunked"), true},
      {"chunked not last", post_with("chunked, gzip"), true},
      {"chunked, then gzip in a second field", "POST /upload HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n", true},
      {"HTTP/1.1 without Host", "GET /hello HTTP/1.1\r\nAccept: */*\r\n\r\n", true},
      {"folded header line", "GET /hello HTTP/1.1\r\nHost: h\r\nX-Note: one\r\n two\r\n\r\n", true},
      {"folded with a tab", "GET /hello HTTP/1.1\r\nX-Note: one\r\n\ttwo\r\nHost: h\r\n\r\n", true},
      // Framed as intended: served, and the follower too.
      {"chunked last", post_with("gzip, chunked") + "5\r\nhello\r\n0\r\n\r\n", false},
      {"HTTP/1.0 without Host", "GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = std::chrono::steady_clock::now();
    std::string answer = raw_exchange(options.port, c.request + follower);
    // Closed by the server, not ended by the client's 10 s wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    const bool follower_served = answer.find("hello GET /hello") != std::string::npos;
    if (c.refused) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request\r\n")) << answer;
      EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
      EXPECT_FALSE(follower_served) << answer;
      // One answer only.
      EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << answer;
    } else {
      EXPECT_TRUE(answer.find(" 200 OK\r\n") != std::string::npos) << answer;
      EXPECT_TRUE(follower_served) << answer;
    }
  }
}

}  // namespace
}  // namespace qm::net
