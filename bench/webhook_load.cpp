// Load tool for incoming webhooks against the real server binary (driven by
// bench/webhook_load.sh), in three steps:
//
//   webhook_load prepare <db-path> <secret> [--webhooks=10] [--chatters=8]
//       Before the server starts: a public channel, members allowed to chat
//       in it, and the stored webhooks (Argon2id-hashed tokens, as the
//       WebSocket request stores them). Prints "channel=", "first_token=",
//       "last_token=" (the webhook tried last) and one "chat_token=" per
//       member, one per line.
//   webhook_load posts --port=P --token=T [--seconds=10] [--connections=4]
//       [--subnet=1]
//       Accepted posts per second with the right token: each connection
//       posts from its own loopback address 127.<subnet>.x.y and moves to the next
//       address when the rate limit answers 429, so the figure is the cost
//       of the post itself (token check, store, publish), not the limit.
//   webhook_load flood --port=P --channel=C --chat-token=... [--seconds=15]
//       [--addresses=50] [--per-address=1] [--chat-rate=4]
//       WebSocket chat round-trips (send Chat, receive it back on the channel)
//       first alone, then while connections from 127.0.0.2 onwards post bad
//       tokens as fast as they are answered; prints p50/p99/max of both and
//       the flood's answers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "db/channels.hpp"
#include "db/database.hpp"
#include "db/groups.hpp"
#include "db/seed.hpp"
#include "db/webhooks.hpp"
#include "json/codec.hpp"
#include "logging/log.hpp"
#include "protocol/client_message.hpp"
#include "session/session_token.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Returns the text after "--name=" in the first argument that starts with that prefix, or nothing
// if none does; the mode word and the positional arguments of prepare never match, since they lack
// the "--" prefix.
std::optional<std::string> option(int argc, char** argv, std::string_view name) {
  const std::string prefix = "--" + std::string(name) + "=";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(prefix)) return std::string(arg.substr(prefix.size()));
  }
  return std::nullopt;
}
// The value goes through atoi, so an option that is present but not a number gives 0 rather than
// the fallback: "--port=abc" yields 0, which main then treats as no port at all.
int int_option(int argc, char** argv, std::string_view name, int fallback) {
  auto text = option(argc, argv, name);
  return text ? std::atoi(text->c_str()) : fallback;
}
// Unlike option, this keeps every occurrence in command-line order; flood gets one chat token per
// repeated --chat-token this way.
std::vector<std::string> all_options(int argc, char** argv, std::string_view name) {
  std::vector<std::string> out;
  const std::string prefix = "--" + std::string(name) + "=";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(prefix)) out.emplace_back(arg.substr(prefix.size()));
  }
  return out;
}

// Takes the vector by value, so sorting leaves the caller's order alone. The index is floor(p ×
// n), clamped to the last element: with 10 values, p 0.5 picks index 5 and p 0.99 picks index 9,
// the maximum. An empty vector gives 0.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// ---- prepare -----------------------------------------------------------------

template <class T>
boost::asio::awaitable<void> store_into(boost::asio::awaitable<T> task, std::optional<T>& out) {
  // Awaits the task inside a coroutine and parks its result in `out`, so that wait_for can hand it
  // to a caller that is not a coroutine.
  out.emplace(co_await std::move(task));
}

// Runs the awaitable on a private io_context until that context has no work left, then returns the
// stored result; the calling thread blocks meanwhile, which lets prepare call the asynchronous
// create_webhook as plain sequential code.
template <class T>
T wait_for(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, store_into(std::move(task), out), boost::asio::detached);
  io.run();
  return std::move(*out);
}

// Inserts the user row directly with a fixed placeholder password hash and fixed timestamps, and
// returns the new row id, or -1 when the insert fails.
std::int64_t add_user(qm::db::Database& db, const std::string& name) {
  auto connection = db.acquire();
  auto done = (*connection)->execute(
      "INSERT INTO users (username, password_hash, created_at, last_seen) VALUES (?, 'x', "
      "'2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')",
      name);
  if (!done) return -1;
  return (*connection)->last_insert_rowid();
}

