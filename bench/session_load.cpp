// Load tool for what a session costs the real server binary while it does
// nothing, and while many clients log in at once. It prepares a store with
// --users accounts, starts the given qm-server binary on loopback
// (plaintext), logs sessions in with session tokens and reads the server's
// figures from /proc:
//
//   session_load --server=PATH [--mode=idle|storm|rounds] [--sessions=10000]
//                [--users=200] [--seconds=60] [--rounds=4] [--parallel=256]
//                [--client-threads=2] [--channels] [--spread=0]
//
// idle:   holds --sessions sessions; RSS per session (slope from 1,000 to
//         --sessions), then for --seconds the CPU time, context switches and
//         keep-alive pings seen, sampled every 5 s. --spread=S opens the
//         sessions after the first 1,000 evenly over S seconds instead of
//         at once, as members arrive through the day: with S of a minute
//         their keep-alive falls due all over the period, not in the few
//         seconds a burst of log-ins took.
// storm:  --sessions token log-ins with up to --parallel in flight; log-ins
//         per second, server CPU per log-in (ticks and the scheduler's exact
//         run time), connect→SessionReady p50/p99.
// rounds: --rounds rounds of opening and closing --sessions sessions; RSS
//         before, then with the sessions open and 1, 3, 10 and 30 s after
//         they closed, each round.
//
// Sessions are spread round-robin over the accounts. The owner's account
// (user 1) holds no session: it follows the administrators' broadcast, whose
// figures every 2 s would be part of what an ordinary member's idle session
// costs. The accounts belong to a group that grants a permission but no channel, so that a log-in costs
// its own work and not the status fan-out to every other session (which
// grows with the square of the sessions); --channels puts them in the
// default group instead. Everything stays on 127.0.0.1 and every mode ends
// by itself.

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "load_support.hpp"
#include "options.hpp"
#include "db/database.hpp"
#include "db/seed.hpp"
#include "base/version.hpp"
#include "session/session_token.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

struct Options {
  std::string server;
  std::string mode = "idle";
  int sessions = 10'000;
  int users = 200;
  int seconds = 60;
  int rounds = 4;
  int parallel = 256;
  int client_threads = 2;
  int spread = 0;
  bool channels = false;
};

// Every count of this tool is at least one.
bool int_option(std::string_view arg, std::string_view name, int& out) {
  return qm::bench::int_option(arg, name, out, 1);
}

using qm::bench::text_option;

Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--channels") {
      o.channels = true;
      continue;
    }
    if (text_option(arg, "--server", o.server) || text_option(arg, "--mode", o.mode) ||
        int_option(arg, "--sessions", o.sessions) || int_option(arg, "--users", o.users) ||
        int_option(arg, "--seconds", o.seconds) || int_option(arg, "--rounds", o.rounds) ||
        int_option(arg, "--parallel", o.parallel) || int_option(arg, "--client-threads", o.client_threads) ||
        qm::bench::int_option(arg, "--spread", o.spread, 0))
      continue;
    std::fprintf(stderr, "unknown option %s\n", argv[i]);
    std::exit(2);
  }
  if (o.server.empty() || (o.mode != "idle" && o.mode != "storm" && o.mode != "rounds")) {
    std::fprintf(stderr, "usage: session_load --server=PATH [--mode=idle|storm|rounds] ...\n");
    std::exit(2);
  }
  return o;
}

// ---- the server process, as /proc shows it -------------------------------

struct ProcFigures {
  // From the kernel's tick accounting (utime + stime), as `top` shows it.
  double cpu_seconds = 0;
  // The scheduler's own running time of every thread (schedstat): exact, where
  // the ticks (250 Hz here) overcharge work that wakes with a timer.
  double run_seconds = 0;
  long rss_kb = 0;
  long threads = 0;
  long context_switches = 0;
};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

long status_field(const std::string& status, std::string_view name) {
  auto at = status.find(name);
  if (at == std::string::npos) return 0;
  return std::strtol(status.c_str() + at + name.size(), nullptr, 10);
}

