// Everything of the WebSocket library lives in this file: the byte layer
// under the WebSocket stream (write coalescing, the stall limit, the frame
// size limit), the 101 answer, and the reader and writer of one
// connection.
//
// Who frames what. Reading: Beast parses every frame and keeps the
// protocol's state (pings answered, the closing handshake, the message
// limit). The byte layer only follows the frame headers as they pass
// (FrameScanner), because Beast knows a message limit but no frame limit:
// a frame over 16 MiB must be refused when its header arrives, within a
// 64 MiB message. Between messages a connection keeps no Beast stream at
// all: Beast's state holds a fixed 1.5 KB read buffer (2.5 KB in all) that
// no option makes smaller, more than anything else an idle session keeps.
// The reader waits for the client's next bytes itself, and the stream is
// made again, open, when they come (WsStream::layer). So that nothing is
// lost with it, Beast is never handed a byte past the end of the frame it
// is on: the byte layer keeps the rest until Beast asks again (the stash).
// Pongs that arrive alone, the answers to our keep-alive Pings and nearly
// all an idle client ever sends, are noted without making the stream
// (TransportState::take_pongs). Writing: data frames and
// the keep-alive Ping are framed here and appended to one buffer (a large
// message's text spliced in rather than copied), so that every frame queued
// while a write is in flight leaves in the next single write; Beast frames
// what belongs to the protocol's state (Pongs, the closing handshake, the
// refusal before log-in), and those frames join the same buffer in order.
// The 1009 closing frame for a refused frame is written here, because Beast
// never sees that frame.
//
// Data frames are framed here rather than by Beast's write path (one
// async_write per message) for the bursts: bench/ws_write_bench, Release,
// loopback, the server's allocator settings, 2 server threads, one shared
// text message fanned out; server CPU per delivered message in us, two runs
// (the shared machine's load average was 15-16, so differences under 1.3x
// are noise). "Beast" is Beast's write path behind both of this file's
// queues (forwarder, frame queue, one async_write per frame), as the server
// would run it:
//
//                                 this layer    Beast
//   bursts of 64   100 conns, 200 B    1.2-1.6    9.7-12
//                 1000 conns, 200 B    3.7-4.2     15-19
//                  100 conns, 4 KiB    4.5-5.2     11-13
//                 1000 conns, 4 KiB    7.8-11      15
//   one at a time  100 conns, 200 B     30-41      25-26
//                 1000 conns, 200 B     38-39      38-45
//                  100 conns, 4 KiB     26-37      25-26
//                 1000 conns, 4 KiB     34-43      30-37
//
// Bursts (a busy channel, a session's starting state, a page of history)
// cost 1.3-10x less CPU and reach 2-8x the deliveries per second: what
// waits while a write is in flight leaves in one write instead of one per
// message. One message at a time costs about the same either way (the two
// queue hops and the wake-ups dominate); the worst case seen, 200 B to 100
// connections, is 1.2-1.6x more here.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket.hpp>

#include "logging/log.hpp"
#include "network/upgrade.hpp"
#include "ws/ws_connection.hpp"
#include "ws/endpoint.hpp"
#include "runtime/allocator.hpp"
#include "runtime/spawn.hpp"
#include "runtime/wake_signal.hpp"
#include "runtime/worker_group.hpp"

namespace qm::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using error_code = boost::system::error_code;
// Where every task and completion of one connection runs: its worker's
// context itself, which one thread runs, or a strand over a context that
// several threads run.
using Strand = asio::any_io_executor;

namespace detail {

namespace {

// Bytes waiting beyond the write in flight before writers are held back.
constexpr std::size_t kHighWater = 32 * 1024;
// Frames the writer gathers into one batch, by payload bytes.
constexpr std::size_t kBatchBytes = 32 * 1024;
// A message text from this size on is written from where it is, spliced
// between the buffered bytes, rather than copied into them.
constexpr std::size_t kSpliceBytes = 16 * 1024;

enum class TransportError { FrameTooLarge = 1 };

// An unmasked Ping frame with an empty payload, as the server sends it.
constexpr std::array<char, 2> kPingFrame{'\x89', '\x00'};

// A closing frame from the server with code 1009 (message too big).
constexpr std::array<char, 4> kCloseTooBig{'\x88', '\x02', '\x03', '\xF1'};

class TransportCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "qm.ws.transport"; }
  std::string message(int) const override { return "frame larger than 16 MiB"; }
};
const TransportCategory& transport_category() {
  static const TransportCategory category;
  return category;
}

// Follows the client's frame headers through the byte stream so that a frame
// over the size limit is refused as soon as its header arrives, and tells
// where each frame ends.
class FrameScanner {
 public:
  // How many of the `n` bytes belong to the frame under way, up to and
  // including its end (all of them when it goes on past them); none when a
  // header announces a frame over the limit.
  std::optional<std::size_t> feed(const unsigned char* p, std::size_t n) {
    std::size_t used = 0;
    while (used < n) {
      if (skip_ > 0) {
        std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, n - used));
        skip_ -= k;
        used += k;
        if (skip_ == 0) return used;
        continue;
      }
      header_[have_++] = p[used++];
      if (have_ < 2) continue;
      unsigned len7 = header_[1] & 0x7F;
      std::size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((header_[1] & 0x80) ? 4 : 0);
      if (have_ < need) continue;
      std::uint64_t length = len7;
      if (len7 == 126) length = (std::uint64_t(header_[2]) << 8) | header_[3];
      if (len7 == 127) {
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | header_[2 + i];
      }
      if (length > kMaxFrameSize) return std::nullopt;
      skip_ = length;
      have_ = 0;
      if (skip_ == 0) return used;
    }
    return used;
  }
  // Every byte fed so far belongs to a whole frame.
  bool at_boundary() const { return have_ == 0 && skip_ == 0; }

 private:
  std::array<unsigned char, 14> header_{};
  std::size_t have_ = 0;
  std::uint64_t skip_ = 0;
};

websocket::ping_data control_payload(const std::string& payload) {
  websocket::ping_data data;
  data.assign(payload.data(), std::min<std::size_t>(payload.size(), data.max_size()));
  return data;
}

// The header of an unmasked, final data frame; returns its length.
std::size_t frame_header(std::array<char, 10>& out, unsigned opcode, std::size_t size) {
  out[0] = static_cast<char>(0x80 | opcode);
  if (size < 126) {
    out[1] = static_cast<char>(size);
    return 2;
  }
  if (size < 65536) {
    out[1] = static_cast<char>(126);
    out[2] = static_cast<char>(size >> 8);
    out[3] = static_cast<char>(size & 0xFF);
    return 4;
  }
  out[1] = static_cast<char>(127);
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<char>((size >> (56 - 8 * i)) & 0xFF);
  return 10;
}

// Bytes waiting to be written, in order: bytes of their own, with large
// message texts spliced in between them instead of copied. A SessionReady
// (tens to hundreds of KB) was copied per session into fresh memory,
// faulted in page by page; now it leaves from the text the session's queue
// held, header and text in one gathering write.
struct WriteBuffer {
  struct Splice {
    std::size_t at;  // follows the first `at` of `bytes`
    SharedText text;
  };
  std::string bytes;
  std::vector<Splice> splices;
  std::size_t spliced = 0;

  std::size_t size() const { return bytes.size() + spliced; }
  bool empty() const { return bytes.empty() && splices.empty(); }
  void splice(SharedText text) {
    spliced += text->size();
    splices.push_back(Splice{bytes.size(), std::move(text)});
  }
  // Keeps the bytes' memory for the next batch.
  void clear() {
    bytes.clear();
    release_splices();
  }
  void release_splices() {
    std::vector<Splice>().swap(splices);
    spliced = 0;
  }
  void swap(WriteBuffer& other) noexcept {
    bytes.swap(other.bytes);
    splices.swap(other.splices);
    std::swap(spliced, other.spliced);
  }

