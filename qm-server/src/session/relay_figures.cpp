#include "session/relay_figures.hpp"

#include "video_server/video_server.hpp"

namespace qm::session {

// The voice relay's shared state is not part of the server yet (the state
// holds none), so its figures are 0 until it is; then these read it.

RelayPorts relay_ports(const AppState& state) {
  RelayPorts ports;
  if (state.video_server) ports.video = state.video_server->port();
  return ports;
}

boost::asio::awaitable<std::uint64_t> active_voice_channels(const AppState& /*state*/) { co_return 0; }

std::uint64_t active_video_streams(const AppState& state) {
  return state.video_server ? state.video_server->active_stream_count() : 0;
}

}  // namespace qm::session