ProcFigures proc_figures(pid_t pid) {
  ProcFigures f;
  const std::filesystem::path root = "/proc/" + std::to_string(pid);
  std::string stat = read_file(root / "stat");
  // utime and stime are fields 14 and 15, counted after the command's ')'.
  auto close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    unsigned long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
      if (i == 14) utime = std::stoul(field);
      if (i == 15) {
        stime = std::stoul(field);
        break;
      }
    }
    f.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  const std::string status = read_file(root / "status");
  f.rss_kb = status_field(status, "VmRSS:");
  f.threads = status_field(status, "Threads:");
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(root / "task", ec)) {
    const std::string task_status = read_file(task.path() / "status");
    f.context_switches +=
        status_field(task_status, "voluntary_ctxt_switches:") + status_field(task_status, "nonvoluntary_ctxt_switches:");
    f.run_seconds += std::strtod(read_file(task.path() / "schedstat").c_str(), nullptr) / 1e9;
  }
  return f;
}

std::uint16_t free_tcp_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

std::uint16_t free_udp_port() {
  asio::io_context io;
  asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return socket.local_endpoint().port();
}

class ServerProcess {
 public:
  ServerProcess(const std::string& binary, const std::filesystem::path& dir, std::uint16_t port,
                const std::string& secret) {
    std::vector<std::string> args{binary,
                                  "--no-tls",
                                  "--ip=127.0.0.1",
                                  "--port=" + std::to_string(port),
                                  "--voice-port=" + std::to_string(free_udp_port()),
                                  "--video-port=" + std::to_string(free_udp_port()),
                                  "--db-path=" + (dir / "quillmesh.db").string(),
                                  "--storage-dir=" + (dir / "uploads").string(),
                                  "--drive-dir=" + (dir / "drive").string(),
                                  "--log-dir=",
                                  "--secret=" + secret};
    pid_ = ::fork();
    if (pid_ == 0) {
      // The console output goes to a file, as a service's would.
      std::FILE* out = std::fopen((dir / "server.out").c_str(), "w");
      if (out) {
        ::dup2(::fileno(out), 1);
        ::dup2(::fileno(out), 2);
      }
      ::setenv("NO_COLOR", "1", 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(binary.c_str(), argv.data());
      std::_Exit(127);
    }
  }
  ~ServerProcess() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }
  bool running() const {
    int status = 0;
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
};

bool port_open(std::uint16_t port) {
  asio::io_context io;
  tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
  return !ec;
}

// ---- the store -----------------------------------------------------------

bool prepare_store(const std::filesystem::path& dir, int users, bool channels, std::vector<std::int64_t>& ids) {
  auto opened = qm::db::open_database((dir / "quillmesh.db").string(), (dir / "drive").string(), 0);
  if (!opened) return false;
  std::shared_ptr<qm::db::Database> db = *opened;
  if (!qm::db::seed_defaults(*db)) return false;
  {
    auto connection = db->acquire();
    if (!connection || !(*connection)->execute("BEGIN IMMEDIATE")) return false;
    if (!(*connection)->execute(
            "INSERT INTO users (username, display_name, password_hash, created_at, last_seen) "
            "VALUES ('owner', NULL, 'x', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')"))
      return false;
    for (int i = 0; i < users; ++i) {
      auto done = (*connection)->execute(
          "INSERT INTO users (username, display_name, password_hash, created_at, last_seen) "
          "VALUES (?, NULL, 'x', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')",
          "load" + std::to_string(i));
      if (!done) return false;
    }
    const char* group = channels ? "SELECT id FROM user_groups WHERE is_default = 1" : nullptr;
    if (!channels) {
      if (!(*connection)->execute("INSERT INTO user_groups (name, created_at) VALUES ('Load', '2026-01-01T00:00:00+00:00')") ||
          !(*connection)->execute("INSERT INTO group_permissions (group_id, permission_id, created_at) "
                                  "SELECT g.id, p.id, '2026-01-01T00:00:00+00:00' FROM user_groups g, permissions p "
                                  "WHERE g.name = 'Load' AND p.name = 'join_voice'"))
        return false;
      group = "SELECT id FROM user_groups WHERE name = 'Load'";
    }
    if (!(*connection)->execute(std::string("INSERT INTO group_memberships (user_id, group_id, added_at) "
                                            "SELECT u.id, (") + group + "), '2026-01-01T00:00:00+00:00' "
                                "FROM users u WHERE u.username LIKE 'load%'"))
      return false;
    if (!(*connection)->execute("COMMIT")) return false;
    auto stmt = (*connection)->prepare("SELECT id FROM users WHERE username LIKE 'load%' ORDER BY id");
    auto rows = stmt->fetch_all([](const qm::db::Statement& row) { return row.get_int64(0); });
    if (!rows) return false;
    ids = std::move(*rows);
  }
  db->close();
  return static_cast<int>(ids.size()) == users;
}

// ---- the clients ---------------------------------------------------------

struct Totals {
  std::atomic<int> ready{0};
  std::atomic<int> failed{0};
  std::atomic<int> closed{0};
  std::atomic<std::uint64_t> pings{0};
};

// One client: connects, logs in with its token, then reads (answering pings)
// until it is told to close.
class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(asio::io_context& io, std::string login, Totals& totals)
      : strand_(asio::make_strand(io)), ws_(strand_), login_(std::move(login)), totals_(totals) {}

