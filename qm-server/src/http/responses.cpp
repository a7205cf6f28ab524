/*
 * Builds the API's JSON bodies. Each JsonObject setter turns its value into JSON text and appends
 * it through raw, and text() sorts the collected members only when writing. json_error and
 * plain_text wrap finished text in a Response with the given status.
 */
#include "http/responses.hpp"

#include <algorithm>

#include "json/writer.hpp"

namespace qm::http {

JsonObject& JsonObject::string(std::string_view key, std::string_view value) {
  std::string json;
  json::write_string(json, value);
  return raw(key, std::move(json));
}

JsonObject& JsonObject::integer(std::string_view key, std::int64_t value) {
  std::string json;
  json::write_integer(json, value);
  return raw(key, std::move(json));
}

JsonObject& JsonObject::boolean(std::string_view key, bool value) {
  return raw(key, value ? "true" : "false");
}

JsonObject& JsonObject::null(std::string_view key) { return raw(key, "null"); }

// Keys are stored as given, so a key added twice is written twice, in the order it was added;
// nothing here removes duplicates.
JsonObject& JsonObject::raw(std::string_view key, std::string json) {
  members_.emplace_back(std::string(key), std::move(json));
  return *this;
}

std::string JsonObject::text() const {
  // Sorting pointers leaves members_ in insertion order and copies no member text inside this
  // const method.
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(members_.size());
  for (const auto& member : members_) sorted.push_back(&member);
  // Byte order: std::string compares as unsigned char.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  std::string out = "{";
  for (const auto* member : sorted) {
    // A size above 1 means a member already follows the opening brace, so commas go only between
    // members.
    if (out.size() > 1) out += ',';
    json::write_string(out, member->first);
    out += ':';
    out += member->second;
  }
  out += '}';
  return out;
}

net::Response json_response(unsigned status, const JsonObject& body) {
  return net::Response::text(status, body.text(), "application/json");
}

net::Response json_error(unsigned status, std::string_view text) {
  return json_response(status, JsonObject().string("error", text));
}

net::Response plain_text(unsigned status, std::string text) { return net::Response::text(status, std::move(text)); }


}  // namespace qm::http
