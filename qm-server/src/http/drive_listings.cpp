/*
 * Answers a folder listing from the kept copy when there is one. Otherwise the caller becomes a
 * waiter on a read of that folder, and callers that arrive together share one read posted to the
 * database's blocking pool. join registers each waiter under the shared mutex, and only the waiter
 * that created the slot posts run. run takes the read out of the map before reading, so later
 * callers start a read of their own. read_listing places the watches, reads and stores the body,
 * then complete hands the one result to every waiter on its own executor.
 */
#include "http/drive_listings.hpp"

#include <unistd.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/database.hpp"
#include "db/drive.hpp"
#include "http/responses.hpp"
#include "logging/log.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/spawn.hpp"

namespace qm::http {

namespace asio = boost::asio;

// Shared sits behind a shared_ptr because the job posted to the pool and the notice task capture
// it by value; they keep the cache and the map of reads alive themselves.
DriveListings::DriveListings() : shared_(std::make_shared<Shared>()) {}

std::optional<std::string> DriveListings::kept(const db::Database& db, const std::optional<std::string>& parent_id) {
  return shared_->cache.find(parent_id, db.drive_writes());
}

net::Task<AppResult<std::string>> DriveListings::list(std::shared_ptr<db::Database> db,
                                                     std::optional<std::string> parent_id) {
  if (std::optional<std::string> found = kept(*db, parent_id)) co_return std::move(*found);
  // exchange(true) lets exactly one caller, across all threads, start the notice task, and only
  // when the cache is enabled, since a disabled cache's descriptor is -1.
  if (shared_->cache.enabled() && !shared_->notices_taken.exchange(true)) {
    auto executor = co_await asio::this_coro::executor;
    runtime::spawn_logged(executor, take_notices(shared_), log::kHttp, "drive listing notices");
  }
  // The references point at this coroutine's own parameters, which stay in its frame while it
  // waits below.
  auto initiate = [this, &db, &parent_id](auto handler) { join(shared_, db, parent_id, Handler(std::move(handler))); };
  auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&,
                                      void(std::exception_ptr, std::shared_ptr<const Listing>)>(initiate,
                                                                                                  asio::use_awaitable);
  // A non-null exception_ptr from the read is rethrown by this co_await; the Listing itself is
  // shared by every waiter of that read.
  std::shared_ptr<const Listing> listing = co_await std::move(waiting);
  if (!*listing) co_return Err(listing->error());
  co_return std::string(*listing->value());
}

net::Task<void> DriveListings::take_notices(std::shared_ptr<Shared> shared) {
  // The stream_descriptor closes the descriptor it owns, so it is given a duplicate and never the
  // cache's own.
  int copy = ::dup(shared->cache.notice_descriptor());
  if (copy < 0) co_return;
  asio::posix::stream_descriptor notices(co_await asio::this_coro::executor, copy);
  for (;;) {
    co_await notices.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
    // take_notices reads until the queue is empty, so the next wait wakes only for new notices.
    shared->cache.take_notices();
  }
}

void DriveListings::join(const std::shared_ptr<Shared>& shared, const std::shared_ptr<db::Database>& db,
                         const std::optional<std::string>& parent_id, Handler handler) {
  // Tracking work keeps the handler's executor counted as busy until the waiter's completion runs.
  auto executor =
      asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
  std::shared_ptr<Read> read;
  bool first = false;
  {
    std::lock_guard lock(shared->mutex);
    // operator[] makes an empty slot for a folder with no queued read; a filled slot is a read not
    // yet begun, which this caller joins.
    auto& slot = shared->reads[parent_id];
    if (!slot) {
      slot = std::make_shared<Read>();
      first = true;
    }
    read = slot;
    read->waiters.push_back(Waiter{std::move(handler), std::move(executor)});
  }
  if (!first) return;
  // false means the pool took no job, so no read will ever complete these waiters.
  bool posted = db->blocking_pool().post([shared, db, parent_id, read] { run(*shared, *db, parent_id, read); });
  if (posted) return;
  {
    std::lock_guard lock(shared->mutex);
    auto it = shared->reads.find(parent_id);
    // The slot is erased only while it still holds this read; then every waiter that joined
    // meanwhile gets the shutdown error.
    if (it != shared->reads.end() && it->second == read) shared->reads.erase(it);
  }
  complete(*read, std::make_exception_ptr(runtime::BlockingPoolShutDown()), nullptr);
}

void DriveListings::run(Shared& shared, db::Database& db, const std::optional<std::string>& parent_id,
                        const std::shared_ptr<Read>& read) {
  // From here on a listing of this folder waits for a read of its own; none
  // joins this one any more, so its waiters need no lock.
  {
    std::lock_guard lock(shared.mutex);
    auto it = shared.reads.find(parent_id);
    if (it != shared.reads.end() && it->second == read) shared.reads.erase(it);
  }
  std::exception_ptr failure;
  std::shared_ptr<const Listing> listing;
  // Anything the read throws is caught and passed to every waiter rather than escaping the pool
  // thread.
  try {
    listing = std::make_shared<const Listing>(read_listing(shared, db, parent_id));
  } catch (...) {
    failure = std::current_exception();
  }
  complete(*read, failure, std::move(listing));
}

DriveListings::Listing DriveListings::read_listing(Shared& shared, db::Database& db,
                                                   const std::optional<std::string>& parent_id) {
  std::optional<std::string_view> parent;
  if (parent_id) parent = *parent_id;
  // Watches first, then the read: a change the read may have missed comes
  // after a watch and stops the listing from being kept.
  DriveListingCache& cache = shared.cache;
  // The ticket's generation is taken before the first watch, as store requires to judge the read
  // fresh.
  DriveListingCache::Ticket ticket = cache.begin(db.drive_writes());
  bool watched = cache.enabled() &&
                 db::visit_listing_folders(db.drive_root(), parent, [&](int folder) { return cache.watch(ticket, folder); });
  bool dated = true;
  auto items = db::list_drive_directory(db.drive_root(), parent, &dated);
  if (!items) {
    // A null body is never kept, but passing the ticket lets store remove the watches it placed.
    cache.store(std::move(ticket), parent_id, nullptr, db.drive_writes());
    return Err(std::move(items).error());
  }
  std::string array = "[";
  for (const DriveItem& item : *items) {
    // A comma goes before every item but the first, so two items give "[a,b]".
    if (array.size() > 1) array += ',';
    write_drive_item_sorted(array, item);
  }
  array += ']';
  auto body = std::make_shared<const std::string>(JsonObject().raw("items", std::move(array)).text());
  // A listing showing the time of its read in place of a date changes with
  // every read: not kept.
  cache.store(std::move(ticket), parent_id, watched && dated ? body : nullptr, db.drive_writes());
  // The caller gets the body whether or not it was kept.
  return body;
}

void DriveListings::complete(Read& read, std::exception_ptr failure, std::shared_ptr<const Listing> listing) {
  for (Waiter& waiter : read.waiters) {
    // Each waiter's handler runs on its own executor; failure and listing are copied into every
    // lambda, so all waiters share one Listing.
    asio::dispatch(waiter.executor, [handler = std::move(waiter.handler), failure, listing]() mutable {
      std::move(handler)(failure, listing);
    });
  }
  // Clearing destroys the tracked executors, releasing the work each counted.
  read.waiters.clear();
}

}  // namespace qm::http
