/*
 * Builds an AppState through create_app_state with three null arguments and fixed key texts, then
 * checks what a fresh state holds: empty shared maps, a session counter at zero, a send limiter
 * that refuses the twenty-first message at one instant, and broadcasts that keep nothing when no
 * one listens. Copies made by clone_app_state point at the same maps, counters, metrics and
 * broadcast, while their strings change on their own. The last test has three threads encode one
 * shared message at once and checks that they all get the same cached JSON string.
 */
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "metrics/metrics_collector.hpp"
#include "session/app_state.hpp"
#include "session/outgoing_requests.hpp"

namespace qm::session {
namespace {

AppState make_state(std::optional<std::string> giphy = std::nullopt) {
  // The giphy key is optional and defaults to none; the last argument sets trust_proxy, which is
  // checked true below.
  auto state = create_app_state(nullptr, nullptr, nullptr, "signing-secret", std::move(giphy),
                                std::string("klipy-key"), true);
  EXPECT_TRUE(state.ok());
  return std::move(state).value();
}

TEST(AppState, StartsEmptyWithEverySharedMemberPresent) {
  auto state = make_state();
  EXPECT_TRUE(state.channel_broadcasts && state.channel_broadcasts->empty());
  EXPECT_TRUE(state.user_sessions && state.user_sessions->empty());
  EXPECT_TRUE(state.online_users && state.online_users->empty());
  EXPECT_TRUE(state.entry_watchers && state.entry_watchers->empty());
  EXPECT_TRUE(state.user_ips && state.user_ips->empty());
  EXPECT_TRUE(state.slow_mode_last_sent && state.slow_mode_last_sent->size() == 0);
  EXPECT_TRUE(state.outgoing && state.outgoing->client && state.outgoing->pool);
  ASSERT_TRUE(state.failed_logins && state.metrics && state.rich_content_regexes);
  EXPECT_EQ(state.failed_logins->size(), 0u);
  EXPECT_EQ(state.broadcast_tx->receiver_count(), 0u);
  EXPECT_EQ(state.admin_tx->receiver_count(), 0u);
  EXPECT_EQ(state.jwt_secret, "signing-secret");
  EXPECT_EQ(state.klipy_api_key, "klipy-key");
  EXPECT_TRUE(state.trust_proxy);
}

TEST(AppState, SessionIdsStartAtZero) {
  auto state = make_state();
  // fetch_add returns the value before the increment, so the first id handed out is 0 and the next
  // is 1.
  EXPECT_EQ(state.next_session_id->fetch_add(1), 0u);
  EXPECT_EQ(state.next_session_id->fetch_add(1), 1u);
}

TEST(AppState, SendRateRefusesTheTwentyFirstMessageAndPassesOneIntervalLater) {
  auto state = make_state();
  // A fixed instant keeps the limiter off the wall clock; all twenty-one checks below use key 3 at
  // that same instant.
  const runtime::Instant start{std::chrono::seconds(50)};
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(state.send_rate_limiter->check_at(3, start));
  EXPECT_FALSE(state.send_rate_limiter->check_at(3, start));
  // 250 ms later one more message passes, so by then at least one slot has come back.
  EXPECT_TRUE(state.send_rate_limiter->check_at(3, start + std::chrono::milliseconds(250)));
}

TEST(AppState, PublishingWithoutSessionsReachesNobodyAndIsNotKept) {
  auto state = make_state();
  // send returns the number of receivers reached, zero here; a receiver subscribed afterwards
  // finds nothing, so the message was not buffered.
  EXPECT_EQ(state.broadcast_tx->send(ws::share_message(ServerMessage::Kicked{"gone"})), 0u);
  auto rx = state.broadcast_tx->subscribe();
  EXPECT_EQ(rx.try_receive().status, runtime::BroadcastStatus::Empty);
}

TEST(AppState, CopiesShareEveryMapAndCounterButOwnTheirTexts) {
  auto state = make_state();
  auto copy = clone_app_state(state);
  EXPECT_FALSE(copy.giphy_api_key.has_value());
  EXPECT_EQ(copy.klipy_api_key, "klipy-key");

  auto [tx, rx] = ws::make_message_queue();
  // Writes go through the original or the copy and the reads below go through the other, so each
  // map must be one object shared by both.
  state.user_sessions->update(1, [&](auto& list) { list.push_back({0, tx, nullptr}); });
  copy.online_users->insert_or_assign(1, {10, 11});
  copy.entry_watchers->insert(1);
  state.user_ips->insert_or_assign(1, "192.0.2.1");
  copy.slow_mode_last_sent->record({1, 10}, runtime::Instant{});
  state.channel_broadcasts->try_insert(10, make_server_broadcast());

  EXPECT_TRUE(copy.user_sessions->contains(1));
  EXPECT_TRUE(state.online_users->contains(1));
  EXPECT_TRUE(state.entry_watchers->contains(1));
  EXPECT_EQ(copy.user_ips->get(1), "192.0.2.1");
  EXPECT_TRUE(state.slow_mode_last_sent->last_sent({1, 10}));
  // The slow-mode key is an ordered pair: recording {1, 10} says nothing about {10, 1}.
  EXPECT_FALSE(state.slow_mode_last_sent->last_sent({10, 1}));
  EXPECT_TRUE(copy.channel_broadcasts->contains(10));
  copy.next_session_id->fetch_add(5);
  EXPECT_EQ(state.next_session_id->load(), 5u);
  EXPECT_EQ(copy.metrics, state.metrics);
  EXPECT_EQ(copy.broadcast_tx, state.broadcast_tx);

  // Strings are held by value, so changing the copy's secret leaves the original's alone.
  copy.jwt_secret = "changed";
  EXPECT_EQ(state.jwt_secret, "signing-secret");
}

// One message to many sessions is one object and one JSON text, whichever
// session's forwarder encodes it first.
TEST(SharedServerMessage, IsEncodedOnceForAllItsSessions) {
  ServerMessage kicked = ServerMessage::Kicked{"bye"};
  const std::string expected = server_message_to_json(kicked);
  auto message = ws::share_message(kicked);

  auto broadcast = make_server_broadcast();
  auto rx1 = broadcast.subscribe();
  auto rx2 = broadcast.subscribe();
  broadcast.send(message);
  auto [tx, queue] = ws::make_message_queue();
  ASSERT_EQ(tx.try_send(message), runtime::TrySendStatus::Sent);

  std::vector<ws::OutgoingMessage> received = {rx1.try_receive().message, rx2.try_receive().message,
                                           *queue.try_receive()};
  // Sized before the threads start, so each thread writes its own slot and the vector never
  // reallocates under them.
  std::vector<const std::string*> texts(received.size());
  std::vector<std::thread> forwarders;
  for (std::size_t i = 0; i < received.size(); ++i) {
    // Each thread stands for one session's forwarder calling json() at the same time as the
    // others; equal pointers afterwards mean one string was built and shared.
    forwarders.emplace_back([&, i] { texts[i] = &received[i]->json(); });
  }
  for (auto& forwarder : forwarders) forwarder.join();
  for (std::size_t i = 0; i < received.size(); ++i) {
    // Both broadcast receivers and the queue deliver the very same message object, not a copy.
    EXPECT_EQ(received[i].get(), message.get());
    EXPECT_EQ(texts[i], texts[0]);
  }
  EXPECT_EQ(*texts[0], expected);
}

}  // namespace
}  // namespace qm::session
