/*
 * Keeps the refresh entries in a multimap ordered by due time, plus a per-user list of that map's
 * iterators, so forget_if can drop a user's entries without a scan; multimap iterators stay valid
 * across other inserts and erases. add tells the caller when to start a serving task, and take_due
 * hands that task the due entries until the schedule empties. At that point served_ drops, so the
 * next add starts another task. Signals are raised only after the lock is released.
 */
#include "session/token_refreshes.hpp"

#include <algorithm>

#include "runtime/wake_signal.hpp"

namespace qm::session {

bool TokenRefreshes::add(Entry entry) {
  std::shared_ptr<runtime::WakeSignal> raise;
  bool start = false;
  {
    std::lock_guard lock(mutex_);
    // Computed before the emplace: an entry that ties the current earliest is not earlier, so it
    // raises nothing.
    const bool earliest = by_due_.empty() || entry.due < by_due_.begin()->first;
    const std::int64_t user_id = entry.user_id;
    const runtime::Instant due = entry.due;
    auto position = by_due_.emplace(due, std::move(entry));
    by_user_[user_id].push_back(position);
    if (!served_) {
      served_ = true;
      // Drops any signal left by an ended task; the new task attaches its own.
      signal_.reset();
      start = true;
    } else if (earliest) {
      // Locks to null if the serving task has not attached yet or has ended, and then nothing is
      // raised.
      raise = signal_.lock();
    }
  }
  if (raise) raise->raise();
  return start;
}

void TokenRefreshes::attach(std::shared_ptr<runtime::WakeSignal> signal) {
  std::lock_guard lock(mutex_);
  signal_ = signal;
}

void TokenRefreshes::forget_if(std::int64_t user_id, const std::function<bool()>& user_gone) {
  std::shared_ptr<runtime::WakeSignal> raise;
  {
    std::lock_guard lock(mutex_);
    auto found = by_user_.find(user_id);
    if (found == by_user_.end() || !user_gone()) return;
    for (auto position : found->second) by_due_.erase(position);
    by_user_.erase(found);
    // An emptied schedule ends its task (and the task's timer) now rather
    // than when the removed entries would have been due.
    if (by_due_.empty()) raise = signal_.lock();
  }
  if (raise) raise->raise();
}

TokenRefreshes::Taken TokenRefreshes::take_due(runtime::Instant now) {
  Taken taken;
  std::lock_guard lock(mutex_);
  while (!by_due_.empty() && by_due_.begin()->first <= now) {
    auto first = by_due_.begin();
    auto user = by_user_.find(first->second.user_id);
    if (user != by_user_.end()) {
      std::erase(user->second, first);
      if (user->second.empty()) by_user_.erase(user);
    }
    taken.due.push_back(std::move(first->second));
    by_due_.erase(first);
  }
  if (by_due_.empty()) {
    // Cleared under the same lock as the emptiness test, so any add after this returns true.
    served_ = false;
    signal_.reset();
  } else {
    taken.next = by_due_.begin()->first;
  }
  return taken;
}

std::size_t TokenRefreshes::size() const {
  std::lock_guard lock(mutex_);
  return by_due_.size();
}

bool TokenRefreshes::served() const {
  std::lock_guard lock(mutex_);
  return served_;
}

}  // namespace qm::session
