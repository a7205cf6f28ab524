// The voice relay over real loopback UDP sockets: the relay task on its own
// thread, members as plain UDP sockets.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "media/voice_datagram.hpp"
#include "voice_server/relay_loop.hpp"
#include "voice_server/voice_server.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using qm::VoiceData;
using qm::voice::VoiceServer;

std::string frame(std::int64_t user, std::int64_t channel, std::uint32_t sequence = 1) {
  return qm::encode_voice_data(
      VoiceData::AudioFrame{qm::AudioFrame{user, channel, sequence, {1, 2, 3}, 1000 + sequence}});
}

std::string handshake(std::int64_t user, std::string_view token) {
  return qm::encode_voice_data(VoiceData::Handshake{user, std::string(token)});
}

// One member's client: a UDP socket on the loopback.
class Client {
 public:
  Client() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    timeval limit{2, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~Client() { ::close(fd_); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string_view datagram, std::uint16_t port) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ASSERT_EQ(::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(datagram.size()));
  }

  // The next datagram, or nothing within two seconds.
  std::optional<std::string> receive() const {
    std::string buffer(65536, '\0');
    const ssize_t got = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (got < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(got));
    return buffer;
  }

 private:
  int fd_;
};

class VoiceRelay : public ::testing::Test {
 protected:
  void SetUp() override {
    udp::socket socket(*io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = socket.local_endpoint().port();
    server_ = std::make_shared<VoiceServer>(std::move(socket), 4077);
    asio::co_spawn(*io_, qm::voice::run_voice_server(server_), [this](std::exception_ptr) { ended_.set_value(); });
    thread_ = std::thread([this] { io_->run(); });
  }

  void TearDown() override {
    io_->stop();
    thread_.join();
    server_.reset();
    io_.reset();
  }

  // Issues a token, lists the user in the channel and hand-shakes from `client`.
  void join(const Client& client, std::int64_t user, std::int64_t channel, bool can_speak = true) {
    auto token = server_->issue_voice_token(user);
    ASSERT_TRUE(token.ok());
    server_->add_voice_participant(user, channel, can_speak);
    client.send(handshake(user, *token), port_);
  }

  // The relay handles datagrams in the order they arrive: when the marker
  // sent after something comes first, that something produced nothing.
  void expect_next(const Client& receiver, const std::string& expected) {
    auto got = receiver.receive();
    ASSERT_TRUE(got.has_value()) << "nothing received, expected " << expected;
    EXPECT_EQ(*got, expected);
  }

  std::unique_ptr<asio::io_context> io_ = std::make_unique<asio::io_context>();
  std::shared_ptr<VoiceServer> server_;
  std::uint16_t port_ = 0;
  std::promise<void> ended_;
  std::thread thread_;
};

TEST_F(VoiceRelay, FrameGoesEncodedAfreshToTheOtherRegisteredMembersOfItsChannel) {
  Client a, b, c, d, e, silent;
  join(a, 1, 10);
  join(b, 2, 10);
  join(c, 3, 10);
  ASSERT_TRUE(server_->issue_voice_token(5).ok());  // listed, never hand-shaken
  server_->add_voice_participant(5, 10, true);
  join(d, 4, 11);
  join(e, 6, 11);

  // Any readable form comes out as the canonical text, every field unchanged.
  a.send("{\"AudioFrame\": [1, 10, 7, [0, 255, 16], 18446744073709551615]} \r\n", port_);
  const std::string relayed =
      R"({"AudioFrame":{"user_id":1,"channel_id":10,"sequence":7,"data":[0,255,16],"timestamp":18446744073709551615}})";
  expect_next(b, relayed);
  expect_next(c, relayed);

  // Neither the sender nor another channel received it.
  b.send(frame(2, 10), port_);
  expect_next(a, frame(2, 10));
  expect_next(c, frame(2, 10));
  e.send(frame(6, 11), port_);
  expect_next(d, frame(6, 11));
  EXPECT_EQ(server_->active_channel_count(), 2u);
}

// Frames read in one batch leave grouped by member, each member's run as one
// segmented send: every member still gets every frame as its own datagram,
// unchanged and in arrival order.
TEST_F(VoiceRelay, FramesOfOneBatchReachEachMemberSeparatelyInOrder) {
  Client a, b, c;
  join(a, 1, 15);
  join(b, 2, 15);
  join(c, 3, 15);
  b.send(frame(2, 15), port_);  // the handshakes are done once this is relayed
  expect_next(a, frame(2, 15));
  expect_next(c, frame(2, 15));

  // The relay's thread is held while the frames queue up, so that it reads
  // them together.
  std::promise<void> release;
  std::promise<void> held;
  asio::post(*io_, [&] {
    held.set_value();
    release.get_future().wait();
  });
  held.get_future().wait();
  std::vector<std::string> from_a, from_b;
  for (std::uint32_t i = 0; i < 12; ++i) {
    // Two sizes, so that the runs are cut where the size changes.
    from_a.push_back(frame(1, 15, 100 + i));
    from_b.push_back(frame(2, 15, i < 6 ? 200 + i : 2000 + i));
    a.send(from_a.back(), port_);
    b.send(from_b.back(), port_);
  }
  release.set_value();

  for (std::size_t i = 0; i < from_a.size(); ++i) {
    expect_next(c, from_a[i]);
    expect_next(c, from_b[i]);
  }
  for (const std::string& sent : from_b) expect_next(a, sent);
  for (const std::string& sent : from_a) expect_next(b, sent);
}

TEST_F(VoiceRelay, HandshakeRegistersOnlyWithTheUsersCurrentToken) {
  Client listener, speaker;
  join(listener, 1, 20);
  join(speaker, 2, 20);
  auto other = server_->issue_voice_token(3);
  ASSERT_TRUE(other.ok());

  struct Case {
    std::string name;
    std::int64_t user;
    bool issue;
    std::string token;  // "$new": the token just issued, "$old": the one before it
  };
  const std::vector<Case> cases = {
      {"no token issued", 100, false, "00000000-0000-4000-8000-000000000000"},
      {"wrong token", 101, true, "00000000-0000-4000-8000-000000000000"},
      {"another user's token", 102, true, *other},
      {"token issued before the current one", 103, true, "$old"},
      {"empty token", 104, true, ""},
      {"current token", 105, true, "$new"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& test = cases[i];
    SCOPED_TRACE(test.name);
    Client member;
    std::string token = test.token;
    if (test.issue) {
      auto old = server_->issue_voice_token(test.user);
      auto current = server_->issue_voice_token(test.user);
      ASSERT_TRUE(old.ok() && current.ok());
      EXPECT_NE(*old, *current);
      if (token == "$old") token = *old;
      if (token == "$new") token = *current;
    }
    server_->add_voice_participant(test.user, 20, true);
    member.send(handshake(test.user, token), port_);
    member.send(frame(test.user, 20), port_);
    speaker.send(frame(2, 20, static_cast<std::uint32_t>(i)), port_);
    if (test.token == "$new") expect_next(listener, frame(test.user, 20));
    expect_next(listener, frame(2, 20, static_cast<std::uint32_t>(i)));
    server_->remove_voice_participant(test.user, 20);
  }
}

TEST_F(VoiceRelay, RegistrationFollowsTheLatestHandshakeAndANewTokenForgetsIt) {
  Client listener, first, second;
  join(listener, 1, 30);
  auto token = server_->issue_voice_token(2);
  ASSERT_TRUE(token.ok());
  server_->add_voice_participant(2, 30, true);

  first.send(handshake(2, *token), port_);
  second.send(frame(2, 30, 1), port_);  // not the registered address
  first.send(frame(2, 30, 2), port_);
  expect_next(listener, frame(2, 30, 2));

  second.send(handshake(2, *token), port_);
  first.send(frame(2, 30, 3), port_);  // moved away from here
  second.send(frame(2, 30, 4), port_);
  expect_next(listener, frame(2, 30, 4));

  auto renewed = server_->issue_voice_token(2);
  ASSERT_TRUE(renewed.ok());
  second.send(frame(2, 30, 5), port_);          // address forgotten
  second.send(handshake(2, *token), port_);     // the old token no longer counts
  second.send(frame(2, 30, 6), port_);
  second.send(handshake(2, *renewed), port_);
  second.send(frame(2, 30, 7), port_);
  expect_next(listener, frame(2, 30, 7));
}

TEST_F(VoiceRelay, FramesThatAreNotRelayed) {
  Client listener, speaker, member, muted;
  join(listener, 1, 40);
  join(speaker, 2, 40);
  join(member, 3, 41);
  join(muted, 4, 40, /*can_speak=*/false);

  member.send(frame(3, 40), port_);  // a channel it is not in
  member.send(frame(9, 41), port_);  // another user's id
  muted.send(frame(4, 40), port_);   // no speak_voice there
  speaker.send(qm::encode_voice_data(VoiceData::Silence{2, 40, 20}), port_);
  listener.send(frame(1, 42), port_);  // no such channel
  speaker.send("not json", port_);
  speaker.send(frame(2, 40, 9), port_);
  expect_next(listener, frame(2, 40, 9));
  expect_next(muted, frame(2, 40, 9));  // it still hears the others
}

TEST_F(VoiceRelay, DatagramLongerThanTheBufferIsDroppedUnread) {
  Client listener, speaker;
  join(listener, 1, 50);
  join(speaker, 2, 50);
  // Trailing white space is allowed, so only the length decides.
  std::string padded = frame(2, 50, 1);
  padded.resize(qm::voice::kVoiceDatagramBytes, ' ');
  std::string oversize = frame(2, 50, 2);
  oversize.resize(qm::voice::kVoiceDatagramBytes + 1, ' ');
  speaker.send(padded, port_);
  speaker.send(oversize, port_);
  speaker.send(frame(2, 50, 3), port_);
  expect_next(listener, frame(2, 50, 1));
  expect_next(listener, frame(2, 50, 3));
}

TEST_F(VoiceRelay, AddingTwiceListsOnce) {
  Client a, b;
  join(a, 1, 60);
  join(b, 2, 60);
  server_->add_voice_participant(2, 60, true);
  a.send(frame(1, 60, 1), port_);
  a.send(frame(1, 60, 2), port_);
  expect_next(b, frame(1, 60, 1));
  expect_next(b, frame(1, 60, 2));
  EXPECT_EQ(server_->active_channel_count(), 1u);
}

TEST_F(VoiceRelay, RemovalForgetsTokenAndAddressEvenFromAnotherChannel) {
  Client a, b, c;
  join(a, 1, 70);
  join(b, 2, 70);
  join(c, 3, 70);
  auto token = server_->issue_voice_token(2);  // b hand-shakes with it below
  ASSERT_TRUE(token.ok());
  b.send(handshake(2, *token), port_);

  server_->remove_voice_participant(2, 71);  // b is not listed in 71
  b.send(frame(2, 70, 1), port_);            // no registered address any more
  b.send(handshake(2, *token), port_);       // nor a token
  b.send(frame(2, 70, 2), port_);
  a.send(frame(1, 70, 3), port_);            // b is still listed but has no address
  expect_next(c, frame(1, 70, 3));
  c.send(frame(3, 70, 4), port_);
  expect_next(a, frame(3, 70, 4));

  join(b, 2, 70);
  c.send(frame(3, 70, 5), port_);
  expect_next(b, frame(3, 70, 5));  // and nothing before it

  server_->remove_voice_participant(1, 70);
  server_->remove_voice_participant(2, 70);
  EXPECT_EQ(server_->active_channel_count(), 1u);
  server_->remove_voice_participant(3, 70);
  EXPECT_EQ(server_->active_channel_count(), 0u);
}

TEST_F(VoiceRelay, DisconnectLeavesEveryChannelAndPrintsItsLine) {
  Client a, b, c;
  join(a, 1, 80);
  join(b, 2, 80);
  server_->add_voice_participant(2, 81, true);
  join(c, 3, 82);
  ASSERT_EQ(server_->active_channel_count(), 3u);

  testing::internal::CaptureStdout();
  server_->disconnect_voice_user(2);
  server_->disconnect_voice_user(99);  // in no channel: the line all the same
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Disconnected user 2 from voice server\nDisconnected user 99 from voice server\n");
  EXPECT_EQ(server_->active_channel_count(), 2u);  // 81 held only user 2

  b.send(frame(2, 80, 1), port_);
  a.send(frame(1, 80, 2), port_);  // b: no address; nobody else in 80
  join(b, 2, 80);
  a.send(frame(1, 80, 3), port_);
  expect_next(b, frame(1, 80, 3));
  b.send(frame(2, 80, 4), port_);
  expect_next(a, frame(2, 80, 4));
}

// The socket gone for good ends the relay with one error line.
TEST_F(VoiceRelay, ClosedSocketEndsTheRelay) {
  testing::internal::CaptureStdout();
  asio::post(*io_, [this] { server_->socket().close(); });
  const bool ended = ended_.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ended);
  const std::string line = "Voice server error: ";
  const auto first = out.find(line);
  ASSERT_NE(first, std::string::npos) << out;
  EXPECT_EQ(out.find(line, first + 1), std::string::npos) << out;
}

TEST(VoiceTokens, AreFreshUuidVersion4Texts) {
  asio::io_context io;
  VoiceServer server(udp::socket(io), 4077);
  std::string previous;
  for (int i = 0; i < 20; ++i) {
    auto token = server.issue_voice_token(1);
    ASSERT_TRUE(token.ok());
    const std::string& t = *token;
    ASSERT_EQ(t.size(), 36u) << t;
    for (std::size_t k = 0; k < t.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(t[k], '-') << t;
      } else {
        EXPECT_TRUE((t[k] >= '0' && t[k] <= '9') || (t[k] >= 'a' && t[k] <= 'f')) << t;
      }
    }
    EXPECT_EQ(t[14], '4') << t;
    EXPECT_NE(std::string_view("89ab").find(t[19]), std::string_view::npos) << t;
    EXPECT_NE(t, previous);
    previous = t;
  }
  EXPECT_EQ(server.port(), 4077);
}

}  // namespace
