// The shared state, the session registry and the fan-out paths, driven on a
// multi-threaded io_context with real queues and a real store.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/version.hpp"
#include "session/registry.hpp"
#include "session/security.hpp"
#include "session/session_token.hpp"
#include "session/store_calls.hpp"
#include "session/token_refreshes.hpp"
#include "qm-server/tests/support/ws_test_support.hpp"

namespace qm::session {
namespace {

namespace asio = boost::asio;
using testing::StateTest;

// Counts close() calls so a test can see whether delivery gave up on a session and closed it.
struct CountingCloser final : ws::SessionCloser {
  std::atomic<int> closed{0};
  void close() override { ++closed; }
};

// One fake session: a queue and the handle the registry keeps.
struct FakeSession {
  // Capacity defaults to the normal session queue size; a capacity of 1 lets a test fill the queue
  // with a single message.
  explicit FakeSession(std::uint64_t id, std::size_t capacity = ws::kMessageQueueCapacity)
      : queue(runtime::make_bounded_queue<ws::OutgoingMessage>(capacity)),
        closer(std::make_shared<CountingCloser>()),
        handle{id, queue.first, closer} {}
  // Takes whatever is queued right now, in order, without waiting.
  std::vector<ws::OutgoingMessage> drain() {
    std::vector<ws::OutgoingMessage> out;
    while (auto item = queue.second.try_receive()) out.push_back(std::move(*item));
    return out;
  }
  // Declared before handle, so they are built first; handle's initializer copies the sender and
  // the closer from them.
  std::pair<ws::MessageSender, ws::MessageReceiver> queue;
  std::shared_ptr<CountingCloser> closer;
  SessionHandle handle;
};

ServerMessage kicked(std::string reason) { return ServerMessage(ServerMessage::Kicked{std::move(reason)}); }

// Assumes a Kicked message; std::get throws on any other kind, failing the test.
std::string reason_of(const ws::OutgoingMessage& m) {
  return std::get<ServerMessage::Kicked>(m->message().value).reason;
}

// Fifty messages to user 42 reach a, b and c in order, and the handle whose receiver has gone
// holds none of them up.
TEST_F(StateTest, SendToUserReachesEverySessionOnceInOrderAndSharesTheText) {
  FakeSession a(0), b(1), c(2), ended(3);
  add_session_handle(*state, 42, a.handle);
  add_session_handle(*state, 42, ended.handle);
  add_session_handle(*state, 42, b.handle);
  add_session_handle(*state, 42, c.handle);
  ended.queue.second = runtime::make_bounded_queue<ws::OutgoingMessage>(1).second;  // its receiver is gone

  test::ThreadedContext ctx;
  ctx.spawn([](std::shared_ptr<AppState> s) -> asio::awaitable<void> {
    // Each send is awaited before the next starts, which is what makes the per-session order
    // checkable.
    for (int i = 0; i < 50; ++i) co_await send_to_user(*s, 42, kicked(std::to_string(i)));
    co_await send_to_user(*s, 99, kicked("nobody"));  // no entry: returns at once
  }(state));
  ctx.run();

  std::vector<std::vector<ws::OutgoingMessage>> got{a.drain(), b.drain(), c.drain()};
  for (auto& list : got) {
    ASSERT_EQ(list.size(), 50u);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(reason_of(list[i]), std::to_string(i));
  }
  // One message object, one encoding, whatever the number of sessions.
  EXPECT_EQ(got[0][0].get(), got[2][0].get());
  // The same address for the JSON string means the text was encoded once and shared by all the
  // sessions.
  EXPECT_EQ(&got[0][0]->json(), &got[1][0]->json());
  EXPECT_EQ(got[0][0]->json(), R"({"Kicked":{"reason":"0"}})");
}

TEST_F(StateTest, ASessionThatNeverMakesRoomIsClosedAndDoesNotHoldUpOthers) {
  // stuck has room for one message and the filler takes it; nobody ever reads, so the 50 ms
  // delivery has to time out.
  FakeSession stuck(0, 1), healthy(1);
  add_session_handle(*state, 1, stuck.handle);
  add_session_handle(*state, 1, healthy.handle);
  ASSERT_EQ(stuck.queue.first.try_send(ws::share_message(kicked("filler"))), runtime::TrySendStatus::Sent);

  test::ThreadedContext ctx;
  Delivery outcome{};
  ctx.spawn([](std::shared_ptr<AppState> s, FakeSession& st, FakeSession& h, Delivery& out) -> asio::awaitable<void> {
    out = co_await deliver(st.handle, ws::share_message(kicked("late")), std::chrono::milliseconds(50));
    co_await deliver(h.handle, ws::share_message(kicked("direct")), std::chrono::milliseconds(50));
  }(state, stuck, healthy, outcome));
  ctx.run();
  // The timeout closes stuck exactly once, and healthy, delivered to afterwards, still gets its
  // message.
  EXPECT_EQ(outcome, Delivery::TimedOut);
  EXPECT_EQ(stuck.closer->closed.load(), 1);
  EXPECT_EQ(healthy.drain().size(), 1u);

  // A queue that is full but drained by its consumer just waits for room.
  FakeSession slow(2, 1);
  ASSERT_EQ(slow.queue.first.try_send(ws::share_message(kicked("first"))), runtime::TrySendStatus::Sent);
  // slow is full too, but a second task takes one item after 20 ms, well inside the 5000 ms limit,
  // so delivery waits for room and succeeds without closing.
  ctx.spawn([](FakeSession& s, Delivery& out) -> asio::awaitable<void> {
    out = co_await deliver(s.handle, ws::share_message(kicked("second")), std::chrono::milliseconds(5000));
  }(slow, outcome));
  ctx.spawn([](FakeSession& s) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    co_await t.async_wait(asio::use_awaitable);
    (void)s.queue.second.try_receive();
  }(slow));
  ctx.run();
  EXPECT_EQ(outcome, Delivery::Sent);
  EXPECT_EQ(slow.closer->closed.load(), 0);
}

TEST_F(StateTest, HandleListOperations) {
  FakeSession s0(10), s1(11), s2(12);
  std::vector<SessionHandle> list{s0.handle, s1.handle, s2.handle};
  auto ids = [](const std::vector<SessionHandle>& l) {
    std::vector<std::uint64_t> out;
    for (const auto& h : l) out.push_back(h.session_id);
    return out;
  };
  // collect_other_senders keeps list order and leaves out only the given session id; a list
  // holding just that id gives an empty result.
  EXPECT_EQ(ids(collect_other_senders(list, 11)), (std::vector<std::uint64_t>{10, 12}));
  // Removing an id that is not in the list leaves it as it was.
  remove_session_handle(list, 99);
  EXPECT_EQ(ids(list), (std::vector<std::uint64_t>{10, 11, 12}));
  remove_session_handle(list, 11);
  EXPECT_EQ(ids(list), (std::vector<std::uint64_t>{10, 12}));
  EXPECT_TRUE(collect_other_senders({s0.handle}, 10).empty());

  add_session_handle(*state, 5, s0.handle);
  add_session_handle(*state, 5, s1.handle);
  // remove_user_session returns how many sessions the user still has; at zero the user's entry is
  // dropped from the map.
  EXPECT_EQ(remove_user_session(*state, 5, 10), 1u);
  EXPECT_TRUE(state->user_sessions->contains(5));
  EXPECT_EQ(remove_user_session(*state, 5, 11), 0u);
  EXPECT_FALSE(state->user_sessions->contains(5));
}

// Eight threads ask for channel 77's broadcast at once. One receiver, subscribed through the first
// result, is reached by a publish through every result, so all eight got the same broadcast, and
// the map holds one entry.
TEST_F(StateTest, ConcurrentFirstUsesOfAChannelShareOneBroadcast) {
  std::vector<std::optional<ServerBroadcast>> senders(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { senders[i].emplace(get_channel_broadcast(*state, 77)); });
  for (auto& t : threads) t.join();
  auto receiver = senders[0]->subscribe();
  for (auto& s : senders) EXPECT_EQ(publish(*s, kicked("hi")), 1u);
  EXPECT_EQ(state->channel_broadcasts->size(), 1u);
}

TEST_F(StateTest, UserStatusGoesToChannelSharersAndWatchersOnce) {
  std::int64_t alice = add_user("alice", "Alice");
  std::int64_t bob = add_user("bob"), carol = add_user("carol"), dave = add_user("dave");
  FakeSession sa(0), sb(1), sc(2), sd(3);
  add_session_handle(*state, alice, sa.handle);
  add_session_handle(*state, bob, sb.handle);
  add_session_handle(*state, carol, sc.handle);
  add_session_handle(*state, dave, sd.handle);
  state->online_users->insert_or_assign(alice, {1, 2});
  state->online_users->insert_or_assign(bob, {2, 3});   // shares channel 2 ...
  state->entry_watchers->insert(bob);                   // ... and watches: still once
  state->online_users->insert_or_assign(carol, {9});    // shares nothing
  state->entry_watchers->insert(alice);                 // never told about herself
  state->entry_watchers->insert(dave);

  test::ThreadedContext ctx;
  // The task gets its own copy of the state, which shares the maps and session queues with the
  // original.
  ctx.spawn(broadcast_user_status(clone_app_state(*state), alice, true));
  ctx.run();

  // Only bob and dave hear of alice, each once, although bob both shares a channel and watches;
  // alice and carol get nothing.
  EXPECT_TRUE(sa.drain().empty());
  EXPECT_TRUE(sc.drain().empty());
  auto to_bob = sb.drain();
  ASSERT_EQ(to_bob.size(), 1u);
  EXPECT_EQ(to_bob[0]->json(),
            R"({"UserStatusUpdate":{"user_id":)" + std::to_string(alice) +
                R"(,"is_online":true,"display_name":"Alice","avatar_url":null,"avatar_color":null,"accent_color":null}})");
  EXPECT_EQ(sd.drain().size(), 1u);

  // A user that does not exist: the update still goes out, without profile.
  ctx.spawn(broadcast_user_status(clone_app_state(*state), 12345, false));
  ctx.run();
  auto unknown = sd.drain();
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_NE(unknown[0]->json().find(R"("display_name":null)"), std::string::npos);
}

// The tenth failure bans and returns true, and the eleventh returns false because the count
// restarted. The ban is stored with its reason, another address stays clear, and exactly one alert
// reaches the administrators' broadcast.
TEST_F(StateTest, TenFailedLoginsBanTheAddressAndAlertAdministrators) {
  auto admin = state->admin_tx->subscribe();
  test::ThreadedContext ctx;
  std::vector<bool> results;
  ctx.spawn([](std::shared_ptr<AppState> s, std::vector<bool>& out) -> asio::awaitable<void> {
    for (int i = 0; i < 10; ++i) out.push_back(co_await record_failed_login(*s, "203.0.113.9"));
    out.push_back(co_await record_failed_login(*s, "203.0.113.9"));  // counting starts afresh
    // The outer layer is the call's success; the inner one says whether a ban exists and holds its
    // reason.
    auto ban = co_await store::check_ip_ban(*s, "203.0.113.9");
    EXPECT_TRUE(ban && *ban && **ban == "Rate limit exceeded");
    auto other = co_await store::check_ip_ban(*s, "203.0.113.10");
    EXPECT_TRUE(other && !*other);
  }(state, results));
  ctx.run();
  EXPECT_EQ(results, (std::vector<bool>{false, false, false, false, false, false, false, false, false, true,
                                        false}));
  auto alert = admin.try_receive();
  ASSERT_EQ(alert.status, runtime::BroadcastStatus::Message);
  EXPECT_EQ(alert.message->json(),
            R"j({"SecurityAlert":{"message":"IP 203.0.113.9 banned for 15m (Brute Force)","severity":"warning"}})j");
  EXPECT_EQ(admin.try_receive().status, runtime::BroadcastStatus::Empty);
}

// With the store closed the ban cannot be written, so the tenth failure returns false and no alert
// goes out.
TEST_F(StateTest, AFailedBanWriteIsNotReportedAsABan) {
  auto admin = state->admin_tx->subscribe();
  state->db->close();  // every later statement fails
  test::ThreadedContext ctx;
  std::vector<bool> results;
  ctx.spawn([](std::shared_ptr<AppState> s, std::vector<bool>& out) -> asio::awaitable<void> {
    for (int i = 0; i < 10; ++i) out.push_back(co_await record_failed_login(*s, "198.51.100.1"));
  }(state, results));
  ctx.run();
  EXPECT_EQ(results.back(), false);
  EXPECT_EQ(admin.try_receive().status, runtime::BroadcastStatus::Empty);
}

TEST_F(StateTest, TokenRefreshPushesOnlyWhileTheSessionAndVersionHold) {
  std::int64_t eve = add_user("eve");
  FakeSession s1(0), s2(1);
  add_session_handle(*state, eve, s1.handle);
  add_session_handle(*state, eve, s2.handle);

  struct Case {
    const char* name;
    std::int64_t task_version;
    bool registered;
    bool expect_push;
  };
  // The cases run in order and share eve's two sessions; the last removes them, so it has to stay
  // last. A task carrying version 0 pushes, one carrying version 1 does not.
  for (const Case& c : {Case{"current version", 0, true, true}, Case{"version raised", 1, true, false},
                        Case{"no session left", 0, false, false}}) {
    SCOPED_TRACE(c.name);
    if (!c.registered) {
      remove_user_session(*state, eve, 0);
      remove_user_session(*state, eve, 1);
    }
    test::ThreadedContext ctx;
    ctx.spawn(token_refresh_task(clone_app_state(*state), "eve", eve, c.task_version, std::chrono::milliseconds(1)));
    ctx.run();
    auto got1 = s1.drain(), got2 = s2.drain();
    if (!c.expect_push) {
      EXPECT_TRUE(got1.empty() && got2.empty());
      continue;
    }
    ASSERT_EQ(got1.size(), 1u);
    ASSERT_EQ(got2.size(), 1u);
    const auto& token = std::get<ServerMessage::TokenRefreshed>(got1[0]->message().value).token;
    // The pushed token verifies with the state's secret and names eve by both id and username.
    auto identity = verify_session_token(state->jwt_secret, token);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->user_id, eve);
    EXPECT_EQ(identity->username, "eve");
  }
}

