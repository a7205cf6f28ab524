#include "network/stream.hpp"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include <boost/asio/append.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include "network/inq_read.hpp"
#include "network/transport.hpp"

namespace qm::net {

namespace asio = boost::asio;
using boost::system::error_code;

// A read's handler with the executor it runs on, typed as the socket's
// executor is. Given the type-erased handler alone, asio asks it for its
// executor as another erased type and converts that for each read: three
// allocations per read, where this makes none.
struct StreamReadHandler {
  using executor_type = AnyStream::executor_type;
  using cancellation_slot_type = asio::cancellation_slot;

  AnyStream::IoHandler handler;
  executor_type runs_on;

  executor_type get_executor() const noexcept { return runs_on; }
  cancellation_slot_type get_cancellation_slot() const noexcept { return handler.get_cancellation_slot(); }
  void operator()(error_code ec, std::size_t n) { std::move(handler)(ec, n); }
};

class AnyStream::Impl {
 public:
  virtual ~Impl() = default;
  virtual executor_type executor() = 0;
  virtual void read_some(asio::mutable_buffer buffer, StreamReadHandler handler) = 0;
  virtual void write_some(const ConstBuffers& buffers, IoHandler handler) = 0;
  virtual void shutdown(ShutdownHandler handler) = 0;
  virtual void close() noexcept = 0;
  virtual bool is_tls() const noexcept = 0;
  virtual std::string alpn() const { return {}; }
  virtual int plain_socket() noexcept { return -1; }
  virtual void wait_writable(ShutdownHandler handler) = 0;
  virtual std::size_t try_write(const ConstBuffers&, error_code&) noexcept { return 0; }
  virtual int try_write_socket() noexcept { return -1; }

  std::string pending;  // bytes put back by unread()
  bool drop_server_header = false;
  std::string filtered;  // a header being written without its Server line
};

namespace {

class PlainImpl final : public AnyStream::Impl {
 public:
  explicit PlainImpl(TcpSocket socket) : socket_(std::move(socket)) {
    error_code ec;
    socket_.set_option(asio::ip::tcp::no_delay(true), ec);
#if defined(QM_INQ_READ)
    if (socket_.is_open() && inq::enable(socket_)) reactor_ = &inq::reactor_of(socket_);
#endif
  }
  AnyStream::executor_type executor() override { return socket_.get_executor(); }
  // A read that empties the socket spares the next one its failed receive
  // (network/inq_read.hpp); one that may be cancelled is the socket's own.
  void read_some(asio::mutable_buffer buffer, StreamReadHandler handler) override {
#if defined(QM_INQ_READ)
    if (reactor_ != nullptr && !handler.get_cancellation_slot().is_connected()) {
      inq::async_read(socket_, *reactor_, buffer, std::move(handler));
      return;
    }
#endif
    socket_.async_read_some(buffer, std::move(handler));
  }
  void write_some(const AnyStream::ConstBuffers& buffers, AnyStream::IoHandler handler) override {
    socket_.async_write_some(buffers, std::move(handler));
  }
  // Half-closes, then reads what the peer still sends for a short while
  // before closing: closing with unread bytes would reset the connection and
  // could destroy an answer the peer has not read yet (a refused upload).
  void shutdown(AnyStream::ShutdownHandler handler) override {
    error_code ec;
    socket_.shutdown(TcpSocket::shutdown_send, ec);
    auto linger = std::make_shared<Linger>(socket_.get_executor());
    linger->limit.expires_after(std::chrono::seconds(2));
    linger->limit.async_wait([this, linger](error_code ec) {
      if (ec) return;
      error_code ignored;
      socket_.cancel(ignored);
    });
    drain(std::move(linger), std::move(handler));
  }
  void close() noexcept override {
    error_code ec;
    socket_.close(ec);
  }
  bool is_tls() const noexcept override { return false; }
  int plain_socket() noexcept override {
    error_code ec;
    socket_.non_blocking(true, ec);
    if (ec || !socket_.is_open()) return -1;
    return socket_.native_handle();
  }
  void wait_writable(AnyStream::ShutdownHandler handler) override {
    socket_.async_wait(TcpSocket::wait_write, std::move(handler));
  }
  int try_write_socket() noexcept override { return socket_.native_handle(); }
  std::size_t try_write(const AnyStream::ConstBuffers& buffers, error_code& ec) noexcept override {
    if (buffers.count == 1)
      return AnyStream::try_write_to(socket_.native_handle(), buffers.items[0].data(), buffers.items[0].size(), ec);
    std::array<iovec, std::tuple_size_v<decltype(buffers.items)>> vec;
    for (std::size_t i = 0; i < buffers.count; ++i)
      vec[i] = iovec{const_cast<void*>(buffers.items[i].data()), buffers.items[i].size()};
    msghdr message{};
    message.msg_iov = vec.data();
    message.msg_iovlen = buffers.count;
    for (;;) {
      ssize_t n = ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) ec = error_code(errno, boost::system::system_category());
      return 0;
    }
  }