// Prints one key=value pair per line on stdout for the driving script to read. It returns 1 at the
// first step that fails, and whatever was already written stays in the store.
int prepare(const std::string& db_path, const std::string& secret, int webhooks, int chatters) {
  auto opened = qm::db::open_database(db_path, "drive", 0);
  if (!opened) {
    std::fprintf(stderr, "cannot open the store: %s\n", opened.error().display().c_str());
    return 1;
  }
  auto db = *opened;
  if (!qm::db::seed_defaults(*db)) return 1;
  // User 1 passes every permission check: the webhooks' creator is a member
  // like the others.
  add_user(*db, "owner");
  const std::int64_t creator = add_user(*db, "creator");
  qm::db::NewChannel made;
  made.name = "load";
  made.created_by = creator;
  auto channel = qm::db::create_channel(*db, made);
  if (!channel) return 1;
  std::printf("channel=%lld\n", static_cast<long long>(channel->id));
  // Only the first and the last webhook's tokens are printed; with --webhooks=1 both lines name
  // the same token. The token comes back here as plain text, while the store keeps only its hash.
  for (int i = 0; i < webhooks; ++i) {
    auto token = wait_for(qm::db::create_webhook(db, "hook" + std::to_string(i), channel->id, creator));
    if (!token) return 1;
    if (i == 0) std::printf("first_token=%s\n", token->c_str());
    if (i == webhooks - 1) std::printf("last_token=%s\n", token->c_str());
  }
  // Each chatter joins the default group, which is what lets it chat in the channel, and gets a
  // session token made from `secret`.
  for (int i = 0; i < chatters; ++i) {
    const std::string name = "chatter" + std::to_string(i);
    const std::int64_t id = add_user(*db, name);
    if (!qm::db::add_user_to_default_group(*db, id)) return 1;
    auto token = qm::session::create_session_token(secret, id, name, 0);
    if (!token) return 1;
    std::printf("chat_token=%s\n", token->c_str());
  }
  // Closes the store before returning, since the server is started on it only after this step.
  db->close();
  return 0;
}

// ---- HTTP posts over plain sockets -------------------------------------------

// A connection from `source` (a loopback address) to the server.
int connect_from(const std::string& source, int port) {
  // Binds the client end to `source` with port 0 before connecting, so the kernel picks the local
  // port and the server sees `source` as the peer address. On failure the socket is closed and -1
  // returned.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  // Without TCP_NODELAY, Nagle's algorithm could hold back a small request while waiting for an
  // acknowledgement, adding delay to every exchange.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// `content` is pasted into the JSON unescaped, so callers pass only text without quotes or
// backslashes. No Connection header is sent, and HTTP/1.1 keeps the connection alive by default,
// which lets exchange reuse it.
std::string webhook_request(const std::string& token, const std::string& content) {
  const std::string body = R"({"content":")" + content + R"("})";
  return "POST /api/webhooks HTTP/1.1\r\nHost: load\r\nContent-Type: application/json\r\nAuthorization: Bearer " +
         token + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One request on a keep-alive connection: the answer's status, or -1 when
// the connection failed.
int exchange(int fd, const std::string& request) {
  // Loops over partial sends. MSG_NOSIGNAL makes a connection the server closed return an error
  // here instead of raising SIGPIPE, which would end the process.
  for (std::size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return -1;
    sent += static_cast<std::size_t>(n);
  }
  std::string in;
  char buffer[4096];
  std::size_t head_end = std::string::npos;
  // Reads until the end of the headers; bytes already received beyond them stay in `in` and count
  // toward the body.
  while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return -1;
    in.append(buffer, static_cast<std::size_t>(n));
  }
  std::string head = in.substr(0, head_end);
  // Lowercasing lets "Content-Length" match in any case; 15 is the length of "content-length:",
  // and strtoul skips the space after it. An answer without the header is taken to have an empty
  // body.
  for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t length = 0;
  if (auto at = head.find("content-length:"); at != std::string::npos) length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
  // Reads the whole body, even though it is discarded, so that the next request on the same
  // connection does not read the tail of this answer.
  while (in.size() < head_end + 4 + length) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return -1;
    in.append(buffer, static_cast<std::size_t>(n));
  }
  // The status is the number after the first space of the status line: "http/1.1 429 too many
  // requests" gives 429.
  return std::atoi(head.c_str() + head.find(' ') + 1);
}

// One tally shared by all threads behind a mutex. The map keeps statuses sorted, so text() reads
// like "-1: 3  200: 900  429: 12  ", where -1 counts failed exchanges.
struct Statuses {
  std::mutex mutex;
  std::map<int, long> counts;
  void add(int status) {
    std::lock_guard lock(mutex);
    ++counts[status];
  }
  std::string text() {
    std::lock_guard lock(mutex);
    std::string out;
    for (auto [status, count] : counts) out += std::to_string(status) + ": " + std::to_string(count) + "  ";
    return out;
  }
};

