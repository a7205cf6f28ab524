#pragma once

#include <cstdint>
#include <span>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runtime/async_rw_lock.hpp"

namespace qm::db {

// The ids of the channels marked private: loaded at start-up, extended when a
// private channel is created, and consulted by every permission check that
// names a channel. Each call holds the lock only for its own set operation,
// so a check never holds it while it waits for anything else.
class PrivateChannelSet {
 public:
  PrivateChannelSet() = default;
  PrivateChannelSet(const PrivateChannelSet&) = delete;
  PrivateChannelSet& operator=(const PrivateChannelSet&) = delete;

  boost::asio::awaitable<bool> async_contains(std::int64_t channel_id);
  boost::asio::awaitable<void> async_insert(std::int64_t channel_id);

  // The same, blocking the calling thread: for the store's own threads.
  bool contains(std::int64_t channel_id);
  // One flag per id, all read under one lock.
  std::vector<bool> contains_each(std::span<const std::int64_t> channel_ids);
  void insert(std::span<const std::int64_t> channel_ids);
  void insert(std::int64_t channel_id) { insert(std::span<const std::int64_t>(&channel_id, 1)); }

 private:
  runtime::AsyncRwLock lock_;
  std::unordered_set<std::int64_t> ids_;
};

}  // namespace qm::db