  void start(tcp::endpoint server) {
    asio::co_spawn(strand_, run(shared_from_this(), server), asio::detached);
  }
  void close() {
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().close(ec);
    });
  }
  // Connect to SessionReady, microseconds; 0 until then.
  std::uint32_t ready_us() const { return ready_us_.load(); }

 private:
  static asio::awaitable<void> run(std::shared_ptr<Client> self, tcp::endpoint server) {
    bool ready = false;
    const auto started = Clock::now();
    try {
      auto& ws = self->ws_;
      co_await beast::get_lowest_layer(ws).async_connect(server, asio::use_awaitable);
      beast::get_lowest_layer(ws).expires_never();
      ws.read_message_max(64 * 1024 * 1024);
      ws.control_callback([totals = &self->totals_](beast::websocket::frame_type kind, beast::string_view) {
        if (kind == beast::websocket::frame_type::ping) totals->pings.fetch_add(1, std::memory_order_relaxed);
      });
      co_await ws.async_handshake("localhost", "/", asio::use_awaitable);
      co_await ws.async_write(asio::buffer(self->login_), asio::use_awaitable);
      self->login_.clear();
      self->login_.shrink_to_fit();
      beast::flat_buffer buffer;
      for (;;) {
        buffer.clear();
        co_await ws.async_read(buffer, asio::use_awaitable);
        if (ready) continue;
        std::string_view text(static_cast<const char*>(buffer.cdata().data()), buffer.size());
        if (text.find("\"SessionReady\"") != std::string_view::npos) {
          ready = true;
          const auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();
          self->ready_us_.store(static_cast<std::uint32_t>(std::max<long long>(us, 1)));
          self->totals_.ready.fetch_add(1);
          buffer = beast::flat_buffer();
        }
      }
    } catch (const std::exception&) {
    }
    if (ready) {
      self->totals_.closed.fetch_add(1);
    } else {
      self->totals_.failed.fetch_add(1);
    }
  }

  asio::strand<asio::io_context::executor_type> strand_;
  beast::websocket::stream<beast::tcp_stream> ws_;
  std::string login_;
  Totals& totals_;
  std::atomic<std::uint32_t> ready_us_{0};
};

struct Fleet {
  qm::bench::ClientThreads& threads;
  tcp::endpoint server;
  const std::string& secret;
  const std::vector<std::int64_t>& ids;
  Totals totals;
  std::vector<std::shared_ptr<Client>> clients;

  std::string login_for(std::size_t n) const {
    const std::size_t user = n % ids.size();
    auto token = qm::session::create_session_token(secret, ids[user], "load" + std::to_string(user), 0);
    return R"({"Auth":{"TokenLogin":{"token":")" + (token ? *token : std::string()) + R"(","protocol_version":)" +
           std::to_string(qm::kProtocolVersion) + "}}}";
  }

  // Opens sessions until `count` are open, at most `parallel` logging in at
  // once. False when one failed or they did not come up in time.
  bool open_until(int count, int parallel) {
    while (static_cast<int>(clients.size()) < count) {
      const int started = static_cast<int>(clients.size());
      if (!qm::bench::wait_for([&] { return started - totals.ready.load() - totals.failed.load() < parallel; },
                    std::chrono::seconds(60)))
        return false;
      auto client = std::make_shared<Client>(threads.io(), login_for(clients.size()), totals);
      client->start(server);
      clients.push_back(std::move(client));
    }
    return qm::bench::wait_for([&] { return totals.ready.load() + totals.failed.load() >= count; }, std::chrono::seconds(120)) &&
           totals.failed.load() == 0;
  }

