#include "session/relay_figures.hpp"

#include "voice_server/voice_server.hpp"

namespace qm::session {

// A relay state the server runs without (as some tests build it) reads 0.

RelayPorts relay_ports(const AppState& state) {
  RelayPorts ports;
  if (state.voice_server) ports.voice = state.voice_server->port();
  return ports;
}

boost::asio::awaitable<std::uint64_t> active_voice_channels(const AppState& state) {
  co_return state.voice_server ? state.voice_server->active_channel_count() : 0;
}

std::uint64_t active_video_streams(const AppState& /*state*/) { return 0; }

}  // namespace qm::session
