#pragma once

// A value of which every thread keeps its own copy, for one owner object:
// what lets each I/O thread answer from a copy of shared state checked by an
// atomic stamp, instead of a lock all threads take for every request.
//
// A thread holds the copy of one owner at a time: a thread that reaches the
// slot of another owner (only when several are alive, as in tests) starts
// over from a fresh value, so one owner never reads what another kept.
// Owners are told apart by an id never reused, not by their address.

#include <atomic>
#include <cstdint>
#include <optional>

namespace qm::runtime {

template <class T>
class ThreadSlot {
 public:
  // `make` gives a fresh value (called on the thread that needs one).
  using Make = T (*)();
  explicit ThreadSlot(Make make) : make_(make), id_(next_id()) {}
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  // The calling thread's value for this owner; valid until the thread
  // reaches another owner's slot of the same type.
  T& local() {
    Held& held = held_here();
    if (held.owner != id_) {
      held.value.emplace(make_());
      held.owner = id_;
    }
    return *held.value;
  }

 private:
  struct Held {
    std::uint64_t owner = 0;  // ids start at 1
    std::optional<T> value;
  };
  static Held& held_here() {
    thread_local Held held;
    return held;
  }
  static std::uint64_t next_id() {
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
  }

  Make make_;
  std::uint64_t id_;
};

}  // namespace qm::runtime
