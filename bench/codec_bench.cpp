// Our protocol codec against Boost.JSON, both ways: decoding the frames that
// clients send most (our reader builds the typed message; Boost.JSON only
// parses to a DOM), and encoding a chat message (our writer goes straight to
// text; Boost.JSON builds a DOM from the record, then serialises it).

#include <benchmark/benchmark.h>

#include <boost/json.hpp>

#include <string>
#include <vector>

#include "protocol/client_message.hpp"
#include "protocol/records.hpp"
#include "protocol/server_message.hpp"

namespace {

namespace bj = boost::json;

// ---- the frames ------------------------------------------------------------

const std::string kChatFrame =
    R"({"Chat":{"id":0,"content":"Has anyone tried the new build on the staging box? The login page loads but )"
    R"(the avatar upload hangs at 90% for me.","user_id":42,"username":"marta","display_name":"Marta",)"
    R"("avatar_url":null,"avatar_color":"#3B82F6","accent_color":null,"created_at":"2026-03-01T08:15:00Z",)"
    R"("updated_at":null,"channel_id":3,"recipient_id":null,"parent_id":null,"parent_author":null,)"
    R"("parent_content":null,"rich_content":null,"attachments":[],"reactions":null,"mentions":[],)"
    R"("is_pinned":false,"is_bot":false,"broadcast_mention":null}})";

// Their order sets the index of BM_DecodeFrame: 0 chat, 1 Ping, 2 Typing, 3 ChannelRequest, 4
// AddReaction.
const std::vector<std::string> kCommonFrames = {
    kChatFrame,
    R"("Ping")",
    R"({"Typing":{"channel_id":3,"recipient_id":null,"is_typing":true}})",
    R"({"ChannelRequest":{"GetChannelHistory":{"channel_id":3,"before_id":18211}}})",
    R"({"AddReaction":{"message_id":18230,"emoji":"👍"}})",
};

// ---- the messages ----------------------------------------------------------

const qm::DateTime kWhen = qm::DateTime::from_unix(1772352900, 250'000'000);

// Every one of the 22 fields holds a value.
qm::Message full_message() {
  // Every optional is set, so both encoders take each non-null branch.
  qm::Message m;
  m.id = 18231;
  m.content = "Release notes are up: see https://example.test/notes for the details.";
  m.user_id = 42;
  m.username = "marta";
  m.display_name = "Marta";
  m.avatar_url = "/api/user/avatar/42";
  m.avatar_color = "#3B82F6";
  m.accent_color = "#F59E0B";
  m.created_at = kWhen;
  m.updated_at = kWhen.plus_seconds(30);
  m.channel_id = 3;
  m.recipient_id = 7;
  m.parent_id = 18200;
  m.parent_author = "tom";
  m.parent_content = "Where are the release notes?";
  // A single LinkPreview, because to_dom(RichContent) reads only that alternative through
  // std::get, which throws on any other.
  m.rich_content = std::vector<qm::RichContent>{
      qm::RichContent::LinkPreview{"https://example.test/notes", "Release notes", "What changed in 0.9",
                                   "https://example.test/og.png", "Example"}};
  m.attachments = std::vector<qm::Attachment>{
      {901, "notes.pdf", "application/pdf", 183204, "/api/files/5f0c_notes.pdf", std::nullopt}};
  m.reactions = std::vector<qm::Reaction>{{"🎉", 3, {7, 9, 12}, true}};
  m.mentions = std::vector<std::int64_t>{7};
  m.is_pinned = true;
  m.is_bot = false;
  m.broadcast_mention = qm::BroadcastMention::All;
  return m;
}

// What a channel sees most: ~200 characters, one attachment, one reaction.
qm::Message chat_message() {
  qm::Message m;
  m.id = 18232;
  m.content =
      "Has anyone tried the new build on the staging box? The login page loads but the avatar upload hangs at "
      "90% for me. Screenshot attached; it happens in both browsers, so probably not a cache problem.";
  m.user_id = 42;
  m.username = "marta";
  m.display_name = "Marta";
  m.avatar_color = "#3B82F6";
  m.created_at = kWhen;
  m.channel_id = 3;
  m.attachments = std::vector<qm::Attachment>{
      {902, "upload-hang.png", "image/png", 48211, "/api/files/9a1e_upload-hang.png",
       "/api/files/thumb_9a1e_upload-hang.png.webp"}};
  m.reactions = std::vector<qm::Reaction>{{"👀", 2, {7, 9}, false}};
  // An empty vector rather than nullopt, so list() emits [] here instead of null.
  m.mentions = std::vector<std::int64_t>{};
  return m;
}

