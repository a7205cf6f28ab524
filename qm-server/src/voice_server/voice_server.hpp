#pragma once

// The voice relay's shared state: the voice socket and port, each member's
// voice token and registered UDP address, and the members of every voice
// channel. The WebSocket voice requests change it; the relay loop reads it
// for every audio frame and registers addresses on handshakes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "base/app_error.hpp"

namespace qm::voice {

// Same family, IP address and port, and for IPv6 the same flow information
// and scope id.
bool same_udp_address(const boost::asio::ip::udp::endpoint& a, const boost::asio::ip::udp::endpoint& b);

// Every operation is safe from any thread. One reader-writer lock guards the
// maps; no operation holds it for more than a few map look-ups, and none
// waits on I/O while holding it, so the WebSocket side calls them directly
// from its tasks.
class VoiceServer {
 public:
  // `socket`: the voice socket start-up bound; `port`: the configured voice
  // port, which clients are told.
  VoiceServer(boost::asio::ip::udp::socket socket, std::uint16_t port);
  VoiceServer(const VoiceServer&) = delete;
  VoiceServer& operator=(const VoiceServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Only the relay loop uses the socket.
  boost::asio::ip::udp::socket& socket() { return socket_; }

  // --- The voice requests of the WebSocket side -----------------------------

  // Makes a new voice token for the user (the text of a random UUID version
  // 4), replacing any earlier one, and forgets the user's registered
  // address: the client's audio is relayed again only after a handshake that
  // carries this token. Called when a member joins a voice channel or has its
  // voice session restored at log-in; the token goes to that member's client.
  // Fails only when the system's secure random source does.
  AppResult<std::string> issue_voice_token(std::int64_t user_id);

  // Lists the user among the members of the channel, after those already
  // there; a user already listed keeps its place. `can_speak` is whether the
  // member holds speak_voice on the channel: the audio of a member without it
  // is not relayed, while it still hears the others. Adding a listed member
  // again records the flag given last.
  void add_voice_participant(std::int64_t user_id, std::int64_t channel_id, bool can_speak);

  // Takes the user off the channel's list (dropping the channel when nobody
  // is left) and forgets the user's token and address, also when the user
  // was not listed there. Called whenever a member's stored voice session is
  // removed: on leaving a voice channel and when its last session ends.
  void remove_voice_participant(std::int64_t user_id, std::int64_t channel_id);

  // Takes the user off every channel's list (dropping the channels left
  // empty), forgets its token and address and prints "Disconnected user {}
  // from voice server" on standard output. Called when a user is deleted,
  // kicked or banned.
  void disconnect_voice_user(std::int64_t user_id);

  // Voice channels with at least one member.
  std::size_t active_channel_count() const;

  // --- The relay loop ------------------------------------------------------

  // A handshake: registers `from` as the user's address when `token` equals
  // the user's current voice token (compared in constant time); otherwise
  // nothing changes. True when registered.
  bool accept_handshake(std::int64_t user_id, std::string_view token, const boost::asio::ip::udp::endpoint& from);

  // Where an audio frame of `user_id` for `channel_id` that came from `from`
  // goes: false when it is not relayed at all (the user has no registered
  // address or another one, is not a member of that channel, or may not
  // speak there); otherwise true with `out` holding the registered addresses
  // of the channel's other members, in list order (members without an address
  // are left out). `out` is cleared first and its storage reused.
  bool audio_destinations(std::int64_t user_id, std::int64_t channel_id, const boost::asio::ip::udp::endpoint& from,
                          std::vector<boost::asio::ip::udp::endpoint>& out) const;

 private:
  struct Member {
    std::int64_t user_id = 0;
    bool can_speak = false;
  };
  // A user has an entry while it holds a token; the address comes with the
  // first handshake that carries that token.
  struct Credentials {
    std::string token;
    std::optional<boost::asio::ip::udp::endpoint> address;
  };

  boost::asio::ip::udp::socket socket_;
  const std::uint16_t port_;

  mutable std::shared_mutex mutex_;
  std::unordered_map<std::int64_t, Credentials> users_;
  // Never holds an empty list.
  std::unordered_map<std::int64_t, std::vector<Member>> channel_members_;
};

}  // namespace qm::voice
