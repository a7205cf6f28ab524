// The address-ban check's answers kept between changes of ip_bans.

#include "db/ip_ban_cache.hpp"

namespace qm::db {

std::optional<std::optional<std::string>> IpBanCache::find(const std::string& ip, const std::string& now) const {
  const std::uint64_t current = watch_->generation();
  std::lock_guard lock(mutex_);
  if (!filled_ || generation_ != current) return std::nullopt;
  // A ban ended: the store purges it (the same comparison as its statement).
  if (earliest_end_ && *earliest_end_ < now) return std::nullopt;
  auto found = answers_.find(ip);
  if (found == answers_.end()) return std::nullopt;
  return found->second;
}

void IpBanCache::fill(std::uint64_t generation, const std::string& ip, std::optional<std::string> reason,
                      std::optional<std::string> earliest_end) {
  std::lock_guard lock(mutex_);
  // The table changed after the read: the answer may be stale already.
  if (generation != watch_->generation()) return;
  if (!filled_ || generation_ != generation || answers_.size() >= kMaxAddresses) {
    answers_.clear();
    filled_ = true;
    generation_ = generation;
    earliest_end_ = std::move(earliest_end);
  }
  answers_.insert_or_assign(ip, std::move(reason));
}

}  // namespace qm::db