// ---- the same records through a Boost.JSON DOM -----------------------------

template <class T>
bj::value opt(const std::optional<T>& v) {
  // nullopt becomes JSON null; otherwise the value is built from T, which here is always an
  // integer id.
  return v ? bj::value(*v) : bj::value(nullptr);
}
bj::value opt_text(const std::optional<std::string>& v) {
  // The text is passed as a string_view, so the DOM value is a JSON string holding a copy of it.
  return v ? bj::value(bj::string_view(*v)) : bj::value(nullptr);
}
// Times become RFC 3339 text ending in Z; same_text only passes if our writer gives the same form.
bj::value when(const qm::DateTime& t) { return bj::value(t.to_rfc3339_z()); }

// Externally tagged, as {"LinkPreview":{...}}. bj::object keeps insertion order, so the serialised
// key order follows these assignments.
bj::value to_dom(const qm::RichContent& item) {
  const auto& p = std::get<qm::RichContent::LinkPreview>(item.value);
  bj::object fields;
  fields["url"] = p.url;
  fields["title"] = opt_text(p.title);
  fields["description"] = opt_text(p.description);
  fields["image_url"] = opt_text(p.image_url);
  fields["site_name"] = opt_text(p.site_name);
  bj::object tagged;
  tagged["LinkPreview"] = std::move(fields);
  return tagged;
}

bj::value to_dom(const qm::Attachment& a) {
  bj::object o;
  o["id"] = a.id;
  o["filename"] = a.filename;
  o["file_type"] = a.file_type;
  o["size"] = a.size;
  o["url"] = a.url;
  o["thumbnail_url"] = opt_text(a.thumbnail_url);
  return o;
}

bj::value to_dom(const qm::Reaction& r) {
  bj::object o;
  o["emoji"] = r.emoji;
  o["count"] = r.count;
  bj::array ids;
  for (auto id : r.user_ids) ids.emplace_back(id);
  o["user_ids"] = std::move(ids);
  o["reacted"] = r.reacted;
  return o;
}

// nullopt gives null. Integer elements such as mention ids go in directly; other element types go
// through their to_dom overload.
template <class T>
bj::value list(const std::optional<std::vector<T>>& items) {
  if (!items) return nullptr;
  bj::array a;
  for (const auto& item : *items) {
    if constexpr (std::is_integral_v<T>) a.emplace_back(item);
    else a.push_back(to_dom(item));
  }
  return a;
}

// Keys are assigned in the order our writer emits them, because same_text compares the text byte
// for byte.
bj::value to_dom(const qm::Message& m) {
  bj::object o;
  o["id"] = m.id;
  o["content"] = m.content;
  o["user_id"] = m.user_id;
  o["username"] = m.username;
  o["display_name"] = opt_text(m.display_name);
  o["avatar_url"] = opt_text(m.avatar_url);
  o["avatar_color"] = opt_text(m.avatar_color);
  o["accent_color"] = opt_text(m.accent_color);
  o["created_at"] = when(m.created_at);
  // opt cannot be used for this field, because a DateTime must first pass through when() to become
  // text.
  o["updated_at"] = m.updated_at ? when(*m.updated_at) : bj::value(nullptr);
  o["channel_id"] = opt(m.channel_id);
  o["recipient_id"] = opt(m.recipient_id);
  o["parent_id"] = opt(m.parent_id);
  o["parent_author"] = opt_text(m.parent_author);
  o["parent_content"] = opt_text(m.parent_content);
  o["rich_content"] = list(m.rich_content);
  o["attachments"] = list(m.attachments);
  o["reactions"] = list(m.reactions);
  o["mentions"] = list(m.mentions);
  o["is_pinned"] = m.is_pinned;
  o["is_bot"] = m.is_bot;
  // Any set value is written as "all"; the records here only use All, so the comparison still
  // holds.
  o["broadcast_mention"] = m.broadcast_mention ? bj::value("all") : bj::value(nullptr);
  return o;
}

// ---- decoding --------------------------------------------------------------

void BM_DecodeChat_Ours(benchmark::State& state) {
  // Each pass builds the complete typed message; DoNotOptimize keeps the result from being
  // discarded.
  for (auto _ : state) {
    auto message = qm::parse_client_message(kChatFrame);
    benchmark::DoNotOptimize(message);
  }
  // Iterations times the frame length, so the report shows bytes per second.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChatFrame.size()));
}
BENCHMARK(BM_DecodeChat_Ours);

