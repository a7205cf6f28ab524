#pragma once

// Puts the server on the network: the gateway in one of its three modes, the
// HTTP-to-HTTPS redirector beside the TLS modes, and the wait for shut-down.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace qm::runtime {
class BlockingPool;
}  // namespace qm::runtime

#include "network/router.hpp"
#include "network/timeouts.hpp"
#include "network/tls_config.hpp"

namespace qm::net {

// What the network stack reads of the server's configuration.
struct NetworkOptions {
  std::string ip = "127.0.0.1";
  std::uint16_t port = 443;
  std::uint16_t http_port = 80;
  bool no_tls = false;
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  // Where SelfSigned mode keeps its files.
  std::string self_signed_cert_path = kSelfSignedCertPath;
  std::string self_signed_key_path = kSelfSignedKeyPath;
  // A TLS client must finish its handshake within this.
  std::chrono::milliseconds tls_handshake_timeout{10'000};
  // Every listener's limits on slow and idle clients.
  HttpTimeouts http_timeouts;
};

enum class GatewayMode { Proxy, ManualTls, SelfSigned };
GatewayMode choose_gateway_mode(const NetworkOptions& options);

// The error half is the failure's display text.
using NetworkResult = Result<void, std::string>;

// Serves the router until serving fails. In Proxy mode the gateway is served
// here and the operation ends when it fails; in the TLS modes the gateway and
// the redirector run as tasks of their own and the operation ends only when
// one of them fails. Certificate files are read and written on `pool` (inline
// when it is null).
Task<NetworkResult> run_network_stack(const NetworkOptions& options, Router router,
                                      runtime::BlockingPool* pool);

// Starts run_network_stack on the io_context. `on_end` runs once, on one of
// its threads, if the stack ends; start-up passes its shut-down wait's stop:
//
//   ShutdownWait shutdown(runtime);
//   start_network_stack(runtime.io(), options, std::move(router), &runtime.blocking_pool(),
//                       [&](NetworkResult r) { /* keep r */ shutdown.stop(); });
//   outcome = shutdown.wait() == Signal ? CtrlC : NetworkStack with the kept result;
//   return orderly_stop(outcome, [&] { db->close(); });
void start_network_stack(boost::asio::io_context& io, NetworkOptions options, Router router,
                         runtime::BlockingPool* pool, std::function<void(NetworkResult)> on_end);

// Serving one listener, for the pieces above and for tests. Both log their
// "listening on" line first and end only when serving fails.
Task<NetworkResult> run_secure_gateway(SocketAddress address, TlsContext tls,
                                       std::shared_ptr<const Router> router,
                                       std::chrono::milliseconds handshake_timeout,
                                       HttpTimeouts timeouts = {});
Task<NetworkResult> run_http_redirector(SocketAddress address, HttpTimeouts timeouts = {});

// Why the shut-down wait ended.
struct ShutdownOutcome {
  enum class Cause { NetworkStack, CtrlC };
  Cause cause = Cause::CtrlC;
  NetworkResult network;  // the network stack's result when it ended first
};

// The orderly stop: logs why the server stops, closes the database pool
// through the callback (which returns once every connection is closed), logs
// the goodbye line and returns the process exit status: 0 after Ctrl+C or a
// clean end, 1 when the network stack failed.
int orderly_stop(const ShutdownOutcome& outcome, const std::function<void()>& close_database);

}  // namespace qm::net
