#pragma once

// A read of a plaintext TCP socket that tells the reactor when it has left
// the socket empty, so that the next read waits for the socket to become
// readable instead of first trying a receive that can only fail. Only the
// plaintext stream (network/stream.cpp) includes this.
//
// Why. Asio starts every read with a receive on the spot and, when that
// finds nothing (EAGAIN), queues the read for the reactor. A connection
// that reads each message as it comes pays that failed receive after every
// one: after each keep-alive Pong of an idle session it was a third of the
// server's system calls per Ping (send, receive, failed receive), and on
// the virtual machines we measure on every system call also leaves the
// memory look-ups after it cold. The reactor knows the rule already: a
// read that reports "done and exhausted" turns the next read's receive off
// until the socket is reported readable again (Asio itself reports it only
// at the end of the stream). This read reports it when the kernel says the
// socket is empty after the receive: TCP_INQ puts the bytes still queued
// beside each recvmsg's data. A short read alone would not prove it (the
// kernel stops a read at urgent data with more queued behind it). Waiting
// instead with async_wait(wait_read) costs an epoll_ctl for each wait in
// place of the failed receive (Asio 1.81 re-arms the descriptor then).
//
// It works on Asio's own reactor operation, which Asio does not publish
// (Boost 1.81, the stack's fixed version): the operation is Asio's receive
// operation with another perform step. It is used only with the epoll
// reactor, and only for reads without a cancellation slot (the socket's
// own read serves the others, with its per-operation cancellation).

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include <boost/asio/detail/config.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define QM_INQ_READ 1
#include <boost/asio/detail/bind_handler.hpp>
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/fenced_block.hpp>
#include <boost/asio/detail/handler_alloc_helpers.hpp>
#include <boost/asio/detail/handler_work.hpp>
#include <boost/asio/detail/reactor_op.hpp>
#endif

namespace qm::net::inq {

namespace asio = boost::asio;
using Socket = asio::ip::tcp::socket;

#if defined(QM_INQ_READ)

using Reactor = asio::detail::epoll_reactor;

// Asks the kernel to report the bytes left after each read; false when it
// will not (the reads then behave as Asio's own).
inline bool enable(Socket& socket) noexcept {
  const int on = 1;
  return ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_INQ, &on, sizeof on) == 0;
}

// The reactor that serves the socket's context.
inline Reactor& reactor_of(Socket& socket) {
  return asio::use_service<Reactor>(asio::query(socket.get_executor(), asio::execution::context));
}

namespace detail {

// The socket's implementation (its descriptor and its reactor record),
// which basic_socket keeps protected: a pointer to the member formed in a
// derived class may be applied to any socket.
struct ImplAccess : Socket {
  static constexpr auto member = &ImplAccess::impl_;
};

class ReadBase : public asio::detail::reactor_op {
 public:
  ReadBase(int socket, asio::mutable_buffer buffer, func_type complete)
      : reactor_op(boost::system::error_code(), &ReadBase::do_perform, complete),
        socket_(socket),
        buffer_(buffer) {}

  // Runs under the reactor's lock on the descriptor, where Asio's receive
  // runs: readiness reported after it turns the receive back on.
  static status do_perform(reactor_op* base) {
    auto* o = static_cast<ReadBase*>(base);
    iovec piece{o->buffer_.data(), o->buffer_.size()};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &piece;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    for (;;) {
      const ssize_t n = ::recvmsg(o->socket_, &message, MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return not_done;
        o->ec_ = boost::system::error_code(errno, asio::error::get_system_category());
        return done;
      }
      if (n == 0) {
        // The end of the stream, as Asio reports it (the buffer is never
        // empty here: the stream answers an empty read itself).
        o->ec_ = asio::error::eof;
        return done_and_exhausted;
      }
      o->bytes_transferred_ = static_cast<std::size_t>(n);
      for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != IPPROTO_TCP || c->cmsg_type != TCP_CM_INQ) continue;
        int left = 0;
        std::memcpy(&left, CMSG_DATA(c), sizeof left);
        return left == 0 ? done_and_exhausted : done;
      }
      return done;
    }
  }

 private:
  int socket_;
  asio::mutable_buffer buffer_;
};

// As Asio's reactive_socket_recv_op: the handler, its outstanding work, and
// the completion that frees the operation before the handler runs.
template <class Handler, class IoExecutor>
class Read : public ReadBase {
 public:
  BOOST_ASIO_DEFINE_HANDLER_PTR(Read);

  Read(int socket, asio::mutable_buffer buffer, Handler& handler, const IoExecutor& io_ex)
      : ReadBase(socket, buffer, &Read::do_complete), handler_(std::move(handler)), work_(handler_, io_ex) {}

  static void do_complete(void* owner, asio::detail::operation* base, const boost::system::error_code&,
                          std::size_t) {
    auto* o = static_cast<Read*>(base);
    ptr p = {std::addressof(o->handler_), o, o};
    asio::detail::handler_work<Handler, IoExecutor> w(std::move(o->work_));
    asio::detail::binder2<Handler, boost::system::error_code, std::size_t> handler(o->handler_, o->ec_,
                                                                                   o->bytes_transferred_);
    p.h = std::addressof(handler.handler_);
    p.reset();
    if (owner) {
      asio::detail::fenced_block b(asio::detail::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

 private:
  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
};

}  // namespace detail

// Reads into `buffer` (not empty) as socket.async_read_some would; the
// handler must have no cancellation slot.
template <class Handler>
void async_read(Socket& socket, Reactor& reactor, asio::mutable_buffer buffer, Handler handler) {
  auto& impl = (socket.*detail::ImplAccess::member).get_implementation();
  using Op = detail::Read<Handler, Socket::executor_type>;
  typename Op::ptr p = {std::addressof(handler), Op::ptr::allocate(handler), nullptr};
  p.p = new (p.v) Op(impl.socket_, buffer, handler, socket.get_executor());
  // A closed socket has no reactor record: the reactor completes the read
  // at once with bad_descriptor, as the socket's own read would.
  reactor.start_op(Reactor::read_op, impl.socket_, impl.reactor_data_, p.p, false, true);
  p.v = p.p = nullptr;
}

#endif

}  // namespace qm::net::inq
