// Reads of the plaintext stream over a real loopback connection: a read that
// empties the socket leaves the next one waiting for the reactor rather
// than receiving first (network/inq_read.hpp), so every way bytes can come
// after it must still end a read.

#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "network/transport.hpp"

namespace qm::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using error_code = boost::system::error_code;

// The server's end as a plaintext stream and the client's raw socket.
class PlainStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tcp::acceptor acceptor(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io_);
    client.connect(acceptor.local_endpoint());
    TcpSocket accepted(io_);
    acceptor.accept(accepted);
    server_fd_ = accepted.native_handle();
    client_fd_ = client.release();
    stream_.emplace(make_plain_stream(std::move(accepted)));
  }
  void TearDown() override {
    stream_.reset();
    ::close(client_fd_);
  }

  struct ReadResult {
    error_code ec;
    std::string bytes;
    bool done = false;
  };

  // Starts a read of up to `size` bytes into `into`.
  void start_read(ReadResult& into, std::size_t size) {
    buffer_.assign(size, '\0');
    stream_->async_read_some(asio::buffer(buffer_), [this, &into](error_code ec, std::size_t n) {
      into = ReadResult{ec, buffer_.substr(0, n), true};
    });
  }
  // Starts a read with nothing to read: it waits.
  void start_waiting_read(ReadResult& into, std::size_t size) {
    start_read(into, size);
    io_.restart();
    io_.poll();
    EXPECT_FALSE(into.done);
  }
  // Runs the context until the read has ended (or 5 s went by).
  static void finish(asio::io_context& io, const ReadResult& read) {
    io.restart();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!read.done && std::chrono::steady_clock::now() < until) io.run_for(std::chrono::milliseconds(10));
  }
  ReadResult read(std::size_t size) {
    ReadResult result;
    start_read(result, size);
    finish(io_, result);
    return result;
  }
  // Sends, and waits until the server's socket holds `queued` bytes.
  void send(const std::string& bytes, int flags = 0, int queued = -1) {
    ASSERT_EQ(::send(client_fd_, bytes.data(), bytes.size(), flags), static_cast<ssize_t>(bytes.size()));
    for (int i = 0; queued >= 0 && i < 500; ++i) {
      int held = 0;
      ::ioctl(server_fd_, FIONREAD, &held);
      if (held >= queued) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

  asio::io_context io_;
  std::optional<AnyStream> stream_;
  std::string buffer_;
  int server_fd_ = -1;
  int client_fd_ = -1;
};

TEST_F(PlainStreamTest, EveryByteIsReadHoweverItComesAfterAReadThatEmptiedTheSocket) {
  // Read whole, then more comes while no read is waiting.
  send("ab", 0, 2);
  EXPECT_EQ(read(16).bytes, "ab");
  send("cd", 0, 2);
  EXPECT_EQ(read(16).bytes, "cd");

  // More comes while a read is waiting.
  ReadResult waiting;
  start_waiting_read(waiting, 16);
  send("ef");
  finish(io_, waiting);
  EXPECT_EQ(waiting.bytes, "ef");

  // More than the buffer holds: the rest is read without anything new.
  send("0123456789", 0, 10);
  std::string taken;
  for (int i = 0; i < 3; ++i) taken += read(4).bytes;
  EXPECT_EQ(taken, "0123456789");

  // Urgent data stops a read short with bytes still queued behind it.
  send("abc", 0, 3);
  send("X", MSG_OOB);
  send("def", 0, 6);
  taken.clear();
  for (int i = 0; i < 3 && taken.size() < 6; ++i) {
    const ReadResult r = read(64);
    ASSERT_TRUE(r.done) << "a read waited with bytes queued, after \"" << taken << "\"";
    ASSERT_FALSE(r.ec) << r.ec.message();
    taken += r.bytes;
  }
  EXPECT_EQ(taken, "abcdef");

  // The client finishes: the end of the stream, after its last bytes.
  send("gh", 0, 2);
  EXPECT_EQ(read(16).bytes, "gh");
  ::shutdown(client_fd_, SHUT_WR);
  const ReadResult end = read(16);
  ASSERT_TRUE(end.done);
  EXPECT_EQ(end.ec, asio::error::eof);
}

TEST_F(PlainStreamTest, AWaitingReadEndsWhenTheStreamClosesOrTheReadIsCancelled) {
  send("ab", 0, 2);
  EXPECT_EQ(read(16).bytes, "ab");

  // A read that may be cancelled (the socket's own read) ends when asked.
  asio::cancellation_signal cancel;
  ReadResult cancelled;
  buffer_.assign(16, '\0');
  stream_->async_read_some(asio::buffer(buffer_),
                           asio::bind_cancellation_slot(cancel.slot(), [&](error_code ec, std::size_t n) {
                             cancelled = ReadResult{ec, buffer_.substr(0, n), true};
                           }));
  io_.restart();
  io_.poll();
  EXPECT_FALSE(cancelled.done);
  cancel.emit(asio::cancellation_type::terminal);
  finish(io_, cancelled);
  ASSERT_TRUE(cancelled.done);
  EXPECT_EQ(cancelled.ec, asio::error::operation_aborted);

  // Bytes sent meanwhile wait for the next read.
  send("cd", 0, 2);
  EXPECT_EQ(read(16).bytes, "cd");

  ReadResult waiting;
  start_waiting_read(waiting, 16);
  stream_->close();
  finish(io_, waiting);
  ASSERT_TRUE(waiting.done);
  EXPECT_EQ(waiting.ec, asio::error::operation_aborted);

  // A read of a closed stream ends at once.
  const ReadResult after = read(16);
  ASSERT_TRUE(after.done);
  EXPECT_EQ(after.ec, asio::error::bad_descriptor);
}

}  // namespace
}  // namespace qm::net
