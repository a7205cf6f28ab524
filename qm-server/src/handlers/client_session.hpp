#pragma once

// The task that serves one WebSocket connection from the upgrade to its end:
// admission, the queues, Hello, then one loop over the session's events
// (client frames, the server-wide, administrators' and channel broadcasts,
// keep-alive ticks), each handled to completion before the next.
//
// Budget of one idle logged-in session (every member holds one all day, so
// this decides how many members a machine serves); heap as measured with
// heaptrack, figures per session:
//   - the WebSocket stream (the library's state, ~2.5 KB); no read buffer
//     while the client is silent (a message's first bytes go to a small
//     array in the reader's frame, the rest to a buffer made for it);
//   - the connection: byte layer, inbox, strand, socket registration,
//     ~1.5 KB; its write and read buffers are freed once a burst has gone
//     out, and its three queues hold no memory while empty;
//   - four coroutine frames (connection, session, reader, writer) with the
//     event poll's and those the task starts make, ~4.7 KB; on a worker
//     context, which one
//     thread runs, the connection uses the context's executor itself, so the
//     executors their pending waits hold are no heap objects (a strand's
//     were, ~1 KB);
//   - the registry handle, the server-wide receiver, one token-refresh
//     entry (not a task), ~0.3 KB;
//   - timers: none of its own while idle. Keep-alive ticks come from one
//     wheel per worker context (a 32-byte entry per connection, taken out
//     when the session ends); the write-stall timer is armed only while a
//     write waits for the socket.
// After it ends: nothing of it stays in the wheel or the refresh schedule;
// the heap it freed goes back to the system with the trim after a wave of
// closes (runtime/allocator.hpp), so that open/close rounds do not pile up
// free memory in every worker's arena.
// Keep-alive: the wheel wakes once per second that has connections due,
// on each worker, and serves every connection due then: a Ping straight
// into the connection's outgoing bytes, written at once (one system call),
// without waking the session, as long as the session waits for its next
// event and its client has been heard from within the silence limit;
// otherwise the tick goes to the session, which ends it or pings.
// A client's Pong updates the connection's last_pong() without waking
// anybody.
// Log-in: a token log-in makes three trips to the store's threads (the
// address ban when the connection opens; token version, account and ban;
// then the role repair, channels, starting state and voice memberships
// together) instead of one per read. The user list in SessionReady is
// written from JSON pieces kept until the accounts or groups change
// (session_ready.hpp), not read and encoded per log-in.

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "session/app_state.hpp"
#include "ws/ws_connection.hpp"

namespace qm::handlers {

boost::asio::awaitable<void> run_client_session(ws::WsConnection connection, std::string client_ip,
                                                session::AppState& state);

// The WebSocket endpoint's session entry: run_client_session over `state`,
// which the entry keeps alive for as long as a connection is served.
ws::SessionEntry client_session_entry(std::shared_ptr<session::AppState> state);

}  // namespace qm::handlers
