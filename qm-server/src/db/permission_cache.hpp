#pragma once

#include <cstddef>

namespace qm::db {

// Each user's grants (server-wide and per channel), so that a permission
// check seldom needs the grants query. Least recently used entries leave
// first once `capacity` users are held; nothing on disk records it.
class PermissionCache {
 public:
  explicit PermissionCache(std::size_t capacity) : capacity_(capacity) {}

  std::size_t capacity() const noexcept { return capacity_; }

 private:
  std::size_t capacity_;
};

}  // namespace qm::db
