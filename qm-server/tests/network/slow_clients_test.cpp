// Clients that keep a connection waiting, on every listener: silent and idle
// connections, headers sent a line at a time, HTTP/2 connections without
// requests or stuck in a header block. Real servers on loopback ports with
// short limits, raw sockets (and raw TLS) as clients.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <csignal>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "qm-server/tests/support/network_test_support.hpp"

namespace qm::net {
namespace {

using namespace test;
namespace asio = boost::asio;
using std::chrono::milliseconds;
using SlowClock = std::chrono::steady_clock;

constexpr milliseconds kHeaderLimit{500};
constexpr milliseconds kIdleLimit{1000};
// Timers never fire early; a loaded machine may run them late.
constexpr milliseconds kLate{2000};

HttpTimeouts short_timeouts() { return HttpTimeouts{kHeaderLimit, kIdleLimit}; }

Router slow_clients_router() {
  Router router;
  router.get("/hello", [](Request&) -> Task<Response> { co_return Response::text(200, "hello"); });
  // Busier than both limits: a request being served is not cut short.
  router.get("/slow", [](Request&) -> Task<Response> {
    asio::steady_timer timer(co_await asio::this_coro::executor, kIdleLimit + milliseconds(500));
    co_await timer.async_wait(asio::use_awaitable);
    co_return Response::text(200, "slow");
  });
  return router;
}

// One client connection, plaintext or TLS over a raw socket.
class Client {
 public:
  Client(std::uint16_t port, bool tls) : fd_(connect_to(port)) {
    // Writing to a connection the server has closed must not end the test.
    std::signal(SIGPIPE, SIG_IGN);
    if (fd_ < 0 || !tls) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    const unsigned char alpn[] = "\x08http/1.1";
    SSL_set_alpn_protos(ssl_, alpn, sizeof alpn - 1);
    if (SSL_connect(ssl_) != 1) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Client() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  void send(std::string_view bytes) {
    if (ssl_)
      SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    else
      ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }

  // Reads until `text` has come; false when the connection ends first.
  bool read_until(std::string_view text) {
    while (received.find(text) == std::string::npos)
      if (!read_some(SlowClock::now() + milliseconds(10'000))) return false;
    return true;
  }

  // How long after now the server ends the connection, reading whatever
  // it sends meanwhile; nothing when it is still open after `limit`.
  std::optional<milliseconds> closed_within(milliseconds limit) {
    const auto start = SlowClock::now();
    while (read_some(start + limit)) {
    }
    const auto elapsed = std::chrono::duration_cast<milliseconds>(SlowClock::now() - start);
    if (!ended_) return std::nullopt;
    return elapsed;
  }

  std::string received;

 private:
  // False at the end of the connection or at `until`.
  bool read_some(SlowClock::time_point until) {
    if (ended_) return false;
    if (!ssl_ || SSL_pending(ssl_) == 0) {
      auto left = std::chrono::duration_cast<milliseconds>(until - SlowClock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    }
    char buf[4096];
    const long n = ssl_ ? SSL_read(ssl_, buf, sizeof buf) : ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      if (ssl_) {
        const int error = SSL_get_error(ssl_, static_cast<int>(n));
        if (error == SSL_ERROR_WANT_READ) return true;
      }
      ended_ = true;
      return false;
    }
    received.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ended_ = false;
};

struct Listener {
  const char* name;
  std::uint16_t port;
  bool tls;
};

// A plaintext gateway, and a TLS gateway with its redirector, all with the
// short limits.
struct SlowClientServers {
  TempDir tmp;
  TestServer plain_server;
  TestServer tls_server;
  NetworkOptions plain;
  NetworkOptions tls;

  SlowClientServers() {
    plain.port = free_port();
    plain.no_tls = true;
    plain.http_timeouts = short_timeouts();
    plain_server.start(plain, slow_clients_router());

    tls.port = free_port();
    tls.http_port = free_port();
    tls.self_signed_cert_path = (tmp.path / "cert.pem").string();
    tls.self_signed_key_path = (tmp.path / "key.pem").string();
    tls.http_timeouts = short_timeouts();
    tls_server.start(tls, slow_clients_router());

    EXPECT_TRUE(wait_listening(plain.port));
    EXPECT_TRUE(wait_listening(tls.port));
    EXPECT_TRUE(wait_listening(tls.http_port));
  }

  std::vector<Listener> listeners() const {
    return {{"plaintext gateway", plain.port, false},
            {"TLS gateway", tls.port, true},
            {"redirector", tls.http_port, false}};
  }
};

// Sends a header line every 100 ms, for up to 4 s, until the server ends the
// connection; how long that took.
std::optional<SlowClock::duration> trickle_until_closed(Client& client) {
  const auto start = SlowClock::now();
  for (int i = 0; i < 40; ++i) {
    client.send("X-Slow: " + std::to_string(i) + "\r\n");
    if (client.closed_within(milliseconds(100))) return SlowClock::now() - start;
  }
  return std::nullopt;
}

void expect_closed_between(Client& client, milliseconds low, milliseconds high) {
  auto closed = client.closed_within(high + milliseconds(1000));
  ASSERT_TRUE(closed.has_value()) << "still open; received: " << client.received;
  EXPECT_GE(closed->count(), low.count());
  EXPECT_LE(closed->count(), high.count());
}

TEST(SlowClients, EveryListenerHoldsSilentSlowAndIdleClientsToItsLimits) {
  SlowClientServers s;
  const std::string request = "GET /hello HTTP/1.1\r\nHost: h\r\n\r\n";
  for (const Listener& l : s.listeners()) {
    SCOPED_TRACE(l.name);
    {
      SCOPED_TRACE("connects and sends nothing");
      Client c(l.port, l.tls);
      ASSERT_TRUE(c.ok());
      expect_closed_between(c, kHeaderLimit - milliseconds(100), kHeaderLimit + kLate);
    }
    {
      SCOPED_TRACE("half a request line");
      Client c(l.port, l.tls);
      ASSERT_TRUE(c.ok());
      c.send("GET /hel");
      expect_closed_between(c, kHeaderLimit - milliseconds(100), kHeaderLimit + kLate);
    }
    {
      SCOPED_TRACE("a header line every 100 ms");
      Client c(l.port, l.tls);
      ASSERT_TRUE(c.ok());
      c.send("GET /hello HTTP/1.1\r\nHost: h\r\n");
      auto closed = trickle_until_closed(c);
      ASSERT_TRUE(closed.has_value()) << c.received;
      EXPECT_LE(*closed, kHeaderLimit + kLate);
      EXPECT_EQ(c.received, "");
    }
    {
      SCOPED_TRACE("requests within the idle limit, then idle");
      Client c(l.port, l.tls);
      ASSERT_TRUE(c.ok());
      for (int i = 0; i < 2; ++i) {
        c.send(request);
        ASSERT_TRUE(c.read_until("\r\n\r\n"));
        c.received.clear();
        // Longer than the header limit, shorter than the idle one: kept.
        std::this_thread::sleep_for(kIdleLimit - milliseconds(300));
      }
      expect_closed_between(c, milliseconds(200), milliseconds(300) + kLate);
    }
    {
      SCOPED_TRACE("a later request sent a line at a time");
      Client c(l.port, l.tls);
      ASSERT_TRUE(c.ok());
      c.send(request);
      ASSERT_TRUE(c.read_until("\r\n\r\n"));
      std::this_thread::sleep_for(milliseconds(300));
      c.send("GET /hello HTTP/1.1\r\n");
      auto closed = trickle_until_closed(c);
      ASSERT_TRUE(closed.has_value()) << c.received;
      EXPECT_LE(*closed, kHeaderLimit + kLate);
    }
  }
}

TEST(SlowClients, ARequestBeingServedIsNotCutShort) {
  SlowClientServers s;
  Client c(s.plain.port, false);
  ASSERT_TRUE(c.ok());
  c.send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_TRUE(c.read_until("\r\n\r\nslow")) << c.received;
  auto h2 = run_command("curl -sS --http2-prior-knowledge http://127.0.0.1:" + std::to_string(s.plain.port) +
                        "/slow");
  EXPECT_EQ(h2.output, "slow");
}

// An HTTP/2 frame header: length, type, flags, stream.
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>(payload.size() >> 16));
  out.push_back(static_cast<char>(payload.size() >> 8));
  out.push_back(static_cast<char>(payload.size()));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(stream >> shift));
  out.append(payload);
  return out;
}

// Whether the bytes hold a GOAWAY frame (type 7) on stream 0.
bool has_goaway(const std::string& bytes) {
  // The server's SETTINGS and its ack come first; walk the frames.
  std::size_t at = 0;
  while (at + 9 <= bytes.size()) {
    std::size_t length = (static_cast<unsigned char>(bytes[at]) << 16) |
                         (static_cast<unsigned char>(bytes[at + 1]) << 8) |
                         static_cast<unsigned char>(bytes[at + 2]);
    if (bytes[at + 3] == 7) return true;
    at += 9 + length;
  }
  return false;
}

TEST(SlowClients, Http2ConnectionsWithoutRequestsOrStuckInAHeaderAreClosed) {
  SlowClientServers s;
  const std::string preface = std::string(kHttp2Preface) + h2_frame(4, 0, 0, "");
  {
    SCOPED_TRACE("half the preface");
    Client c(s.plain.port, false);
    c.send(kHttp2Preface.substr(0, 10));
    expect_closed_between(c, kHeaderLimit - milliseconds(100), kHeaderLimit + kLate);
  }
  {
    SCOPED_TRACE("preface and settings, then no request");
    Client c(s.plain.port, false);
    c.send(preface);
    // Pings are no use of the connection.
    std::this_thread::sleep_for(kIdleLimit / 2);
    c.send(h2_frame(6, 0, 0, "12345678"));
    expect_closed_between(c, kIdleLimit / 2 - milliseconds(100), kIdleLimit / 2 + kLate);
    EXPECT_TRUE(has_goaway(c.received));
  }
  {
    SCOPED_TRACE("a header block that never ends");
    Client c(s.plain.port, false);
    // GET http / from the static table, without END_HEADERS: the client
    // owes a CONTINUATION frame and sends none.
    c.send(preface + h2_frame(1, 0x1, 1, "\x82\x86\x84"));
    expect_closed_between(c, kHeaderLimit - milliseconds(100), kHeaderLimit + kLate);
  }
  {
    SCOPED_TRACE("one request, then idle");
    Client c(s.plain.port, false);
    // END_STREAM and END_HEADERS, with :authority h.
    // :method GET, :scheme http (static table), :authority h, :path /hello.
    const std::string headers = std::string("\x82\x86\x01\x01h", 5) + std::string("\x04\x06/hello", 8);
    c.send(preface + h2_frame(1, 0x5, 1, headers));
    ASSERT_TRUE(c.read_until("hello"));
    expect_closed_between(c, kIdleLimit - milliseconds(200), kIdleLimit + kLate);
    EXPECT_TRUE(has_goaway(c.received));
  }
}

}  // namespace
}  // namespace qm::net
