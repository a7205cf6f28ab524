#include "session/event_poll.hpp"

#include <array>
#include <random>

#include <boost/asio/this_coro.hpp>

namespace qm::session {

namespace asio = boost::asio;

bool ChannelStreams::contains(std::int64_t channel_id) const {
  for (const auto& entry : entries_)
    if (entry.first == channel_id) return true;
  return false;
}

bool ChannelStreams::add(std::int64_t channel_id, ServerBroadcastReceiver receiver) {
  if (contains(channel_id)) return false;
  entries_.emplace_back(channel_id, std::move(receiver));
  return true;
}

std::vector<std::int64_t> ChannelStreams::ids() const {
  std::vector<std::int64_t> out;
  out.reserve(entries_.size());
  for (const auto& entry : entries_) out.push_back(entry.first);
  return out;
}

void ChannelStreams::remove(std::int64_t channel_id) {
  std::erase_if(entries_, [&](const auto& entry) { return entry.first == channel_id; });
}

namespace {

std::size_t random_below(std::size_t n) {
  thread_local std::minstd_rand generator{std::random_device{}()};
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(generator);
}

BroadcastItem to_item(runtime::BroadcastItem<ws::SharedServerMessage>&& item) {
  if (item.status == runtime::BroadcastStatus::Lagged) return BroadcastLag{item.missed};
  return std::move(item.message);
}

}  // namespace

// One wait over the sources; holds the branches disabled so far. Not a
// coroutine of its own: the wait's only frame is poll_session_events', which
// an idle session keeps for as long as it waits.
class EventPoll final : public runtime::WakeSignal::Bypass {
 public:
  EventPoll(SessionSources& sources, bool channels_enabled, bool admin_enabled) : s_(sources) {
    disabled_[0] = !channels_enabled;
    disabled_[1] = !admin_enabled || !s_.admin;
    disabled_[3] = !s_.keepalive;
  }

  // The next event the sources hold, if any; the signal is reset first, so
  // that a source that fills up meanwhile raises it again and the wait
  // that follows returns at once.
  std::optional<SessionEvent> try_sources() {
    watch_sources();
    s_.wake->reset();
    const std::size_t start = random_below(kBranches);
    for (std::size_t i = 0; i < kBranches; ++i) {
      const std::size_t branch = (start + i) % kBranches;
      if (disabled_[branch]) continue;
      if (auto event = try_branch(branch)) return event;
    }
    if (all_disabled()) return SessionEvent{SessionEvent::AllDisabled{}};
    return std::nullopt;
  }

  // The bypass to set while the session waits, if channel messages may go
  // straight to its client.
  runtime::WakeSignal::Bypass* bypass() { return s_.direct != nullptr && !disabled_[0] ? this : nullptr; }

  // Takes the bypass away when the wait ends, also by the frame's
  // destruction while suspended.
  struct BypassWhileWaiting {
    BypassWhileWaiting(runtime::WakeSignal& signal, runtime::WakeSignal::Bypass* bypass) : signal(signal) {
      signal.set_bypass(bypass);
    }
    ~BypassWhileWaiting() { signal.set_bypass(nullptr); }
    BypassWhileWaiting(const BypassWhileWaiting&) = delete;
    BypassWhileWaiting& operator=(const BypassWhileWaiting&) = delete;
    runtime::WakeSignal& signal;
  };

 private:
  static constexpr std::size_t kBranches = 5;

  bool all_disabled() const {
    for (bool d : disabled_)
      if (!d) return false;
    return true;
  }

