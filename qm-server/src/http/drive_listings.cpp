#include "http/drive_listings.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/database.hpp"
#include "db/drive.hpp"
#include "runtime/blocking_pool.hpp"

namespace qm::http {

namespace asio = boost::asio;

DriveListings::DriveListings() : queued_(std::make_shared<Queued>()) {}

net::Task<std::shared_ptr<const DriveListings::Items>> DriveListings::list(std::shared_ptr<db::Database> db,
                                                                          std::optional<std::string> parent_id) {
  auto initiate = [this, &db, &parent_id](auto handler) { join(queued_, db, parent_id, Handler(std::move(handler))); };
  auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&,
                                      void(std::exception_ptr, std::shared_ptr<const Items>)>(initiate,
                                                                                                asio::use_awaitable);
  std::shared_ptr<const Items> items = co_await std::move(waiting);
  co_return items;
}

void DriveListings::join(const std::shared_ptr<Queued>& queued, const std::shared_ptr<db::Database>& db,
                         const std::optional<std::string>& parent_id, Handler handler) {
  auto executor =
      asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
  std::shared_ptr<Read> read;
  bool first = false;
  {
    std::lock_guard lock(queued->mutex);
    auto& slot = queued->reads[parent_id];
    if (!slot) {
      slot = std::make_shared<Read>();
      first = true;
    }
    read = slot;
    read->waiters.push_back(Waiter{std::move(handler), std::move(executor)});
  }
  if (!first) return;
  bool posted = db->blocking_pool().post([queued, db, parent_id, read] { run(*queued, *db, parent_id, read); });
  if (posted) return;
  {
    std::lock_guard lock(queued->mutex);
    auto it = queued->reads.find(parent_id);
    if (it != queued->reads.end() && it->second == read) queued->reads.erase(it);
  }
  complete(*read, std::make_exception_ptr(runtime::BlockingPoolShutDown()), nullptr);
}

void DriveListings::run(Queued& queued, db::Database& db, const std::optional<std::string>& parent_id,
                        const std::shared_ptr<Read>& read) {
  // From here on a listing of this folder waits for a read of its own; none
  // joins this one any more, so its waiters need no lock.
  {
    std::lock_guard lock(queued.mutex);
    auto it = queued.reads.find(parent_id);
    if (it != queued.reads.end() && it->second == read) queued.reads.erase(it);
  }
  std::exception_ptr failure;
  std::shared_ptr<const Items> items;
  try {
    std::optional<std::string_view> parent;
    if (parent_id) parent = *parent_id;
    items = std::make_shared<const Items>(db::list_drive_directory(db, parent));
  } catch (...) {
    failure = std::current_exception();
  }
  complete(*read, failure, std::move(items));
}

void DriveListings::complete(Read& read, std::exception_ptr failure, std::shared_ptr<const Items> items) {
  for (Waiter& waiter : read.waiters) {
    asio::dispatch(waiter.executor, [handler = std::move(waiter.handler), failure, items]() mutable {
      std::move(handler)(failure, items);
    });
  }
  read.waiters.clear();
}

}  // namespace qm::http