 private:
  struct Linger {
    explicit Linger(const AnyStream::executor_type& ex) : limit(ex) {}
    asio::steady_timer limit;
    std::size_t total = 0;
  };

  // What a closing peer still sends is thrown away unread, so every drain
  // reads into this one buffer. A buffer per closing connection was 16 KB
  // made and freed by each of thousands of sessions closing together, in
  // the worker threads' heaps, where the session's small blocks allocated
  // meanwhile then kept those pages.
  static inline std::array<char, 16384> discarded_;

  void drain(std::shared_ptr<Linger> linger, AnyStream::ShutdownHandler handler) {
    socket_.async_read_some(
        asio::buffer(discarded_),
        [this, linger = std::move(linger), handler = std::move(handler)](error_code ec,
                                                                         std::size_t n) mutable {
          linger->total += n;
          if (!ec && linger->total < (4u << 20)) {
            drain(std::move(linger), std::move(handler));
            return;
          }
          linger->limit.cancel();
          error_code ignored;
          socket_.close(ignored);
          std::move(handler)(error_code());
        });
  }

  TcpSocket socket_;
#if defined(QM_INQ_READ)
  // Set when the kernel reports the bytes left after each read.
  inq::Reactor* reactor_ = nullptr;
#endif
};

class TlsImpl final : public AnyStream::Impl {
 public:
  explicit TlsImpl(std::shared_ptr<TlsSocket> socket) : socket_(std::move(socket)) {
    error_code ec;
    socket_->next_layer().set_option(asio::ip::tcp::no_delay(true), ec);
  }
  AnyStream::executor_type executor() override { return socket_->get_executor(); }
  void read_some(asio::mutable_buffer buffer, StreamReadHandler handler) override {
    socket_->async_read_some(buffer, std::move(handler));
  }
  void write_some(const AnyStream::ConstBuffers& buffers, AnyStream::IoHandler handler) override {
    socket_->async_write_some(buffers, std::move(handler));
  }
  void shutdown(AnyStream::ShutdownHandler handler) override {
    // The peer's close_notify is waited for a short while only: a client
    // that never answers must not hold the connection open.
    auto limit = std::make_shared<asio::steady_timer>(socket_->get_executor(),
                                                      std::chrono::seconds(3));
    limit->async_wait([weak = std::weak_ptr<TlsSocket>(socket_)](error_code ec) {
      if (ec) return;
      if (auto socket = weak.lock()) {
        error_code ignored;
        socket->next_layer().close(ignored);
      }
    });
    socket_->async_shutdown(
        [socket = socket_, limit, handler = std::move(handler)](error_code ec) mutable {
          limit->cancel();
          error_code ignored;
          socket->next_layer().shutdown(TcpSocket::shutdown_both, ignored);
          socket->next_layer().close(ignored);
          std::move(handler)(ec);
        });
  }
  void close() noexcept override {
    error_code ec;
    socket_->next_layer().close(ec);
  }
  bool is_tls() const noexcept override { return true; }
  void wait_writable(AnyStream::ShutdownHandler handler) override {
    socket_->next_layer().async_wait(TcpSocket::wait_write, std::move(handler));
  }
  std::string alpn() const override {
    const unsigned char* data = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(socket_->native_handle(), &data, &len);
    return std::string(reinterpret_cast<const char*>(data), len);
  }

 private:
  std::shared_ptr<TlsSocket> socket_;
};

}  // namespace

AnyStream::AnyStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AnyStream::AnyStream(AnyStream&&) noexcept = default;
AnyStream& AnyStream::operator=(AnyStream&&) noexcept = default;
AnyStream::~AnyStream() = default;