  // The pieces from byte `from` on, as many as one write takes.
  net::AnyStream::ConstBuffers from(std::size_t from) const {
    net::AnyStream::ConstBuffers list;
    std::size_t position = 0;
    auto add = [&](const char* data, std::size_t size) {
      if (position + size > from && list.count < list.items.size()) {
        const std::size_t skip = from > position ? from - position : 0;
        list.items[list.count++] = asio::buffer(data + skip, size - skip);
      }
      position += size;
    };
    std::size_t own = 0;
    for (const Splice& s : splices) {
      add(bytes.data() + own, s.at - own);
      add(s.text->data(), s.text->size());
      own = s.at;
    }
    add(bytes.data() + own, bytes.size() - own);
    return list;
  }
};

}  // namespace

// The byte layer under the WebSocket stream. Writes are taken into a buffer
// at once and sent by one write loop, so that everything queued while a
// write is in flight goes out in the next single write; control frames the
// WebSocket layer writes on its own (pongs, closing frames) join the same
// buffer in order. Everything runs on the connection's strand.
class TransportState : public std::enable_shared_from_this<TransportState> {
 public:
  using WriteHandler = asio::any_completion_handler<void(error_code, std::size_t)>;
  using DoneHandler = asio::any_completion_handler<void(error_code)>;
  using ReadHandler = asio::any_completion_handler<void(error_code, std::size_t)>;

  TransportState(net::AnyStream stream, Strand strand, std::chrono::milliseconds stall_limit)
      : stream(std::move(stream)), strand(strand), stall_limit(stall_limit), splices_large(!this->stream.is_tls()) {}

  void append(const void* data, std::size_t size) {
    if (!error) pending.bytes.append(static_cast<const char*>(data), size);
  }

  // A data frame: its header, then its payload.
  void append_frame(const char* header, std::size_t header_size, std::string_view payload) {
    if (error) return;
    std::string& bytes = pending.bytes;
    const std::size_t need = bytes.size() + header_size + payload.size();
    // A frame joining others means a batch is forming: grow to a batch at
    // once rather than by doubling, each step of which copies the buffer
    // into fresh memory.
    if (need > bytes.capacity())
      bytes.reserve(bytes.empty() ? need : std::max(need, kBatchBytes + kBatchBytes / 4));
    bytes.append(header, header_size);
    bytes.append(payload);
  }

  // The same for a message text that others hold too: a large one is
  // spliced in rather than copied. Under TLS, which copies every byte into
  // its records anyway, each piece would cost a record and a system call of
  // its own: there it is copied.
  void append_frame(const char* header, std::size_t header_size, const SharedText& text) {
    if (!splices_large || text->size() < kSpliceBytes) {
      append_frame(header, header_size, std::string_view(*text));
      return;
    }
    if (error) return;
    pending.bytes.append(header, header_size);
    pending.splice(text);
  }

  void cork() { corked = true; }
  void uncork() {
    corked = false;
    kick();
  }

  // Starts a write of everything pending unless one is in flight.
  void kick() {
    if (writing || corked || pending.empty() || error) return;
    writing = true;
    // The buffer that just went out takes the next batch, so that a burst
    // reuses two buffers instead of growing a fresh one per write.
    in_flight.swap(pending);
    written = 0;
    release_room_waiters();
    write_more();
  }

  void write_more() {
    progress_at = std::chrono::steady_clock::now();
    arm_stall_timer();
    auto self = shared_from_this();
    auto done = asio::bind_executor(strand, [self](error_code ec, std::size_t n) { self->on_written(ec, n); });
    if (in_flight.splices.empty()) {
      const std::string& bytes = in_flight.bytes;
      stream.async_write_some(asio::buffer(bytes.data() + written, bytes.size() - written), std::move(done));
    } else {
      stream.async_write_some(in_flight.from(written), std::move(done));
    }
  }

  // A small frame for an idle connection (the keep-alive Ping): written at
  // once, in one system call, without a trip through the event loop or the
  // stall timer. Anything else already waiting, or a socket that takes less,
  // and it joins the outgoing bytes like any frame. Writes that follow each
  // other keep going through the write loop, where what comes while one is
  // in flight leaves together in the next.
  void send_small(const void* data, std::size_t size) { send_now(data, size, nullptr); }

  // Nothing in flight, held back or queued: a frame may go to the socket at
  // once without passing anything before it.
  bool writes_at_once() const { return !error && !writing && !corked && pending.empty(); }

  // The same for a data frame (`payload` follows `header`): a channel's
  // message passed on while the session waits for its next event.
  void send_now(const void* header, std::size_t header_size, const std::string* payload) {
    const char* head = static_cast<const char*>(header);
    std::size_t payload_from = 0;
    if (writes_at_once()) {
      net::AnyStream::ConstBuffers list;
      list.items[0] = asio::buffer(header, header_size);
      list.count = 1;
      if (payload != nullptr && !payload->empty()) list.items[list.count++] = asio::buffer(*payload);
      error_code ec;
      std::size_t taken = stream.try_write(list, ec);
      if (ec) {
        fail(ec);
        return;
      }
      const std::size_t from_header = std::min(taken, header_size);
      head += from_header;
      header_size -= from_header;
      taken -= from_header;
      payload_from = taken;
      if (header_size == 0 && (payload == nullptr || payload_from == payload->size())) return;
    }
    if (payload == nullptr) {
      append(head, header_size);
    } else {
      append_frame(head, header_size, std::string_view(*payload).substr(payload_from));
    }
    kick();
  }

  // The socket a small frame may be written to straight away, as
  // send_small would write it, or -1 when it must take the usual way. For
  // the keep-alive wheel, which looks up all its sockets first and writes
  // afterwards (see KeepAliveWheel::serve_slot).
  int direct_socket() {
    return writes_at_once() ? stream.try_write_socket() : -1;
  }

  // A write of `size` bytes to direct_socket() took `taken` (or failed
  // with `ec`): the rest follows as send_small would send it.
  void after_direct_write(const char* data, std::size_t size, std::size_t taken, error_code ec) {
    if (ec) {
      fail(ec);
      return;
    }
    if (taken == size) return;
    append(data + taken, size - taken);
    kick();
  }

  // Bytes just read, at a frame boundary, that are nothing but whole Pongs
  // as a client sends them (final, no reserved bits, masked, a payload of
  // at most 125 bytes in the 7-bit length): taken here as the WebSocket
  // layer would take them, by noting the time, and true. The layer is then
  // not made for them. Anything else, and a Pong broken across reads, goes
  // to the layer (it checks every other rule).
  bool take_pongs(const void* data, std::size_t n) {
    if (n == 0 || !scanner.at_boundary()) return false;
    const auto* p = static_cast<const unsigned char*>(data);
    for (std::size_t at = 0; at < n;) {
      if (n - at < 2 || p[at] != 0x8A || (p[at + 1] & 0x80) == 0 || (p[at + 1] & 0x7F) > 125) return false;
      const std::size_t size = 2 + 4 + (p[at + 1] & 0x7F);
      if (n - at < size) return false;
      at += size;
    }
    last_pong = std::chrono::steady_clock::now();
    return true;
  }

  void on_written(error_code ec, std::size_t n) {
    if (ec) {
      fail(stalled ? asio::error::timed_out : ec);
      return;
    }
    written += n;
    progress_at = std::chrono::steady_clock::now();
    if (written < in_flight.size()) {
      write_more();
      return;
    }
    finish_write();
  }

  // Everything in flight has gone out: the next batch follows at once, or
  // the connection goes idle.
  void finish_write() {
    writing = false;
    in_flight.clear();
    kick();
    if (!writing) {
      // Nothing left to watch: a timer left armed would wake this
      // connection for nothing when it ran out. It goes (its pending wait
      // ends as cancelled), so that an idle connection keeps none.
      stall_timer.reset();
      release_if_idle(in_flight);
      release_if_idle(pending);
      release_flush_waiters();
    }
  }

