// Load tool for the voice relay: runs the real relay task on one thread of
// this process on a loopback port, with S speakers in a voice channel of M
// members, each member a UDP socket of its own that hand-shakes like a
// client, and reports datagrams in and out per second, the relay thread's
// CPU time per datagram and the forwarding latency (each frame carries its
// send time in `timestamp`, which the relay passes on unchanged).
//
//   voice_load [--speakers=5] [--members=50] [--rate=50] [--payload=160]
//              [--seconds=10] [--receivers=2] [--window=64] [--receiver-pause=us]
//              [--receiver-gro=0]
//
// --rate=R: every speaker sends R frames per second (open loop); the figure
// to read is the relay's CPU share at that load.
// --rate=0: closed loop: the speakers send as fast as the members take the
// frames, with at most --window frames not yet received by every other
// member; the figure to read is the most datagrams per second out that the
// one relay thread sustains.
// --receiver-pause=us: how long a receiver thread sleeps after a pass over
// its sockets that found less than one datagram per socket: short in the open
// loop, where it adds to the measured latency; long in the closed loop, where
// datagrams gather meanwhile and each receive call takes many, so that the
// receivers need fewer cores. -1 (the default): 20 and 500.
// --receiver-gro=1: the members take a run the relay sent as one segmented
// send in one piece (UDP_GRO) and cut it themselves, as a receiver over a
// network would get it cut by the relay's device: the relay's CPU figure is
// then what it pays itself, without the loopback's cutting on its thread.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "options.hpp"
#include "media/voice_datagram.hpp"
#include "udp_receive_batch.hpp"
#include "voice_server/relay_loop.hpp"
#include "voice_server/voice_server.hpp"

namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

constexpr std::int64_t kChannel = 1;
constexpr std::size_t kLatencyBuckets = 200'000;  // one per microsecond

struct Options {
  int speakers = 5;
  int members = 50;
  int rate = 50;
  int payload = 160;
  int seconds = 10;
  int receivers = 2;
  int window = 64;
  int receiver_pause = -1;
  int receiver_gro = 0;
};

using qm::bench::int_option;

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (int_option(arg, "--speakers", o.speakers) || int_option(arg, "--members", o.members) ||
        int_option(arg, "--rate", o.rate) || int_option(arg, "--payload", o.payload) ||
        int_option(arg, "--seconds", o.seconds) || int_option(arg, "--receivers", o.receivers) ||
        int_option(arg, "--window", o.window) || int_option(arg, "--receiver-pause", o.receiver_pause, -1) ||
        int_option(arg, "--receiver-gro", o.receiver_gro))
      continue;
    std::fprintf(stderr, "unknown option %s\n", argv[i]);
    std::exit(2);
  }
  if (o.members < 2 || o.speakers < 1 || o.speakers > o.members || o.receivers < 1 || o.window < 1) {
    std::fprintf(stderr, "need 1 <= speakers <= members, members >= 2, receivers >= 1, window >= 1\n");
    std::exit(2);
  }
  return o;
}

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

double thread_cpu_seconds(pthread_t thread) {
  clockid_t clock;
  if (pthread_getcpuclockid(thread, &clock) != 0) return 0;
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

int open_member_socket() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("member socket");
    std::exit(1);
  }
  // Room for bursts, so that the members rather than their buffers set the pace.
  const int size = 4 << 20;
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return fd;
}

void send_to(int fd, std::string_view datagram, const sockaddr_in& to) {
  while (::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0) {
    if (errno != EAGAIN && errno != EINTR) {
      std::perror("sendto");
      return;
    }
  }
}

// The send time the speaker put in `timestamp`, the frame's last field.
std::uint64_t timestamp_of(std::string_view datagram) {
  const auto colon = datagram.rfind(':');
  std::uint64_t value = 0;
  if (colon != std::string_view::npos)
    std::from_chars(datagram.data() + colon + 1, datagram.data() + datagram.size(), value);
  return value;
}

struct alignas(64) ReceiverStats {
  std::atomic<std::uint64_t> received{0};
  std::vector<std::uint32_t> latency_us = std::vector<std::uint32_t>(kLatencyBuckets);
  std::atomic<bool> measuring{false};
};

