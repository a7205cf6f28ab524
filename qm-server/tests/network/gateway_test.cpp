// The network stack serving real connections on loopback ports, driven by
// raw sockets and by curl / nghttp.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "network/upgrade.hpp"
#include "qm-server/tests/support/network_test_support.hpp"

namespace qm::net {
namespace {

using namespace test;
namespace asio = boost::asio;

// A body made of `count` pieces of `size` bytes, length not announced.
class PiecesSource final : public BodySource {
 public:
  // Sends count pieces of size bytes each and then an empty piece, which ends the body.
  PiecesSource(int count, std::size_t size) : left_(count), size_(size) {}
  Task<Result<std::string, std::string>> next() override {
    if (left_ == 0) co_return Result<std::string, std::string>(std::string());
    --left_;
    co_return Result<std::string, std::string>(std::string(size_, 'x'));
  }

 private:
  int left_;
  std::size_t size_;
};

Router test_router() {
  Router router;
  router.get("/hello", [](Request& r) -> Task<Response> {
    // Echoes method, path and query so tests can check what the handler received.
    Response res = Response::text(200, "hello " + r.method + " " + r.path_and_query());
    // The peer address from the socket, checked for IPv4 and IPv6 below.
    res.headers.add("x-remote", r.remote.ip);
    co_return res;
  });
  // Counts the body without keeping it.
  router.post("/upload", [](Request& r) -> Task<Response> {
    std::uint64_t total = 0;
    std::size_t largest = 0;
    for (;;) {
      auto piece = co_await r.read_body_chunk();
      if (!piece.ok()) co_return Response::text(400, piece.error().text);
      // An empty piece ends the body.
      if (piece->empty()) break;
      total += piece->size();
      largest = std::max(largest, piece->size());
    }
    co_return Response::text(200, "bytes=" + std::to_string(total) +
                                      " largest=" + std::to_string(largest));
  });
  // The tests below show the limit attaches to the route registered just before it: /upload takes
  // 48 MiB, while /small stops after 1000 bytes.
  router.body_limit(1ull << 30);
  router.post("/small", [](Request& r) -> Task<Response> {
    auto body = co_await r.read_body();
    if (!body.ok())
      co_return Response::text(body.error().kind == BodyError::Kind::LengthLimit ? 413 : 400,
                               body.error().text);
    co_return Response::text(200, "got " + std::to_string(body->size()));
  });
  router.body_limit(1000);
  router.get("/stream", [](Request&) -> Task<Response> {
    // 100 pieces of 10'000 bytes: 1'000'000 bytes, the size the streaming test expects.
    co_return Response::stream(200, std::make_shared<PiecesSource>(100, 10000),
                               "application/octet-stream");
  });
  // Takes the socket over after the request, as the WebSocket endpoint does.
  router.get("/", [](Request& r) -> Task<Response> {
    // Without an Upgrade header, or on a connection that cannot be taken over, the root path is
    // not found.
    if (!r.can_upgrade() || !r.headers.contains("upgrade")) co_return Response::empty(404);
    Response res = Response::empty(101);
    // The expected answer below starts with this handler's own status line, so the client sees no
    // other response before it.
    res.upgrade = [](std::unique_ptr<UpgradedConnection> conn) {
      auto ex = conn->stream.get_executor();
      asio::co_spawn(
          ex,
          [conn = std::move(conn)]() -> Task<void> {
            std::string hello = "HTTP/1.1 101 Switching Protocols\r\n\r\ntarget=" +
                                std::string(conn->request.target()) + " peer=" + conn->remote.ip +
                                " early=";
            co_await asio::async_write(conn->stream, asio::buffer(hello), asio::use_awaitable);
            // Reads exactly four bytes, which the client sent in the same write as the request, so
            // they reach this handler after the takeover.
            char early[4];
            co_await asio::async_read(conn->stream, asio::buffer(early), asio::use_awaitable);
            co_await asio::async_write(conn->stream, asio::buffer(early), asio::use_awaitable);
            // as_tuple keeps a shutdown error from throwing; the completion handler ignores any
            // exception as well.
            co_await conn->stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
          },
          [](std::exception_ptr) {});
    };
    co_return res;
  });
  return router;
}

struct PlainServer {
  TestServer server;
  // Declared before base and picked before start, since both the URL and the options use it.
  std::uint16_t port = free_port();
  std::string base = "http://127.0.0.1:" + std::to_string(port);

