/*
 * Tests the JSON codec for the shared records in protocol/records.hpp. Encoding writes every field
 * under a fixed key order and writes null for empty optionals. Decoding accepts either an object
 * keyed by field name or a positional array, and it reports failures as an ErrorKind plus a
 * details string. Each test builds records, compares their encoded text with golden strings, and
 * decodes text back to check either the value or the refusal kind. refusal() lets each failing
 * case fit on one line, and minimal_message() is the shared baseline message.
 */
#include <gtest/gtest.h>

#include "protocol/records.hpp"

namespace {

using qm::json::decode;
using qm::json::encode;
using qm::json::ErrorKind;

const qm::DateTime kMessageTime = qm::DateTime::from_unix(1772352900);  // 2026-03-01T08:15:00Z

// Sets only id, content, user_id, username and created_at. Every optional stays empty and both
// flags keep their default false, which is what the first golden string relies on.
qm::Message minimal_message() {
  qm::Message m;
  m.id = 7;
  m.content = "hi";
  m.user_id = 2;
  m.username = "ann";
  m.created_at = kMessageTime;
  return m;
}

// Returns nullopt when decoding succeeds, so a comparison with an ErrorKind fails visibly if bad
// input is accepted.
template <class T>
std::optional<ErrorKind> refusal(std::string_view text) {
  auto r = decode<T>(text);
  if (r.ok()) return std::nullopt;
  return r.error().kind;
}

TEST(Records, MessageWritesAllKeysInOrder) {
  // Empty optionals are written as null rather than left out. Because the whole string is
  // compared, any change to key order or to the null handling breaks this check.
  EXPECT_EQ(encode(minimal_message()),
            R"({"id":7,"content":"hi","user_id":2,"username":"ann","display_name":null,"avatar_url":null,)"
            R"("avatar_color":null,"accent_color":null,"created_at":"2026-03-01T08:15:00Z","updated_at":null,)"
            R"("channel_id":null,"recipient_id":null,"parent_id":null,"parent_author":null,)"
            R"("parent_content":null,"rich_content":null,"attachments":null,"reactions":null,)"
            R"("mentions":null,"is_pinned":false,"is_bot":false,"broadcast_mention":null})");

  auto full = minimal_message();
  // 250,000,000 nanoseconds come out as the fraction ".250", while created_at with no nanoseconds
  // is written with no fraction at all.
  full.updated_at = qm::DateTime::from_unix(1772352900, 250'000'000);
  // An engaged but empty vector is written as [], which is distinct from the null written for an
  // absent one.
  full.attachments = std::vector<qm::Attachment>{};
  full.reactions = std::vector<qm::Reaction>{{"👍", 1, {2}, false}};
  full.mentions = std::vector<std::int64_t>{3, 4};
  full.broadcast_mention = qm::BroadcastMention::All;
  std::string text = encode(full);
  EXPECT_NE(text.find(R"("updated_at":"2026-03-01T08:15:00.250Z")"), std::string::npos);
  EXPECT_NE(text.find(R"("attachments":[],"reactions":[{"emoji":"👍","count":1,"user_ids":[2],"reacted":false}])"),
            std::string::npos);
  // The enum is written as the lower-case string "all", and the closing brace right after it shows
  // this is the last key.
  EXPECT_NE(text.find(R"("broadcast_mention":"all"})"), std::string::npos);
  auto back = decode<qm::Message>(text);
  ASSERT_TRUE(back.ok()) << back.error().to_string();
  // The round trip must rebuild every field, including the sub-second updated_at and the empty
  // attachments vector.
  EXPECT_EQ(*back, full);
}

TEST(Records, MessageReading) {
  // The +02:00 offset means 10:15 local is 08:15 UTC, so the decoder normalises it to
  // kMessageTime. is_pinned and is_bot are listed because reading requires them even though
  // writing defaults them.
  const std::string required = R"("id":1,"content":"c","user_id":2,"username":"u","created_at":"2026-03-01T10:15:00+02:00","is_pinned":false,"is_bot":true)";
  // An unknown key is skipped together with its nested array and object value.
  auto sparse = decode<qm::Message>("{" + required + R"(,"extra":[1,{"a":null}]})");
  ASSERT_TRUE(sparse.ok());
  EXPECT_EQ(sparse->created_at, kMessageTime);
  EXPECT_FALSE(sparse->attachments);
  EXPECT_FALSE(sparse->broadcast_mention);

  // With nearly everything missing, only `id` is named in the details, not the whole list of
  // missing fields.
  auto missing = decode<qm::Message>(R"({"user_id":2})");
  EXPECT_EQ(missing.error().details, "`id`");
  // is_bot has no default when reading: leaving it out fails even though every other required key
  // is present.
  auto no_bot = decode<qm::Message>(R"({"id":1,"content":"c","user_id":2,"username":"u","created_at":"2026-03-01T08:15:00Z","is_pinned":false})");
  EXPECT_EQ(no_bot.error().details, "`is_bot`");
  // A repeated key is refused even when both copies carry the same null value.
  EXPECT_EQ(refusal<qm::Message>("{" + required + R"(,"mentions":null,"mentions":null})"), ErrorKind::DuplicateField);

  // The array form: 22 elements, or 21 with broadcast_mention absent.
  std::string nulls;
  for (int i = 0; i < 15; ++i) nulls += "null,";
  // head holds the first 19 positional fields in key order. Appending the two flags makes 21
  // elements, and the optional trailing broadcast_mention makes 22.
  const std::string head = R"([1,"c",2,"u",null,null,null,null,"2026-03-01T08:15:00Z",null,null,null,null,null,null,null,null,null,null,)";
  auto with_all = decode<qm::Message>(head + R"(false,false,"all"])");
  ASSERT_TRUE(with_all.ok());
  EXPECT_EQ(with_all->broadcast_mention, qm::BroadcastMention::All);
  auto without = decode<qm::Message>(head + "false,false]");
  ASSERT_TRUE(without.ok());
  EXPECT_FALSE(without->broadcast_mention);
  // Only is_pinned follows head, giving 20 elements. The error is InvalidLength, and its details
  // begin with that count.
  auto short_array = decode<qm::Message>(head + "false]");
  ASSERT_FALSE(short_array.ok());
  EXPECT_EQ(short_array.error().kind, ErrorKind::InvalidLength);
  EXPECT_EQ(short_array.error().details.substr(0, 3), "20,");

  // broadcast_mention accepts both the bare variant string and a single-key object whose value is
  // null.
  for (const char* mention : {R"("all")", R"({"all":null})"}) {
    auto r = decode<qm::Message>("{" + required + R"(,"broadcast_mention":)" + mention + "}");
    ASSERT_TRUE(r.ok()) << mention;
    EXPECT_EQ(r->broadcast_mention, qm::BroadcastMention::All);
  }
  // Variant names are case-sensitive, so "All" is refused even though the writer's own form is
  // "all".
  EXPECT_EQ(refusal<qm::Message>("{" + required + R"(,"broadcast_mention":"All"})"), ErrorKind::UnknownVariant);
  // A boolean is neither accepted form, so the decoder reports ExpectedValue rather than
  // UnknownVariant.
  EXPECT_EQ(refusal<qm::Message>("{" + required + R"(,"broadcast_mention":true})"), ErrorKind::ExpectedValue);
}

TEST(Records, AttachmentAndReactionRules) {
  // user_ids is a required array: null is refused, while an empty array decodes to an empty
  // vector.
  EXPECT_EQ(refusal<qm::Reaction>(R"({"emoji":"x","count":1,"user_ids":null,"reacted":false})"),
            ErrorKind::InvalidType);
  auto empty = decode<qm::Reaction>(R"({"emoji":"x","count":-1,"user_ids":[],"reacted":false})");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->user_ids.empty());
  // 2147483648 is one past the largest signed 32-bit value, so count is refused here while -1 was
  // accepted above.
  EXPECT_EQ(refusal<qm::Reaction>(R"(["x",2147483648,[],false])"), ErrorKind::InvalidValue);

