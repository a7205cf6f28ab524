#pragma once

// What the server needs to make HTTP requests on its users' behalf: link
// previews of chat messages, GIF search and the calls of webhook slash
// commands.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "protocol/records.hpp"
#include "rich_content/http_client.hpp"
#include "rich_content/link_previews.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/sharded_map.hpp"

namespace qm::session {

inline constexpr const char* kDefaultKlipyBaseUrl = "https://api.klipy.com";
inline constexpr const char* kDefaultGiphyBaseUrl = "https://api.giphy.com";

// Calls still running per user, so that one member cannot tie up every
// outgoing thread.
class CallsInFlight {
 public:
  // Counts one more call of the user unless `limit` are running already.
  bool try_start(std::int64_t user_id, std::size_t limit);
  void finish(std::int64_t user_id);
  std::size_t running(std::int64_t user_id) const;

 private:
  runtime::ShardedMap<std::int64_t, std::size_t> running_;
};

struct OutgoingRequests {
  // Refuses every address that is not public, however a name resolves.
  std::shared_ptr<const rich::HttpClient> client;
  rich::LinkPreviewSettings previews;
  // Scheme, host and port of each GIF service, without a trailing "/".
  std::string klipy_base_url = kDefaultKlipyBaseUrl;
  std::string giphy_base_url = kDefaultGiphyBaseUrl;
  // For each request to a GIF service.
  std::chrono::milliseconds gif_timeout{10'000};
  // For each call of a webhook slash command, and how many one user may
  // have running at once.
  std::chrono::milliseconds slash_webhook_timeout{10'000};
  std::size_t slash_webhook_calls_per_user = 4;
  std::shared_ptr<CallsInFlight> slash_webhook_calls = std::make_shared<CallsInFlight>();
  // A request may wait seconds on a remote host: threads of their own keep
  // it off the network threads and off the store's.
  std::shared_ptr<runtime::BlockingPool> pool;
};

// The production client, and a pool of `threads` threads.
std::shared_ptr<OutgoingRequests> make_outgoing_requests(std::size_t threads = 8);

// The link previews of a message text (chat and incoming webhooks alike), on
// the threads for outgoing requests: each link may take seconds, during which
// no network thread may wait. A text without "http" holds no link and costs
// no trip to those threads.
boost::asio::awaitable<std::vector<RichContent>> build_message_previews(
    std::shared_ptr<OutgoingRequests> outgoing, std::shared_ptr<const rich::RichContentRegexes> regexes,
    std::string content);

}  // namespace qm::session
