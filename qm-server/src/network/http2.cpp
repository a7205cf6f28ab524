// HTTP/2 serving: nghttp2's transport-free server session glued to AnyStream.
// Everything of one connection runs on its strand: the read loop feeding the
// session, the write loop draining it, one task per request stream, and the
// deadline that ends a connection left idle or kept waiting for a header.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <charconv>
#include <deque>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "network/http2_path_memo.hpp"
#include "network/http_serving.hpp"

namespace qm::net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// The stream window is advertised in the initial SETTINGS, and the connection window is set on
// stream 0 in start_session. Automatic window updates are off, so a client can have at most 1 MiB
// of unread body per stream and 4 MiB over the whole connection before it must wait.
constexpr std::int32_t kStreamWindow = 1 << 20;
constexpr std::int32_t kConnectionWindow = 4 << 20;
// handle stops pulling from a BodySource once a stream holds this many unframed response bytes. It
// resumes when read_body takes the buffer below this mark.
constexpr std::size_t kOutputHighWater = 256 * 1024;
// After its GOAWAY, a connection whose deadline passed gets this long to
// take it before it is closed.
constexpr std::chrono::seconds kGoawayGrace{1};

// A timer used as a wake-up: wait() sleeps until notify().
class Signal {
 public:
  // wait() sets the expiry to max(), so the timer never fires by itself and the wait ends only
  // when notify() cancels it. A notify with no wait pending wakes nothing, so every waiter
  // re-checks its state in a loop after waking.
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex) {}
  Task<void> wait() {
    timer_.expires_at(asio::steady_timer::time_point::max());
    co_await timer_.async_wait(kUse);
  }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// HTTP/2 does not carry these hop-by-hop fields, so handle drops them from responses. The match
// ignores case.
bool connection_specific(std::string_view name) {
  return iequals(name, "connection") || iequals(name, "keep-alive") ||
         iequals(name, "proxy-connection") || iequals(name, "transfer-encoding") ||
         iequals(name, "upgrade");
}

// Lowers ASCII letters only; every other byte is kept as it is. HTTP/2 field names are sent in
// lowercase.
std::string lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

class Connection;

// Holds one request stream. on_begin_headers creates it and stores it in streams_, and the handle
// task and Http2Body share it. on_stream_close erases it from the map.
struct StreamState {
  StreamState(std::int32_t id, const asio::any_io_executor& ex)
      : id(id), body_signal(ex), drained(ex) {}

  std::int32_t id;
  Request request;
  bool headers_done = false;
  // Compared against begun_at + timeouts_.header by update_deadline until headers_done is set.
  SteadyClock::time_point begun_at = SteadyClock::now();

  // Request body: pieces received but not yet read by the handler.
  std::deque<std::string> incoming;
  // end_stream is set by an END_STREAM flag on HEADERS or DATA. Once handler_done is set, later
  // DATA chunks are consumed at once instead of being queued.
  bool end_stream = false;
  bool handler_done = false;
  Signal body_signal;

  // Response body waiting to be framed.
  std::string out;
  // Bytes before out_offset have already been copied to nghttp2. handle compacts the buffer before
  // appending, and read_body clears it once everything has been taken.
  std::size_t out_offset = 0;
  // When out_eof is set, read_body adds the EOF flag on the call that empties the buffer. deferred
  // records that read_body returned NGHTTP2_ERR_DEFERRED, so handle must call resume_data after it
  // adds bytes.
  bool out_eof = false;
  bool deferred = false;
  Signal drained;

  // Set by on_stream_close or close_now. After that, nothing is consumed or produced for this
  // stream.
  bool closed = false;

  std::size_t buffered_out() const { return out.size() - out_offset; }
};

class Http2Body final : public BodyStream {
 public:
  // Weak both ways: the stream's request owns this body.
  Http2Body(std::weak_ptr<Connection> connection, std::weak_ptr<StreamState> stream)
      : connection_(std::move(connection)), stream_(std::move(stream)) {}
  Task<Result<std::string, std::string>> read(std::size_t max) override;
  // Returns nullopt when the stream is gone, the header is missing, or std::stoull throws because
  // there are no leading digits or the value is out of range. stoull parses only the leading
  // digits, so "12abc" gives 12.
  std::optional<std::uint64_t> declared_length() const override {
    auto stream = stream_.lock();
    if (!stream) return std::nullopt;
    const std::string* length = stream->request.headers.find("content-length");
    if (!length) return std::nullopt;
    try {
      return std::stoull(*length);
    } catch (...) {
      return std::nullopt;
    }
  }

