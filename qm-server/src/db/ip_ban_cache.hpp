#pragma once

// The address-ban check's answers kept in memory, so that a new connection
// learns whether its address is banned on its own thread instead of in a
// trip to the store's threads (two thread hand-offs and a read lock taken
// and given back, for every connection of a log-in storm). The answers hold
// while ip_bans stays as they were read from it and no ban in it has
// ended: any committed change to the table, by whatever statement of this
// process (a ban added, lifted or purged), moves the watch's count and
// drops them all, and once the earliest end of any ban has passed the next
// check goes to the store, which purges what ended.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "db/table_watch.hpp"

namespace qm::db {

class IpBanCache {
 public:
  explicit IpBanCache(std::shared_ptr<const TableWatch> watch) : watch_(std::move(watch)) {}
  IpBanCache(const IpBanCache&) = delete;
  IpBanCache& operator=(const IpBanCache&) = delete;

  // The reason of the running ban of `ip` (canonical), or none; nullopt
  // when only the store can tell. `now` as now_time_text() writes it.
  std::optional<std::optional<std::string>> find(const std::string& ip, const std::string& now) const;

  // Read before the statement whose answer is filled in.
  std::uint64_t generation() const { return watch_->generation(); }
  // `earliest_end`: the first end of any ban in the table as read, none
  // when it held no ban.
  void fill(std::uint64_t generation, const std::string& ip, std::optional<std::string> reason,
            std::optional<std::string> earliest_end);

 private:
  // Addresses asked about beyond this many start the set over: a flood
  // from many addresses costs a store trip each, as before, and no memory.
  static constexpr std::size_t kMaxAddresses = 4096;

  std::shared_ptr<const TableWatch> watch_;
  mutable std::mutex mutex_;
  bool filled_ = false;
  std::uint64_t generation_ = 0;
  std::optional<std::string> earliest_end_;
  std::unordered_map<std::string, std::optional<std::string>> answers_;
};

}  // namespace qm::db