  // The buffers are given back once everything has gone out, so that an
  // idle connection keeps none (a small one kept after the last status
  // message was some 500 bytes of every idle session); during a burst they
  // are reused. A lone message pays one allocation, next to its system call.
  static void release_if_idle(WriteBuffer& buffer) {
    if (!buffer.empty()) return;
    std::string().swap(buffer.bytes);
  }

  void arm_stall_timer() {
    if (timer_armed) return;
    timer_armed = true;
    if (!stall_timer) stall_timer = std::make_unique<asio::steady_timer>(strand);
    stall_timer->expires_at(progress_at + stall_limit);
    auto self = shared_from_this();
    stall_timer->async_wait(asio::bind_executor(strand, [self](error_code) { self->on_stall_timer(); }));
  }

  void on_stall_timer() {
    timer_armed = false;
    if (!writing || error) return;
    if (std::chrono::steady_clock::now() - progress_at >= stall_limit) {
      QM_WARN(log::kWs, "Closing a connection whose client has read nothing for {:g} s",
              std::chrono::duration<double>(stall_limit).count());
      stalled = true;
      stream.close();
      return;
    }
    arm_stall_timer();
  }

  void fail(error_code ec) {
    if (!error) error = ec;
    writing = false;
    pending = WriteBuffer();
    in_flight = WriteBuffer();
    stream.close();
    stall_timer.reset();
    release_room_waiters();
    release_flush_waiters();
  }

  void close() {
    fail(asio::error::operation_aborted);
  }

  bool has_room() const { return error || pending.size() < kHighWater; }

  void wait_room(DoneHandler handler) {
    if (has_room()) {
      asio::post(strand, asio::append(std::move(handler), error));
      return;
    }
    room_waiters.push_back(std::move(handler));
  }

  void wait_flushed(DoneHandler handler) {
    if (error || (!writing && pending.empty())) {
      asio::post(strand, asio::append(std::move(handler), error));
      return;
    }
    kick();
    flush_waiters.push_back(std::move(handler));
  }

  void release_room_waiters() {
    auto waiters = std::move(room_waiters);
    room_waiters.clear();
    for (auto& w : waiters) asio::post(strand, asio::append(std::move(w), error));
  }
  void release_flush_waiters() {
    auto waiters = std::move(flush_waiters);
    flush_waiters.clear();
    for (auto& w : waiters) asio::post(strand, asio::append(std::move(w), error));
  }

  net::AnyStream stream;
  Strand strand;
  // Exists only while a write is being watched.
  std::unique_ptr<asio::steady_timer> stall_timer;
  const std::chrono::milliseconds stall_limit;
  WriteBuffer pending;
  WriteBuffer in_flight;
  std::size_t written = 0;
  bool writing = false;
  bool corked = false;
  bool timer_armed = false;
  bool stalled = false;
  error_code error;
  std::chrono::steady_clock::time_point progress_at{};
  std::vector<DoneHandler> room_waiters;
  std::vector<DoneHandler> flush_waiters;
  // Plaintext: large message texts are spliced in (append_frame).
  const bool splices_large;
  FrameScanner scanner;
  // When the client's last Pong came (take_pongs and the WebSocket layer's
  // control callback).
  std::optional<runtime::Instant> last_pong;
  // Where the first bytes of the client's next message land (the reader's,
  // see WsStream::read_next); here rather than in the connection, which the
  // keep-alive wheel walks through.
  std::array<char, 256> first_read;

  // Bytes read from the socket that the WebSocket layer has not taken yet:
  // what followed the end of a frame, and the first bytes of a message read
  // while the connection had no WebSocket layer. Served before the socket;
  // given back once drained.
  std::string stash;
  // The reader waits for a message's first bytes outside the WebSocket
  // layer; a read the layer asks for meanwhile (its closing handshake)
  // waits here until they have come.
  bool raw_reading = false;
  ReadHandler parked_read;
  asio::mutable_buffer parked_buffer;
  // The WebSocket layer is being put back into its open state: what it
  // writes meanwhile is not for the client (WsStream::layer).
  bool swallow_writes = false;

  // Passes what was just read through the scanner. A frame's end cuts the
  // read short: what follows goes back to the stash, so that the WebSocket
  // layer never holds bytes beyond the frame it is on.
  error_code scan(asio::mutable_buffer into, std::size_t& n) {
    const auto* p = static_cast<const unsigned char*>(into.data());
    const std::optional<std::size_t> used = scanner.feed(p, n);
    if (!used) {
      n = 0;
      return error_code(static_cast<int>(TransportError::FrameTooLarge), transport_category());
    }
    if (*used < n) {
      stash.insert(0, reinterpret_cast<const char*>(p) + *used, n - *used);
      n = *used;
    }
    return {};
  }

  // A read for the WebSocket layer: from the stash, else from the socket,
  // else (while the reader's own wait is in flight) once that has ended.
  template <class Handler>
  static void read_for_layer(const std::shared_ptr<TransportState>& s, asio::mutable_buffer into, Handler handler) {
    if (s->raw_reading) {
      // Swapped in: Asio 1.81's move assignment of an
      // any_completion_handler wraps the handler in itself without end.
      ReadHandler(std::move(handler)).swap(s->parked_read);
      s->parked_buffer = into;
      return;
    }
    // A parked read was made on the strand; its executor is that one.
    Strand executor = s->strand;
    if constexpr (!std::is_same_v<Handler, ReadHandler>) executor = asio::get_associated_executor(handler, s->strand);
    if (!s->stash.empty()) {
      std::size_t n = std::min(into.size(), s->stash.size());
      std::memcpy(into.data(), s->stash.data(), n);
      s->stash.erase(0, n);
      if (s->stash.empty()) std::string().swap(s->stash);
      const error_code ec = s->scan(into, n);
      asio::post(executor, [handler = std::move(handler), ec, n]() mutable { std::move(handler)(ec, n); });
      return;
    }
    s->stream.async_read_some(
        into, asio::bind_executor(executor, [s, into, handler = std::move(handler)](error_code ec, std::size_t n) mutable {
          if (!ec) ec = s->scan(into, n);
          std::move(handler)(ec, n);
        }));
  }

  // The reader's own wait has ended: a read the layer asked for meanwhile
  // goes on.
  void resume_parked_read(error_code ec) {
    if (!parked_read) return;
    ReadHandler handler;
    handler.swap(parked_read);
    if (ec) {
      asio::post(strand, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec, std::size_t(0)); });
      return;
    }
    read_for_layer(shared_from_this(), parked_buffer, std::move(handler));
  }
};

class Transport {
 public:
  using executor_type = asio::any_io_executor;

  explicit Transport(std::shared_ptr<TransportState> state) : s_(std::move(state)) {}

  executor_type get_executor() const noexcept { return s_->strand; }
  TransportState& state() { return *s_; }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [s = s_](auto handler, const MutableBufferSequence& b) {
          asio::mutable_buffer first;
          for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
            if (asio::mutable_buffer(*it).size() > 0) {
              first = *it;
              break;
            }
          }
          TransportState::read_for_layer(s, first, std::move(handler));
        },
        token, buffers);
  }

  // The synchronous half exists only for the handshake that reopens the
  // WebSocket layer (WsStream::layer), whose answer nobody must see: writes
  // are taken and dropped then, and refused else.
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence&, error_code& ec) {
    ec = asio::error::operation_not_supported;
    return 0;
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, error_code& ec) {
    ec = {};
    if (s_->swallow_writes) return asio::buffer_size(buffers);
    ec = asio::error::operation_not_supported;
    return 0;
  }
  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [s = s_](auto handler, const ConstBufferSequence& b) {
          std::size_t n = 0;
          if (!s->error) {
            for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
              asio::const_buffer piece(*it);
              s->append(piece.data(), piece.size());
              n += piece.size();
            }
            s->kick();
          }
          // Held back while too much is waiting, so a client that reads
          // nothing cannot make us buffer without bound.
          s->wait_room([handler = std::move(handler), n](error_code ec) mutable {
            std::move(handler)(ec, ec ? 0 : n);
          });
        },
        token, buffers);
  }

 private:
  std::shared_ptr<TransportState> s_;
};

