#include "session/relay_figures.hpp"

namespace qm::session {

// The relays' shared states are not part of the server yet (the state holds
// none), so every figure is 0 until they are; then these read them.

RelayPorts relay_ports(const AppState& /*state*/) { return {}; }

boost::asio::awaitable<std::uint64_t> active_voice_channels(const AppState& /*state*/) { co_return 0; }

std::uint64_t active_video_streams(const AppState& /*state*/) { return 0; }

}  // namespace qm::session
