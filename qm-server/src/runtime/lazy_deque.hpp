#pragma once

// A first-in first-out list that holds no memory while it is empty. A
// std::deque allocates its index and a first block (about 600 bytes) as
// soon as it exists and keeps them when drained; every connection has three
// queues that are empty nearly all of the time.

#include <cstddef>
#include <deque>
#include <memory>
#include <utility>

namespace qm::runtime {

template <class T>
class LazyDeque {
 public:
  bool empty() const noexcept { return !items_ || items_->empty(); }
  std::size_t size() const noexcept { return items_ ? items_->size() : 0; }
  void push_back(T value) {
    if (!items_) items_ = std::make_unique<std::deque<T>>();
    items_->push_back(std::move(value));
  }
  // Only when not empty.
  T& front() { return items_->front(); }
  void pop_front() {
    items_->pop_front();
    if (items_->empty()) items_.reset();
  }
  void clear() noexcept { items_.reset(); }
  void swap(LazyDeque& other) noexcept { items_.swap(other.items_); }

 private:
  std::unique_ptr<std::deque<T>> items_;
};

}  // namespace qm::runtime
