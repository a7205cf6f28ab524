/*
 * Keeps the voice relay's membership and credential maps behind one reader-writer lock. The
 * WebSocket side writes them under the exclusive lock: token issue, joining, leaving and
 * disconnecting. The relay loop takes the exclusive lock only to register a handshake's address,
 * and the shared lock in audio_destinations for each frame. A user's audio flows only after the
 * calls happen in this order: issue_voice_token, a handshake carrying that token, then
 * add_voice_participant with can_speak true.
 */
#include "voice_server/voice_server.hpp"

#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "crypto/secure_random.hpp"
#include "logging/log.hpp"
#include "udp/batch_sender.hpp"

namespace qm::voice {

namespace {

using boost::asio::ip::udp;

// CRYPTO_memcmp compares a fixed count of bytes, so the lengths must match first; otherwise it
// would read past the shorter token.
bool same_token(std::string_view held, std::string_view given) {
  // The length of a token is no secret: every token is 36 characters.
  return held.size() == given.size() && CRYPTO_memcmp(held.data(), given.data(), held.size()) == 0;
}

}  // namespace

bool same_udp_address(const udp::endpoint& a, const udp::endpoint& b) {
  return qm::udp::same_destination(a.data(), a.size(), b.data(), b.size());
}

VoiceServer::VoiceServer(udp::socket socket, std::uint16_t port) : socket_(std::move(socket)), port_(port) {}

AppResult<std::string> VoiceServer::issue_voice_token(std::int64_t user_id) {
  // The random source is read before the lock is taken, so a slow or failing read never blocks the
  // relay; on failure the error is returned and no state changes.
  auto token = db::random_uuid_v4();
  if (!token) return token;
  std::unique_lock lock(mutex_);
  // operator[] creates the user's entry on first issue.
  Credentials& entry = users_[user_id];
  entry.token = *token;
  // Clearing the address makes audio_destinations reject this user's frames until a handshake with
  // the new token arrives.
  entry.address.reset();
  return token;
}

void VoiceServer::add_voice_participant(std::int64_t user_id, std::int64_t channel_id, bool can_speak) {
  std::unique_lock lock(mutex_);
  std::vector<Member>& members = channel_members_[channel_id];
  // Searching before pushing keeps each user at most once per channel list.
  auto found = std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.user_id == user_id; });
  if (found != members.end()) {
    found->can_speak = can_speak;
  } else {
    members.push_back(Member{user_id, can_speak});
  }
}

void VoiceServer::remove_voice_participant(std::int64_t user_id, std::int64_t channel_id) {
  std::unique_lock lock(mutex_);
  drop_member(user_id, channel_id);
  // Erased even when the user was not listed in this channel, so the token dies with any removed
  // session.
  users_.erase(user_id);
}

void VoiceServer::remove_channel_member(std::int64_t user_id, std::int64_t channel_id) {
  std::unique_lock lock(mutex_);
  drop_member(user_id, channel_id);
}

// Callers hold the exclusive lock. Erasing an emptied channel keeps the map free of empty lists,
// which is what lets active_channel_count equal channels with members.
void VoiceServer::drop_member(std::int64_t user_id, std::int64_t channel_id) {
  if (auto channel = channel_members_.find(channel_id); channel != channel_members_.end()) {
    std::erase_if(channel->second, [&](const Member& m) { return m.user_id == user_id; });
    if (channel->second.empty()) channel_members_.erase(channel);
  }
}

void VoiceServer::disconnect_voice_user(std::int64_t user_id) {
  {
    std::unique_lock lock(mutex_);
    for (auto channel = channel_members_.begin(); channel != channel_members_.end();) {
      std::erase_if(channel->second, [&](const Member& m) { return m.user_id == user_id; });
      // erase returns the following iterator, which keeps the loop valid while channels are
      // removed.
      channel = channel->second.empty() ? channel_members_.erase(channel) : std::next(channel);
    }
    users_.erase(user_id);
  }
  // Printed after the lock's scope ends, so the console write never holds up the relay.
  log::print_line("Disconnected user " + std::to_string(user_id) + " from voice server");
}

std::size_t VoiceServer::active_channel_count() const {
  std::shared_lock lock(mutex_);
  return channel_members_.size();
}

bool VoiceServer::accept_handshake(std::int64_t user_id, std::string_view token, const udp::endpoint& from) {
  std::unique_lock lock(mutex_);
  auto user = users_.find(user_id);
  if (user == users_.end() || !same_token(user->second.token, token)) return false;
  // A later valid handshake from another address replaces the earlier one.
  user->second.address = from;
  return true;
}

bool VoiceServer::audio_destinations(std::int64_t user_id, std::int64_t channel_id, const udp::endpoint& from,
                                     std::vector<udp::endpoint>& out) const {
  // Cleared before any check, so every false return leaves out empty.
  out.clear();
  std::shared_lock lock(mutex_);
  auto sender = users_.find(user_id);
  // The frame must come from the exact registered address; a datagram naming this user from
  // anywhere else is not relayed.
  if (sender == users_.end() || !sender->second.address || !same_udp_address(*sender->second.address, from))
    return false;
  auto channel = channel_members_.find(channel_id);
  if (channel == channel_members_.end()) return false;
  const std::vector<Member>& members = channel->second;
  auto self = std::find_if(members.begin(), members.end(), [&](const Member& m) { return m.user_id == user_id; });
  if (self == members.end() || !self->can_speak) return false;
  for (const Member& member : members) {
    if (member.user_id == user_id) continue;
    auto user = users_.find(member.user_id);
    // Members without a token or address are skipped, so the result can be true with out empty.
    if (user != users_.end() && user->second.address) out.push_back(*user->second.address);
  }
  return true;
}

}  // namespace qm::voice
