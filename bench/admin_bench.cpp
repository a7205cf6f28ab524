// The administration requests on a community of 10,000 members in 20 groups
// (a real database file): the full user directory (GetAllUsers) and the
// social user list (GetSocialUserList) from request to queued reply, the
// JSON encoding of such a reply, and the administration gate on a warm
// permission cache.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "db/database.hpp"
#include "db/permissions.hpp"
#include "db/users.hpp"
#include "db/seed.hpp"
#include "handlers/permission_dispatch.hpp"
#include "handlers/session_context.hpp"
#include "protocol/server_message.hpp"
#include "runtime/allocator.hpp"
#include "session/app_state.hpp"

namespace {

namespace asio = boost::asio;
using qm::handlers::SessionContext;

constexpr int kMembers = 10'000;
constexpr int kExtraGroups = 18;  // with Administrator and Default: 20

class NoLinks final : public qm::handlers::SessionLinks {
 public:
  bool follows_channel(std::int64_t) const override { return false; }
  void follow_channel(std::int64_t, qm::session::ServerBroadcastReceiver) override {}
  void follow_admin(qm::session::ServerBroadcastReceiver) override {}
};

void must(bool ok) {
  if (!ok) std::abort();
}

// Runs the coroutine on `io` to its end; whatever escapes it ends the bench.
void run_to_end(asio::io_context& io, asio::awaitable<void> task) {
  asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
    if (e) std::abort();
  });
  io.run();
  io.restart();
}

// Members 2..10,001 each in Default and one of 18 groups of three
// server-wide and two channel grants; user 1 is the owner; some direct
// messages to the owner, so that the social list has unread counts.
class Community {
 public:
  Community() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-admin-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    auto opened = qm::db::open_database((dir_ / "q.db").string(), (dir_ / "drive").string(), 0);
    must(opened.ok());
    auto db = std::move(*opened);
    must(qm::db::seed_defaults(*db).ok());
    fill(*db);
    auto made = qm::session::create_app_state(db, nullptr, nullptr, "bench-secret", std::nullopt, std::nullopt, false);
    must(made.ok());
    state_ = std::make_unique<qm::session::AppState>(std::move(made).value());
  }
  ~Community() {
    state_->db->close();
    state_.reset();
    std::filesystem::remove_all(dir_);
  }
  qm::session::AppState& state() { return *state_; }

 private:
  static void fill(qm::db::Database& db) {
    auto write = db.begin();
    must(write.ok());
    auto& c = write->connection();
    const char* when = "2026-01-01T00:00:00+00:00";
    must(c.execute("INSERT INTO channels (id, name, created_by, created_at, is_text, is_voice, position) "
                   "VALUES (1, 'general', 0, ?, 1, 0, 1), (2, 'news', 0, ?, 1, 0, 2)",
                   when, when)
             .ok());
    for (int i = 1; i <= kMembers + 1; ++i) {
      must(c.execute("INSERT INTO users (id, username, display_name, password_hash, created_at, last_seen) "
                     "VALUES (?, ?, ?, 'x', ?, ?)",
                     std::int64_t{i}, "user" + std::to_string(i), "User " + std::to_string(i), when, when)
               .ok());
    }
    for (int g = 0; g < kExtraGroups; ++g) {
      must(c.execute("INSERT INTO user_groups (name, color, position, created_at) VALUES (?, '#336699', ?, ?)",
                     "group" + std::to_string(g), std::int64_t{11 + g}, when)
               .ok());
      for (const char* grant : {"view_channel", "send_message", "join_voice"}) {
        must(c.execute("INSERT INTO group_permissions (group_id, permission_id, channel_id, created_at) "
                       "SELECT ug.id, p.id, NULL, ? FROM user_groups ug, permissions p WHERE ug.name = ? AND p.name = ?",
                       when, "group" + std::to_string(g), grant)
                 .ok());
      }
      for (std::int64_t channel : {1, 2}) {
        must(c.execute("INSERT INTO group_permissions (group_id, permission_id, channel_id, created_at) "
                       "SELECT ug.id, p.id, ?, ? FROM user_groups ug, permissions p "
                       "WHERE ug.name = ? AND p.name = 'manage_messages'",
                       channel, when, "group" + std::to_string(g))
                 .ok());
      }
    }
    must(c.execute("INSERT INTO group_memberships (user_id, group_id, added_at) "
                   "SELECT u.id, g.id, ? FROM users u, user_groups g WHERE u.id > 1 AND g.is_default = 1",
                   when)
             .ok());
    must(c.execute("INSERT INTO group_memberships (user_id, group_id, added_at) "
                   "SELECT u.id, g.id, ? FROM users u JOIN user_groups g ON g.name = 'group' || (u.id % ?) "
                   "WHERE u.id > 1",
                   when, std::int64_t{kExtraGroups})
             .ok());
    for (int i = 2; i < 2 + 500; ++i) {
      must(c.execute("INSERT INTO messages (content, user_id, recipient_id, created_at) VALUES ('hi', ?, 1, ?)",
                     std::int64_t{i}, when)
               .ok());
    }
    must(write->commit().ok());
  }

  std::filesystem::path dir_;
  std::unique_ptr<qm::session::AppState> state_;
};