int posts(int port, const std::string& token, int seconds, int connections, int subnet) {
  Statuses statuses;
  std::atomic<long> accepted{0};
  std::atomic<int> next_address{0};
  const auto deadline = Clock::now() + std::chrono::seconds(seconds);
  const auto started = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < connections; ++c) {
    threads.emplace_back([&] {
      const std::string request = webhook_request(token, "load post");
      while (Clock::now() < deadline) {
        const int n = next_address.fetch_add(1);
        const std::string source = "127." + std::to_string(subnet) + "." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
        int fd = connect_from(source, port);
        // A failed connection just moves on to the next address.
        if (fd < 0) continue;
        // 30 per address; the 31st would be 429.
        for (int i = 0; i < 30 && Clock::now() < deadline; ++i) {
          const int status = exchange(fd, request);
          statuses.add(status);
          if (status == 200) ++accepted;
          // Any status other than 200, whether a 429 or a broken connection (-1), ends this
          // address, so the rate limit is never waited out.
          if (status != 200) break;
        }
        ::close(fd);
      }
    });
  }
  for (auto& t : threads) t.join();
  // Measured through the joins, so elapsed includes the requests still running at the deadline and
  // can be a little longer than `seconds`.
  const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
  std::printf("posts: %d connections, %.1f s: %ld accepted, %.1f accepted posts/s  [%s]\n", connections, elapsed,
              accepted.load(), static_cast<double>(accepted.load()) / elapsed, statuses.text().c_str());
  return 0;
}

// ---- chat round-trips, alone and under a flood of bad tokens -----------------

namespace beast = boost::beast;
using tcp = boost::asio::ip::tcp;

// One member on its own WebSocket: sends Chat into the channel at `rate` per
// second and times each until it comes back on the channel.
void chat_client(int port, const std::string& token, std::int64_t channel, int rate, Clock::time_point until,
                 int id, std::vector<double>& latencies, std::atomic<int>& failures) {
  // Uses blocking Beast calls on a private io_context. A failure in connect, handshake, read or
  // write throws; the client is then counted in `failures` and keeps the latencies it gathered
  // before the failure.
  try {
    boost::asio::io_context io;
    beast::websocket::stream<tcp::socket> ws(io);
    ws.next_layer().connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake("load", "/");
    beast::flat_buffer buffer;
    // Discards every incoming message that lacks `part`, including other clients' chats broadcast
    // on the channel. The buffer is emptied before each read, so only the latest message is
    // searched.
    auto read_until = [&](std::string_view part) {
      for (;;) {
        buffer.consume(buffer.size());
        ws.read(buffer);
        std::string text = beast::buffers_to_string(buffer.data());
        if (text.find(part) != std::string::npos) return;
      }
    };
    // Logs in with the token, then asks for the channel list, and waits for each answer before
    // chatting.
    ws.write(boost::asio::buffer(R"({"Auth":{"TokenLogin":{"token":")" + token + R"(","protocol_version":6}}})"));
    read_until(R"("Auth":{"Success")");
    ws.write(boost::asio::buffer(std::string(R"({"ChannelRequest":"GetChannels"})")));
    read_until(R"("ChannelList")");
    // Rate 4 gives a period of 250000 us.
    const auto period = std::chrono::microseconds(1'000'000 / rate);
    auto next = Clock::now();
    // Sleeping until a running `next` keeps the schedule fixed: a slow round-trip shortens the
    // next wait, and a client that falls behind sends back to back until it catches up.
    for (int seq = 0; Clock::now() < until; ++seq) {
      std::this_thread::sleep_until(next);
      next += period;
      qm::Message message;
      message.content = "rt-" + std::to_string(id) + "-" + std::to_string(seq) + ".";
      message.channel_id = channel;
      // The content in quotes, as it appears in the JSON. Client id and sequence make it unique,
      // so read_until stops at the echo of this very chat and not at another client's.
      const std::string marker = "\"" + message.content + "\"";
      const std::string json = qm::json::encode(qm::ClientMessage{qm::ClientMessage::Chat{std::move(message)}});
      const auto sent = Clock::now();
      ws.write(boost::asio::buffer(json));
      read_until(marker);
      // The first second warms the session's and the store's caches.
      if (seq >= rate)
        latencies.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    }
    ws.close(beast::websocket::close_code::normal);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "chat client %d: %s\n", id, failure.what());
    ++failures;
  }
}

struct Phase {
  std::vector<double> latencies;
  int failures = 0;
};

