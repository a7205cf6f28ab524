#pragma once

// The task that serves one WebSocket connection from the upgrade to its end:
// admission, the queues, Hello, then one loop over the session's events
// (client frames, the server-wide, administrators' and channel broadcasts,
// keep-alive ticks), each handled to completion before the next.
//
// Budget of one idle logged-in session (every member holds one all day, so
// this decides how many members a machine serves); heap in use as measured
// with heaptrack over 10,000 idle sessions, per session:
//   - the WebSocket stream: none. The library's state (2.5 KB, with a fixed
//     1.5 KB read buffer) is made when a message's first bytes arrive and
//     let go once the message is taken (ws/ws_transport.cpp); a client's
//     Pong is noted without it;
//   - the connection, ~2 KB: byte layer (with the 256-byte array where a
//     message's first bytes land; the rest goes to a buffer made for that
//     message), inbox, socket and its registration, and the read waiting
//     for the client's next message, a plain handler rather than a task.
//     Its write buffers and write-stall timer exist only while a write is
//     under way;
//   - the session task, ~2.1 KB: its start (0.5 KB), its frame holding the
//     session's state (0.8 KB), the event loop's and the wait's (0.8 KB);
//   - the writer, ~0.1 KB: while both queues are empty, a handler that
//     waits on its signal; a task (1.1 KB) only while it has something to
//     send;
//   - the two queues and two wake signals, ~0.9 KB (a signal makes its
//     timer only for a wait with a deadline, which a session never has);
//   - the registry handle, the server-wide receiver, one token-refresh
//     entry (not a task), the watchers, ~0.3 KB;
//   - timers: none of its own while idle. Keep-alive ticks come from one
//     wheel per worker context (a 32-byte entry per connection, taken out
//     when the session ends).
// About 5.8 KB in all (heaptrack, heap in use from 1,000 to 10,000 idle
// sessions: 6.4 KB per session; 8.8 KB with the WebSocket stream kept,
// 9.6 KB with the writer a task as well); the process's RSS grows by
// 6.2-6.7 KB per session (bench/session_load --mode=idle, 1,000 to 10,000
// sessions). Coroutine frames are sized exactly (the
// build turns off Asio's reuse of freed frames, which put long-lived small
// frames into the larger blocks a log-in had just freed: 1.7 KB more per
// session), and whatever a coroutine needs only at its start is built
// outside its frame, which g++ sizes for every local it ever holds.
// After it ends: nothing of it stays in the wheel or the refresh schedule;
// the heap it freed goes back to the system with the trim after a wave of
// closes (runtime/allocator.hpp), except the pages where a few small blocks
// stay (cached by the allocator per thread, or still in use) in each of
// the threads' arenas: after rounds of 5,000 sessions the process stays
// some 30-43 MB above its level at start (3 s after the closes, and the
// same at 30 s), a little more after each round; about 5 MB of it is in
// use (the store's page cache, the socket layer's kept descriptor records).
// Keep-alive: the wheel wakes once per 10 s step that has connections
// due, on each worker, and serves every connection due then: a Ping
// straight into the connection's outgoing bytes, written at once (one
// system call), without waking the session, as long as the session waits
// for its next event and its client has been heard from within the
// silence limit; otherwise the tick goes to the session, which ends it or
// pings. A client's Pong updates the connection's last_pong() without
// waking anybody; one that arrives alone is taken beneath the WebSocket
// library, whose read of it cost more than the system calls around it.
// Per Ping: one send (written after the step's pass has looked up every
// connection due, so the look-ups do not each start cold after a system
// call); for its Pong one recvmsg, after which the next read on plaintext
// waits for the socket without a receive (the kernel says the socket is
// empty: network/inq_read.hpp; under TLS one more receive finds it so);
// and a share of a worker's wake-ups (the step's timer, the Pongs coming
// back), which on a virtual machine cost more than the system calls, the
// more the longer the worker slept.
// bench/session_load --mode=idle --spread=60 (10,000 sessions opened over
// a minute, as members arrive), whole server CPU per Ping above the quiet
// floor: 48 us with 1 s steps, 33 us with 10 s steps (median of four
// rounds, load 4-10); with the pass before the writes and the Pongs taken
// beneath the library, median 24.6 us against 27.4 us in five alternating
// rounds (19-35 against 25-41 us, lower in four pairs of five; load 1-17).
// Without that receive, median 17.0 us against 19.6 us (nine alternating
// pairs). With the sessions opened in a burst of log-ins, which puts them
// in a few steps anyway, no difference shows.
// Log-in: a token log-in makes one trip to the store's threads (the role
// repair, channels, starting state and voice memberships together)
// instead of one per read: the token version, account and ban come from
// the kept user list while its tables are unchanged (else one statement
// in a trip of their own), and the address ban from memory while ip_bans
// is unchanged (db/ip_ban_cache.hpp). SessionReady's text is written from the
// message itself, not copied into the write buffer. The user list in
// SessionReady is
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
