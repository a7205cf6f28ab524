// Fuzz target: a request's query string read by the routes that take their
// token (and folder) from the URL. Every decoded key and value is UTF-8.

#include "base/utf8.hpp"
#include "fuzz_input.hpp"
#include "http/query.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query = qm::fuzz::as_text(data, size);
  for (const auto& [key, value] : qm::http::parse_form_pairs(query)) {
    qm::fuzz::check(qm::is_valid_utf8(key) && qm::is_valid_utf8(value));
  }
  qm::net::Request request;
  request.query = std::string(query);
  if (auto drive = qm::http::DriveQuery::read(request)) {
    qm::fuzz::check(qm::is_valid_utf8(drive->token));
  }
  if (auto token = qm::http::TokenQuery::read(request)) {
    qm::fuzz::check(qm::is_valid_utf8(token->token));
  }
  return 0;
}
