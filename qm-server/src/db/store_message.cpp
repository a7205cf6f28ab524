// Awaiting the message writer (see store_message.hpp).

#include "db/store_message.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/pool.hpp"
#include "logging/log.hpp"
#include "runtime/blocking_pool.hpp"

namespace qm::db {

namespace asio = boost::asio;

namespace {

using Stored = std::optional<AppResult<Message>>;

void run_stored_hook(const MessageStored& on_stored, const Message& message) {
  try {
    on_stored(message);
  } catch (const std::exception& e) {
    QM_ERROR(log::kDb, "Publishing a stored chat message failed: {}", e.what());
  } catch (...) {
    QM_ERROR(log::kDb, "Publishing a stored chat message failed: unknown exception");
  }
}

}  // namespace

// Hands the message to the Database's message writer and suspends until the writer's Done callable
// sends the result back. initiate captures the Database by reference, so the shared_ptr parameter
// is what keeps it alive across the suspension.
asio::awaitable<AppResult<Message>> store_message(std::shared_ptr<Database> db, NewMessage message,
                                                  MessageStored on_stored) {
  Database& database = *db;
  auto initiate = [&database](auto handler, NewMessage row, MessageStored hook) {
    // Counted as outstanding work until the handler has run, so the awaiting
    // side's io_context does not run out of work while the result travels.
    auto executor =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    // Held through a shared pointer so the Done callable can capture it by copy; the handler
    // itself is moved out and called once, inside the dispatched job.
    auto resume = std::make_shared<decltype(handler)>(std::move(handler));
    MessageWriter::Done done = [resume, executor, hook = std::move(hook)](AppResult<Message> result) {
      // Runs on the writer's thread before the dispatch, so the hook sees stored messages in
      // commit order and before the coroutine resumes; failed results skip it.
      if (result && hook) run_stored_hook(hook, *result);
      asio::dispatch(executor, [resume, result = std::move(result)]() mutable {
        std::move(*resume)(Stored(std::move(result)));
      });
    };
    MessageWriter& writer = database.message_writer();
    if (!writer.queue(std::move(row), std::move(done))) return;
    // When the blocking pool no longer takes jobs, the queued messages are abandoned with a
    // kPoolClosed database error instead of waiting forever.
    if (!database.blocking_pool().post([&database] { database.message_writer().write_queued(database); })) {
      writer.abandon_queued(AppError::database(std::string(kPoolClosed)));
    }
  };
  auto awaited = asio::async_initiate<const asio::use_awaitable_t<>&, void(Stored)>(
      std::move(initiate), asio::use_awaitable, std::move(message), std::move(on_stored));
  // The handler is only ever called with an engaged Stored, so the dereference below holds the
  // writer's result.
  Stored result = co_await std::move(awaited);
  co_return std::move(*result);
}

}  // namespace qm::db