// Drains its members' sockets, counting and timing every frame. The sockets
// are polled, with a pause when a pass found less than one datagram per
// socket, rather than waited on:
// on the loopback the wake-up of a waiting receiver is paid by the sending
// thread, which would charge the relay for its own load generator (a client
// on another machine costs the relay nothing of the kind).
void receive_loop(const std::vector<int>& fds, ReceiverStats& stats, const std::atomic<bool>& stop,
                  std::chrono::microseconds pause, bool coalesced) {
  constexpr unsigned kBatch = qm::bench::UdpReceiveBatch::kBatch;
  qm::bench::UdpReceiveBatch batch(coalesced);
  auto& messages = batch.messages;
  while (!stop.load(std::memory_order_relaxed)) {
    std::size_t pass = 0;
    for (int fd : fds) {
      while (true) {
        batch.prepare();
        const int got = ::recvmmsg(fd, messages.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0) break;
        pass += static_cast<std::size_t>(got);
        const std::uint64_t now = now_ns();
        const bool measuring = stats.measuring.load(std::memory_order_relaxed);
        std::uint64_t datagrams = 0;
        for (int i = 0; i < got; ++i) {
          batch.for_each_datagram(static_cast<unsigned>(i), [&](std::string_view datagram) {
            ++datagrams;
            if (!measuring) return;
            const std::uint64_t sent = timestamp_of(datagram);
            const std::uint64_t us = now > sent ? (now - sent) / 1000 : 0;
            ++stats.latency_us[std::min<std::uint64_t>(us, kLatencyBuckets - 1)];
          });
        }
        stats.received.fetch_add(datagrams, std::memory_order_relaxed);
        if (got < static_cast<int>(kBatch)) break;
      }
    }
    if (pass < fds.size()) std::this_thread::sleep_for(pause);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  const int fanout = options.members - 1;

  // The relay: its own io_context and thread, as the server's one task.
  asio::io_context io(1);
  udp::socket relay_socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t relay_port = relay_socket.local_endpoint().port();
  auto server = std::make_shared<qm::voice::VoiceServer>(std::move(relay_socket), relay_port);
  asio::co_spawn(io, qm::voice::run_voice_server(server), [](std::exception_ptr) {});
  std::thread relay([&io] {
    auto guard = asio::make_work_guard(io);
    io.run();
  });
  ::pthread_setname_np(relay.native_handle(), "relay");

  sockaddr_in relay_address{};
  relay_address.sin_family = AF_INET;
  relay_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  relay_address.sin_port = htons(relay_port);

  // Members 1..M join and hand-shake; the first S speak.
  std::vector<int> fds;
  for (int m = 0; m < options.members; ++m) {
    const std::int64_t user = m + 1;
    fds.push_back(open_member_socket());
    if (options.receiver_gro) qm::bench::UdpReceiveBatch::coalesce(fds.back());
    auto token = server->issue_voice_token(user);
    if (!token) {
      std::fprintf(stderr, "no token: %s\n", token.error().display().c_str());
      return 1;
    }
    server->add_voice_participant(user, kChannel, true);
    send_to(fds.back(), qm::encode_voice_data(qm::VoiceData::Handshake{user, *token}), relay_address);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  std::atomic<bool> stop{false};
  std::vector<std::unique_ptr<ReceiverStats>> stats;
  std::vector<std::thread> receivers;
  const std::chrono::microseconds pause(options.receiver_pause >= 0 ? options.receiver_pause
                                        : options.rate > 0         ? 20
                                                                   : 500);
  for (int r = 0; r < options.receivers; ++r) {
    std::vector<int> mine;
    for (int m = r; m < options.members; m += options.receivers) mine.push_back(fds[static_cast<std::size_t>(m)]);
    stats.push_back(std::make_unique<ReceiverStats>());
    receivers.emplace_back([mine, &stat = *stats.back(), &stop, pause, coalesced = options.receiver_gro != 0] {
      receive_loop(mine, stat, stop, pause, coalesced);
    });
    ::pthread_setname_np(receivers.back().native_handle(), "receiver");
  }
  auto total_received = [&] {
    std::uint64_t sum = 0;
    for (const auto& s : stats) sum += s->received.load(std::memory_order_relaxed);
    return sum;
  };

  // The speakers, all from one thread.
  std::atomic<std::uint64_t> frames_sent{0};
  std::atomic<std::uint64_t> written_off{0};
  std::thread speaker([&] {
    qm::VoiceData data = qm::VoiceData::AudioFrame{
        qm::AudioFrame{0, kChannel, 0, std::vector<std::uint8_t>(static_cast<std::size_t>(options.payload)), 0}};
    auto& frame = std::get<qm::VoiceData::AudioFrame>(data.value).value;
    for (std::size_t i = 0; i < frame.data.size(); ++i) frame.data[i] = static_cast<std::uint8_t>(i * 37 + 11);
    std::string datagram;
    std::uint32_t sequence = 0;
    auto send_one = [&](int s) {
      frame.user_id = s + 1;
      frame.sequence = sequence++;
      frame.timestamp = now_ns();
      qm::encode_voice_data(data, datagram);
      send_to(fds[static_cast<std::size_t>(s)], datagram, relay_address);
      frames_sent.fetch_add(1, std::memory_order_relaxed);
    };
    if (options.rate > 0) {
      const auto period = std::chrono::nanoseconds(1'000'000'000LL / options.rate);
      auto due = Clock::now();
      while (!stop.load(std::memory_order_relaxed)) {
        for (int s = 0; s < options.speakers; ++s) send_one(s);
        due += period;
        std::this_thread::sleep_until(due);
      }
      return;
    }
    // Closed loop. Frames that never arrive (dropped by a full buffer) are
    // written off after a quiet spell, so that the window does not shrink.
    int next = 0;
    std::uint64_t last_received = 0;
    auto last_progress = Clock::now();
    const auto window = static_cast<std::uint64_t>(options.window) * static_cast<std::uint64_t>(fanout);
    while (!stop.load(std::memory_order_relaxed)) {
      const std::uint64_t received = total_received();
      const std::uint64_t owed = frames_sent.load() * static_cast<std::uint64_t>(fanout) - written_off.load();
      const std::uint64_t in_flight = owed > received ? owed - received : 0;
      if (received != last_received) {
        last_received = received;
        last_progress = Clock::now();
      } else if (in_flight > 0 && Clock::now() - last_progress > std::chrono::milliseconds(100)) {
        written_off.fetch_add(in_flight);
        last_progress = Clock::now();
        continue;
      }
      if (in_flight + static_cast<std::uint64_t>(fanout) > window) {
        // Asleep rather than spinning: the tool must leave the cores to the relay.
        std::this_thread::sleep_for(std::chrono::microseconds(10));
        continue;
      }
      send_one(next);
      next = (next + 1) % options.speakers;
    }
  });
  ::pthread_setname_np(speaker.native_handle(), "speaker");

  std::this_thread::sleep_for(std::chrono::seconds(1));  // warm-up
  for (auto& s : stats) s->measuring = true;
  const std::uint64_t sent_before = frames_sent.load();
  const std::uint64_t received_before = total_received();
  const std::uint64_t lost_before = written_off.load();
  const double cpu_before = thread_cpu_seconds(relay.native_handle());
  const auto start = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = thread_cpu_seconds(relay.native_handle()) - cpu_before;
  const std::uint64_t sent = frames_sent.load() - sent_before;
  const std::uint64_t received = total_received() - received_before;
  const std::uint64_t lost = written_off.load() - lost_before;
  for (auto& s : stats) s->measuring = false;

  stop = true;
  speaker.join();
  for (auto& r : receivers) r.join();
  io.stop();
  relay.join();

  std::vector<std::uint64_t> histogram(kLatencyBuckets);
  std::uint64_t samples = 0;
  for (const auto& s : stats)
    for (std::size_t b = 0; b < kLatencyBuckets; ++b) {
      histogram[b] += s->latency_us[b];
      samples += s->latency_us[b];
    }
  auto percentile = [&](double p) -> double {
    if (samples == 0) return 0;
    const auto target = static_cast<std::uint64_t>(p * static_cast<double>(samples));
    std::uint64_t seen = 0;
    for (std::size_t b = 0; b < kLatencyBuckets; ++b) {
      seen += histogram[b];
      if (seen > target) return static_cast<double>(b);
    }
    return static_cast<double>(kLatencyBuckets);
  };

  const std::string sample = qm::encode_voice_data(qm::VoiceData::AudioFrame{qm::AudioFrame{
      1, kChannel, 4'000'000'000u, std::vector<std::uint8_t>(static_cast<std::size_t>(options.payload), 200),
      now_ns()}});
  std::printf("voice relay: %d speakers, %d members, %d-byte payloads (%zu-byte datagrams), %s\n",
              options.speakers, options.members, options.payload, sample.size(),
              options.rate > 0 ? (std::to_string(options.rate) + " frames/s per speaker").c_str()
                               : ("closed loop, window " + std::to_string(options.window) + " frames").c_str());
  if (options.receiver_gro) std::printf("members take segmented runs in one piece (UDP_GRO)\n");
  const double in_rate = static_cast<double>(sent) / elapsed;
  const double out_rate = static_cast<double>(received) / elapsed;
  std::printf("datagrams in:  %.0f/s\n", in_rate);
  std::printf("datagrams out: %.0f/s (expected %.0f/s; %llu written off as lost)\n", out_rate,
              in_rate * fanout, static_cast<unsigned long long>(lost));
  std::printf("relay CPU: %.1f%% of one core; %.0f ns per datagram out, %.1f us per frame in\n",
              100.0 * cpu / elapsed, received ? cpu * 1e9 / static_cast<double>(received) : 0.0,
              sent ? cpu * 1e6 / static_cast<double>(sent) : 0.0);
  std::printf("latency send -> receive: p50 %.0f us, p99 %.0f us, p99.9 %.0f us (%llu samples)\n",
              percentile(0.50), percentile(0.99), percentile(0.999), static_cast<unsigned long long>(samples));
  for (int fd : fds) ::close(fd);
  return 0;
}
