#include "main/relay_sockets.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>

#include "logging/os_error.hpp"

namespace qm::app {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

std::string system_text(const boost::system::error_code& error) {
  if (error.category() == boost::system::system_category() ||
      error.category() == boost::system::generic_category())
    return log::os_error_text(std::error_code(error.value(), std::system_category()));
  return error.message();
}

udp::endpoint all_interfaces(std::uint16_t port) {
  return udp::endpoint(asio::ip::address_v4::any(), port);
}

// A restarted server is a new process started from this one: it must not
// inherit the ports it is about to bind.
void open_for_this_process(udp::socket& socket, const udp::endpoint& endpoint,
                           boost::system::error_code& error) {
  socket.open(endpoint.protocol(), error);
  if (error) return;
  const int fd = socket.native_handle();
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0)
    error.assign(errno, boost::system::system_category());
}

// The forcing option passes the system's ceiling but needs the privilege to
// do so; without it the plain option gets what the ceiling allows. A refusal
// of both keeps the system's size.
void ask_for_buffer(udp::socket& socket, int forcing_option, int plain_option) {
  const int bytes = kVideoSocketBufferBytes;
  if (::setsockopt(socket.native_handle(), SOL_SOCKET, forcing_option, &bytes, sizeof bytes) == 0) return;
  (void)::setsockopt(socket.native_handle(), SOL_SOCKET, plain_option, &bytes, sizeof bytes);
}

}  // namespace

Result<udp::socket, std::string> bind_voice_socket(asio::io_context& io, std::uint16_t port) {
  const udp::endpoint endpoint = all_interfaces(port);
  udp::socket socket(io);
  boost::system::error_code error;
  open_for_this_process(socket, endpoint, error);
  if (!error) socket.bind(endpoint, error);
  if (error) return Err(system_text(error));
  return socket;
}

Result<udp::socket, std::string> bind_video_socket(asio::io_context& io, std::uint16_t port) {
  const udp::endpoint endpoint = all_interfaces(port);
  udp::socket socket(io);
  boost::system::error_code error;
  // No address reuse: with it, any local process could bind the same port
  // with reuse too and take part of the traffic.
  open_for_this_process(socket, endpoint, error);
  if (error) return Err(system_text(error));
  // Bursts of key frames need room; without it they are only dropped earlier.
  ask_for_buffer(socket, SO_RCVBUFFORCE, SO_RCVBUF);
  ask_for_buffer(socket, SO_SNDBUFFORCE, SO_SNDBUF);
  socket.bind(endpoint, error);
  if (!error) socket.non_blocking(true, error);
  if (error) return Err(system_text(error));
  return socket;
}

}  // namespace qm::app
