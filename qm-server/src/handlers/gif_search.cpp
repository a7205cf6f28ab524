/*
 * Builds the request addresses for the two GIF services, fetches their answers on the blocking
 * pool, and turns each JSON answer into GifResult items for one channel reply. search_gifs hands
 * copies of the session's keys and the query to a job that runs ask_services away from the
 * coroutine. ask_services asks Klipy and then Giphy, feeds both answers through
 * collect_gif_results into one vector guarded by one shared set of seen ids, and then cuts the
 * list to kMaxResults. The reply is a GifList when anything was found, and otherwise one of two
 * error texts, chosen by whether any key is set.
 */
#include "handlers/gif_search.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/utf8.hpp"
#include "rich_content/http_client.hpp"
#include "rich_content/url.hpp"
#include "runtime/blocking_pool.hpp"
#include "session/outgoing_requests.hpp"

namespace qm::handlers {
namespace {

// Cap on the merged list across both services. Each service is also asked for 20 through the
// literal limit=20 in its address, so Klipy alone can fill the list and push every Giphy item past
// the cut.
constexpr std::size_t kMaxResults = 20;
constexpr std::string_view kNotConfigured =
    "GIF search not configured. Please contact the administrator to set up a Klipy or Giphy API key.";
// Sent when at least one key is set but nothing usable came back, whether the fetches failed or
// the answers held no usable items.
constexpr std::string_view kNothingFound = "No GIFs found or API error";

// "https://host/" and "https://host" name the same service.
std::string_view without_trailing_slashes(std::string_view base_url) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  // Strips every trailing slash, not just one: "B//" becomes "B", so the "/v2/..." or "/v1/..."
  // path joined after it never follows a double slash.
  return base_url;
}

// A query made only of white space, measured after to_valid_utf8, counts as blank and switches
// both services to their trending address.
bool is_blank(std::string_view query) { return trim_unicode_white_space(to_valid_utf8(query)).empty(); }

// value[k0][k1]... as a string, when every step exists with the right kind.
const boost::json::string* string_at(const boost::json::value& value, std::initializer_list<std::string_view> path) {
  const boost::json::value* at = &value;
  for (std::string_view key : path) {
    const auto* object = at->if_object();
    // Stepping into anything but an object (an array, a string, null) ends the walk with null, so
    // an answer of unexpected shape just yields no string.
    if (object == nullptr) return nullptr;
    at = object->if_contains(key);
    if (at == nullptr) return nullptr;
  }
  // A final value of any other kind, such as a numeric id, gives null, and the item is then
  // skipped by the caller.
  return at->if_string();
}

// Each key is present only when the session state holds one; an absent key means that service is
// never asked.
struct GifKeys {
  std::optional<std::string> klipy;
  std::optional<std::string> giphy;
};

// Blocking: both services in turn, Klipy first.
std::vector<GifResult> ask_services(const session::OutgoingRequests& outgoing, const GifKeys& keys,
                                    const std::string& query) {
  // Shared by both services, so an id Klipy already gave is dropped from Giphy's answer and
  // Klipy's copy stays first.
  std::unordered_set<std::string> seen;
  std::vector<GifResult> results;
  const auto ask = [&](GifService service, const std::string& url) {
    rich::HttpRequest request;
    request.url = url;
    request.timeout = outgoing.gif_timeout;
    auto response = outgoing.client->fetch(request);
    // A failed fetch contributes nothing, and the other service is still asked.
    if (!response) return;
    collect_gif_results(service, response->body, seen, results);
  };
  if (keys.klipy) ask(GifService::Klipy, klipy_request_url(outgoing.klipy_base_url, *keys.klipy, query));
  if (keys.giphy) ask(GifService::Giphy, giphy_request_url(outgoing.giphy_base_url, *keys.giphy, query));
  // Example: Klipy gives 20 items and Giphy 15 new ids, so 35 are collected and cut to the first
  // 20, all of them from Klipy.
  if (results.size() > kMaxResults) results.resize(kMaxResults);
  return results;
}

}  // namespace

