/*
 * Checks the message store: a save returns the whole message with the author's profile, plus
 * single reads, webhook names, refused writes that leave no rows, reply quotes, author-only edits
 * and deletions, clearing, targets and pins, and how stored fields that do not parse read back.
 * The History fixture pages channel and direct conversations backwards by an id cursor and checks
 * the batch reads of attachments and reactions. Two groups of tests use a real database file: one
 * holds the write lock from a second SQLite connection to see queued writers fail together, and
 * GroupCommit blocks the writer inside a publish hook so that messages queued behind it are
 * committed in one transaction.
 */
#include "db/messages.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/schema.hpp"
#include "db/store_message.hpp"
#include "qm-server/tests/support/chat_test_support.hpp"

namespace qm::db {
namespace {

// The id 999 is replaced by the store, which the save test checks; a size of the largest uint64 is
// refused by the store, and the tests use it to make one attachment of a message fail.
Attachment file(const std::string& name, std::uint64_t size = 10) {
  Attachment attachment;
  attachment.id = 999;  // never stored
  attachment.filename = name;
  attachment.file_type = "image/png";
  attachment.size = size;
  attachment.url = "/api/files/u_" + name;
  attachment.thumbnail_url = "/api/files/thumb_u_" + name + ".webp";
  return attachment;
}

// Each test gets a channel named general, and chat() builds a message from the given user to it.
class Messages : public testing::ChatTest {
 protected:
  void SetUp() override {
    ChatTest::SetUp();
    general = add_channel("general");
  }

  NewMessage chat(std::int64_t user_id, std::string content = "hello") {
    NewMessage message;
    message.content = std::move(content);
    message.user_id = user_id;
    message.channel_id = general;
    return message;
  }

  // On failure the EXPECT reports the error and an empty Message comes back so the test can go on.
  Message saved(NewMessage message) {
    auto result = save_message_ext(*db, message);
    EXPECT_TRUE(result) << result.error().display();
    return result ? *result : Message{};
  }

  std::int64_t general = 0;
};

// The saved message comes back joined with the author's profile and with no edit time, reactions
// or pin; its attachments get ids of their own, and the mentions are stored as a JSON array.
TEST_F(Messages, SaveReturnsTheCompleteMessageAndReadsBack) {
  NewMessage message = chat(kAnn, "look @bob");
  message.rich_content = std::vector<RichContent>{RichContent::CodeBlock{"cpp", "int x;"}};
  message.attachments = std::vector<Attachment>{file("a.png"), file("b.png", 20)};
  message.mentions = std::vector<std::int64_t>{3, 17};
  message.broadcast_mention = "all";
  Message stored = saved(message);

  EXPECT_GT(stored.id, 0);
  EXPECT_EQ(stored.username, "ann");
  EXPECT_EQ(stored.display_name, "Annie");
  EXPECT_EQ(stored.avatar_url, "/a.png");
  EXPECT_EQ(stored.avatar_color, "#112233");
  EXPECT_EQ(stored.accent_color, "#445566");
  EXPECT_FALSE(stored.updated_at);
  EXPECT_FALSE(stored.reactions);
  EXPECT_FALSE(stored.is_pinned);
  EXPECT_EQ(stored.broadcast_mention, BroadcastMention::All);
  ASSERT_TRUE(stored.attachments);
  ASSERT_EQ(stored.attachments->size(), 2u);
  EXPECT_NE((*stored.attachments)[0].id, 999);
  EXPECT_EQ((*stored.attachments)[1].filename, "b.png");
  EXPECT_EQ((*stored.attachments)[1].size, 20u);
  // Attachments carry the same created_at as their message.
  EXPECT_EQ(text("SELECT mentions FROM messages"), "[3,17]");
  EXPECT_EQ(text("SELECT created_at FROM attachments LIMIT 1"), text("SELECT created_at FROM messages"));

  // A single read equals the saved message except for attachments; an unknown id is a success with
  // an empty optional, not an error.
  auto read = get_message_by_id(*db, stored.id);
  ASSERT_TRUE(read && *read);
  Message expected = stored;
  expected.attachments.reset();  // a single read carries no attachments
  EXPECT_EQ(**read, expected);

  auto missing = get_message_by_id(*db, stored.id + 100);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(Messages, AttachmentListsAreEmptyOnSaveAndAbsentOnRead) {
  // A save with no attachments returns an empty list, while a read leaves attachments, rich
  // content and mentions absent; bob has no display name.
  Message stored = saved(chat(kBob));
  ASSERT_TRUE(stored.attachments);
  EXPECT_TRUE(stored.attachments->empty());
  EXPECT_EQ(stored.username, "bob");
  EXPECT_FALSE(stored.display_name);
  auto read = get_message_by_id(*db, stored.id);
  ASSERT_TRUE(read && *read);
  EXPECT_FALSE((*read)->attachments);
  EXPECT_FALSE((*read)->rich_content);
  EXPECT_FALSE((*read)->mentions);
}

TEST_F(Messages, WebhookMessageShowsItsOverrideName) {
  // For a bot message the override replaces the username and every profile field stays empty, both
  // in the saved result and on read.
  NewMessage message = chat(kAnn, "build passed");
  message.is_bot = true;
  message.name_override = "CI";
  Message stored = saved(message);
  EXPECT_EQ(stored.username, "CI");
  EXPECT_FALSE(stored.display_name || stored.avatar_url || stored.avatar_color || stored.accent_color);
  EXPECT_TRUE(stored.is_bot);
  auto read = get_message_by_id(*db, stored.id);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->username, "CI");
  EXPECT_FALSE((*read)->display_name);
  EXPECT_TRUE((*read)->is_bot);

  // Chat messages never carry an override.
  auto chatted = save_message(*db, message);
  ASSERT_TRUE(chatted);
  EXPECT_EQ(chatted->username, "ann");

  // A reply's quote names the webhook's creator, not the override.
  auto quote = get_reply_quote(*db, stored.id);
  ASSERT_TRUE(quote);
  EXPECT_EQ(*quote, (ReplyQuote{"Annie", "build passed"}));
}

// Each case must fail with a database error and leave both the messages and the attachments tables
// empty, so a message and its attachments are stored together or not at all.
TEST_F(Messages, RefusedInsertsStoreNothing) {
  struct Case {
    const char* what;
    NewMessage message;
  };
  NewMessage unknown_author = chat(42);
  NewMessage unknown_parent = chat(kAnn);
  unknown_parent.parent_id = 12345;
  NewMessage unknown_recipient = chat(kAnn);
  // A direct message: no channel, and a recipient id no user has.
  unknown_recipient.channel_id.reset();
  unknown_recipient.recipient_id = 77;
  // The second attachment cannot be stored: the whole message is refused.
  NewMessage bad_attachment = chat(kAnn);
  bad_attachment.attachments =
      std::vector<Attachment>{file("ok.png"), file("huge.bin", std::numeric_limits<std::uint64_t>::max())};
  const Case cases[] = {{"unknown author", unknown_author},
                        {"unknown parent", unknown_parent},
                        {"unknown recipient", unknown_recipient},
                        {"bad attachment", bad_attachment}};
  for (const auto& c : cases) {
    auto result = save_message_ext(*db, c.message);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind(), AppError::Kind::Database) << c.what;
    EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 0) << c.what;
    EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 0) << c.what;
  }
  // The unknown parent is refused by SQLite's foreign key check, and its text is passed through.
  auto result = save_message_ext(*db, unknown_parent);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text().find("FOREIGN KEY constraint failed"), std::string::npos) << result.error().text();
}

