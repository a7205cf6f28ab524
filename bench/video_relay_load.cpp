// Load tool for the video relay: starts the relay in this process on a
// loopback port, with its own thread, registers streamers and viewers over UDP
// the way clients do, and measures the datagrams it sends out per second, the
// CPU time of its thread and how long each datagram took from the streamer's
// send to the viewer's receive.
//
//   video_relay_load [--streamers=20] [--viewers=10] [--rate=500] [--size=1200]
//                    [--seconds=10] [--window=64] [--receiver-threads=4]
//                    [--send-threads=N] [--receiver-pause=us] [--receiver-gro=0]
//
// Each streamer sends fragments of --size bytes on layers 0, 2 and 4 in turn;
// each of its --viewers viewers subscribes to all three, so every fragment
// goes out --viewers times. --rate=R sends R fragments per second per
// streamer (open loop: latency at a given load). --rate=0 is the closed loop:
// each streamer keeps at most --window fragments outstanding (sent and not
// yet received by all of its viewers), which gives the sustained maximum.
// --send-threads=N: threads sharing the relay's sends, its own included (by
// default what the server would use on this machine). The relay CPU figure
// counts all of them.
// --receiver-pause=us: how long a receiver thread sleeps after a pass over
// its sockets that found less than one datagram per socket: short in the open
// loop, where it adds to the measured latency; long in the closed loop, where
// datagrams gather meanwhile and each receive call takes many, so that the
// receivers need fewer cores (the relay's sends are what is measured).
// --receiver-gro=1: the viewers take a run the relay sent as one segmented
// send in one piece (UDP_GRO) and cut it themselves, as a receiver over a
// network would get it cut by the relay's device: the relay's CPU figure is
// then what it pays itself, without the loopback's cutting on its threads.

#include <pthread.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "options.hpp"
#include "udp_receive_batch.hpp"
#include "db/database.hpp"
#include "media/video_datagram.hpp"
#include "video_server/relay_loop.hpp"
#include "video_server/video_server.hpp"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using qm::video::VideoServer;

struct Options {
  int streamers = 20;
  int viewers = 10;
  int rate = 500;
  int size = 1200;
  int seconds = 10;
  int window = 64;
  int receiver_threads = 4;
  int send_threads = static_cast<int>(qm::video::default_send_threads(std::thread::hardware_concurrency()));
  int receiver_pause = -1;  // microseconds; -1: 20 in the open loop, 500 in the closed loop
  int receiver_gro = 0;
};

using qm::bench::int_option;

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (int_option(arg, "--streamers", o.streamers) || int_option(arg, "--viewers", o.viewers) ||
        int_option(arg, "--rate", o.rate) || int_option(arg, "--size", o.size) ||
        int_option(arg, "--seconds", o.seconds) || int_option(arg, "--window", o.window) ||
        int_option(arg, "--receiver-threads", o.receiver_threads) ||
        int_option(arg, "--send-threads", o.send_threads, 1) ||
        int_option(arg, "--receiver-pause", o.receiver_pause) || int_option(arg, "--receiver-gro", o.receiver_gro))
      continue;
    std::fprintf(stderr, "unknown option %s\n", argv[i]);
    std::exit(2);
  }
  o.size = std::max(o.size, 32);
  o.streamers = std::max(o.streamers, 1);
  o.viewers = std::max(o.viewers, 1);
  o.receiver_threads = std::max(o.receiver_threads, 1);
  o.window = std::max(o.window, 1);
  return o;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

int loopback_socket(int buffer_bytes) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &buffer_bytes, sizeof buffer_bytes);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer_bytes, sizeof buffer_bytes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("bind");
    std::exit(1);
  }
  return fd;
}

void send_to_relay(int fd, const std::vector<std::uint8_t>& datagram, std::uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// Forwarding latency in microseconds: exact below 1 ms, then 1% steps.
class Histogram {
 public:
  void add(std::int64_t ns) {
    const double us = std::max<double>(0, static_cast<double>(ns) / 1000.0);
    ++counts_[bucket(us)];
    ++total_;
  }
  void merge(const Histogram& other) {
    for (std::size_t i = 0; i < counts_.size(); ++i) counts_[i] += other.counts_[i];
    total_ += other.total_;
  }
  double percentile(double p) const {
    if (total_ == 0) return 0;
    const auto rank = static_cast<std::uint64_t>(p * static_cast<double>(total_ - 1));
    std::uint64_t seen = 0;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
      seen += counts_[i];
      if (seen > rank) return value(i);
    }
    return value(counts_.size() - 1);
  }
  std::uint64_t total() const { return total_; }

 private:
  static constexpr std::size_t kLinear = 1000;
  static std::size_t bucket(double us) {
    if (us < kLinear) return static_cast<std::size_t>(us);
    const auto step = static_cast<std::size_t>(std::log(us / kLinear) / std::log(1.01));
    return std::min(kLinear + step, kBuckets - 1);
  }
  static double value(std::size_t i) {
    if (i < kLinear) return static_cast<double>(i);
    return kLinear * std::pow(1.01, static_cast<double>(i - kLinear));
  }
  static constexpr std::size_t kBuckets = kLinear + 1200;
  std::array<std::uint64_t, kBuckets> counts_{};
  std::uint64_t total_ = 0;
};

