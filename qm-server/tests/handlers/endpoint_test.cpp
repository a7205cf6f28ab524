// The WebSocket endpoint on a real loopback server with real WebSocket
// clients: the handshake and its refusals, Hello, keep-alive, size limits,
// fan-out order, lagging and stuck clients, and the address ban.

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <string_view>

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "metrics/metrics_collector.hpp"
#include "qm-server/tests/support/network_test_support.hpp"
#include "ws/endpoint.hpp"
#include "session/event_poll.hpp"
#include "session/registry.hpp"
#include "session/security.hpp"
#include "session/session_token.hpp"
#include "session/token_refreshes.hpp"
#include "db/moderation.hpp"
#include "db/seed.hpp"
#include "db/time_text.hpp"
#include "handlers/client_session.hpp"
#include "qm-server/tests/support/ws_client.hpp"
#include "qm-server/tests/support/ws_test_support.hpp"

namespace qm::session {
namespace {

namespace asio = boost::asio;
using testing::WsClient;

asio::awaitable<bool> queue_text(ws::MessageSender& sender, std::string text) {
  auto message = ws::share_message(ServerMessage(ServerMessage::Error{std::move(text)}));
  co_return co_await sender.send(std::move(message)) == runtime::SendStatus::Sent;
}

// Handles of the sessions the stand-in below registered, by user.
struct Registered {
  std::mutex mutex;
  std::map<std::int64_t, std::vector<SessionHandle>> by_user;
  // Echo requests the sessions took.
  std::atomic<int> echoes{0};
  // With a silence limit the sessions hand it to the keep-alive and end at
  // any tick after their first: one that reaches them means the client was
  // silent too long. Those ticks, by logged-in user.
  std::chrono::milliseconds silence_limit{0};
  std::map<std::int64_t, std::vector<std::chrono::steady_clock::time_point>> ticks_by_user;
};

// A stand-in for the request handling, built on the same interfaces:
// "login:<user>:<channel>" registers the session and follows the channel;
// "echo:<text>" answers Error <text>; "burst:<n>" answers five at once, two
// of them of about n bytes; "sleep:<ms>" keeps the session busy.
// Broadcasts are forwarded; a lag is answered with Error "lagged:<n>".
asio::awaitable<void> stand_in_session(ws::WsConnection connection, std::string client_ip, AppState& state,
                                       Registered* registered) {
  state.metrics->connection_count.fetch_add(1);
  // Also when the session's frame is destroyed without resuming.
  struct CountGuard {
    AppState& state;
    ~CountGuard() { state.metrics->connection_count.fetch_sub(1); }
  } count_guard{state};
  ws::SessionIo io = connection.start_session_io();
  SessionSources sources{ChannelStreams{}, std::nullopt, state.broadcast_tx->subscribe(), io.keepalive,
                         std::move(io.socket)};
  if (registered->silence_limit.count() > 0) {
    io.keepalive->set_silence_limit(registered->silence_limit);
    sources.last_activity = std::chrono::steady_clock::now();
  }
  int ticks = 0;
  std::optional<std::pair<std::int64_t, std::uint64_t>> login;
  for (bool running = true; running;) {
    SessionEvent event = co_await poll_session_events(sources, !sources.channels.empty(), false);
    if (auto* channel = std::get_if<SessionEvent::ChannelBroadcast>(&event.value)) {
      if (auto* message = std::get_if<ws::OutgoingMessage>(&channel->item)) {
        if (co_await io.messages.send(*message) != runtime::SendStatus::Sent) break;
      } else {
        std::string notice = "lagged:" + std::to_string(std::get<BroadcastLag>(channel->item).missed);
        running = co_await queue_text(io.messages, std::move(notice));
      }
    } else if (auto* server = std::get_if<SessionEvent::ServerBroadcast>(&event.value)) {
      if (co_await io.messages.send(server->message) != runtime::SendStatus::Sent) break;
    } else if (std::holds_alternative<SessionEvent::KeepAliveTick>(event.value)) {
      if (++ticks > 1 && registered->silence_limit.count() > 0) {
        std::lock_guard lock(registered->mutex);
        if (login) registered->ticks_by_user[login->first].push_back(std::chrono::steady_clock::now());
        break;
      }
      ws::OutgoingFrame ping{ws::OutgoingFrame::Ping{}};
      if (co_await io.frames.send(std::move(ping)) != runtime::SendStatus::Sent) break;
    } else if (auto* socket = std::get_if<SessionEvent::SocketMessage>(&event.value)) {
      const std::string& text = socket->item.payload;
      if (socket->item.kind == ws::SocketItem::Kind::End || socket->item.kind == ws::SocketItem::Kind::Error) break;
      if (socket->item.kind != ws::SocketItem::Kind::Text) continue;
      if (text.rfind("login:", 0) == 0) {
        connection.allow_full_messages();
        std::int64_t user = std::stoll(text.substr(6));
        std::int64_t channel = std::stoll(text.substr(text.rfind(':') + 1));
        std::uint64_t id = take_session_id(state);
        SessionHandle handle{id, io.messages, io.closer};
        add_session_handle(state, user, handle);
        sources.channels.add(channel, get_channel_broadcast(state, channel).subscribe());
        login.emplace(user, id);
        {
          std::lock_guard lock(registered->mutex);
          registered->by_user[user].push_back(handle);
        }
        std::string ready = "ready";
        running = co_await queue_text(io.messages, std::move(ready));
      } else if (text.rfind("echo:", 0) == 0) {
        registered->echoes.fetch_add(1);
        std::string echoed = text.substr(5);
        running = co_await queue_text(io.messages, std::move(echoed));
      } else if (text.rfind("burst:", 0) == 0) {
        // Small and large texts queued at once, so that they leave together.
        const std::size_t large = std::stoul(text.substr(6));
        for (std::string part : {std::string("first"), std::string(large, 'b'), std::string("third"),
                                 std::string(large + 1, 'd'), std::string("last")}) {
          if (!(running = co_await queue_text(io.messages, std::move(part)))) break;
        }
      } else if (text.rfind("sleep:", 0) == 0) {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(std::stoll(text.substr(6))));
        co_await timer.async_wait(asio::use_awaitable);
        std::string awake = "awake";
        running = co_await queue_text(io.messages, std::move(awake));
      }
    }
  }
  if (login) remove_user_session(state, login->first, login->second);
}

std::string error_json(const std::string& text) {
  return server_message_to_json(ServerMessage(ServerMessage::Error{text}));
}

class EndpointTest : public testing::StateTest {
 protected:
  void start(bool basic = true, ws::WsSettings settings = {}) {
    port = net::test::free_port();
    net::NetworkOptions options;
    options.ip = "127.0.0.1";
    options.port = port;
    options.no_tls = true;
    ws::SessionEntry entry = handlers::client_session_entry(state);
    if (!basic) {
      Registered* reg = &registered;
      entry = [reg, s = state](ws::WsConnection c, std::string ip) { return stand_in_session(std::move(c), std::move(ip), *s, reg); };
    }
    server->start(options, ws::build_ws_router(state->trust_proxy, entry, settings));
    ASSERT_TRUE(net::test::wait_listening(port));
  }

