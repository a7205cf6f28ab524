// The video relay over real loopback UDP: a real store for names and
// permissions, the relay loop on a small thread pool, clients as plain
// sockets.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "db/groups.hpp"
#include "db/seed.hpp"
#include "runtime/blocking_pool.hpp"
#include "media/video_datagram.hpp"
#include "qm-server/tests/support/db_test_support.hpp"
#include "video_server/permission_check.hpp"
#include "video_server/relay_loop.hpp"
#include "video_server/video_server.hpp"

namespace qm::video {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// Ids of the rows `SetUp` inserts. Only the first three users are put in the group that holds the
// channel rights.
constexpr std::int64_t kChannel = 5;
constexpr std::int64_t kStreamer = 10;
constexpr std::int64_t kViewer = 11;
constexpr std::int64_t kOtherViewer = 12;
constexpr std::int64_t kOutsider = 13;  // no rights at all

// A video fragment: byte 0 is 1, bytes 1 to 8 hold the id least significant byte first, byte 19
// holds the flags, byte 20 is fixed, and byte 21 holds a marker that keeps otherwise equal
// fragments apart. As the cases below show, flags 1, 5 and 7 reach layers 0, 4 and 6, so the
// lowest bit does not choose the layer.
Bytes fragment(std::int64_t id, std::uint8_t flags, std::uint8_t marker) {
  Bytes out(kVideoFragmentHeaderSize + 2, 0);
  out[0] = 1;
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(id) >> (8 * i));
  out[19] = flags;
  out[20] = 0xAB;
  out[21] = marker;
  return out;
}

// A datagram whose byte 0 is 9, followed by the id in the same byte order as `fragment`, with
// every other byte set to the marker. A `size` of 10 ends right after the id.
Bytes audio(std::int64_t id, std::size_t size, std::uint8_t marker) {
  Bytes out(size, marker);
  out[0] = 9;
  for (int i = 0; i < 8; ++i) out[1 + i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(id) >> (8 * i));
  return out;
}

Bytes control(PacketKind kind, std::int64_t id, const VideoData& body) {
  return encode_video_datagram(static_cast<std::uint8_t>(kind), id, body);
}
// Takes a raw kind number, so tests can send kinds as bare numbers, for example the 4 that `join`
// pairs with a handshake body.
Bytes control(std::uint8_t kind, std::int64_t id, const VideoData& body) {
  return encode_video_datagram(kind, id, body);
}

