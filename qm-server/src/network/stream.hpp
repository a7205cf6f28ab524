#pragma once

// One byte-stream type for every connection, plaintext or TLS, so that the
// HTTP/1.1, HTTP/2 and WebSocket code is compiled once and not per transport.
// It meets Asio's AsyncReadStream and AsyncWriteStream requirements.

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace qm::net {

class AnyStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using IoHandler =
      boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using ShutdownHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  // At most this many buffers of a sequence go into one write.
  struct ConstBuffers {
    std::array<boost::asio::const_buffer, 8> items;
    std::size_t count = 0;
    const boost::asio::const_buffer* begin() const { return items.data(); }
    const boost::asio::const_buffer* end() const { return items.data() + count; }
  };

  class Impl;
  explicit AnyStream(std::unique_ptr<Impl> impl);
  AnyStream(AnyStream&&) noexcept;
  AnyStream& operator=(AnyStream&&) noexcept;
  ~AnyStream();

  executor_type get_executor() const noexcept;

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const MutableBufferSequence& b) {
          boost::asio::mutable_buffer first;
          for (auto it = boost::asio::buffer_sequence_begin(b);
               it != boost::asio::buffer_sequence_end(b); ++it) {
            boost::asio::mutable_buffer item(*it);
            if (item.size() > 0) {
              first = item;
              break;
            }
          }
          // The handler's executor travels beside it in the I/O executor's own
          // type: asio then needs no type-erased executor of its own to run it.
          executor_type runs_on = boost::asio::get_associated_executor(handler, get_executor());
          read_some(first, IoHandler(std::move(handler)), std::move(runs_on));
        },
        token, buffers);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBufferSequence& b) {
          if (dropping_server_header()) {
            std::string bytes(boost::asio::buffer_size(b), '\0');
            boost::asio::buffer_copy(boost::asio::buffer(bytes), b);
            write_without_server_header(std::move(bytes), IoHandler(std::move(handler)));
            return;
          }
          ConstBuffers list;
          for (auto it = boost::asio::buffer_sequence_begin(b);
               it != boost::asio::buffer_sequence_end(b) && list.count < list.items.size(); ++it) {
            boost::asio::const_buffer item(*it);
            if (item.size() > 0) list.items[list.count++] = item;
          }
          write_some(list, IoHandler(std::move(handler)));
        },
        token, buffers);
  }

  // Ends the connection politely: TLS close_notify when under TLS, then the
  // socket is shut down and closed.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { shutdown(ShutdownHandler(std::move(handler))); }, token);
  }

  // Waits until the socket can take more bytes (for writes made outside
  // the stream, such as sendfile).
  template <class Token>
  auto async_wait_writable(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { wait_writable(ShutdownHandler(std::move(handler))); }, token);
  }
  // The plaintext socket's descriptor, in non-blocking mode, for writes that
  // bypass the stream; -1 under TLS or while bytes put back are pending.
  int plain_socket() noexcept;

  // Writes what the socket takes at once, without waiting and outside the
  // asynchronous operations (none may be pending): the bytes written; 0
  // when it takes none now, or always under TLS. A failed write sets `ec`.
  std::size_t try_write(const ConstBuffers& buffers, boost::system::error_code& ec) noexcept;
  // The descriptor try_write would write to, for a caller that makes many
  // such writes in a row and keeps its look-ups apart from them: -1 when
  // try_write would take nothing (TLS, a header being filtered, closed).
  // Good only until the connection's executor runs anything else.
  int try_write_socket() noexcept;
  // try_write's write of `size` bytes to such a descriptor.
  static std::size_t try_write_to(int socket, const void* data, std::size_t size,
                                  boost::system::error_code& ec) noexcept;

  // Closes the socket at once; pending operations complete with an error.
  void close() noexcept;
  // Puts bytes back in front of what the peer sends next.
  void unread(std::string_view bytes);
  bool is_tls() const noexcept;
  // Until the end of the next HTTP header written, a "Server" line in it is
  // left out: the WebSocket library adds one to its 101 answer, this server
  // sends none.
  void drop_server_header_once() noexcept;
  // The protocol chosen by ALPN ("h2", "http/1.1"), empty without one.
  std::string alpn() const;

 private:
  void read_some(boost::asio::mutable_buffer buffer, IoHandler handler, executor_type runs_on);
  void write_some(const ConstBuffers& buffers, IoHandler handler);
  void shutdown(ShutdownHandler handler);
  void wait_writable(ShutdownHandler handler);
  bool dropping_server_header() const noexcept;
  void write_without_server_header(std::string bytes, IoHandler handler);

  std::unique_ptr<Impl> impl_;
};

}  // namespace qm::net
