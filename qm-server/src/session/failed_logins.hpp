#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qm::session {

// Counts failed log-ins per client address in fixed 60-second windows. The
// tenth failure inside one window asks for a ban and forgets the address, so
// counting starts afresh afterwards.
class FailedLoginTracker {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr auto kWindow = std::chrono::seconds(60);
  static constexpr std::uint32_t kThreshold = 10;

  // True when this failure calls for a ban of the address.
  bool record(std::string_view address, Clock::time_point now = Clock::now());
  // After a successful log-in, or when a ban of the address is lifted.
  void forget(std::string_view address);
  std::size_t size() const;

 private:
  struct Entry {
    std::uint32_t count = 0;
    Clock::time_point window_start;
  };

  // Entries whose window has passed count for nothing; dropping them keeps
  // the table bounded by the addresses seen in the last minute.
  void prune(Clock::time_point now);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  Clock::time_point last_prune_{};
};

}  // namespace qm::session