// A log-in's refresh is an entry of one schedule, served by one task while
// there are entries: a user with a live session still gets every push, and
// the end of a user's last session takes the user's entries and, with the
// schedule empty, the serving task and its timer. run() returning at all
// shows that nothing was left waiting.
TEST_F(StateTest, TheRefreshScheduleLeavesNothingBehindWhenTheLastSessionEnds) {
  struct Case {
    const char* name;
    int sessions;
    std::chrono::milliseconds delay;
    // Sessions that end 20 ms after the log-in, counted from the first.
    int ending;
    std::size_t pushes_to_the_remaining;
  };
  // First case: both sessions live, 1 ms delay, one push each. Second: session 0 ends at 20 ms and
  // session 1 gets the push at 200 ms. Third: the only session ends at 20 ms, long before the
  // hour, so the schedule empties and run() can return.
  const Case cases[] = {
      {"live sessions get the push", 2, std::chrono::milliseconds(1), 0, 1},
      {"one of two ends", 2, std::chrono::milliseconds(200), 1, 1},
      {"the last one ends long before it is due", 1, std::chrono::hours(1), 1, 0},
  };
  std::int64_t user = add_user("frank");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<FakeSession>> sessions;
    for (int i = 0; i < c.sessions; ++i) {
      sessions.push_back(std::make_unique<FakeSession>(static_cast<std::uint64_t>(i)));
      add_session_handle(*state, user, sessions.back()->handle);
    }
    test::ThreadedContext ctx;
    // Adds one entry to the refresh schedule, which the next line checks.
    spawn_token_refresh(ctx.io.get_executor(), *state, "frank", user, 0, c.delay);
    EXPECT_EQ(state->token_refreshes->size(), 1u);
    ctx.spawn([](std::shared_ptr<AppState> s, std::int64_t user, int ending) -> asio::awaitable<void> {
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
      co_await pause.async_wait(asio::use_awaitable);
      for (int i = 0; i < ending; ++i) remove_user_session(*s, user, static_cast<std::uint64_t>(i));
    }(state, user, c.ending));
    // Nothing of the hour-long case may keep the context busy: stop it
    // loudly instead of hanging if something does.
    std::atomic<bool> finished{false};
    // Polls every 10 ms for up to about 5 s and stops the context if run() has not returned by
    // then.
    std::thread watchdog([&] {
      for (int i = 0; i < 500 && !finished; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!finished) ctx.io.stop();
    });
    ctx.run();
    finished = true;
    watchdog.join();
    EXPECT_EQ(state->token_refreshes->size(), 0u);
    EXPECT_FALSE(state->token_refreshes->served());
    // A use count of 1 means only the state holds the schedule, so no serving task kept a
    // reference to it.
    EXPECT_EQ(state->token_refreshes.use_count(), 1) << "the serving task still holds the state";
    for (int i = 0; i < c.sessions; ++i) {
      auto got = sessions[i]->drain();
      EXPECT_EQ(got.size(), i < c.ending ? 0u : c.pushes_to_the_remaining) << "session " << i;
      for (const auto& message : got) EXPECT_TRUE(std::holds_alternative<ServerMessage::TokenRefreshed>(message->message().value));
    }
    // The remaining sessions are removed so that the next case starts with frank having none.
    for (int i = c.ending; i < c.sessions; ++i) remove_user_session(*state, user, static_cast<std::uint64_t>(i));
  }
}

}  // namespace
}  // namespace qm::session
