#pragma once

// A real store with the server's defaults, the shared state around it, and
// sessions driven through the same entry points the session loop uses.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "db/seed.hpp"
#include "handlers/dispatch.hpp"
#include "handlers/lifecycle.hpp"
#include "handlers/session_context.hpp"
#include "qm-server/tests/support/ws_test_support.hpp"

namespace qm::handlers::testing {

class RecordingLinks final : public SessionLinks {
 public:
  bool follows_channel(std::int64_t channel_id) const override { return channels.count(channel_id) != 0; }
  void follow_channel(std::int64_t channel_id, session::ServerBroadcastReceiver receiver) override {
    channels.try_emplace(channel_id, std::move(receiver));
  }
  void follow_admin(session::ServerBroadcastReceiver receiver) override { admin = std::move(receiver); }

  std::map<std::int64_t, session::ServerBroadcastReceiver> channels;
  std::optional<session::ServerBroadcastReceiver> admin;
};

// One connection's session as the loop would hold it.
struct TestSession {
  explicit TestSession(session::AppState& state, std::string ip = "127.0.0.1")
      : queue(ws::make_message_queue()), context(state, std::move(ip), queue.first, nullptr, links) {}

  // Everything queued for the client since the last call.
  std::vector<ServerMessage> take() {
    std::vector<ServerMessage> out;
    while (auto item = queue.second.try_receive()) out.push_back((*item)->message());
    return out;
  }

  RecordingLinks links;
  std::pair<ws::MessageSender, ws::MessageReceiver> queue;
  SessionContext context;
};

// Runs a coroutine to its end. What it started and left running (status
// fan-outs that finish on the store's threads, token refreshes that wait for
// hours) stays on one io_context that lives as long as the process, so that
// no late completion ever lands on a destroyed one.
inline boost::asio::io_context& test_io() {
  static auto* io = new boost::asio::io_context;
  return *io;
}

inline void run_to_end(boost::asio::awaitable<void> op) {
  auto& io = test_io();
  if (io.stopped()) io.restart();
  bool done = false;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, std::move(op), [&](std::exception_ptr e) {
    done = true;
    failure = e;
  });
  // The operation may wait on something that does not count as the
  // context's work (an async lock another thread releases): the context then
  // runs dry before the operation ends, and is restarted until it has ended.
  // Returning earlier would leave it running on the caller's freed arguments.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    if (io.run_one_for(std::chrono::milliseconds(100)) > 0) continue;
    if (io.stopped()) io.restart();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!done) {
    ADD_FAILURE() << "the operation did not end within 60 s";
    std::abort();
  }
  io.poll();
  if (failure) std::rethrow_exception(failure);
}

class HandlersTest : public session::testing::StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    ASSERT_TRUE(state);
    auto seeded = db::seed_defaults(*state->db);
    ASSERT_TRUE(seeded) << seeded.error().display();
  }

  void send(TestSession& session, const std::string& text) {
    run_to_end(handle_client_text(session.context, text));
  }

  std::int64_t scalar_int(const std::string& sql) {
    auto connection = state->db->acquire();
    auto stmt = (*connection)->prepare(sql);
    EXPECT_TRUE(stmt) << sql;
    auto row = stmt->fetch_optional([](const db::Statement& r) { return r.get_int64(0); });
    return row && *row ? **row : -1;
  }
};

inline std::string login_json(const std::string& user, const std::string& password, int version = 6) {
  return R"({"Auth":{"Login":{"username":")" + user + R"(","password":")" + password +
         R"(","protocol_version":)" + std::to_string(version) + "}}}";
}
inline std::string register_json(const std::string& user, const std::string& password, int version = 6) {
  return R"({"Auth":{"Register":{"username":")" + user + R"(","password":")" + password +
         R"(","display_name":null,"protocol_version":)" + std::to_string(version) + "}}}";
}
inline std::string token_json(const std::string& token, int version = 6) {
  return R"({"Auth":{"TokenLogin":{"token":")" + token + R"(","protocol_version":)" + std::to_string(version) +
         "}}}";
}
inline std::string change_password_json(const std::string& old_password, const std::string& new_password) {
  return R"({"ChangePassword":{"old_password":")" + old_password + R"(","new_password":")" + new_password +
         R"("}})";
}

}  // namespace qm::handlers::testing
