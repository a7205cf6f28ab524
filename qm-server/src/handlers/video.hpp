#pragma once

// Video stream requests: announcing a stream's start and stop on the
// channel's broadcast, listing a channel's streams and handing out the video
// relay's token. Watching goes over the relay itself.

#include <cstdint>

#include "handlers/session_context.hpp"
#include "protocol/client_message.hpp"

namespace qm::handlers {

Task<void> handle_video_request(SessionContext& session, VideoRequest request);

// At the end of the user's last session: StreamStopped for a running stream
// on its channel's broadcast, then the video relay forgets the user.
void stop_video_of_user(session::AppState& state, std::int64_t user_id);

// VideoResponse ActiveStreams: every active stream of the channel.
ServerMessage active_streams_message(const session::AppState& state, std::int64_t channel_id);

}  // namespace qm::handlers