  // The stand-in session with a keep-alive period of 600 ms (the wheel's
  // steps are then 100 ms) and a silence limit of 1.5 s, so that the
  // keep-alive tests take seconds, not minutes.
  void start_with_short_keepalive() {
    ws::WsSettings settings;
    settings.keepalive_period = std::chrono::milliseconds(600);
    registered.silence_limit = std::chrono::milliseconds(1500);
    start(false, settings);
  }

  // A client of the stand-in session, logged in as `user` on `channel`.
  std::unique_ptr<WsClient> login(std::int64_t user, std::int64_t channel, int receive_buffer = 0) {
    auto client = std::make_unique<WsClient>(port, receive_buffer);
    client->send("login:" + std::to_string(user) + ":" + std::to_string(channel));
    EXPECT_EQ(client->read(), error_json("ready"));
    return client;
  }

  // Every test closes its clients; their sessions end on their own.
  void TearDown() override {
    for (int i = 0; i < 500 && state->metrics->connection_count.load() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(state->metrics->connection_count.load(), 0u);
    // The connection's reader and writer finish just after their session.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    StateTest::TearDown();
  }

  std::optional<net::test::TestServer> server{std::in_place};
  std::uint16_t port = 0;
  Registered registered;
};

TEST_F(EndpointTest, HandshakeRefusalsAndTheAcceptedAnswer) {
  start();
  const std::string upgrade =
      "Upgrade: websocket\r\nConnection: keep-alive, Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  struct Case {
    const char* name;
    std::string request;
    const char* status_line;
  };
  const Case cases[] = {
      {"plain GET", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"version 8", "GET / HTTP/1.1\r\nHost: x\r\n" + upgrade + "Sec-WebSocket-Version: 8\r\n\r\n",
       "HTTP/1.1 404 Not Found"},
      {"no key", "GET / HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 404 Not Found"},
      {"HEAD", "HEAD / HTTP/1.1\r\nHost: x\r\n" + upgrade + "Sec-WebSocket-Version: 13\r\n\r\n",
       "HTTP/1.1 404 Not Found"},
      {"POST", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed"},
      {"HTTP/1.0", "GET / HTTP/1.0\r\n" + upgrade + "Sec-WebSocket-Version: 13\r\n\r\n", "HTTP/1.0 404 Not Found"},
      // HTTP/1.1 requires a Host header, an upgrade too.
      {"no Host", "GET / HTTP/1.1\r\n" + upgrade + "Sec-WebSocket-Version: 13\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      // A subprotocol offer: still accepted, none chosen.
      {"valid", "GET / HTTP/1.1\r\nHost: x\r\n" + upgrade + "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: chat\r\n\r\n",
       "HTTP/1.1 101 Switching Protocols"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = net::test::connect_to(port);
    ASSERT_GE(fd, 0);
    ::send(fd, c.request.data(), c.request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[4096];
    while (answer.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.status_line) << answer;
    std::string lower = answer;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (std::string(c.name) == "valid") {
      EXPECT_NE(answer.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"), std::string::npos) << answer;
      EXPECT_EQ(lower.find("sec-websocket-protocol"), std::string::npos) << answer;
      EXPECT_EQ(lower.find("\r\nserver:"), std::string::npos) << answer;
    } else if (c.status_line == std::string("HTTP/1.1 404 Not Found")) {
      EXPECT_NE(lower.find("content-length: 0"), std::string::npos) << answer;
    }
  }
}

TEST_F(EndpointTest, HelloFirstThenKeepAlivePingsAndOneAnswerPerClientPing) {
  start();
  WsClient client(port);
  EXPECT_EQ(client.read(), R"({"Hello":{"version":"0.9.100","protocol_version":6,"min_protocol_version":6}})");
  EXPECT_EQ(state->metrics->connection_count.load(), 1u);
  ASSERT_TRUE(client.ping("are you there"));
  // Nothing else comes; the wait lets control frames arrive.
  EXPECT_FALSE(client.read(std::chrono::milliseconds(300)));
  EXPECT_EQ(client.pongs, std::vector<std::string>{"are you there"});
  ASSERT_FALSE(client.pings.empty());  // the first keep-alive tick is due at once
  EXPECT_EQ(client.pings[0], "");
}

TEST_F(EndpointTest, ASessionsEndTakesItsConnectionOffTheKeepAliveWheelAtOnce) {
  start();
  const auto executor = server->io().get_executor();
  auto entries_become = [&](std::size_t want) {
    for (int i = 0; i < 100 && ws::keepalive_entries(executor) != want; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ws::keepalive_entries(executor);
  };
  auto first = std::make_unique<WsClient>(port);
  auto second = std::make_unique<WsClient>(port);
  ASSERT_TRUE(first->read());
  ASSERT_TRUE(second->read());
  EXPECT_EQ(entries_become(2), 2u);
  // Long before the slot of either comes round again (a minute).
  first.reset();
  EXPECT_EQ(entries_become(1), 1u);
  second.reset();
  EXPECT_EQ(entries_become(0), 0u);
}

TEST_F(EndpointTest, TheWheelPingsAnAnsweringClientEveryPeriodAndHandsASilentOneToItsSessionInTime) {
  // A period of 600 ms: the wheel's steps are 100 ms, and its pings are
  // sent in batches of every connection due in a step.
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  start_with_short_keepalive();
  const Clock::time_point silent_from = Clock::now();
  auto silent = login(2, 6);
  const Clock::time_point silent_ready = Clock::now();
  auto answering = login(1, 6);
  // From here the answering client works on its socket itself: the client's
  // read cannot be taken up again once a time limit has cut it short.
  // Nothing but empty Pings comes, each answered with an empty masked Pong.
  std::vector<Clock::time_point> pings;
  const int fd = answering->socket().native_handle();
  const Clock::time_point until = Clock::now() + 3500ms;
  std::string unread;
  while (Clock::now() < until) {
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, 50) <= 0) continue;
    char bytes[256];
    const ssize_t n = ::recv(fd, bytes, sizeof bytes, 0);
    ASSERT_GT(n, 0);
    unread.append(bytes, static_cast<std::size_t>(n));
    for (; unread.size() >= 2; unread.erase(0, 2)) {
      ASSERT_EQ(unread.substr(0, 2), std::string("\x89\x00", 2));
      pings.push_back(Clock::now());
      const char pong[] = {'\x8A', '\x80', 1, 2, 3, 4};
      ASSERT_EQ(::send(fd, pong, sizeof pong, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof pong));
    }
  }
  std::map<std::int64_t, std::vector<Clock::time_point>> ticks;
  {
    std::lock_guard lock(registered.mutex);
    ticks = registered.ticks_by_user;
  }
  // The answering client: a Ping every period (the second one a step
  // early at most), none of them waking its session after the first.
  ASSERT_GE(pings.size(), 5u);
  for (std::size_t i = 1; i < pings.size(); ++i) EXPECT_LT(pings[i] - pings[i - 1], 600ms + 300ms) << i;
  EXPECT_EQ(ticks[1].size(), 0u);
  // The silent one: pinged by the wheel while within the limit, then its
  // session got the first tick after the limit and ended.
  ASSERT_EQ(ticks[2].size(), 1u);
  EXPECT_GT(ticks[2][0] - silent_from, 1500ms);
  EXPECT_LT(ticks[2][0] - silent_ready, 1500ms + 600ms + 500ms);
  EXPECT_FALSE(silent->read(2s));
  EXPECT_TRUE(silent->error);
  EXPECT_GE(silent->pings.size(), 1u);
}

// A frame as a client sends it (payloads under 126 bytes), masked unless
// told otherwise.
std::string client_frame(unsigned opcode, std::string_view payload, bool fin = true, bool masked = true) {
  std::string out;
  out += static_cast<char>((fin ? 0x80 : 0x00) | opcode);
  out += static_cast<char>((masked ? 0x80 : 0x00) | payload.size());
  const char key[4] = {0x11, 0x22, 0x33, 0x44};
  if (masked) out.append(key, 4);
  for (std::size_t i = 0; i < payload.size(); ++i) out += masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i];
  return out;
}

TEST_F(EndpointTest, PongsCountHoweverTheyArriveAndAnUnmaskedOneEndsTheConnection) {
  // Pongs that arrive alone are taken without the WebSocket library, the
  // others (broken across writes, sharing a write with a message) by it:
  // either way the client counts as heard and its session is not woken.
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  start_with_short_keepalive();
  const std::string pong = client_frame(0xA, "");
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // the answer to each Ping, write by write
    bool refused;
  };
  const Case cases[] = {
      {"alone", {pong}, false},
      {"two in one write", {pong + client_frame(0xA, std::string(125, 'p'))}, false},
      {"broken across writes", {pong.substr(0, 3), pong.substr(3)}, false},
      {"with a message", {pong + client_frame(0x1, "echo:x")}, false},
      {"unmasked", {std::string("\x8A\x00", 2)}, true},
  };
  struct Seen {
    std::unique_ptr<WsClient> client;
    int pings = 0;
    int echoes = 0;
    bool closed_with_1002 = false;
    bool ended = false;
    std::string unread;
  };
  std::vector<Seen> seen(std::size(cases));
  for (std::size_t i = 0; i < seen.size(); ++i) seen[i].client = login(static_cast<std::int64_t>(i + 1), 7);
  const Clock::time_point until = Clock::now() + 3500ms;
  while (Clock::now() < until) {
    std::vector<pollfd> fds;
    for (auto& c : seen) fds.push_back(pollfd{c.ended ? -1 : c.client->socket().native_handle(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      Seen& c = seen[i];
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char bytes[512];
      const ssize_t n = ::recv(fds[i].fd, bytes, sizeof bytes, 0);
      if (n <= 0) {
        c.ended = true;
        continue;
      }
      c.unread.append(bytes, static_cast<std::size_t>(n));
      // Server frames here are all short: a one-byte length.
      while (c.unread.size() >= 2 && c.unread.size() >= 2u + static_cast<unsigned char>(c.unread[1])) {
        const std::size_t size = 2u + static_cast<unsigned char>(c.unread[1]);
        const std::string frame = c.unread.substr(0, size);
        c.unread.erase(0, size);
        if (frame[0] == '\x88') {
          c.closed_with_1002 = frame.size() >= 4 && frame.substr(2, 2) == std::string("\x03\xEA", 2);
        } else if (frame[0] == '\x81') {
          EXPECT_EQ(frame.substr(2), error_json("x")) << cases[i].name;
          ++c.echoes;
        } else {
          ASSERT_EQ(frame, std::string("\x89\x00", 2)) << cases[i].name;
          ++c.pings;
          const std::vector<std::string>& writes = cases[i].writes;
          for (std::size_t w = 0; w < writes.size(); ++w) {
            if (w > 0) std::this_thread::sleep_for(20ms);
            ::send(fds[i].fd, writes[w].data(), writes[w].size(), MSG_NOSIGNAL);
          }
        }
      }
    }
  }
  std::map<std::int64_t, std::vector<Clock::time_point>> ticks;
  {
    std::lock_guard lock(registered.mutex);
    ticks = registered.ticks_by_user;
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const Seen& c = seen[i];
    const char* name = cases[i].name;
    if (cases[i].refused) {
      EXPECT_EQ(c.pings, 1) << name;
      EXPECT_TRUE(c.closed_with_1002) << name;
      EXPECT_TRUE(c.ended) << name;
      continue;
    }
    EXPECT_GE(c.pings, 5) << name;
    EXPECT_FALSE(c.ended) << name;
    EXPECT_EQ(ticks[static_cast<std::int64_t>(i + 1)].size(), 0u) << name;
    if (std::string(name) == "with a message") {
      EXPECT_GE(c.echoes, c.pings - 1) << name;
    }
  }
}

TEST_F(EndpointTest, FramesAndMessagesOverTheLimitsEndTheConnection) {
  start(false);
  {
    // Exactly 16 MiB in one frame is fine.
    auto client = login(1, 1);
    std::string big = "echo:" + std::string(ws::kMaxFrameSize - 5, 'a');
    ASSERT_TRUE(client->send(big));
    auto back = client->read(std::chrono::seconds(30));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), error_json(big.substr(5)).size());
  }
  {
    auto client = login(2, 1);
    client->send_frame(std::string(ws::kMaxFrameSize + 1, 'b'), true);
    EXPECT_FALSE(client->read(std::chrono::seconds(30)));
  }
  {
    // Five frames of 16 MiB: the message passes 64 MiB.
    auto client = login(3, 1);
    std::string piece(ws::kMaxFrameSize, 'c');
    for (int i = 0; i < 5 && client->send_frame(piece, i == 4); ++i) {
    }
    EXPECT_FALSE(client->read(std::chrono::seconds(30)));
  }
}

// Anyone may open a connection: until it has logged in, a message may hold
// 1 MiB, not the 64 MiB a member may send.
TEST_F(EndpointTest, BeforeLogInAMessageMayHoldOneMebibyte) {
  start(false);
  {
    WsClient client(port);
    const std::string most = "echo:" + std::string(ws::kMaxMessageSizeBeforeLogin - 5, 'm');
    ASSERT_TRUE(client.send(most));
    auto back = client.read();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), error_json(most.substr(5)).size());
  }
  {
    // One byte more, in two fragments: refused as soon as the second one
    // announces it, with the close code for a message too big.
    WsClient client(port);
    ASSERT_TRUE(client.send_frame("echo:" + std::string(512 * 1024, 'f'), false));
    client.send_frame(std::string(512 * 1024 - 4, 'f'), true);
    EXPECT_FALSE(client.read());
    EXPECT_EQ(client.close_reason().code, 1009);
  }
  {
    auto client = login(1, 1);
    const std::string big = "echo:" + std::string(2 * ws::kMaxMessageSizeBeforeLogin, 'b');
    ASSERT_TRUE(client->send(big));
    auto back = client->read();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), error_json(big.substr(5)).size());
  }
}

