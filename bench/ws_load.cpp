// Load tool for the WebSocket fan-out: starts the real endpoint and session
// task in this process on a loopback port, logs N WebSocket clients in with
// session tokens, publishes server-wide broadcasts and measures how many
// deliveries per second reach the clients and how long each took.
//
//   ws_load [--clients=1000] [--rate=0] [--seconds=10] [--server-threads=4]
//           [--client-threads=4] [--window=32]
//
// --rate=R publishes R messages per second (R * clients deliveries/s) and is
// the way to read latency at a given load. --rate=0 publishes as fast as the
// clients take them: at most --window messages are outstanding, which keeps
// every session inside its broadcast's memory, so nothing is lost and the
// figure is the sustained throughput.
//
// --chat instead drives the chat intake: every client follows one channel
// and sends real Chat requests into it, --chat-rate per second each (4, the
// send-rate limit's pace, by default). Each message reaches every client, so
// deliveries are messages times clients; refused and lost messages and the
// latency from send to delivery are reported.

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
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
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "load_support.hpp"
#include "options.hpp"
#include "db/channels.hpp"
#include "db/database.hpp"
#include "db/groups.hpp"
#include "db/seed.hpp"
#include "handlers/client_session.hpp"
#include "base/version.hpp"
#include "logging/log.hpp"
#include "network/network_stack.hpp"
#include "session/app_state.hpp"
#include "ws/endpoint.hpp"
#include "session/session_token.hpp"
#include "ws/shared_message.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Runs the server's real WebSocket endpoint and session task on a loopback port in this process,
// seeds a temporary store with one user per client, and connects that many Beast WebSocket clients
// that log in with session tokens. In broadcast mode, main publishes marked Error messages through
// the app state's broadcast sender. Each client parses the sequence number and send time that
// follow this marker to count deliveries, gaps and latency. In chat mode, each client sends Chat
// requests into one shared channel after its SessionReady. Totals is the one atomic record shared
// by the driver thread and every client coroutine, while each ClientFigures is written by one
// client's strand and read only after the client threads stop.
constexpr std::string_view kMarker = "qm-load:";

// Defaults for each flag; parse_options overwrites them and then clamps some of them.
struct Options {
  int clients = 1000;
  int rate = 0;
  int seconds = 10;
  int server_threads = 4;
  int client_threads = 4;
  int window = 32;
  bool chat = false;
  int chat_rate = 4;
};

using qm::bench::int_option;

// Each argument must match a known flag, or the process exits with status 2. Afterwards clients,
// server and client threads, window and chat rate are raised to at least 1. Rate and seconds are
// left as given, so --rate=0 keeps the closed-loop mode.
Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--chat") {
      o.chat = true;
      continue;
    }
    // --chat-rate is tested on its own, before the other integer flags; a matching int_option call
    // consumes the argument.
    if (int_option(arg, "--chat-rate", o.chat_rate)) continue;
    if (int_option(arg, "--clients", o.clients) || int_option(arg, "--rate", o.rate) ||
        int_option(arg, "--seconds", o.seconds) || int_option(arg, "--server-threads", o.server_threads) ||
        int_option(arg, "--client-threads", o.client_threads) || int_option(arg, "--window", o.window))
      continue;
    std::fprintf(stderr, "unknown option %s\n", argv[i]);
    std::exit(2);
  }
  // A nonzero client count keeps the per-client vectors and the deliveries-per-message products
  // meaningful.
  o.clients = std::max(o.clients, 1);
  o.server_threads = std::max(o.server_threads, 1);
  o.client_threads = std::max(o.client_threads, 1);
  o.window = std::max(o.window, 1);
  o.chat_rate = std::max(o.chat_rate, 1);
  return o;
}