// A client's UDP socket on the loopback.
class Peer {
 public:
  // Bound to port 0 on the loopback, so the kernel picks a free port, which `port()` reads back.
  Peer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  ~Peer() { ::close(fd_); }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::uint16_t port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
  }

  void send(const Bytes& datagram, std::uint16_t port) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    ::sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

  // The next datagram, or none within the limit.
  std::optional<Bytes> receive(std::chrono::milliseconds limit = 2s) const {
    // Splits the limit into seconds and microseconds, for example 2 s gives {2, 0} and 100 ms
    // gives {0, 100000}. The limit is set again on every call because each call may use a
    // different one.
    timeval timeout{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // 65,536 bytes is larger than any UDP payload, so `recv` never truncates a datagram.
    Bytes buffer(65'536);
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

  // The next datagram must be a demand update to `streamer` for the layer.
  void expect_demand(std::int64_t streamer, std::uint8_t quality, bool active) const {
    auto got = receive();
    ASSERT_TRUE(got) << "no demand update for layer " << int(quality);
    // Compares whole bytes, so the header id, the layer and the flag must all match.
    EXPECT_EQ(*got, control(PacketKind::DemandUpdate, streamer, VideoData::DemandUpdate{quality, active}));
  }

 private:
  int fd_ = -1;
};

// Collects the relay's event lines.
class Lines {
 public:
  // The sink captures `this`, so this object has to outlive the server it is given to.
  LogSink sink() {
    return [this](std::string line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
      changed_.notify_all();
    };
  }
  // Waits until `count` lines were written and returns them all.
  std::vector<std::string> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Gives up after 5 s and returns what it has, so a shortfall shows up in the caller's
    // comparison rather than as a hang.
    changed_.wait_for(lock, 5s, [&] { return lines_.size() >= count; });
    return lines_;
  }
  // Waits for the line after the last one this returned ("" after 5 s).
  std::string next() {
    std::unique_lock lock(mutex_);
    // `read_` is a cursor of its own; `wait_for` neither reads nor moves it.
    if (!changed_.wait_for(lock, 5s, [&] { return lines_.size() > read_; })) return "";
    return lines_[read_++];
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::size_t read_ = 0;
};

// Runs a real `VideoServer` on a loopback socket, with two threads working `io_`, a store for
// names and rights, and a clock the test moves by hand. Helpers register peers and subscriptions
// by sending the same datagrams a client would. Each helper waits for the effect it expects, so
// later steps find the state in place.
class VideoRelayTest : public db::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    ASSERT_TRUE(db::seed_defaults(*db));
    add_user(kStreamer, "streamer", "Streamer");
    add_user(kViewer, "viewer", "Viewer");
    add_user(kOtherViewer, "other", "Other");
    add_user(kOutsider, "outsider", "Outsider");
    exec("INSERT INTO channels (id, name, created_by, created_at) VALUES (?, 'Hall', ?, 'x')", kChannel, kStreamer);
    // The group holds both rights on `kChannel` only. `kOutsider` is left out of it, which makes
    // that user the only one the rights checks refuse.
    auto group = db::create_group(*db, "Members", std::nullopt, std::nullopt, 1);
    ASSERT_TRUE(group) << group.error().display();
    for (auto permission : {db::Permission::ViewChannel, db::Permission::JoinVoice}) {
      auto granted = db::grant_group_permission(*db, *group, permission, kChannel);
      ASSERT_TRUE(granted) << granted.error().display();
    }
    for (auto user : {kStreamer, kViewer, kOtherViewer}) {
      auto added = db::add_user_to_group(*db, user, *group);
      ASSERT_TRUE(added) << added.error().display();
    }

    udp::socket socket(io_, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    // The server gets a non-blocking socket with the port already bound; `port_` is read from the
    // server after that.
    socket.non_blocking(true);
    VideoServerOptions options{store_permission_check(db), lines_.sink(),
                               [this] { return runtime::Instant(std::chrono::steady_clock::duration(now_.load())); }};
    server_ = std::make_shared<VideoServer>(std::move(socket), db, std::move(options));
    port_ = server_->port();
    spawn_video_server(io_.get_executor(), server_);
    // Two threads run `io_`, so the server's handlers may run at the same time as each other.
    // `work_` keeps `run` from returning while the server is idle.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    // The order matters. The store's pool is shut down before the threads stop, and the server is
    // released only after the threads have joined. That way no handler is still running when the
    // server and the store are destroyed.
    work_.reset();
    // The store's threads finish first, so that none of their name lookups
    // hands its result to a context that is gone.
    db->blocking_pool().shutdown();
    io_.stop();
    for (auto& thread : threads_) thread.join();
    server_.reset();
    DatabaseTest::TearDown();
  }

  void add_user(std::int64_t id, const std::string& name, const std::string& display) {
    exec("INSERT INTO users (id, username, display_name, password_hash, created_at, last_seen) "
         "VALUES (?, ?, ?, 'x', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')",
         id, name, display);
  }

  // Issues the user a token and registers `peer` as the user's address.
  std::string join(const Peer& peer, std::int64_t user) {
    std::string token = server_->issue_video_token(user);
    peer.send(control(4, user, VideoData::Handshake{user, token}), port_);
    // The handshake is handled asynchronously, so the helper polls until the server holds the
    // address.
    wait_until([&] { return server_->address_of(user).has_value(); });
    return token;
  }

  template <class F>
  void wait_until(F done) {
    // Polls for at most 500 × 5 ms = 2.5 s. Because the assert sits inside a helper, a failure
    // ends only the helper, not the test.
    for (int i = 0; i < 500 && !done(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(done());
  }

  // Subscribes and reads the demand update it causes at the streamer.
  void subscribe(const Peer& viewer, std::int64_t viewer_id, const std::string& token, const Peer& streamer,
                 std::uint8_t quality) {
    viewer.send(control(PacketKind::Subscribe, viewer_id, VideoData::Subscribe{kStreamer, quality, token}), port_);
    // Reads an active demand update at the streamer right away, so every use expects the
    // subscription to be new.
    streamer.expect_demand(kStreamer, quality, true);
  }

  void advance(std::chrono::milliseconds by) {
    // Converts the step to `steady_clock` ticks, the unit `now_` is kept in.
    now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(by).count();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<VideoServer> server_;
  std::uint16_t port_ = 0;
  Lines lines_;
  // Starts at the real clock and is atomic because the server's threads read it while the test
  // thread writes it.
  std::atomic<std::chrono::steady_clock::rep> now_{std::chrono::steady_clock::now().time_since_epoch().count()};
};


TEST_F(VideoRelayTest, ControlMessagesAreAcceptedByTokenOrByRegisteredAddress) {
  Peer streamer, viewer, elsewhere, third;
  const std::string token = join(streamer, kStreamer);
  // Layer 6: a stream stop leaves it in place.
  subscribe(viewer, kViewer, join(viewer, kViewer), streamer, 6);

  // A wrong token is dropped and the registration stays.
  elsewhere.send(control(4, kStreamer, VideoData::Handshake{kStreamer, "wrong"}), port_);
  // The fragment still reaches the viewer from the streamer's own socket, which shows the
  // wrong-token handshake did not move the address.
  streamer.send(fragment(kStreamer, 6, 1), port_);
  EXPECT_EQ(viewer.receive(), fragment(kStreamer, 6, 1));

  // A body without a token counts only from the registered address.
  server_->register_stream(kStreamer, kChannel, false);
  elsewhere.send(control(PacketKind::StopStream, kStreamer, VideoData::StopStream{kStreamer, kChannel}), port_);
  streamer.send(fragment(kStreamer, 6, 2), port_);
  EXPECT_EQ(viewer.receive(), fragment(kStreamer, 6, 2));
  EXPECT_TRUE(server_->stream_of(kStreamer));
  streamer.send(control(PacketKind::StopStream, kStreamer, VideoData::StopStream{kStreamer, kChannel}), port_);
  // The first line is the subscription's, so neither the refused handshake nor the foreign stop
  // wrote a line.
  EXPECT_EQ(lines_.next(), "[Video] User Viewer SUBSCRIBED to Streamer (quality=6)");
  EXPECT_EQ(lines_.next(), "[Video] Stream STOP: User Streamer");
  EXPECT_FALSE(server_->stream_of(kStreamer));

  // Kind 3 acts whatever the body: a handshake with the token moves the
  // address and stops the stream.
  server_->register_stream(kStreamer, kChannel, false);
  // The header kind is the stop's, but the body is a handshake carrying the valid token, sent from
  // a new socket.
  elsewhere.send(control(PacketKind::StopStream, kStreamer, VideoData::Handshake{kStreamer, token}), port_);
  EXPECT_EQ(lines_.next(), "[Video] Stream STOP: User Streamer");
  EXPECT_FALSE(server_->stream_of(kStreamer));
  // Marker 3 comes from the old address and is dropped. The viewer's next datagram is marker 4,
  // which arrives from the new address.
  streamer.send(fragment(kStreamer, 6, 3), port_);
  elsewhere.send(fragment(kStreamer, 6, 4), port_);
  EXPECT_EQ(viewer.receive(), fragment(kStreamer, 6, 4));

  // Kind 2 with another body only registers the address.
  third.send(control(PacketKind::StartStream, kStreamer, VideoData::Subscribe{kStreamer, 0, token}), port_);
  third.send(fragment(kStreamer, 6, 5), port_);
  EXPECT_EQ(viewer.receive(), fragment(kStreamer, 6, 5));
  EXPECT_FALSE(server_->stream_of(kStreamer));
  // The body's layer 0 is not subscribed; only the viewer on layer 6 remains.
  EXPECT_EQ(server_->subscriber_count({kStreamer, 6}), 1u);

  // A new token: the old one is refused, the address stays registered.
  const std::string renewed = server_->issue_video_token(kStreamer);
  // The old token no longer counts, so `third` stays registered, as the next fragment shows.
  streamer.send(control(4, kStreamer, VideoData::Handshake{kStreamer, token}), port_);
  third.send(fragment(kStreamer, 6, 6), port_);
  EXPECT_EQ(viewer.receive(), fragment(kStreamer, 6, 6));
  streamer.send(control(4, kStreamer, VideoData::Handshake{kStreamer, renewed}), port_);
  streamer.send(fragment(kStreamer, 6, 7), port_);
  EXPECT_EQ(viewer.receive(), fragment(kStreamer, 6, 7));
}

TEST_F(VideoRelayTest, FragmentsReachOnlyTheSubscribersOfTheirLayer) {
  Peer streamer, layer0, layer4, layer6, impostor;
  join(streamer, kStreamer);
  subscribe(layer0, kViewer, join(layer0, kViewer), streamer, 0);
  subscribe(layer4, kOtherViewer, join(layer4, kOtherViewer), streamer, 4);
  const std::string token = join(layer6, kOutsider);
  // An outsider may subscribe here because `kStreamer` has no registered stream in this test, so
  // no channel check applies.
  layer6.send(control(PacketKind::Subscribe, kOutsider, VideoData::Subscribe{kStreamer, 6, token}), port_);
  streamer.expect_demand(kStreamer, 6, true);

  struct Case {
    std::uint8_t flags;
    const Peer* sender;
    std::int64_t id;
    // Each fragment carries its index as the marker, so a datagram delivered to the wrong viewer
    // cannot pass for an expected one.
    const Peer* reaches;  // none: dropped
  };
  const std::vector<Case> cases = {
      {0, &streamer, kStreamer, &layer0},   {1, &streamer, kStreamer, &layer0},
      {4, &streamer, kStreamer, &layer4},   {5, &streamer, kStreamer, &layer4},
      {7, &streamer, kStreamer, &layer6},   {2, &streamer, kStreamer, nullptr},  // nobody on layer 2
      {0, &impostor, kStreamer, nullptr},   // not the registered address
      {0, &impostor, 99, nullptr},          // a user without an address
  };
  std::map<const Peer*, std::vector<Bytes>> expected;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Bytes datagram = fragment(cases[i].id, cases[i].flags, static_cast<std::uint8_t>(i));
    cases[i].sender->send(datagram, port_);
    if (cases[i].reaches) expected[cases[i].reaches].push_back(datagram);
  }
  // One last fragment per layer marks the end of what each viewer gets.
  for (auto [viewer, flags] : {std::pair{&layer0, 0}, {&layer4, 4}, {&layer6, 6}}) {
    // UDP loss is silent, so a final fragment on each layer, with marker 0xEE, lets each viewer
    // read until it arrives. Anything stray before it shows up as a mismatch.
    const Bytes last = fragment(kStreamer, static_cast<std::uint8_t>(flags), 0xEE);
    streamer.send(last, port_);
    expected[viewer].push_back(last);
  }
  for (const Peer* viewer : {&layer0, &layer4, &layer6}) {
    std::vector<Bytes> got;
    while (got.size() < expected[viewer].size()) {
      auto datagram = viewer->receive();
      // Stops at a 2 s timeout, so a missing datagram ends in a failed comparison rather than an
      // endless wait.
      if (!datagram) break;
      got.push_back(*datagram);
    }
    EXPECT_EQ(got, expected[viewer]);
  }
}

TEST_F(VideoRelayTest, StreamAudioReachesEachSubscriberOfTheStreamLayersOnce) {
  Peer streamer, two_layers, layer2, layer6;
  join(streamer, kStreamer);
  const std::string token = join(two_layers, kViewer);
  subscribe(two_layers, kViewer, token, streamer, 0);
  // This viewer is on two layers yet must receive each audio datagram only once.
  subscribe(two_layers, kViewer, token, streamer, 4);
  subscribe(layer2, kOtherViewer, join(layer2, kOtherViewer), streamer, 2);
  // The outsider on layer 6 is the control case: its first datagram must be `layer6_last`, which
  // shows that no audio reached layer 6.
  const std::string outsider = join(layer6, kOutsider);
  layer6.send(control(PacketKind::Subscribe, kOutsider, VideoData::Subscribe{kStreamer, 6, outsider}), port_);
  streamer.expect_demand(kStreamer, 6, true);

  // A whole audio header, and one cut short after the id: both are audio.
  const Bytes full = audio(kStreamer, 40, 0x11);
  const Bytes short_one = audio(kStreamer, 10, 0x22);
  streamer.send(full, port_);
  streamer.send(short_one, port_);
  // A layer-0 fragment sent after the audio; since `two_layers` must receive it third, the audio
  // it read before was not repeated.
  const Bytes last = fragment(kStreamer, 0, 0xEE);
  streamer.send(last, port_);
  EXPECT_EQ(two_layers.receive(), full);
  EXPECT_EQ(two_layers.receive(), short_one);
  EXPECT_EQ(two_layers.receive(), last);
  EXPECT_EQ(layer2.receive(), full);
  EXPECT_EQ(layer2.receive(), short_one);
  const Bytes layer6_last = fragment(kStreamer, 6, 0xEF);
  streamer.send(layer6_last, port_);
  EXPECT_EQ(layer6.receive(), layer6_last);
}

TEST_F(VideoRelayTest, DemandUpdatesFollowStartsSubscriptionsAndDisconnects) {
  Peer streamer, viewer, other;
  const std::string token = join(streamer, kStreamer);
  const std::string viewer_token = join(viewer, kViewer);
  const std::string other_token = join(other, kOtherViewer);
  subscribe(viewer, kViewer, viewer_token, streamer, 2);

  // The body names user 999 while the header names `kStreamer`.
  streamer.send(control(PacketKind::StartStream, kStreamer, VideoData::StartStream{999, kChannel, true, token}),
                port_);
  // A start reports layers 0, 2 and 4 in that order. Only layer 2 has a subscriber, so only layer
  // 2 is active.
  streamer.expect_demand(kStreamer, 0, false);
  streamer.expect_demand(kStreamer, 2, true);
  streamer.expect_demand(kStreamer, 4, false);
  const auto stream = server_->stream_of(kStreamer);  // the header's id counts, not the body's
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->channel_id, kChannel);
  EXPECT_TRUE(stream->is_screen);

  // Subscribing again changes no demand; unsubscribing without a
  // subscription still tells the streamer.
  viewer.send(control(PacketKind::Subscribe, kViewer, VideoData::Subscribe{kStreamer, 2, viewer_token}), port_);
  other.send(control(PacketKind::Unsubscribe, kOtherViewer, VideoData::Unsubscribe{kStreamer, 4, other_token}),
             port_);
  // This update is the next datagram, which shows that the repeated subscription sent nothing.
  streamer.expect_demand(kStreamer, 4, false);

  // The viewer alone on layer 2 and one of two on layer 4: leaving tells
  // the streamer about layer 2 only.
  subscribe(other, kOtherViewer, other_token, streamer, 4);
  subscribe(viewer, kViewer, viewer_token, streamer, 4);
  // Layer 2 loses its only subscriber, while layer 4 keeps `other`. So layer 2 gets an update and
  // layer 4 does not.
  server_->disconnect_video_user(kViewer);
  streamer.expect_demand(kStreamer, 2, false);
  EXPECT_EQ(server_->subscriber_count({kStreamer, 4}), 1u);

  // A set an unsubscription left empty goes at the disconnection too, and
  // its streamer hears that nobody watches.
  subscribe(other, kOtherViewer, other_token, streamer, 6);
  other.send(control(PacketKind::Unsubscribe, kOtherViewer, VideoData::Unsubscribe{kStreamer, 6, other_token}),
             port_);
  streamer.expect_demand(kStreamer, 6, false);
  // Layers 4 and 6 are each reported once. The updates may come in either order, so they are
  // gathered into a set.
  server_->disconnect_video_user(kOtherViewer);
  std::set<std::uint8_t> layers;
  for (int i = 0; i < 2; ++i) {
    auto got = streamer.receive();
    ASSERT_TRUE(got);
    auto decoded = decode_video_datagram(*got);
    auto* message = std::get_if<video_datagram::ControlMessage>(&decoded);
    ASSERT_TRUE(message);
    const auto* update = std::get_if<VideoData::DemandUpdate>(&message->body.value);
    ASSERT_TRUE(update);
    EXPECT_FALSE(update->active);
    layers.insert(update->quality);
  }
  EXPECT_EQ(layers, (std::set<std::uint8_t>{4, 6}));
  EXPECT_EQ(server_->subscriber_count({kStreamer, 6}), 0u);

  // The disconnections write no lines. The start's line comes second because the first
  // subscription was logged before it.
  EXPECT_EQ(lines_.wait_for(8), (std::vector<std::string>{
                                      "[Video] User Viewer SUBSCRIBED to Streamer (quality=2)",
                                      "[Video] Stream START: User Streamer in channel 5",
                                      "[Video] User Viewer re-asserted subscription to Streamer (quality=2) — "
                                      "already subscribed, no demand change",
                                      "[Video] User Other UNSUBSCRIBED from Streamer (quality=4)",
                                      "[Video] User Other SUBSCRIBED to Streamer (quality=4)",
                                      "[Video] User Viewer SUBSCRIBED to Streamer (quality=4)",
                                      "[Video] User Other SUBSCRIBED to Streamer (quality=6)",
                                      "[Video] User Other UNSUBSCRIBED from Streamer (quality=6)",
                                  }));
}

TEST_F(VideoRelayTest, StreamerDisconnectKeepsItsWatchedSetsAndTellsItNothing) {
  Peer streamer, viewer;
  join(streamer, kStreamer);
  subscribe(viewer, kViewer, join(viewer, kViewer), streamer, 0);
  // A stream is registered directly so the disconnection has one to remove.
  server_->register_stream(kStreamer, kChannel, false);
  server_->disconnect_video_user(kStreamer);
  EXPECT_FALSE(server_->stream_of(kStreamer));
  EXPECT_FALSE(server_->address_of(kStreamer));
  EXPECT_EQ(server_->subscriber_count({kStreamer, 0}), 1u);
  // Nothing reaches the streamer's socket within 100 ms: its address is gone, and the watched set
  // on layer 0 stays with one subscriber.
  EXPECT_FALSE(streamer.receive(100ms));
}

TEST_F(VideoRelayTest, StreamStopRemovesLayersZeroTwoAndFourOnly) {
  Peer streamer, viewer;
  const std::string token = join(streamer, kStreamer);
  const std::string viewer_token = join(viewer, kViewer);
  for (std::uint8_t quality : {0, 2, 4, 6}) subscribe(viewer, kViewer, viewer_token, streamer, quality);
  server_->register_stream(kStreamer, kChannel, false);
  // The second call replaces the stream. It is now in `kChannel + 1`, yet the stop below names
  // `kChannel` in its body and the stream still ends.
  server_->register_stream(kStreamer, kChannel + 1, true);  // replaces
  EXPECT_EQ(server_->stream_of(kStreamer)->channel_id, kChannel + 1);
  streamer.send(control(PacketKind::StopStream, kStreamer, VideoData::StopStream{kStreamer, kChannel}), port_);
  wait_until([&] { return !server_->stream_of(kStreamer); });
  for (std::uint8_t quality : {0, 2, 4}) EXPECT_EQ(server_->subscriber_count({kStreamer, quality}), 0u);
  EXPECT_EQ(server_->subscriber_count({kStreamer, 6}), 1u);
  // No demand update at a stop: the next datagram is the unsubscription's.
  viewer.send(control(PacketKind::Unsubscribe, kViewer, VideoData::Unsubscribe{kStreamer, 6, viewer_token}), port_);
  streamer.expect_demand(kStreamer, 6, false);
}

TEST_F(VideoRelayTest, KeyframeRequestsPassOncePerWindowPerStreamer) {
  Peer streamer, viewer, other;
  join(streamer, kStreamer);
  const std::string token = join(viewer, kViewer);
  // The forwarded request carries the streamer's id in both header and body, with an empty token.
  const Bytes forwarded = control(PacketKind::KeyframeRequest, kStreamer, VideoData::KeyframeRequest{kStreamer, ""});
  auto request = [&](std::int64_t streamer_id) {
    viewer.send(control(PacketKind::KeyframeRequest, kViewer, VideoData::KeyframeRequest{streamer_id, token}), port_);
  };
  // An unsubscription the streamer hears of marks where requests ended.
  auto mark = [&](const Peer& to, std::int64_t streamer_id) {
    // The mark is layer 0, which is not subscribed; as shown earlier, the streamer is still told.
    viewer.send(control(PacketKind::Unsubscribe, kViewer, VideoData::Unsubscribe{streamer_id, 0, token}), port_);
    to.expect_demand(streamer_id, 0, false);
  };

  request(kStreamer);
  EXPECT_EQ(streamer.receive(), forwarded);
  advance(100ms);
  request(kStreamer);
  // The mark follows the request from the same socket. Reading its update next shows that the
  // request at 100 ms was dropped and not forwarded.
  mark(streamer, kStreamer);
  // A request exactly 500 ms after the last forwarded one is forwarded, so the window ends at 500
  // ms.
  advance(400ms);  // exactly 500 ms after the first
  request(kStreamer);
  EXPECT_EQ(streamer.receive(), forwarded);

  // Without an address nothing is forwarded, and the window still starts.
  request(kOtherViewer);
  join(other, kOtherViewer);
  advance(499ms);
  // 499 ms into the window: dropped. After 1 ms more, at 500 ms, the next request is forwarded.
  request(kOtherViewer);
  mark(other, kOtherViewer);
  advance(1ms);
  request(kOtherViewer);
  EXPECT_EQ(other.receive(),
            control(PacketKind::KeyframeRequest, kOtherViewer, VideoData::KeyframeRequest{kOtherViewer, ""}));
  // Two forwards to `kStreamer` plus one to `kOtherViewer` are logged; the dropped requests are
  // not logged as forwarded.
  const auto lines = lines_.wait_for(5);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Video] User Viewer requested KEYFRAME from Streamer — forwarded"),
            2);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Video] User Viewer requested KEYFRAME from Other — forwarded"), 1);
}