  void close_all() {
    const int target = totals.closed.load() + static_cast<int>(clients.size());
    for (auto& c : clients) c->close();
    qm::bench::wait_for([&] { return totals.closed.load() + totals.failed.load() >= target; }, std::chrono::seconds(60));
    clients.clear();
  }
};

double percentile(std::vector<std::uint32_t> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)] / 1000.0;
}

void settle(std::chrono::seconds pause) { std::this_thread::sleep_for(pause); }

int run_idle(const Options& o, Fleet& fleet, pid_t pid) {
  const int first = std::min(1000, o.sessions);
  if (!fleet.open_until(first, o.parallel)) return 1;
  settle(std::chrono::seconds(2));
  const ProcFigures at_first = proc_figures(pid);
  if (o.spread > 0) {
    const int steps = o.spread * 10;
    const auto from = Clock::now();
    for (int i = 1; i <= steps; ++i) {
      if (!fleet.open_until(first + static_cast<int>(static_cast<long>(o.sessions - first) * i / steps), o.parallel))
        return 1;
      std::this_thread::sleep_until(from + std::chrono::milliseconds(100) * i);
    }
  }
  if (!fleet.open_until(o.sessions, o.parallel)) return 1;
  settle(std::chrono::seconds(2));
  const ProcFigures at_all = proc_figures(pid);
  std::printf("sessions %d over %d users; server threads %ld\n", o.sessions, o.users, at_all.threads);
  std::printf("RSS %ld KB at %d sessions, %ld KB at %d", at_first.rss_kb, first, at_all.rss_kb, o.sessions);
  if (o.sessions > first)
    std::printf(": %.2f KB per session", static_cast<double>(at_all.rss_kb - at_first.rss_kb) / (o.sessions - first));
  std::printf("\n");

  // Idle: nothing but keep-alive from here on.
  const std::uint64_t pings_before = fleet.totals.pings.load();
  ProcFigures previous = proc_figures(pid);
  const ProcFigures start = previous;
  const auto began = Clock::now();
  std::printf("idle, every 5 s: CPU ms (ticks/exact) / context switches / pings seen\n ");
  // Intervals without pings give the floor; the intervals with pings, less
  // that floor, give what the keep-alive round cost.
  std::vector<double> quiet_run;
  double ping_run = 0;
  int ping_intervals = 0;
  std::uint64_t seen_before = pings_before;
  for (int t = 5; t <= o.seconds; t += 5) {
    std::this_thread::sleep_until(began + std::chrono::seconds(t));
    const ProcFigures now = proc_figures(pid);
    const std::uint64_t seen = fleet.totals.pings.load();
    const double run = now.run_seconds - previous.run_seconds;
    std::printf(" %.0f/%.0f/%ld/%llu", (now.cpu_seconds - previous.cpu_seconds) * 1000, run * 1000,
                now.context_switches - previous.context_switches,
                static_cast<unsigned long long>(seen - pings_before));
    std::fflush(stdout);
    if (seen != std::exchange(seen_before, seen)) {
      ping_run += run;
      ++ping_intervals;
    } else {
      quiet_run.push_back(run);
    }
    previous = now;
  }
  const double minutes = std::chrono::duration<double>(Clock::now() - began).count() / 60.0;
  const double cpu = previous.cpu_seconds - start.cpu_seconds;
  const double exact = previous.run_seconds - start.run_seconds;
  const std::uint64_t pings = fleet.totals.pings.load() - pings_before;
  std::printf("\nidle CPU %.3f s per minute (exact %.3f), %.0f context switches per minute, %llu pings seen",
              cpu / minutes, exact / minutes, (previous.context_switches - start.context_switches) / minutes,
              static_cast<unsigned long long>(pings));
  if (pings > 0) std::printf(" (%.1f us CPU per ping)", cpu * 1e6 / static_cast<double>(pings));
  if (pings > 0 && !quiet_run.empty()) {
    std::sort(quiet_run.begin(), quiet_run.end());
    const double floor = quiet_run[quiet_run.size() / 2];
    std::printf("\nquiet 5 s median %.1f ms exact; keep-alive round %.1f ms exact above it, %.1f us per ping",
                floor * 1000, (ping_run - floor * ping_intervals) * 1000,
                (ping_run - floor * ping_intervals) * 1e6 / static_cast<double>(pings));
  }
  std::printf("\nsessions still open %d of %d\n", fleet.totals.ready.load() - fleet.totals.closed.load(), o.sessions);
  fleet.close_all();
  return 0;
}