// Send and receive stamps both come from the steady clock in this one process, so their difference
// is a latency, not a wall-clock time.
std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Shared between the driver and every client.
struct Totals {
  // Clients that have seen their first SessionReady; each client adds to this at most once.
  std::atomic<int> ready{0};
  // Bumped when a client coroutine returns. Its read loop only ends by exception, so any increase
  // means a connection broke, and main treats a nonzero value after log-in as failure.
  std::atomic<int> failed{0};
  // Counts every parsed delivery, warm-up included; the driver subtracts a snapshot taken before
  // measuring.
  std::atomic<std::uint64_t> delivered{0};
  // Sum over clients of sequence gaps: messages a client never saw between two it did see.
  std::atomic<std::uint64_t> missed{0};
  // Only messages with a sequence number at or above this are measured, so
  // the warm-up does not count.
  std::atomic<std::uint64_t> first_measured{~0ull};
  // Chat mode: messages sent at or after this instant (ns) are measured;
  // senders stop at `chat_stop`.
  std::atomic<std::int64_t> chat_measure_from{INT64_MAX};
  // Stays at INT64_MAX until measure_chat stores a time, so senders keep going until then.
  std::atomic<std::int64_t> chat_stop{INT64_MAX};
  // Counts only writes stamped at or after chat_measure_from, so the expected deliveries are this
  // times the client count.
  std::atomic<std::uint64_t> chat_sent{0};
  // Counts every Error reply ever received; measure_chat subtracts the value it sees before
  // measuring.
  std::atomic<std::uint64_t> chat_refused{0};
};

// One client's own figures; only its own strand touches them.
struct ClientFigures {
  // Microseconds per measured delivery, clamped into uint32 range.
  std::vector<std::uint32_t> latency_us;
  // Together with seen_any, gap counting starts at the first message a client sees, so joining
  // late is not a loss.
  std::uint64_t last_seq = 0;
  bool seen_any = false;
};

// Expects marker, decimal sequence, colon, decimal send time in nanoseconds. A malformed text
// returns without counting anything.
void note_delivery(std::string_view text, std::size_t at, ClientFigures& figures, Totals& totals) {
  std::uint64_t seq = 0;
  std::int64_t sent = 0;
  const char* p = text.data() + at + kMarker.size();
  const char* end = text.data() + text.size();
  auto parsed = std::from_chars(p, end, seq);
  // The sequence must be followed by a colon before the send time; otherwise the delivery is
  // ignored.
  if (parsed.ec != std::errc() || parsed.ptr == end || *parsed.ptr != ':') return;
  if (std::from_chars(parsed.ptr + 1, end, sent).ec != std::errc()) return;
  const std::int64_t latency = now_ns() - sent;
  // Only forward jumps count. With last_seq 22 and seq 25, missed grows by 2; a repeat or an older
  // sequence adds nothing.
  if (figures.seen_any && seq > figures.last_seq + 1) totals.missed.fetch_add(seq - figures.last_seq - 1);
  figures.seen_any = true;
  figures.last_seq = seq;
  // Warm-up messages still update last_seq and delivered but add no latency sample; first_measured
  // starts at ~0, so nothing is sampled until main stores a value.
  if (seq >= totals.first_measured.load(std::memory_order_relaxed)) {
    // Nanoseconds divided by 1000 give microseconds; a negative value clamps to 0.
    figures.latency_us.push_back(static_cast<std::uint32_t>(std::clamp<std::int64_t>(latency / 1000, 0, UINT32_MAX)));
  }
  totals.delivered.fetch_add(1, std::memory_order_relaxed);
}

// A client's connection up to its log-in request.
asio::awaitable<void> connect_and_log_in(beast::websocket::stream<beast::tcp_stream>& ws, tcp::endpoint server,
                                         const std::string& login) {
  co_await beast::get_lowest_layer(ws).async_connect(server, asio::use_awaitable);
  beast::get_lowest_layer(ws).socket().set_option(tcp::no_delay(true));
  // Clears any expiry on the TCP stream, so long quiet spells between messages never end the
  // connection.
  beast::get_lowest_layer(ws).expires_never();
  // Raises the stream's size limit on incoming messages, so large server messages are read instead
  // of failing the read.
  ws.read_message_max(64 * 1024 * 1024);
  co_await ws.async_handshake("localhost", "/", asio::use_awaitable);
  // The log-in request is the first message after the handshake; SessionReady later confirms it.
  co_await ws.async_write(asio::buffer(login), asio::use_awaitable);
}