// Starts one thread per token, all with the same end time. Each thread writes only its own
// per_client vector, so no lock is needed; the vectors are merged after the joins.
Phase chat_phase(int port, const std::vector<std::string>& tokens, std::int64_t channel, int rate, int seconds) {
  std::vector<std::vector<double>> per_client(tokens.size());
  std::atomic<int> failures{0};
  const auto until = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < tokens.size(); ++i)
    threads.emplace_back([&, i] {
      chat_client(port, tokens[i], channel, rate, until, static_cast<int>(i), per_client[i], failures);
    });
  for (auto& t : threads) t.join();
  Phase phase;
  for (auto& l : per_client) phase.latencies.insert(phase.latencies.end(), l.begin(), l.end());
  phase.failures = failures.load();
  return phase;
}

void print_phase(const char* name, const Phase& phase) {
  std::printf("%s: %zu round-trips, p50 %.2f ms  p90 %.2f ms  p99 %.2f ms  max %.2f ms  (failed clients %d)\n",
              name, phase.latencies.size(), percentile(phase.latencies, 0.50), percentile(phase.latencies, 0.90),
              percentile(phase.latencies, 0.99),
              phase.latencies.empty() ? 0.0 : *std::max_element(phase.latencies.begin(), phase.latencies.end()),
              phase.failures);
}

// First measures chat alone as a baseline, then starts the flood, lets it build up, and measures
// chat again while it runs.
int flood(int port, std::int64_t channel, const std::vector<std::string>& chat_tokens, int seconds, int addresses,
          int per_address, int chat_rate) {
  print_phase("chat alone", chat_phase(port, chat_tokens, channel, chat_rate, seconds));

  std::atomic<bool> stop{false};
  Statuses statuses;
  std::vector<std::thread> flooders;
  const auto flood_started = Clock::now();
  for (int a = 0; a < addresses; ++a) {
    for (int k = 0; k < per_address; ++k) {
      flooders.emplace_back([&, a] {
        const std::string source = "127.0.0." + std::to_string(a + 2);
        const std::string request = webhook_request("not-a-webhook-token", "flood");
        // Reconnects after any failure; an answered request, whatever its status, keeps the
        // connection open for the next bad-token post.
        while (!stop) {
          int fd = connect_from(source, port);
          if (fd < 0) continue;
          while (!stop) {
            const int status = exchange(fd, request);
            statuses.add(status);
            if (status < 0) break;
          }
          ::close(fd);
        }
      });
    }
  }
  // Let the flood fill the token checks' queue before timing.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  Phase during = chat_phase(port, chat_tokens, channel, chat_rate, seconds);
  // Flooders blocked in exchange do not see `stop` until their answer arrives.
  stop = true;
  const double flood_seconds = std::chrono::duration<double>(Clock::now() - flood_started).count();
  print_phase("chat during flood", during);
  std::printf("flood: %d addresses x %d connections, %.1f s, answers [%s]\n", addresses, per_address, flood_seconds,
              statuses.text().c_str());
  // _Exit below does not flush stdio buffers, so the results are flushed here.
  std::fflush(stdout);
  // The flooders' last requests wait behind the token checks: leave them.
  for (auto& t : flooders) t.detach();
  // _Exit ends the process without joining or destroying anything, so detached flooders still
  // waiting on an answer cannot delay it. The status is 1 if any chat client failed during the
  // flood.
  std::_Exit(during.failures == 0 ? 0 : 1);
}

}  // namespace

// Logging is cut down to errors, with an empty log_dir. The mode comes from the first argument:
// prepare also needs the store path and the secret as positional arguments, while posts and flood
// need a positive --port. Anything else prints the usage line and returns 2.
int main(int argc, char** argv) {
  qm::log::LogSettings log_settings;
  log_settings.filter = "error";
  log_settings.log_dir = "";
  auto log_guard = qm::log::init_logging(log_settings);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "prepare" && argc >= 4)
    return prepare(argv[2], argv[3], int_option(argc, argv, "webhooks", 10), int_option(argc, argv, "chatters", 8));
  // The port is parsed once for both network modes; a missing port gives 0 and falls through to
  // the usage line.
  const int port = int_option(argc, argv, "port", 0);
  if (mode == "posts" && port > 0)
    return posts(port, option(argc, argv, "token").value_or(""), int_option(argc, argv, "seconds", 10),
                 int_option(argc, argv, "connections", 4), int_option(argc, argv, "subnet", 1));
  if (mode == "flood" && port > 0)
    return flood(port, int_option(argc, argv, "channel", 0), all_options(argc, argv, "chat-token"),
                 int_option(argc, argv, "seconds", 15), int_option(argc, argv, "addresses", 50),
                 int_option(argc, argv, "per-address", 1), int_option(argc, argv, "chat-rate", 4));
  std::fprintf(stderr, "usage: see the comment at the top of bench/webhook_load.cpp\n");
  return 2;
}
