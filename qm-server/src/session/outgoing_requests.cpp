/*
 * Keeps a per-user count of running webhook calls in a sharded map, builds the shared state for
 * outgoing HTTP requests, and runs a message's link previews as a job on that state's blocking
 * pool. Each successful try_start must be paired with one finish.
 */
#include "session/outgoing_requests.hpp"

namespace qm::session {

// The check and the increment happen in one update of the user's entry, so two calls racing cannot
// both pass. For example, with limit 4 and 3 running, exactly one more is admitted.
bool CallsInFlight::try_start(std::int64_t user_id, std::size_t limit) {
  return running_.update(user_id, [limit](std::size_t& count) {
    if (count >= limit) return false;
    ++count;
    return true;
  });
}

void CallsInFlight::finish(std::int64_t user_id) {
  running_.update_existing(user_id, [](std::size_t& count) {
    // A finish without a matching start leaves the count at 0 rather than wrapping.
    if (count > 0) --count;
  });
  // Tested again under the removal's own access: a call started meanwhile
  // keeps the entry.
  running_.remove_if(user_id, [](std::size_t count) { return count == 0; });
}

std::size_t CallsInFlight::running(std::int64_t user_id) const { return running_.get(user_id).value_or(0); }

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
  // The job owns its copies of both pointers and the text, because it runs on a pool thread after
  // this coroutine has suspended.
  auto job = [outgoing = std::move(outgoing), regexes = std::move(regexes), content = std::move(content)] {
    return rich::build_link_previews(content, *regexes, *outgoing->client, outgoing->previews);
  };
  co_return co_await runtime::run_blocking(*pool, std::move(job));
}

}  // namespace qm::session
