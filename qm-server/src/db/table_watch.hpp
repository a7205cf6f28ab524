#pragma once

// A count that moves whenever a committed change reached one of a few
// tables, whoever made it: what a cache of those tables' rows compares
// against, so that no writer has to remember to drop the cache.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::db {

class TableWatch {
 public:
  explicit TableWatch(std::vector<std::string> tables) : tables_(std::move(tables)) {}
  TableWatch(const TableWatch&) = delete;
  TableWatch& operator=(const TableWatch&) = delete;

  bool watches(std::string_view table) const {
    for (const std::string& watched : tables_)
      if (watched == table) return true;
    return false;
  }

  // Read it before reading the tables: rows read after a count are at least
  // as new as that count, so a cache labelled with it is dropped at the
  // next change.
  std::uint64_t generation() const { return generation_.load(std::memory_order_acquire); }

  // Called once the change is visible to other connections (its
  // connection was given back to the pool after the commit).
  void changed() { generation_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  std::vector<std::string> tables_;
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace qm::db
