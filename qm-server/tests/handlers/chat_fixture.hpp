#pragma once

// A community for the chat handlers: a public and a private channel, members
// logged in by session token through the real log-in path, and what each
// session received, from its own queue and from the channels it follows.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "db/channels.hpp"
#include "db/groups.hpp"
#include "db/messages.hpp"
#include "protocol/client_message.hpp"
#include "qm-server/tests/support/loopback_client.hpp"
#include "rich_content/http_client.hpp"
#include "json/codec.hpp"
#include "handlers_test_support.hpp"
#include "session/session_token.hpp"

namespace qm::handlers::testing {

// Every message of one kind among those received.
template <class Alternative>
std::vector<Alternative> messages_of(const std::vector<ServerMessage>& messages) {
  std::vector<Alternative> out;
  for (const auto& m : messages)
    if (auto* a = std::get_if<Alternative>(&m.value)) out.push_back(*a);
  return out;
}

inline std::vector<std::string> error_texts(const std::vector<ServerMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& e : messages_of<ServerMessage::Error>(messages)) out.push_back(e.value);
  return out;
}

class ChatTest : public HandlersTest {
 protected:
  // An outgoing client for which every name is the loopback address, the
  // only address it lets through: the fixture's HTTP servers stand in for
  // the web.
  static std::shared_ptr<rich::HttpClient> loopback_client() { return qm::testing::loopback_only_client(); }

  void SetUp() override {
    HandlersTest::SetUp();
    // Channels are made by an administrator, so that only the
    // administrators' group may see the private one.
    owner = add_user("owner");
    auto admins = db::ensure_admin_group(*state->db);
    ASSERT_TRUE(admins);
    ASSERT_TRUE(db::add_user_to_group(*state->db, owner, *admins));
    public_channel = channel("general", false);
    private_channel = channel("staff", true);
    alice = member("alice");
    bob = member("bob");
  }

  std::int64_t channel(const std::string& name, bool is_private) {
    db::NewChannel made;
    made.name = name;
    made.created_by = owner;
    made.is_private = is_private;
    auto created = db::create_channel(*state->db, made);
    EXPECT_TRUE(created) << (created ? "" : created.error().display());
    return created ? created->id : -1;
  }

  // A user in the default group (view_channel and send_message everywhere
  // but on private channels).
  std::int64_t member(const std::string& name) {
    const std::int64_t id = add_user(name);
    auto joined = db::add_user_to_default_group(*state->db, id);
    EXPECT_TRUE(joined) << (joined ? "" : joined.error().display());
    return id;
  }

  std::unique_ptr<TestSession> session_of(std::int64_t user_id, const std::string& name) {
    auto session = std::make_unique<TestSession>(*state);
    auto token = session::create_session_token(state->jwt_secret, user_id, name, 0);
    EXPECT_TRUE(token);
    send(*session, token_json(*token));
    EXPECT_TRUE(session->context.logged_in());
    received(*session);
    return session;
  }

  // What reached the session since the last call: its own queue first, then
  // each followed channel in id order. Status updates about members logging
  // in are left out: they come from a task of their own, at their own time.
  std::vector<ServerMessage> received(TestSession& session) {
    std::vector<ServerMessage> out = session.take();
    std::erase_if(out, [](const ServerMessage& m) { return std::holds_alternative<ServerMessage::UserStatusUpdate>(m.value); });
    for (auto& [id, receiver] : session.links.channels) {
      for (;;) {
        auto item = receiver.try_receive();
        if (item.status != runtime::BroadcastStatus::Message) break;
        out.push_back(item.message->message());
      }
    }
    return out;
  }

  std::string chat_json(const std::string& content, std::optional<std::int64_t> channel_id,
                        std::optional<std::int64_t> recipient_id = std::nullopt,
                        std::optional<std::int64_t> parent_id = std::nullopt) {
    Message message;
    message.content = content;
    message.channel_id = channel_id;
    message.recipient_id = recipient_id;
    message.parent_id = parent_id;
    return json::encode(ClientMessage{ClientMessage::Chat{std::move(message)}});
  }

  // A message stored directly, as if sent earlier.
  std::int64_t stored(std::int64_t author, const std::string& content, std::optional<std::int64_t> channel_id,
                      std::optional<std::int64_t> recipient_id = std::nullopt) {
    db::NewMessage row;
    row.content = content;
    row.user_id = author;
    row.channel_id = channel_id;
    row.recipient_id = recipient_id;
    auto saved = db::save_message(*state->db, std::move(row));
    EXPECT_TRUE(saved);
    return saved ? saved->id : -1;
  }

  std::int64_t message_count() { return scalar_int("SELECT COUNT(*) FROM messages"); }

  std::int64_t owner = 0;
  std::int64_t public_channel = 0;
  std::int64_t private_channel = 0;
  std::int64_t alice = 0;
  std::int64_t bob = 0;
};

}  // namespace qm::handlers::testing