TEST_F(Messages, ReplyQuotes) {
  // A 500-character body is quoted in full; the author is the display name when there is one, the
  // username otherwise.
  Message from_ann = saved(chat(kAnn, std::string(500, 'x')));
  Message from_bob = saved(chat(kBob, "plain"));
  auto ann_quote = get_reply_quote(*db, from_ann.id);
  ASSERT_TRUE(ann_quote);
  EXPECT_EQ(*ann_quote, (ReplyQuote{"Annie", std::string(500, 'x')}));
  auto bob_quote = get_reply_quote(*db, from_bob.id);
  ASSERT_TRUE(bob_quote);
  EXPECT_EQ(bob_quote->author, "bob");
  // Quoting an unknown message is a database error, unlike get_message_by_id, which returns an
  // empty optional.
  auto missing = get_reply_quote(*db, 4242);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), AppError::Kind::Database);

  // The caller supplies the quoted author and content, and the stored reply carries them beside
  // parent_id.
  NewMessage reply = chat(kBob, "agreed");
  reply.parent_id = from_ann.id;
  reply.parent_author = ann_quote->author;
  reply.parent_content = ann_quote->content;
  Message stored = saved(reply);
  EXPECT_EQ(stored.parent_id, from_ann.id);
  EXPECT_EQ(stored.parent_author, "Annie");
}

TEST_F(Messages, EditIsForTheAuthorOnly) {
  NewMessage message = chat(kAnn, "frist");
  message.rich_content = std::vector<RichContent>{RichContent::Mention{3, "bob"}};
  message.mentions = std::vector<std::int64_t>{3};
  message.broadcast_mention = "all";
  Message stored = saved(message);

  // Another user and an unknown message get the same refusal, so the caller cannot tell the two
  // cases apart.
  for (std::int64_t other : {kBob, std::int64_t{1}}) {
    auto refused = edit_message(*db, stored.id, other, "hacked");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AppError::permission(std::string(kEditRefused)));
  }
  auto unknown = edit_message(*db, 999, kAnn, "x");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), AppError::permission(std::string(kEditRefused)));

  // The result has the new text, an edit time, the original created_at and the display name, but
  // no rich content, mentions, broadcast or attachments, though these stay stored, as the read
  // below shows.
  auto edited = edit_message(*db, stored.id, kAnn, "first");
  ASSERT_TRUE(edited) << edited.error().display();
  EXPECT_EQ(edited->content, "first");
  ASSERT_TRUE(edited->updated_at);
  EXPECT_EQ(edited->display_name, "Annie");
  EXPECT_EQ(edited->created_at, stored.created_at);
  EXPECT_FALSE(edited->rich_content || edited->mentions || edited->broadcast_mention || edited->attachments);

  // What was stored besides the text stays.
  auto read = get_message_by_id(*db, stored.id);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->content, "first");
  EXPECT_EQ((*read)->updated_at, edited->updated_at);
  EXPECT_EQ((*read)->rich_content, message.rich_content);
  EXPECT_EQ((*read)->mentions, message.mentions);
  EXPECT_EQ((*read)->broadcast_mention, BroadcastMention::All);
}