// Boost.JSON only builds a generic DOM, with no typed fields, which is less work than the typed
// parse above.
void BM_DecodeChat_BoostDom(benchmark::State& state) {
  for (auto _ : state) {
    auto dom = bj::parse(kChatFrame);
    benchmark::DoNotOptimize(dom);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChatFrame.size()));
}
BENCHMARK(BM_DecodeChat_BoostDom);

// The five most common frames, one of each per iteration.
void BM_DecodeCommonFive_Ours(benchmark::State& state) {
  // One iteration parses all five frames, so its time is their sum. Ping and the small frames
  // weigh as much as the chat frame.
  for (auto _ : state) {
    for (const auto& frame : kCommonFrames) {
      auto message = qm::parse_client_message(frame);
      benchmark::DoNotOptimize(message);
    }
  }
}
BENCHMARK(BM_DecodeCommonFive_Ours);

void BM_DecodeCommonFive_BoostDom(benchmark::State& state) {
  for (auto _ : state) {
    for (const auto& frame : kCommonFrames) {
      auto dom = bj::parse(frame);
      benchmark::DoNotOptimize(dom);
    }
  }
}
BENCHMARK(BM_DecodeCommonFive_BoostDom);

// One frame at a time, so each kind's cost shows on its own.
void BM_DecodeFrame_Ours(benchmark::State& state) {
  // range(0) indexes kCommonFrames; DenseRange(0, 4) covers each of the five frames once.
  const std::string& frame = kCommonFrames[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) {
    auto message = qm::parse_client_message(frame);
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_DecodeFrame_Ours)->DenseRange(0, 4)->ArgName("frame");

void BM_DecodeFrame_BoostDom(benchmark::State& state) {
  const std::string& frame = kCommonFrames[static_cast<std::size_t>(state.range(0))];
  for (auto _ : state) {
    auto dom = bj::parse(frame);
    benchmark::DoNotOptimize(dom);
  }
}
BENCHMARK(BM_DecodeFrame_BoostDom)->DenseRange(0, 4)->ArgName("frame");

// ---- encoding --------------------------------------------------------------

void BM_EncodeFullMessage_Ours(benchmark::State& state) {
  // The record is built outside the loop, so only encoding is timed.
  const qm::Message message = full_message();
  for (auto _ : state) {
    std::string text = qm::json::encode(message);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EncodeFullMessage_Ours);

void BM_EncodeFullMessage_BoostDom(benchmark::State& state) {
  const qm::Message message = full_message();
  for (auto _ : state) {
    // The DOM is rebuilt inside the loop, so its construction is timed together with
    // serialisation.
    std::string text = bj::serialize(to_dom(message));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EncodeFullMessage_BoostDom);

void BM_EncodeServerChat_Ours(benchmark::State& state) {
  // Wrapping the record as ServerMessage::Chat produces {"Chat":{...}}, which the Boost.JSON side
  // copies with an outer object.
  const qm::ServerMessage message = qm::ServerMessage::Chat{chat_message()};
  for (auto _ : state) {
    std::string text = qm::server_message_to_json(message);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EncodeServerChat_Ours);

void BM_EncodeServerChat_BoostDom(benchmark::State& state) {
  const qm::Message message = chat_message();
  for (auto _ : state) {
    // The outer object is rebuilt on each pass, as the wrapping on our side is.
    bj::object outer;
    outer["Chat"] = to_dom(message);
    std::string text = bj::serialize(outer);
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_EncodeServerChat_BoostDom);

// The two encoders must agree before their speeds mean anything.
bool same_text() {
  // Checks both encodings, the full record and the chat frame, against Boost.JSON's text, and that
  // the sample chat frame parses.
  const qm::Message full = full_message();
  const qm::ServerMessage chat = qm::ServerMessage::Chat{chat_message()};
  bj::object outer;
  outer["Chat"] = to_dom(chat_message());
  // The && chain stops at the first mismatch, so a failing comparison skips the parse check.
  return qm::json::encode(full) == bj::serialize(to_dom(full)) &&
         qm::server_message_to_json(chat) == bj::serialize(outer) && qm::parse_client_message(kChatFrame).ok();
}

}  // namespace

int main(int argc, char** argv) {
  // The check runs before benchmark::Initialize, so a mismatch exits with status 1 and no figures
  // are produced.
  if (!same_text()) {
    std::fprintf(stderr, "codec_bench: our text and Boost.JSON's differ; figures would compare unlike work\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  // Any unknown command-line argument also ends the run with status 1 before anything is timed.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
