#pragma once

// The video relay's event lines (streams, subscriptions, key-frame requests).
// Each line names users by their display names, which come from the store;
// the relay hands its events to one worker that looks the names up and writes
// the lines in the order the events happened, so forwarding never waits for
// the store.

#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "runtime/bounded_queue.hpp"
#include "video_server/video_server.hpp"

namespace qm::video {

struct VideoEvent {
  enum class Kind { StreamStarted, StreamStopped, Subscribed, Resubscribed, Unsubscribed, KeyframeForwarded };
  Kind kind = Kind::StreamStarted;
  std::int64_t user_id = 0;    // the streamer of a start or stop; else the viewer who asked
  std::int64_t other_id = 0;   // the channel of a start; the streamer otherwise
  std::uint8_t quality = 0;
};

// Lines waiting for their names; when the store falls this far behind,
// further lines are dropped.
inline constexpr std::size_t kEventLogCapacity = 4096;

class EventLog {
 public:
  EventLog(std::shared_ptr<const VideoServer> server, runtime::QueueSender<VideoEvent> sender)
      : server_(std::move(server)), sender_(std::move(sender)) {}

  void stream_started(std::int64_t streamer_id, std::int64_t channel_id) {
    add({VideoEvent::Kind::StreamStarted, streamer_id, channel_id});
  }
  void stream_stopped(std::int64_t streamer_id) { add({VideoEvent::Kind::StreamStopped, streamer_id}); }
  void subscribed(std::int64_t viewer_id, std::int64_t streamer_id, std::uint8_t quality) {
    add({VideoEvent::Kind::Subscribed, viewer_id, streamer_id, quality});
  }
  void resubscribed(std::int64_t viewer_id, std::int64_t streamer_id, std::uint8_t quality) {
    add({VideoEvent::Kind::Resubscribed, viewer_id, streamer_id, quality});
  }
  void unsubscribed(std::int64_t viewer_id, std::int64_t streamer_id, std::uint8_t quality) {
    add({VideoEvent::Kind::Unsubscribed, viewer_id, streamer_id, quality});
  }
  void keyframe_forwarded(std::int64_t requester_id, std::int64_t streamer_id) {
    add({VideoEvent::Kind::KeyframeForwarded, requester_id, streamer_id});
  }

 private:
  void add(const VideoEvent& event) {
    if (server_->logs_events()) (void)sender_.try_send(event);
  }

  std::shared_ptr<const VideoServer> server_;
  runtime::QueueSender<VideoEvent> sender_;
};

// Starts the worker that writes the lines of the returned log's events.
EventLog start_event_log(const boost::asio::any_io_executor& executor, std::shared_ptr<VideoServer> server);

}  // namespace qm::video