TEST_F(Messages, EditOfAMessageGoneMidwayFails) {
  Message stored = saved(chat(kAnn, "soon gone"));
  // The update finds no row, as when a deletion runs between the author
  // check and the update.
  exec("CREATE TRIGGER vanish BEFORE UPDATE ON messages BEGIN SELECT RAISE(IGNORE); END");
  // With the trigger skipping the row, the edit answers with the same refusal as for a non-author.
  auto edited = edit_message(*db, stored.id, kAnn, "too late");
  ASSERT_FALSE(edited);
  EXPECT_EQ(edited.error(), AppError::permission(std::string(kEditRefused)));
}

TEST_F(Messages, DeleteRemovesAttachmentsAndReactionsAndKeepsQuotes) {
  NewMessage message = chat(kAnn, "quoted");
  message.attachments = std::vector<Attachment>{file("a.png")};
  Message stored = saved(message);
  ASSERT_TRUE(add_reaction(*db, stored.id, kBob, "👍"));
  NewMessage reply = chat(kBob, "reply");
  reply.parent_id = stored.id;
  reply.parent_author = "Annie";
  reply.parent_content = "quoted";
  Message answer = saved(reply);

  // A non-author's delete gets its own refusal text and removes nothing.
  auto refused = delete_message(*db, stored.id, kBob);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), AppError::permission(std::string(kDeleteRefused)));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 2);

  // The author's delete removes the message with its attachments and reactions; the reply stays
  // with parent_id cleared and its copied quote intact.
  ASSERT_TRUE(delete_message(*db, stored.id, kAnn));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM message_reactions"), 0);
  auto kept = get_message_by_id(*db, answer.id);
  ASSERT_TRUE(kept && *kept);
  EXPECT_FALSE((*kept)->parent_id);
  EXPECT_EQ((*kept)->parent_author, "Annie");
  EXPECT_EQ((*kept)->parent_content, "quoted");

  // Deleting again is a permission error, the same kind as a refusal.
  auto again = delete_message(*db, stored.id, kAnn);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), AppError::Kind::Permission);
}

