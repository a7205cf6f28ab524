#include "main/server.hpp"

#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "db/backup.hpp"
#include "db/database.hpp"
#include "db/retention.hpp"
#include "db/seed.hpp"
#include "db/settings.hpp"
#include "handlers/client_session.hpp"
#include "http/api_router.hpp"
#include "http/http_state.hpp"
#include "base/version.hpp"
#include "main/block_on.hpp"
#include "main/directories.hpp"
#include "main/download_limit.hpp"
#include "main/orderly_stop.hpp"
#include "main/process_control.hpp"
#include "logging/log.hpp"
#include "main/relay_sockets.hpp"
#include "main/tls_provider.hpp"
#include "metrics/metrics_collector.hpp"
#include "network/network_stack.hpp"
#include "session/app_state.hpp"
#include "session/outgoing_requests.hpp"
#include "ws/endpoint.hpp"
#include "session/metrics_push.hpp"
#include "runtime/allocator.hpp"
#include "runtime/spawn.hpp"
#include "video_server/permission_check.hpp"
#include "video_server/relay_loop.hpp"
#include "video_server/video_server.hpp"
#include "voice_server/relay_loop.hpp"
#include "voice_server/voice_server.hpp"

namespace qm::app {

namespace {

net::NetworkOptions network_options(const config::ServerConfig& config) {
  net::NetworkOptions options;
  options.ip = config.ip;
  options.port = config.port;
  options.http_port = config.http_port;
  options.no_tls = config.no_tls;
  options.tls_cert = config.tls_cert;
  options.tls_key = config.tls_key;
  return options;
}

// What the gateway serves, built from the objects start-up has made.
struct ServingParts {
  std::shared_ptr<session::AppState> state;
  std::string avatars_folder;
  std::uint32_t download_limit_kbps = 0;
  runtime::BlockingPool* blocking_pool = nullptr;
};

// The WebSocket endpoint "/", whose connections the request handling serves,
// and the HTTP API under "/api/" beside it.
net::Router build_server_router(const config::ServerConfig& config, const ServingParts& parts) {
  net::Router router = ws::build_ws_router(parts.state->trust_proxy, handlers::client_session_entry(parts.state));
  auto http_state =
      http::create_http_state(*parts.state, config.storage_dir, parts.avatars_folder, parts.download_limit_kbps,
                              *parts.blocking_pool);
  router.merge(http::build_api_router(std::move(http_state)));
  return router;
}

// The store's start-up duties after opening (seeding, stale voice sessions,
// the administrator account, the signing secret, the retention copy). Gives
// the signing secret; an error ends start-up.
Result<std::string, std::string> prepare_store(ServerThreads& runtime, const std::shared_ptr<db::Database>& db,
                                               const config::ServerConfig& config,
                                               const config::Environment& env) {
  db::StoreStartUp settings{config.admin_user, config.admin_password, config.jwt_secret, std::nullopt};
  if (auto found = env.find("RETENTION_DAYS"); found != env.end()) settings.retention_days = found->second;
  auto secret = block_on(runtime, db::run_store_start_up(db, std::move(settings)));
  if (!secret) return Err(secret.error().display());
  return std::move(*secret);
}

// How the network stack ended, when it ended before Ctrl+C.
struct NetworkEnd {
  std::mutex mutex;
  std::optional<net::NetworkResult> result;
};

// The two relays' states, each holding its bound socket.
struct Relays {
  std::shared_ptr<voice::VoiceServer> voice;
  std::shared_ptr<video::VideoServer> video;
};

// Binding is the last step that can fail, so nothing is served and no task
// runs before both sockets are bound.
Result<Relays, std::string> bind_relays(ServerThreads& runtime, const config::ServerConfig& config,
                                        const std::shared_ptr<db::Database>& db) {
  auto voice_socket = bind_voice_socket(runtime.io(), config.voice_port);
  if (!voice_socket) return Err(std::move(voice_socket).error());
  log::print_line("Voice server listening on port " + std::to_string(config.voice_port));
  auto video_socket = bind_video_socket(runtime.io(), config.video_port);
  if (!video_socket) return Err(std::move(video_socket).error());
  log::print_line("[VideoServer] Listening on port " + std::to_string(config.video_port) + " (UDP)");
  Relays relays;
  relays.voice = std::make_shared<voice::VoiceServer>(std::move(*voice_socket), config.voice_port);
  // The video relay's permission checks go through the store's cache, away
  // from forwarding.
  video::VideoServerOptions video_options;
  video_options.check_permission = video::store_permission_check(db);
  relays.video = std::make_shared<video::VideoServer>(std::move(*video_socket), db, std::move(video_options));
  return relays;
}

Result<std::shared_ptr<session::AppState>, std::string> build_app_state(
    const config::ServerConfig& config, std::shared_ptr<db::Database> db, const Relays& relays, std::string secret,
    std::shared_ptr<metrics::MetricsCollector> metrics, std::span<const std::string> args) {
  auto created = session::create_app_state(std::move(db), relays.voice, relays.video, std::move(secret),
                                           config.giphy_api_key, config.klipy_api_key, config.trust_proxy);
  if (!created) return Err(created.error().display());
  // One collector for the whole process: the one made before the database.
  created->metrics = std::move(metrics);
  created->outgoing->giphy_base_url = config.giphy_url;
  created->outgoing->klipy_base_url = config.klipy_url;
  created->storage_dir = config.storage_dir;
  created->process = make_process_control(args);
  return std::make_shared<session::AppState>(std::move(*created));
}

// The relays, the metrics push, the store's periodic duties and the heap trim
// after waves of closes.
void start_background_tasks(ServerThreads& runtime, const config::ServerConfig& config, const Relays& relays,
                            session::AppState& state) {
  session::start_metrics_push(runtime.io().get_executor(), state);
  runtime::spawn_logged(runtime.io(), voice::run_voice_server(relays.voice), log::kRoot, "voice relay");
  video::spawn_video_server(runtime.io().get_executor(), relays.video);
  runtime::spawn_logged(runtime.io(), db::media_retention_task(state.db, config.storage_dir), log::kDb,
                        "media retention");
  runtime::spawn_logged(runtime.io(), db::auto_backup_task(state.db), log::kDb, "automatic backup");
  runtime::spawn_logged(runtime.io(), runtime::trim_heap_after_closes(runtime.blocking_pool()), log::kRoot,
                        "heap trim");
}

// Serves until Ctrl+C or until the network stack ends, then stops in order
// and gives the process's exit status.
int serve_until_stop(ServerThreads& runtime, const config::ServerConfig& config, net::Router router,
                     const std::shared_ptr<db::Database>& db) {
  // Shared with the network stack's end report, which may come after this
  // sequence has finished waiting.
  auto shutdown = std::make_shared<ShutdownWait>(runtime);
  auto network_end = std::make_shared<NetworkEnd>();
  auto on_network_end = [shutdown, network_end](net::NetworkResult result) {
    {
      std::lock_guard lock(network_end->mutex);
      network_end->result = std::move(result);
    }
    shutdown->stop();
  };
  net::start_network_stack(runtime.io(), network_options(config), std::move(router), &runtime.blocking_pool(),
                           std::move(on_network_end));
  ShutdownOutcome outcome;
  if (shutdown->wait() == ShutdownWait::Cause::Stopped) {
    std::lock_guard lock(network_end->mutex);
    outcome.cause = ShutdownOutcome::Cause::NetworkStack;
    if (network_end->result) outcome.network = std::move(*network_end->result);
  }
  return orderly_stop(outcome, [&db] { db->close(); });
}

}  // namespace

Result<int, std::string> run_server(ServerThreads& runtime, std::span<const std::string> args,
                                    const config::Environment& env) {
  if (auto installed = install_tls_provider(); !installed) return Err(std::move(installed).error());

  auto parsed = config::parse_server_config(args, env);
  if (const auto* exit = std::get_if<config::ConfigExit>(&parsed)) {
    std::fputs(exit->stdout_text.c_str(), stdout);
    std::fflush(stdout);
    std::fputs(exit->stderr_text.c_str(), stderr);
    return exit->status;
  }
  const config::ServerConfig config = std::get<config::ServerConfig>(std::move(parsed));

  // Released last, after the goodbye line, so the log file receives it; on a
  // failed start-up the lines queued so far are written all the same.
  std::optional<log::LogFlushGuard> log_guard =
      log::init_logging(log::LogSettings::from_environment(config.log_dir, config.log_max_size_mb,
                                                           config.log_max_files));
  QM_INFO(log::kRoot, "Starting Quillmesh server v{}", kServerVersion);

  auto avatars = create_server_directories(config);
  if (!avatars) return Err(std::move(avatars).error());
  std::shared_ptr<metrics::MetricsCollector> metrics = metrics::create_metrics_collector();
  auto opened = db::open_database(config.db_path, config.drive_dir, config.permission_cache_size);
  if (!opened) return Err(opened.error().display());
  std::shared_ptr<db::Database> db = std::move(*opened);
  {
    auto backup_path = db::get_server_setting(*db, "backup_path");
    const std::string stored = backup_path && *backup_path ? **backup_path : std::string();
    remove_staged_leftovers(config, *avatars, db::backup_folder(stored, db->database_path()).string());
  }
  auto secret = prepare_store(runtime, db, config, env);
  if (!secret) return Err(std::move(secret).error());
  auto relays = bind_relays(runtime, config, db);
  if (!relays) return Err(std::move(relays).error());
  auto state = build_app_state(config, db, *relays, std::move(*secret), std::move(metrics), args);
  if (!state) return Err(std::move(state).error());

  ServingParts parts{*state, *avatars, read_download_limit_kbps(*db), &runtime.blocking_pool()};
  net::Router router = build_server_router(config, parts);
  start_background_tasks(runtime, config, *relays, **state);
  return serve_until_stop(runtime, config, std::move(router), db);
}

}  // namespace qm::app