TEST_F(VideoRelayTest, StartsAndSubscriptionsNeedTheirChannelRights) {
  Peer streamer, viewer, outsider;
  const std::string token = join(streamer, kStreamer);
  const std::string outsider_token = join(outsider, kOutsider);

  // No join_voice: the start is dropped without a word.
  outsider.send(control(PacketKind::StartStream, kOutsider, VideoData::StartStream{kOutsider, kChannel, false,
                                                                                   outsider_token}),
                port_);
  streamer.send(control(PacketKind::StartStream, kStreamer, VideoData::StartStream{kStreamer, kChannel, false, token}),
                port_);
  // No layer has a subscriber yet, so all three updates are inactive. They arrive after the
  // outsider's start was sent.
  for (std::uint8_t quality : {0, 2, 4}) streamer.expect_demand(kStreamer, quality, false);
  EXPECT_FALSE(server_->stream_of(kOutsider));
  EXPECT_FALSE(outsider.receive(50ms));

  // No view_channel on the stream's channel: the subscription is dropped.
  outsider.send(control(PacketKind::Subscribe, kOutsider, VideoData::Subscribe{kStreamer, 2, outsider_token}), port_);
  // The viewer's subscription is processed after the outsider's refused one, which is why layer 2
  // can be checked right after.
  subscribe(viewer, kViewer, join(viewer, kViewer), streamer, 4);
  EXPECT_EQ(server_->subscriber_count({kStreamer, 2}), 0u);

  // A member who is not streaming needs no check.
  outsider.send(control(PacketKind::Subscribe, kOutsider, VideoData::Subscribe{kViewer, 2, outsider_token}), port_);
  viewer.expect_demand(kViewer, 2, true);
}