TEST_F(Messages, FailedDeletionsLeaveEverythingInPlace) {
  NewMessage message = chat(kAnn);
  message.attachments = std::vector<Attachment>{file("a.png")};
  Message stored = saved(message);
  // The trigger aborts every delete on messages; both deletions then fail with a database error
  // and the attachment row survives with its message.
  exec("CREATE TRIGGER keep BEFORE DELETE ON messages BEGIN SELECT RAISE(ABORT, 'kept'); END");

  auto deleted = delete_message(*db, stored.id, kAnn);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().kind(), AppError::Kind::Database);
  auto cleared = clear_all_messages(*db);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().kind(), AppError::Kind::Database);

  EXPECT_EQ(count("SELECT COUNT(*) FROM messages"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM attachments"), 1);
}

TEST_F(Messages, ClearAllMessages) {
  // Clearing an empty store succeeds; the second clear empties messages, attachments and
  // reactions, the direct message included, and keeps the channel.
  ASSERT_TRUE(clear_all_messages(*db));
  NewMessage message = chat(kAnn);
  message.attachments = std::vector<Attachment>{file("a.png")};
  Message stored = saved(message);
  ASSERT_TRUE(add_reaction(*db, stored.id, kAnn, "x"));
  add_message(kAnn, std::nullopt, kBob, "2025-01-01T00:00:00+00:00");
  ASSERT_TRUE(clear_all_messages(*db));
  for (const char* table : {"messages", "attachments", "message_reactions"}) {
    EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM channels"), 1);
}

TEST_F(Messages, TargetsAndPins) {
  Message in_channel = saved(chat(kAnn));
  NewMessage direct = chat(kBob);
  direct.channel_id.reset();
  direct.recipient_id = kAnn;
  Message dm = saved(direct);

  // A target is (author, channel, recipient): the channel message has no recipient, the direct one
  // no channel, and an unknown id yields an empty optional.
  auto target = get_message_target(*db, in_channel.id);
  ASSERT_TRUE(target && *target);
  EXPECT_EQ(**target, (MessageTarget{kAnn, general, std::nullopt}));
  target = get_message_target(*db, dm.id);
  ASSERT_TRUE(target && *target);
  EXPECT_EQ(**target, (MessageTarget{kBob, std::nullopt, kAnn}));
  target = get_message_target(*db, 5000);
  ASSERT_TRUE(target);
  EXPECT_FALSE(*target);

  ASSERT_TRUE(set_message_pinned(*db, in_channel.id, true));
  EXPECT_TRUE((*get_message_by_id(*db, in_channel.id))->is_pinned);
  ASSERT_TRUE(set_message_pinned(*db, in_channel.id, false));
  EXPECT_FALSE((*get_message_by_id(*db, in_channel.id))->is_pinned);
  // Pinning an unknown id still succeeds.
  EXPECT_TRUE(set_message_pinned(*db, 5000, true));
}

TEST_F(Messages, UnreadableStoredFieldsReadAsAbsent) {
  struct Case {
    const char* rich_content;
    const char* mentions;
    const char* broadcast;
    bool rich_present;
    bool mentions_present;
    bool broadcast_present;
  };
  // Each row gives the stored rich content, mentions and broadcast text, and whether each reads
  // back. A space before or after a JSON value is accepted, but trailing text, an unknown variant,
  // an object in place of an array, and any broadcast text but exactly "all" read as absent, while
  // the body is still read.
  const Case cases[] = {
      {"[]", "[]", "all", true, true, true},
      {"[{\"CodeBlock\":{\"language\":null,\"code\":\"x\"}}] ", " [1]", "ALL", true, true, false},
      {"not json", "[1,", "everyone", false, false, false},
      {"[{\"Nope\":{}}]", "[1] 2", "all ", false, false, false},
      {"{}", "{\"a\":1}", "", false, false, false},
  };
  for (const auto& c : cases) {
    std::int64_t id = add_message(kAnn, general, std::nullopt, "2025-01-01T00:00:00+00:00", "body");
    exec("UPDATE messages SET rich_content = ?, mentions = ?, broadcast_mention = ? WHERE id = ?", c.rich_content,
         c.mentions, c.broadcast, id);
    auto read = get_message_by_id(*db, id);
    ASSERT_TRUE(read && *read) << c.rich_content;
    EXPECT_EQ((*read)->rich_content.has_value(), c.rich_present) << c.rich_content;
    EXPECT_EQ((*read)->mentions.has_value(), c.mentions_present) << c.mentions;
    EXPECT_EQ((*read)->broadcast_mention.has_value(), c.broadcast_present) << c.broadcast;
    EXPECT_EQ((*read)->content, "body");
  }
}

// ---- history -------------------------------------------------------------------

class History : public Messages {
 protected:
  // `n` channel messages a second apart; returns their ids in order.
  std::vector<std::int64_t> fill(int n, std::optional<std::int64_t> channel = std::nullopt) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < n; ++i) {
      ids.push_back(add_message(kAnn, channel.value_or(general), std::nullopt, stamp(i), "m" + std::to_string(i)));
    }
    return ids;
  }
  // Stamps are whole seconds after one fixed base, formatted with a numeric offset.
  static std::string stamp(int second) { return DateTime::from_unix(1'735'689'600 + second).to_rfc3339_offset(); }
  static std::vector<std::int64_t> ids_of(const HistoryPage& page) {
    std::vector<std::int64_t> ids;
    for (const auto& message : page.messages) ids.push_back(message.id);
    return ids;
  }
};

// Exactly 100 messages with a limit of 100 fill the page with has_more false; a 101st pushes the
// oldest off, and the page, oldest first, reports more.
TEST_F(History, FirstPageHasMoreOnlyBeyondTheLimit) {
  auto ids = fill(100);
  auto page = get_channel_history(*db, general, std::nullopt, 100);
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ(ids_of(*page), ids);
  EXPECT_FALSE(page->has_more);

  ids.push_back(fill(1)[0]);
  page = get_channel_history(*db, general, std::nullopt, 100);
  ASSERT_TRUE(page);
  EXPECT_EQ(ids_of(*page), std::vector<std::int64_t>(ids.begin() + 1, ids.end()));
  EXPECT_TRUE(page->has_more);
}

// 250 messages paged by 100 from the newest give the 150th to 249th, the 50th to 149th, the first
// 50, then an empty page. Each page is ascending, so its first id becomes the next cursor and its
// ids go in front of those already seen.
TEST_F(History, PagingBackwardsCoversEveryMessageOnce) {
  auto ids = fill(250);
  std::vector<std::int64_t> seen;
  std::vector<bool> has_more;
  std::optional<std::int64_t> before;
  for (int round = 0; round < 10; ++round) {
    auto page = get_channel_history(*db, general, before, 100);
    ASSERT_TRUE(page);
    has_more.push_back(page->has_more);
    if (page->messages.empty()) break;
    auto page_ids = ids_of(*page);
    EXPECT_TRUE(std::is_sorted(page_ids.begin(), page_ids.end()));
    seen.insert(seen.begin(), page_ids.begin(), page_ids.end());
    before = page_ids.front();
  }
  EXPECT_EQ(seen, ids);
  // Every non-empty page after the first says more remain; the empty one ends it.
  EXPECT_EQ(has_more, (std::vector<bool>{true, true, true, false}));

  // A cursor at the oldest id returns nothing and reports nothing more.
  auto below_all = get_channel_history(*db, general, ids.front(), 100);
  ASSERT_TRUE(below_all);
  EXPECT_TRUE(below_all->messages.empty());
  EXPECT_FALSE(below_all->has_more);
}

TEST_F(History, PagesFollowIdsWhenTheClockWentBack) {
  // Stored while the clock ran backwards: newer ids carry older times.
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(add_message(kAnn, general, std::nullopt, stamp(100 - i)));
  // Pages follow ids, not times: with a limit of 2 the two newest ids come first though they carry
  // the oldest times.
  auto first = get_channel_history(*db, general, std::nullopt, 2);
  ASSERT_TRUE(first);
  EXPECT_EQ(ids_of(*first), (std::vector<std::int64_t>{ids[3], ids[4]}));
  auto second = get_channel_history(*db, general, ids[3], 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(ids_of(*second), (std::vector<std::int64_t>{ids[1], ids[2]}));
  auto third = get_channel_history(*db, general, ids[1], 2);
  ASSERT_TRUE(third);
  EXPECT_EQ(ids_of(*third), (std::vector<std::int64_t>{ids[0]}));
}

TEST_F(History, ChannelAndDirectConversationsStaySeparate) {
  std::int64_t other = add_channel("other", 1);
  std::int64_t in_general = add_message(kAnn, general, std::nullopt, stamp(1));
  add_message(kAnn, other, std::nullopt, stamp(2));
  std::int64_t ann_to_bob = add_message(kAnn, std::nullopt, kBob, stamp(3));
  std::int64_t bob_to_ann = add_message(kBob, std::nullopt, kAnn, stamp(4));
  add_message(kAnn, std::nullopt, kCy, stamp(5));
  // A row that names both a channel and a recipient is no channel message.
  std::int64_t both = add_message(kAnn, general, kBob, stamp(6));

  auto channel = get_channel_history(*db, general, std::nullopt, 100);
  ASSERT_TRUE(channel);
  EXPECT_EQ(ids_of(*channel), std::vector<std::int64_t>{in_general});

  // The direct history of ann and bob holds both directions and the row naming both a channel and
  // a recipient, whichever of the two asks; the message to cy is left out.
  auto expected_dm = std::vector<std::int64_t>{ann_to_bob, bob_to_ann, both};
  for (auto [me, them] : {std::pair{kAnn, kBob}, std::pair{kBob, kAnn}}) {
    auto page = get_private_history(*db, me, them, std::nullopt, 100);
    ASSERT_TRUE(page);
    EXPECT_EQ(ids_of(*page), expected_dm);
    EXPECT_FALSE(page->has_more);
  }
  // Below bob_to_ann with a limit of 1 only ann_to_bob remains, yet has_more is true: a non-empty
  // page fetched with a cursor reports more, as in the paging test above.
  auto older = get_private_history(*db, kAnn, kBob, bob_to_ann, 1);
  ASSERT_TRUE(older);
  EXPECT_EQ(ids_of(*older), std::vector<std::int64_t>{ann_to_bob});
  EXPECT_TRUE(older->has_more);
  // Three messages with a limit of 2 fill the page and report more.
  auto limited = get_private_history(*db, kAnn, kBob, std::nullopt, 2);
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->messages.size(), 2u);
  EXPECT_TRUE(limited->has_more);
}

TEST_F(History, DirectPagesTakeTheNewestOfBothDirectionsTogether) {
  // Long runs one way, then the other, with other conversations in between:
  // each page must hold the newest messages below its cursor, whichever
  // direction they went.
  std::vector<std::int64_t> pair, self;
  // Steps 0 to 69 and 140 to 209 go from ann, 70 to 139 and 210 to 249 from bob except each ninth
  // step, which goes from ann; every step also adds an ann-to-cy message, and even steps a note
  // from cy to himself, 125 in all.
  for (int i = 0; i < 250; ++i) {
    const bool from_ann = (i / 70) % 2 == 0 || i % 9 == 0;
    pair.push_back(add_message(from_ann ? kAnn : kBob, std::nullopt, from_ann ? kBob : kAnn, stamp(i)));
    add_message(kAnn, std::nullopt, kCy, stamp(i));
    if (i % 2 == 0) self.push_back(add_message(kCy, std::nullopt, kCy, stamp(i)));
  }
  struct Case {
    std::int64_t me, them;
    std::vector<std::int64_t> expected;
  };
  for (const Case& c : {Case{kAnn, kBob, pair}, Case{kBob, kAnn, pair}, Case{kCy, kCy, self}}) {
    std::vector<std::int64_t> seen;
    std::vector<bool> has_more;
    std::optional<std::int64_t> before;
    for (int round = 0; round < 10; ++round) {
      auto page = get_private_history(*db, c.me, c.them, before, 100);
      ASSERT_TRUE(page) << page.error().display();
      has_more.push_back(page->has_more);
      if (page->messages.empty()) break;
      auto page_ids = ids_of(*page);
      // The expected page is the up to 100 ids just below the cursor: with no cursor lower_bound
      // gives index 250 and the page covers 150 to 249; with the cursor at index 150 it covers 50
      // to 149.
      const auto end = std::lower_bound(c.expected.begin(), c.expected.end(), before.value_or(INT64_MAX));
      const auto start = end - std::min<std::ptrdiff_t>(100, end - c.expected.begin());
      EXPECT_EQ(page_ids, std::vector<std::int64_t>(start, end)) << c.me << " " << c.them << " round " << round;
      seen.insert(seen.begin(), page_ids.begin(), page_ids.end());
      before = page_ids.front();
    }
    EXPECT_EQ(seen, c.expected) << c.me << " " << c.them;
    // The 250 pair messages take three pages and then an empty one; the 125 self-notes take 100,
    // then 25, then an empty page.
    const std::vector<bool> expected_more =
        c.expected.size() == 250 ? std::vector<bool>{true, true, true, false} : std::vector<bool>{true, true, false};
    EXPECT_EQ(has_more, expected_more) << c.me << " " << c.them;
  }
}

// Only the message with files gets an attachment list and only the one with reactions gets
// reactions; the two 🎉 reactions fold into one entry with a count of 2 and both user ids.
TEST_F(History, PagesCarryAttachmentsAndReactionsOnlyWhereThereAreSome) {
  NewMessage with_file = chat(kAnn);
  with_file.attachments = std::vector<Attachment>{file("a.png"), file("b.png")};
  Message first = saved(with_file);
  Message second = saved(chat(kBob));
  Message third = saved(chat(kCy));
  ASSERT_TRUE(add_reaction(*db, third.id, kAnn, "🎉"));
  ASSERT_TRUE(add_reaction(*db, third.id, kBob, "🎉"));

  auto page = get_channel_history(*db, general, std::nullopt, 100);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->messages.size(), 3u);
  EXPECT_EQ(page->messages[0].id, first.id);
  ASSERT_TRUE(page->messages[0].attachments);
  EXPECT_EQ(page->messages[0].attachments->size(), 2u);
  EXPECT_FALSE(page->messages[0].reactions);
  EXPECT_FALSE(page->messages[1].attachments);
  EXPECT_FALSE(page->messages[1].reactions);
  ASSERT_TRUE(page->messages[2].reactions);
  EXPECT_EQ(*page->messages[2].reactions, (std::vector<Reaction>{{"🎉", 2, {kAnn, kBob}, false}}));
}

TEST_F(History, BatchReadsOfManyMessages) {
  // Empty id lists give empty maps.
  EXPECT_TRUE(get_attachments_for_messages(*db, {}).empty());
  EXPECT_TRUE(get_reactions_for_messages(*db, {}).empty());

  // More ids than one statement binds.
  auto ids = fill(600);
  // Rows on ids at both ends of the list must all be found; the maps hold entries only for
  // messages that have some.
  for (std::int64_t id : {ids[0], ids[550], ids[599]}) {
    exec(
        "INSERT INTO attachments (message_id, filename, file_type, size, url, created_at) "
        "VALUES (?, 'f', 't', 1, '/u', '2025-01-01T00:00:00+00:00')",
        id);
    ASSERT_TRUE(add_reaction(*db, id, kBob, "x"));
  }
  auto attachments = get_attachments_for_messages(*db, ids);
  auto reactions = get_reactions_for_messages(*db, ids);
  EXPECT_EQ(attachments.size(), 3u);
  EXPECT_EQ(reactions.size(), 3u);
  EXPECT_EQ(attachments.count(ids[550]), 1u);
  EXPECT_EQ(reactions[ids[599]], (std::vector<Reaction>{{"x", 1, {kBob}, false}}));

  // Once the database is closed the batch reads give empty maps rather than an error, while
  // history reports a database error.
  db->close();
  EXPECT_TRUE(get_attachments_for_messages(*db, ids).empty());
  EXPECT_TRUE(get_reactions_for_messages(*db, ids).empty());
  auto failed = get_channel_history(*db, general, std::nullopt, 100);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), AppError::Kind::Database);
}

