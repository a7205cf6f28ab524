#pragma once

// Server Drive listings, as the finished body of their answer: kept per
// folder while the folder does not change (drive_listing_cache.hpp), and
// read at most once for listings of one folder asked for at once.
//
// A listing that finds no kept copy waits for a read of its folder that
// begins after it was asked for: it joins one that is queued for the store's
// threads and has not begun, or queues a new one. So no answer predates its
// request (a listing after an upload shows the upload), while a burst of
// listings of one folder costs one read and one hop to the store's threads
// instead of one each.
//
// Budget of a listing served from the kept copy: that of the copy's look-up,
// no hop to the store's threads.

#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_completion_executor.hpp>

#include "base/app_error.hpp"
#include "base/result.hpp"
#include "network/http_message.hpp"
#include "http/drive_listing_cache.hpp"

namespace qm::db {
class Database;
}

namespace qm::http {

class DriveListings {
 public:
  // {"items":[...]}, each item's keys in sorted order.
  using Body = DriveListingCache::Body;

  DriveListings();
  DriveListings(const DriveListings&) = delete;
  DriveListings& operator=(const DriveListings&) = delete;

  // The listing of the folder `parent_id` (none: the drive root), from the
  // items list_drive_directory reads; what it throws is thrown here. The
  // first call also starts the task that takes the cache's notices on the
  // caller's executor.
  net::Task<AppResult<std::string>> list(std::shared_ptr<db::Database> db, std::optional<std::string> parent_id);
  // The kept listing, without a coroutine or a wait: what a handler tries
  // before list().
  std::optional<std::string> kept(const db::Database& db, const std::optional<std::string>& parent_id);

  DriveListingCache& cache() noexcept { return shared_->cache; }

 private:
  using Listing = AppResult<Body>;
  using Handler = boost::asio::any_completion_handler<void(std::exception_ptr, std::shared_ptr<const Listing>)>;
  struct Waiter {
    Handler handler;
    boost::asio::any_completion_executor executor;  // the handler's, counting as work until it runs
  };
  struct Read {
    std::vector<Waiter> waiters;
  };
  struct Shared {
    DriveListingCache cache;
    std::atomic<bool> notices_taken{false};  // the task taking them is running
    std::mutex mutex;
    // Reads queued and not begun, by folder.
    std::map<std::optional<std::string>, std::shared_ptr<Read>> reads;
  };

  static void join(const std::shared_ptr<Shared>& shared, const std::shared_ptr<db::Database>& db,
                   const std::optional<std::string>& parent_id, Handler handler);
  static void run(Shared& shared, db::Database& db, const std::optional<std::string>& parent_id,
                  const std::shared_ptr<Read>& read);
  static Listing read_listing(Shared& shared, db::Database& db, const std::optional<std::string>& parent_id);
  static void complete(Read& read, std::exception_ptr failure, std::shared_ptr<const Listing> listing);
  static net::Task<void> take_notices(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
};

}  // namespace qm::http
