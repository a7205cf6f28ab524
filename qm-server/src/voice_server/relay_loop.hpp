#pragma once

// The voice relay task: reads the voice socket, registers members' addresses
// on handshakes and relays every audio frame, encoded afresh, to the other
// members of its channel.
//
// Budget, once warm: no allocation per datagram; one recvmmsg per batch of
// up to 32 datagrams; per audio frame one decode, one shared hold of the
// state's lock for one look-up per channel member (never across a send) and
// one encode; the sends of all the batch's frames go out together, each
// member's frames of the batch as one segmented send (udp/batch_sender.hpp:
// the kernel's cost per message sent dominates, and a member often gets
// several frames of one batch, one per speaker). Nothing is queued inside
// the server: a batch
// is handled, sends included, before the next is read, and datagrams that
// arrive meanwhile wait in the socket. bench/voice_load measures it, and
// bench/udp_send_bound what the same sends cost with no relay at all.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "voice_server/voice_server.hpp"

namespace qm::voice {

// Datagrams longer than this are dropped unread.
inline constexpr std::size_t kVoiceDatagramBytes = 4096;

// Runs until the socket fails for good (closed, or no socket any more), then
// logs "Voice server error: {}" and ends. Other receive errors do not end it:
// they are logged at most once in ten seconds and reading goes on after a
// short pause. A datagram that is not relayed is dropped silently.
boost::asio::awaitable<void> run_voice_server(std::shared_ptr<VoiceServer> server);

}  // namespace qm::voice