TEST_F(History, Reactions) {
  Message message = saved(chat(kAnn));
  ASSERT_TRUE(add_reaction(*db, message.id, kAnn, "👍"));
  ASSERT_TRUE(add_reaction(*db, message.id, kBob, "👍"));
  ASSERT_TRUE(add_reaction(*db, message.id, kBob, "👍"));  // counted once
  ASSERT_TRUE(add_reaction(*db, message.id, kBob, "❤"));
  auto reactions = get_message_reactions(*db, message.id);
  ASSERT_TRUE(reactions);
  // Sorted by emoji here, since the tests do not rely on the order the store returns.
  std::sort(reactions->begin(), reactions->end(),
            [](const Reaction& a, const Reaction& b) { return a.emoji < b.emoji; });
  EXPECT_EQ(*reactions, (std::vector<Reaction>{{"❤", 1, {kBob}, false}, {"👍", 2, {kAnn, kBob}, false}}));
  // The reaction's created_at is stored as 19 characters, unlike the 25-character offset stamps
  // the fixtures insert.
  EXPECT_EQ(text("SELECT created_at FROM message_reactions LIMIT 1")->size(), 19u);

  // Removing a reaction nobody made succeeds; after ann's 👍 goes, both emoji remain, bob holding
  // each.
  ASSERT_TRUE(remove_reaction(*db, message.id, kAnn, "👍"));
  ASSERT_TRUE(remove_reaction(*db, message.id, kCy, "never"));
  reactions = get_message_reactions(*db, message.id);
  ASSERT_TRUE(reactions);
  EXPECT_EQ(reactions->size(), 2u);

  auto none = get_message_reactions(*db, 9999);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // A reaction on an unknown message or by an unknown user is refused with a database error.
  for (auto [message_id, user_id] : {std::pair<std::int64_t, std::int64_t>{9999, kAnn}, {message.id, 99}}) {
    auto refused = add_reaction(*db, message_id, user_id, "👍");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), AppError::Kind::Database);
  }
}

