// Soak load against a running server binary: many logged-in WebSocket
// sessions spread over private channels, chat at a steady total rate, and
// proof that every accepted message reached every session of its channel.
// bench/soak.sh and bench/hostile_load.sh drive it; it has two modes:
//
//   soak_load --mode=prepare --db=PATH [--users=1000] [--channels=100]
//     Before the server starts: the accounts load0.., one private channel
//     per group soak0.. (view and send granted on it alone), user i in
//     group i % channels, so that each session follows exactly one channel.
//
//   soak_load --mode=run --port=P --secret=S --server-pid=PID
//             [--sessions=10000] [--users=1000] [--channels=100] [--rate=2000]
//             [--seconds=600]
//             [--warmup=60] [--interval=10] [--client-threads=4]
//             [--parallel=256] [--stall-client]
//     Opens --sessions sessions, session i logged in as account i % users
//     (every log-in receives the list of all accounts: thousands of them
//     would make the log-in phase, not the soak, the test), reports the
//     resident size per idle session, then chats --rate messages/s in all
//     (each session sends every sessions/rate seconds into its channel;
//     below the per-account send limit while sessions/users * rate/sessions
//     stays under 4 a second) for --warmup plus
//     --seconds seconds. Every --interval s it prints the load average,
//     the server's resident size, messages and deliveries per second and the
//     interval's delivery latency (out99: from the server's stamp on); at
//     the end the measured spell's latency, split at the server's created_at
//     stamp (send to stamp, stamp to receipt) and per message (stamp to its
//     first copy: commit and publish; first to last copy: the fan-out), the
//     server's CPU per delivery (scheduler run time of its threads) and this
//     tool's, the resident size after warm-up against the end, and the
//     tally: every message delivered back to its sender counts as accepted
//     and must have reached every session of its channel exactly once, each
//     session getting its channel's messages in id order. The last line,
//     "accepted N", is for the script to compare with the store.
//
//     --stall-client adds one more session of load0 that sends history
//     requests and never reads a byte, so that the server's writes to it
//     stall: the others' latency shows whether it costs them anything.
//
// Exit status 0 when nothing was lost, duplicated or refused.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <queue>
#include <random>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "load_support.hpp"
#include "options.hpp"
#include "base/datetime.hpp"
#include "base/version.hpp"
#include "db/database.hpp"
#include "db/seed.hpp"
#include "session/session_token.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode;
  std::string db;
  std::string secret;
  int port = 0;
  int server_pid = 0;
  int sessions = 10'000;
  int users = 1000;
  int channels = 100;
  int rate = 2000;
  int seconds = 600;
  int warmup = 60;
  int interval = 10;
  int client_threads = 4;
  int parallel = 256;
  bool stall_client = false;
  int first_user = 0;
  int first_channel = 0;
};

Options parse_options(int argc, char** argv) {
  using qm::bench::int_option;
  using qm::bench::text_option;
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--stall-client") {
      o.stall_client = true;
      continue;
    }
    if (text_option(arg, "--mode", o.mode) || text_option(arg, "--db", o.db) ||
        text_option(arg, "--secret", o.secret) || int_option(arg, "--port", o.port, 1) ||
        int_option(arg, "--server-pid", o.server_pid, 1) || int_option(arg, "--users", o.users, 1) ||
        int_option(arg, "--sessions", o.sessions, 1) ||
        int_option(arg, "--channels", o.channels, 1) || int_option(arg, "--rate", o.rate, 1) ||
        int_option(arg, "--seconds", o.seconds, 1) || int_option(arg, "--warmup", o.warmup, 0) ||
        int_option(arg, "--interval", o.interval, 1) || int_option(arg, "--client-threads", o.client_threads, 1) ||
        int_option(arg, "--parallel", o.parallel, 1) || int_option(arg, "--first-user", o.first_user, 1) ||
        int_option(arg, "--first-channel", o.first_channel, 1))
      continue;
    std::fprintf(stderr, "unknown option %s\n", argv[i]);
    std::exit(2);
  }
  const bool prepare = o.mode == "prepare" && !o.db.empty();
  const bool run = o.mode == "run" && o.port > 0 && !o.secret.empty() && o.server_pid > 0 && o.first_user > 0 &&
                   o.first_channel > 0;
  if (!prepare && !run) {
    std::fprintf(stderr,
                 "usage: soak_load --mode=prepare --db=PATH | --mode=run --port=P --secret=S --server-pid=PID "
                 "--first-user=ID --first-channel=ID\n");
    std::exit(2);
  }
  o.channels = std::min(o.channels, o.users);
  return o;
}

// The wall clock, not the steady one: the server stamps each message with
// it (created_at, to the nanosecond), which splits a delivery's latency into
// the way in (send to stamp: the tool's write, the server's read, decode and
// checks) and the way out (stamp to receipt: the group commit, the fan-out,
// the writes and this tool's reads).
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- prepare ---------------------------------------------------------------