struct alignas(64) Streamer {
  int fd = -1;
  std::int64_t id = 0;
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> received{0};  // deliveries to its viewers
};

struct Shared {
  std::atomic<bool> measuring{false};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> delivered{0};
};

// Drains its viewers' sockets; counts and times every fragment. The sockets
// are polled, with a short sleep when a pass over them found less than one
// datagram per socket, rather than waited on: on the loopback the wake-up of
// a waiting receiver is paid by the sending thread, which would charge the
// relay for its own load generator; and a poll that finds nothing costs a
// system call, so the pause lets datagrams gather between passes.
void receive_loop(const std::vector<int>& fds, std::vector<std::unique_ptr<Streamer>>& streamers, Shared& shared,
                  Histogram& histogram, std::chrono::microseconds pause, bool coalesced) {
  constexpr unsigned kBatch = qm::bench::UdpReceiveBatch::kBatch;
  qm::bench::UdpReceiveBatch batch(coalesced);
  std::uint64_t local = 0;
  while (!shared.stop.load(std::memory_order_relaxed)) {
    std::size_t pass = 0;
    for (int fd : fds) {
      for (;;) {
        batch.prepare();
        const int got = ::recvmmsg(fd, batch.messages.data(), kBatch, MSG_DONTWAIT, nullptr);
        if (got <= 0) break;
        pass += static_cast<std::size_t>(got);
        const std::int64_t now = now_ns();
        const bool measuring = shared.measuring.load(std::memory_order_relaxed);
        // A viewer's socket gets one streamer's fragments: counted once per call.
        std::uint32_t counted_for = 0;
        std::uint64_t count = 0;
        for (unsigned i = 0; i < static_cast<unsigned>(got); ++i) {
          batch.for_each_datagram(i, [&](std::string_view datagram) {
            const auto* data = reinterpret_cast<const std::uint8_t*>(datagram.data());
            if (datagram.size() < 36 || data[0] != 1) return;  // demand updates and the like
            std::int64_t sent_at;
            std::uint32_t streamer;
            std::memcpy(&sent_at, data + 20, 8);
            std::memcpy(&streamer, data + 28, 4);
            if (streamer < streamers.size()) {
              if (count > 0 && streamer != counted_for) {
                streamers[counted_for]->received.fetch_add(count, std::memory_order_relaxed);
                count = 0;
              }
              counted_for = streamer;
              ++count;
            }
            if (measuring) {
              histogram.add(now - sent_at);
              ++local;
            }
          });
        }
        if (count > 0) streamers[counted_for]->received.fetch_add(count, std::memory_order_relaxed);
        if (got < static_cast<int>(kBatch)) break;
      }
    }
    if (local > 0) {
      shared.delivered.fetch_add(local, std::memory_order_relaxed);
      local = 0;
    }
    if (pass < fds.size()) std::this_thread::sleep_for(pause);
  }
}

