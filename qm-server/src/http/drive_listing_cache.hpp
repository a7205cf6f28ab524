#pragma once

// Finished Server Drive listings kept per folder while the folders they show
// do not change, so that a repeated listing is answered on the thread that
// serves the connection instead of a trip to the store's threads.
//
// A kept listing depends on every folder its read looked at (the path down
// to it, it, and everything below it, since a sub-folder's size counts all
// of its contents), and the kernel watches each of them (inotify). A change
// to any of them queues a notice inside the system call that made it; the
// event loop takes the notices as soon as the queue becomes readable and
// drops the listings depending on the folders named, so a change made on
// disk shows once an I/O thread has taken its notice (within a turn of that
// thread's loop). The look-up itself does not read the queue: that system
// call, made by every I/O thread for every listing, cost more than the rest
// of the answer. The server's own writes move Database::drive_writes(),
// which a look-up compares first: every copy is dropped before the writer
// is answered, so a client that writes and then lists sees its write.
//
// A read is kept only when nothing changed from before its first watch was
// placed to when it is stored (a generation taken first, moved by every
// notice, every watch removed and every write of ours); errors and listings
// showing the time of the read in place of a date are never kept. An
// overflowing notice queue drops every copy and watch.
//
// Changes made by another machine give no notice: folders on network and
// FUSE file systems are never watched, so listings depending on them are
// read each time. Not seen either: writes through a memory mapping, and
// writes to a file in the drive through a hard link outside it (the drive's
// own operations make neither).
//
// Each I/O thread keeps its own references to the bodies it served, valid
// while the cache's generation and the store's drive_writes() stay where
// they were when it took them: every drop moves one of the two (a notice or
// a watch removed moves the generation first), so a thread's copy is never
// staler than the shared one.
//
// Budget per kept listing served: a hash look-up in the thread's own map,
// two atomic loads and one copy of the body; no lock and no system call.
// The first time a thread serves a folder (and after any change): one lock
// and one hash look-up more.

#include <atomic>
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
#include "runtime/thread_slot.hpp"

namespace qm::http {

class DriveListingCache {
 public:
  // A folder as the client named it: the listing's ids repeat that text.
  using Key = std::optional<std::string>;
  using Body = std::shared_ptr<const std::string>;

  // Folders kept, and folders watched for all of them together.
  static constexpr std::size_t kFolders = 256;
  static constexpr std::size_t kWatches = 4096;
  // Bodies each thread refers to: they may outlive their shared entry (an
  // entry made room for is not a change), so few, to bound what they hold.
  static constexpr std::size_t kThreadCopies = 16;

  DriveListingCache(std::size_t folders = kFolders, std::size_t watches = kWatches);
  ~DriveListingCache();
  DriveListingCache(const DriveListingCache&) = delete;
  DriveListingCache& operator=(const DriveListingCache&) = delete;

  // False when the kernel gave no notice queue: nothing is ever kept.
  bool enabled() const noexcept;

  // A copy of the kept body of a folder's listing, if it is still what a
  // read would give; `writes` is the store's drive_writes() now. (A copy,
  // not a share of the kept one: a reference count moved by every I/O
  // thread at once costs more than a short copy.)
  std::optional<std::string> find(const Key& key, std::uint64_t writes);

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

  // Takes the queued notices and drops what they make stale: what the event
  // loop calls whenever the queue becomes readable.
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
  // A thread's references, all taken at one generation and count of writes.
  struct ThreadCopies {
    std::uint64_t generation = 0;
    std::uint64_t writes = 0;
    runtime::LruMap<Key, Body> bodies{kThreadCopies};
  };
  static ThreadCopies make_copies() { return ThreadCopies{}; }

  void take_notices_locked();
  void apply_locked(const char* buffer, std::size_t size);
  void drop_locked(const Key& key);
  void release_locked(const Key& key, const std::vector<int>& watches);
  void drop_all_locked();
  void remove_watch_locked(int watch);

  int notices_ = -1;
  const std::size_t watch_bound_;
  mutable std::mutex mutex_;
  // Moved under the lock by every notice, watch removed and drop; read
  // without it by the threads' copies.
  std::atomic<std::uint64_t> generation_{0};
  std::uint64_t writes_seen_ = 0;
  runtime::LruMap<Key, Entry> entries_;
  // The kept folders depending on each watch.
  std::unordered_map<int, std::vector<Key>> dependents_;
  runtime::ThreadSlot<ThreadCopies> copies_{&make_copies};
};

}  // namespace qm::http