AnyStream::executor_type AnyStream::get_executor() const noexcept { return impl_->executor(); }

void AnyStream::read_some(asio::mutable_buffer buffer, IoHandler handler, executor_type runs_on) {
  if (!impl_->pending.empty() || buffer.size() == 0) {
    std::size_t n = std::min(buffer.size(), impl_->pending.size());
    std::memcpy(buffer.data(), impl_->pending.data(), n);
    impl_->pending.erase(0, n);
    asio::post(impl_->executor(), asio::append(std::move(handler), error_code(), n));
    return;
  }
  impl_->read_some(buffer, StreamReadHandler{std::move(handler), std::move(runs_on)});
}

void AnyStream::write_some(const ConstBuffers& buffers, IoHandler handler) {
  if (buffers.count == 0) {
    asio::post(impl_->executor(), asio::append(std::move(handler), error_code(), std::size_t(0)));
    return;
  }
  impl_->write_some(buffers, std::move(handler));
}

bool AnyStream::dropping_server_header() const noexcept { return impl_->drop_server_header; }
void AnyStream::drop_server_header_once() noexcept { impl_->drop_server_header = true; }

void AnyStream::write_without_server_header(std::string bytes, IoHandler handler) {
  std::size_t consumed = bytes.size();
  std::size_t header_end = bytes.find("\r\n\r\n");
  // Header lines with their CR LF; the blank line and what follows stay as is.
  std::string_view header(bytes.data(),
                          header_end == std::string::npos ? bytes.size() : header_end + 2);
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < header.size()) {
    std::size_t eol = header.find("\r\n", pos);
    std::size_t next = eol == std::string_view::npos ? header.size() : eol + 2;
    std::string_view line = header.substr(pos, next - pos);
    bool server = line.size() >= 7 && (line[0] == 'S' || line[0] == 's') &&
                  std::string_view("erver:") == std::string_view(line.data() + 1, 6);
    if (!server) out.append(line);
    pos = next;
  }
  out.append(bytes, header.size(), std::string::npos);
  // Off while the filtered bytes go out, back on if the header goes on.
  bool header_done = header_end != std::string::npos;
  impl_->drop_server_header = false;
  impl_->filtered = std::move(out);
  asio::async_write(*this, asio::buffer(impl_->filtered),
                    [impl = impl_.get(), handler = std::move(handler), consumed,
                     header_done](error_code ec, std::size_t) mutable {
                      // Written: a WebSocket connection would otherwise keep
                      // its 101 answer for as long as it is open.
                      std::string().swap(impl->filtered);
                      if (!header_done) impl->drop_server_header = true;
                      std::move(handler)(ec, ec ? 0 : consumed);
                    });
}

void AnyStream::shutdown(ShutdownHandler handler) { impl_->shutdown(std::move(handler)); }
void AnyStream::close() noexcept {
  if (impl_) impl_->close();
}
void AnyStream::unread(std::string_view bytes) { impl_->pending.insert(0, bytes); }
bool AnyStream::is_tls() const noexcept { return impl_->is_tls(); }
int AnyStream::plain_socket() noexcept { return impl_->pending.empty() ? impl_->plain_socket() : -1; }
std::size_t AnyStream::try_write(const ConstBuffers& buffers, error_code& ec) noexcept {
  if (buffers.count == 0 || impl_->drop_server_header) return 0;
  return impl_->try_write(buffers, ec);
}
// A plain send rather than sendmsg where there is one buffer: the kernel
// then copies no message header.
std::size_t AnyStream::try_write_to(int socket, const void* data, std::size_t size, error_code& ec) noexcept {
  for (;;) {
    ssize_t n = ::send(socket, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ec = error_code(errno, boost::system::system_category());
    return 0;
  }
}
int AnyStream::try_write_socket() noexcept { return impl_->drop_server_header ? -1 : impl_->try_write_socket(); }
void AnyStream::wait_writable(ShutdownHandler handler) { impl_->wait_writable(std::move(handler)); }
std::string AnyStream::alpn() const { return impl_->alpn(); }

AnyStream make_plain_stream(TcpSocket socket) {
  return AnyStream(std::make_unique<PlainImpl>(std::move(socket)));
}

AnyStream make_tls_stream(std::shared_ptr<TlsSocket> socket) {
  return AnyStream(std::make_unique<TlsImpl>(std::move(socket)));
}

}  // namespace qm::net
