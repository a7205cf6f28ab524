#pragma once

// The two UDP sockets of the voice and video relays, bound during start-up so
// that a port in use ends start-up before anything is served. The relays take
// them over when they start; until then datagrams wait in the socket buffers.

#include <cstdint>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/result.hpp"

namespace qm::app {

// Receive and send buffers asked for on the video socket; a system that
// refuses them keeps its own sizes.
inline constexpr int kVideoSocketBufferBytes = 10 * 1024 * 1024;

// Every IPv4 interface, `port`, no socket options. The error is the
// system's text, e.g. "Address already in use (os error 98)".
Result<boost::asio::ip::udp::socket, std::string> bind_voice_socket(boost::asio::io_context& io,
                                                                    std::uint16_t port);

// Every IPv4 interface, `port`, without address reuse, with the large
// buffers, non-blocking. The error is the system's text.
Result<boost::asio::ip::udp::socket, std::string> bind_video_socket(boost::asio::io_context& io,
                                                                    std::uint16_t port);

}  // namespace qm::app
