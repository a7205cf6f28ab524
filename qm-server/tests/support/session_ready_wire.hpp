#pragma once

// SessionReady as it goes on the wire. Its user list is written into the
// text from kept pieces and the message object carries none, so the tests
// read the list back from the text, and check that the text is exactly the
// codec's own encoding of the message with that list.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json/codec.hpp"
#include "protocol/server_message.hpp"
#include "ws/shared_message.hpp"

namespace qm::testing {

// A user list entry as read back: every field but the permissions, which
// SessionReady always leaves empty (and whose pairs the codec does not read).
struct WireUser {
  std::int64_t id = 0;
  std::string username;
  std::optional<std::string> display_name;
  std::optional<std::string> avatar_url;
  std::optional<std::string> avatar_color;
  std::optional<std::string> accent_color;
  DateTime created_at;
  DateTime last_seen;
  std::vector<UserGroup> groups;
  bool is_online = false;
  std::optional<std::int64_t> unread_count;
  std::optional<std::int64_t> timeout_until;
};
QM_JSON_RECORD(WireUser, QM_FIELD(id), QM_FIELD(username), QM_FIELD(display_name), QM_FIELD(avatar_url),
               QM_FIELD(avatar_color), QM_FIELD(accent_color), QM_FIELD(created_at), QM_FIELD(last_seen),
               QM_FIELD(groups), QM_FIELD(is_online), QM_FIELD(unread_count), QM_FIELD(timeout_until))

inline ServerMessage::SessionReady read_session_ready(const ws::SharedServerMessage& sent) {
  auto ready = std::get<ServerMessage::SessionReady>(sent.message().value);
  const std::string& text = sent.json();
  // Quotes inside strings are escaped, so these texts can only be the keys.
  const std::string key = R"("social_users":)";
  const std::size_t start = text.find(key);
  const std::size_t end = text.find(R"(,"recent_dms":)", start);
  EXPECT_NE(start, std::string::npos) << text;
  EXPECT_NE(end, std::string::npos) << text;
  if (start == std::string::npos || end == std::string::npos) return ready;
  const std::size_t list_at = start + key.size();
  auto users = json::decode<std::vector<WireUser>>(std::string_view(text).substr(list_at, end - list_at));
  EXPECT_TRUE(users) << text;
  if (!users) return ready;
  ready.social_users.clear();
  for (WireUser& user : *users) {
    UserListEntry entry;
    entry.id = user.id;
    entry.username = std::move(user.username);
    entry.display_name = std::move(user.display_name);
    entry.avatar_url = std::move(user.avatar_url);
    entry.avatar_color = std::move(user.avatar_color);
    entry.accent_color = std::move(user.accent_color);
    entry.created_at = user.created_at;
    entry.last_seen = user.last_seen;
    entry.groups = std::move(user.groups);
    entry.is_online = user.is_online;
    entry.unread_count = user.unread_count;
    entry.timeout_until = user.timeout_until;
    ready.social_users.push_back(std::move(entry));
  }
  EXPECT_EQ(server_message_to_json(ServerMessage(ready)), text);
  return ready;
}

}  // namespace qm::testing