// The frame limit is checked beneath the WebSocket layer, as soon as a frame
// header announces more; the client still learns why it is closed.
TEST_F(EndpointTest, AFrameHeaderOverTheFrameLimitGetsCloseCode1009) {
  start(false);
  // Text, masked, 64-bit length 16 MiB + 1, then the mask key.
  const unsigned char header[] = {0x81, 0xFF, 0, 0, 0, 0, 0x01, 0x00, 0x00, 0x01, 1, 2, 3, 4};
  for (bool logged_in : {false, true}) {
    SCOPED_TRACE(logged_in ? "logged in" : "before log-in");
    auto client = logged_in ? login(1, 1) : std::make_unique<WsClient>(port);
    asio::write(client->socket(), asio::buffer(header));
    while (client->read()) {
    }
    EXPECT_EQ(client->close_reason().code, 1009);
  }
}

// Between messages a connection keeps no WebSocket state and reads the
// client's first bytes on its own; what comes next, however it is cut into
// writes, is taken as it was before: pipelined frames, a frame in pieces,
// control frames before a message, a fragmented message, a broken frame.
TEST_F(EndpointTest, WhatAClientSendsAfterASilenceIsTakenHoweverItArrives) {
  start(false);
  struct Case {
    const char* name;
    std::vector<std::string> writes;  // each written alone, a pause between
    std::vector<std::string> answers;
    std::vector<std::string> pongs;
    int close_code = 0;  // the connection ends with this code
  };
  const std::string ping = client_frame(0x9, "p1");
  const std::string pong = client_frame(0xA, "unasked");
  const std::string echo_a = client_frame(0x1, "echo:a");
  const std::string echo_b = client_frame(0x1, "echo:b");
  std::string long_pong = {'\x8A', '\xFE', 0, 124, 0, 0, 0, 0};
  long_pong += std::string(124, 'x');
  const Case cases[] = {
      {"two messages in one write", {echo_a + echo_b}, {"a", "b"}, {}},
      {"a message in three pieces", {echo_a.substr(0, 1), echo_a.substr(1, 5), echo_a.substr(6)}, {"a"}, {}},
      {"a ping alone, then a message", {ping, echo_b}, {"b"}, {"p1"}},
      {"a ping and a message in one write", {ping + echo_a}, {"a"}, {"p1"}},
      {"an unasked pong, then a message", {pong, echo_a}, {"a"}, {}},
      {"a message in two fragments", {client_frame(0x1, "echo:", false), client_frame(0x0, "ab")}, {"ab"}, {}},
      {"an unmasked frame", {client_frame(0x1, "echo:a", true, false)}, {}, {}, 1002},
      // A Pong's length in the 16-bit field, where it does not belong: not
      // taken for the Pong it would be.
      {"a pong of 124 bytes with a 16-bit length", {long_pong}, {}, {}, 1002},
  };
  std::int64_t user = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = login(user++, 1);
    for (const std::string& bytes : c.writes) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      asio::write(client->socket(), asio::buffer(bytes));
    }
    for (const std::string& answer : c.answers) EXPECT_EQ(client->read(), error_json(answer));
    if (c.close_code != 0) {
      EXPECT_FALSE(client->read());
      EXPECT_EQ(client->close_reason().code, c.close_code);
      continue;
    }
    // The session still answers, and nothing came in between.
    ASSERT_TRUE(client->send("echo:after"));
    EXPECT_EQ(client->read(), error_json("after"));
    EXPECT_EQ(client->pongs, c.pongs);
  }
}