 private:
  std::weak_ptr<Connection> connection_;
  std::weak_ptr<StreamState> stream_;
};

// Each connection owns one nghttp2 server session fed from memory. nghttp2 callbacks receive this
// object as user data and run inside receive and mem_send. The coroutines and the timer all share
// streams_ and closing_.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(AnyStream stream, std::shared_ptr<const Router> router, SocketAddress remote,
             HttpTimeouts timeouts)
      : stream_(std::move(stream)),
        router_(std::move(router)),
        remote_(std::move(remote)),
        timeouts_(timeouts),
        executor_(stream_.get_executor()),
        write_signal_(executor_),
        deadline_(executor_) {}

  ~Connection() {
    if (session_) nghttp2_session_del(session_);
  }

  // The session must exist before the write loop calls mem_send. The write loop holds a shared_ptr
  // to keep this object alive. update_deadline starts the idle limit. When the read loop ends,
  // finish closes everything.
  Task<void> run() {
    if (!start_session()) co_return;
    auto self = shared_from_this();
    asio::co_spawn(executor_, write_loop(self), [](std::exception_ptr) {});
    update_deadline();
    co_await read_loop();
    finish();
  }

  // Hands read body bytes back to flow control.
  void consumed(StreamState& stream, std::size_t n) {
    if (closing_ || stream.closed) return;
    nghttp2_session_consume(session_, stream.id, n);
    write_signal_.notify();
  }

  bool closing() const { return closing_; }

 private:
  // The callbacks and the option are needed only while the session is created, so they are freed
  // right after. The SETTINGS frame and the window change are only queued here; the write loop
  // sends them on its first mem_send.
  bool start_session() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_stream_close);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // Window updates follow what handlers read, so an upload waits for its
    // reader instead of piling up in memory.
    nghttp2_option_set_no_auto_window_update(option, 1);
    int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;

    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<std::uint32_t>(kStreamWindow)},
    };
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    return true;
  }

  // After each read, the bytes pass through path_memo_ to the session, and a negative result ends
  // the loop. Frames may have been queued, such as a SETTINGS ack or a response, so the write loop
  // is woken. The loop stops when the session wants neither to read nor to write.
  Task<void> read_loop() {
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer), kUse);
      if (ec || closing_) break;
      if (path_memo_.receive(session_, buffer.data(), n) < 0) break;
      write_signal_.notify();
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
    }
  }

  // Batches frames until at least 64 KiB are gathered or nothing is left. A batch can exceed 64
  // KiB because each chunk is appended whole. After a write it loops again to drain any more
  // output. It sleeps only when the session has nothing to send.
  Task<void> write_loop(std::shared_ptr<Connection> self) {
    std::string out;
    while (!closing_) {
      out.clear();
      for (;;) {
        const std::uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
          close_now();
          co_return;
        }
        if (n == 0) break;
        out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        // Caps a batch so one busy connection does not hold an unbounded buffer.
        if (out.size() >= 64 * 1024) break;
      }
      if (!out.empty()) {
        // What the socket takes at once goes without a trip through the
        // event loop; only this loop writes.
        AnyStream::ConstBuffers list;
        list.items[list.count++] = asio::buffer(out);
        error_code ec;
        std::size_t taken = stream_.try_write(list, ec);
        if (!ec && taken < out.size()) {
          auto [wec, n] = co_await asio::async_write(stream_, asio::buffer(out.data() + taken, out.size() - taken), kUse);
          ec = wec;
        }
        if (ec) {
          close_now();
          co_return;
        }
        continue;
      }
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) {
        close_now();
        co_return;
      }
      co_await write_signal_.wait();
    }
  }

  // The connection's next deadline: a header begun and not finished must be
  // finished in time, and a connection without open requests may stay idle
  // only so long. Requests being served have no limit here. Called whenever
  // a stream begins, finishes its header or closes.
  void update_deadline() {
    if (closing_ || expired_) return;
    auto at = SteadyClock::time_point::max();
    bool busy = false;
    for (const auto& [id, s] : streams_) {
      busy = true;
      if (!s->headers_done) at = std::min(at, s->begun_at + timeouts_.header);
    }
    if (!busy) at = idle_since_ + timeouts_.idle;
    deadline_at_ = at;
    // The timer is restarted only for a deadline before its pending wake: a
    // wake that comes early finds the deadline moved and sleeps again until
    // it, so that each request does not touch the timer (and the timerfd
    // behind the earliest timer) three times.
    if (at != SteadyClock::time_point::max() && at < deadline_wake_) arm_deadline(at);
  }

  // expires_at aborts any older wait, and the generation check also ignores a handler that has
  // gone stale. On a real wake, the code stops if there is no deadline and re-arms if the deadline
  // moved later. Only a deadline that has passed reaches on_deadline.
  void arm_deadline(SteadyClock::time_point at) {
    deadline_wake_ = at;
    deadline_.expires_at(at);
    deadline_.async_wait(
        [weak = weak_from_this(), generation = ++deadline_generation_](error_code ec) {
          auto self = weak.lock();
          if (ec || !self || generation != self->deadline_generation_) return;
          self->deadline_wake_ = SteadyClock::time_point::max();
          if (self->deadline_at_ == SteadyClock::time_point::max()) return;
          if (SteadyClock::now() < self->deadline_at_) {
            self->arm_deadline(self->deadline_at_);
            return;
          }
          self->on_deadline();
        });
  }

  // Says GOAWAY and closes once it is sent, or after a short grace when the
  // client does not read it.
  void on_deadline() {
    if (closing_) return;
    if (expired_) {
      close_now();
      return;
    }
    expired_ = true;
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    write_signal_.notify();
    deadline_at_ = SteadyClock::now() + kGoawayGrace;
    arm_deadline(deadline_at_);
  }

  // The peer is gone or the session failed: wake everything that waits.
  void close_now() {
    if (closing_) return;
    closing_ = true;
    stream_.close();
    deadline_.cancel();
    write_signal_.notify();
    for (auto& [id, s] : streams_) {
      s->closed = true;
      s->body_signal.notify();
      s->drained.notify();
    }
  }

  void finish() { close_now(); }

  // Returns a shared copy, so a caller keeps the state alive even if on_stream_close erases it
  // from the map.
  std::shared_ptr<StreamState> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  // Runs the router, returns unread request body to flow control, then builds and submits the
  // response. Example: HEAD with the string body "abc" sends content-length 3 and no DATA. A 204
  // or 304 with a string body sends no content-length.
  Task<void> handle(std::shared_ptr<Connection> self, std::shared_ptr<StreamState> stream) {
    Request& request = stream->request;
    request.attach_body(std::make_shared<Http2Body>(weak_from_this(), stream));
    Response response = co_await run_router(*router_, request);
    stream->handler_done = true;
    // What the handler left unread goes back to flow control at once.
    for (const std::string& piece : stream->incoming) consumed(*stream, piece.size());
    stream->incoming.clear();
    if (closing_ || stream->closed) co_return;

    bool head = request.method == "HEAD";
    std::shared_ptr<BodySource> source;
    bool has_body = false;
    // A BodySource response still reports its size() as the length, even for 204 or 304.
    bool bodiless = response.status == 204 || response.status == 304;
    std::optional<std::uint64_t> length;
    if (auto* text = std::get_if<std::string>(&response.body)) {
      if (!bodiless) length = text->size();
      if (!head && !text->empty()) {
        stream->out = std::move(*text);
        stream->out_eof = true;
        has_body = true;
      }
    } else {
      source = std::get<std::shared_ptr<BodySource>>(response.body);
      if (source) length = source->size();
      has_body = source && !head;
    }

    // The fields point into the response's own header texts (nghttp2 copies
    // them): a name is copied only when it has capitals to lower.
    char status_text[16];
    char length_text[24];
    const std::string& date = http_date_now();
    std::vector<std::string> lowered;
    std::vector<nghttp2_nv> nva;
    // The 3 extra slots are for :status, date and content-length.
    nva.reserve(response.headers.size() + 3);
    auto add_field = [&nva](std::string_view name, std::string_view value) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                     NGHTTP2_NV_FLAG_NONE});
    };
    add_field(":status", std::string_view(status_text, static_cast<std::size_t>(
                                                           std::to_chars(status_text, std::end(status_text),
                                                                         response.status).ptr - status_text)));
    for (const auto& f : response.headers) {
      if (connection_specific(f.name) || iequals(f.name, "content-length")) continue;
      if (std::any_of(f.name.begin(), f.name.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
        // At most one lowered copy is made per header, so this reserve prevents reallocation.
        // Short strings live inside the object, so a reallocation would move their bytes and leave
        // earlier nva pointers dangling.
        if (lowered.empty()) lowered.reserve(response.headers.size());
        add_field(lowered.emplace_back(lowercase(f.name)), f.value);
      } else {
        add_field(f.name, f.value);
      }
    }
    add_field("date", date);
    if (length) {
      auto end = std::to_chars(length_text, std::end(length_text), *length).ptr;
      add_field("content-length", std::string_view(length_text, static_cast<std::size_t>(end - length_text)));
    }

    // read_body frames the body from the stream's out buffer. With a null provider, the headers
    // end the stream.
    nghttp2_data_provider provider{};
    provider.source.ptr = stream.get();
    provider.read_callback = read_body;
    if (nghttp2_submit_response(session_, stream->id, nva.data(), nva.size(),
                                has_body ? &provider : nullptr) != 0) {
      co_return;
    }
    write_signal_.notify();
    // A string body is already in out with out_eof set, so only a BodySource needs the pump below.
    if (!source || head) co_return;

    // Keeps a bounded amount of the body ready for the session to frame.
    while (!closing_ && !stream->closed) {
      // Example: 300 KiB are buffered, so this waits on drained until read_body has framed the
      // buffer below 256 KiB.
      if (stream->buffered_out() >= kOutputHighWater) {
        co_await stream->drained.wait();
        continue;
      }
      auto piece = co_await source->next();
      if (closing_ || stream->closed) break;
      if (!piece.ok()) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
        write_signal_.notify();
        break;
      }
      // An empty piece from next() marks the end of the body.
      if (piece->empty()) {
        stream->out_eof = true;
      } else {
        // Drops the bytes already framed before appending, so out holds only unsent data.
        stream->out.erase(0, stream->out_offset);
        stream->out_offset = 0;
        stream->out += *piece;
      }
      if (stream->deferred) {
        stream->deferred = false;
        nghttp2_session_resume_data(session_, stream->id);
      }
      write_signal_.notify();
      if (stream->out_eof) break;
    }
  }

  // Example: length is 16384, 10000 bytes are buffered, and out_eof is false. The call returns
  // 10000, clears out and notifies drained. The next call finds 0 bytes, marks deferred and
  // returns NGHTTP2_ERR_DEFERRED.
  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source* source, void*) {
    auto* stream = static_cast<StreamState*>(source->ptr);
    std::size_t n = std::min(length, stream->buffered_out());
    std::memcpy(buf, stream->out.data() + stream->out_offset, n);
    stream->out_offset += n;
    if (stream->buffered_out() == 0) {
      stream->out.clear();
      stream->out_offset = 0;
      if (stream->out_eof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
      }
    }
    if (stream->buffered_out() < kOutputHighWater) stream->drained.notify();
    if (n == 0) {
      stream->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
  }

  // Only request HEADERS create a stream. The deadline is updated so the header limit counts from
  // begun_at.
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto stream = std::make_shared<StreamState>(frame->hd.stream_id, self->executor_);
    stream->request.version = HttpVersion::Http2;
    stream->request.remote = self->remote_;
    self->streams_[frame->hd.stream_id] = std::move(stream);
    self->update_deadline();
    return 0;
  }

  // Only :method, :path and :authority are kept from the pseudo-headers. Ordinary fields are added
  // under the names nghttp2 gives.
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                       std::size_t namelen, const std::uint8_t* value, std::size_t valuelen,
                       std::uint8_t, void* user) {
    auto* self = static_cast<Connection*>(user);
    auto stream = self->find(frame->hd.stream_id);
    if (!stream || stream->headers_done) return 0;  // trailers are not kept
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    Request& r = stream->request;
    if (n == ":method")
      r.method = std::move(v);
    else if (n == ":path")
      r.target = std::move(v);
    else if (n == ":authority")
      r.authority = std::move(v);
    else if (!n.starts_with(":"))
      r.headers.add(std::string(n), std::move(v));
    return 0;
  }

  // The header completes once, at the first HEADERS frame with END_HEADERS. Then the target is
  // split and the handler is spawned on the same executor.
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto stream = self->find(frame->hd.stream_id);
    if (!stream) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !stream->headers_done &&
        (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS)) {
      stream->headers_done = true;
      split_target(stream->request);
      asio::co_spawn(self->executor_, self->handle(self->shared_from_this(), stream),
                     [](std::exception_ptr) {});
      self->update_deadline();
    }
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      stream->end_stream = true;
      stream->body_signal.notify();
    }
    return 0;
  }

  // Data for an unknown stream, or for one whose handler has finished, is consumed immediately so
  // it cannot hold the windows shut.
  static int on_data_chunk_recv(nghttp2_session* session, std::uint8_t, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* user) {
    auto* self = static_cast<Connection*>(user);
    auto stream = self->find(stream_id);
    if (!stream || stream->handler_done) {
      nghttp2_session_consume(session, stream_id, len);
      return 0;
    }
    stream->incoming.emplace_back(reinterpret_cast<const char*>(data), len);
    stream->body_signal.notify();
    return 0;
  }

  // Unread pieces are credited only to the connection window because the stream no longer exists.
  // When the last stream closes, the idle clock restarts.
  static int on_stream_close(nghttp2_session* session, std::int32_t stream_id, std::uint32_t,
                             void* user) {
    auto* self = static_cast<Connection*>(user);
    auto stream = self->find(stream_id);
    if (!stream) return 0;
    std::size_t unread = 0;
    for (const std::string& piece : stream->incoming) unread += piece.size();
    stream->incoming.clear();
    if (unread > 0) nghttp2_session_consume_connection(session, unread);
    stream->closed = true;
    stream->body_signal.notify();
    stream->drained.notify();
    self->streams_.erase(stream_id);
    if (self->streams_.empty()) self->idle_since_ = SteadyClock::now();
    self->update_deadline();
    return 0;
  }

  AnyStream stream_;
  std::shared_ptr<const Router> router_;
  SocketAddress remote_;
  HttpTimeouts timeouts_;
  asio::any_io_executor executor_;
  Signal write_signal_;
  nghttp2_session* session_ = nullptr;
  Http2PathMemo path_memo_;
  // Keyed by stream id. A stream is inserted at its first request HEADERS and erased when it
  // closes.
  std::map<std::int32_t, std::shared_ptr<StreamState>> streams_;
  bool closing_ = false;
  asio::steady_timer deadline_;
  // Incremented by each arm_deadline, so only the newest wait acts.
  std::uint64_t deadline_generation_ = 0;
  // When the deadline falls (max(): none), and when the timer wakes next
  // (max(): no wait pending).
  SteadyClock::time_point deadline_at_ = SteadyClock::time_point::max();
  SteadyClock::time_point deadline_wake_ = SteadyClock::time_point::max();
  SteadyClock::time_point idle_since_ = SteadyClock::now();
  // Set once GOAWAY has been queued for an expired deadline.
  bool expired_ = false;
};