std::string encode_gif_query(std::string_view query) { return rich::percent_encode(query); }

std::string klipy_request_url(std::string_view base_url, std::string_view key, std::string_view query) {
  base_url = without_trailing_slashes(base_url);
  // Example: base "B/", key K and query "red cat" give
  // "B/v2/search?q=red%20cat&key=K&limit=20&contentfilter=off"; a blank query drops q entirely.
  if (is_blank(query)) return fmt::format("{}/v2/trending?key={}&limit=20", base_url, key);
  return fmt::format("{}/v2/search?q={}&key={}&limit=20&contentfilter=off", base_url, encode_gif_query(query), key);
}

std::string giphy_request_url(std::string_view base_url, std::string_view key, std::string_view query) {
  base_url = without_trailing_slashes(base_url);
  // Giphy puts the key before the query and adds rating=g to both the trending and the search
  // address.
  if (is_blank(query)) return fmt::format("{}/v1/gifs/trending?api_key={}&limit=20&rating=g", base_url, key);
  return fmt::format("{}/v1/gifs/search?api_key={}&q={}&limit=20&rating=g", base_url, key, encode_gif_query(query));
}

void collect_gif_results(GifService service, std::string_view body, std::unordered_set<std::string>& seen,
                         std::vector<GifResult>& results) {
  boost::system::error_code ec;
  const boost::json::value root = boost::json::parse(body, ec);
  // A body that is not JSON appends nothing, the same outcome as a failed fetch.
  if (ec) return;
  const auto* object = root.if_object();
  if (object == nullptr) return;
  const bool klipy = service == GifService::Klipy;
  const boost::json::value* items = object->if_contains(klipy ? "results" : "data");
  // Klipy lists its items under "results" and Giphy under "data"; a missing or non-array list
  // appends nothing.
  if (items == nullptr || !items->is_array()) return;
  for (const boost::json::value& item : items->get_array()) {
    const auto* id = string_at(item, {"id"});
    const auto* gif = klipy ? string_at(item, {"media_formats", "gif", "url"}) : string_at(item, {"images", "downsized", "url"});
    const auto* preview = klipy ? string_at(item, {"media_formats", "tinygif", "url"})
                                : string_at(item, {"images", "fixed_height_small", "url"});
    // An item missing any of the id, the GIF URL or the preview URL is skipped whole, never partly
    // filled.
    if (id == nullptr || gif == nullptr || preview == nullptr) continue;
    // emplace reports false for an id already seen, whether it came from the other service or
    // earlier in this same answer.
    if (!seen.emplace(id->c_str(), id->size()).second) continue;
    results.emplace_back(std::string(id->c_str(), id->size()), std::string(gif->c_str(), gif->size()),
                         std::string(preview->c_str(), preview->size()));
  }
}

Task<void> search_gifs(SessionContext& session, std::string query) {
  // A session that is not logged in gets no answer at all.
  if (!session.logged_in()) co_return;
  GifKeys keys{session.state.klipy_api_key, session.state.giphy_api_key};
  std::vector<GifResult> results;
  if (keys.klipy || keys.giphy) {
    auto outgoing = session.state.outgoing;
    // The job holds its own keys and query because it runs on the store's blocking threads while
    // this coroutine waits.
    auto job = [outgoing, keys = std::move(keys), query = std::move(query)] {
      return ask_services(*outgoing, keys, query);
    };
    results = co_await runtime::run_blocking(*outgoing->pool, std::move(job));
  }
  ChannelResponse answer;
  if (!results.empty()) {
    answer.value = ChannelResponse::GifList{std::move(results)};
  } else if (!session.state.klipy_api_key && !session.state.giphy_api_key) {
    answer.value = ChannelResponse::Error{std::string(kNotConfigured)};
  } else {
    answer.value = ChannelResponse::Error{std::string(kNothingFound)};
  }
  ServerMessage reply{ServerMessage::ChannelResponse{std::move(answer)}};
  co_await session.reply(std::move(reply));
}

}  // namespace qm::handlers
