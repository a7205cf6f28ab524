#pragma once

// The server figures administrators watch: gathered on request, and pushed
// every 2 s on the administrators' broadcast while someone listens there.

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "protocol/server_message.hpp"
#include "session/app_state.hpp"

namespace qm::session {

using ServerMetrics = PermissionResponse::ServerMetrics;

inline constexpr std::chrono::seconds kMetricsPushPeriod{2};

// The eleven figures, now. Never fails: a figure that cannot be read is 0.
boost::asio::awaitable<ServerMetrics> collect_server_metrics(const AppState& state);

// Every `period` (the first tick at once; late ticks come back to back), when
// at least one session follows `admin_tx`: gathers the figures and publishes
// them there as PermissionResponse ServerMetrics. With nobody listening it
// costs only its timer. Never returns.
boost::asio::awaitable<void> metrics_broadcast_task(AppState state,
                                                    std::chrono::steady_clock::duration period = kMetricsPushPeriod);

// Runs the push as a task of its own on `executor`, for the process's life.
void start_metrics_push(const boost::asio::any_io_executor& executor, const AppState& state);

}  // namespace qm::session