// Sends every streamer's fragments: paced at the rate, or windowed.
void send_loop(const Options& o, std::vector<std::unique_ptr<Streamer>>& streamers, std::uint16_t port,
               Shared& shared, std::uint64_t& lost) {
  std::vector<std::uint8_t> datagram(static_cast<std::size_t>(o.size), 0x5A);
  datagram[0] = 1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port);
  auto send_one = [&](std::uint32_t index) {
    Streamer& s = *streamers[index];
    const std::uint64_t n = s.sent.load(std::memory_order_relaxed);
    std::memcpy(datagram.data() + 1, &s.id, 8);
    const auto frame = static_cast<std::uint32_t>(n);
    std::memcpy(datagram.data() + 9, &frame, 4);
    datagram[19] = static_cast<std::uint8_t>((n % 3) * 2);  // layers 0, 2, 4
    const std::int64_t sent_at = now_ns();
    std::memcpy(datagram.data() + 20, &sent_at, 8);
    std::memcpy(datagram.data() + 28, &index, 4);
    ::sendto(s.fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    s.sent.store(n + 1, std::memory_order_relaxed);
  };

  const auto count = static_cast<std::uint32_t>(streamers.size());
  if (o.rate > 0) {
    const auto start = Clock::now();
    const double per_second = static_cast<double>(o.rate) * count;
    std::uint64_t total = 0;
    while (!shared.stop.load(std::memory_order_relaxed)) {
      const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
      const auto due = static_cast<std::uint64_t>(elapsed * per_second);
      while (total < due) send_one(static_cast<std::uint32_t>(total++ % count));
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return;
  }
  // Closed loop. A fragment lost on the way would hold its streamer's window
  // for ever: after 200 ms without progress the missing deliveries count as
  // lost.
  const auto viewers = static_cast<std::uint64_t>(o.viewers);
  std::vector<std::uint64_t> forgiven(count, 0);
  std::vector<Clock::time_point> stalled_since(count, Clock::time_point::max());
  while (!shared.stop.load(std::memory_order_relaxed)) {
    bool progressed = false;
    for (std::uint32_t i = 0; i < count; ++i) {
      Streamer& s = *streamers[i];
      const std::uint64_t expected = s.sent.load(std::memory_order_relaxed) * viewers;
      const std::uint64_t arrived = s.received.load(std::memory_order_relaxed) + forgiven[i];
      const std::uint64_t outstanding = expected > arrived ? expected - arrived : 0;
      if (outstanding < static_cast<std::uint64_t>(o.window) * viewers) {
        send_one(i);
        progressed = true;
        stalled_since[i] = Clock::time_point::max();
      } else if (stalled_since[i] == Clock::time_point::max()) {
        stalled_since[i] = Clock::now();
      } else if (Clock::now() - stalled_since[i] > std::chrono::milliseconds(200)) {
        forgiven[i] += outstanding;
        lost += outstanding;
        stalled_since[i] = Clock::time_point::max();
      }
    }
    // Asleep rather than spinning: the tool must leave the cores to the relay.
    if (!progressed) std::this_thread::sleep_for(std::chrono::microseconds(10));
  }
}

// The relay's socket as start-up makes it: every interface, large buffers
// (forced where the process may), non-blocking.
asio::ip::udp::socket video_socket(asio::io_context& io) {
  asio::ip::udp::socket socket(io, asio::ip::udp::v4());
  const int fd = socket.native_handle();
  const int bytes = 10 * 1024 * 1024;
  for (int option : {SO_RCVBUFFORCE, SO_SNDBUFFORCE})
    ::setsockopt(fd, SOL_SOCKET, option, &bytes, sizeof bytes);
  socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
  socket.non_blocking(true);
  return socket;
}

double thread_cpu_seconds(clockid_t clock) {
  timespec ts{};
  ::clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The CPU clocks of the relay's helper send threads (named by the relay),
// from their thread ids: the kernel's clock id of a thread is ~tid << 3 | 6
// (per-thread, scheduler time), the same pthread_getcpuclockid gives.
std::vector<clockid_t> send_thread_clocks() {
  std::vector<clockid_t> clocks;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name != "qm-video-send") continue;
    const auto tid = static_cast<clockid_t>(std::stol(task.path().filename().string()));
    clocks.push_back(static_cast<clockid_t>((~tid << 3) | 6));
  }
  return clocks;
}

