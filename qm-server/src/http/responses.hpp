#pragma once

// The HTTP API's answers: JSON objects written compactly with their keys in
// sorted byte order, the {"error": text} refusal, and plain-text refusals.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "network/http_message.hpp"

namespace qm::http {

// Collects members and writes them sorted by key, whatever the order they
// were added in.
class JsonObject {
 public:
  JsonObject& string(std::string_view key, std::string_view value);
  JsonObject& integer(std::string_view key, std::int64_t value);
  JsonObject& boolean(std::string_view key, bool value);
  JsonObject& null(std::string_view key);
  // A value that is already JSON text.
  JsonObject& raw(std::string_view key, std::string json);

  std::string text() const;

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

net::Response json_response(unsigned status, const JsonObject& body);
// {"error": text}
net::Response json_error(unsigned status, std::string_view text);
// "text/plain; charset=utf-8"
net::Response plain_text(unsigned status, std::string text);

}  // namespace qm::http
