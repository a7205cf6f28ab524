#pragma once

// The query-string reader: application/x-www-form-urlencoded pairs read into
// a route's query record. A refusal is the finished 400 answer.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "network/http_message.hpp"

namespace qm::http {

// The pairs in order: "+" is a space, percent escapes are decoded (a
// malformed one stays as it is), and text that is not UTF-8 afterwards has
// U+FFFD in place of each bad sequence. A pair without "=" has an empty value;
// empty pieces between "&" are skipped.
std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view query);

// One member of a query record: its key and where its value goes. Keys are
// compared exactly; any other key is skipped with its value.
struct QueryField {
  std::string_view key;
  bool required;
  std::optional<std::string>* value;
};

// Fills the fields from the request's query (none counts as empty). Refuses
// with 400 "Failed to deserialize query string: " and "missing field `k`" or
// "duplicate field `k`".
Result<void, net::Response> read_query_fields(const net::Request& request, std::span<const QueryField> fields);

// GET "/api/files/:filename": the session token in the URL.
struct TokenQuery {
  std::string token;
  static Result<TokenQuery, net::Response> read(const net::Request& request);
};

// The four drive routes that carry the token in the URL; `parent_id` is a
// folder relative to the drive root (absent: the root; present and empty
// counts as present).
struct DriveQuery {
  std::string token;
  std::optional<std::string> parent_id;
  static Result<DriveQuery, net::Response> read(const net::Request& request);
};

}  // namespace qm::http
