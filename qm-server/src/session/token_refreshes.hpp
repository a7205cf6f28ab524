#pragma once

// The pending one-time token refreshes, one entry per log-in, in one
// schedule that a single task serves: a log-in costs an entry (a few dozen
// bytes) instead of a task with its own timer and copy of the server state
// waiting 20 hours. The entries of a user go as soon as the user's last
// session ends, since a refresh with no live session would push nothing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/clock.hpp"

namespace qm::runtime {
class WakeSignal;
}

namespace qm::session {

class TokenRefreshes {
 public:
  struct Entry {
    std::int64_t user_id = 0;
    std::string username;
    std::int64_t token_version = 0;
    runtime::Instant due{};
  };

  // Adds an entry. True when no task serves the schedule: the caller starts
  // one (see attach) and it serves every entry from then on.
  bool add(Entry entry);
  // The serving task's signal, raised when an entry due earlier than all
  // others arrives.
  void attach(std::shared_ptr<runtime::WakeSignal> signal);

  // Drops every entry of the user when `user_gone()` holds, tested under the
  // schedule's lock so that a log-in adding its entry meanwhile keeps it.
  void forget_if(std::int64_t user_id, const std::function<bool()>& user_gone);

  struct Taken {
    std::vector<Entry> due;
    // When the next entry is due. None: the schedule is empty and the
    // serving task must end (the next add starts another).
    std::optional<runtime::Instant> next;
  };
  // For the serving task: the entries due at `now`, in due order.
  Taken take_due(runtime::Instant now);

  std::size_t size() const;
  bool served() const;

 private:
  using ByDue = std::multimap<runtime::Instant, Entry>;

  mutable std::mutex mutex_;
  ByDue by_due_;
  std::unordered_map<std::int64_t, std::vector<ByDue::iterator>> by_user_;
  bool served_ = false;
  // Weak: the serving task owns its signal, whose timer belongs to the
  // task's context and must not outlive it.
  std::weak_ptr<runtime::WakeSignal> signal_;
};

}  // namespace qm::session
