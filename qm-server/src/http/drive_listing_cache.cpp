#include "http/drive_listing_cache.hpp"

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "logging/log.hpp"

namespace qm::http {

namespace {

// What changes a listing: entries made, removed, renamed, written or given
// new attributes (dates, modes), and the watched folder itself going away.
constexpr std::uint32_t kListingChanges = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE |
                                          IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                                          IN_ONLYDIR;

// File systems whose changes may come from elsewhere, without a notice:
// a folder on one of them is never watched, so nothing below it is kept.
bool notices_every_change(int folder) {
  struct statfs fs {};
  if (::fstatfs(folder, &fs) != 0) return false;
  constexpr unsigned long kNetworked[] = {NFS_SUPER_MAGIC,  SMB_SUPER_MAGIC, CIFS_SUPER_MAGIC, 0xFE534D42 /* SMB2 */,
                                          FUSE_SUPER_MAGIC, V9FS_MAGIC,      CEPH_SUPER_MAGIC, 0x5346414F /* AFS */,
                                          0x01161970 /* GFS2 */, 0x7461636f /* OCFS2 */};
  for (unsigned long magic : kNetworked) {
    if (static_cast<unsigned long>(fs.f_type) == magic) return false;
  }
  return true;
}

}  // namespace

DriveListingCache::DriveListingCache(std::size_t folders, std::size_t watches)
    : watch_bound_(watches), entries_(folders) {
  notices_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (notices_ < 0) {
    QM_WARN(log::kHttp, "Drive listings are not kept: no inotify queue ({})", std::strerror(errno));
  }
}

DriveListingCache::~DriveListingCache() {
  if (notices_ >= 0) ::close(notices_);
}

bool DriveListingCache::enabled() const noexcept { return notices_ >= 0; }

int DriveListingCache::notice_descriptor() const noexcept { return notices_; }

std::optional<std::string> DriveListingCache::find(const Key& key, std::uint64_t writes) {
  if (notices_ < 0) return std::nullopt;
  ThreadCopies& copies = copies_.local();
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  if (copies.generation == generation && copies.writes == writes) {
    if (const Body* body = copies.bodies.get(key)) return **body;
  } else {
    // Something may have changed: every reference this thread holds goes.
    copies.bodies.clear();
    copies.generation = generation;
    copies.writes = writes;
  }
  std::lock_guard lock(mutex_);
  if (writes != writes_seen_) {
    writes_seen_ = writes;
    drop_all_locked();
    return std::nullopt;
  }
  Entry* entry = entries_.get(key);
  if (entry == nullptr) return std::nullopt;
  // Kept by the thread only when nothing moved since its copies were stamped.
  if (generation_.load(std::memory_order_relaxed) == copies.generation) copies.bodies.put(key, entry->body);
  return *entry->body;
}

DriveListingCache::Ticket DriveListingCache::begin(std::uint64_t writes) {
  Ticket ticket;
  if (notices_ < 0) return ticket;
  std::lock_guard lock(mutex_);
  take_notices_locked();
  ticket.generation = generation_;
  ticket.writes = writes;
  ticket.usable = true;
  return ticket;
}

bool DriveListingCache::watch(Ticket& ticket, int folder) {
  if (!ticket.usable) return false;
  if (ticket.watches.size() >= watch_bound_ || !notices_every_change(folder)) {
    ticket.usable = false;
    return false;
  }
  // The descriptor's own entry in /proc names the folder it was opened on,
  // wherever it has moved since, and never a link put in its place.
  char path[40];
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", folder);
  int watch = ::inotify_add_watch(notices_, path, kListingChanges);
  if (watch < 0) {
    ticket.usable = false;
    return false;
  }
  // A folder reached twice (a bind mount) is watched once.
  if (std::find(ticket.watches.begin(), ticket.watches.end(), watch) == ticket.watches.end()) {
    ticket.watches.push_back(watch);
  }
  return true;
}

void DriveListingCache::store(Ticket ticket, const Key& key, Body body, std::uint64_t writes) {
  if (notices_ < 0) return;
  std::lock_guard lock(mutex_);
  take_notices_locked();
  bool fresh = ticket.usable && body && ticket.generation == generation_ && ticket.writes == writes;
  if (writes != writes_seen_) {
    writes_seen_ = writes;
    drop_all_locked();
  }
  // A read that ran beside another of the same folder finds it kept already.
  if (fresh && entries_.contains(key)) fresh = false;
  if (fresh) {
    std::size_t added = 0;
    for (int watch : ticket.watches) added += dependents_.contains(watch) ? 0 : 1;
    // Past the bound, the folders kept so far make room all at once (their
    // watches go too, so this read is not kept either; the next one is).
    if (dependents_.size() + added > watch_bound_) {
      drop_all_locked();
      fresh = false;
    }
  }
  if (!fresh) {
    // Watches nobody depends on would only bring notices nobody needs.
    for (int watch : ticket.watches) {
      if (!dependents_.contains(watch)) remove_watch_locked(watch);
    }
    return;
  }
  for (int watch : ticket.watches) dependents_[watch].push_back(key);
  std::optional<std::pair<Key, Entry>> evicted =
      entries_.put(key, Entry{std::move(body), std::move(ticket.watches)});
  if (evicted) release_locked(evicted->first, evicted->second.watches);
}

void DriveListingCache::take_notices() {
  if (notices_ < 0) return;
  std::lock_guard lock(mutex_);
  take_notices_locked();
}

std::size_t DriveListingCache::kept() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t DriveListingCache::watched() const {
  std::lock_guard lock(mutex_);
  return dependents_.size();
}

void DriveListingCache::take_notices_locked() {
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    ssize_t got = ::read(notices_, buffer, sizeof buffer);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      return;  // EAGAIN: nothing queued
    }
    apply_locked(buffer, static_cast<std::size_t>(got));
  }
}

