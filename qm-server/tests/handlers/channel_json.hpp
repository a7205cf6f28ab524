/*
 * Builds the JSON text of each channel request the way a client sends it, every variant wrapped in
 * a ChannelRequest object, so that tests can pass it straight to the dispatch. Each builder joins
 * raw string literals with the caller's values. Ids go through std::to_string. Names go through
 * quoted, which adds the surrounding quotes but escapes nothing, so names must not contain quotes
 * or backslashes.
 */
#pragma once

// The channel requests as a client writes them.

#include <cstdint>
#include <optional>
#include <string>

namespace qm::handlers::testing::channel_json {

inline std::string quoted(const std::string& text) { return "\"" + text + "\""; }

inline std::string create_json(const std::string& name, bool is_private, bool is_text = true, bool is_voice = false) {
  // The description is always "about it", and is_voice defaults to false, so a plain call asks for
  // a text-only channel.
  return R"({"ChannelRequest":{"CreateChannel":{"name":)" + quoted(name) + R"(,"description":"about it","is_text":)" +
         (is_text ? "true" : "false") + R"(,"is_voice":)" + (is_voice ? "true" : "false") + R"(,"is_private":)" +
         (is_private ? "true" : "false") + "}}}";
}
inline std::string update_json(std::int64_t id, const std::string& name) {
  // The description is sent as null, and both is_text and is_voice are always true; only the name
  // varies.
  return R"({"ChannelRequest":{"UpdateChannel":{"channel_id":)" + std::to_string(id) + R"(,"name":)" + quoted(name) +
         R"(,"description":null,"is_text":true,"is_voice":true}}})";
}
inline std::string move_json(std::int64_t id, bool up) {
  return R"({"ChannelRequest":{"MoveChannel":{"channel_id":)" + std::to_string(id) + R"(,"up":)" +
         (up ? "true" : "false") + "}}}";
}
inline std::string delete_json(std::int64_t id) {
  return R"({"ChannelRequest":{"DeleteChannel":{"channel_id":)" + std::to_string(id) + "}}}";
}
// Without `before`, before_id is null, which fetches the newest page; passing the oldest id of a
// page fetches the page below it.
inline std::string history_json(std::int64_t id, std::optional<std::int64_t> before = std::nullopt) {
  return R"({"ChannelRequest":{"GetChannelHistory":{"channel_id":)" + std::to_string(id) + R"(,"before_id":)" +
         (before ? std::to_string(*before) : "null") + "}}}";
}
inline std::string private_history_json(std::int64_t other) {
  return R"({"ChannelRequest":{"GetPrivateHistory":{"other_user_id":)" + std::to_string(other) +
         R"(,"before_id":null}}})";
}
inline std::string mark_read_json(std::int64_t id) {
  return R"({"ChannelRequest":{"MarkChannelRead":{"channel_id":)" + std::to_string(id) + "}}}";
}
// GetChannels carries no fields, so it is written as a bare string rather than an object.
inline const std::string kGetChannels = R"({"ChannelRequest":"GetChannels"})";


}  // namespace qm::handlers::testing::channel_json