int run_storm(const Options& o, Fleet& fleet, pid_t pid) {
  const ProcFigures before = proc_figures(pid);
  const auto started = Clock::now();
  const bool ok = fleet.open_until(o.sessions, o.parallel);
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  const ProcFigures after = proc_figures(pid);
  std::vector<std::uint32_t> latencies;
  for (auto& c : fleet.clients)
    if (c->ready_us() > 0) latencies.push_back(c->ready_us());
  std::printf("storm: %d token log-ins over %d users, %d in flight, %d failed\n", o.sessions, o.users, o.parallel,
              fleet.totals.failed.load());
  const double exact = after.run_seconds - before.run_seconds;
  std::printf("log-ins/s %.0f; server CPU %.3f s, %.3f ms per log-in (exact %.3f s, %.3f ms per log-in; %.1f cores busy)\n",
              o.sessions / seconds, after.cpu_seconds - before.cpu_seconds,
              (after.cpu_seconds - before.cpu_seconds) * 1000 / o.sessions, exact, exact * 1000 / o.sessions,
              exact / seconds);
  std::printf("connect to SessionReady ms: p50 %.2f  p99 %.2f  max %.2f\n", percentile(latencies, 0.5),
              percentile(latencies, 0.99), percentile(latencies, 1.0));
  fleet.close_all();
  return ok ? 0 : 1;
}

// Seconds after the closes: the teardown of thousands of sessions and the
// heap trim that follows it take a few seconds, and an allocator that
// returns memory on its own may do so later still.
constexpr int kReadingsAfterClose[] = {1, 3, 10, 30};

int run_rounds(const Options& o, Fleet& fleet, pid_t pid) {
  settle(std::chrono::seconds(1));
  std::printf("rounds of %d sessions over %d users; RSS MB before, then per round: open, 1, 3, 10 and 30 s after "
              "closing\n ",
              o.sessions, o.users);
  const long before_kb = proc_figures(pid).rss_kb;
  std::printf(" %.1f", before_kb / 1024.0);
  long last_kb = before_kb;
  for (int r = 0; r < o.rounds; ++r) {
    if (!fleet.open_until(o.sessions, o.parallel)) return 1;
    const long open_kb = proc_figures(pid).rss_kb;
    fleet.close_all();
    fleet.totals.ready.store(0);
    const auto closed = Clock::now();
    std::printf(" | %.1f", open_kb / 1024.0);
    for (const int after : kReadingsAfterClose) {
      std::this_thread::sleep_until(closed + std::chrono::seconds(after));
      last_kb = proc_figures(pid).rss_kb;
      std::printf(", %.1f", last_kb / 1024.0);
    }
    std::fflush(stdout);
  }
  std::printf("\nafter the last round %+.1f%% of the level before the first\n",
              100.0 * static_cast<double>(last_kb - before_kb) / static_cast<double>(before_kb));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  qm::bench::raise_file_limit();
  ::signal(SIGPIPE, SIG_IGN);

  const auto dir = std::filesystem::temp_directory_path() / ("session_load." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};

  std::vector<std::int64_t> ids;
  if (!prepare_store(dir, options.users, options.channels, ids)) {
    std::fprintf(stderr, "cannot prepare the store\n");
    return 1;
  }
  const std::string secret = "session-load-secret";
  const std::uint16_t port = free_tcp_port();
  ServerProcess server(options.server, dir, port, secret);
  if (!qm::bench::wait_for([&] { return port_open(port) || !server.running(); }, std::chrono::seconds(30)) ||
      !server.running()) {
    std::fprintf(stderr, "the server did not start; its output:\n%s\n", read_file(dir / "server.out").c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  qm::bench::ClientThreads threads(options.client_threads);
  Fleet fleet{threads, tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), secret, ids, {}, {}};
  int status = 1;
  if (options.mode == "idle") status = run_idle(options, fleet, server.pid());
  if (options.mode == "storm") status = run_storm(options, fleet, server.pid());
  if (options.mode == "rounds") status = run_rounds(options, fleet, server.pid());
  if (status != 0)
    std::fprintf(stderr, "sessions failed: %d ready, %d failed\n", fleet.totals.ready.load(), fleet.totals.failed.load());
  return status;
}
