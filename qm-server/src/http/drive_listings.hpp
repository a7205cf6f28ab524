#pragma once

// Server Drive listings asked for at once share one read of their folder.
//
// A listing waits for a read of its folder that begins after it was asked
// for: it joins one that is queued for the store's threads and has not
// begun, or queues a new one. So no answer predates its request (a listing
// after an upload shows the upload), while a burst of listings of one folder
// costs one read and one hop to the store's threads instead of one each.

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
#include "protocol/records.hpp"

namespace qm::db {
class Database;
}

namespace qm::http {

class DriveListings {
 public:
  using Items = AppResult<std::vector<DriveItem>>;

  DriveListings();
  DriveListings(const DriveListings&) = delete;
  DriveListings& operator=(const DriveListings&) = delete;

  // The items of the folder `parent_id` (none: the drive root), as
  // list_drive_directory reads them; what it throws is thrown here.
  net::Task<std::shared_ptr<const Items>> list(std::shared_ptr<db::Database> db,
                                               std::optional<std::string> parent_id);

 private:
  using Handler = boost::asio::any_completion_handler<void(std::exception_ptr, std::shared_ptr<const Items>)>;
  struct Waiter {
    Handler handler;
    boost::asio::any_completion_executor executor;  // the handler's, counting as work until it runs
  };
  struct Read {
    std::vector<Waiter> waiters;
  };
  struct Queued {
    std::mutex mutex;
    // Reads queued and not begun, by folder.
    std::map<std::optional<std::string>, std::shared_ptr<Read>> reads;
  };

  static void join(const std::shared_ptr<Queued>& queued, const std::shared_ptr<db::Database>& db,
                   const std::optional<std::string>& parent_id, Handler handler);
  static void run(Queued& queued, db::Database& db, const std::optional<std::string>& parent_id,
                  const std::shared_ptr<Read>& read);
  static void complete(Read& read, std::exception_ptr failure, std::shared_ptr<const Items> items);

  std::shared_ptr<Queued> queued_;
};

}  // namespace qm::http
