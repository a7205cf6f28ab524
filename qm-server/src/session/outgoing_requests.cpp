#include "session/outgoing_requests.hpp"

namespace qm::session {

std::shared_ptr<OutgoingRequests> make_outgoing_requests(std::size_t threads) {
  auto outgoing = std::make_shared<OutgoingRequests>();
  outgoing->client = std::make_shared<const rich::HttpClient>();
  outgoing->pool = std::make_shared<runtime::BlockingPool>(threads, "qm-fetch");
  return outgoing;
}

boost::asio::awaitable<std::vector<RichContent>> build_message_previews(
    std::shared_ptr<OutgoingRequests> outgoing, std::shared_ptr<const rich::RichContentRegexes> regexes,
    std::string content) {
  if (content.find("http") == std::string::npos) co_return std::vector<RichContent>{};
  auto pool = outgoing->pool;
  auto job = [outgoing = std::move(outgoing), regexes = std::move(regexes), content = std::move(content)] {
    return rich::build_link_previews(content, *regexes, *outgoing->client, outgoing->previews);
  };
  co_return co_await runtime::run_blocking(*pool, std::move(job));
}

}  // namespace qm::session
