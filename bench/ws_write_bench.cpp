// Write-path benchmark for the WebSocket fan-out: one shared text message
// sent to N connections over real loopback TCP, by the server's own write
// path (start_session_io and the message queue) and, side by side, by
// Beast's write path (websocket::stream<tcp_stream>, a per-connection queue
// and one async_write per message). Reports the server-side CPU per
// delivered message (server threads plus the publisher's sending) and the
// deliveries per second while busy. "beastq" is Beast's path fed from the
// server's own message queue by one writing task per connection; "beastq2"
// adds the frame queue and the forwarder between them, as a connection's
// tasks run today: what the server would run on Beast's write path.
//
//   ws_write_bench [--clients=100,1000] [--sizes=200,4096] [--burst=64]
//                  [--seconds=1.5] [--server-threads=2] [--client-threads=2]
//                  [--paths=ours,beast,beastq,beastq2] [--modes=burst,trickle]
//
// burst: --burst messages are queued to every connection at once, then the
// publisher waits until every client has read them all. trickle: one message
// at a time, each read by every client before the next (2 ms apart), so
// nothing can be gathered into one write. Clients parse frame headers only,
// so that they are not the bottleneck. The allocator is tuned as the server
// tunes it at start-up. Run it in Release (-DQM_BENCH=ON).

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "network/transport.hpp"
#include "runtime/allocator.hpp"
#include "network/upgrade.hpp"
#include "ws/shared_message.hpp"
#include "ws/ws_connection.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Measures the server CPU per delivered WebSocket message, and the delivery rate, for one shared
// message written to many loopback connections. It compares the server's own session I/O and
// message queue with Beast's stream under three feeding schemes. For each combination of clients,
// size, mode and path, run_case builds fresh server and client io_contexts, each run by a
// ThreadPool whose per-thread CPU clocks are read from outside. RawClients connect with a fixed
// upgrade request and count text frames into shared Counters, while the driver publishes through
// the Server interface and waits for each expected frame. This key is the one in the upgrade
// request, passed as-is to the server's upgrade code.
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";
// A minimal upgrade request whose key must equal kKey, because the server path passes kKey rather
// than parsing this request.
constexpr std::string_view kUpgradeRequest =
    "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";

// Lists are run as a cross product in main; no value is checked or clamped.
struct Options {
  std::vector<int> clients{100, 1000};
  std::vector<int> sizes{200, 4096};
  std::vector<std::string> paths{"ours", "beast", "beastq", "beastq2"};
  std::vector<std::string> modes{"burst", "trickle"};
  int burst = 64;
  double seconds = 1.5;
  int server_threads = 2;
  int client_threads = 2;
};

// Splits on commas and keeps empty items in the middle: "a,,b" gives "a", "", "b". A trailing
// comma adds nothing, and an empty text gives an empty list.
std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

// atoi turns a non-numeric item into 0.
std::vector<int> split_ints(std::string_view text) {
  std::vector<int> out;
  for (auto& item : split(text)) out.push_back(std::atoi(item.c_str()));
  return out;
}

// A flag matches only with an equals sign straight after its name, so --clients does not match
// inside --client-threads. Unknown arguments exit with status 2.
Options parse_options(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&](std::string_view name) -> std::optional<std::string_view> {
      if (arg.substr(0, name.size()) == name && arg.size() > name.size() && arg[name.size()] == '=')
        return arg.substr(name.size() + 1);
      return std::nullopt;
    };
    if (auto v = value("--clients")) o.clients = split_ints(*v);
    else if (auto v = value("--sizes")) o.sizes = split_ints(*v);
    else if (auto v = value("--paths")) o.paths = split(*v);
    else if (auto v = value("--modes")) o.modes = split(*v);
    else if (auto v = value("--burst")) o.burst = std::atoi(std::string(*v).c_str());
    else if (auto v = value("--seconds")) o.seconds = std::atof(std::string(*v).c_str());
    else if (auto v = value("--server-threads")) o.server_threads = std::atoi(std::string(*v).c_str());
    else if (auto v = value("--client-threads")) o.client_threads = std::atoi(std::string(*v).c_str());
    else {
      std::fprintf(stderr, "unknown argument %s\n", argv[i]);
      std::exit(2);
    }
  }
  return o;
}

