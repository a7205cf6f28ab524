#pragma once

// The video relay's long-lived task: it owns the receiving side of the video
// socket, forwards fragments and stream audio to the subscribers, and acts on
// control messages.
//
// Budget per forwarded datagram: no allocation and no copy of its bytes (they
// go out from the receive buffer), one shared shard lock for the sender check
// and one for the subscriber set, one per subscriber address; system calls
// are shared by batches of up to 256 datagrams in (recvmmsg); out, each
// subscriber's fragments of a batch leave as one segmented send
// (udp/batch_sender.hpp). The kernel's cost per message sent dominates, so a
// large batch's sends are spread over a few threads (sharded_sender.hpp),
// one thread per destination. Control messages are rare: their permission
// checks, and the name lookups of their log lines, run beside the loop,
// never in its way. bench/video_relay_load measures it.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "video_server/video_server.hpp"

namespace qm::video {

// Runs the relay until the socket is closed or the runtime ends. Run it on a
// strand (spawn_video_server does): the permission checks it starts come
// back on it, so that state changes keep the order the datagrams came in.
boost::asio::awaitable<void> run_video_server(std::shared_ptr<VideoServer> server);

// Starts run_video_server on a new strand of `executor`; anything escaping it
// is logged.
void spawn_video_server(const boost::asio::any_io_executor& executor, std::shared_ptr<VideoServer> server);

}  // namespace qm::video
