// Edits, deletions, reactions and pins with a real store and real sessions:
// who may do each, what the readers are told, and the silent refusals.

#include <gtest/gtest.h>

#include "chat_fixture.hpp"

namespace qm::handlers {
namespace {

using testing::ChatTest;
using testing::error_texts;
using testing::messages_of;

// Builds the wire text of an EditMessage by encoding the typed ClientMessage, so the tests send
// exactly what the codec produces rather than hand-written JSON.
std::string edit_json(std::int64_t id, const std::string& text) {
  return json::encode(ClientMessage{ClientMessage::EditMessage{id, text}});
}
std::string delete_json(std::int64_t id) { return json::encode(ClientMessage{ClientMessage::DeleteMessage{id}}); }
// The same id and emoji go into AddReaction when add is true and into RemoveReaction otherwise;
// calls that only add can omit the flag.
std::string react_json(std::int64_t id, const std::string& emoji, bool add = true) {
  if (add) return json::encode(ClientMessage{ClientMessage::AddReaction{id, emoji}});
  return json::encode(ClientMessage{ClientMessage::RemoveReaction{id, emoji}});
}
// Pin and unpin are not top-level client messages: they are set as the value of a ChannelRequest,
// which is then moved into ClientMessage::ChannelRequest before encoding.
std::string pin_json(std::int64_t id, bool pin = true) {
  ChannelRequest request;
  if (pin) {
    request.value = ChannelRequest::PinMessage{id};
  } else {
    request.value = ChannelRequest::UnpinMessage{id};
  }
  return json::encode(ClientMessage{ClientMessage::ChannelRequest{std::move(request)}});
}

class UpdatesTest : public ChatTest {
 protected:
  // Reads the store, not any session queue, so a test can check what was persisted apart from what
  // was broadcast; nullopt comes back both when the lookup itself fails and when no message has
  // that id, so the result also serves as an "is it still there" check.
  std::optional<std::string> content_of(std::int64_t id) {
    auto message = db::get_message_by_id(*state->db, id);
    if (!message || !*message) return std::nullopt;
    return (*message)->content;
  }
};

TEST_F(UpdatesTest, OnlyTheAuthorEditsAndReadersAreToldByTheMessagesPlace) {
  // Two sessions of the same author let the test show which of the author's own sessions hear of
  // an edit.
  auto alice_one = session_of(alice, "alice");
  auto alice_two = session_of(alice, "alice");
  auto bob_session = session_of(bob, "bob");
  const std::int64_t in_channel = stored(alice, "old", public_channel);
  // A channel-less message with bob as recipient is a direct message, so the same edit can be
  // checked against both kinds of place.
  const std::int64_t direct = stored(alice, "old dm", std::nullopt, bob);

  send(*alice_one, edit_json(in_channel, std::string(5000, 'e')));  // no length limit on edits
  // A channel edit reaches every session following the channel: both of alice's and bob's, each
  // with exactly one MessageEdited carrying the full 5000-character text.
  for (auto* s : {alice_one.get(), alice_two.get(), bob_session.get()}) {
    auto edits = messages_of<ServerMessage::MessageEdited>(received(*s));
    ASSERT_EQ(edits.size(), 1u);
    EXPECT_EQ(edits[0].message_id, in_channel);
    EXPECT_EQ(edits[0].new_content.size(), 5000u);
  }
  // The new text is persisted as well as broadcast.
  EXPECT_EQ(content_of(in_channel)->size(), 5000u);

  // For a direct message only the recipient and the sending session are told; alice_two, another
  // session of the same author, receives nothing.
  send(*alice_one, edit_json(direct, "new dm"));
  EXPECT_EQ(messages_of<ServerMessage::MessageEdited>(received(*bob_session)).size(), 1u);
  EXPECT_EQ(messages_of<ServerMessage::MessageEdited>(received(*alice_one)).size(), 1u);
  EXPECT_TRUE(received(*alice_two).empty());

  // One text answers both an edit of someone else's message and an edit of an id that does not
  // exist (777), so the reply does not tell the two cases apart.
  const std::string refused = "Permission error: Message not found or you don't have permission to edit it";
  for (std::int64_t id : {in_channel, std::int64_t{777}}) {
    send(*bob_session, edit_json(id, "mine now"));
    EXPECT_EQ(error_texts(received(*bob_session)), std::vector<std::string>{refused});
  }
  // The direct message still holds alice's own edit after bob's refused attempts.
  EXPECT_EQ(content_of(direct), "new dm");
}

TEST_F(UpdatesTest, DeletionsByAuthorOrAdministratorAndSilenceForEveryoneElse) {
  const std::int64_t carol = member("carol");
  // carol becomes an administrator by setting is_admin directly in the store rather than through a
  // group.
  exec("UPDATE users SET is_admin = 1 WHERE id = " + std::to_string(carol));
  auto alice_session = session_of(alice, "alice");
  auto bob_session = session_of(bob, "bob");
  auto carol_session = session_of(carol, "carol");
  const std::int64_t in_channel = stored(alice, "mine", public_channel);
  const std::int64_t direct = stored(alice, "to bob", std::nullopt, bob);
  const std::int64_t reply = stored(bob, "re", public_channel);
  // The reply row is linked to in_channel with a copied author and content, so the effect of
  // deleting a parent on its replies can be checked.
  exec("UPDATE messages SET parent_id = " + std::to_string(in_channel) +
       ", parent_author = 'alice', parent_content = 'mine' WHERE id = " + std::to_string(reply));
  // One attachment on in_channel, to check that it is removed together with its message.
  exec("INSERT INTO attachments (message_id, filename, file_type, size, url, created_at) VALUES (" +
       std::to_string(in_channel) + ", 'a.txt', 'text/plain', 1, '/api/files/a.txt', '2026-01-01T00:00:00+00:00')");

  send(*bob_session, delete_json(in_channel));  // neither author nor administrator
  // A refused delete is silent: bob gets no error and the message stays.
  EXPECT_TRUE(received(*bob_session).empty());
  EXPECT_TRUE(content_of(in_channel));

  send(*alice_session, delete_json(in_channel));
  // The author's delete reaches every session following the channel, carol's included.
  for (auto* s : {alice_session.get(), bob_session.get(), carol_session.get()})
    EXPECT_EQ(messages_of<ServerMessage::MessageDeleted>(received(*s)).size(), 1u);
  EXPECT_FALSE(content_of(in_channel));
  // The attachment row went with the message.
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM attachments"), 0);
  // The reply survives with its parent link cleared (parent_id NULL) while keeping the copied
  // parent_content, so its quoted text is still available.
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM messages WHERE id = " + std::to_string(reply) +
                       " AND parent_id IS NULL AND parent_content = 'mine'"),
            1);