// Reads a thread CPU clock from pthread_getcpuclockid as seconds; usable from any thread.
double thread_cpu_seconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// One-minute load average, or -1 when it cannot be read; printed so a busy machine can be spotted.
double load_average() {
  double loads[1] = {0};
  return getloadavg(loads, 1) == 1 ? loads[0] : -1;
}

// Threads running one io_context, whose CPU time can be read from outside.
class ThreadPool {
 public:
  // The work guard keeps run() from returning while the context has no work. The constructor waits
  // until every thread has stored its clock id, so cpu_seconds never reads an unset clock, and the
  // local counter is no longer used once it returns.
  ThreadPool(asio::io_context& context, int threads, const char* name) : guard_(asio::make_work_guard(context)) {
    clocks_.resize(static_cast<std::size_t>(threads));
    std::atomic<int> ready{0};
    for (int i = 0; i < threads; ++i) {
      threads_.emplace_back([&context, &ready, this, i, name] {
        pthread_setname_np(pthread_self(), name);
        pthread_getcpuclockid(pthread_self(), &clocks_[static_cast<std::size_t>(i)]);
        ready.fetch_add(1);
        context.run();
      });
    }
    while (ready.load() < threads) std::this_thread::yield();
  }
  // Joining here means the threads end only after run() returns, either when the work runs out or
  // when run_case stops the context.
  ~ThreadPool() { join(); }

  // Sum of CPU time for all threads in the pool, read without stopping them.
  double cpu_seconds() const {
    double sum = 0;
    for (clockid_t clock : clocks_) sum += thread_cpu_seconds(clock);
    return sum;
  }
  // Dropping the guard lets run() return once no work is left.
  void join() {
    guard_.reset();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }

 private:
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
  std::vector<clockid_t> clocks_;
};

// The client side: reads the 101 answer, then counts every text frame it
// reads, parsing headers only.
struct Counters {
  // Text frames read by all clients together, added once per socket read.
  std::atomic<std::uint64_t> delivered{0};
  // Clients that have read the 101 answer's full header.
  std::atomic<int> connected{0};
};

class RawClient : public std::enable_shared_from_this<RawClient> {
 public:
  // Each client socket is on its own strand, so its parser state is touched by one handler at a
  // time.
  RawClient(asio::io_context& context, Counters& counters) : socket(asio::make_strand(context)), counters(counters) {}

  // Holding self keeps the client alive while the coroutine runs; main also keeps a reference for
  // shutdown.
  asio::awaitable<void> run(tcp::endpoint endpoint) {
    auto self = shared_from_this();
    try {
      co_await socket.async_connect(endpoint, asio::use_awaitable);
      socket.set_option(tcp::no_delay(true));
      co_await asio::async_write(socket, asio::buffer(kUpgradeRequest), asio::use_awaitable);
      std::string head;
      // read_until can read past the header. end marks the first byte after the blank line, and
      // feed gets the rest because it is frame data.
      std::size_t end = co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n",
                                                        asio::use_awaitable);
      counters.connected.fetch_add(1);
      feed(reinterpret_cast<const unsigned char*>(head.data()) + end, head.size() - end);
      std::vector<unsigned char> buffer(64 * 1024);
      for (;;) {
        std::size_t n = co_await socket.async_read_some(asio::buffer(buffer), asio::use_awaitable);
        feed(buffer.data(), n);
      }
    } catch (const std::exception&) {
    }
  }

  // Parses frame headers across read boundaries using header, have and skip, and counts text
  // frames while skipping payloads. A 200-byte payload has length code 126, so four header bytes
  // are needed; bytes 2 and 3 give 200, and 200 bytes are skipped.
  void feed(const unsigned char* p, std::size_t n) {
    std::uint64_t frames = 0;
    while (n > 0) {
      if (skip > 0) {
        std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(skip, n));
        skip -= k;
        p += k;
        n -= k;
        continue;
      }
      header[have++] = *p++;
      --n;
      if (have < 2) continue;
      unsigned len7 = header[1] & 0x7F;
      // Length code 126 adds a 2-byte length and 127 an 8-byte one, so a header here is 2, 4 or 10
      // bytes.
      std::size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
      if (have < need) continue;
      std::uint64_t length = len7;
      if (len7 == 126) length = (std::uint64_t(header[2]) << 8) | header[3];
      if (len7 == 127) {
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | header[2 + i];
      }
      // Only frames with opcode 1 (text) are counted; other opcodes are skipped without counting.
      if ((header[0] & 0x0F) == 0x1) ++frames;
      skip = length;
      have = 0;
    }
    // One atomic add per read instead of one per frame keeps the clients cheap.
    if (frames > 0) counters.delivered.fetch_add(frames, std::memory_order_relaxed);
  }

  tcp::socket socket;
  Counters& counters;
  // Holds the header bytes read so far; have counts them and skip is the payload still to pass
  // over.
  unsigned char header[14]{};
  std::size_t have = 0;
  std::uint64_t skip = 0;
};

