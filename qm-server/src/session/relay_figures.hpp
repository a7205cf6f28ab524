#pragma once

// What the WebSocket side reads of the voice and video relays: their UDP
// ports for a new session, and how busy they are for the metrics. Kept in one
// place so that the relays' own state is reached from here only.

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "session/app_state.hpp"

namespace qm::session {

struct RelayPorts {
  std::uint16_t voice = 0;
  std::uint16_t video = 0;
};

// The ports the relays are bound to; 0 for a relay the server runs without.
RelayPorts relay_ports(const AppState& state);

// Voice channels with at least one member, and users streaming video; 0 for
// a relay the server runs without.
boost::asio::awaitable<std::uint64_t> active_voice_channels(const AppState& state);
std::uint64_t active_video_streams(const AppState& state);

}  // namespace qm::session