inline void beast_close_socket(Transport& transport) { transport.state().close(); }

inline void teardown(beast::role_type, Transport& transport, error_code& ec) {
  transport.state().close();
  ec = {};
}

template <class Handler>
void async_teardown(beast::role_type, Transport& transport, Handler&& handler) {
  auto state = transport.state().shared_from_this();
  state->wait_flushed([state, handler = std::forward<Handler>(handler)](error_code) mutable {
    state->stream.async_shutdown(std::move(handler));
  });
}

class WsStream;

// One timer for the keep-alive of every connection of an execution context,
// instead of one per connection. Its period is split into 6 steps (10 s for
// the 60 s keep-alive); a connection sits in the slot of its step and is
// visited once a period, so one wake-up serves every connection due in that
// step, on their own thread, and a step without connections wakes nobody.
// Steps are coarse because the wake-ups are the cost: a worker woken after
// sleeping pays more for the wake-up than for dozens of Pings, and the
// Pongs of one large burst come back together, a few wake-ups for all of
// them. With 1 s steps an idle server's every worker woke once a second
// for a handful of Pings. The price is the second Ping of a connection,
// which comes 50-60 s after the first instead of 60 s (the first tick of a
// session is due at once, then it keeps to the grid); every later one
// comes a period after the one before, so the silence limit still ends a
// silent client at the first tick after it ran out, within a period.
// On a context that one thread runs the wheel runs there and serves its
// connections inline; on a context that several threads run it has a strand
// of its own and posts each tick to the connection's strand.
// Budget per connection and period on a plaintext connection: two system
// calls, the Ping's send and the Pong's recvmsg (the read that waits after
// it starts without a receive: network/inq_read.hpp), and a share of one
// epoll_wait.
//
// It holds the connections weakly (a connection's memory goes with its last
// owner, the weak reference only keeps a small count block); one that has
// gone leaves its slot when the slot next comes round.
class KeepAliveWheel : public std::enable_shared_from_this<KeepAliveWheel> {
 public:
  using Duration = std::chrono::steady_clock::duration;
  static constexpr std::int64_t kSlots = 6;

  KeepAliveWheel(asio::any_io_executor executor, bool serves_inline, Duration period)
      : executor_(std::move(executor)),
        serves_inline_(serves_inline),
        timer_(executor_),
        grid_(std::max<Duration>(period / kSlots, std::chrono::nanoseconds(1))) {}

  // The wheel of the context behind `base`, made with its first connection
  // and that connection's `period`.
  static std::shared_ptr<KeepAliveWheel> of(const asio::any_io_executor& base, Duration period);

  // From the connection's strand: ticks one period apart from the last step
  // of the grid at or before one period after `start` on (never later than
  // a period, so a client never waits longer for a Ping). Answers the step
  // of the first tick, which names the entry's slot.
  std::int64_t add(std::weak_ptr<WsStream> connection, runtime::Instant start);
  // The context is shutting down: nothing is served any more.
  void shut_down();
  // From the connection's strand, when its session has ended: the entry
  // leaves at once (on a wheel of the connection's own thread; else with
  // the next job of the wheel's strand) rather than when its slot next
  // comes round, so that nothing of a closed connection stays behind among
  // the memory of those that follow.
  void remove(const WsStream* connection, std::int64_t step);
  // Connections on the wheel; any thread may ask.
  std::size_t entries() const { return entries_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    std::weak_ptr<WsStream> connection;
    // Names the entry for remove(); prefetched, never read.
    const WsStream* identity = nullptr;
    // The step of the entry's next tick.
    std::int64_t next_step = 0;
  };

  std::int64_t step_of(runtime::Instant t) const { return t.time_since_epoch() / grid_; }
  void insert(Entry entry);
  void erase(const WsStream* connection, std::int64_t step);
  void arm();
  void on_timer(std::uint64_t generation);
  void serve_slot(std::vector<Entry>& slot, std::int64_t step, runtime::Instant now);
  static void prefetch(const Entry& entry);

  asio::any_io_executor executor_;
  const bool serves_inline_;
  asio::steady_timer timer_;
  const Duration grid_;
  std::array<std::vector<Entry>, kSlots> slots_;
  // Changed only on the wheel's own thread or strand; atomic for entries().
  std::atomic<std::size_t> entries_{0};
  // The first step not served yet.
  std::int64_t next_step_ = 0;
  // The step the timer is armed for, if it is.
  std::optional<std::int64_t> armed_step_;
  std::uint64_t generation_ = 0;
  bool stopped_ = false;
};

// One connection: its strand, its WebSocket and the tasks around it.
class WsStream : public std::enable_shared_from_this<WsStream> {
 public:
  WsStream(net::AnyStream stream, Strand strand, const WsSettings& settings)
      : strand(strand),
        transport(std::make_shared<TransportState>(std::move(stream), strand, settings.write_stall_limit)),
        ws(std::in_place, Transport(transport)),
        inbox(std::make_shared<SocketInbox>()),
        keepalive_period(settings.keepalive_period) {
    runtime::note_connection_opened();
  }
  // Opened and closed connections are counted for the heap trim after a
  // wave of log-ins or closes (runtime/allocator.hpp).
  ~WsStream() { runtime::note_connection_freed(); }

  void configure(std::string accept_value) {
    set_options();
    set_timeouts();
    ws->set_option(websocket::stream_base::decorator([accept = std::move(accept_value)](websocket::response_type& r) {
      r.erase(http::field::server);
      r.set(http::field::sec_websocket_accept, accept);
    }));
  }