// Both weak pointers are locked again on every pass. Example: with a 10-byte piece and max 4, the
// call returns 4 bytes and puts the other 6 back at the front. An empty string means the body has
// ended.
Task<Result<std::string, std::string>> Http2Body::read(std::size_t max) {
  using R = Result<std::string, std::string>;
  for (;;) {
    auto connection = connection_.lock();
    auto stream = stream_.lock();
    if (!connection || !stream || connection->closing())
      co_return Err(std::string("connection closed"));
    StreamState& s = *stream;
    if (!s.incoming.empty()) {
      std::string piece = std::move(s.incoming.front());
      s.incoming.pop_front();
      if (piece.size() > max) {
        s.incoming.push_front(piece.substr(max));
        piece.resize(max);
      }
      connection->consumed(s, piece.size());
      co_return R(std::move(piece));
    }
    if (s.end_stream) co_return R(std::string());
    if (s.closed) co_return Err(std::string("stream closed before the body ended"));
    // Drops the lock before sleeping, so a waiting body does not keep the connection alive.
    connection.reset();
    co_await s.body_signal.wait();
  }
}

}  // namespace

// Creates the connection in a shared_ptr because run() calls shared_from_this(). Returns once the
// read loop has ended and the connection is closed.
Task<void> serve_http2(AnyStream stream, std::shared_ptr<const Router> router, SocketAddress remote,
                       HttpTimeouts timeouts) {
  auto connection = std::make_shared<Connection>(std::move(stream), std::move(router),
                                                 std::move(remote), timeouts);
  co_await connection->run();
}

}  // namespace qm::net