// Another process holds the database's write lock. The message writers
// queue in process; each waiting out its own busy time-out after the one
// before would hold a store thread for all of them in turn (and every other
// operation would wait behind), so those queued behind a writer that found
// the database locked fail with its error at once.
TEST(MessageWritesWhileLocked, WritersQueuedBehindALockedOneFailTogetherAndLaterOnesSucceed) {
  // The busy time-out is cut to 300 ms, so eight writers each waiting in turn would take 2.4 s,
  // twice the 1200 ms bound checked below.
  testing::TempDir dir;
  PoolOptions options = default_pool_options();
  options.connection.busy_timeout_ms = 300;
  auto opened = open_database(dir.file("quillmesh.db"), dir.file("drive"), 0, options);
  ASSERT_TRUE(opened) << opened.error().display();
  std::shared_ptr<Database> db = *opened;
  ASSERT_TRUE(execute_alone(*db, "INSERT INTO users (id, username, password_hash, created_at, last_seen) "
                                 "VALUES (1, 'ann', 'x', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')"));
  ASSERT_TRUE(execute_alone(*db, "INSERT INTO channels (id, name, created_by, created_at) "
                                 "VALUES (1, 'general', 1, '2026-01-01T00:00:00+00:00')"));
  auto message = [](int n) {
    NewMessage row;
    row.content = "m" + std::to_string(n);
    row.user_id = 1;
    row.channel_id = 1;
    return row;
  };

  sqlite3* other = nullptr;
  // A second plain SQLite connection takes the write lock with BEGIN IMMEDIATE and an uncommitted
  // update, and holds it until the rollback below.
  ASSERT_EQ(sqlite3_open(dir.file("quillmesh.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE; UPDATE users SET last_seen = last_seen", nullptr, nullptr, nullptr),
            SQLITE_OK);

  constexpr int kWriters = 8;
  // Each result starts as a "not run" error, so a writer that never assigned its slot still fails
  // the checks.
  std::vector<AppResult<Message>> results(kWriters, Err(AppError::database("not run")));
  const auto started = std::chrono::steady_clock::now();
  {
    // The jthreads join when this block ends, so every writer has finished before the elapsed time
    // is read.
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i)
      writers.emplace_back([&, i] { results[static_cast<std::size_t>(i)] = save_message(*db, message(i)); });
  }
  const auto took = std::chrono::steady_clock::now() - started;
  for (const auto& result : results) {
    ASSERT_FALSE(result);
    // Every writer, not only the first, reports Busy with SQLite's locked text.
    EXPECT_EQ(result.error().code(), AppError::Code::Busy);
    EXPECT_NE(result.error().text().find("database is locked"), std::string::npos) << result.error().text();
  }
  // One busy time-out, not one each (2.4 s).
  EXPECT_LT(took, std::chrono::milliseconds(1200));

  // Once the other connection rolls back and closes, a new save succeeds: the failure does not
  // carry over to later writers.
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  auto stored = save_message(*db, message(99));
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(stored->content, "m99");
  db->close();
}