  // What the WebSocket layer is told whenever it is made.
  void set_options() {
    ws->auto_fragment(false);
    ws->read_message_max(message_max);
    ws->write_buffer_bytes(128 * 1024);
    // Pings are answered by the WebSocket layer and Pongs only update the
    // keep-alive: neither wakes the session.
    ws->control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      if (kind == websocket::frame_type::pong) transport->last_pong = std::chrono::steady_clock::now();
      if (kind != websocket::frame_type::close) return;
      SocketItem item;
      item.payload = std::string(payload);
      item.kind = SocketItem::Kind::Close;
      inbox->push_control(std::move(item));
    });
  }

  // Apart from the rest: a handshake timeout set while the layer is
  // reopened would arm a timer for nothing.
  void set_timeouts() {
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(30);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws->set_option(timeouts);
  }

  // The WebSocket layer, made again if the connection let it go. It keeps
  // a 1.5 KB read buffer inside its state, whether it reads or not, so a
  // connection between messages holds none (can_let_go): an idle session
  // spends nothing on it. It is made again open, as it was left: the
  // library opens a stream only by answering a handshake, so it answers one
  // it is handed, and its answer is dropped (Transport::write_some).
  websocket::stream<Transport>& layer() {
    if (!ws) {
      ws.emplace(Transport(transport));
      set_options();
      static const http::request<http::empty_body> handshake = [] {
        http::request<http::empty_body> request(http::verb::get, "/", 11);
        request.set(http::field::host, "localhost");
        request.set(http::field::connection, "upgrade");
        request.set(http::field::upgrade, "websocket");
        request.set(http::field::sec_websocket_version, "13");
        request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
        return request;
      }();
      transport->swallow_writes = true;
      error_code ec;
      ws->accept(handshake, ec);
      transport->swallow_writes = false;
      set_timeouts();
      if (ec) QM_WARN(log::kWs, "Reopening a connection's WebSocket state failed: {}", ec.message());
    }
    return *ws;
  }

  // Open for frames: as the WebSocket layer says, or, while there is none,
  // until the reader's wait fails.
  bool is_open() const { return ws ? ws->is_open() : !raw_failed; }

  // Between two messages with nothing of the WebSocket layer in flight and
  // no byte of the client held back: the layer may go (layer()).
  bool can_let_go() const {
    return ws && ws->is_open() && ws->is_message_done() && control_writes == 0 && !closing_handshake &&
           transport->stash.empty() && transport->scanner.at_boundary() && !transport->error;
  }

  // The reader. While the client is silent, nearly always, it is no task
  // and the connection has no WebSocket layer: a plain handler waits for a
  // message's first bytes, which land in the small array first_read. Only
  // then is the layer made (layer()) and a task takes in the message, into
  // a buffer made for it, and hands it over; it ends by letting the layer
  // go and waiting for the next message the same way. An idle connection
  // thus keeps no reader task (its frames and its start were some 1 KB of
  // every idle session) and no WebSocket layer (2.5 KB).
  void read_next() {
    // A client that takes none of its answers gets no more of its
    // requests read: each would add a whole answer (a history page is
    // hundreds of kilobytes) to what waits for it, up to the queues'
    // thousands of messages, until the stall limit ends the connection.
    // Room comes back with every write that completes.
    if (!transport->has_room()) {
      runtime::spawn_logged(strand, read_after_room(), log::kWs, "reader");
      return;
    }
    wait_next();
  }

  void wait_next() {
    if (can_let_go()) ws.reset();
    if (ws) {
      start_read();
      return;
    }
    transport->raw_reading = true;
    transport->stream.async_read_some(
        asio::buffer(transport->first_read),
        asio::bind_executor(strand, [self = shared_from_this()](error_code ec, std::size_t n) { self->on_first_bytes(ec, n); }));
  }

  // The client's first bytes after a silence, read without the WebSocket
  // layer.
  void on_first_bytes(error_code ec, std::size_t n) {
    transport->raw_reading = false;
    if (!ec && !ws && transport->take_pongs(transport->first_read.data(), n)) {
      // The answer to a keep-alive Ping, nearly always: the layer would
      // only note it, so it is not made for it.
      wait_next();
      return;
    }
    if (ec) {
      raw_failed = true;
      transport->resume_parked_read(ec);
      runtime::spawn_logged(strand, take_message(ec, 0), log::kWs, "reader");
      return;
    }
    transport->stash.append(transport->first_read.data(), n);
    transport->resume_parked_read({});
    layer();
    start_read();
  }

  void start_read() {
    auto first = asio::buffer(transport->first_read);
    ws->async_read_some(first, asio::bind_executor(strand, [self = shared_from_this()](error_code ec, std::size_t n) {
      runtime::spawn_logged(self->strand, self->take_message(ec, n), log::kWs, "reader");
    }));
  }

  asio::awaitable<void> read_after_room() {
    auto self = shared_from_this();
    co_await wait_room();
    wait_next();
  }

  // A message has begun with `n` bytes in first_read, or the read failed.
  asio::awaitable<void> take_message(error_code ec, std::size_t n) {
    auto self = shared_from_this();
    beast::flat_buffer rest;
    // The whole-message read goes on with the message already begun.
    if (!ec && !ws->is_message_done()) std::tie(ec, std::ignore) = co_await ws->async_read(rest, asio::as_tuple(asio::use_awaitable));
    SocketItem item;
    if (ec) {
      const bool frame_too_large = ec.category() == transport_category();
      if (ec == websocket::error::closed) {
        item.kind = SocketItem::Kind::End;
      } else {
        item.kind = SocketItem::Kind::Error;
        item.payload = ec.message();
      }
      if (frame_too_large) {
        // The WebSocket layer says why when a message is too long, but
        // never learns of a frame we refuse beneath it: say it in its
        // place, and end the connection once it is out (within the stall
        // limit), whatever the session and its handles still hold.
        // Nothing follows the closing frame: the failed stream is no
        // longer open to the writer.
        transport->append(kCloseTooBig.data(), kCloseTooBig.size());
        transport->kick();
        runtime::spawn_logged(strand, shut_down_after_flush(), log::kWs, "refusing a frame");
        co_await inbox->push_message(std::move(item));
        co_return;
      }
      co_await inbox->push_message(std::move(item));
      // Whatever the writer still had is pointless now.
      transport->close();
      co_return;
    }
    item.kind = ws->got_text() ? SocketItem::Kind::Text : SocketItem::Kind::Binary;
    item.payload.reserve(n + rest.size());
    item.payload.assign(transport->first_read.data(), n);
    const asio::const_buffer tail = rest.data();
    item.payload.append(static_cast<const char*>(tail.data()), tail.size());
    rest = beast::flat_buffer();
    if (!co_await inbox->push_message(std::move(item))) co_return;
    read_next();
  }

  // The next frame to send: the frame queue's first, else the session's
  // next message as a text frame. `final` tells that the message ends the
  // session.
  static std::optional<OutgoingFrame> take_next(MessageReceiver& messages, FrameReceiver& frames, bool& final) {
    if (auto frame = frames.try_receive()) return frame;
    std::optional<OutgoingMessage> message = messages.try_receive();
    if (!message) return std::nullopt;
    final = (*message)->ends_session();
    return OutgoingFrame{OutgoingFrame::Text{shared_json(*message)}};
  }

  // The writer. While both of its queues are empty, nearly always for an
  // idle session, it is no task: a plain handler waits on its signal
  // (park_writer), as the reader waits for a message's first bytes, and a
  // task runs only while there is something to send. Its frames and its
  // wait were some 1.1 KB of every idle session; the handler keeps 0.1 KB.
  void start_writer(MessageReceiver messages, FrameReceiver frames) {
    writer_wake = runtime::WakeSignal::create(strand);
    messages.watch(writer_wake);
    frames.watch(writer_wake);
    writer_messages.emplace(std::move(messages));
    writer_frames.emplace(std::move(frames));
    runtime::spawn_logged(strand, run_writer(), log::kWs, "writer");
  }

  // Both queues were found empty after the signal's reset: anything queued
  // since has raised it, and the handler starts the writer again.
  // `writer_waiting` stays set until then (can_send_now).
  void park_writer() {
    writer_waiting = true;
    writer_wake->when_raised([self = shared_from_this()] {
      self->writer_waiting = false;
      runtime::spawn_logged(self->strand, self->run_writer(), log::kWs, "writer");
    });
  }

  // Sends the session's messages and the frames of the frame queue until
  // both queues are empty (the writer is then parked), both have ended, a
  // send fails, or a closing frame went out. Frames that are waiting
  // together leave in one write. Messages are framed here, straight from
  // the session's queue: a task between the two would cost every message
  // one more hand-over and wake-up.
  asio::awaitable<void> run_writer() {
    auto self = shared_from_this();
    MessageReceiver& messages = *writer_messages;
    FrameReceiver& frames = *writer_frames;
    bool closing = false;
    bool final = false;
    for (;;) {
      // Reset before taking: an item queued meanwhile raises it again.
      writer_wake->reset();
      std::optional<OutgoingFrame> frame = take_next(messages, frames, final);
      if (!frame) {
        if (messages.is_finished() && frames.is_finished()) break;
        park_writer();
        co_return;
      }
      transport->cork();
      std::size_t batch = 0;
      bool stop = false;
      while (frame && !stop) {
        // Data frames, nearly all of them, are appended without a
        // coroutine of their own.
        if (!append_data(*frame, batch)) stop = !co_await send_frame(std::move(*frame), closing);
        if (stop || final || batch >= kBatchBytes) break;
        frame = take_next(messages, frames, final);
      }
      transport->uncork();
      if (final && !stop) {
        co_await end_after_final_message(closing);
        break;
      }
      if (stop || transport->error) break;
      // Back-pressure: wait while a full buffer is still going out.
      if (!transport->has_room()) co_await wait_room();
    }
    // Every push into either queue fails from here on; the session sees its
    // queue closed and ends.
    writer_messages.reset();
    writer_frames.reset();
    if (closing) co_return;
    co_await flush_and_shutdown();
  }

  // The final message is out to the transport: the closing frame follows
  // it, and the connection is cut if the client has not finished closing by
  // the grace limit.
  asio::awaitable<void> end_after_final_message(bool& closing) {
    auto timer = std::make_shared<asio::steady_timer>(strand, kFinalMessageGrace);
    timer->async_wait([timer, weak = weak_from_this()](error_code) {
      if (auto connection = weak.lock()) connection->transport->close();
    });
    OutgoingFrame close{OutgoingFrame::Close{std::pair<std::uint16_t, std::string>{1000, std::string()}}};
    (void)co_await send_frame(std::move(close), closing);
  }

  asio::awaitable<void> shut_down_after_flush() {
    auto self = shared_from_this();
    co_await flush_and_shutdown();
  }

  // Runs once; a second call (the writer's, after the reader's) returns.
  asio::awaitable<void> flush_and_shutdown() {
    if (shutting_down) co_return;
    shutting_down = true;
    auto s = transport;
    auto token = asio::as_tuple(asio::use_awaitable);
    // Named first: g++ 12 destroys a capturing lambda inside co_await twice.
    auto initiate = [s](auto handler) { s->wait_flushed(std::move(handler)); };
    co_await asio::async_initiate<decltype(token), void(error_code)>(std::move(initiate), token);
    co_await s->stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    s->close();
  }

  asio::awaitable<void> wait_room() {
    auto s = transport;
    auto token = asio::as_tuple(asio::use_awaitable);
    auto initiate = [s](auto handler) { s->wait_room(std::move(handler)); };
    co_await asio::async_initiate<decltype(token), void(error_code)>(std::move(initiate), token);
  }

  // False when the frame is not a data frame (or the connection can no
  // longer send: send_frame then says so).
  bool append_data(const OutgoingFrame& frame, std::size_t& batch) {
    if (!is_open() || transport->error) return false;
    if (auto* text = std::get_if<OutgoingFrame::Text>(&frame.value)) {
      append_data_frame(0x1, text->text, text->text->size());
      batch += text->text->size();
      return true;
    }
    if (auto* binary = std::get_if<OutgoingFrame::Binary>(&frame.value)) {
      append_data_frame(0x2, binary->bytes, binary->bytes.size());
      batch += binary->bytes.size();
      return true;
    }
    return false;
  }

  // Every frame but a data frame (those go through append_data). False
  // when the writer must stop.
  asio::awaitable<bool> send_frame(OutgoingFrame frame, bool& closing) {
    if (!is_open() || transport->error) co_return false;
    if (std::holds_alternative<OutgoingFrame::Raw>(frame.value)) co_return true;
    // Control frames go through the WebSocket layer, which keeps track of
    // closing; they must not wait behind a corked buffer.
    transport->uncork();
    error_code ec;
    if (auto* ping = std::get_if<OutgoingFrame::Ping>(&frame.value)) {
      ++control_writes;
      std::tie(ec) = co_await layer().async_ping(control_payload(ping->payload), asio::as_tuple(asio::use_awaitable));
      --control_writes;
    } else if (auto* pong = std::get_if<OutgoingFrame::Pong>(&frame.value)) {
      ++control_writes;
      std::tie(ec) = co_await layer().async_pong(control_payload(pong->payload), asio::as_tuple(asio::use_awaitable));
      --control_writes;
    } else if (auto* close = std::get_if<OutgoingFrame::Close>(&frame.value)) {
      websocket::close_reason reason;
      if (close->reason) {
        reason.code = close->reason->first;
        const std::string& text = close->reason->second;
        reason.reason.assign(text.data(), std::min<std::size_t>(text.size(), reason.reason.max_size()));
      }
      closing = true;
      // The closing handshake finishes on its own (or times out); the writer
      // stops now and nothing queued after the closing frame is sent.
      runtime::spawn_logged(strand, close_connection(reason), log::kWs, "closing handshake");
      co_return false;
    }
    transport->cork();
    co_return !ec;
  }

  asio::awaitable<void> close_connection(websocket::close_reason reason) {
    auto self = shared_from_this();
    closing_handshake = true;
    co_await layer().async_close(reason, asio::as_tuple(asio::use_awaitable));
  }

  // `payload`: bytes of the frame's own, or a shared text (which the byte
  // layer may splice in rather than copy); `size` bytes either way.
  template <class Payload>
  void append_data_frame(unsigned opcode, const Payload& payload, std::size_t size) {
    std::array<char, 10> header;
    transport->append_frame(header.data(), frame_header(header, opcode, size), payload);
    transport->kick();
  }

  // See WsConnection::can_send_now. `writer_waiting` with the writer's
  // signal not raised since it looked means both queues were empty then
  // and nothing was queued since.
  bool can_send_now() const {
    return writer_waiting && !writer_wake->is_raised() && is_open() && !transport->error &&
           !transport->corked && transport->has_room();
  }

  void send_now(const SharedServerMessage& message) {
    const std::string& text = message.json();
    std::array<char, 10> header;
    transport->send_now(header.data(), frame_header(header, 0x1, text.size()), &text);
  }

  bool send_ping() {
    if (!is_open() || transport->error) return false;
    transport->send_small(kPingFrame.data(), kPingFrame.size());
    return true;
  }

  // The wheel's ticks, `count` of them (more than one only after the thread
  // was held up for a whole period), on the connection's strand.
  void keepalive_due(runtime::Instant now, std::uint32_t count) {
    if (!keepalive.active) return;
    for (; count > 0; --count) {
      if (keepalive.pending == 0 && serve_tick(now)) continue;
      ++keepalive.pending;
    }
    if (keepalive.pending > 0 && keepalive.wake) keepalive.wake->raise();
  }

  // A tick the session need not see: it waits for its next event, and its
  // client has been heard from within the silence limit.
  bool serve_tick(runtime::Instant now) { return tick_needs_only_ping(now) && send_ping(); }

  bool tick_needs_only_ping(runtime::Instant now) const {
    if (!keepalive.waiting || keepalive.silence_limit <= std::chrono::steady_clock::duration::zero()) return false;
    runtime::Instant heard = keepalive.activity;
    const std::optional<runtime::Instant>& last_pong = transport->last_pong;
    if (last_pong && *last_pong > heard) heard = *last_pong;
    return now - heard <= keepalive.silence_limit;
  }

  // For a single tick that keepalive_due would serve with a Ping written at
  // once: the socket to write it to. -1 when the tick must go through
  // keepalive_due.
  int direct_ping_socket(runtime::Instant now, std::uint32_t count) {
    if (!keepalive.active || count != 1 || keepalive.pending != 0 || !tick_needs_only_ping(now) || !is_open())
      return -1;
    return transport->direct_socket();
  }

  // What the keep-alive of the session shares with the wheel.
  struct KeepAliveState {
    std::shared_ptr<runtime::WakeSignal> wake;
    runtime::Instant activity{};
    std::chrono::steady_clock::duration silence_limit{};
    // Ticks left for the session; the first is due at once.
    std::uint32_t pending = 1;
    bool waiting = false;
    // A session holds the keep-alive.
    bool active = false;
    // Where the connection sits on its wheel.
    std::weak_ptr<KeepAliveWheel> wheel;
    std::int64_t step = 0;
  };

  Strand strand;
  std::shared_ptr<TransportState> transport;
  // Absent while the connection waits between messages (layer()).
  std::optional<websocket::stream<Transport>> ws;
  std::size_t message_max = kMaxMessageSizeBeforeLogin;
  // The reader's wait without the layer failed: the connection is done.
  bool raw_failed = false;
  // Control frames the writer has handed to the layer and not seen out.
  int control_writes = 0;
  bool closing_handshake = false;
  std::shared_ptr<SocketInbox> inbox;
  const std::chrono::milliseconds keepalive_period;
  KeepAliveState keepalive;
  bool io_started = false;
  bool shutting_down = false;
  // The writer's queues until it ends, its signal, and whether it waits on
  // the signal with both queues found empty (can_send_now).
  std::optional<MessageReceiver> writer_messages;
  std::optional<FrameReceiver> writer_frames;
  std::shared_ptr<runtime::WakeSignal> writer_wake;
  bool writer_waiting = false;
};