  // size refuses negatives but accepts 18446744073709551615, the largest unsigned 64-bit value,
  // and writes it back digit for digit.
  EXPECT_EQ(refusal<qm::Attachment>(R"([1,"f","t",-1,"u",null])"), ErrorKind::InvalidValue);
  auto big = decode<qm::Attachment>(R"([1,"f","t",18446744073709551615,"u",null])");
  ASSERT_TRUE(big.ok());
  EXPECT_EQ(encode(*big), R"({"id":1,"filename":"f","file_type":"t","size":18446744073709551615,"url":"u","thumbnail_url":null})");
  // The array form needs all six positions, including the trailing thumbnail_url, even when its
  // value would be null.
  EXPECT_EQ(refusal<qm::Attachment>(R"([1,"f","t",1,"u"])"), ErrorKind::InvalidLength);
}

// Each variant is an object keyed by its name. Unknown inner keys are skipped, duplicate and
// missing fields are named in details, start greater than end is accepted, and 3.0 is refused
// where an integer is expected. width takes 0 through 4294967295, and a bare variant string is
// refused.
TEST(Records, RichContentItems) {
  struct Case {
    const char* text;
    std::optional<ErrorKind> error;
    // An empty details string means the case checks only the error kind.
    const char* details = "";
  };
  const Case cases[] = {
      {R"({"Image":{"url":"u","other":[1,2]}})", {}},
      {R"({"Image":{"url":"u","url":"v"}})", ErrorKind::DuplicateField, "`url`"},
      {R"({"Video":{"url":"u"}})", ErrorKind::MissingField, "`provider`"},
      {R"({"Gif":{"url":"u"}})", ErrorKind::MissingField, "`source`"},
      {R"({"CodeBlock":{"code":"x"}})", {}},
      {R"({"CodeBlock":{"language":"c"}})", ErrorKind::MissingField, "`code`"},
      {R"({"FormattedText":{"text":"t","formatting":null}})", ErrorKind::InvalidType},
      {R"({"FormattedText":{"text":"t","formatting":[]}})", {}},
      {R"({"FormattedText":{"text":"t","formatting":[{"start":5,"end":1,"style":{"Strikethrough":null}}]}})", {}},
      {R"({"FormattedText":{"text":"t","formatting":[[3.0,4,"Bold"]]}})", ErrorKind::InvalidType},
      {R"({"FormattedText":{"text":"t","formatting":[[3,4,"bold"]]}})", ErrorKind::UnknownVariant},
      {R"({"Gif":["u",null,null,null,"Giphy"]})", {}},
      {R"({"Gif":["u"]})", ErrorKind::InvalidLength, "1, expected RichContent::Gif with 5 elements"},
      {R"({"Video":{"url":"u","provider":"youtube"}})", ErrorKind::UnknownVariant},
      {R"({"Video":{"url":"u","provider":{"YouTube":null}}})", {}},
      {R"({"Video":{"url":"u","provider":null}})", ErrorKind::ExpectedValue},
      {R"({"Image":{"url":"u","width":4294967295}})", {}},
      {R"({"Image":{"url":"u","width":4294967296}})", ErrorKind::InvalidValue},
      {R"({"Image":{"url":"u","width":-1}})", ErrorKind::InvalidValue},
      {R"({"Mention":{"user_id":-5,"username":"x"}})", {}},
      {R"("Image")", ErrorKind::InvalidType},
  };
  for (const auto& c : cases) {
    auto r = decode<qm::RichContent>(c.text);
    if (!c.error) {
      // The streamed message is evaluated only when the assertion fails, so r.error() is reached
      // only for a failed decode.
      EXPECT_TRUE(r.ok()) << c.text << " " << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().kind, *c.error) << c.text;
    // Checks the first character, so only cases with non-empty details compare that text.
    if (*c.details) {
      EXPECT_EQ(r.error().details, c.details) << c.text;
    }
  }
  auto image = decode<qm::RichContent>(R"({"Image":{"url":"u"}})");
  // Fields absent from the input are written back as null, which gives a fixed key set for the
  // Image variant.
  EXPECT_EQ(encode(*image),
            R"({"Image":{"url":"u","thumbnail_url":null,"width":null,"height":null,"alt_text":null}})");

  std::vector<qm::RichContent> items{qm::RichContent::Gif{"g", std::nullopt, 1, 2, qm::GifSource::Klipy},
                                     qm::RichContent::Mention{3, "m"}};
  // rich_content_from_json returns an empty result for text that is not JSON. The round trip here
  // must give back both variants unchanged.
  auto back = qm::rich_content_from_json(qm::rich_content_to_json(items));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, items);
  // Negative ids survive the mentions round trip.
  EXPECT_EQ(qm::mentions_from_json(qm::mentions_to_json({1, -2})), (std::vector<std::int64_t>{1, -2}));
  EXPECT_FALSE(qm::rich_content_from_json("not json"));
}

