#pragma once

#include <chrono>
#include <functional>

namespace qm::runtime {

using Instant = std::chrono::steady_clock::time_point;

// The monotonic clock, as a value, so tests can substitute their own.
using Clock = std::function<Instant()>;

inline Clock steady_clock() {
  return [] { return std::chrono::steady_clock::now(); };
}

}  // namespace qm::runtime
