/*
 * Gathers the server figures that administrators see and pushes them on a fixed schedule. Store
 * figures and message counts are each read in one database job, and other figures come from the
 * metrics collector and the voice and video servers. Failed or negative reads count as 0, so a
 * snapshot is always complete. The push task skips gathering while the administrators' broadcast
 * has no receivers.
 */
#include "session/metrics_push.hpp"

#include <cstdint>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/message_counts.hpp"
#include "db/run.hpp"
#include "db/statistics.hpp"
#include "metrics/metrics_collector.hpp"
#include "session/registry.hpp"
#include "session/relay_figures.hpp"
#include "logging/log.hpp"
#include "runtime/spawn.hpp"

namespace qm::session {

namespace {

namespace asio = boost::asio;

// A figure that cannot be read counts as 0, and so does a negative one.
std::uint64_t count_or_zero(const AppResult<std::int64_t>& read) {
  return read && *read > 0 ? static_cast<std::uint64_t>(*read) : 0;
}

struct StoreFigures {
  double db_size = 0;
  std::uint64_t total_users = 0;
  std::uint64_t total_channels = 0;
};

StoreFigures read_store_figures(db::Database& d) {
  StoreFigures out;
  // A size that cannot be read leaves db_size at 0.
  if (auto size = db::get_database_size(d)) out.db_size = static_cast<double>(*size);
  out.total_users = count_or_zero(db::count_users(d));
  out.total_channels = count_or_zero(db::count_channels(d));
  return out;
}

db::MessageCounts read_message_figures(db::Database& d) {
  // When the counts cannot be made ready or read, both totals are 0; negative totals also become
  // 0.
  if (!db::ensure_message_counts(d)) return {};
  auto read = db::read_message_counts(d);
  if (!read) return {};
  return {read->total > 0 ? read->total : 0, read->today > 0 ? read->today : 0};
}

}  // namespace

asio::awaitable<ServerMetrics> collect_server_metrics(const AppState& state) {
  ServerMetrics figures;
  figures.cpu_usage = static_cast<double>(co_await state.metrics->get_cpu_usage());
  figures.memory_usage = co_await state.metrics->get_memory_usage();

  auto store_job = [](db::Database& d) { return read_store_figures(d); };
  const StoreFigures store = co_await db::run(state.db, std::move(store_job));
  figures.db_size = store.db_size;
  figures.uptime =
      std::chrono::duration_cast<std::chrono::seconds>(state.metrics->get_uptime()).count();
  figures.total_users = store.total_users;
  // This is the collector's count of open connections, so a user with two sessions counts twice.
  figures.online_users = state.metrics->connection_count.load();
  figures.total_channels = store.total_channels;
  figures.voice_channels_active = co_await active_voice_channels(state);
  figures.video_streams_active = active_video_streams(state);

  auto messages_job = [](db::Database& d) { return read_message_figures(d); };
  const db::MessageCounts messages = co_await db::run(state.db, std::move(messages_job));
  figures.total_messages = static_cast<std::uint64_t>(messages.total);
  figures.messages_today = static_cast<std::uint64_t>(messages.today);
  co_return figures;
}

asio::awaitable<void> metrics_broadcast_task(AppState state, std::chrono::steady_clock::duration period) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Fixed rate: each tick is due one period after the previous one was due,
  // so a tick missed during a slow gathering fires at once.
  auto due = std::chrono::steady_clock::now();
  for (;;) {
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    due += period;
    // due has already moved on, so a skipped tick does not delay the schedule.
    if (state.admin_tx->receiver_count() == 0) continue;
    ServerMetrics figures = co_await collect_server_metrics(state);
    // Nobody left since the check: the figures are dropped, as on any
    // broadcast without receivers.
    publish(*state.admin_tx, ServerMessage(ServerMessage::PermissionResponse{PermissionResponse(figures)}));
  }
}

void start_metrics_push(const asio::any_io_executor& executor, const AppState& state) {
  // The task gets its own copy of the state, which shares the same members, so it does not depend
  // on the caller's reference living on.
  runtime::spawn_logged(executor, metrics_broadcast_task(clone_app_state(state)), log::kWs, "metrics push");
}

}  // namespace qm::session