TEST(Records, SharedRecordsGoldenText) {
  // The aggregate initializer order matches the key order in the output, which the next
  // expectation depends on.
  qm::Channel channel{5, "general", std::nullopt, 1, std::nullopt, true, false, false, std::nullopt, -1};
  EXPECT_EQ(encode(channel),
            R"({"id":5,"name":"general","description":null,"created_by":1,"unread_count":null,"is_text":true,)"
            R"("is_voice":false,"is_private":false,"slow_mode_delay":null,"position":-1})");

  // A zero member_count is written as 0, not null.
  qm::UserGroup group{2, "Default", std::nullopt, std::string("#6B7280"), 0, true, kMessageTime, 0};
  EXPECT_EQ(encode(group),
            R"({"id":2,"name":"Default","description":null,"color":"#6B7280","position":0,"is_default":true,)"
            R"("created_at":"2026-03-01T08:15:00Z","member_count":0})");

  qm::UserListEntry entry;
  entry.id = 3;
  entry.username = "bo";
  // groups and permissions default to empty and are written as [], and is_online defaults to
  // false.
  entry.created_at = entry.last_seen = kMessageTime;
  EXPECT_EQ(encode(entry),
            R"({"id":3,"username":"bo","display_name":null,"avatar_url":null,"avatar_color":null,)"
            R"("accent_color":null,"created_at":"2026-03-01T08:15:00Z","last_seen":"2026-03-01T08:15:00Z",)"
            R"("groups":[],"permissions":[],"is_online":false,"unread_count":null,"timeout_until":null})");
  // Each permission pair is written as a two-element array, with an absent second value written as
  // null.
  entry.permissions = {{"view_channel", std::nullopt}, {"send_message", 4}};
  EXPECT_NE(encode(entry).find(R"("permissions":[["view_channel",null],["send_message",4]])"), std::string::npos);

  // command_type is written as the bare variant name. The response text "{}" is written as a JSON
  // string, not as an embedded object.
  qm::SlashCommand command{1, "deploy", "d", qm::SlashCommandType::Webhook, "{}", std::string("https://h"),
                           std::nullopt, kMessageTime};
  EXPECT_EQ(encode(command),
            R"({"id":1,"name":"deploy","description":"d","command_type":"Webhook","response":"{}",)"
            R"("webhook_url":"https://h","required_permission":null,"created_at":"2026-03-01T08:15:00Z"})");

  qm::VoiceParticipant participant{1, 2, 3, "u", std::nullopt, std::nullopt, kMessageTime, false, true, false};
  EXPECT_EQ(encode(participant),
            R"({"id":1,"user_id":2,"channel_id":3,"username":"u","display_name":null,"avatar_url":null,)"
            R"("joined_at":"2026-03-01T08:15:00Z","is_speaking":false,"is_muted":true,"is_deafened":false})");

  qm::DriveItem item{"docs/a.txt", "a.txt", false, 12, kMessageTime, kMessageTime};
  EXPECT_EQ(encode(item), R"({"id":"docs/a.txt","name":"a.txt","is_folder":false,"size":12,)"
                          R"("created_at":"2026-03-01T08:15:00Z","updated_at":"2026-03-01T08:15:00Z"})");
  std::string sorted;
  // Appends the same fields with keys in alphabetical order (created_at, id, is_folder, name,
  // size, updated_at) instead of the field order used by encode().
  qm::write_drive_item_sorted(sorted, item);
  EXPECT_EQ(sorted, R"({"created_at":"2026-03-01T08:15:00Z","id":"docs/a.txt","is_folder":false,)"
                    R"("name":"a.txt","size":12,"updated_at":"2026-03-01T08:15:00Z"})");
}

TEST(Records, SlashCommandTypeAndClaims) {
  EXPECT_EQ(decode<qm::SlashCommandType>(R"("Webhook")").value(), qm::SlashCommandType::Webhook);
  // A single-key object with a null value is accepted in place of the bare name. The next two
  // lines show that lower-case names and objects with two keys are refused.
  EXPECT_EQ(decode<qm::SlashCommandType>(R"({"Webhook":null})").value(), qm::SlashCommandType::Webhook);
  EXPECT_EQ(refusal<qm::SlashCommandType>(R"("webhook")"), ErrorKind::UnknownVariant);
  EXPECT_EQ(refusal<qm::SlashCommandType>(R"({"Text":null,"Action":null})"), ErrorKind::ExpectedValue);

  auto claims = decode<qm::Claims>(R"({"sub":"1","username":"u","exp":99,"other":true})");
  ASSERT_TRUE(claims.ok());
  // token_version defaults to 0 when absent, in both the object form and the three-element array
  // form.
  EXPECT_EQ(claims->token_version, 0);
  EXPECT_EQ(decode<qm::Claims>(R"(["1","u",99])")->token_version, 0);
  EXPECT_EQ(refusal<qm::Claims>(R"(["1","u"])"), ErrorKind::InvalidLength);
  // Five elements give TrailingCharacters rather than InvalidLength, so the array form holds at
  // most four values.
  EXPECT_EQ(refusal<qm::Claims>(R"(["1","u",1,2,3])"), ErrorKind::TrailingCharacters);
  // A negative exp is refused, so exp must be a non-negative integer.
  EXPECT_EQ(refusal<qm::Claims>(R"({"sub":"1","username":"u","exp":-1})"), ErrorKind::InvalidValue);
  EXPECT_EQ(refusal<qm::Claims>(R"({"sub":"1","username":"u","exp":1,"token_version":1,"token_version":2})"),
            ErrorKind::DuplicateField);
  EXPECT_EQ(encode(qm::Claims{"1", "u", 99, 3}), R"({"sub":"1","username":"u","exp":99,"token_version":3})");
}

}  // namespace
