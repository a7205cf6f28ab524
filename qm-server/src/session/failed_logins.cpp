/*
 * Counts failed log-ins per address behind one mutex, with stale entries pruned at most once a
 * minute.
 */
#include "session/failed_logins.hpp"

namespace qm::session {

bool FailedLoginTracker::record(std::string_view address, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  prune(now);
  // A new address starts at count 0 with its window opening now, so its first failure counts 1.
  auto [it, inserted] = entries_.try_emplace(std::string(address), Entry{0, now});
  Entry& entry = it->second;
  // Exactly 60 seconds after the window opened still counts inside it.
  if (now - entry.window_start > kWindow) {
    entry.count = 1;
    entry.window_start = now;
  } else {
    ++entry.count;
  }
  // Failures 1 to 9 in one window return false; the tenth reaches kThreshold, returns true and
  // erases the address.
  if (entry.count < kThreshold) return false;
  entries_.erase(it);
  return true;
}

void FailedLoginTracker::forget(std::string_view address) {
  std::lock_guard lock(mutex_);
  entries_.erase(std::string(address));
}

std::size_t FailedLoginTracker::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void FailedLoginTracker::prune(Clock::time_point now) {
  // The full scan runs at most once per window.
  if (now - last_prune_ < kWindow) return;
  last_prune_ = now;
  std::erase_if(entries_, [&](const auto& item) { return now - item.second.window_start > kWindow; });
}

}  // namespace qm::session