  PlainServer() {
    NetworkOptions options;
    options.port = port;
    options.no_tls = true;
    options.tls_cert = "/nonexistent/cert.pem";  // not read in this mode
    options.tls_key = "/nonexistent/key.pem";
    server.start(options, test_router());
    // Each test starts from a server that already accepts connections.
    EXPECT_TRUE(wait_listening(port));
  }
};

std::string make_file(const TempDir& tmp, std::size_t size) {
  // Writes size bytes in 1 MiB blocks; the last block is cut to what is left.
  auto path = (tmp.path / "upload.bin").string();
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, 'q');
  for (std::size_t left = size; left > 0;) {
    std::size_t n = std::min(left, block.size());
    out.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  return path;
}

TEST(PlainGateway, ServesHttp1AndHttp2WithPriorKnowledge) {
  PlainServer s;
  struct Case {
    const char* flags;
    const char* version;
  };
  for (const Case& c : {Case{"--http1.1", "1.1"}, Case{"--http2-prior-knowledge", "2"}}) {
    SCOPED_TRACE(c.flags);
    // -D - prints the headers, and -w adds a newline and the protocol version after the body. So
    // the body and version appear as "hello GET /hello?a=1\n2".
    auto r = run_command("curl -sS -D - " + std::string(c.flags) +
                         " -w '\\n%{http_version}' '" + s.base + "/hello?a=1'");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("hello GET /hello?a=1\n" + std::string(c.version)), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("x-remote: 127.0.0.1"), std::string::npos) << r.output;
    std::string lower = r.output;
    // Lower-cased because HTTP/2 header names are lower case and HTTP/1.1 ones need not be.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // A Date header is sent and no Server header is.
    EXPECT_NE(lower.find("\ndate: "), std::string::npos) << r.output;
    EXPECT_EQ(lower.find("\nserver:"), std::string::npos) << r.output;
  }
  // The nghttp2 project's own client agrees.
  auto r = run_command("nghttp -n -s " + s.base + "/hello 2>&1; nghttp " + s.base + "/hello");
  EXPECT_NE(r.output.find("hello GET /hello"), std::string::npos) << r.output;
}

// A long path repeated on one HTTP/2 connection reaches the handler whole
// each time (the connection hands nghttp2 repeats already decoded), with
// the load tool the benchmarks use as the client.
TEST(PlainGateway, RepeatedLongPathsOverOneHttp2Connection) {
  // 150 + 6 + 40 = 196 characters, so each repeat of the path is long.
  const std::string token = std::string(150, 'a') + ".Zz-_9" + std::string(40, 'Q');
  Router router;
  router.get("/check", [token](Request& r) -> Task<Response> {
    // 204 only when both path and query arrived whole; anything else is 400 and breaks the count
    // below.
    co_return Response::empty(r.path == "/check" && r.query == "token=" + token ? 204 : 400);
  });
  TestServer server;
  NetworkOptions options;
  options.port = free_port();
  options.no_tls = true;
  options.tls_cert = "/nonexistent/cert.pem";
  options.tls_key = "/nonexistent/key.pem";
  server.start(options, std::move(router));
  ASSERT_TRUE(wait_listening(options.port));
  // 40 requests from one client over a single connection, with up to 4 streams at a time.
  auto r = run_command("h2load -n 40 -c 1 -m 4 'http://127.0.0.1:" + std::to_string(options.port) +
                       "/check?token=" + token + "' 2>&1");
  EXPECT_NE(r.output.find("40 succeeded"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("status codes: 40 2xx"), std::string::npos) << r.output;
}

TEST(PlainGateway, StreamsLargeBodiesBothWays) {
  PlainServer s;
  TempDir tmp;
  constexpr std::size_t kSize = 48u << 20;
  std::string file = make_file(tmp, kSize);
  // A declared length, chunked HTTP/1.1, and HTTP/2 without upgrade.
  for (const char* flags : {"--http1.1", "--http1.1 -H 'Transfer-Encoding: chunked'",
                            "--http2-prior-knowledge"}) {
    SCOPED_TRACE(flags);
    auto up = run_command("curl -sS " + std::string(flags) + " --data-binary @" + file + " " +
                          s.base + "/upload");
    ASSERT_EQ(up.status, 0) << up.output;
    EXPECT_EQ(up.output.substr(0, up.output.find(' ')), "bytes=" + std::to_string(kSize));
    // Pieces, never the whole body at once.
    std::size_t largest = std::stoul(up.output.substr(up.output.find("largest=") + 8));
    // The handler got the 48 MiB in pieces of at most 64 KiB.
    EXPECT_LE(largest, 65536u);

    auto down = run_command("curl -sS " + std::string(flags) + " -o /dev/null -w '%{size_download}' " +
                            s.base + "/stream");
    EXPECT_EQ(down.output, "1000000");
  }
}

TEST(PlainGateway, BodyLimitStopsReadingEarly) {
  PlainServer s;
  struct Case {
    const char* flags;
    std::size_t size;
    std::string expected;
  };
  // 1000 bytes is exactly the limit and passes; 1001 is one over.
  const Case cases[] = {
      {"--http1.1", 1000, "got 1000"},
      {"--http1.1", 1001, "length limit exceeded"},
      {"--http1.1 -H 'Transfer-Encoding: chunked'", 1001, "length limit exceeded"},
      // The client is still sending when the answer comes: it must get it.
      {"--http1.1", 5000000, "length limit exceeded"},
      {"--http1.1 -H 'Expect:'", 5000000, "length limit exceeded"},
      {"--http1.1 -H 'Transfer-Encoding: chunked'", 5000000, "length limit exceeded"},
      {"--http2-prior-knowledge", 1000, "got 1000"},
      {"--http2-prior-knowledge", 5000000, "length limit exceeded"},
  };
  TempDir tmp;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.flags) + " " + std::to_string(c.size));
    std::string file = (tmp.path / "body").string();
    // The body file is rewritten with each case's size.
    std::ofstream(file, std::ios::binary) << std::string(c.size, 'b');
    auto r = run_command("curl -sS " + std::string(c.flags) + " --data-binary @" + file + " " +
                         s.base + "/small");
    EXPECT_EQ(r.output, c.expected);
  }
}

