#include "handlers/video.hpp"

// Without the video relay's state in the server there are no streams, no
// tokens to hand out and nothing to stop.

namespace qm::handlers {

Task<void> handle_video_request(SessionContext&, VideoRequest) { co_return; }

void stop_video_of_user(session::AppState&, std::int64_t) {}

ServerMessage active_streams_message(const session::AppState&, std::int64_t) {
  return ServerMessage(ServerMessage::VideoResponse{VideoResponse(VideoResponse::ActiveStreams{})});
}

}  // namespace qm::handlers