// One way of getting a message to every connection.
class Server {
 public:
  virtual ~Server() = default;
  virtual void start(tcp::acceptor& acceptor) = 0;
  // Used by run_case to wait until the server side has registered every client.
  virtual std::size_t connections() = 0;
  // Queues one message to every connection; the number refused.
  virtual std::size_t publish(const qm::ws::OutgoingMessage& message) = 0;
  // Releases the server's handles to its connections before the clients are closed.
  virtual void drop() = 0;
};

// The server's own path: the upgrade handed over as the HTTP layer does,
// then start_session_io and the session's message queue.
class OursServer final : public Server {
 public:
  // Accepts on the acceptor's executor; each upgrade then runs on its socket's executor.
  void start(tcp::acceptor& acceptor) override {
    asio::co_spawn(acceptor.get_executor(), accept_loop(acceptor), asio::detached);
  }

  asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(socket.get_executor(), upgrade(std::move(socket)), asio::detached);
    }
  }

  // The request head is only read off the socket, not parsed; the fixed key stands in for the one
  // it carries.
  asio::awaitable<void> upgrade(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true));
    std::string head;
    auto [ec, end] = co_await asio::async_read_until(socket, asio::dynamic_buffer(head), "\r\n\r\n",
                                                     asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Wraps the socket as the HTTP layer hands it over, with the other two members left empty.
    auto upgraded = std::make_unique<qm::net::UpgradedConnection>(
        qm::net::UpgradedConnection{qm::net::make_plain_stream(std::move(socket)), {}, {}});
    // The callback's awaitable becomes the session, which is how the server's upgrade path starts
    // a session task.
    qm::ws::complete_ws_upgrade(std::move(upgraded), std::string(kKey), "127.0.0.1",
                                [this](qm::ws::WsConnection connection, std::string) {
                                  return session(std::move(connection));
                                });
  }

  // Registers the session's message sender for publish, then keeps reading socket items so the
  // session lives until its socket ends, fails or closes.
  asio::awaitable<void> session(qm::ws::WsConnection connection) {
    qm::ws::SessionIo io = connection.start_session_io();
    {
      std::lock_guard lock(mutex_);
      senders_.push_back(io.messages);
    }
    for (;;) {
      qm::ws::SocketItem item = co_await io.socket.receive();
      if (item.kind == qm::ws::SocketItem::Kind::End || item.kind == qm::ws::SocketItem::Kind::Error ||
          item.kind == qm::ws::SocketItem::Kind::Close)
        break;
    }
  }

  std::size_t connections() override {
    std::lock_guard lock(mutex_);
    return senders_.size();
  }

  // try_send never waits; any status other than Sent, such as a full or closed queue, counts as
  // refused.
  std::size_t publish(const qm::ws::OutgoingMessage& message) override {
    std::size_t refused = 0;
    for (auto& sender : senders_)
      if (sender.try_send(message) != qm::runtime::TrySendStatus::Sent) ++refused;
    return refused;
  }

  void drop() override {
    std::lock_guard lock(mutex_);
    senders_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<qm::ws::MessageSender> senders_;
};

// Beast's path: the WebSocket stream on a TCP stream, a queue per
// connection and one async_write per message, Beast doing the framing.
class BeastConnection : public std::enable_shared_from_this<BeastConnection> {
 public:
  explicit BeastConnection(tcp::socket socket) : ws(std::move(socket)) {}

  // Must run on the connection's strand; publish posts it there. It starts a write chain only when
  // none is running.
  void enqueue(qm::ws::OutgoingMessage message) {
    queue.push_back(std::move(message));
    if (!writing) write_next();
  }

