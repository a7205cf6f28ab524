// Chat message intake with a real store and real sessions: the refusals in
// their order, delivery of channel and direct messages, quotes, "@all",
// slow mode and link previews against a local HTTP server.

#include <gtest/gtest.h>

#include "chat_fixture.hpp"
#include "db/moderation.hpp"
#include "db/settings.hpp"
#include "qm-common/tests/loopback_http_fixture.hpp"
#include "session/outgoing_requests.hpp"

namespace qm::handlers {
namespace {

using testing::ChatTest;
using testing::error_texts;
using testing::messages_of;

// Returns the last Chat message among a batch of received messages, or nothing when none came, so
// that tests can ignore any earlier traffic a session got.
std::optional<Message> last_chat(const std::vector<ServerMessage>& messages) {
  auto chats = messages_of<ServerMessage::Chat>(messages);
  if (chats.empty()) return std::nullopt;
  return chats.back().value;
}

// Alice sends each case in turn. A refusal must reach her as exactly one error with the case's
// text and must store nothing. An accepted case stores one message. Bob's session never sees any
// of Alice's errors.
TEST_F(ChatTest, EachRefusalAnswersOnlyTheSenderWithItsText) {
  auto alice_session = session_of(alice, "alice");
  auto bob_session = session_of(bob, "bob");
  // With a limit of 10, "0123456789" sits exactly at the limit and one more letter goes over it,
  // which the refusal reports as "11 > 10".
  ASSERT_TRUE(db::set_server_setting(*state->db, "max_message_length", "10"));

  struct Case {
    std::string what;
    std::string request;
    std::string refusal;  // empty: accepted
  };
  // The cases share one store and run in order, so each accepted case adds a row that the next
  // count starts from. "hi @ALL" and "@alligator" show that the direct-message check ignores case
  // and also matches "@all" at the start of a longer word.
  const Case cases[] = {
      {"at the limit", chat_json("0123456789", public_channel), ""},
      {"one over", chat_json("0123456789a", public_channel), "Message too long (11 > 10 characters)"},
      {"ten two-byte letters", chat_json("\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4", public_channel), ""},
      {"blank", chat_json("   ", public_channel), ""},
      {"@all in a DM", chat_json("hi @ALL", std::nullopt, bob), "@all cannot be used in direct messages"},
      {"@alligator in a DM", chat_json("@alligator", std::nullopt, bob), "@all cannot be used in direct messages"},
      {"@all without the right", chat_json("@all hi", public_channel), "You don't have permission to use @all"},
      {"private channel", chat_json("psst", private_channel), "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The count is taken again for each case, so earlier accepted cases do not upset the
    // comparison.
    const std::int64_t before = message_count();
    send(*alice_session, c.request);
    auto got = received(*alice_session);
    if (c.refusal.empty()) {
      EXPECT_TRUE(error_texts(got).empty());
      EXPECT_EQ(message_count(), before + 1);
    } else {
      EXPECT_EQ(error_texts(got), std::vector<std::string>{c.refusal});
      EXPECT_EQ(message_count(), before);
    }
    // Bob's received messages are taken every round, so an error meant for him would show up in
    // the round that caused it.
    EXPECT_TRUE(error_texts(received(*bob_session)).empty());
  }

  // A timed-out user is refused before the length is looked at.
  ASSERT_TRUE(db::set_user_timeout(*state->db, alice, DateTime::now().plus_seconds(600)));
  // Thirteen characters would break the limit of 10, yet only the timeout text comes back. This
  // shows the timeout is checked before the length.
  send(*alice_session, chat_json("0123456789abc", public_channel));
  EXPECT_EQ(error_texts(received(*alice_session)),
            std::vector<std::string>{"You are currently timed out and cannot send messages."});
}

// A message is sent for each stored value of max_message_length. The cases show that "abc", "-5"
// and "" all fall back to 4000, while "+10" is read as 10.
TEST_F(ChatTest, MalformedLengthSettingsMeanTheDefault) {
  auto session = session_of(alice, "alice");
  const std::string long_text(4000, 'x');
  struct Case {
    std::string value;
    std::string content;
    std::string refusal;
  };
  const Case cases[] = {
      {"abc", long_text, ""},
      {"-5", long_text, ""},
      {"", long_text, ""},
      {"+10", "0123456789", ""},
      {"+10", "0123456789a", "Message too long (11 > 10 characters)"},
      {"abc", long_text + "y", "Message too long (4001 > 4000 characters)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value + " / " + std::to_string(c.content.size()));
    ASSERT_TRUE(db::set_server_setting(*state->db, "max_message_length", c.value));
    // Each case gets a fresh rate limiter, so that six quick sends are not refused as too fast,
    // which would replace the error being checked.
    state->send_rate_limiter = std::make_shared<runtime::KeyedRateLimiter<std::int64_t>>(session::send_rate_quota());
    send(*session, chat_json(c.content, public_channel));
    auto errors = error_texts(received(*session));
    if (c.refusal.empty()) {
      EXPECT_TRUE(errors.empty());
    } else {
      EXPECT_EQ(errors, std::vector<std::string>{c.refusal});
    }
  }
}

// Two sessions of the same user send ten messages each. All twenty pass, and the next one is
// refused, so the allowance is shared by user and not by session.
TEST_F(ChatTest, TwentyPassAtOnceAndTheTwentyFirstIsTooFastAcrossSessions) {
  // The allowance refills four a second: with the clock held still, a slow
  // machine taking more than a quarter second for the 21 sends cannot let
  // the last one through.
  const runtime::Instant now = std::chrono::steady_clock::now();
  // The clock always returns the same instant, so nothing refills between the sends.
  state->send_rate_limiter = std::make_shared<runtime::KeyedRateLimiter<std::int64_t>>(
      session::send_rate_quota(), [now] { return now; });
  auto first = session_of(alice, "alice");
  auto second = session_of(alice, "alice");
  for (int i = 0; i < 10; ++i) send(*first, chat_json("m", public_channel));
  for (int i = 0; i < 10; ++i) send(*second, chat_json("m", public_channel));
  EXPECT_TRUE(error_texts(received(*first)).empty());
  EXPECT_TRUE(error_texts(received(*second)).empty());
  send(*second, chat_json("one more", public_channel));
  EXPECT_EQ(error_texts(received(*second)), std::vector<std::string>{"Sending too fast \u2014 slow down."});
  // The refused twenty-first message is not stored, so the count stays at twenty.
  EXPECT_EQ(message_count(), 20);
}

TEST_F(ChatTest, ChannelMessagesReachFollowersAndDirectMessagesTheRecipientThenTheSender) {
  auto alice_one = session_of(alice, "alice");
  auto alice_two = session_of(alice, "alice");
  auto bob_one = session_of(bob, "bob");
  auto bob_two = session_of(bob, "bob");

  // A channel message goes to every session of both users, the sending session included. When the
  // text holds no links it carries an empty rich_content list, and it has no broadcast mark.
  send(*alice_one, chat_json("hello all", public_channel));
  for (auto* s : {alice_one.get(), alice_two.get(), bob_one.get(), bob_two.get()}) {
    auto message = last_chat(received(*s));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->content, "hello all");
    EXPECT_EQ(message->channel_id, public_channel);
    ASSERT_TRUE(message->rich_content);
    EXPECT_TRUE(message->rich_content->empty());
    EXPECT_FALSE(message->broadcast_mention);
  }

  // Both ids: a direct message, stored without a channel.
  send(*alice_one, chat_json("psst", public_channel, bob));
  auto to_bob = last_chat(received(*bob_one));
  ASSERT_TRUE(to_bob);
  EXPECT_EQ(to_bob->recipient_id, bob);
  EXPECT_FALSE(to_bob->channel_id);
  EXPECT_TRUE(last_chat(received(*bob_two)));
  // Alice's sending session gets its own direct message back, and her other session does not
  // (checked on the next line).
  EXPECT_TRUE(last_chat(received(*alice_one)));
  EXPECT_TRUE(messages_of<ServerMessage::Chat>(received(*alice_two)).empty());

  // In a message to oneself, the sending session gets two copies, one as recipient and one as
  // sender, while the other session gets only the recipient's copy.
  send(*alice_one, chat_json("note to self", std::nullopt, alice));
  EXPECT_EQ(messages_of<ServerMessage::Chat>(received(*alice_one)).size(), 2u);
  EXPECT_EQ(messages_of<ServerMessage::Chat>(received(*alice_two)).size(), 1u);

  // Neither id: nothing stored, nothing said.
  const std::int64_t before = message_count();
  send(*alice_one, chat_json("nowhere", std::nullopt));
  EXPECT_TRUE(received(*alice_one).empty());
  EXPECT_EQ(message_count(), before);

  // A recipient that does not exist: the store refuses, the sender hears nothing.
  send(*alice_one, chat_json("to nobody", std::nullopt, 9999));
  EXPECT_TRUE(received(*alice_one).empty());
  EXPECT_EQ(message_count(), before);
}

TEST_F(ChatTest, AllIsMarkedForHoldersOfManageMessages) {
  // Making Bob an admin gives him the right to use @all. The mixed-case "@All" is still marked as
  // All.
  exec("UPDATE users SET is_admin = 1 WHERE id = " + std::to_string(bob));
  auto session = session_of(bob, "bob");
  send(*session, chat_json("hey @All", public_channel));
  auto message = last_chat(received(*session));
  ASSERT_TRUE(message);
  EXPECT_EQ(message->broadcast_mention, BroadcastMention::All);
}

// For each parent, the reply is always delivered. Its quote fields are filled only when Alice may
// read the parent. Otherwise parent_id, parent_author and parent_content are all empty.
TEST_F(ChatTest, AQuoteIsCopiedOnlyFromAMessageTheSenderMayRead) {
  const std::int64_t carol = member("carol");
  const std::int64_t in_public = stored(bob, "public words", public_channel);
  const std::int64_t in_private = stored(owner, "staff secret", private_channel);
  // A direct message between Bob and Carol, which Alice is not part of.
  const std::int64_t between_others = stored(bob, "for carol only", std::nullopt, carol);
  const std::int64_t to_alice = stored(bob, "for alice", std::nullopt, alice);
  auto session = session_of(alice, "alice");

  struct Case {
    std::string what;
    std::int64_t parent;
    std::optional<std::string> quote;
  };
  const Case cases[] = {
      {"public channel", in_public, "public words"},
      {"own direct message", to_alice, "for alice"},
      {"private channel", in_private, std::nullopt},
      {"others' direct message", between_others, std::nullopt},
      {"missing", 424242, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every reply goes to the public channel, so whether it is delivered never depends on its
    // parent.
    send(*session, chat_json("reply", public_channel, std::nullopt, c.parent));
    auto message = last_chat(received(*session));
    ASSERT_TRUE(message);
    EXPECT_EQ(message->parent_content, c.quote);
    if (c.quote) {
      EXPECT_EQ(message->parent_id, c.parent);
      EXPECT_EQ(message->parent_author, "bob");
    } else {
      EXPECT_FALSE(message->parent_id);
      EXPECT_FALSE(message->parent_author);
    }
  }
}

TEST_F(ChatTest, SlowModeCountsWholeSecondsAndARefusedMessageRestartsTheInterval) {
  // Both channels get a 10-second delay, so the private channel can show what a refused send does
  // to the interval.
  ASSERT_TRUE(db::set_slow_mode(*state->db, public_channel, 10));
  ASSERT_TRUE(db::set_slow_mode(*state->db, private_channel, 10));
  auto session = session_of(alice, "alice");
  const session::UserChannel key{alice, public_channel};
  const auto ago = [](std::chrono::milliseconds d) { return std::chrono::steady_clock::now() - d; };

  send(*session, chat_json("first", public_channel));
  EXPECT_TRUE(error_texts(received(*session)).empty());

  // Back-dating the last send by 3.5 s leaves 6.5 s, which the refusal shows as 7 whole seconds.
  state->slow_mode_last_sent->record(key, ago(std::chrono::milliseconds(3500)));
  send(*session, chat_json("too soon", public_channel));
  EXPECT_EQ(error_texts(received(*session)),
            std::vector<std::string>{"Slow mode is active. Please wait 7 seconds between messages."});

  // A last send exactly 10 s ago no longer blocks a new one.
  state->slow_mode_last_sent->record(key, ago(std::chrono::milliseconds(10'000)));
  send(*session, chat_json("later", public_channel));
  EXPECT_TRUE(error_texts(received(*session)).empty());

  // Refused for want of send_message, and still the interval starts.
  send(*session, chat_json("staff only", private_channel));
  EXPECT_EQ(error_texts(received(*session)), std::vector<std::string>{"Permission denied"});
  // The second try gets the slow-mode text with the full 10 seconds instead of "Permission
  // denied". So the refused first try recorded its time, and slow mode is checked before the
  // channel permission.
  send(*session, chat_json("staff only", private_channel));
  EXPECT_EQ(error_texts(received(*session)),
            std::vector<std::string>{"Slow mode is active. Please wait 10 seconds between messages."});

  // A direct message is never slowed.
  send(*session, chat_json("dm", std::nullopt, bob));
  EXPECT_TRUE(error_texts(received(*session)).empty());
}

// Ten other users' entries were recorded 60 s ago, well past the only delay of 5 s. After Alice's
// send, only her own entry is left.
TEST_F(ChatTest, SlowModeEntriesOlderThanTheLongestDelayArePruned) {
  ASSERT_TRUE(db::set_slow_mode(*state->db, public_channel, 5));
  for (std::int64_t user = 100; user < 110; ++user)
    state->slow_mode_last_sent->record({user, public_channel}, std::chrono::steady_clock::now() - std::chrono::seconds(60));
  auto session = session_of(alice, "alice");
  send(*session, chat_json("hi", public_channel));
  EXPECT_EQ(state->slow_mode_last_sent->size(), 1u);
}

class PreviewTest : public ChatTest {
 protected:
  // Replaces the shared outgoing requests with a copy that talks to the loopback server and gives
  // previews 1.5 s. "/page" answers with an HTML title.
  void SetUp() override {
    ChatTest::SetUp();
    // Building from the existing object keeps its other settings; only the client and the preview
    // timeout change.
    auto outgoing = std::make_shared<session::OutgoingRequests>(*state->outgoing);
    outgoing->client = loopback_client();
    outgoing->previews.timeout = std::chrono::milliseconds(1500);
    state->outgoing = outgoing;
    server.on("/page", [](const qm::testing::ReceivedRequest&, qm::testing::ResponseWriter& out) {
      out.respond(200, "<html><head><title>A page</title></head></html>", {{"Content-Type", "text/html"}});
    });
  }
  // An http URL with the given host name on the loopback server's port, defaulting to "/page".
  std::string link(std::string_view host, std::string_view path = "/page") const {
    return "http://" + std::string(host) + ":" + std::to_string(server.port()) + std::string(path);
  }

  qm::testing::LoopbackHttpServer server;
};

TEST_F(PreviewTest, PublicLinksArePreviewedInOrderAndPrivateAddressesAreNot) {
  auto session = session_of(alice, "alice");
  const std::string text = "see " + link("site.test") + " and " + link("127.0.0.1") + " and " +
                           link("site.test", "/missing") + " and http://site.test/picture.png";
  send(*session, chat_json(text, public_channel));
  auto message = last_chat(received(*session));
  ASSERT_TRUE(message);
  ASSERT_TRUE(message->rich_content);
  ASSERT_EQ(message->rich_content->size(), 2u);
  const auto* page = std::get_if<RichContent::LinkPreview>(&(*message->rich_content)[0].value);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->url, link("site.test"));
  EXPECT_EQ(page->title, "A page");
  EXPECT_TRUE(std::holds_alternative<RichContent::Image>((*message->rich_content)[1].value));
  EXPECT_EQ(server.request_count(), 2u);  // the page and the missing page; never the literal
}

// A message refused for permission and one with no destination both leave the server untouched, so
// previews are fetched only for accepted messages.
TEST_F(PreviewTest, ARefusedMessageFetchesNothing) {
  auto session = session_of(alice, "alice");
  send(*session, chat_json("look " + link("site.test"), private_channel));
  EXPECT_EQ(error_texts(received(*session)), std::vector<std::string>{"Permission denied"});
  send(*session, chat_json("look " + link("site.test"), std::nullopt));
  EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace qm::handlers
