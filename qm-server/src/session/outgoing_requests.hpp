#pragma once

// What the server needs to make HTTP requests on its users' behalf: link
// previews of chat messages and GIF search.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "protocol/records.hpp"
#include "rich_content/http_client.hpp"
#include "rich_content/link_previews.hpp"
#include "runtime/blocking_pool.hpp"

namespace qm::session {

inline constexpr const char* kDefaultKlipyBaseUrl = "https://api.klipy.com";
inline constexpr const char* kDefaultGiphyBaseUrl = "https://api.giphy.com";

struct OutgoingRequests {
  // Refuses every address that is not public, however a name resolves.
  std::shared_ptr<const rich::HttpClient> client;
  rich::LinkPreviewSettings previews;
  // Scheme, host and port of each GIF service, without a trailing "/".
  std::string klipy_base_url = kDefaultKlipyBaseUrl;
  std::string giphy_base_url = kDefaultGiphyBaseUrl;
  // For each request to a GIF service.
  std::chrono::milliseconds gif_timeout{10'000};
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