  std::optional<SessionEvent> try_branch(std::size_t branch) {
    switch (branch) {
      case 0: {
        auto& entries = s_.channels.entries_;
        const std::size_t count = entries.size();
        if (count == 0) {
          disabled_[0] = true;
          return std::nullopt;
        }
        const std::size_t first = random_below(count);
        std::vector<std::int64_t> closed;
        std::optional<SessionEvent> event;
        for (std::size_t i = 0; i < count && !event; ++i) {
          auto& [channel_id, receiver] = entries[(first + i) % count];
          auto item = receiver.try_receive();
          if (item.status == runtime::BroadcastStatus::Closed) {
            closed.push_back(channel_id);
          } else if (item.status != runtime::BroadcastStatus::Empty) {
            event = SessionEvent{SessionEvent::ChannelBroadcast{channel_id, to_item(std::move(item))}};
          }
        }
        for (std::int64_t id : closed) s_.channels.remove(id);
        if (!event && s_.channels.empty()) disabled_[0] = true;
        return event;
      }
      case 1: {
        auto item = s_.admin->try_receive();
        if (item.status == runtime::BroadcastStatus::Closed) disabled_[1] = true;
        if (item.status == runtime::BroadcastStatus::Empty || item.status == runtime::BroadcastStatus::Closed)
          return std::nullopt;
        return SessionEvent{SessionEvent::AdminBroadcast{to_item(std::move(item))}};
      }
      case 2: {
        auto item = s_.server.try_receive();
        if (item.status == runtime::BroadcastStatus::Message)
          return SessionEvent{SessionEvent::ServerBroadcast{std::move(item.message)}};
        if (item.status != runtime::BroadcastStatus::Empty) disabled_[2] = true;
        return std::nullopt;
      }
      case 3:
        if (s_.keepalive->take_tick()) return SessionEvent{SessionEvent::KeepAliveTick{}};
        return std::nullopt;
      default:
        if (auto item = s_.socket.try_receive()) return SessionEvent{SessionEvent::SocketMessage{std::move(*item)}};
        return std::nullopt;
    }
  }

  // While the session waits: every channel's messages, in order, straight
  // to the client while they are plain messages the session would pass on
  // as they are. Only channel broadcasts raise through here, so nothing of
  // the other sources can be waiting unseen: each raises the signal itself.
  bool serve() override {
    for (auto& entry : s_.channels.entries_) {
      ServerBroadcastReceiver& receiver = entry.second;
      while (receiver.may_have_next()) {
        if (!s_.direct->ready()) return false;
        auto item = receiver.try_take_message([](const ws::SharedServerMessage& m) { return !m.ends_session(); });
        if (item.status != runtime::BroadcastStatus::Message) return false;
        s_.direct->pass_on(*item.message);
      }
    }
    return true;
  }

  // Every enabled source raises the session's signal when it may have
  // something; a source watches it from its first wait on.
  void watch_sources() {
    const auto& wake = s_.wake;
    if (!disabled_[0])
      for (auto& entry : s_.channels.entries_) entry.second.watch(wake);
    if (!disabled_[1]) s_.admin->watch(wake);
    if (!disabled_[2]) s_.server.watch(wake);
    if (!disabled_[3]) s_.keepalive->watch(wake);
    if (!disabled_[4]) s_.socket.watch(wake);
  }

  SessionSources& s_;
  std::array<bool, kBranches> disabled_{};
};

asio::awaitable<SessionEvent> poll_session_events(SessionSources& sources, bool channels_enabled,
                                                  bool admin_enabled) {
  EventPoll poll(sources, channels_enabled, admin_enabled);
  if (!sources.wake) sources.wake = runtime::WakeSignal::create(co_await asio::this_coro::executor);
  for (;;) {
    if (auto event = poll.try_sources()) co_return std::move(*event);
    // While the session waits here, the keep-alive wheel may serve its
    // ticks without waking it.
    if (sources.keepalive) sources.keepalive->set_waiting(true, sources.last_activity);
    {
      EventPoll::BypassWhileWaiting bypass(*sources.wake, poll.bypass());
      co_await sources.wake->wait_until(runtime::Instant::max());
    }
    if (sources.keepalive) sources.keepalive->set_waiting(false, sources.last_activity);
  }
}

}  // namespace qm::session