int prepare(const Options& o) {
  auto opened = qm::db::open_database(o.db, (std::filesystem::path(o.db).parent_path() / "drive").string(), 0);
  if (!opened) {
    std::fprintf(stderr, "cannot open the store: %s\n", opened.error().display().c_str());
    return 1;
  }
  std::shared_ptr<qm::db::Database> db = *opened;
  if (!qm::db::seed_defaults(*db)) return 1;
  auto connection = db->acquire();
  if (!connection || !(*connection)->execute("BEGIN IMMEDIATE")) return 1;
  auto& c = **connection;
  const char* now = "2026-01-01T00:00:00+00:00";
  auto failed = [](const qm::AppResult<std::int64_t>& done) {
    if (done) return false;
    std::fprintf(stderr, "cannot prepare the store: %s\n", done.error().display().c_str());
    return true;
  };
  // User 1 passes every permission check: someone who does not take part
  // (and who creates the channels).
  if (failed(c.execute("INSERT OR IGNORE INTO users (id, username, password_hash, created_at, last_seen) "
                       "VALUES (1, 'soak-owner', 'x', ?, ?)",
                       now, now)))
    return 1;
  for (int i = 0; i < o.channels; ++i) {
    const std::string n = std::to_string(i);
    if (failed(c.execute("INSERT INTO channels (name, created_by, is_private, position, created_at) "
                         "VALUES (?, 1, 1, ?, ?)",
                         "soak-" + n, i, now)) ||
        failed(c.execute("INSERT INTO user_groups (name, created_at) VALUES (?, ?)", "soak" + n, now)) ||
        failed(c.execute("INSERT INTO group_permissions (group_id, permission_id, channel_id, created_at) "
                         "SELECT g.id, p.id, ch.id, ? FROM user_groups g, permissions p, channels ch "
                         "WHERE g.name = ? AND ch.name = ? AND p.name IN ('view_channel', 'send_message')",
                         now, "soak" + n, "soak-" + n)))
      return 1;
  }
  for (int i = 0; i < o.users; ++i) {
    if (failed(c.execute("INSERT INTO users (username, password_hash, created_at, last_seen) VALUES (?, 'x', ?, ?)",
                         "load" + std::to_string(i), now, now)) ||
        failed(c.execute("INSERT INTO group_memberships (user_id, group_id, added_at) "
                         "SELECT last_insert_rowid(), id, ? FROM user_groups WHERE name = ?",
                         now, "soak" + std::to_string(i % o.channels))))
      return 1;
  }
  if (failed(c.execute("COMMIT"))) return 1;
  auto stmt = c.prepare(
      "SELECT (SELECT id FROM users WHERE username = 'load0'), (SELECT id FROM channels WHERE name = 'soak-0')");
  auto row = stmt->fetch_optional([](const qm::db::Statement& s) {
    return std::pair<std::int64_t, std::int64_t>(s.get_int64(0), s.get_int64(1));
  });
  if (!row || !*row) return 1;
  // For the run mode: users and channels were inserted in order, so their
  // ids follow from the first ones.
  std::printf("--first-user=%lld --first-channel=%lld\n", static_cast<long long>((*row)->first),
              static_cast<long long>((*row)->second));
  return 0;
}

// ---- figures ---------------------------------------------------------------

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

