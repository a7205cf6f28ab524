#include "main/relay_sockets.hpp"

#include <fcntl.h>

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
  open_for_this_process(socket, endpoint, error);
  if (!error) socket.set_option(asio::socket_base::reuse_address(true), error);
  if (error) return Err(system_text(error));
  // Bursts of key frames need room; without it they are only dropped earlier.
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::receive_buffer_size(kVideoSocketBufferBytes), ignored);
  socket.set_option(asio::socket_base::send_buffer_size(kVideoSocketBufferBytes), ignored);
  socket.bind(endpoint, error);
  if (!error) socket.non_blocking(true, error);
  if (error) return Err(system_text(error));
  return socket;
}

}  // namespace qm::app