asio::awaitable<bool> allow_all(std::int64_t, qm::db::Permission, std::int64_t) { co_return true; }

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);

  const auto dir = std::filesystem::temp_directory_path() / ("qm-video-load-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto opened = qm::db::open_database((dir / "load.db").string(), (dir / "drive").string(), 0);
  if (!opened) {
    std::fprintf(stderr, "database: %s\n", opened.error().display().c_str());
    return 1;
  }

  // The relay on its own thread, so that its CPU time can be read alone.
  asio::io_context relay_io(1);
  asio::ip::udp::socket socket = video_socket(relay_io);
  qm::video::VideoServerOptions server_options;
  server_options.check_permission = &allow_all;
  server_options.log_sink = [](std::string) {};  // the set-up's lines are of no interest
  server_options.send_threads = static_cast<std::size_t>(o.send_threads);
  auto server = std::make_shared<VideoServer>(std::move(socket), *opened, std::move(server_options));
  const std::uint16_t port = server->port();
  qm::video::spawn_video_server(relay_io.get_executor(), server);
  std::thread relay_thread([&] { relay_io.run(); });
  ::pthread_setname_np(relay_thread.native_handle(), "relay");
  std::vector<clockid_t> relay_clocks(1);
  ::pthread_getcpuclockid(relay_thread.native_handle(), &relay_clocks.front());

  // Streamers and viewers register and subscribe as clients do.
  constexpr int kViewerBuffer = 4 * 1024 * 1024;
  std::vector<std::unique_ptr<Streamer>> streamers;
  std::vector<int> viewer_fds;
  std::int64_t next_id = 1000;
  for (int s = 0; s < o.streamers; ++s) {
    auto streamer = std::make_unique<Streamer>();
    streamer->fd = loopback_socket(kViewerBuffer);
    streamer->id = next_id++;
    const std::string token = server->issue_video_token(streamer->id);
    send_to_relay(streamer->fd,
                  qm::encode_video_datagram(2, streamer->id, qm::VideoData::StartStream{streamer->id, 1, false, token}),
                  port);
    for (int v = 0; v < o.viewers; ++v) {
      const int fd = loopback_socket(kViewerBuffer);
      if (o.receiver_gro) qm::bench::UdpReceiveBatch::coalesce(fd);
      const std::int64_t viewer = next_id++;
      const std::string viewer_token = server->issue_video_token(viewer);
      for (std::uint8_t quality : qm::video::kStreamLayers)
        send_to_relay(fd, qm::encode_video_datagram(6, viewer, qm::VideoData::Subscribe{streamer->id, quality,
                                                                                        viewer_token}),
                      port);
      viewer_fds.push_back(fd);
    }
    streamers.push_back(std::move(streamer));
  }
  for (int attempt = 0; attempt < 1000; ++attempt) {
    bool ready = server->active_stream_count() == streamers.size();
    for (const auto& s : streamers)
      for (std::uint8_t quality : qm::video::kStreamLayers)
        ready = ready && server->subscriber_count({s->id, quality}) == static_cast<std::size_t>(o.viewers);
    if (ready) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  Shared shared;
  std::vector<Histogram> histograms(static_cast<std::size_t>(o.receiver_threads));
  std::vector<std::thread> receivers;
  const std::chrono::microseconds pause(o.receiver_pause >= 0 ? o.receiver_pause : o.rate > 0 ? 20 : 500);
  for (int r = 0; r < o.receiver_threads; ++r) {
    std::vector<int> mine;
    for (std::size_t i = static_cast<std::size_t>(r); i < viewer_fds.size(); i += static_cast<std::size_t>(o.receiver_threads))
      mine.push_back(viewer_fds[i]);
    receivers.emplace_back([&, mine, r] {
      receive_loop(mine, streamers, shared, histograms[static_cast<std::size_t>(r)], pause, o.receiver_gro != 0);
    });
    ::pthread_setname_np(receivers.back().native_handle(), "receiver");
  }
  std::uint64_t lost = 0;
  std::thread sender([&] { send_loop(o, streamers, port, shared, lost); });
  ::pthread_setname_np(sender.native_handle(), "sender");

  // One second of warm-up, then the measured span.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  std::uint64_t sent_before = 0;
  for (const auto& s : streamers) sent_before += s->sent.load();
  for (clockid_t helper : send_thread_clocks()) relay_clocks.push_back(helper);
  auto relay_cpu = [&] {
    double sum = 0;
    for (clockid_t clock : relay_clocks) sum += thread_cpu_seconds(clock);
    return sum;
  };
  const double cpu_before = relay_cpu();
  const auto started = Clock::now();
  shared.measuring = true;
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  shared.measuring = false;
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  const double cpu = relay_cpu() - cpu_before;
  std::uint64_t sent_after = 0;
  for (const auto& s : streamers) sent_after += s->sent.load();
  shared.stop = true;
  sender.join();
  for (auto& r : receivers) r.join();

  Histogram all;
  for (const auto& h : histograms) all.merge(h);
  const double in_rate = static_cast<double>(sent_after - sent_before) / elapsed;
  const double out_rate = static_cast<double>(shared.delivered.load()) / elapsed;
  std::printf("streamers %d, viewers each %d, fragment %d bytes, %s\n", o.streamers, o.viewers, o.size,
              o.rate > 0 ? ("open loop at " + std::to_string(o.rate) + "/s per streamer").c_str()
                         : ("closed loop, window " + std::to_string(o.window)).c_str());
  std::printf("in %.0f datagrams/s, out %.0f datagrams/s (%.1f%% of %.0f expected)\n", in_rate, out_rate,
              in_rate > 0 ? 100.0 * out_rate / (in_rate * o.viewers) : 0.0, in_rate * o.viewers);
  std::printf("relay CPU %.1f%% of one core (%zu thread(s)); %.0f ns per datagram out\n", 100.0 * cpu / elapsed,
              relay_clocks.size(), out_rate > 0 ? cpu * 1e9 / (out_rate * elapsed) : 0.0);
  std::printf("latency send->receive: p50 %.0f us, p99 %.0f us, p99.9 %.0f us (%llu samples)\n",
              all.percentile(0.50), all.percentile(0.99), all.percentile(0.999),
              static_cast<unsigned long long>(all.total()));
  if (o.receiver_gro) std::printf("viewers take segmented runs in one piece (UDP_GRO)\n");
  if (o.rate == 0) std::printf("deliveries given up as lost: %llu\n", static_cast<unsigned long long>(lost));

  relay_io.stop();
  relay_thread.join();
  for (const auto& s : streamers) ::close(s->fd);
  for (int fd : viewer_fds) ::close(fd);
  server.reset();
  (*opened)->close();
  std::filesystem::remove_all(dir);
  return 0;
}