TEST_F(EndpointTest, FanOutToOneUsersSessionsAndToAChannelKeepsOrder) {
  start(false);
  std::vector<std::unique_ptr<WsClient>> same_user, channel;
  for (int i = 0; i < 4; ++i) same_user.push_back(login(7, 100));
  for (int i = 0; i < 12; ++i) channel.push_back(login(1000 + i, 3));

  auto ch = get_channel_broadcast(*state, 3);
  test::ThreadedContext ctx;
  ctx.spawn([](std::shared_ptr<AppState> s, ServerBroadcast ch) -> asio::awaitable<void> {
    for (int i = 0; i < 100; ++i) {
      ws::OutgoingMessage dm = ws::share_message(ServerMessage(ServerMessage::Error{"dm " + std::to_string(i)}));
      co_await send_to_user(*s, 7, std::move(dm));
      publish(ch, ServerMessage(ServerMessage::Error{"chat " + std::to_string(i)}));
      if (i % 20 == 19) co_await test::yield();
    }
  }(state, ch));
  ctx.run();
  for (auto& client : same_user)
    for (int i = 0; i < 100; ++i) ASSERT_EQ(client->read(), error_json("dm " + std::to_string(i))) << i;
  for (auto& client : channel)
    for (int i = 0; i < 100; ++i) ASSERT_EQ(client->read(), error_json("chat " + std::to_string(i))) << i;
}