TEST_F(VideoRelayTest, OneUserHoldsAtMostSixtyFourSubscriptions) {
  Peer viewer;
  const std::string token = join(viewer, kViewer);
  auto send = [&](PacketKind kind, std::int64_t streamer_id) {
    VideoData body = kind == PacketKind::Subscribe ? VideoData(VideoData::Subscribe{streamer_id, 0, token})
                                                   : VideoData(VideoData::Unsubscribe{streamer_id, 0, token});
    viewer.send(control(kind, kViewer, body), port_);
  };
  // 65 subscriptions, ids 1000 to 1064. The last is dropped without a line because the user
  // already holds 64. These ids have no user row, so the lines name them "ID n".
  for (std::int64_t streamer_id = 1000; streamer_id <= 1064; ++streamer_id) send(PacketKind::Subscribe, streamer_id);
  send(PacketKind::Subscribe, 1000);  // already in: a repeat, not a new slot
  send(PacketKind::Unsubscribe, 1000);
  // The unsubscription freed a slot, so 1064 now gets in; this makes 64 + 1 + 1 + 1 = 67 lines.
  send(PacketKind::Subscribe, 1064);
  const auto lines = lines_.wait_for(67);
  ASSERT_EQ(lines.size(), 67u);
  EXPECT_EQ(lines[0], "[Video] User Viewer SUBSCRIBED to ID 1000 (quality=0)");
  EXPECT_EQ(lines[63], "[Video] User Viewer SUBSCRIBED to ID 1063 (quality=0)");
  EXPECT_EQ(lines[64],
            "[Video] User Viewer re-asserted subscription to ID 1000 (quality=0) — already subscribed, no demand change");
  EXPECT_EQ(lines[65], "[Video] User Viewer UNSUBSCRIBED from ID 1000 (quality=0)");
  EXPECT_EQ(lines[66], "[Video] User Viewer SUBSCRIBED to ID 1064 (quality=0)");
  EXPECT_EQ(server_->subscriber_count({1064, 0}), 1u);
}

TEST_F(VideoRelayTest, SetsLeftEmptyAreKeptForTheLastSixtyFourUnsubscriptionsOfAUser) {
  Peer oldest, newest;
  // Users 2000 and 2064 get addresses only so they can receive the updates the disconnection
  // sends.
  join(oldest, 2000);
  join(newest, 2064);
  for (std::int64_t streamer_id = 2000; streamer_id <= 2064; ++streamer_id) {
    // The direct `subscribe` and `unsubscribe` calls send nothing to the streamers. The only
    // datagram a streamer can get here comes from the disconnection.
    ASSERT_EQ(server_->subscribe(kViewer, {streamer_id, 0}), SubscribeOutcome::Added);
    server_->unsubscribe(kViewer, {streamer_id, 0});
  }
  // The 65th empty set pushed out the first: only the newer ones are still
  // there for the disconnection to report.
  server_->disconnect_video_user(kViewer);
  newest.expect_demand(2064, 0, false);
  // Of the 65 empty sets, the oldest one (2000) was pushed out, so that streamer hears nothing
  // within 100 ms.
  EXPECT_FALSE(oldest.receive(100ms));
}

}  // namespace
}  // namespace qm::video