  // Keeps one async_write in flight. The message stays at the queue's front until its write
  // completes, so the text the buffer points to stays alive.
  void write_next() {
    writing = true;
    const std::string& text = queue.front()->json();
    ws.text(true);
    ws.async_write(asio::buffer(text), [self = shared_from_this()](beast::error_code ec, std::size_t) {
      self->queue.pop_front();
      if (ec || self->queue.empty()) {
        self->writing = false;
        // After a write error the rest of the queue is dropped and no write chain runs.
        if (ec) self->queue.clear();
        return;
      }
      self->write_next();
    });
  }

  websocket::stream<beast::tcp_stream> ws;
  std::deque<qm::ws::OutgoingMessage> queue;
  bool writing = false;
};

// Beast's path behind the server's own message queue: the publisher
// pushes into each session's queue as the server does, and one task per
// connection writes each message with one async_write.
asio::awaitable<void> beast_queue_writer(std::shared_ptr<BeastConnection> connection,
                                         qm::ws::MessageReceiver messages) {
  // try_receive first avoids suspending while messages are already queued; receive returning
  // nothing means the queue has closed.
  for (;;) {
    std::optional<qm::ws::OutgoingMessage> message = messages.try_receive();
    if (!message) {
      message = co_await messages.receive();
      if (!message) co_return;
    }
    connection->ws.text(true);
    auto [ec, n] =
        co_await connection->ws.async_write(asio::buffer((*message)->json()), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// The same behind both of the server's queues, as a connection's tasks use
// them: a forwarder turns messages into frames for the writer.
asio::awaitable<void> beast_forwarder(qm::ws::MessageReceiver messages, qm::ws::FrameSender frames) {
  for (;;) {
    std::optional<qm::ws::OutgoingMessage> message = messages.try_receive();
    if (!message) {
      message = co_await messages.receive();
      if (!message) co_return;
    }
    // Turns each message into a text frame sharing the message's JSON, as a connection's forwarder
    // does.
    qm::ws::OutgoingFrame frame{qm::ws::OutgoingFrame::Text{qm::ws::shared_json(*message)}};
    auto status = frames.try_send(frame);
    if (status == qm::runtime::TrySendStatus::Closed) co_return;
    // A full frame queue makes the forwarder wait for room instead of dropping; a closed one ends
    // it.
    if (status == qm::runtime::TrySendStatus::Full) {
      auto sent = co_await frames.send(std::move(frame));
      if (sent != qm::runtime::SendStatus::Sent) co_return;
    }
  }
}

asio::awaitable<void> beast_frame_writer(std::shared_ptr<BeastConnection> connection, qm::ws::FrameReceiver frames) {
  for (;;) {
    std::optional<qm::ws::OutgoingFrame> frame = frames.try_receive();
    if (!frame) {
      frame = co_await frames.receive();
      if (!frame) co_return;
    }
    // Only text frames are written; any other frame kind is skipped.
    auto* text = std::get_if<qm::ws::OutgoingFrame::Text>(&frame->value);
    if (!text) continue;
    connection->ws.text(true);
    auto [ec, n] = co_await connection->ws.async_write(asio::buffer(*text->text), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

class BeastServer final : public Server {
 public:
  // queues 0 is the plain Beast path, 1 is beastq and 2 is beastq2.
  BeastServer(asio::io_context& context, int queues) : context_(context), queues_(queues) {}

  void start(tcp::acceptor& acceptor) override {
    asio::co_spawn(acceptor.get_executor(), accept_loop(acceptor), asio::detached);
  }

  asio::awaitable<void> accept_loop(tcp::acceptor& acceptor) {
    for (;;) {
      // Each accepted socket gets its own strand, which serializes its reads, writes and the
      // posted enqueue calls.
      auto [ec, socket] =
          co_await acceptor.async_accept(asio::make_strand(context_), asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(socket.get_executor(), session(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    socket.set_option(tcp::no_delay(true));
    auto connection = std::make_shared<BeastConnection>(std::move(socket));
    // Without auto-fragmenting each message goes out as one frame, so clients count exactly one
    // text frame per message.
    connection->ws.auto_fragment(false);
    // Removes the Server header from the 101 answer.
    connection->ws.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& r) { r.erase(beast::http::field::server); }));
    auto [ec] = co_await connection->ws.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    {
      std::lock_guard lock(mutex_);
      connections_.push_back(connection);
      if (queues_ == 1) {
        auto [sender, receiver] = qm::ws::make_message_queue();
        senders_.push_back(std::move(sender));
        asio::co_spawn(connection->ws.get_executor(), beast_queue_writer(connection, std::move(receiver)),
                       asio::detached);
      } else if (queues_ == 2) {
        auto [sender, receiver] = qm::ws::make_message_queue();
        auto [frame_sender, frame_receiver] = qm::ws::make_frame_queue();
        senders_.push_back(std::move(sender));
        asio::co_spawn(connection->ws.get_executor(), beast_frame_writer(connection, std::move(frame_receiver)),
                       asio::detached);
        asio::co_spawn(connection->ws.get_executor(), beast_forwarder(std::move(receiver), std::move(frame_sender)),
                       asio::detached);
      }
    }
    // Reads and discards client frames, which keeps control frames handled, until the connection
    // fails.
    beast::flat_buffer buffer;
    for (;;) {
      auto [read_ec, n] = co_await connection->ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
      if (read_ec) break;
      buffer.consume(n);
    }
  }

  std::size_t connections() override {
    std::lock_guard lock(mutex_);
    return connections_.size();
  }

  // Queue paths report their refusals. The plain path posts each message to every connection's
  // strand and never refuses.
  std::size_t publish(const qm::ws::OutgoingMessage& message) override {
    std::size_t refused = 0;
    for (auto& sender : senders_)
      if (sender.try_send(message) != qm::runtime::TrySendStatus::Sent) ++refused;
    if (queues_ > 0) return refused;
    for (auto& connection : connections_)
      asio::post(connection->ws.get_executor(), [connection, message] { connection->enqueue(message); });
    return 0;
  }

  void drop() override {
    std::lock_guard lock(mutex_);
    senders_.clear();
    connections_.clear();
  }

 private:
  asio::io_context& context_;
  const int queues_;
  std::vector<qm::ws::MessageSender> senders_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<BeastConnection>> connections_;
};

struct Figures {
  std::uint64_t deliveries = 0;
  double server_cpu = 0;
  double busy_wall = 0;
  std::size_t refused = 0;
};

// Subtracting 30 makes the serialized size land near the requested size; at least one character of
// text is kept.
qm::ws::OutgoingMessage make_message(int size) {
  // The JSON wrapper adds about 30 bytes; the text fills the rest.
  std::string text(static_cast<std::size_t>(std::max(1, size - 30)), 'x');
  return qm::ws::share_message(qm::ServerMessage(qm::ServerMessage::Error{std::move(text)}));
}

// Polls every 50 µs and returns false if the target is not reached within 30 s.
bool wait_delivered(Counters& counters, std::uint64_t target) {
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (counters.delivered.load(std::memory_order_relaxed) < target) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return true;
}

std::optional<Figures> run_case(const Options& o, const std::string& path, int clients, int size,
                                const std::string& mode) {
  asio::io_context server_context;
  asio::io_context client_context;
  // Port 0 gives an ephemeral loopback port that the clients read back from the acceptor.
  tcp::acceptor acceptor(server_context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // A deep backlog lets thousands of clients connect at once.
  acceptor.listen(4096);
  std::unique_ptr<Server> server;
  // Any path name other than ours, beastq or beastq2 runs the plain Beast path.
  if (path == "ours") server = std::make_unique<OursServer>();
  else server = std::make_unique<BeastServer>(server_context, path == "beastq" ? 1 : path == "beastq2" ? 2 : 0);
  server->start(acceptor);
  auto endpoint = acceptor.local_endpoint();

  Counters counters;
  std::optional<Figures> result;
  {
    // Both pools live in this block, so their threads are joined before the function returns.
    ThreadPool server_threads(server_context, o.server_threads, "bench-server");
    ThreadPool client_threads(client_context, o.client_threads, "bench-client");
    std::vector<std::shared_ptr<RawClient>> raw;
    for (int i = 0; i < clients; ++i) {
      auto client = std::make_shared<RawClient>(client_context, counters);
      raw.push_back(client);
      asio::co_spawn(client->socket.get_executor(), client->run(endpoint), asio::detached);
    }
    auto deadline = Clock::now() + std::chrono::seconds(30);
    // Waits until both the clients and the server count every connection, or 30 s pass.
    while ((counters.connected.load() < clients || server->connections() < static_cast<std::size_t>(clients)) &&
           Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // Measures only when the server registered every client; otherwise the case yields no figures.
    if (server->connections() == static_cast<std::size_t>(clients)) {
      clockid_t publisher_clock{};
      // The publisher's own CPU clock, so time spent in publish counts as server CPU.
      pthread_getcpuclockid(pthread_self(), &publisher_clock);
      auto message = make_message(size);
      std::uint64_t expected = 0;
      // Warm-up: the message's text is made once, and buffers grow.
      for (int i = 0; i < 4; ++i) server->publish(message);
      expected += 4ull * static_cast<std::uint64_t>(clients);
      bool ok = wait_delivered(counters, expected);
      Figures f;
      const double server_cpu0 = server_threads.cpu_seconds();
      const auto start = Clock::now();
      const int per_round = mode == "burst" ? o.burst : 1;
      while (ok && std::chrono::duration<double>(Clock::now() - start).count() < o.seconds) {
        // A fresh message per round, serialized here before the clock starts, so JSON building is
        // not counted.
        message = make_message(size);
        message->json();
        const auto round_start = Clock::now();
        const double publisher0 = thread_cpu_seconds(publisher_clock);
        for (int i = 0; i < per_round; ++i) f.refused += server->publish(message);
        // Only the publish calls count, not the wait for delivery.
        f.server_cpu += thread_cpu_seconds(publisher_clock) - publisher0;
        expected += static_cast<std::uint64_t>(per_round) * static_cast<std::uint64_t>(clients) ;
        // Refused messages never reach a client, so they are removed from the target.
        ok = wait_delivered(counters, expected - f.refused);
        f.busy_wall += std::chrono::duration<double>(Clock::now() - round_start).count();
        // In trickle mode a 2 ms gap means each round is a single write.
        if (mode != "burst") std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      f.server_cpu += server_threads.cpu_seconds() - server_cpu0;
      // Warm-up frames are removed, so deliveries covers the measured rounds only.
      f.deliveries = counters.delivered.load() - 4ull * static_cast<std::uint64_t>(clients);
      if (ok) result = f;
      else std::fprintf(stderr, "%s: not every message arrived\n", path.c_str());
    }

    // The server drops its handles first, then each client socket is closed on its own strand.
    server->drop();
    for (auto& client : raw) {
      asio::post(client->socket.get_executor(), [client] {
        beast::error_code ignored;
        client->socket.shutdown(tcp::socket::shutdown_both, ignored);
        client->socket.close(ignored);
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Stopping both contexts makes run() return, so the pool destructors can join.
    acceptor.close();
    server_context.stop();
    client_context.stop();
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse_options(argc, argv);
  // As the server starts.
  qm::runtime::tune_allocator();
  std::printf("%-6s %-8s %6s %6s %12s %14s %14s %6s\n", "path", "mode", "conns", "bytes", "deliveries",
              "cpu us/deliv", "deliv/s busy", "load");
  // Each path runs once per combination of clients, size and mode.
  for (int clients : o.clients)
    for (int size : o.sizes)
      for (const auto& mode : o.modes)
        for (const auto& path : o.paths) {
          auto f = run_case(o, path, clients, size, mode);
          if (!f) {
            std::printf("%-6s %-8s %6d %6d  failed\n", path.c_str(), mode.c_str(), clients, size);
            continue;
          }
          // CPU per delivery is server seconds times 1e6 over deliveries: 0.5 s over 1,000,000
          // deliveries prints 0.500. The rate divides deliveries by busy wall time only.
          std::printf("%-6s %-8s %6d %6d %12llu %14.3f %14.0f %6.1f%s\n", path.c_str(), mode.c_str(), clients, size,
                      static_cast<unsigned long long>(f->deliveries),
                      f->server_cpu * 1e6 / static_cast<double>(f->deliveries),
                      static_cast<double>(f->deliveries) / f->busy_wall, load_average(),
                      f->refused ? " (refused some)" : "");
          std::fflush(stdout);
        }
  return 0;
}