// Reads messages until the connection fails. Marked broadcasts are measured; the first
// SessionReady marks the client as logged in.
asio::awaitable<void> run_client(tcp::endpoint server, std::string login, ClientFigures& figures, Totals& totals) {
  bool ready = false;
  try {
    // The stream uses the coroutine's executor, a strand made in main, so this client's figures
    // are touched only on that strand.
    beast::websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
    co_await connect_and_log_in(ws, server, login);
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      co_await ws.async_read(buffer, asio::use_awaitable);
      std::string_view text(static_cast<const char*>(buffer.cdata().data()), buffer.size());
      if (auto at = text.find(kMarker); at != std::string_view::npos) {
        note_delivery(text, at, figures, totals);
      } else if (!ready && text.find("\"SessionReady\"") != std::string_view::npos) {
        ready = true;
        totals.ready.fetch_add(1);
      }
    }
  } catch (const std::exception&) {
  }
  totals.failed.fetch_add(1);
}

constexpr std::string_view kChatMarker = "qm-chat:";

// A Chat delivery: the content carries the send time.
void note_chat_delivery(std::string_view text, std::size_t at, ClientFigures& figures, Totals& totals) {
  std::int64_t sent = 0;
  const char* p = text.data() + at + kChatMarker.size();
  if (std::from_chars(p, text.data() + text.size(), sent).ec != std::errc()) return;
  // Messages sent before the measured spell are dropped entirely, not counted as delivered, so
  // delivered stays comparable with chat_sent times the client count.
  if (sent < totals.chat_measure_from.load(std::memory_order_relaxed)) return;
  const std::int64_t latency = now_ns() - sent;
  figures.latency_us.push_back(static_cast<std::uint32_t>(std::clamp<std::int64_t>(latency / 1000, 0, UINT32_MAX)));
  totals.delivered.fetch_add(1, std::memory_order_relaxed);
}

// Builds a full Chat request JSON. Only the content, with marker and send time, and channel_id
// vary; every other field is a fixed value.
std::string chat_request(std::int64_t channel_id, std::int64_t sent_ns) {
  return R"({"Chat":{"id":0,"content":")" + std::string(kChatMarker) + std::to_string(sent_ns) +
         R"(:hello","user_id":0,"username":"","display_name":null,"avatar_url":null,"avatar_color":null,)"
         R"("accent_color":null,"created_at":"2026-01-01T00:00:00Z","updated_at":null,"channel_id":)" +
         std::to_string(channel_id) +
         R"(,"recipient_id":null,"parent_id":null,"parent_author":null,"parent_content":null,)"
         R"("rich_content":null,"attachments":null,"reactions":null,"mentions":null,"is_pinned":false,)"
         R"("is_bot":false}})";
}

// Sends Chat requests at a steady pace from the first SessionReady until the
// driver says stop; the phase is spread over the clients.
asio::awaitable<void> send_chats(beast::websocket::stream<beast::tcp_stream>& ws, std::int64_t channel_id,
                                 std::chrono::nanoseconds period, std::chrono::nanoseconds phase, Totals& totals) {
  // Waits on absolute deadlines that advance by one period, so the time a write takes does not
  // slow the pace.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Spreads the first send. At 4 msg/s the period is 250 ms; with 1000 clients, client 500 starts
  // 125 ms after its SessionReady.
  auto next = Clock::now() + phase;
  try {
    for (;;) {
      timer.expires_at(next);
      co_await timer.async_wait(asio::use_awaitable);
      next += period;
      const std::int64_t sent = now_ns();
      // The stop time is checked after each wake-up, so a sender stops within one period of
      // measure_chat setting it.
      if (sent >= totals.chat_stop.load(std::memory_order_relaxed)) break;
      std::string request = chat_request(channel_id, sent);
      // Runs next to the reader's async_read on the same strand. This task is the only writer once
      // log-in is done, so there is at most one write and one read outstanding.
      co_await ws.async_write(asio::buffer(request), asio::use_awaitable);
      // Counted only after the write completes, and only inside the measured spell.
      if (sent >= totals.chat_measure_from.load(std::memory_order_relaxed))
        totals.chat_sent.fetch_add(1, std::memory_order_relaxed);
    }
  } catch (const std::exception&) {
  }
}