void DriveListingCache::apply_locked(const char* buffer, std::size_t size) {
  for (std::size_t at = 0; at < size;) {
    const auto* notice = reinterpret_cast<const inotify_event*>(buffer + at);
    at += sizeof(inotify_event) + notice->len;
    if (notice->mask & IN_Q_OVERFLOW) {
      drop_all_locked();
      continue;
    }
    auto found = dependents_.find(notice->wd);
    // The end of a watch removed here already moved the generation; any
    // other notice may be about a folder a read in progress depends on.
    if (!(notice->mask & IN_IGNORED) || found != dependents_.end()) ++generation_;
    if (found == dependents_.end()) continue;
    const std::vector<Key> keys = found->second;
    if (notice->mask & IN_IGNORED) {
      // The kernel removed the watch itself (the folder is gone).
      dependents_.erase(found);
    }
    for (const Key& key : keys) drop_locked(key);
  }
}

void DriveListingCache::drop_locked(const Key& key) {
  const Entry* entry = entries_.peek(key);
  if (entry == nullptr) return;
  std::vector<int> watches = entry->watches;
  entries_.erase(key);
  release_locked(key, watches);
}

void DriveListingCache::release_locked(const Key& key, const std::vector<int>& watches) {
  for (int watch : watches) {
    auto found = dependents_.find(watch);
    if (found == dependents_.end()) continue;
    std::erase(found->second, key);
    if (found->second.empty()) {
      dependents_.erase(found);
      remove_watch_locked(watch);
    }
  }
}

void DriveListingCache::drop_all_locked() {
  entries_.clear();
  for (const auto& [watch, keys] : dependents_) ::inotify_rm_watch(notices_, watch);
  dependents_.clear();
  ++generation_;
}

void DriveListingCache::remove_watch_locked(int watch) {
  // A read placing this watch again meanwhile must not be kept: it would
  // rely on a watch that is gone.
  ::inotify_rm_watch(notices_, watch);
  ++generation_;
}

}  // namespace qm::http
