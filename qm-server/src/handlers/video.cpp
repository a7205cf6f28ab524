/*
 * Handles video stream requests and announces stream changes on channel broadcasts.
 * handle_video_request dispatches on the request's variant. A start checks JoinVoice for the
 * channel, registers the stream with the video server and publishes StreamStarted; a stop removes
 * it and tells existing followers. With no video server configured, starts and tokens do nothing
 * and stream lists come back empty, but a stop is still announced. active_streams_message is also
 * sent to a member who joins voice, and stop_video_of_user runs when a user's sessions end.
 */
#include "handlers/video.hpp"

#include "db/permissions.hpp"
#include "session/registry.hpp"
#include "video_server/video_server.hpp"

namespace qm::handlers {

namespace {

ServerMessage video_message(VideoResponse response) {
  return ServerMessage(ServerMessage::VideoResponse{std::move(response)});
}

// Only a channel somebody follows has a broadcast; nobody would hear a
// message on a new one, and random channel ids must not grow the map.
void tell_followers(const session::AppState& state, std::int64_t channel_id, ServerMessage message) {
  if (auto broadcast = state.channel_broadcasts->get(channel_id)) session::publish(*broadcast, std::move(message));
}

Task<void> start_stream(SessionContext& session, VideoRequest::StartStream request) {
  session::AppState& state = session.state;
  const std::int64_t user_id = session.current_user->id;
  // The check is for the stream's own channel. A store error is treated the same as a denial.
  auto granted = co_await db::check_permission(state.db, user_id, db::Permission::JoinVoice, request.channel_id);
  // Refused without a word.
  if (!granted || !*granted || !state.video_server) co_return;
  state.video_server->register_stream(user_id, request.channel_id, request.is_screen);
  auto broadcast = session::get_channel_broadcast(state, request.channel_id);
  session::publish(broadcast, video_message(VideoResponse(
                                  VideoResponse::StreamStarted{user_id, request.channel_id, request.is_screen})));
}

}  // namespace

// Without a video server the list is empty rather than missing, so the caller always has a message
// to send.
ServerMessage active_streams_message(const session::AppState& state, std::int64_t channel_id) {
  std::vector<ActiveStream> streams;
  if (state.video_server) {
    for (const auto& [streamer, stream] : state.video_server->streams_in_channel(channel_id))
      streams.emplace_back(streamer, stream.channel_id, stream.is_screen);
  }
  return video_message(VideoResponse(VideoResponse::ActiveStreams{std::move(streams)}));
}

void stop_video_of_user(session::AppState& state, std::int64_t user_id) {
  if (!state.video_server) return;
  // StreamStopped goes out only if the user has a stream, but the relay disconnect happens either
  // way.
  if (auto stream = state.video_server->stream_of(user_id)) {
    tell_followers(state, stream->channel_id,
                   video_message(VideoResponse(VideoResponse::StreamStopped{user_id, stream->channel_id})));
  }
  state.video_server->disconnect_video_user(user_id);
}

Task<void> handle_video_request(SessionContext& session, VideoRequest request) {
  session::AppState& state = session.state;
  const std::int64_t user_id = session.current_user->id;
  if (auto* start = std::get_if<VideoRequest::StartStream>(&request.value)) {
    co_await start_stream(session, *start);
  } else if (auto* stop = std::get_if<VideoRequest::StopStream>(&request.value)) {
    // The stop is announced even when no stream was registered or no relay exists. It uses the
    // channel named in the request, not the channel the stream was registered on.
    if (state.video_server) state.video_server->remove_stream(user_id);
    tell_followers(state, stop->channel_id,
                   video_message(VideoResponse(VideoResponse::StreamStopped{user_id, stop->channel_id})));
  } else if (auto* list = std::get_if<VideoRequest::GetActiveStreams>(&request.value)) {
    ServerMessage out = active_streams_message(state, list->channel_id);
    co_await session.reply(std::move(out));
  } else if (std::holds_alternative<VideoRequest::GetToken>(request.value)) {
    // Without a relay, a token request gets no reply.
    if (!state.video_server) co_return;
    std::string token = state.video_server->issue_video_token(user_id);
    ServerMessage out = video_message(VideoResponse(VideoResponse::Token{std::move(token)}));
    co_await session.reply(std::move(out));
  }
  // Watching and unwatching go over the video relay itself.
}

}  // namespace qm::handlers