// The message writer on a real file: while it is busy with one message
// (held in that message's publish hook, on the writer's thread), the
// coroutines that store more queue without a thread, and the writer then
// stores all of them in one transaction, each under its own savepoint.
class GroupCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    PoolOptions options = default_pool_options();
    // The hook counts each commit on every pooled connection into `commits`; returning 0 lets the
    // commit proceed, since SQLite turns a commit into a rollback when the hook returns non-zero.
    // The connection setup statements then run, stopping at the first failure.
    options.after_connect = [this](Connection& connection) -> AppResult<void> {
      sqlite3_commit_hook(
          connection.handle(),
          [](void* count) {
            static_cast<std::atomic<int>*>(count)->fetch_add(1);
            return 0;
          },
          &commits);
      for (auto statement : kConnectionSetup) {
        if (auto done = connection.execute_batch(statement); !done) return done;
      }
      return {};
    };
    auto opened = open_database(dir.file("quillmesh.db"), dir.file("drive"), 0, options);
    ASSERT_TRUE(opened) << opened.error().display();
    db = *opened;
    ASSERT_TRUE(execute_alone(*db, "INSERT INTO users (id, username, password_hash, created_at, last_seen) "
                                   "VALUES (1, 'ann', 'x', '2026-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')"));
    ASSERT_TRUE(execute_alone(*db, "INSERT INTO channels (id, name, created_by, created_at) "
                                   "VALUES (1, 'general', 1, '2026-01-01T00:00:00+00:00')"));
  }
  // Closes the database only if SetUp got as far as opening it.
  void TearDown() override {
    if (db) db->close();
  }

  static NewMessage message(std::string content) {
    NewMessage row;
    row.content = std::move(content);
    row.user_id = 1;
    row.channel_id = 1;
    return row;
  }

  // Pairs a queued message's place in `behind` with its result, so the order the coroutines
  // resumed in can be checked against the order they were queued in.
  struct Outcome {
    std::size_t index;  // in `behind`
    AppResult<Message> result;
  };

  // Stores one message and, while the writer holds it, queues `behind`;
  // returns their results in the order their coroutines resumed. `published`
  // gets the ids the publish hooks saw, in the order they ran; `commits` the
  // transactions committed for `behind`.
  std::vector<Outcome> store_behind_a_busy_writer(std::vector<NewMessage> behind) {
    namespace asio = boost::asio;
    // The io_context runs on its own thread, and the work guard keeps run() from returning before
    // any coroutine is spawned.
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });
    std::promise<void> busy;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::vector<Outcome> outcomes;
    auto record = [this](const Message& stored) { published.push_back(stored.id); };
    auto first = [&]() -> asio::awaitable<void> {
      // The hook runs on the writer's thread: it records the first id, tells the test thread the
      // writer is busy, then blocks until release, holding the writer. `released` is a copy of the
      // shared future.
      MessageStored hold = [&, released](const Message& stored) {
        published.push_back(stored.id);
        busy.set_value();
        released.wait();
      };
      auto storing = store_message(db, message("first"), std::move(hold));
      auto stored = co_await std::move(storing);
      EXPECT_TRUE(stored) << stored.error().display();
    };
    asio::co_spawn(io, first(), asio::detached);
    // Commits are counted from here, after the first message was published, so only transactions
    // for `behind` are counted.
    busy.get_future().wait();
    commits = 0;
    // Parameters, not captures: the coroutine outlives each call.
    auto store = [&](std::size_t i, NewMessage row) -> asio::awaitable<void> {
      auto storing = store_message(db, std::move(row), record);
      auto stored = co_await std::move(storing);
      outcomes.push_back(Outcome{i, std::move(stored)});
    };
    // Each row is moved into its coroutine's parameter, and i records its place in `behind`.
    for (std::size_t i = 0; i < behind.size(); ++i) asio::co_spawn(io, store(i, std::move(behind[i])), asio::detached);
    // After every coroutine above has queued its message: one thread runs them in turn.
    asio::post(io, [&] { release.set_value(); });
    // Dropping the guard lets run() return once every coroutine has finished, and the join waits
    // for that, so outcomes and published are complete on return.
    work.reset();
    loop.join();
    return outcomes;
  }

  testing::TempDir dir;
  std::shared_ptr<Database> db;
  std::atomic<int> commits{0};
  std::vector<std::int64_t> published;
};