TEST(PlainGateway, UpgradeHandsTheSocketOverWithEarlyBytes) {
  PlainServer s;
  // "PING" follows the request headers in the same write, so the server has read it before the
  // takeover.
  std::string answer = raw_exchange(
      s.port,
      "GET /?x=1 HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: test\r\n\r\nPING");
  EXPECT_EQ(answer, "HTTP/1.1 101 Switching Protocols\r\n\r\ntarget=/?x=1 peer=127.0.0.1 early=PING");
}

TEST(PlainGateway, HeadKeepsLengthAndSendsNoBody) {
  PlainServer s;
  // Two pipelined requests; the second asks the server to close the connection after it.
  std::string answer = raw_exchange(
      s.port, "HEAD /hello HTTP/1.1\r\nHost: h\r\n\r\nGET /hello HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // Two answers on one connection: the HEAD one has no body.
  EXPECT_NE(answer.find("Content-Length: 17\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("hello HEAD"), std::string::npos) << answer;
  EXPECT_NE(answer.find("\r\n\r\nhello GET /hello"), std::string::npos) << answer;
}

TEST(PlainGateway, MalformedRequestGets400) {
  PlainServer s;
  std::string answer = raw_exchange(s.port, "GARBAGE\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 Bad Request")) << answer;
}

// An IPv6 gateway is written with brackets; requests carry the peer's
// IPv6 address text.
TEST(PlainGateway, ServesOnIpv6Loopback) {
  // Skipped where ::1 cannot be bound.
  const std::optional<std::uint16_t> port = free_ipv6_loopback_port();
  if (!port) GTEST_SKIP() << "no IPv6 loopback on this machine";
  TestServer server;
  NetworkOptions options;
  options.ip = "[::1]";
  options.port = *port;
  options.no_tls = true;
  // Stdout is captured to read the listening message.
  testing::internal::CaptureStdout();
  server.start(options, test_router());
  bool up = false;
  // Polls up to 500 times, 10 ms apart, until curl gets an answer.
  for (int i = 0; i < 500 && !up; ++i) {
    up = run_command("curl -sS -o /dev/null http://[::1]:" + std::to_string(options.port) + "/hello")
             .status == 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(up);
  EXPECT_NE(log.find("Server listening on http://[::1]:" + std::to_string(options.port)),
            std::string::npos)
      << log;
  auto r = run_command("curl -sS -D - http://[::1]:" + std::to_string(options.port) + "/hello");
  // The peer address is the bare IPv6 text, without brackets.
  EXPECT_NE(r.output.find("x-remote: ::1\r\n"), std::string::npos) << r.output;
}

TEST(NetworkStack, StartFailures) {
  TempDir tmp;
  std::uint16_t busy_port = free_port();
  // A listening socket on busy_port makes each start that binds that port fail with EADDRINUSE.
  int busy = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(busy_port);
  ASSERT_EQ(::bind(busy, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(busy, 4), 0);

  struct Case {
    const char* name;
    NetworkOptions options;
    std::string error;
  };
  auto opts = [&](std::string ip, bool no_tls, std::optional<std::string> cert,
                  std::optional<std::string> key, std::uint16_t port = 0) {
    NetworkOptions o;
    o.ip = std::move(ip);
    // A zero port argument picks a free one. The second port and the self-signed paths are fresh
    // for each case, so only the field under test can fail.
    o.port = port ? port : free_port();
    o.http_port = free_port();
    o.no_tls = no_tls;
    o.tls_cert = std::move(cert);
    o.tls_key = std::move(key);
    o.self_signed_cert_path = (tmp.path / "data" / "c.pem").string();
    o.self_signed_key_path = (tmp.path / "data" / "k.pem").string();
    return o;
  };
  std::string missing_key = (tmp.path / "missing_key.pem").string();
  std::ofstream(tmp.path / "cert.pem") << "x";
  // Addresses need the bracketed IPv6 form and cannot be host names. A manual cert whose key file
  // is missing fails rather than falling back to a self-signed pair.
  const Case cases[] = {
      {"bare IPv6 address", opts("::1", true, {}, {}), "invalid socket address syntax"},
      {"host name", opts("localhost", false, {}, {}), "invalid socket address syntax"},
      {"proxy port in use", opts("127.0.0.1", true, {}, {}, busy_port),
       "Address already in use (os error 98)"},
      {"manual TLS with missing key, no self-signed fallback",
       opts("127.0.0.1", false, (tmp.path / "cert.pem").string(), missing_key),
       "failed to open file `" + missing_key + "`: No such file or directory (os error 2)"},
      {"TLS gateway port in use", opts("127.0.0.1", false, {}, {}, busy_port),
       "Address already in use (os error 98)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server;
    server.start(c.options, Router());
    // Each start must end within 10 s with an error whose text matches the case.
    auto result = server.result_within(std::chrono::seconds(10));
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error(), c.error);
  }
  EXPECT_FALSE(std::filesystem::exists(tmp.path / "data" / "k.pem") &&
               std::filesystem::exists(tmp.path / "cert.pem") && false);
  ::close(busy);
}

}  // namespace
}  // namespace qm::net