  send(*alice_session, delete_json(in_channel));  // twice: no answer
  EXPECT_TRUE(received(*alice_session).empty());

  send(*carol_session, delete_json(direct));  // an administrator, another user's DM
  // The administrator's delete of a direct message is told to its recipient and to the requesting
  // session; the author's session, drained just before, hears nothing.
  EXPECT_EQ(messages_of<ServerMessage::MessageDeleted>(received(*bob_session)).size(), 1u);
  EXPECT_EQ(messages_of<ServerMessage::MessageDeleted>(received(*carol_session)).size(), 1u);
  EXPECT_TRUE(received(*alice_session).empty());
}

TEST_F(UpdatesTest, ReactionSummariesAndTheirSilentRefusals) {
  const std::int64_t carol = member("carol");
  auto alice_session = session_of(alice, "alice");
  auto bob_session = session_of(bob, "bob");
  auto carol_session = session_of(carol, "carol");
  // carol writes the message, so alice and bob only ever appear as reactors.
  const std::int64_t in_channel = stored(carol, "react here", public_channel);
  // Drains the session's whole queue and keeps only the newest ReactionUpdated, since several may
  // be queued; nullopt when none arrived.
  const auto last_update = [&](std::unique_ptr<testing::TestSession>& s) -> std::optional<ServerMessage::ReactionUpdated> {
    auto updates = messages_of<ServerMessage::ReactionUpdated>(received(*s));
    if (updates.empty()) return std::nullopt;
    return updates.back();
  };

  // Adding the same emoji twice counts once: the summary after both adds has a single entry with
  // count 1.
  send(*alice_session, react_json(in_channel, "👍"));
  send(*alice_session, react_json(in_channel, "👍"));
  auto update = last_update(alice_session);
  ASSERT_TRUE(update);
  ASSERT_EQ(update->reactions.size(), 1u);
  EXPECT_EQ(update->reactions[0].count, 1);

  send(*bob_session, react_json(in_channel, "👍"));
  // carol, who never reacted, sees count 2 with the user ids in the order alice, bob, and her copy
  // has reacted false.
  update = last_update(carol_session);
  ASSERT_TRUE(update);
  ASSERT_EQ(update->reactions.size(), 1u);
  EXPECT_EQ(update->reactions[0].count, 2);
  EXPECT_EQ(update->reactions[0].user_ids, (std::vector<std::int64_t>{alice, bob}));
  EXPECT_FALSE(update->reactions[0].reacted);

  send(*bob_session, react_json(in_channel, "🎉", false));  // never given: unchanged summary
  // Removing an emoji that was never given still answers the requester with a summary, and the
  // existing entry remains.
  update = last_update(bob_session);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->reactions.size(), 1u);

  send(*alice_session, react_json(in_channel, "👍", false));
  send(*bob_session, react_json(in_channel, "👍", false));
  // Once both reactors remove it, the summary is an empty list, not a missing update.
  update = last_update(alice_session);
  ASSERT_TRUE(update);
  EXPECT_TRUE(update->reactions.empty());

  // A reader of a direct message: the recipient's sessions, then the requester again.
  const std::int64_t direct = stored(carol, "dm", std::nullopt, alice);
  // Drains carol's queue so the next checks see only what the reaction sends.
  received(*carol_session);
  send(*alice_session, react_json(direct, "❤"));
  // alice is both the recipient of carol's direct message and the requester, so her session
  // receives the update twice; carol, the author, receives none.
  EXPECT_EQ(messages_of<ServerMessage::ReactionUpdated>(received(*alice_session)).size(), 2u);
  EXPECT_TRUE(received(*carol_session).empty());

  // Not a reader: a hidden channel, someone else's DM, a missing message.
  received(*bob_session);
  // The owner's message in the private channel is one bob cannot read.
  const std::int64_t hidden = stored(owner, "staff", private_channel);
  // Each refusal, whether for a hidden channel, another pair's direct message or the missing id
  // 9999, is silent.
  for (std::int64_t id : {hidden, direct, std::int64_t{9999}}) {
    send(*bob_session, react_json(id, "👀"));
    EXPECT_TRUE(received(*bob_session).empty());
  }
  // No reaction row was stored for bob by any of the refused attempts.
  EXPECT_EQ(scalar_int("SELECT COUNT(*) FROM message_reactions WHERE user_id = " + std::to_string(bob)), 0);
}

