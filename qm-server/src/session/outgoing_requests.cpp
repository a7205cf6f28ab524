#include "session/outgoing_requests.hpp"

namespace qm::session {

std::shared_ptr<OutgoingRequests> make_outgoing_requests(std::size_t threads) {
  auto outgoing = std::make_shared<OutgoingRequests>();
  outgoing->client = std::make_shared<const rich::HttpClient>();
  outgoing->pool = std::make_shared<runtime::BlockingPool>(threads, "qm-fetch");
  return outgoing;
}

}  // namespace qm::session