// Like run_client, but it reads chat deliveries and Error replies and starts this client's sender
// on its first SessionReady.
asio::awaitable<void> run_chat_client(tcp::endpoint server, std::string login, std::int64_t channel_id,
                                      std::chrono::nanoseconds period, std::chrono::nanoseconds phase,
                                      ClientFigures& figures, Totals& totals) {
  bool ready = false;
  try {
    beast::websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
    co_await connect_and_log_in(ws, server, login);
    beast::flat_buffer buffer;
    for (;;) {
      buffer.clear();
      co_await ws.async_read(buffer, asio::use_awaitable);
      std::string_view text(static_cast<const char*>(buffer.cdata().data()), buffer.size());
      if (auto at = text.find(kChatMarker); at != std::string_view::npos) {
        note_chat_delivery(text, at, figures, totals);
      } else if (text.starts_with(R"({"Error")")) {
        totals.chat_refused.fetch_add(1, std::memory_order_relaxed);
      } else if (!ready && text.find("\"SessionReady\"") != std::string_view::npos) {
        ready = true;
        totals.ready.fetch_add(1);
        // Starts sending only once the session is ready, on this client's own strand; the sender
        // uses the stream owned by this coroutine.
        asio::co_spawn(co_await asio::this_coro::executor, send_chats(ws, channel_id, period, phase, totals),
                       asio::detached);
      }
    }
  } catch (const std::exception&) {
  }
  totals.failed.fetch_add(1);
}

// Binding port 0 lets the OS pick a free port; the acceptor closes on return, so the network stack
// can bind it.
std::uint16_t free_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

// Inserts users named load0 to load<count-1> in one immediate transaction, so they are committed
// together with a single COMMIT.
bool add_users(qm::db::Database& db, int count) {
  auto connection = db.acquire();
  if (!connection) return false;
  if (!(*connection)->execute("BEGIN IMMEDIATE")) return false;
  for (int i = 0; i < count; ++i) {
    auto done = (*connection)->execute(
        "INSERT INTO users (username, display_name, password_hash, created_at, last_seen) "
        "VALUES (?, NULL, 'x', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')",
        "load" + std::to_string(i));
    // Returns at the first failed insert; the caller then gives up on the run.
    if (!done) return false;
  }
  return static_cast<bool>((*connection)->execute("COMMIT"));
}

// Returns the ids of the load users in ascending id order. Main pairs ids[i] with the name load<i>
// and first checks that the count equals --clients. On any failure the result is empty.
std::vector<std::int64_t> user_ids(qm::db::Database& db) {
  std::vector<std::int64_t> ids;
  auto connection = db.acquire();
  if (!connection) return ids;
  auto stmt = (*connection)->prepare("SELECT id FROM users WHERE username LIKE 'load%' ORDER BY id");
  auto rows = stmt->fetch_all([](const qm::db::Statement& row) { return row.get_int64(0); });
  if (rows) ids = std::move(*rows);
  return ids;
}

// Sends one message to all sessions through the app state's broadcast sender. The text is marker,
// sequence, colon and send time, wrapped as an Error message.
void publish(qm::session::AppState& state, std::uint64_t seq) {
  std::string text = std::string(kMarker) + std::to_string(seq) + ":" + std::to_string(now_ns());
  state.broadcast_tx->send(qm::ws::share_message(qm::ServerMessage(qm::ServerMessage::Error{std::move(text)})));
}

// Nearest-rank percentile with rounding, in milliseconds from microsecond samples. With 1001
// samples, p 0.99 gives index 990.5, truncated to 990. An empty set gives 0.
double percentile(const std::vector<std::uint32_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  std::size_t index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)] / 1000.0;
}

