#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "db/database.hpp"
#include "runtime/blocking_pool.hpp"

namespace qm::db {

// Runs f(Database&) on the store's own threads and resumes the awaiting
// coroutine on its executor with f's result:
//
//   auto user = co_await db::run(state.db, [id](db::Database& d) {
//     return db::get_user_by_id(d, id);
//   });
//
// The handle stays alive until f has finished. Capture by value: f runs on
// another thread while the caller is suspended.
//
// g++ 12 destroys a lambda written inside a co_await expression twice, so a
// lambda that captures anything with a destructor (a string, a shared_ptr)
// must be named first and moved in:
//
//   auto job = [name](db::Database& d) { return db::find_user(d, name); };
//   auto user = co_await db::run(state.db, std::move(job));
template <class F>
auto run(std::shared_ptr<Database> db, F f)
    -> boost::asio::awaitable<std::invoke_result_t<F&, Database&>> {
  Database& database = *db;
  auto job = [&database, f = std::move(f)]() mutable { return f(database); };
  co_return co_await runtime::run_blocking(database.blocking_pool(), std::move(job));
}

}  // namespace qm::db