namespace {

// Handles live in the shared state, which may outlive the io_context: the
// closer holds nothing of the context itself (a strand would), only a weak
// reference to the connection, whose strand it borrows while it lives.
class StrandCloser final : public SessionCloser {
 public:
  explicit StrandCloser(std::weak_ptr<WsStream> connection) : connection_(std::move(connection)) {}
  void close() override {
    auto connection = connection_.lock();
    if (!connection) return;
    auto strand = connection->strand;
    asio::post(strand, [weak = connection_] {
      if (auto connection = weak.lock()) connection->transport->close();
    });
  }

 private:
  std::weak_ptr<WsStream> connection_;
};

// Used only by the session task, on the connection's strand.
class ConnectionKeepAlive final : public KeepAlive {
 public:
  explicit ConnectionKeepAlive(std::weak_ptr<WsStream> connection) : connection_(std::move(connection)) {}
  ~ConnectionKeepAlive() override {
    auto connection = connection_.lock();
    if (!connection) return;
    if (auto wheel = connection->keepalive.wheel.lock()) wheel->remove(connection.get(), connection->keepalive.step);
    connection->keepalive = WsStream::KeepAliveState{};
  }
  void watch(const std::shared_ptr<runtime::WakeSignal>& signal) override {
    if (auto connection = connection_.lock(); connection && connection->keepalive.wake != signal)
      connection->keepalive.wake = signal;
  }
  void set_silence_limit(std::chrono::steady_clock::duration limit) override {
    if (auto connection = connection_.lock()) connection->keepalive.silence_limit = limit;
  }
  void set_waiting(bool waiting, runtime::Instant last_activity) override {
    if (auto connection = connection_.lock()) {
      connection->keepalive.waiting = waiting;
      connection->keepalive.activity = last_activity;
    }
  }
  bool take_tick() override {
    auto connection = connection_.lock();
    if (!connection || connection->keepalive.pending == 0) return false;
    --connection->keepalive.pending;
    return true;
  }
  bool ping() override {
    auto connection = connection_.lock();
    return connection && connection->send_ping();
  }
  std::optional<runtime::Instant> last_pong() const override {
    auto connection = connection_.lock();
    return connection ? connection->transport->last_pong : std::nullopt;
  }