TEST_F(EndpointTest, ALaggingSessionIsToldHowManyItMissedAndGoesOnWithTheOldestKept) {
  start(false);
  auto client = login(5, 9);
  // While the session is busy with a long request, 300 messages are published.
  ASSERT_TRUE(client->send("sleep:1000"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto ch = get_channel_broadcast(*state, 9);
  for (int i = 0; i < 300; ++i) publish(ch, ServerMessage(ServerMessage::Error{std::to_string(i)}));
  EXPECT_EQ(client->read(), error_json("awake"));
  EXPECT_EQ(client->read(), error_json("lagged:172"));
  for (int i = 172; i < 300; ++i) ASSERT_EQ(client->read(), error_json(std::to_string(i)));
}

TEST_F(EndpointTest, AClientThatStopsReadingHoldsUpNobodyAndIsClosedWhenItsQueueStaysFull) {
  start(false);
  auto stuck = login(1, 4);
  auto reader = login(2, 4);
  auto ch = get_channel_broadcast(*state, 4);
  const std::string payload(64 * 1024, 'z');
  // The stuck client's socket, frame queue and message queue fill up; the
  // other client still receives every message in order.
  for (int i = 0; i < 400; ++i) {
    publish(ch, ServerMessage(ServerMessage::Error{std::to_string(i) + payload}));
    ASSERT_EQ(reader->read(), error_json(std::to_string(i) + payload)) << i;
  }
  std::optional<SessionHandle> found;
  {
    std::lock_guard lock(registered.mutex);
    found = registered.by_user.at(1).front();
  }
  SessionHandle handle = *found;
  test::ThreadedContext ctx;
  Delivery last = Delivery::Sent;
  ctx.spawn([](SessionHandle h, std::string payload, Delivery& out) -> asio::awaitable<void> {
    auto message = ws::share_message(ServerMessage(ServerMessage::Error{payload}));
    for (int i = 0; i < 5000 && out == Delivery::Sent; ++i) out = co_await deliver(h, message, std::chrono::milliseconds(300));
  }(handle, payload, last));
  ctx.run();
  EXPECT_EQ(last, Delivery::TimedOut);
  // Closed: after what was already on its way, the stuck client's reads end.
  int received = 0;
  while (stuck->read(std::chrono::seconds(10))) ++received;
  EXPECT_GT(received, 0);
  EXPECT_TRUE(reader->send("echo:still here"));
  EXPECT_EQ(reader->read(), error_json("still here"));
}

TEST_F(EndpointTest, AWriteThatMakesNoProgressForTheStallLimitEndsOnlyThatConnection) {
  // Far below the 30 s of a real server, so the bounded waits below can only
  // pass if the limit given here is the one applied.
  ws::WsSettings settings;
  settings.write_stall_limit = std::chrono::milliseconds(500);
  start(false, settings);
  auto stuck = login(1, 6, 4096);
  auto reader = login(2, 6);
  ASSERT_EQ(state->metrics->connection_count.load(), 2u);
  auto ch = get_channel_broadcast(*state, 6);
  // 16 MiB: more than the kernel buffers on both sides of the stuck client
  // hold, yet far less than its queues take, so its session never waits and
  // only the write can stall.
  const std::string payload(256 * 1024, 's');
  constexpr int kMessages = 64;
  for (int i = 0; i < kMessages; ++i) {
    publish(ch, ServerMessage(ServerMessage::Error{std::to_string(i) + payload}));
    ASSERT_EQ(reader->read(), error_json(std::to_string(i) + payload)) << i;
  }
  for (int i = 0; i < 500 && state->metrics->connection_count.load() > 1; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(state->metrics->connection_count.load(), 1u);

  // The other client is served as before.
  publish(ch, ServerMessage(ServerMessage::Error{"after"}));
  EXPECT_EQ(reader->read(), error_json("after"));
  EXPECT_TRUE(reader->send("echo:still here"));
  EXPECT_EQ(reader->read(), error_json("still here"));

  // The stuck client gets what had reached the kernel, then the end.
  int received = 0;
  while (received <= kMessages && stuck->read(std::chrono::seconds(10))) ++received;
  EXPECT_LT(received, kMessages);
  EXPECT_TRUE(stuck->error);
}

TEST_F(EndpointTest, AClientThatReadsNoAnswersHasNoMoreRequestsTakenUntilItsConnectionEnds) {
  // The stall limit ends the connection soon after the client's writes stop
  // getting through, which ends the test's sending too.
  ws::WsSettings settings;
  settings.write_stall_limit = std::chrono::milliseconds(4000);
  start(false, settings);
  // 60 requests of 512 KiB, each answered with as much: past what the
  // kernel's buffers hold (a few megabytes), every answer would wait in the
  // server's queues, which hold thousands.
  WsClient stuck(port, 4096);
  const std::string request = "echo:" + std::string(512 * 1024, 'e');
  int sent = 0;
  while (sent < 60 && stuck.send(request)) ++sent;
  EXPECT_LT(sent, 60);
  EXPECT_LE(registered.echoes.load(), 16) << sent << " requests sent";

  // Another client is served as before.
  WsClient other(port);
  ASSERT_TRUE(other.send("echo:still here"));
  EXPECT_EQ(other.read(), error_json("still here"));
}

// Large texts leave from where they are, between the bytes buffered around
// them: whole and in order, also through a small receive window that takes
// each write in pieces.
TEST_F(EndpointTest, LargeMessagesInABurstArriveWholeAndInOrder) {
  start(false);
  for (int window : {0, 4096}) {
    SCOPED_TRACE(window);
    WsClient client(port, window);
    ASSERT_TRUE(client.send("burst:100000"));
    EXPECT_EQ(client.read(), error_json("first"));
    EXPECT_EQ(client.read(), error_json(std::string(100000, 'b')));
    EXPECT_EQ(client.read(), error_json("third"));
    EXPECT_EQ(client.read(), error_json(std::string(100001, 'd')));
    EXPECT_EQ(client.read(), error_json("last"));
  }
}

TEST_F(EndpointTest, StoppingTheServerFreesTheSessionsStillConnected) {
  start(false);
  // Two logged in on one channel, one not logged in; all three sessions are
  // suspended in their event poll, their forwarders and writers in their
  // queues.
  auto first = login(1, 8);
  auto second = login(2, 8);
  WsClient anonymous(port);
  ASSERT_TRUE(anonymous.send("echo:here"));
  ASSERT_EQ(anonymous.read(), error_json("here"));
  ASSERT_EQ(state->metrics->connection_count.load(), 3u);

  // Stops the io_context and destroys it with everything still pending.
  server.reset();

  // Every session's frame is gone, and with it every queue, connection and
  // task that held the shared state: only the test's own reference is left.
  EXPECT_EQ(state->metrics->connection_count.load(), 0u);
  EXPECT_EQ(state.use_count(), 1);
  std::lock_guard lock(registered.mutex);
  for (const auto& [user, handles] : registered.by_user)
    for (const SessionHandle& handle : handles) EXPECT_TRUE(handle.sender.is_closed()) << user;
}

TEST_F(EndpointTest, TenFailedLoginsBanTheAddressAndItsNextConnectionIsRefused) {
  start();
  test::ThreadedContext ctx;
  ctx.spawn([](std::shared_ptr<AppState> s) -> asio::awaitable<void> {
    for (int i = 0; i < 10; ++i) {
      std::string address = "127.0.0.1";
      co_await record_failed_login(*s, std::move(address));
    }
  }(state));
  ctx.run();
  WsClient client(port);
  EXPECT_EQ(client.read(), error_json(connection_refused_text("Rate limit exceeded")));
  EXPECT_FALSE(client.read());
  EXPECT_TRUE(client.pings.empty());
  EXPECT_EQ(client.error, boost::beast::websocket::error::closed);
}

// The address check is answered from memory once an address has been
// checked, and every change of the bans reaches the next connection: a ban
// added, lifted, and one that has ended.
TEST_F(EndpointTest, AddressBansTakeEffectAtTheNextConnectionWhileTheCheckIsKept) {
  start();
  const std::string hello = R"({"Hello":{"version":"0.9.100","protocol_version":6,"min_protocol_version":6}})";
  auto admitted = [&] {
    WsClient client(port);
    return client.read() == hello;
  };
  auto refused_for = [&](const std::string& reason) {
    WsClient client(port);
    return client.read() == error_json(connection_refused_text(reason)) && !client.read();
  };
  ASSERT_TRUE(admitted());
  auto kept = db::cached_ip_ban(*state->db, "127.0.0.1");
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);

  ASSERT_TRUE(db::ban_ip(*state->db, "127.0.0.1", "flood", 60));
  EXPECT_TRUE(refused_for("flood"));
  kept = db::cached_ip_ban(*state->db, "127.0.0.1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "flood");
  EXPECT_TRUE(refused_for("flood"));

  ASSERT_TRUE(db::unban_ip(*state->db, "127.0.0.1"));
  EXPECT_TRUE(admitted());

  // Written by any statement, and ending in a second: refused until then,
  // from the kept answer, and admitted after, when the check purges it.
  const DateTime now = DateTime::now();
  exec("INSERT INTO ip_bans (ip, reason, banned_at, banned_until) VALUES ('127.0.0.1', 'brief', '" +
       db::time_text(now) + "', '" + db::time_text(DateTime{now.seconds + 1, now.nanos}) + "')");
  EXPECT_TRUE(refused_for("brief"));
  EXPECT_TRUE(refused_for("brief"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_TRUE(admitted());
  auto connection = state->db->acquire();
  ASSERT_TRUE(connection);
  auto rows = (*connection)->prepare("SELECT COUNT(*) FROM ip_bans");
  ASSERT_TRUE(rows);
  auto count = rows->fetch_optional([](const db::Statement& row) { return row.get_int64(0); });
  ASSERT_TRUE(count && *count);
  EXPECT_EQ(**count, 0);
}

// A real session's start schedules a token refresh and its end, as the
// user's last, takes it again, with the task that served it: a client that
// reconnects all day leaves nothing behind.
TEST_F(EndpointTest, TheEndOfALoggedInSessionLeavesNoRefreshOrTaskBehind) {
  ASSERT_TRUE(db::seed_defaults(*state->db));
  const std::int64_t user = add_user("grace");
  start();
  auto token = create_session_token(state->jwt_secret, user, "grace", 0);
  ASSERT_TRUE(token);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    {
      WsClient client(port);
      ASSERT_TRUE(client.send(R"({"Auth":{"TokenLogin":{"token":")" + *token + R"(","protocol_version":6}}})"));
      bool ready = false;
      while (!ready) {
        auto message = client.read();
        ASSERT_TRUE(message);
        ready = message->find("\"SessionReady\"") != std::string::npos;
      }
      EXPECT_EQ(state->token_refreshes->size(), 1u);
      EXPECT_TRUE(state->token_refreshes->served());
    }
    bool clean = false;
    for (int i = 0; i < 250 && !clean; ++i) {
      clean = state->metrics->connection_count.load() == 0 && state->token_refreshes->size() == 0 &&
              !state->token_refreshes->served() && state->token_refreshes.use_count() == 1 &&
              !state->user_sessions->contains(user);
      if (!clean) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(clean) << "refreshes " << state->token_refreshes->size() << ", state copies "
                       << state->token_refreshes.use_count();
  }
}

net::Request request_from(std::string peer, std::vector<std::pair<std::string, std::string>> headers) {
  net::Request request;
  request.remote.ip = std::move(peer);
  for (auto& [name, value] : headers) request.headers.add(name, value);
  return request;
}

TEST(ClientAddress, PeerOrTheProxysEntry) {
  struct Case {
    const char* name;
    bool trust;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* expected;
  };
  const Case cases[] = {
      {"no trust", false, {{"X-Forwarded-For", "203.0.113.7"}}, "10.9.8.7"},
      {"one entry", true, {{"X-Forwarded-For", "203.0.113.7"}}, "203.0.113.7"},
      {"proxy appended the last", true, {{"x-forwarded-for", "6.6.6.6, 203.0.113.7"}}, "203.0.113.7"},
      {"last header counts", true, {{"X-Forwarded-For", "1.1.1.1"}, {"X-Forwarded-For", "2.2.2.2"}}, "2.2.2.2"},
      {"IPv6 canonical", true, {{"X-Forwarded-For", "  2001:DB8:0:0::1 \t"}}, "2001:db8::1"},
      {"mapped", true, {{"X-Forwarded-For", "::FFFF:192.0.2.1"}}, "::ffff:192.0.2.1"},
      {"word", true, {{"X-Forwarded-For", "unknown"}}, "10.9.8.7"},
      {"port", true, {{"X-Forwarded-For", "203.0.113.7:80"}}, "10.9.8.7"},
      {"brackets", true, {{"X-Forwarded-For", "[2001:db8::1]"}}, "10.9.8.7"},
      {"zone", true, {{"X-Forwarded-For", "fe80::1%eth0"}}, "10.9.8.7"},
      {"leading zero", true, {{"X-Forwarded-For", "01.2.3.4"}}, "10.9.8.7"},
      {"empty last entry", true, {{"X-Forwarded-For", "203.0.113.7,"}}, "10.9.8.7"},
      {"control character", true, {{"X-Forwarded-For", "203.0.113.7\x01"}}, "10.9.8.7"},
      {"no header", true, {}, "10.9.8.7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ws::determine_client_ip(request_from("10.9.8.7", c.headers), c.trust), c.expected);
  }
}

}  // namespace
}  // namespace qm::session