TEST_F(UpdatesTest, PinsNeedManageMessagesAndAreSentOnlyOnAnExistingBroadcast) {
  const std::int64_t carol = member("carol");
  exec("UPDATE users SET is_admin = 1 WHERE id = " + std::to_string(carol));
  auto bob_session = session_of(bob, "bob");
  auto carol_session = session_of(carol, "carol");
  const std::int64_t in_channel = stored(bob, "pin me", public_channel);
  const std::int64_t direct = stored(bob, "dm", std::nullopt, carol);
  // Reads the is_pinned column straight from the store, independent of any broadcast.
  const auto pinned = [&](std::int64_t id) { return scalar_int("SELECT is_pinned FROM messages WHERE id = " + std::to_string(id)); };

  send(*bob_session, pin_json(in_channel));  // no manage_messages
  EXPECT_TRUE(received(*bob_session).empty());
  EXPECT_EQ(pinned(in_channel), 0);

  // Even an administrator pinning a direct message gets no reply and leaves it unpinned.
  send(*carol_session, pin_json(direct));
  EXPECT_TRUE(received(*carol_session).empty());
  EXPECT_EQ(pinned(direct), 0);

  // A pin is announced as a full Chat message with is_pinned set, once to every session following
  // the channel.
  send(*carol_session, pin_json(in_channel));
  for (auto* s : {bob_session.get(), carol_session.get()}) {
    auto chats = messages_of<ServerMessage::Chat>(received(*s));
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_TRUE(chats[0].value.is_pinned);
  }
  // Unpinning is announced the same way, with is_pinned false.
  send(*carol_session, pin_json(in_channel, false));
  auto chats = messages_of<ServerMessage::Chat>(received(*bob_session));
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_FALSE(chats[0].value.is_pinned);

  // A channel no session follows: stored, and no broadcast made for it.
  const std::int64_t quiet = channel("quiet", false);
  const std::int64_t there = stored(bob, "quiet words", quiet);
  send(*carol_session, pin_json(there));
  EXPECT_EQ(pinned(there), 1);
  // The pin is stored even with no listener, and making it does not add a broadcast entry for the
  // channel.
  EXPECT_FALSE(state->channel_broadcasts->contains(quiet));
}

}  // namespace
}  // namespace qm::handlers