 private:
  std::weak_ptr<WsStream> connection_;
};

// The wheels, one per execution context.
class KeepAliveWheels final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit KeepAliveWheels(asio::execution_context& context) : asio::execution_context::service(context) {}

  std::shared_ptr<KeepAliveWheel> wheel(const asio::any_io_executor& base, KeepAliveWheel::Duration period) {
    std::lock_guard lock(mutex_);
    if (!wheel_) {
      asio::execution_context& context = asio::query(base, asio::execution::context);
      const bool one_thread = runtime::runs_on_one_thread(context);
      asio::any_io_executor executor = one_thread ? base : asio::any_io_executor(asio::make_strand(base));
      wheel_ = std::make_shared<KeepAliveWheel>(std::move(executor), one_thread, period);
    }
    return wheel_;
  }

  std::size_t entries() {
    std::lock_guard lock(mutex_);
    return wheel_ ? wheel_->entries() : 0;
  }

 private:
  void shutdown() override {
    std::lock_guard lock(mutex_);
    if (wheel_) wheel_->shut_down();
  }

  std::mutex mutex_;
  std::shared_ptr<KeepAliveWheel> wheel_;
};

}  // namespace

std::shared_ptr<KeepAliveWheel> KeepAliveWheel::of(const asio::any_io_executor& base, Duration period) {
  asio::execution_context& context = asio::query(base, asio::execution::context);
  if (!asio::has_service<KeepAliveWheels>(context)) {
    // The timers' service must come before the wheels' own: services are
    // destroyed in the reverse order of their making, and the wheel's timer
    // needs its service until the end.
    asio::steady_timer first(base);
  }
  return asio::use_service<KeepAliveWheels>(context).wheel(base, period);
}

std::int64_t KeepAliveWheel::add(std::weak_ptr<WsStream> connection, runtime::Instant start) {
  const std::int64_t first = step_of(start + grid_ * kSlots);
  const WsStream* identity = connection.lock().get();
  Entry entry{std::move(connection), identity, first};
  if (serves_inline_) {
    insert(std::move(entry));
    return first;
  }
  asio::post(executor_, [self = shared_from_this(), entry = std::move(entry)]() mutable {
    self->insert(std::move(entry));
  });
  return first;
}

void KeepAliveWheel::remove(const WsStream* connection, std::int64_t step) {
  if (serves_inline_) {
    erase(connection, step);
    return;
  }
  // The connection is alive until this is posted, so no later connection at
  // the same address can have been added before the entry leaves.
  asio::post(executor_, [self = shared_from_this(), connection, step] { self->erase(connection, step); });
}

void KeepAliveWheel::erase(const WsStream* connection, std::int64_t step) {
  if (stopped_) return;
  auto& slot = slots_[static_cast<std::size_t>(step % kSlots)];
  for (std::size_t i = 0; i < slot.size(); ++i) {
    if (slot[i].identity != connection) continue;
    slot[i] = std::move(slot.back());
    slot.pop_back();
    entries_.fetch_sub(1, std::memory_order_relaxed);
    if (slot.empty()) std::vector<Entry>().swap(slot);
    return;
  }
}

void KeepAliveWheel::insert(Entry entry) {
  if (stopped_) return;
  if (entries_.load(std::memory_order_relaxed) == 0) next_step_ = step_of(std::chrono::steady_clock::now());
  auto& slot = slots_[static_cast<std::size_t>(entry.next_step % kSlots)];
  slot.push_back(std::move(entry));
  entries_.fetch_add(1, std::memory_order_relaxed);
  arm();
}

void KeepAliveWheel::shut_down() {
  stopped_ = true;
  for (auto& slot : slots_) std::vector<Entry>().swap(slot);
  entries_.store(0, std::memory_order_relaxed);
}

// Armed for the first step from next_step_ on whose slot holds anybody.
void KeepAliveWheel::arm() {
  if (stopped_ || entries_.load(std::memory_order_relaxed) == 0) return;
  std::int64_t step = next_step_;
  while (slots_[static_cast<std::size_t>(step % kSlots)].empty()) ++step;
  if (armed_step_ && *armed_step_ <= step) return;
  armed_step_ = step;
  const std::uint64_t generation = ++generation_;
  timer_.expires_at(runtime::Instant(grid_ * step));
  timer_.async_wait([weak = weak_from_this(), generation](error_code) {
    if (auto wheel = weak.lock()) wheel->on_timer(generation);
  });
}

void KeepAliveWheel::on_timer(std::uint64_t generation) {
  if (generation != generation_ || stopped_) return;
  armed_step_.reset();
  const runtime::Instant now = std::chrono::steady_clock::now();
  const std::int64_t now_step = step_of(now);
  // After a hold-up of more than a period every slot is due once, each of
  // its entries for every period it missed.
  const std::int64_t from = std::max(next_step_, now_step - kSlots + 1);
  for (std::int64_t step = from; step <= now_step; ++step)
    serve_slot(slots_[static_cast<std::size_t>(step % kSlots)], step, now);
  next_step_ = std::max(next_step_, now_step + 1);
  arm();
}