Community& community() {
  static Community* shared = new Community;
  return *shared;
}

// One request of user 1 from dispatch to its reply in the queue.
void run_request(benchmark::State& state, qm::PermissionRequest request) {
  asio::io_context io;
  NoLinks links;
  auto queue = qm::ws::make_message_queue();
  SessionContext session(community().state(), "127.0.0.1", queue.first, nullptr, links);
  session.current_user = qm::UserInfo{};
  session.current_user->id = 1;
  std::size_t entries = 0;
  for (auto _ : state) {
    run_to_end(io, qm::handlers::dispatch_permission_request(session, request));
    auto reply = queue.second.try_receive();
    if (!reply) std::abort();
    const auto& message = (*reply)->message();
    if (auto* p = std::get_if<qm::ServerMessage::PermissionResponse>(&message.value)) {
      if (auto* all = std::get_if<qm::PermissionResponse::AllUsers>(&p->value.value)) entries = all->value.size();
      if (auto* social = std::get_if<qm::PermissionResponse::SocialUserList>(&p->value.value))
        entries = social->value.size();
    }
  }
  state.counters["entries"] = static_cast<double>(entries);
}

void BM_GetAllUsers(benchmark::State& state) {
  run_request(state, qm::PermissionRequest{qm::PermissionRequest::GetAllUsers{}});
}
BENCHMARK(BM_GetAllUsers)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetSocialUserList(benchmark::State& state) {
  run_request(state, qm::PermissionRequest{qm::PermissionRequest::GetSocialUserList{}});
}
BENCHMARK(BM_GetSocialUserList)->Unit(benchmark::kMillisecond)->UseRealTime();

// The store's part of the directory: the accounts with their groups, and
// everyone's permissions.
void BM_ReadAllUsers(benchmark::State& state) {
  auto& db = *community().state().db;
  for (auto _ : state) {
    auto rows = qm::db::get_all_users(db);
    if (!rows) std::abort();
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ReadAllUsers)->Unit(benchmark::kMillisecond);

void BM_ReadAllUserPermissions(benchmark::State& state) {
  auto& db = *community().state().db;
  for (auto _ : state) {
    auto all = qm::db::get_all_user_permissions(db);
    if (!all) std::abort();
    benchmark::DoNotOptimize(all);
  }
}
BENCHMARK(BM_ReadAllUserPermissions)->Unit(benchmark::kMillisecond);

// What the session's forwarder then pays to turn the directory into its frame.
void BM_EncodeAllUsers(benchmark::State& state) {
  asio::io_context io;
  NoLinks links;
  auto queue = qm::ws::make_message_queue();
  SessionContext session(community().state(), "127.0.0.1", queue.first, nullptr, links);
  session.current_user = qm::UserInfo{};
  session.current_user->id = 1;
  run_to_end(io, qm::handlers::dispatch_permission_request(session, {qm::PermissionRequest::GetAllUsers{}}));
  auto reply = queue.second.try_receive();
  if (!reply) std::abort();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string json = qm::server_message_to_json((*reply)->message());
    bytes = json.size();
    benchmark::DoNotOptimize(json);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeAllUsers)->Unit(benchmark::kMillisecond);

// The gate of a member who holds neither right (both checks run), on a warm
// cache; the loop runs inside one coroutine so that only the gate is timed.
void BM_AdminGateWarm(benchmark::State& state) {
  asio::io_context io;
  auto body = [&state]() -> asio::awaitable<void> {
    const qm::session::AppState& app = community().state();
    bool open = co_await qm::handlers::admin_gate(app, 2);  // warms the cache
    for (auto _ : state) {
      open = co_await qm::handlers::admin_gate(app, 2);
      benchmark::DoNotOptimize(open);
    }
    if (open) std::abort();
  };
  run_to_end(io, body());
}
BENCHMARK(BM_AdminGateWarm)->UseRealTime();

}  // namespace

// As the server runs: with its allocator settings.
int main(int argc, char** argv) {
  qm::runtime::tune_allocator();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