// Merges every client's samples; called only after the client threads have stopped.
std::vector<std::uint32_t> sorted_latencies(const std::vector<ClientFigures>& figures) {
  std::vector<std::uint32_t> latencies;
  for (const auto& f : figures) latencies.insert(latencies.end(), f.latency_us.begin(), f.latency_us.end());
  std::sort(latencies.begin(), latencies.end());
  return latencies;
}

// One text channel that every load user may read and write.
std::optional<std::int64_t> prepare_chat(qm::db::Database& db, const std::vector<std::int64_t>& ids) {
  qm::db::NewChannel channel;
  channel.name = "load";
  channel.created_by = 1;
  auto created = qm::db::create_channel(db, channel);
  if (!created) return std::nullopt;
  for (std::int64_t id : ids)
    if (!qm::db::add_user_to_default_group(db, id)) return std::nullopt;
  return created->id;
}

// Chat mode after every client is in: a warm-up, the measured spell, then
// time for the last deliveries.
int measure_chat(const Options& options, Totals& totals, const std::vector<ClientFigures>& figures,
                 qm::bench::ClientThreads& clients, qm::bench::ClientThreads& server) {
  // Senders have been running since each client's SessionReady; two unmeasured seconds let that
  // start settle.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // Refusals from the warm-up are left out by subtracting this baseline.
  const std::uint64_t refused_before = totals.chat_refused.load();
  const auto started = Clock::now();
  // From here on, sends are counted and their deliveries are sampled.
  totals.chat_measure_from.store(now_ns());
  std::this_thread::sleep_for(std::chrono::seconds(options.seconds));
  totals.chat_stop.store(now_ns());
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  const std::uint64_t clients_count = static_cast<std::uint64_t>(options.clients);
  // Waits up to ten seconds for every measured message to reach every client. The extra 200 ms
  // below lets stragglers arrive before the threads stop.
  qm::bench::wait_for([&] { return totals.delivered.load() >= totals.chat_sent.load() * clients_count; },
           std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Clients stop before the server, so no client loop is still running when figures are read.
  clients.stop();
  server.stop();

  const std::uint64_t sent = totals.chat_sent.load();
  const std::uint64_t delivered = totals.delivered.load();
  const std::uint64_t expected = sent * clients_count;
  const std::uint64_t refused = totals.chat_refused.load() - refused_before;
  const auto latencies = sorted_latencies(figures);
  std::printf("chat: clients %d, %d msg/s each, server threads %d, client threads %d\n", options.clients,
              options.chat_rate, options.server_threads, options.client_threads);
  std::printf("sent %llu messages in %.2f s (%.0f msg/s in), refused %llu\n",
              static_cast<unsigned long long>(sent), elapsed, static_cast<double>(sent) / elapsed,
              static_cast<unsigned long long>(refused));
  // Lost is computed signed, so surplus deliveries would show as a negative number.
  std::printf("delivered %llu of %llu (lost %lld), deliveries/s out: %.0f\n",
              static_cast<unsigned long long>(delivered), static_cast<unsigned long long>(expected),
              static_cast<long long>(expected) - static_cast<long long>(delivered),
              static_cast<double>(delivered) / elapsed);
  std::printf("send-to-delivery latency ms: p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n", percentile(latencies, 0.50),
              percentile(latencies, 0.90), percentile(latencies, 0.99),
              latencies.empty() ? 0.0 : latencies.back() / 1000.0);
  // Succeeds only when every measured message reached every client and nothing was refused.
  return delivered == expected && refused == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  // Each client uses a socket on both sides of the loopback, so a large run needs a raised file
  // limit.
  qm::bench::raise_file_limit();
  qm::log::LogSettings log_settings;
  log_settings.filter = "error";
  log_settings.log_dir = "";
  auto log_guard = qm::log::init_logging(log_settings);

  // A directory per process id holds the store; the Cleanup destructor removes it on every return
  // after this point, error returns included.
  const auto dir = std::filesystem::temp_directory_path() / ("ws_load." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};

  auto opened = qm::db::open_database((dir / "load.db").string(), (dir / "drive").string(), 0);
  if (!opened) {
    std::fprintf(stderr, "cannot open the store: %s\n", opened.error().display().c_str());
    return 1;
  }
  std::shared_ptr<qm::db::Database> db = *opened;
  // Default rows are seeded first, then one user per client.
  if (auto seeded = qm::db::seed_defaults(*db); !seeded || !add_users(*db, options.clients)) {
    std::fprintf(stderr, "cannot prepare the store\n");
    return 1;
  }
  // The same secret builds the app state and signs each client's token, so the server accepts the
  // tokens.
  const std::string secret = "load-secret";
  auto made = qm::session::create_app_state(db, nullptr, nullptr, secret, std::nullopt, std::nullopt, false);
  if (!made) {
    std::fprintf(stderr, "cannot make the state: %s\n", made.error().display().c_str());
    return 1;
  }
  auto state = std::make_shared<qm::session::AppState>(std::move(made).value());

  qm::net::NetworkOptions network;
  network.ip = "127.0.0.1";
  // A plain, non-TLS listener on loopback at a port found free just before.
  network.port = free_port();
  network.no_tls = true;
  qm::bench::ClientThreads server(options.server_threads, "load-server");
  qm::net::start_network_stack(server.io(), network, qm::ws::build_ws_router(state->trust_proxy, qm::handlers::client_session_entry(state)),
                               nullptr, [](qm::net::NetworkResult) {});
  // Gives the listener time to start before the clients connect.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const std::vector<std::int64_t> ids = user_ids(*db);
  if (static_cast<int>(ids.size()) != options.clients) {
    std::fprintf(stderr, "expected %d users, found %zu\n", options.clients, ids.size());
    return 1;
  }
  std::int64_t chat_channel = 0;
  if (options.chat) {
    auto prepared = prepare_chat(*db, ids);
    if (!prepared) {
      std::fprintf(stderr, "cannot prepare the chat channel\n");
      return 1;
    }
    chat_channel = *prepared;
  }
  // chat_rate is at least 1, so the division is defined. At 4 msg/s the period is 250 ms.
  const std::chrono::nanoseconds chat_period = std::chrono::nanoseconds(1'000'000'000) / options.chat_rate;

  Totals totals;
  // Sized once before any client starts; the vector is never resized, so each client's reference
  // stays valid.
  std::vector<ClientFigures> figures(static_cast<std::size_t>(options.clients));
  qm::bench::ClientThreads clients(options.client_threads, "load-client");
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), network.port);
  const auto connect_started = Clock::now();
  for (int i = 0; i < options.clients; ++i) {
    // The token carries the user's id and name in the same i-th pairing as the inserts.
    auto token = qm::session::create_session_token(secret, ids[static_cast<std::size_t>(i)], "load" + std::to_string(i), 0);
    if (!token) return 1;
    std::string login = R"({"Auth":{"TokenLogin":{"token":")" + *token +
                        R"(","protocol_version":)" + std::to_string(qm::kProtocolVersion) + "}}}";
    if (options.chat) {
      // A phase of i / clients of a period spreads the clients' first sends evenly over one
      // period.
      const auto phase = chat_period * i / options.clients;
      // Each client gets its own strand, which serializes its reads, its sends and its figures.
      asio::co_spawn(asio::make_strand(clients.io()),
                     run_chat_client(endpoint, std::move(login), chat_channel, chat_period, phase, figures[i], totals),
                     asio::detached);
    } else {
      asio::co_spawn(asio::make_strand(clients.io()), run_client(endpoint, std::move(login), figures[i], totals),
                     asio::detached);
    }
    // Keep the listen queue short while many clients arrive.
    if (i % 100 == 99) qm::bench::wait_for([&] { return totals.ready.load() + totals.failed.load() > i - 50; }, std::chrono::seconds(30));
  }
  // Any failed client, or any client not done within 120 s, aborts the run before measuring.
  if (!qm::bench::wait_for([&] { return totals.ready.load() + totals.failed.load() >= options.clients; }, std::chrono::seconds(120)) ||
      totals.failed.load() > 0) {
    std::fprintf(stderr, "only %d of %d clients logged in (%d failed)\n", totals.ready.load(), options.clients,
                 totals.failed.load());
    return 1;
  }
  const double connect_seconds = std::chrono::duration<double>(Clock::now() - connect_started).count();
  if (options.chat) {
    std::printf("log-in of all clients: %.2f s\n", connect_seconds);
    const int status = measure_chat(options, totals, figures, clients, server);
    db->close();
    return status;
  }

  // Warm-up, not measured: twenty messages over a second.
  std::uint64_t seq = 0;
  // Twenty messages 50 ms apart; main then waits for all of them to reach all clients.
  for (int i = 0; i < 20; ++i) {
    publish(*state, ++seq);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  qm::bench::wait_for([&] { return totals.delivered.load() >= seq * static_cast<std::uint64_t>(options.clients); },
           std::chrono::seconds(10));

  // Later messages are sampled for latency; delivered_before removes the warm-up deliveries from
  // the count.
  totals.first_measured.store(seq + 1);
  const std::uint64_t delivered_before = totals.delivered.load();
  const std::uint64_t first = seq + 1;
  const auto started = Clock::now();
  const auto end = started + std::chrono::seconds(options.seconds);
  for (std::uint64_t n = 0; Clock::now() < end; ++n) {
    if (options.rate > 0) {
      // Open loop: message n is due n/rate seconds after start, so at rate 200 message 3 goes at
      // 15 ms. A late publisher sends at once, catching up in a burst.
      std::this_thread::sleep_until(started + std::chrono::nanoseconds(1'000'000'000LL * static_cast<std::int64_t>(n) /
                                                                        options.rate));
    } else {
      // At most `window` messages outstanding, counted from the first
      // measured one.
      const std::uint64_t outstanding_limit = static_cast<std::uint64_t>(options.window);
      // Messages published since the measured spell began; it is 0 before the first one.
      const std::uint64_t sent = seq - first + 1;
      // With window 32 and 40 sent, 8 must be settled: the loop spins until 8 times the client
      // count deliveries have arrived.
      const std::uint64_t settled = sent > outstanding_limit ? sent - outstanding_limit : 0;
      while (totals.delivered.load(std::memory_order_relaxed) - delivered_before <
             settled * static_cast<std::uint64_t>(options.clients))
        std::this_thread::yield();
    }
    publish(*state, ++seq);
  }
  // seq ends at the last published number, so this counts the measured messages.
  const std::uint64_t published = seq - first + 1;
  const std::uint64_t expected = published * static_cast<std::uint64_t>(options.clients);
  // Waits up to 30 s for the tail. Elapsed time includes that drain, so the rate covers every
  // delivery.
  qm::bench::wait_for([&] { return totals.delivered.load() - delivered_before >= expected; }, std::chrono::seconds(30));
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  const std::uint64_t delivered = totals.delivered.load() - delivered_before;

  // Stops the threads before the latency vectors are merged.
  clients.stop();
  server.stop();

  const auto latencies = sorted_latencies(figures);
  std::printf("clients %d, server threads %d, client threads %d, %s\n", options.clients, options.server_threads,
              options.client_threads,
              options.rate > 0 ? ("rate " + std::to_string(options.rate) + " msg/s").c_str() : "closed loop");
  std::printf("log-in of all clients: %.2f s\n", connect_seconds);
  std::printf("published %llu messages in %.2f s, %llu of %llu deliveries (missed %llu)\n",
              static_cast<unsigned long long>(published), elapsed, static_cast<unsigned long long>(delivered),
              static_cast<unsigned long long>(expected), static_cast<unsigned long long>(totals.missed.load()));
  std::printf("deliveries/s: %.0f\n", static_cast<double>(delivered) / elapsed);
  std::printf("latency ms: p50 %.2f  p90 %.2f  p99 %.2f  max %.2f\n", percentile(latencies, 0.50),
              percentile(latencies, 0.90), percentile(latencies, 0.99),
              latencies.empty() ? 0.0 : latencies.back() / 1000.0);
  db->close();
  // Success only when the delivered count equals published times clients.
  return delivered == expected ? 0 : 1;
}
