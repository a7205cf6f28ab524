// The TLS modes: manual and self-signed certificates, ALPN, HTTP/2 under TLS,
// the redirector beside the gateway, and the handshake time limit.

#include <gtest/gtest.h>

#include "qm-server/tests/support/network_test_support.hpp"

namespace qm::net {
namespace {

using namespace test;

Router hello_router() {
  Router router;
  router.get("/hello", [](Request& r) -> Task<Response> {
    co_return Response::text(200, "hello from " + r.remote.ip);
  });
  return router;
}

struct TlsServer {
  TempDir tmp;
  TestServer server;
  NetworkOptions options;
  std::string cert;

  // Manual mode with files the test makes, or self-signed mode in a temp dir.
  explicit TlsServer(bool manual, std::chrono::milliseconds handshake_timeout =
                                      std::chrono::milliseconds(10'000)) {
    options.port = free_port();
    options.http_port = free_port();
    options.tls_handshake_timeout = handshake_timeout;
    if (manual) {
      cert = (tmp.path / "given_cert.pem").string();
      std::string key = (tmp.path / "given_key.pem").string();
      EXPECT_TRUE(generate_self_signed_certificate(cert, key).ok());
      options.tls_cert = cert;
      options.tls_key = key;
      options.self_signed_cert_path = (tmp.path / "data" / "never.pem").string();
      options.self_signed_key_path = (tmp.path / "data" / "never_key.pem").string();
    } else {
      cert = (tmp.path / "data" / "self_signed_cert.pem").string();
      options.tls_cert = (tmp.path / "ignored_when_alone.pem").string();
      options.self_signed_cert_path = cert;
      options.self_signed_key_path = (tmp.path / "data" / "self_signed_key.pem").string();
    }
    server.start(options, hello_router());
    EXPECT_TRUE(wait_listening(options.port));
    EXPECT_TRUE(wait_listening(options.http_port));
  }

  std::string url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(options.port) + std::string(path);
  }
};

TEST(TlsGateway, ManualCertificateServesBothProtocolsChosenByAlpn) {
  TlsServer s(/*manual=*/true);
  EXPECT_FALSE(std::filesystem::exists(s.tmp.path / "data"));  // no self-signed fallback
  struct Case {
    const char* flags;
    const char* version;
  };
  for (const Case& c : {Case{"--http1.1", "1.1"}, Case{"--http2", "2"}}) {
    SCOPED_TRACE(c.flags);
    auto r = run_command("curl -sS --cacert " + s.cert + " " + c.flags +
                         " -w ' %{http_version}' " + s.url("/hello"));
    EXPECT_EQ(r.output, std::string("hello from 127.0.0.1 ") + c.version);
  }
  // ALPN offers h2 first; a client offering both gets h2.
  auto alpn = run_command("echo | openssl s_client -connect 127.0.0.1:" +
                          std::to_string(s.options.port) + " -alpn http/1.1,h2 2>&1");
  EXPECT_NE(alpn.output.find("ALPN protocol: h2"), std::string::npos) << alpn.output;
  auto h1 = run_command("echo | openssl s_client -connect 127.0.0.1:" +
                        std::to_string(s.options.port) + " -alpn http/1.1 2>&1");
  EXPECT_NE(h1.output.find("ALPN protocol: http/1.1"), std::string::npos) << h1.output;

  auto nghttp = run_command("nghttp " + s.url("/hello"));
  EXPECT_TRUE(nghttp.output.ends_with("hello from 127.0.0.1")) << nghttp.output;
}

TEST(TlsGateway, SelfSignedModeMakesAndServesItsCertificate) {
  TlsServer s(/*manual=*/false);
  ASSERT_TRUE(std::filesystem::exists(s.cert));
  EXPECT_FALSE(std::filesystem::exists(s.tmp.path / "ignored_when_alone.pem"));
  auto r = run_command("curl -sS --cacert " + s.cert + " --http2 " + s.url("/hello"));
  EXPECT_EQ(r.output, "hello from 127.0.0.1");
}

TEST(TlsGateway, RedirectorAnswersEveryRequestWith308Or400) {
  TlsServer s(/*manual=*/true);
  struct Case {
    std::string request;
    std::string status_line;
    std::string expected;  // the Location line or the body
  };
  const Case cases[] = {
      {"GET /api/files/x?token=a%20b HTTP/1.1\r\nHost: chat.example\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 308 Permanent Redirect", "location: https://chat.example/api/files/x?token=a%20b"},
      {"DELETE /x HTTP/1.1\r\nHost: chat.example:8443\r\nContent-Length: 3\r\n\r\nabc",
       "HTTP/1.1 308 Permanent Redirect", "location: https://chat.example:8443/x"},
      // Without Host only HTTP/1.0 reaches the handler (HTTP/1.1 requires one).
      {"GET http://abs.example:80/p?q=1 HTTP/1.0\r\n\r\n", "HTTP/1.0 308 Permanent Redirect",
       "location: https://abs.example/p?q=1"},
      {"GET /x HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad Request", "No host found in request"},
      // A host that is no host is not copied into the location.
      {"GET /x HTTP/1.1\r\nHost: evil.example/phish?\r\nConnection: close\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "No host found in request"},
      {"GET /x HTTP/1.1\r\nHost: chat.example\r\nX-Forwarded-Host: me@evil.example\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "No host found in request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    std::string answer = raw_exchange(s.options.http_port, c.request);
    EXPECT_TRUE(answer.starts_with(c.status_line)) << answer;
    EXPECT_NE(answer.find(c.expected), std::string::npos) << answer;
  }
  // HTTP/2 with prior knowledge reaches the redirector too; without a Host
  // header the host comes from :authority, port dropped.
  auto h2 = run_command("curl -sS --http2-prior-knowledge -o /dev/null -w '%{http_code} %{redirect_url}' "
                        "http://127.0.0.1:" + std::to_string(s.options.http_port) + "/h2?x");
  EXPECT_EQ(h2.output, "308 https://127.0.0.1/h2?x");
}

TEST(TlsGateway, SilentClientIsDroppedAfterTheHandshakeLimit) {
  TlsServer s(/*manual=*/true, std::chrono::milliseconds(300));
  int fd = connect_to(s.options.port);  // receive time-out 10 s
  ASSERT_GE(fd, 0);
  char byte;
  ssize_t n = ::recv(fd, &byte, 1, 0);
  EXPECT_EQ(n, 0);  // closed by the server, not timed out here
  ::close(fd);
  // The gateway still serves afterwards.
  auto r = run_command("curl -sS --cacert " + s.cert + " " + s.url("/hello"));
  EXPECT_EQ(r.output, "hello from 127.0.0.1");
}

TEST(TlsGateway, SamePortForGatewayAndRedirectorEndsTheStack) {
  TempDir tmp;
  NetworkOptions options;
  options.port = free_port();
  options.http_port = options.port;
  options.self_signed_cert_path = (tmp.path / "data" / "c.pem").string();
  options.self_signed_key_path = (tmp.path / "data" / "k.pem").string();
  TestServer server;
  server.start(options, hello_router());
  auto result = server.result_within(std::chrono::seconds(10));
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->ok());
  EXPECT_EQ(result->error(), "Address already in use (os error 98)");
}

}  // namespace
}  // namespace qm::net
