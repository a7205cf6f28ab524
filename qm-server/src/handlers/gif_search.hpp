#pragma once

// GIF search through the two outside GIF services.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "handlers/session_context.hpp"
#include "protocol/server_message.hpp"

namespace qm::handlers {

// Asks Klipy and then Giphy (each only when its key is set) for the query,
// or for their trending GIFs when the query is blank, and answers with at
// most 20 results, Klipy's first, each id once. Each service gets 10 s;
// one that fails in any way only contributes nothing. Neither the query nor
// the keys are ever logged: the request addresses carry the keys.
Task<void> search_gifs(SessionContext& session, std::string query);

// Every byte but ASCII letters, digits and "-._~" as "%XX" (upper-case hex).
std::string encode_gif_query(std::string_view query);

// The search (or, for a blank query, trending) addresses of each service.
std::string klipy_request_url(std::string_view base_url, std::string_view key, std::string_view query);
std::string giphy_request_url(std::string_view base_url, std::string_view key, std::string_view query);

// Appends the usable items of one service's answer: those whose id and two
// URLs are all strings and whose id is not in `seen` yet.
enum class GifService { Klipy, Giphy };
void collect_gif_results(GifService service, std::string_view body, std::unordered_set<std::string>& seen,
                         std::vector<GifResult>& results);

}  // namespace qm::handlers