long server_rss_kb(int pid) {
  const std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("VmRSS:");
  return at == std::string::npos ? 0 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

// CPU seconds of a process so far (user and system), from /proc.
double cpu_seconds(const std::string& pid) {
  const std::string stat = read_file("/proc/" + pid + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; fields >> field && i <= 15; ++i)
    if (i >= 14) ticks += std::stoull(field);
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Scheduler run time of every thread of a process so far, in seconds, from
// /proc/<pid>/task/*/schedstat: finer than the tick counts of cpu_seconds,
// for the CPU cost per delivery over the measured spell.
double run_seconds(int pid) {
  std::uint64_t ns = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
    ns += std::strtoull(read_file(task.path().string() + "/schedstat").c_str(), nullptr, 10);
  return static_cast<double>(ns) / 1e9;
}

std::string load_average() {
  std::string text = read_file("/proc/loadavg");
  std::istringstream in(text);
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

// Latency histogram: 10 us steps to 10 ms, then 1 ms steps to 10 s.
constexpr std::size_t kFineBuckets = 1000;
constexpr std::size_t kBuckets = kFineBuckets + 9990;

std::size_t bucket_of(std::int64_t us) {
  if (us < 0) us = 0;
  if (us < 10'000) return static_cast<std::size_t>(us / 10);
  return std::min<std::size_t>(kFineBuckets + static_cast<std::size_t>((us - 10'000) / 1000), kBuckets - 1);
}

double bucket_ms(std::size_t b) {
  if (b < kFineBuckets) return static_cast<double>(b + 1) * 0.01;
  return 10.0 + static_cast<double>(b - kFineBuckets + 1);
}

using Counts = std::vector<std::uint64_t>;

// What a histogram measures: send to receipt, send to the server's stamp,
// the server's stamp to receipt.
enum Span : std::size_t { kTotal, kToStamp, kFromStamp, kSpans };

// One per client thread, written by that thread alone and read by the
// reporter: relaxed atomics are enough.
struct Histogram {
  std::atomic<std::uint64_t> delivered{0};
  std::vector<std::atomic<std::uint64_t>> buckets = std::vector<std::atomic<std::uint64_t>>(kBuckets * kSpans);
  void add(Span span, std::int64_t ns) {
    buckets[span * kBuckets + bucket_of(ns / 1000)].fetch_add(1, std::memory_order_relaxed);
  }
  Counts snapshot(Span span) const {
    Counts out(kBuckets);
    for (std::size_t i = 0; i < kBuckets; ++i) out[i] = buckets[span * kBuckets + i].load(std::memory_order_relaxed);
    return out;
  }
};

struct Percentiles {
  std::uint64_t count = 0;
  double p50 = 0, p99 = 0, max = 0;
};

Percentiles percentiles(const Counts& now, const Counts& before) {
  Percentiles p;
  for (std::size_t i = 0; i < kBuckets; ++i) p.count += now[i] - before[i];
  if (p.count == 0) return p;
  std::uint64_t seen = 0;
  bool got50 = false, got99 = false;
  for (std::size_t i = 0; i < kBuckets; ++i) {
    const std::uint64_t n = now[i] - before[i];
    if (n == 0) continue;
    seen += n;
    if (!got50 && seen * 100 >= p.count * 50) p.p50 = bucket_ms(i), got50 = true;
    if (!got99 && seen * 100 >= p.count * 99) p.p99 = bucket_ms(i), got99 = true;
    p.max = bucket_ms(i);
  }
  return p;
}

constexpr std::string_view kMarker = "soak:";

struct Shared {
  Options options;
  std::atomic<int> ready{0};
  std::atomic<int> failed{0};
  std::atomic<int> closed_after_ready{0};
  std::atomic<bool> chatting{false};
  std::atomic<bool> stop_sending{false};
  std::atomic<std::uint64_t> next_seq{0};
  std::atomic<std::uint64_t> refused{0};
  std::atomic<std::uint64_t> out_of_order{0};
  std::atomic<std::uint64_t> strays{0};
  // Per message: the channel it went to and how many sessions got it.
  std::vector<std::uint16_t> channel_of;
  std::vector<std::atomic<std::uint16_t>> copies;
  // Per message, in wall-clock ns: when it was sent, the server's stamp,
  // and the receipt of its first and of its last copy. The first copy's
  // delay is the server's commit and publish plus one write and one read;
  // first to last is the fan-out to the channel's sessions.
  struct Times {
    std::atomic<std::int64_t> sent{0}, stamp{0}, first{std::numeric_limits<std::int64_t>::max()}, last{0};
  };
  std::vector<Times> times;
  std::vector<int> followers;  // ready sessions per channel
  std::mutex histograms_mutex;
  std::vector<std::unique_ptr<Histogram>> histograms;

  explicit Shared(const Options& o)
      : options(o),
        channel_of(static_cast<std::size_t>(o.rate) * static_cast<std::size_t>(o.seconds + o.warmup + 30) +
                   static_cast<std::size_t>(o.sessions)),
        copies(channel_of.size()),
        times(channel_of.size()),
        followers(static_cast<std::size_t>(o.channels)) {}

  Histogram& thread_histogram() {
    thread_local Histogram* mine = nullptr;
    if (mine == nullptr) {
      std::lock_guard lock(histograms_mutex);
      histograms.push_back(std::make_unique<Histogram>());
      mine = histograms.back().get();
    }
    return *mine;
  }
  std::uint64_t delivered() {
    std::uint64_t total = 0;
    std::lock_guard lock(histograms_mutex);
    for (auto& h : histograms) total += h->delivered.load(std::memory_order_relaxed);
    return total;
  }
  Counts latency_snapshot(Span span = kTotal) {
    Counts total(kBuckets);
    std::lock_guard lock(histograms_mutex);
    for (auto& h : histograms) {
      Counts one = h->snapshot(span);
      for (std::size_t i = 0; i < kBuckets; ++i) total[i] += one[i];
    }
    return total;
  }
};

// ---- clients ---------------------------------------------------------------

std::string chat_request(std::int64_t channel_id, std::uint64_t seq, std::int64_t sent_ns) {
  return R"({"Chat":{"id":0,"content":")" + std::string(kMarker) + std::to_string(seq) + ":" +
         std::to_string(sent_ns) +
         R"(:a steady message of ordinary length","user_id":0,"username":"","display_name":null,)"
         R"("avatar_url":null,"avatar_color":null,"accent_color":null,"created_at":"2026-01-01T00:00:00Z",)"
         R"("updated_at":null,"channel_id":)" +
         std::to_string(channel_id) +
         R"(,"recipient_id":null,"parent_id":null,"parent_author":null,"parent_content":null,)"
         R"("rich_content":null,"attachments":null,"reactions":null,"mentions":null,"is_pinned":false,)"
         R"("is_bot":false}})";
}

// The server's created_at of a delivered message, in ns since the epoch.
std::optional<std::int64_t> server_stamp_ns(std::string_view text) {
  constexpr std::string_view kKey = R"("created_at":")";
  const auto at = text.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  const auto end = text.find('"', at + kKey.size());
  if (end == std::string_view::npos) return std::nullopt;
  auto time = qm::parse_rfc3339(text.substr(at + kKey.size(), end - at - kKey.size()));
  if (!time) return std::nullopt;
  return time->seconds * 1'000'000'000LL + time->nanos;
}

// A message of the soak delivered to a session at `received`; `last_id`
// is the id of the session's previous one: a channel's messages must come
// in id order.
void note_delivery(Shared& shared, std::string_view text, std::size_t at, std::int64_t received,
                   std::int64_t& last_id) {
  const char* p = text.data() + at + kMarker.size();
  const char* end = text.data() + text.size();
  std::uint64_t seq = 0;
  std::int64_t sent = 0;
  auto parsed = std::from_chars(p, end, seq);
  if (parsed.ec != std::errc() || parsed.ptr == end || *parsed.ptr != ':' || seq >= shared.copies.size()) {
    shared.strays.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (std::from_chars(parsed.ptr + 1, end, sent).ec != std::errc()) return;
  auto& histogram = shared.thread_histogram();
  constexpr std::string_view kId = R"({"Chat":{"id":)";
  std::int64_t id = 0;
  if (!text.starts_with(kId) || std::from_chars(text.data() + kId.size(), end, id).ec != std::errc() ||
      id <= last_id)
    shared.out_of_order.fetch_add(1, std::memory_order_relaxed);
  last_id = std::max(last_id, id);
  shared.copies[seq].fetch_add(1, std::memory_order_relaxed);
  histogram.delivered.fetch_add(1, std::memory_order_relaxed);
  histogram.add(kTotal, received - sent);
  auto& times = shared.times[seq];
  if (auto stamp = server_stamp_ns(text)) {
    histogram.add(kToStamp, *stamp - sent);
    histogram.add(kFromStamp, received - *stamp);
    times.stamp.store(*stamp, std::memory_order_relaxed);
  }
  times.sent.store(sent, std::memory_order_relaxed);
  for (auto first = times.first.load(std::memory_order_relaxed);
       received < first && !times.first.compare_exchange_weak(first, received, std::memory_order_relaxed);) {
  }
  for (auto last = times.last.load(std::memory_order_relaxed);
       received > last && !times.last.compare_exchange_weak(last, received, std::memory_order_relaxed);) {
  }
}

// ---- the sessions ------------------------------------------------------------
//
// Each client thread runs its share of the sessions on plain non-blocking
// sockets under one edge-triggered epoll, with the WebSocket framing done
// here: one read takes every whole frame the socket holds and each is
// handled in place, with no coroutine resumed, strand entered or buffer
// moved per message. The load tool must cost far less per delivery than the
// server it loads; reading message by message through Asio and Beast cost
// about as much as the server's whole delivery.
//
// Budget per delivery: a share of one epoll_wait and of one recv, the
// frame header, the text scanned once for the marker, the id and the stamp.

// One session's connection; touched only by the thread that owns it.
struct Session {
  enum class Phase { Connecting, Upgrading, LoggingIn, Ready, Closed };
  int fd = -1;
  int index = 0;
  std::int64_t channel_id = 0;
  Phase phase = Phase::Connecting;
  std::string login;
  std::string in;   // bytes of an incomplete frame (or the upgrade's reply)
  std::string message;  // a fragmented message so far
  std::string out;  // bytes the socket did not take yet
  std::int64_t last_id = 0;
  std::int64_t next_send = 0;
};

// The masked frame of a client's text message or control frame.
void append_frame(std::string& out, std::uint8_t opcode, std::string_view payload, std::uint32_t key) {
  out.push_back(static_cast<char>(0x80 | opcode));
  const std::size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(0x80 | n));
  } else if (n < 65536) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(n & 0xff));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  const char mask[4] = {static_cast<char>(key), static_cast<char>(key >> 8), static_cast<char>(key >> 16),
                        static_cast<char>(key >> 24)};
  out.append(mask, 4);
  const std::size_t at = out.size();
  out.append(payload);
  for (std::size_t i = 0; i < n; ++i) out[at + i] ^= mask[i & 3];
}

class SessionLoop {
 public:
  SessionLoop(Shared& shared, sockaddr_in server) : shared_(shared), server_(server) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &event);
    thread_ = std::thread([this] {
      ::pthread_setname_np(::pthread_self(), "load-client");
      loop();
    });
  }
  ~SessionLoop() {
    stop();
    for (auto& session : sessions_)
      if (session->fd >= 0) ::close(session->fd);
    ::close(wake_);
    ::close(epoll_);
  }
  SessionLoop(const SessionLoop&) = delete;
  SessionLoop& operator=(const SessionLoop&) = delete;

  // From any thread: the session joins this loop, which connects it.
  void add(int index, std::string login, std::int64_t channel_id) {
    auto session = std::make_unique<Session>();
    session->index = index;
    session->login = std::move(login);
    session->channel_id = channel_id;
    {
      std::lock_guard lock(mutex_);
      joining_.push_back(std::move(session));
    }
    poke();
  }

  void stop() {
    if (!thread_.joinable()) return;
    stopping_.store(true);
    poke();
    thread_.join();
  }

 private:
  void poke() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  void loop() {
    std::vector<epoll_event> events(512);
    read_buffer_.resize(256 * 1024);
    std::minstd_rand random(std::random_device{}());
    key_ = static_cast<std::uint32_t>(random());
    while (!stopping_.load(std::memory_order_relaxed)) {
      int timeout = 50;
      if (!sends_.empty()) {
        const std::int64_t wait = sends_.top().first - now_ns();
        timeout = wait <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(50, (wait + 999'999) / 1'000'000));
      }
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
      const std::int64_t received = now_ns();
      for (int i = 0; i < n; ++i) {
        auto* session = static_cast<Session*>(events[i].data.ptr);
        if (session == nullptr) {
          take_joining();
          continue;
        }
        handle(*session, events[i].events, received);
      }
      if (!chatting_ && shared_.chatting.load(std::memory_order_acquire)) start_chat();
      send_due();
    }
  }

  void take_joining() {
    std::uint64_t count = 0;
    (void)!::read(wake_, &count, sizeof count);
    std::vector<std::unique_ptr<Session>> joining;
    {
      std::lock_guard lock(mutex_);
      joining.swap(joining_);
    }
    for (auto& session : joining) {
      connect(*session);
      sessions_.push_back(std::move(session));
    }
  }

  void connect(Session& session) {
    session.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(session.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (::connect(session.fd, reinterpret_cast<const sockaddr*>(&server_), sizeof server_) != 0 &&
        errno != EINPROGRESS) {
      fail(session);
      return;
    }
    session.out =
        "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: c29hay1sb2FkLWNsaWVudA==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    session.phase = Session::Phase::Upgrading;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    event.data.ptr = &session;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, session.fd, &event);
  }

  void fail(Session& session) {
    if (session.phase == Session::Phase::Closed) return;
    (session.phase == Session::Phase::Ready ? shared_.closed_after_ready : shared_.failed).fetch_add(1);
    session.phase = Session::Phase::Closed;
    if (session.fd >= 0) ::close(session.fd);
    session.fd = -1;
  }

  void handle(Session& session, std::uint32_t events, std::int64_t received) {
    if (session.phase == Session::Phase::Closed) return;
    if ((events & EPOLLOUT) != 0 && !flush(session)) return;
    if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) return;
    // Until a short read: a later arrival raises the edge again.
    for (;;) {
      const ssize_t got = ::recv(session.fd, read_buffer_.data(), read_buffer_.size(), 0);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (got <= 0) {
        fail(session);
        return;
      }
      if (!take_bytes(session, std::string_view(read_buffer_.data(), static_cast<std::size_t>(got)), received))
        return;
      if (static_cast<std::size_t>(got) < read_buffer_.size()) return;
    }
  }

  // False when the session ended.
  bool take_bytes(Session& session, std::string_view bytes, std::int64_t received) {
    if (session.phase == Session::Phase::Upgrading) {
      session.in.append(bytes);
      const auto end = session.in.find("\r\n\r\n");
      if (end == std::string::npos) return true;
      if (!session.in.starts_with("HTTP/1.1 101")) {
        fail(session);
        return false;
      }
      const std::string rest = session.in.substr(end + 4);
      session.in.clear();
      session.phase = Session::Phase::LoggingIn;
      append_frame(session.out, 1, session.login, next_key());
      std::string().swap(session.login);
      if (!flush(session)) return false;
      bytes = rest;
      if (bytes.empty()) return true;
      return take_frames(session, bytes, received);
    }
    return take_frames(session, bytes, received);
  }

  // Every whole frame of what the session's socket held, in place when
  // nothing of an earlier read is pending.
  bool take_frames(Session& session, std::string_view bytes, std::int64_t received) {
    std::string_view data = bytes;
    if (!session.in.empty()) {
      session.in.append(bytes);
      data = session.in;
    }
    std::size_t at = 0;
    bool open = true;
    for (;;) {
      const std::size_t left = data.size() - at;
      if (left < 2) break;
      const auto* p = reinterpret_cast<const std::uint8_t*>(data.data() + at);
      const bool fin = (p[0] & 0x80) != 0;
      const std::uint8_t opcode = p[0] & 0x0f;
      const bool masked = (p[1] & 0x80) != 0;
      std::uint64_t length = p[1] & 0x7f;
      std::size_t header = 2;
      if (length == 126) {
        if (left < 4) break;
        length = (std::uint64_t{p[2]} << 8) | p[3];
        header = 4;
      } else if (length == 127) {
        if (left < 10) break;
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
        header = 10;
      }
      if (masked) header += 4;
      if (left < header || left - header < length) break;
      std::string_view payload(data.data() + at + header, static_cast<std::size_t>(length));
      std::string unmasked;
      if (masked) {
        unmasked.assign(payload);
        for (std::size_t i = 0; i < unmasked.size(); ++i) unmasked[i] ^= static_cast<char>(p[header - 4 + (i & 3)]);
        payload = unmasked;
      }
      at += header + static_cast<std::size_t>(length);
      open = take_frame(session, fin, opcode, payload, received);
      if (!open) break;
    }
    if (!open) return false;
    if (!session.in.empty()) {
      session.in.erase(0, at);
      // The log-in's reply lists every account: keep none of its room.
      if (session.in.empty() && session.in.capacity() > 4096) std::string().swap(session.in);
    } else if (at < data.size()) {
      session.in.assign(data.substr(at));
    }
    return true;
  }

  bool take_frame(Session& session, bool fin, std::uint8_t opcode, std::string_view payload, std::int64_t received) {
    switch (opcode) {
      case 0x0:  // continuation
        session.message.append(payload);
        if (!fin) return true;
        take_message(session, session.message, received);
        std::string().swap(session.message);
        return session.phase != Session::Phase::Closed;
      case 0x1:
      case 0x2:
        if (!fin) {
          session.message.assign(payload);
          return true;
        }
        take_message(session, payload, received);
        return session.phase != Session::Phase::Closed;
      case 0x9:  // ping: the pong carries its payload back
        append_frame(session.out, 0xA, payload, next_key());
        return flush(session);
      case 0xA:
        return true;
      default:  // close, or anything a client must not get
        fail(session);
        return false;
    }
  }

  void take_message(Session& session, std::string_view text, std::int64_t received) {
    if (auto at = text.find(kMarker); at != std::string_view::npos) {
      note_delivery(shared_, text, at, received, session.last_id);
    } else if (text.starts_with(R"({"Error")")) {
      if (shared_.chatting.load(std::memory_order_relaxed)) shared_.refused.fetch_add(1);
    } else if (session.phase == Session::Phase::LoggingIn && text.find("\"SessionReady\"") != std::string_view::npos) {
      session.phase = Session::Phase::Ready;
      shared_.ready.fetch_add(1);
      ready_.push_back(&session);
      if (chatting_) schedule(session, now_ns());
    }
  }

  // Writes what the socket takes of the session's pending bytes; false when
  // the session ended.
  bool flush(Session& session) {
    if (session.phase == Session::Phase::Upgrading && !session.out.empty()) {
      int error = 0;
      socklen_t size = sizeof error;
      if (::getsockopt(session.fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
        fail(session);
        return false;
      }
    }
    std::size_t written = 0;
    while (written < session.out.size()) {
      const ssize_t n = ::send(session.fd, session.out.data() + written, session.out.size() - written, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOTCONN)) break;
      if (n <= 0) {
        fail(session);
        return false;
      }
      written += static_cast<std::size_t>(n);
    }
    session.out.erase(0, written);
    return true;
  }

  // From the start of the chat, one message every sessions/rate seconds per
  // session; the phase is spread over the sessions.
  void start_chat() {
    chatting_ = true;
    const std::int64_t start = now_ns();
    for (Session* session : ready_) schedule(*session, start);
  }

  void schedule(Session& session, std::int64_t start) {
    const Options& o = shared_.options;
    const std::int64_t period = 1'000'000'000LL * o.sessions / o.rate;
    session.next_send = start + period * session.index / o.sessions;
    sends_.emplace(session.next_send, &session);
  }

  void send_due() {
    if (sends_.empty()) return;
    const Options& o = shared_.options;
    const std::int64_t period = 1'000'000'000LL * o.sessions / o.rate;
    const std::int64_t now = now_ns();
    while (!sends_.empty() && sends_.top().first <= now) {
      Session* session = sends_.top().second;
      sends_.pop();
      if (session->phase != Session::Phase::Ready || shared_.stop_sending.load(std::memory_order_relaxed)) continue;
      const std::uint64_t seq = shared_.next_seq.fetch_add(1);
      if (seq >= shared_.channel_of.size()) continue;
      shared_.channel_of[seq] = static_cast<std::uint16_t>(session->index % o.users % o.channels);
      const std::string request = chat_request(session->channel_id, seq, now_ns());
      append_frame(session->out, 1, request, next_key());
      if (!flush(*session)) continue;
      session->next_send += period;
      sends_.emplace(session->next_send, session);
    }
  }

  std::uint32_t next_key() {
    key_ ^= key_ << 13;
    key_ ^= key_ >> 17;
    key_ ^= key_ << 5;
    return key_;
  }

  Shared& shared_;
  const sockaddr_in server_;
  int epoll_ = -1;
  int wake_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<std::unique_ptr<Session>> joining_;  // guarded by mutex_
  // The loop thread's own.
  std::vector<std::unique_ptr<Session>> sessions_;
  std::vector<Session*> ready_;
  bool chatting_ = false;
  using Due = std::pair<std::int64_t, Session*>;
  std::priority_queue<Due, std::vector<Due>, std::greater<>> sends_;
  std::vector<char> read_buffer_;
  std::uint32_t key_ = 1;
};

// A session that asks for history pages and reads nothing: a small receive
// buffer, so that the server's writes to it stall soon.
class StallClient : public std::enable_shared_from_this<StallClient> {
 public:
  StallClient(asio::io_context& io, std::string login, std::int64_t channel_id)
      : strand_(asio::make_strand(io)), ws_(strand_), login_(std::move(login)), channel_id_(channel_id) {}

  void start(tcp::endpoint server) { asio::co_spawn(strand_, run(shared_from_this(), server), asio::detached); }
  std::atomic<int> requests{0};
  std::atomic<bool> done{false};

 private:
  static asio::awaitable<void> run(std::shared_ptr<StallClient> self, tcp::endpoint server) {
    try {
      auto& socket = beast::get_lowest_layer(self->ws_).socket();
      socket.open(tcp::v4());
      socket.set_option(asio::socket_base::receive_buffer_size(4096));
      co_await socket.async_connect(server, asio::use_awaitable);
      co_await self->ws_.async_handshake("localhost", "/", asio::use_awaitable);
      co_await self->ws_.async_write(asio::buffer(self->login_), asio::use_awaitable);
      const std::string history = R"({"ChannelRequest":{"GetChannelHistory":{"channel_id":)" +
                                  std::to_string(self->channel_id_) + R"(,"before_id":null}}})";
      asio::steady_timer timer(self->strand_);
      for (;;) {
        timer.expires_after(std::chrono::milliseconds(20));
        co_await timer.async_wait(asio::use_awaitable);
        co_await self->ws_.async_write(asio::buffer(history), asio::use_awaitable);
        self->requests.fetch_add(1);
      }
    } catch (const std::exception&) {
    }
    self->done = true;
  }

  asio::strand<asio::io_context::executor_type> strand_;
  beast::websocket::stream<beast::tcp_stream> ws_;
  std::string login_;
  std::int64_t channel_id_;
};

std::string login_for(const Options& o, int user_index, std::int64_t user_id) {
  auto token = qm::session::create_session_token(o.secret, user_id, "load" + std::to_string(user_index), 0);
  return R"({"Auth":{"TokenLogin":{"token":")" + (token ? *token : std::string()) + R"(","protocol_version":)" +
         std::to_string(qm::kProtocolVersion) + "}}}";
}

// User i is id first_user + i and channel c is id first_channel + c.
int run(const Options& o) {
  struct {
    std::int64_t first_user, first_channel;
  } ids{o.first_user, o.first_channel};
  Shared shared(o);
  // The never-reading session, if any, runs on Asio apart from the others.
  qm::bench::ClientThreads threads(o.stall_client ? 1 : 0);
  const tcp::endpoint server(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(o.port));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(o.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<std::unique_ptr<SessionLoop>> loops;
  for (int i = 0; i < o.client_threads; ++i) loops.push_back(std::make_unique<SessionLoop>(shared, address));
  const long rss_start = server_rss_kb(o.server_pid);
  long rss_first = 0;
  const int first = std::min(1000, o.sessions);
  const auto login_started = Clock::now();
  for (int i = 0; i < o.sessions; ++i) {
    if (!qm::bench::wait_for([&] { return i - shared.ready.load() - shared.failed.load() < o.parallel; },
                  std::chrono::seconds(60)))
      break;
    if (i == first) {
      qm::bench::wait_for([&] { return shared.ready.load() + shared.failed.load() >= first; }, std::chrono::seconds(60));
      std::this_thread::sleep_for(std::chrono::seconds(2));
      rss_first = server_rss_kb(o.server_pid);
    }
    const int user = i % o.users;
    loops[static_cast<std::size_t>(i % o.client_threads)]->add(i, login_for(o, user, ids.first_user + user),
                                                               ids.first_channel + user % o.channels);
  }
  if (!qm::bench::wait_for([&] { return shared.ready.load() + shared.failed.load() >= o.sessions; }, std::chrono::seconds(300)) ||
      shared.failed.load() > 0) {
    std::fprintf(stderr, "only %d of %d sessions logged in (%d failed)\n", shared.ready.load(), o.sessions,
                 shared.failed.load());
    return 1;
  }
  const double login_seconds = std::chrono::duration<double>(Clock::now() - login_started).count();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long rss_all = server_rss_kb(o.server_pid);
  for (int i = 0; i < o.sessions; ++i) shared.followers[static_cast<std::size_t>(i % o.users % o.channels)]++;
  std::printf("sessions %d of %d accounts logged in in %.1f s over %d channels; load %s\n", o.sessions, o.users,
              login_seconds, o.channels, load_average().c_str());
  std::printf("server RSS: %ld KB before, %ld KB at %d sessions, %ld KB at %d", rss_start, rss_first, first, rss_all,
              o.sessions);
  if (o.sessions > first)
    std::printf(": %.2f KB per idle session", static_cast<double>(rss_all - rss_first) / (o.sessions - first));
  std::printf("\n");

  std::shared_ptr<StallClient> stall;
  if (o.stall_client) {
    stall = std::make_shared<StallClient>(threads.io(), login_for(o, 0, ids.first_user), ids.first_channel);
  }

  // CPU: cores busy in the interval, the server's and this tool's.
  // out99: p99 from the server's stamp to receipt.
  std::printf("%6s %16s %9s %8s %8s %12s %8s %8s %8s %8s %7s %7s\n", "t(s)", "load", "RSS(KB)", "sent/s", "refused",
              "deliv/s", "p50(ms)", "p99(ms)", "max(ms)", "out99", "srvCPU", "cliCPU");
  const std::string server_pid = std::to_string(o.server_pid);
  double server_cpu_before = cpu_seconds(server_pid), client_cpu_before = cpu_seconds("self");
  shared.chatting.store(true);
  const auto started = Clock::now();
  const int total = o.warmup + o.seconds;
  Counts previous = shared.latency_snapshot();
  Counts previous_from_stamp = shared.latency_snapshot(kFromStamp);
  Counts at_warm, at_warm_to_stamp, at_warm_from_stamp;
  std::int64_t warm_wall_ns = 0;
  long rss_warm = 0, rss_max_after_warm = 0;
  double run_at_warm = run_seconds(o.server_pid);
  double tool_at_warm = cpu_seconds("self");
  std::uint64_t delivered_at_warm = 0;
  std::uint64_t seq_before = 0, delivered_before = 0, refused_before = 0;
  bool stall_started = false;
  // Report times: every interval, the end of the warm-up and the end.
  std::vector<int> marks;
  for (int t = o.interval; t < total; t += o.interval) marks.push_back(t);
  marks.push_back(total);
  if (o.warmup > 0 && o.warmup < total) marks.push_back(o.warmup);
  std::sort(marks.begin(), marks.end());
  marks.erase(std::unique(marks.begin(), marks.end()), marks.end());
  int last_mark = 0;
  for (const int at : marks) {
    std::this_thread::sleep_until(started + std::chrono::seconds(at));
    if (stall && !stall_started && at >= o.warmup / 2) {
      const std::time_t wall = std::time(nullptr);
      char clock[16];
      std::strftime(clock, sizeof clock, "%H:%M:%S", std::gmtime(&wall));
      std::printf("(a session that never reads joins channel 0 at t=%d s, %s UTC)\n", at, clock);
      stall->start(server);
      stall_started = true;
    }
    const Counts now = shared.latency_snapshot();
    const Percentiles p = percentiles(now, previous);
    const Counts now_from_stamp = shared.latency_snapshot(kFromStamp);
    const Percentiles out = percentiles(now_from_stamp, previous_from_stamp);
    previous_from_stamp = now_from_stamp;
    const long rss = server_rss_kb(o.server_pid);
    const std::uint64_t seq = std::min<std::uint64_t>(shared.next_seq.load(), shared.channel_of.size());
    const std::uint64_t delivered = shared.delivered();
    const std::uint64_t refused = shared.refused.load();
    const double span = at - last_mark;
    last_mark = at;
    const double server_cpu = cpu_seconds(server_pid), client_cpu = cpu_seconds("self");
    std::printf("%6d %16s %9ld %8.0f %8llu %12.0f %8.2f %8.2f %8.2f %8.2f %7.2f %7.2f\n", at, load_average().c_str(),
                rss, static_cast<double>(seq - seq_before) / span,
                static_cast<unsigned long long>(refused - refused_before),
                static_cast<double>(delivered - delivered_before) / span, p.p50, p.p99, p.max, out.p99,
                (server_cpu - server_cpu_before) / span, (client_cpu - client_cpu_before) / span);
    server_cpu_before = server_cpu;
    client_cpu_before = client_cpu;
    std::fflush(stdout);
    previous = now;
    seq_before = seq;
    delivered_before = delivered;
    refused_before = refused;
    if (at >= o.warmup && at_warm.empty()) {
      at_warm = now;
      at_warm_to_stamp = shared.latency_snapshot(kToStamp);
      at_warm_from_stamp = shared.latency_snapshot(kFromStamp);
      warm_wall_ns = now_ns();
      rss_warm = rss;
      run_at_warm = run_seconds(o.server_pid);
      tool_at_warm = cpu_seconds("self");
      delivered_at_warm = delivered;
    }
    if (at > o.warmup) rss_max_after_warm = std::max(rss_max_after_warm, rss);
  }
  const double run_measured = run_seconds(o.server_pid) - run_at_warm;
  const double tool_measured = cpu_seconds("self") - tool_at_warm;
  const std::uint64_t delivered_measured = shared.delivered() - delivered_at_warm;
  shared.stop_sending.store(true);
  const std::uint64_t sent = std::min<std::uint64_t>(shared.next_seq.load(), shared.channel_of.size());
  // Deliveries still in flight.
  std::uint64_t expected_max = 0;
  for (std::uint64_t s = 0; s < sent; ++s) expected_max += static_cast<std::uint64_t>(shared.followers[shared.channel_of[s]]);
  // Until the deliveries stop coming in.
  for (int quiet = 0, waited = 0; quiet < 4 && waited < 60 && shared.delivered() < expected_max; ++waited) {
    const std::uint64_t before = shared.delivered();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    quiet = shared.delivered() == before ? quiet + 1 : 0;
  }
  const Counts end = shared.latency_snapshot();
  const Counts end_to_stamp = shared.latency_snapshot(kToStamp), end_from_stamp = shared.latency_snapshot(kFromStamp);
  const long rss_end = server_rss_kb(o.server_pid);
  const int open_sessions = shared.ready.load() - shared.closed_after_ready.load();
  const bool stall_closed = stall && stall->done.load();
  const int stall_requests = stall ? stall->requests.load() : 0;
  threads.stop();
  for (auto& loop : loops) loop->stop();

  // The tally: a message with any copy was accepted (its sender follows its
  // channel); it must have one copy per session of its channel.
  std::uint64_t accepted = 0, short_messages = 0, missing = 0, extra = 0, expected = 0;
  for (std::uint64_t s = 0; s < sent; ++s) {
    const std::uint64_t copies = shared.copies[s].load();
    if (copies == 0) continue;
    ++accepted;
    const std::uint64_t want = static_cast<std::uint64_t>(shared.followers[shared.channel_of[s]]);
    expected += want;
    if (copies < want) ++short_messages, missing += want - copies;
    if (copies > want) extra += copies - want;
  }
  const std::uint64_t refused = shared.refused.load();
  const std::uint64_t unaccounted = sent - accepted > refused ? sent - accepted - refused : 0;
  const Percentiles measured = percentiles(end, at_warm.empty() ? Counts(kBuckets) : at_warm);
  const double elapsed = o.seconds;
  std::printf("measured %d s after %d s of warm-up: %llu deliveries (%.0f/s), latency ms p50 %.2f p99 %.2f max %.2f\n",
              o.seconds, o.warmup, static_cast<unsigned long long>(measured.count),
              static_cast<double>(measured.count) / elapsed, measured.p50, measured.p99, measured.max);
  {
    const Percentiles in = percentiles(end_to_stamp, at_warm.empty() ? Counts(kBuckets) : at_warm_to_stamp);
    const Percentiles out = percentiles(end_from_stamp, at_warm.empty() ? Counts(kBuckets) : at_warm_from_stamp);
    std::printf("latency split ms (server's created_at): send to stamp p50 %.2f p99 %.2f max %.2f; "
                "stamp to receipt p50 %.2f p99 %.2f max %.2f\n",
                in.p50, in.p99, in.max, out.p50, out.p99, out.max);
  }
  {
    // Per message sent after the warm-up.
    Counts first(kBuckets), spread(kBuckets), none(kBuckets);
    for (std::uint64_t s = 0; s < sent; ++s) {
      const auto& t = shared.times[s];
      if (shared.copies[s].load() == 0 || t.sent.load() < warm_wall_ns || t.stamp.load() == 0) continue;
      ++first[bucket_of((t.first.load() - t.stamp.load()) / 1000)];
      ++spread[bucket_of((t.last.load() - t.first.load()) / 1000)];
    }
    const Percentiles f = percentiles(first, none), sp = percentiles(spread, none);
    std::printf("per message ms: stamp to first copy p50 %.2f p99 %.2f max %.2f; first to last copy p50 %.2f "
                "p99 %.2f max %.2f\n",
                f.p50, f.p99, f.max, sp.p50, sp.p99, sp.max);
  }
  std::printf("server CPU (scheduler run time) over the measured spell: %.2f s, %.2f us per delivery\n", run_measured,
              delivered_measured > 0 ? run_measured * 1e6 / static_cast<double>(delivered_measured) : 0.0);
  std::printf("this tool's CPU over the measured spell: %.2f s, %.2f us per delivery received\n", tool_measured,
              delivered_measured > 0 ? tool_measured * 1e6 / static_cast<double>(delivered_measured) : 0.0);
  std::printf("server RSS: %ld KB after warm-up, %ld KB at most after it, %ld KB at the end (%+.1f%%)\n", rss_warm,
              rss_max_after_warm, rss_end,
              rss_warm > 0 ? 100.0 * static_cast<double>(rss_end - rss_warm) / static_cast<double>(rss_warm) : 0.0);
  std::printf("messages sent %llu, accepted %llu, refused %llu, neither %llu\n", static_cast<unsigned long long>(sent),
              static_cast<unsigned long long>(accepted), static_cast<unsigned long long>(refused),
              static_cast<unsigned long long>(unaccounted));
  std::printf(
      "deliveries %llu of %llu expected: missing %llu (in %llu messages), extra %llu, strays %llu, "
      "out of channel order %llu\n",
      static_cast<unsigned long long>(expected - missing), static_cast<unsigned long long>(expected),
      static_cast<unsigned long long>(missing), static_cast<unsigned long long>(short_messages),
      static_cast<unsigned long long>(extra), static_cast<unsigned long long>(shared.strays.load()),
      static_cast<unsigned long long>(shared.out_of_order.load()));
  std::printf("sessions still open at the end: %d of %d\n", open_sessions, o.sessions);
  if (stall)
    std::printf("never-reading session: %d history requests written, %s\n", stall_requests,
                stall_closed ? "its connection was ended by the server" : "its connection is still open");
  std::printf("accepted %llu\n", static_cast<unsigned long long>(accepted));
  const bool clean = missing == 0 && extra == 0 && shared.out_of_order.load() == 0 && refused == 0 && unaccounted == 0 && open_sessions == o.sessions;
  return clean ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  if (options.mode == "prepare") return prepare(options);
  qm::bench::raise_file_limit();
  ::signal(SIGPIPE, SIG_IGN);
  return run(options);
}
