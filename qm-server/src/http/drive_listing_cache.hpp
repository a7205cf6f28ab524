#pragma once

// Finished Server Drive listings kept per folder, exactly as fresh as the
// folders they show, so that a repeated listing is answered on the thread
// that serves the connection instead of a trip to the store's threads.
//
// A kept listing depends on every folder its read looked at (the path down
// to it, it, and everything below it, since a sub-folder's size counts all
// of its contents), and the kernel watches each of them (inotify). A change
// to any of them queues a notice synchronously, inside the system call that
// made it, and every look-up first takes the notices queued so far: a
// listing asked for after a change completed does not see the kept copy
// from before it. (The queue is read outside the lock, which is taken only
// when there was something to apply, so that look-ups on every I/O thread
// do not queue behind a system call; a look-up overlapping another that has
// just taken a notice and not yet applied it may still see the old copy,
// as if it had come a moment earlier.) The server's own writes also move
// Database::drive_writes(), which drops every copy before the writer is
// answered.
//
// A read is kept only when nothing changed from before its first watch was
// placed to when it is stored (a generation taken first, moved by every
// notice, every watch removed and every write of ours); errors and listings
// showing the time of the read in place of a date are never kept. An
// overflowing notice queue drops every copy and watch.
//
// Not seen, so listings of such a drive must not be kept (do not point the
// drive at them): changes made by another machine to a network file system,
// writes through a memory mapping, and writes to a file in the drive through
// a hard link outside it.
//
// Budget per kept listing served: one read() of the notice queue that finds
// it empty, one lock, one hash look-up and the copy of the body.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "network/http_message.hpp"
#include "runtime/lru_map.hpp"

namespace qm::http {

class DriveListingCache {
 public:
  // A folder as the client named it: the listing's ids repeat that text.
  using Key = std::optional<std::string>;
  using Body = std::shared_ptr<const std::string>;

  // Folders kept, and folders watched for all of them together.
  static constexpr std::size_t kFolders = 256;
  static constexpr std::size_t kWatches = 4096;

  DriveListingCache(std::size_t folders = kFolders, std::size_t watches = kWatches);
  ~DriveListingCache();
  DriveListingCache(const DriveListingCache&) = delete;
  DriveListingCache& operator=(const DriveListingCache&) = delete;

  // False when the kernel gave no notice queue: nothing is ever kept.
  bool enabled() const noexcept;

  // The kept body of a folder's listing, if it is still what a read would
  // give; `writes` is the store's drive_writes() now.
  Body find(const Key& key, std::uint64_t writes);

  // One read on its way to being kept: begun before the read's first
  // watch, filled by watch() for each folder the read depends on.
  class Ticket {
   public:
    Ticket() = default;

   private:
    friend class DriveListingCache;
    std::uint64_t generation = 0;
    std::uint64_t writes = 0;
    std::vector<int> watches;
    bool usable = false;
  };
  Ticket begin(std::uint64_t writes);
  // Watches the open folder `folder` for the ticket's read; false (and the
  // ticket unusable) when the watch could not be placed or the bound is met.
  bool watch(Ticket& ticket, int folder);
  // Keeps the body unless something the read depends on may have changed
  // since begin(); `writes` is drive_writes() after the read. Watches placed
  // for a read that is not kept are removed.
  void store(Ticket ticket, const Key& key, Body body, std::uint64_t writes);

  // Takes the queued notices: what the event loop calls when the queue
  // becomes readable, so that it never overflows while nobody lists.
  void take_notices();
  // The notice queue's descriptor, to wait on; -1 when disabled.
  int notice_descriptor() const noexcept;

  std::size_t kept() const;
  std::size_t watched() const;

 private:
  struct Entry {
    Body body;
    std::vector<int> watches;
  };

  void take_notices_locked();
  void apply_locked(const char* buffer, std::size_t size);
  void drop_locked(const Key& key);
  void release_locked(const Key& key, const std::vector<int>& watches);
  void drop_all_locked();
  void remove_watch_locked(int watch);

  int notices_ = -1;
  const std::size_t watch_bound_;
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  std::uint64_t writes_seen_ = 0;
  runtime::LruMap<Key, Entry> entries_;
  // The kept folders depending on each watch.
  std::unordered_map<int, std::vector<Key>> dependents_;
};

}  // namespace qm::http
