/*
 * Runs one writer coroutine per event log. The relay pushes events through EventLog into a bounded
 * queue. The writer takes them one at a time, awaits the display names from the server, and writes
 * each line before reading the next, so lines keep queue order. The writer holds the server's
 * shared pointer for as long as it runs.
 */
#include "video_server/event_log.hpp"

#include <string>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "runtime/spawn.hpp"

namespace qm::video {

namespace {

namespace asio = boost::asio;

// Start and stop lines need only the streamer's name; every other kind also looks up other_id as
// the streamer.
asio::awaitable<std::string> describe(VideoServer& server, const VideoEvent& event) {
  using K = VideoEvent::Kind;
  const unsigned quality = event.quality;
  std::string user = co_await server.resolve_log_name(event.user_id);
  if (event.kind == K::StreamStarted)
    co_return fmt::format("[Video] Stream START: User {} in channel {}", user, event.other_id);
  if (event.kind == K::StreamStopped) co_return fmt::format("[Video] Stream STOP: User {}", user);
  std::string streamer = co_await server.resolve_log_name(event.other_id);
  switch (event.kind) {
    case K::Subscribed:
      co_return fmt::format("[Video] User {} SUBSCRIBED to {} (quality={})", user, streamer, quality);
    case K::Resubscribed:
      co_return fmt::format(
          "[Video] User {} re-asserted subscription to {} (quality={}) — already subscribed, no demand change",
          user, streamer, quality);
    case K::Unsubscribed:
      co_return fmt::format("[Video] User {} UNSUBSCRIBED from {} (quality={})", user, streamer, quality);
    // Of the declared kinds, only KeyframeForwarded reaches this case.
    default:
      co_return fmt::format("[Video] User {} requested KEYFRAME from {} — forwarded", user, streamer);
  }
}

asio::awaitable<void> write_event_lines(std::shared_ptr<VideoServer> server,
                                        runtime::QueueReceiver<VideoEvent> events) {
  // Ends when receive yields no event.
  while (std::optional<VideoEvent> event = co_await events.receive()) {
    std::string line = co_await describe(*server, *event);
    server->write_log_line(std::move(line));
  }
}

}  // namespace

EventLog start_event_log(const asio::any_io_executor& executor, std::shared_ptr<VideoServer> server) {
  // Created first, so the returned log's sender and the spawned writer's receiver share one queue.
  auto [sender, receiver] = runtime::make_bounded_queue<VideoEvent>(kEventLogCapacity);
  auto writer = write_event_lines(server, std::move(receiver));
  runtime::spawn_logged(executor, std::move(writer), log::kVideo, "video event lines");
  return EventLog(std::move(server), std::move(sender));
}

}  // namespace qm::video