// The entry a few places ahead: its connection's count block (which lock()
// reads) and the connection itself (the keep-alive state and the handles of
// its transport), so that the pass over a slot does not stall on each in turn.
// A prefetch never faults, so an entry whose connection has gone is harmless.
void KeepAliveWheel::prefetch(const Entry& entry) {
  static_assert(sizeof(std::weak_ptr<WsStream>) == 2 * sizeof(const void*));
  std::array<const void*, 2> words{};
  std::memcpy(words.data(), static_cast<const void*>(&entry.connection), sizeof words);
  __builtin_prefetch(words[1]);
  const char* connection = reinterpret_cast<const char*>(entry.identity);
  for (std::size_t offset = 0; offset < sizeof(WsStream); offset += 64) __builtin_prefetch(connection + offset);
}

// On the connections' own thread the pass over the slot only looks: the
// Pings it may write at once are written after it, in a loop of their own
// that touches nothing but their sockets, and the ticks that need more are
// served last. On this kind of machine every system call leaves the
// memory look-ups after it to start cold (some 0.4 us for each page first
// touched after one, measured); a Ping written in the middle of the pass
// made the next connection's look-ups pay that several times over.
// Nothing else runs on the thread between the look-up and the write, so
// the connection's state cannot change in between.
void KeepAliveWheel::serve_slot(std::vector<Entry>& slot, std::int64_t step, runtime::Instant now) {
  struct Due {
    std::shared_ptr<WsStream> connection;
    int socket;
    std::uint32_t count;
  };
  std::vector<Due> due;
  if (serves_inline_) due.reserve(slot.size());
  constexpr std::size_t kAhead = 4;
  for (std::size_t i = 0; i < std::min(kAhead, slot.size()); ++i) prefetch(slot[i]);
  for (std::size_t i = 0; i < slot.size();) {
    if (i + kAhead < slot.size()) prefetch(slot[i + kAhead]);
    Entry& entry = slot[i];
    std::shared_ptr<WsStream> connection = entry.connection.lock();
    // The session's state is read here only on the connection's own thread.
    if (!connection || (serves_inline_ && !connection->keepalive.active)) {
      // Gone, or its session is: it leaves the wheel.
      entry = std::move(slot.back());
      slot.pop_back();
      entries_.fetch_sub(1, std::memory_order_relaxed);
      continue;
    }
    ++i;
    if (entry.next_step > step) continue;
    const auto count = static_cast<std::uint32_t>((step - entry.next_step) / kSlots + 1);
    entry.next_step += static_cast<std::int64_t>(count) * kSlots;
    if (serves_inline_) {
      const int socket = connection->direct_ping_socket(now, count);
      due.push_back(Due{std::move(connection), socket, count});
    } else {
      asio::post(connection->strand, [connection, now, count] { connection->keepalive_due(now, count); });
    }
  }
  if (slot.empty() && slot.capacity() > 0) std::vector<Entry>().swap(slot);
  for (const Due& d : due) {
    if (d.socket < 0) continue;
    error_code ec;
    const std::size_t taken = net::AnyStream::try_write_to(d.socket, kPingFrame.data(), kPingFrame.size(), ec);
    if (ec || taken < kPingFrame.size())
      d.connection->transport->after_direct_write(kPingFrame.data(), kPingFrame.size(), taken, ec);
  }
  for (const Due& d : due)
    if (d.socket < 0) d.connection->keepalive_due(now, d.count);
}

}  // namespace detail

std::size_t keepalive_entries(const asio::any_io_executor& executor) {
  asio::execution_context& context = asio::query(executor, asio::execution::context);
  if (!asio::has_service<detail::KeepAliveWheels>(context)) return 0;
  return asio::use_service<detail::KeepAliveWheels>(context).entries();
}

asio::awaitable<void> WsConnection::refuse(std::string text) {
  auto& ws = impl_->layer();
  co_await ws.async_write(asio::buffer(text), asio::as_tuple(asio::use_awaitable));
  co_await ws.async_close(websocket::close_reason(), asio::as_tuple(asio::use_awaitable));
}

void WsConnection::allow_full_messages() {
  impl_->message_max = kMaxMessageSize;
  if (impl_->ws) impl_->ws->read_message_max(kMaxMessageSize);
}

bool WsConnection::can_send_now() const { return impl_->can_send_now(); }

void WsConnection::send_now(const SharedServerMessage& message) { impl_->send_now(message); }

SessionIo WsConnection::start_session_io() {
  auto connection = impl_;
  connection->io_started = true;
  connection->keepalive = detail::WsStream::KeepAliveState{};
  connection->keepalive.active = true;
  auto wheel = detail::KeepAliveWheel::of(connection->transport->stream.get_executor(), connection->keepalive_period);
  connection->keepalive.step = wheel->add(connection, std::chrono::steady_clock::now());
  connection->keepalive.wheel = wheel;
  auto [message_sender, message_receiver] = make_message_queue();
  auto [frame_sender, frame_receiver] = make_frame_queue();
  connection->start_writer(std::move(message_receiver), std::move(frame_receiver));
  // The first message (the log-in, nearly always) is read by the layer the
  // handshake made; the connection lets it go after that message.
  connection->start_read();
  return SessionIo{std::move(message_sender), std::move(frame_sender), SocketReceiver(connection->inbox),
                   std::make_shared<detail::StrandCloser>(connection),
                   std::make_shared<detail::ConnectionKeepAlive>(connection)};
}

namespace {

// Answers the upgrade, then runs the session as the connection's task.
// The answer is written by a plain handler and the session is started as the
// task itself, not awaited by one: a frame waiting around the session would
// stay with every connection for as long as it is open.
void accept_and_run(std::shared_ptr<detail::WsStream> connection, std::string client_ip, SessionEntry entry) {
  // Beast accepts only with a request in hand, and checks it again under
  // stricter rules than the endpoint (it requires a Host field and a key of
  // at most 24 characters). The endpoint has already decided to answer 101,
  // so Beast is given a request that passes its checks, with the example
  // key of RFC 6455, and the decorator puts in the accept value of the
  // client's own key. The request lives only until the answer is out.
  auto request = std::make_unique<http::request<http::empty_body>>(http::verb::get, "/", 11);
  request->set(http::field::host, "localhost");
  request->set(http::field::connection, "upgrade");
  request->set(http::field::upgrade, "websocket");
  request->set(http::field::sec_websocket_version, "13");
  request->set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  const http::request<http::empty_body>& answered = *request;
  const Strand strand = connection->strand;
  auto accepted = [connection, request = std::move(request), client_ip = std::move(client_ip),
                   entry = std::move(entry)](error_code ec) mutable {
    request.reset();
    if (ec) {
      connection->transport->close();
      return;
    }
    asio::awaitable<void> session = entry(WsConnection(connection), std::move(client_ip));
    const Strand strand = connection->strand;
    // The entry stays until the session has ended: it keeps what the
    // session works on.
    asio::co_spawn(strand, std::move(session),
                   [connection = std::move(connection), entry = std::move(entry)](std::exception_ptr error) {
                     if (error) {
                       runtime::log_escaped(log::kWs, "session", error);
                       return;
                     }
                     if (!connection->io_started)
                       runtime::spawn_logged(connection->strand, connection->shut_down_after_flush(), log::kWs,
                                             "session");
                   });
  };
  connection->ws->async_accept(answered, asio::bind_executor(strand, std::move(accepted)));
}

}  // namespace


void complete_ws_upgrade(std::unique_ptr<net::UpgradedConnection> upgraded, std::string websocket_key,
                         std::string client_ip, SessionEntry entry, WsSettings settings) {
  const asio::any_io_executor base = upgraded->stream.get_executor();
  Strand strand = runtime::runs_on_one_thread(asio::query(base, asio::execution::context))
                      ? base
                      : asio::any_io_executor(asio::make_strand(base));
  // Made apart from its count block: the keep-alive wheel's weak reference
  // then keeps only that block once the connection has gone.
  std::shared_ptr<detail::WsStream> connection(new detail::WsStream(std::move(upgraded->stream), strand, settings));
  connection->configure(websocket_accept_value(websocket_key));
  accept_and_run(std::move(connection), std::move(client_ip), std::move(entry));
}

}  // namespace qm::ws