TEST_F(GroupCommit, WaitingMessagesShareOneTransactionAndComeBackInIdOrder) {
  constexpr std::size_t kBehind = 40;
  std::vector<NewMessage> behind;
  for (std::size_t i = 0; i < kBehind; ++i) behind.push_back(message("m" + std::to_string(i)));
  auto outcomes = store_behind_a_busy_writer(std::move(behind));

  // One commit holds all 40 queued messages; each resumes in queuing order with an id above the
  // one before, and the publish hooks ran in the same order.
  EXPECT_EQ(commits.load(), 1);
  ASSERT_EQ(outcomes.size(), kBehind);
  ASSERT_EQ(published.size(), kBehind + 1);
  for (std::size_t i = 0; i < kBehind; ++i) {
    EXPECT_EQ(outcomes[i].index, i);
    ASSERT_TRUE(outcomes[i].result) << outcomes[i].result.error().display();
    EXPECT_EQ(outcomes[i].result->content, "m" + std::to_string(i));
    EXPECT_EQ(outcomes[i].result->id, published[i + 1]);
    EXPECT_GT(published[i + 1], published[i]);
  }
  auto rows = get_channel_history(*db, 1, std::nullopt, 100);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->messages.size(), kBehind + 1);
  // The channel's history, oldest first, matches the publish order exactly.
  for (std::size_t i = 0; i < rows->messages.size(); ++i) EXPECT_EQ(rows->messages[i].id, published[i]);
}

TEST_F(GroupCommit, AFailingMessageFailsAloneAndItsBatchMatesAreStored) {
  // Of the five queued, the unknown parent and the bad attachment fail; each is rolled back to its
  // own savepoint, so the other three and the first message are stored, still under one commit.
  NewMessage unknown_parent = message("reply to nothing");
  unknown_parent.parent_id = 12345;
  NewMessage with_file = message("with a file");
  with_file.attachments = std::vector<Attachment>{file("a.png")};
  // Its first attachment is written before the second fails: both go.
  NewMessage bad_attachment = message("bad file");
  bad_attachment.attachments =
      std::vector<Attachment>{file("ok.png"), file("huge.bin", std::numeric_limits<std::uint64_t>::max())};
  std::vector<NewMessage> behind;
  behind.push_back(message("before"));
  behind.push_back(unknown_parent);
  behind.push_back(with_file);
  behind.push_back(bad_attachment);
  behind.push_back(message("after"));
  auto outcomes = store_behind_a_busy_writer(std::move(behind));

  EXPECT_EQ(commits.load(), 1);
  ASSERT_EQ(outcomes.size(), 5u);
  std::vector<std::int64_t> stored_ids;
  for (const auto& outcome : outcomes) {
    // Indices 1 and 3 are the unknown parent and the bad attachment.
    const bool should_fail = outcome.index == 1 || outcome.index == 3;
    EXPECT_EQ(!outcome.result, should_fail) << outcome.index;
    if (outcome.result) stored_ids.push_back(outcome.result->id);
  }
  ASSERT_FALSE(outcomes[1].result);
  EXPECT_NE(outcomes[1].result.error().text().find("FOREIGN KEY constraint failed"), std::string::npos)
      << outcomes[1].result.error().text();
  // with_file's single attachment comes back with it.
  ASSERT_TRUE(outcomes[2].result);
  ASSERT_TRUE(outcomes[2].result->attachments);
  EXPECT_EQ(outcomes[2].result->attachments->size(), 1u);
  // Published: the first message, then the stored ones in id order.
  ASSERT_EQ(published.size(), 4u);
  // Publish hooks ran only for stored messages, in id order, after the first message's.
  EXPECT_EQ(std::vector<std::int64_t>(published.begin() + 1, published.end()), stored_ids);
  EXPECT_TRUE(std::is_sorted(stored_ids.begin(), stored_ids.end()));

  auto rows = get_channel_history(*db, 1, std::nullopt, 100);
  ASSERT_TRUE(rows);
  std::vector<std::string> contents;
  for (const auto& row : rows->messages) contents.push_back(row.content);
  EXPECT_EQ(contents, (std::vector<std::string>{"first", "before", "with a file", "after"}));
  // One attachment row is left, with_file's: the bad message's first attachment was rolled back
  // with its savepoint.
  auto files = db->acquire();
  ASSERT_TRUE(files);
  auto count = (*files)->prepare("SELECT COUNT(*) FROM attachments");
  ASSERT_TRUE(count);
  auto attachments = count->fetch_optional([](const Statement& row) { return row.get_int64(0); });
  ASSERT_TRUE(attachments && *attachments);
  EXPECT_EQ(**attachments, 1);
}

}  // namespace
}  // namespace qm::db
